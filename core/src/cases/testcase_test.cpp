/*
 * Unit tests for reading, completing, checking, discovering and loading test cases. Most tests are
 * tables of input text and expected outcome, looped under SCOPED_TRACE so a failure names its row;
 * error texts are matched exactly or, where marked, by prefix. Completion tests read YAML first
 * and then call finish_case. Discovery and load tests use fixture trees under the source directory
 * and per-test temporary directories, and one test changes the process working directory for the
 * length of its body.
 */
#include "cases/testcase.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "base/tempfiles.hpp"
#include "base/text.hpp"

namespace trovant {
namespace {

namespace fs = std::filesystem;

// Found through the TROVANT_SOURCE_DIR macro, so fixture paths do not depend on the working
// directory.
const fs::path kFixtures = fs::path(TROVANT_SOURCE_DIR) / "tests/fixtures/cases";
const std::string kBase = "skill: s\ninput: hi\nevals: [{type: boolean, criterion: ok}]\n";
// Field names in declaration order, as YAML "unknown field" errors list them; JSON errors list the
// same names in backticks.
const std::string kCaseNames = "name, skill, input, user, mocks, spy, evals";

// Parent directories are created first, and binary mode writes the text byte for byte, including
// bytes that are not valid UTF-8.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs `body` with the working directory set to `dir`.
template <class F>
void in_dir(const fs::path& dir, F body) {
  // The working directory is process-wide and other tests resolve relative paths against it, so it
  // is put back after `body`.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(before);
}

// ---- YAML reading -----------------------------------------------------------------

struct YamlError {
  std::string text;
  std::string error;  // exact text, or a prefix when `prefix` is set
  bool prefix = false;
};

const YamlError kYamlErrors[] = {
    {"", "missing field `skill`", true},
    {"~\n", "missing field `skill`", true},
    {"- skill: s\n", "expected mapping start at line 1, column 1"},
    {"just text\n", "expected mapping start at line 1, column 1"},
    {"input: hi\nevals: []\n", "missing field `skill`", true},
    {"skill: s\nevals: []\n", "missing field `input`", true},
    {"skill: s\ninput: hi\n", "missing field `evals`", true},
    {"name:\n" + kBase, "cannot deserialize null into string", true},
    {"skill: ~\ninput: hi\nevals: []\n", "cannot deserialize null into string", true},
    {"Input: hi\n", "unknown field `Input`, expected one of " + kCaseNames + " at line 1, column 1"},
    {kBase + "persona: p\n", "unknown field `persona`, expected one of " + kCaseNames + " at line 4, column 1"},
    {kBase + "max_turns: 3\n", "unknown field `max_turns`, expected one of " + kCaseNames, true},
    // A bad value before an unknown key is the one reported.
    {"spy: maybe\nbogus: 1\n", "invalid boolean (strict mode expects true/false) at line 1, column 6"},
    {kBase + "spy: yes\n", "invalid boolean (strict mode expects true/false)", true},
    {kBase + "spy: 1\n", "invalid boolean (strict mode expects true/false)", true},
    {kBase + "spy:\n", "invalid boolean (strict mode expects true/false)", true},
    {"skill: s\ninput: !!int 3\nevals: []\n", "cannot deserialize tagged scalar into string", true},
    {"skill: s\ninput: a\ninput: b\nevals: []\n", "duplicate mapping key: ", true},
    {"skill: s\ninput: hi\nuser: {persona: a, persona: b}\nevals: []\n", "duplicate mapping key: ", true},
    {"base: &b {skill: s}\n<<: *b\n", "YAML merge keys are not allowed by configured policy", true},
    {kBase + "user: []\n", "expected mapping start at line 4, column 7"},
    {kBase + "user: someone\n", "expected mapping start", true},
    {kBase + "user: {}\n", "missing field `persona`", true},
    {kBase + "user: {persona: p, name: x}\n", "unknown field `name`, expected one of persona, done_when, max_turns",
     true},
    {kBase + "mocks: {}\n", "expected sequence start at line 4, column 8"},
    {"skill: s\ninput: hi\nevals: some\n", "expected sequence start", true},
    {"skill: s\ninput: hi\nevals: [{type: maybe}]\n", "unknown variant `maybe`", true},
    {kBase + "mocks: [{match: {tool: bash}, bogus: 1}]\n", "unknown field `bogus`", true},
    {"a: 1\n---\nb: 2\n", "multiple YAML documents detected; ", true},
};

TEST(TestCaseYaml, Errors) {
  for (const auto& c : kYamlErrors) {
    SCOPED_TRACE(c.text);
    auto tc = test_case_from_yaml(c.text);
    ASSERT_FALSE(tc);
    if (c.prefix) {
      EXPECT_TRUE(tc.error().starts_with(c.error)) << tc.error();
    } else {
      EXPECT_EQ(tc.error(), c.error);
    }
  }
}

// Accepted forms include a sign, hex, digit separators and a quoted number; a leading zero, a
// fraction, an exponent, a negative, doubled or leading underscores and 4294967296, one past the
// largest u32, are rejected.
TEST(TestCaseYaml, MaxTurnsForms) {
  struct Case {
    const char* written;
    std::optional<std::uint32_t> value;  // nullopt: "invalid u32"
  } cases[] = {
      {"+5", 5u},  {"0x10", 16u}, {"1_000", 1000u}, {"'7'", 7u},        {"0", 0u},    {"-1", {}},
      {"2.5", {}}, {"1e3", {}},   {"007", {}},      {"4294967296", {}}, {"1__0", {}}, {"_1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto tc = test_case_from_yaml(kBase + "user:\n  persona: p\n  max_turns: " + c.written + "\n");
    if (c.value) {
      ASSERT_TRUE(tc) << tc.error();
      EXPECT_EQ(tc->user->max_turns, c.value);
    } else {
      ASSERT_FALSE(tc);
      EXPECT_TRUE(tc.error().starts_with("invalid u32 at line 6")) << tc.error();
    }
  }
}

TEST(TestCaseYaml, ValuesAndDefaults) {
  auto tc = test_case_from_yaml(kBase);
  ASSERT_TRUE(tc) << tc.error();
  // The reader leaves an absent name empty; only finish_case supplies a default.
  EXPECT_EQ(tc->name, "");
  EXPECT_EQ(tc->skill, fs::path("s"));
  EXPECT_FALSE(tc->user);
  EXPECT_TRUE(tc->mocks.empty());
  EXPECT_FALSE(tc->spy);
  ASSERT_EQ(tc->evals.size(), 1u);
  EXPECT_EQ(std::get<BooleanEval>(tc->evals[0]).criterion, "ok");

  struct Case {
    std::string extra;
    std::function<void(const TestCase&)> check;
  } cases[] = {
      {"name: ''\n", [](const TestCase& t) { EXPECT_EQ(t.name, ""); }},
      {"name: 42\n", [](const TestCase& t) { EXPECT_EQ(t.name, "42"); }},
      {"user:\n", [](const TestCase& t) { EXPECT_FALSE(t.user); }},
      {"user: null\n", [](const TestCase& t) { EXPECT_FALSE(t.user); }},
      {"mocks:\n", [](const TestCase& t) { EXPECT_TRUE(t.mocks.empty()); }},
      {"spy: TRUE\n", [](const TestCase& t) { EXPECT_TRUE(t.spy); }},
      {"spy: 'false'\n", [](const TestCase& t) { EXPECT_FALSE(t.spy); }},
      {"user: {persona: p, done_when: ~, max_turns: ~}\n",
       [](const TestCase& t) {
         ASSERT_TRUE(t.user);
         EXPECT_EQ(*t.user, (SimulatedUser{"p", std::nullopt, std::nullopt}));
       }},
      {"12: ignored-key-text\n", nullptr},  // a number key is matched by its text: unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto t = test_case_from_yaml(kBase + c.extra);
    // A row with no check marks the one expected failure: a numeric key is matched by its text,
    // which names no field.
    if (!c.check) {
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().starts_with("unknown field `12`")) << t.error();
      continue;
    }
    ASSERT_TRUE(t) << t.error();
    c.check(*t);
  }

  // An empty `evals` list reads; rejecting it is left to validate_case.
  auto empty_evals = test_case_from_yaml("skill: s\ninput: hi\nevals:\n");
  ASSERT_TRUE(empty_evals) << empty_evals.error();
  EXPECT_TRUE(empty_evals->evals.empty());

  // Aliases resolve to the anchored text, unlike merge keys, which the reader rejects.
  auto alias = test_case_from_yaml("skill: s\ninput: &said Hello there\nuser:\n  persona: *said\nevals: []\n");
  ASSERT_TRUE(alias) << alias.error();
  EXPECT_EQ(alias->user->persona, "Hello there");
}

// ---- JSON values ------------------------------------------------------------------

struct JsonCase {
  const char* json;
  const char* error;  // nullptr: reads
};

// Rows with a null error must read; the others are matched by prefix. A positional array must
// reach the last required field: TestCase's `evals` is seventh, so six elements fail, while
// SimulatedUser needs only `persona`. More elements than fields also fail.
const JsonCase kJsonCases[] = {
    {R"({})", "missing field `skill`"},
    {R"({"skill":"s"})", "missing field `input`"},
    {R"({"skill":"s","input":"i"})", "missing field `evals`"},
    {R"({"persona":"p","skill":"s","input":"i","evals":[]})",
     "unknown field `persona`, expected one of `name`, `skill`, `input`, `user`, `mocks`, `spy`, `evals`"},
    // Members are read in ascending key order: `input` before `spy`.
    {R"({"spy":1,"input":5,"skill":"s","evals":[]})", "invalid type: integer `5`, expected a string"},
    {R"({"skill":5,"input":"i","evals":[]})", "invalid type: integer `5`, expected path string"},
    {R"({"skill":"s","input":"i","evals":[],"mocks":null})", "invalid type: null, expected a sequence"},
    {R"({"skill":"s","input":"i","evals":null})", "invalid type: null, expected a sequence"},
    {R"({"skill":"s","input":"i","evals":[],"spy":"true"})", R"(invalid type: string "true", expected a boolean)"},
    {R"({"skill":"s","input":"i","evals":[],"user":null})", nullptr},
    {R"({"skill":"s","input":"i","evals":[],"user":5})", "invalid type: integer `5`, expected struct SimulatedUser"},
    {R"({"skill":"s","input":"i","evals":[],"user":[]})",
     "invalid length 0, expected struct SimulatedUser with 3 elements"},
    {R"({"skill":"s","input":"i","evals":[],"user":["p",null,3,4]})",
     "invalid length 4, expected fewer elements in array"},
    {R"({"skill":"s","input":"i","evals":[],"user":{"persona":"p","max_turns":3.0}})",
     "invalid type: floating point `3.0`, expected u32"},
    {R"({"skill":"s","input":"i","evals":[],"user":{"persona":"p","max_turns":-1}})",
     "invalid value: integer `-1`, expected u32"},
    {R"({"skill":"s","input":"i","evals":[],"user":{"persona":"p","max_turns":4294967296}})",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"skill":"s","input":"i","evals":[],"user":{"persona":"p","bogus":1}})",
     "unknown field `bogus`, expected one of `persona`, `done_when`, `max_turns`"},
    {R"({"skill":"s","input":"i","evals":[],"user":{}})", "missing field `persona`"},
    {R"("x")", R"(invalid type: string "x", expected struct TestCase)"},
    {R"([])", "invalid length 1, expected struct TestCase with 7 elements"},
    {R"(["n"])", "invalid length 1, expected struct TestCase with 7 elements"},
    {R"(["n","s"])", "invalid length 2, expected struct TestCase with 7 elements"},
    {R"(["n","s","i",null,[],false])", "invalid length 6, expected struct TestCase with 7 elements"},
    {R"(["n","s","i",null,[],false,[],1])", "invalid length 8, expected fewer elements in array"},
    {R"(["n","s","i",["p","d",4],[],true,[{"type":"boolean","criterion":"c"}]])", nullptr},
    {R"({"skill":"s","input":"i","evals":[{"type":"nope"}]})", "unknown variant `nope`"},
};

TEST(TestCaseJson, Readers) {
  for (const auto& c : kJsonCases) {
    SCOPED_TRACE(c.json);
    auto tc = test_case_from_value(Json::parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(tc) << tc.error();
      continue;
    }
    ASSERT_FALSE(tc);
    EXPECT_TRUE(tc.error().starts_with(c.error)) << tc.error();
  }
}

// Elements fill name, skill, input, user, mocks, spy and evals in that order, and the nested user
// is itself positional.
TEST(TestCaseJson, PositionalFormFillsFieldsInOrder) {
  auto tc = test_case_from_value(Json::parse(
      R"(["n","s","i",["p","d",4],[{"match":{"tool":"bash"}}],true,[{"type":"boolean","criterion":"c"}]])"));
  ASSERT_TRUE(tc) << tc.error();
  EXPECT_EQ(tc->name, "n");
  EXPECT_EQ(tc->skill, fs::path("s"));
  EXPECT_EQ(tc->input, "i");
  EXPECT_EQ(tc->user, (SimulatedUser{"p", "d", 4u}));
  ASSERT_EQ(tc->mocks.size(), 1u);
  EXPECT_EQ(tc->mocks[0].match.tool, "bash");
  EXPECT_TRUE(tc->spy);
  EXPECT_EQ(tc->evals.size(), 1u);

  auto user = simulated_user_from_value(Json::parse(R"(["p"])"));
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(*user, (SimulatedUser{"p", std::nullopt, std::nullopt}));

  // The second element lacks `input`; the list stops there and reports that element's error with
  // no index.
  auto list = test_case_list_from_value(Json::parse(R"([{"skill":"a","input":"i","evals":[]},{"skill":"b"}])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "missing field `input`");
}

// ---- completion and checks ----------------------------------------------------------

struct CheckCase {
  std::string yaml;
  const char* error;  // nullptr: valid
};

// A valid evals line, so rows that test later checks get past the earlier ones.
const std::string kEval = "evals: [{type: boolean, criterion: ok}]\n";

// Each row is built so that its expected check fails first: the third row also has an empty mock
// match, but evals are checked before mocks, and the persona row also sets max_turns to 0, which
// comes after the persona check.
const CheckCase kCheckCases[] = {
    {"skill: s\ninput: \" \\n\\t\\u3000\"\nevals: []\n", "test case `x` has an empty `input`"},
    {"skill: s\ninput: hi\nevals: []\n", "test case `x` defines no `evals`"},
    {"skill: s\ninput: hi\nevals: [{type: boolean, criterion: ok}, {type: boolean, criterion: ' '}]\n"
     "mocks: [{match: {}}]\n",
     "an eval has an empty `criterion`"},
    {"skill: s\ninput: hi\n" + kEval + "mocks: [{match: {tool: a}}, {match: {}}]\n",
     "test case `x`, mock `#1`: `match` needs at least one of `tool`, `contains`, `pattern`, or `input`"},
    {"skill: s\ninput: hi\n" + kEval + "mocks: [{name: pay, match: {tool: ''}}]\n",
     "test case `x`, mock `pay`: empty `match.tool` would match everything"},
    {"skill: s\ninput: hi\n" + kEval + "mocks: [{name: '', match: {tool: a}}]\n",
     "test case `x`, mock ``: `name` must not be empty"},
    {"skill: s\ninput: hi\n" + kEval + "user: {persona: ' ', max_turns: 0}\n",
     "test case `x` has a `user` block with an empty `persona`"},
    {"skill: s\ninput: hi\n" + kEval + "user: {persona: p, max_turns: 0}\n",
     "test case `x` sets `user.max_turns` to 0"},
    {"skill: s\ninput: hi\n" + kEval + "user: {persona: p, max_turns: 1, done_when: ' '}\n", nullptr},
    {"skill: s\ninput: hi\n" + kEval + "user: {persona: p}\nspy: true\n", nullptr},
};

TEST(TestCaseCheck, FirstFailureInOrder) {
  for (const auto& c : kCheckCases) {
    SCOPED_TRACE(c.yaml);
    auto tc = test_case_from_yaml(c.yaml);
    ASSERT_TRUE(tc) << tc.error();
    // No row gives a name, so the default "x" is used, which is why every message names `x`; the
    // empty base leaves the skill as written.
    auto done = finish_case(*tc, "", "x");
    if (!c.error) {
      EXPECT_TRUE(done) << fmt_core_error(done.error());
      continue;
    }
    ASSERT_FALSE(done);
    ASSERT_TRUE(std::holds_alternative<CoreError::InvalidDefinition>(done.error().v));
    EXPECT_EQ(fmt_core_error(done.error()), std::string("invalid test definition: ") + c.error);
  }
}

TEST(TestCaseCheck, FinishCaseNameAndSkill) {
  auto base = test_case_from_yaml(kBase);
  ASSERT_TRUE(base);
  // A relative skill joins the base without normalising, a blank name is kept because only an
  // empty one is replaced, an absolute skill ignores the base, and an empty base leaves a relative
  // skill alone.
  struct Case {
    std::string name, skill, base_dir;
    std::string want_name, want_skill;
  } cases[] = {
      {"", "../skills/demo", "cases", "dflt", "cases/../skills/demo"},
      {" ", "demo", "", " ", "demo"},
      {"mine", "/abs/skill", "cases", "mine", "/abs/skill"},
      {"", "demo", "/work", "dflt", "/work/demo"},
  };
  for (const auto& c : cases) {
    TestCase tc = *base;
    tc.name = c.name;
    tc.skill = c.skill;
    auto done = finish_case(tc, c.base_dir, "dflt");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->name, c.want_name);
    EXPECT_EQ(done->skill.native(), c.want_skill);
  }
}

// ---- discovery and loading -----------------------------------------------------------

TEST(CaseDiscovery, DirectoryFilesInByteOrder) {
  // Uppercase "Z.yaml" sorting before lowercase names shows byte order, and ".yml" counts as well
  // as ".yaml".
  const fs::path dir = kFixtures / "discovery";
  auto paths = expand_case_path(dir);
  ASSERT_TRUE(paths) << fmt_core_error(paths.error());
  EXPECT_EQ(*paths, (std::vector<fs::path>{dir / "Z.yaml", dir / "a.yaml", dir / "b.yml"}));

  // A file named directly is taken whatever its extension.
  auto direct = expand_case_path(dir / "e.json");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, std::vector<fs::path>{dir / "e.json"});
}

TEST(CaseDiscovery, NothingFoundAndMissing) {
  const fs::path none = kFixtures / "empty-ish";
  auto empty = expand_case_path(none);
  ASSERT_FALSE(empty);
  // A directory with no matching case files is an error, not an empty list.
  EXPECT_EQ(fmt_core_error(empty.error()), "invalid test definition: no .yaml test cases found in " + none.native());

  auto missing = expand_case_path(kFixtures / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt_core_error(missing.error()),
            "invalid test definition: path does not exist: " + (kFixtures / "nope").native());
}

// A path that is there but neither a file nor a directory is named for what
// it is, never "does not exist", and reading it never waits for a writer.
TEST(CaseDiscovery, PathsThatAreNotRegularFiles) {
  auto tmp = TempDir::create("casetest");
  ASSERT_TRUE(tmp);
  const fs::path fifo = tmp->path() / "fifo.yaml";
  // Nothing ever writes to this FIFO, so the test would hang if loading waited on it; the expected
  // error instead calls it not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/null exists, is not a directory and is not a regular file, so it takes the same path as
  // the FIFO.
  for (const fs::path& path : {fifo, fs::path("/dev/null")}) {
    SCOPED_TRACE(path.native());
    auto paths = expand_case_path(path);
    ASSERT_TRUE(paths) << fmt_core_error(paths.error());
    EXPECT_EQ(*paths, std::vector<fs::path>{path});
    auto loaded = load_case_file(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(fmt_core_error(loaded.error()), "could not read " + path.native() + ": not a regular file");
  }
  // In a directory such an entry is no case file.
  write_file(tmp->path() / "real.yaml", kBase);
  // Listing skips the FIFO because directory entries must be regular files, leaving only
  // real.yaml.
  auto listed = expand_case_path(tmp->path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<fs::path>{tmp->path() / "real.yaml"});
}

TEST(CaseLoad, FixtureFiles) {
  const fs::path dir = kFixtures / "load";
  auto checkout = load_case_file(dir / "checkout.yaml");
  ASSERT_TRUE(checkout) << fmt_core_error(checkout.error());
  // The file gives no name, so the stem becomes the name, and the skill is joined onto the file's
  // directory without normalising.
  EXPECT_EQ(checkout->name, "checkout");
  EXPECT_EQ(checkout->skill.native(), dir.native() + "/../skills/demo");
  EXPECT_EQ(checkout->input, "Buy the blue shoes");
  EXPECT_EQ(checkout->user, (SimulatedUser{"A hurried shopper", "the order is placed", 3u}));
  ASSERT_EQ(checkout->mocks.size(), 1u);
  EXPECT_EQ(checkout->mocks[0].name, "payment");
  EXPECT_TRUE(checkout->spy);

  auto flow = load_case_file(dir / "login.flow.yaml");
  ASSERT_TRUE(flow) << fmt_core_error(flow.error());
  // The stem keeps inner dots, and an absolute skill ignores the file's directory.
  EXPECT_EQ(flow->name, "login.flow");
  EXPECT_EQ(flow->skill.native(), "/opt/skills/login");

  auto blank = load_case_file(dir / "blank-name.yaml");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->name, " ");

  // A file named directly loads whatever its extension, and a name written in the file wins over
  // the stem.
  auto notes = load_case_file(dir / "notes.txt");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->name, "from-notes");

  // Read errors are wrapped as YAML parse errors that name the file; the line and column are
  // positions inside it.
  auto unknown = load_case_file(dir / "unknown-key.yaml");
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(std::holds_alternative<CoreError::YamlParse>(unknown.error().v));
  EXPECT_EQ(fmt_core_error(unknown.error()), "invalid YAML in " + (dir / "unknown-key.yaml").native() +
                                                 ": unknown field `persona`, expected one of " + kCaseNames +
                                                 " at line 3, column 1");

  // A bare file name leaves a relative skill relative to the working directory.
  in_dir(dir, [] {
    // A bare name has no parent directory, so the relative skill stays as written.
    auto bare = load_case_file("blank-name.yaml");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->skill.native(), "demo");
  });
}

TEST(CaseLoad, UnreadableFiles) {
  auto tmp = TempDir::create("casetest");
  ASSERT_TRUE(tmp);
  const fs::path root = tmp->path();

  auto missing = load_case_file(root / "gone.yaml");
  ASSERT_FALSE(missing);
  // A missing file reports the system's text for ENOENT, without the invalid-definition prefix.
  EXPECT_EQ(fmt_core_error(missing.error()),
            "could not read " + (root / "gone.yaml").native() + ": " + os_error_text(ENOENT));

  // The byte that is not valid UTF-8 fails at reading, before any YAML is parsed.
  write_file(root / "latin1.yaml", "skill: s\ninput: caf\xe9\nevals: []\n");
  auto bad = load_case_file(root / "latin1.yaml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(fmt_core_error(bad.error()),
            "could not read " + (root / "latin1.yaml").native() + ": stream did not contain valid UTF-8");

  // A stem that is not valid UTF-8 gives the name "case"; ".yaml" is its own stem.
  write_file(root / "\xff.yaml", kBase);
  write_file(root / ".yaml", kBase);
  auto odd = load_case_file(root / "\xff.yaml");
  ASSERT_TRUE(odd) << fmt_core_error(odd.error());
  EXPECT_EQ(odd->name, "case");
  auto dot = load_case_file(root / ".yaml");
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->name, ".yaml");
}

TEST(CaseJson, Documents) {
  const std::string one = R"({"skill":"demo","input":"hi","evals":[{"type":"boolean","criterion":"c"}]})";
  // Three copies of one case get the names "case", "case-2" and "case-3", and each relative skill
  // is joined onto /work.
  auto three = load_case_json("[" + one + "," + one + "," + one + "]", "/work");
  ASSERT_TRUE(three) << fmt_core_error(three.error());
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].name, "case");
  EXPECT_EQ((*three)[1].name, "case-2");
  EXPECT_EQ((*three)[2].name, "case-3");
  EXPECT_EQ((*three)[2].skill.native(), "/work/demo");

  auto single = load_case_json(one, "/work");
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].name, "case");

  // An empty array is zero cases and still succeeds; only directory discovery treats finding
  // nothing as an error.
  auto empty = load_case_json(" [ ] ", "/work");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Parse and read failures carry the "invalid --case-json" prefix, while a check failure names
  // the case by its default instead, here `case-2`.
  struct Bad {
    std::string text;
    std::string error;
  } bad[] = {
      {"{\"skill\": ", "invalid test definition: invalid --case-json: EOF while parsing a value at line 1 column 11"},
      {R"({"input":"hi"})", "invalid test definition: invalid --case-json: missing field `skill`"},
      // A top-level array is a list of cases, never one case's positional form.
      {R"(["n","s","i",null,[],false,[]])",
       R"(invalid test definition: invalid --case-json: invalid type: string "n", expected struct TestCase)"},
      {"[" + one + R"(,{"skill":"s","input":" ","evals":[]}])",
       "invalid test definition: test case `case-2` has an empty `input`"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = load_case_json(b.text, "/work");
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<CoreError::InvalidDefinition>(r.error().v));
    EXPECT_EQ(fmt_core_error(r.error()), b.error);
  }
}

}  // namespace
}  // namespace trovant
