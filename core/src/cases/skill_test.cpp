/*
 * Tests for skill directories: splitting SKILL.md text, reading the frontmatter record, checking
 * and loading one skill in a temporary directory named demo, and finding skills in folders. Case
 * tables drive most tests, and SCOPED_TRACE names the failing case. The SkillCheck fixture gives
 * each test a fresh demo directory, whose SKILL.md each case rewrites in place. Findings are
 * compared by message text and errors through fmt_core_error. Discovery tests read fixtures under
 * the source tree.
 */
#include "cases/skill.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "base/path_name.hpp"
#include "base/tempfiles.hpp"
#include "base/text.hpp"

namespace trovant {
namespace {

namespace fs = std::filesystem;

// TROVANT_SOURCE_DIR is supplied by the build, so the fixtures are read in place from the source
// tree.
const fs::path kFixtures = fs::path(TROVANT_SOURCE_DIR) / "tests/fixtures/skills";

void write_file(const fs::path& p, std::string_view text) {
  // Creates missing parents, so a case can write into a skill directory that does not exist yet.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> messages(const std::vector<SkillFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.message);
  return out;
}

// ---- splitting --------------------------------------------------------------

struct SplitCase {
  const char* what;
  std::string_view text;
  const char* frontmatter;  // nullptr: no frontmatter (the body is then the whole text)
  std::string_view body;
};

// The opening fence must be exactly "---" and a line break at offset 0, and the closing fence
// needs line breaks on both sides. The bare-LF closing fence is searched first over the whole
// rest, so in the mixed case an earlier CR LF fence line ends up inside the frontmatter.
const SplitCase kSplitCases[] = {
    {"plain", "---\nname: a\n---\nbody\n", "name: a", "body\n"},
    {"two fences in a row", "---\n---\nbody", nullptr, {}},
    {"empty line between fences", "---\n\n---\nbody", "", "body"},
    {"closing fence without line break", "---\nname: a\n---", nullptr, {}},
    {"space after opening hyphens", "--- \nname: a\n---\nb", nullptr, {}},
    {"four hyphens", "----\nname: a\n---\nb", nullptr, {}},
    {"byte-order mark", "\xEF\xBB\xBF---\nname: a\n---\nb", nullptr, {}},
    {"leading blank line", "\n---\nname: a\n---\nb", nullptr, {}},
    {"too short", "---", nullptr, {}},
    {"empty", "", nullptr, {}},
    {"CR LF throughout", "---\r\nname: a\r\n---\r\nbody\r\n", "name: a\r", "body\r\n"},
    {"bare LF fence searched first over the whole rest", "---\nname: a\n---\r\nmid\n---\nend", "name: a\n---\r\nmid",
     "end"},
    {"later fence line is body", "---\nname: a\n---\nx\n---\ny", "name: a", "x\n---\ny"},
};

TEST(SkillSplit, Frontmatter) {
  for (const auto& c : kSplitCases) {
    SCOPED_TRACE(c.what);
    auto s = split_frontmatter(c.text);
    // Without frontmatter, the body must be the whole input, not an empty view.
    if (!c.frontmatter) {
      EXPECT_FALSE(s.frontmatter);
      EXPECT_EQ(s.body, c.text);
      continue;
    }
    // Stops this case before the optional is dereferenced.
    ASSERT_TRUE(s.frontmatter);
    EXPECT_EQ(*s.frontmatter, c.frontmatter);
    EXPECT_EQ(s.body, c.body);
  }
}

// ---- frontmatter record -----------------------------------------------------------

TEST(SkillFrontmatter, ReadsKnownKeysAndPassesOverOthers) {
  // "Name" differs from "name" only by case and is passed over like "meta". The nested sequence
  // and NaN under meta must not trouble the reader, and the quotes keep the spaces of " a ".
  auto fm = frontmatter_from_yaml("Name: x\nname: ' a '\nmeta:\n  - [1, .nan]\n  - {k: v}\nlicense: MIT\n");
  ASSERT_TRUE(fm) << fm.error();
  EXPECT_EQ(fm->name, " a ");
  EXPECT_FALSE(fm->description);
  EXPECT_EQ(fm->license, "MIT");

  // An empty document, a YAML null, and keys without a value all read as absent fields rather than
  // errors.
  for (const char* empty : {"", "~", "null", "name:\ndescription: ~\n"}) {
    auto e = frontmatter_from_yaml(empty);
    ASSERT_TRUE(e) << e.error();
    EXPECT_FALSE(e->name);
    EXPECT_FALSE(e->description);
  }
}

// Only each message's prefix is checked; the empty prefix only requires that reading fails. The
// tagged integer shows that a value meant for a string field is refused rather than converted.
TEST(SkillFrontmatter, YamlErrors) {
  struct Case {
    const char* text;
    const char* error_prefix;
  } cases[] = {
      {"name: a\nname: b\n", "duplicate mapping key: "},
      {"- a\n- b\n", "expected mapping start at line 1, column 1"},
      {"just text", "expected mapping start"},
      {"name: a\n---\nname: b\n", "multiple YAML documents detected; "},
      {"name: [a\n", ""},
      {"name: !!int 3\n", "cannot deserialize tagged scalar into string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto fm = frontmatter_from_yaml(c.text);
    ASSERT_FALSE(fm);
    EXPECT_TRUE(fm.error().starts_with(c.error_prefix)) << fm.error();
  }
}

// ---- checking and loading one skill ----------------------------------------------

constexpr const char* kMissingName = "frontmatter is missing a non-empty `name`";
constexpr const char* kMissingDescription = "frontmatter is missing a non-empty `description`";
constexpr const char* kShort = "frontmatter `description` is too short to be useful (< 16 chars)";
constexpr const char* kNoBody = "SKILL.md has no instruction body after the frontmatter";
constexpr const char* kNoFrontmatter = "SKILL.md has no YAML frontmatter (expected a leading `---` fenced block)";

// text is the whole SKILL.md. findings are listed in the order check_skill_dir adds them, which is
// name, description, body.
struct CheckCase {
  const char* what;
  std::string text;  // SKILL.md of a directory named "demo"
  std::vector<std::string> findings;
};

// Exactly sixteen ASCII characters: the shortest description that passes.
const std::string kDesc16 = "description: abcdefghijklmnop\n";

// "ééééééééé é" is 11 code points in 21 bytes, so it is too short even though it has more than 16
// bytes. A blank body after valid frontmatter adds kNoBody, and invalid YAML still lets the body
// check run.
const CheckCase kCheckCases[] = {
    {"valid", "---\nname: demo\n" + kDesc16 + "---\nDo it.\n", {}},
    {"empty frontmatter and blank body", "---\n\n---\n \n", {kMissingName, kMissingDescription, kNoBody}},
    {"fence on the last line", "---\nname: demo\n---", {kNoFrontmatter}},
    {"no frontmatter and blank body", "  \n", {kNoFrontmatter}},
    {"empty file", "", {kNoFrontmatter}},
    {"invalid yaml and blank body", "---\nname: [demo\n---\n", {"frontmatter is not valid YAML: ", kNoBody}},
    {"invalid yaml with a body", "---\nname: a\nname: b\n---\nbody", {"frontmatter is not valid YAML: duplicate"}},
    {"sequence frontmatter", "---\n- a\n---\nbody", {"frontmatter is not valid YAML: expected mapping start"}},
    {"capitalised Name key", "---\nName: demo\n" + kDesc16 + "---\nb", {kMissingName}},
    {"name with no value", "---\nname:\n" + kDesc16 + "---\nb", {kMissingName}},
    {"name tilde", "---\nname: ~\n" + kDesc16 + "---\nb", {kMissingName}},
    {"name padded", "---\nname: '  demo '\n" + kDesc16 + "---\nb", {}},
    {"name mismatch shows trimmed name",
     "---\nname: ' Demo '\n" + kDesc16 + "---\nb",
     {"frontmatter `name` (Demo) does not match the directory name (demo)"}},
    {"description 15 chars", "---\nname: demo\ndescription: '  abcdefghijklmno  '\n---\nb", {kShort}},
    {"description 10 two-byte chars", "---\nname: demo\ndescription: ééééééééé é\n---\nb", {kShort}},
    {"description 16 two-byte chars", "---\nname: demo\ndescription: éééééééééééééééé\n---\nb", {}},
    {"description blank", "---\nname: demo\ndescription: \"\\u3000 \\t\"\n---\nb", {kMissingDescription}},
    {"CR LF throughout",
     "---\r\nname: demo\r\n"
     "description: abcdefghijklmnop\r\n---\r\nbody\r\n",
     {}},
    {"all three",
     "---\nname: x\ndescription: short\n---\n\n",
     {"frontmatter `name` (x) does not match the directory name (demo)", kShort, kNoBody}},
};

class SkillCheck : public testing::Test {
 protected:
  // A fresh temporary directory for each test, holding an empty directory named demo, which is the
  // name the name checks compare against.
  void SetUp() override {
    auto t = TempDir::create("skilltest");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    dir_ = tmp_->path() / "demo";
    fs::create_directories(dir_);
  }
  std::optional<TempDir> tmp_;
  fs::path dir_;
};

// Every case overwrites the same SKILL.md, so no case depends on another's file.
TEST_F(SkillCheck, FindingsInOrder) {
  for (const auto& c : kCheckCases) {
    SCOPED_TRACE(c.what);
    write_file(dir_ / "SKILL.md", c.text);
    auto found = check_skill_dir(dir_);
    ASSERT_TRUE(found) << fmt_core_error(found.error());
    auto got = messages(*found);
    ASSERT_EQ(got.size(), c.findings.size()) << testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // YAML findings end with the reader's own text: compare their prefix.
      EXPECT_TRUE(got[i].starts_with(c.findings[i])) << got[i];
      // All other findings must match in full.
      if (!c.findings[i].starts_with("frontmatter is not valid YAML")) {
        EXPECT_EQ(got[i], c.findings[i]);
      }
    }
    // Each finding names the directory exactly as passed.
    for (const auto& f : *found) EXPECT_EQ(f.skill, dir_);
  }
}

TEST_F(SkillCheck, YamlFindingCarriesPositionFromLineAfterFence) {
  write_file(dir_ / "SKILL.md", "---\nname: demo\nname: again\n---\nbody");
  auto found = check_skill_dir(dir_);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_NE((*found)[0].message.find("at line 2, column"), std::string::npos) << (*found)[0].message;
}

TEST_F(SkillCheck, DirectoryNameForms) {
  write_file(dir_ / "SKILL.md", "---\nname: other\n" + kDesc16 + "---\nb");
  const std::string mismatch = "frontmatter `name` (other) does not match the directory name (demo)";
  // A trailing slash, "/." and "//./" all give the final name demo. The findings keep the path in
  // the form handed in.
  for (const fs::path& p : {dir_, fs::path(dir_.native() + "/"), dir_ / ".", fs::path(dir_.native() + "//./")}) {
    SCOPED_TRACE(p.native());
    auto found = check_skill_dir(p);
    ASSERT_TRUE(found);
    EXPECT_EQ(messages(*found), std::vector<std::string>{mismatch});
    EXPECT_EQ((*found)[0].skill, p);  // the directory exactly as handed in
  }
  // No final name: no comparison.
  for (const fs::path& p : {dir_ / "sub" / "..", fs::path(dir_.native() + "/sub/../")}) {
    // sub must exist so that "sub/.." leads back to demo when the file is written through it.
    fs::create_directories(dir_ / "sub");
    write_file(p / "SKILL.md", "---\nname: other\n" + kDesc16 + "---\nb");
    auto found = check_skill_dir(p);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty()) << testing::PrintToString(messages(*found));
  }
}

TEST_F(SkillCheck, DotPathSkipsNameComparison) {
  write_file(dir_ / "SKILL.md", "---\nname: whatever\n" + kDesc16 + "---\nb");
  const fs::path before = fs::current_path();
  // "." has no final name, so the name is not compared. The working directory is restored before
  // any assertion, so a failure does not leave it changed for later tests.
  fs::current_path(dir_);
  auto found = validate_skill_path(".");
  fs::current_path(before);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty()) << testing::PrintToString(messages(*found));
}

TEST_F(SkillCheck, MissingOrDirectorySkillFile) {
  auto found = check_skill_dir(dir_);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found,
            (std::vector<SkillFinding>{{dir_, "missing SKILL.md (a skill is a directory containing SKILL.md)"}}));
  // A directory named SKILL.md is not a regular file, so it gives the same single "missing"
  // finding.
  fs::create_directories(dir_ / "SKILL.md");
  found = check_skill_dir(dir_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);

  auto load = load_skill(dir_);
  ASSERT_FALSE(load);
  // rfind from position 0 returning 0 is a prefix check on the error text.
  EXPECT_EQ(fmt_core_error(load.error()).rfind("could not read " + (dir_ / "SKILL.md").native() + ": ", 0), 0u);
}

// Only a regular SKILL.md is read: a FIFO would hold the read until some
// writer came, a device such as /dev/zero would never end.
TEST_F(SkillCheck, SkillFileThatIsNotARegularFile) {
  // Both kinds are refused before any open, so this test ends instead of waiting on the FIFO or
  // reading /dev/zero for ever.
  const fs::path file = dir_ / "SKILL.md";
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
    // Clears the previous iteration's FIFO or link before making the next one.
    fs::remove(file);
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", file);
    }
    auto found = check_skill_dir(dir_);
    ASSERT_TRUE(found);
    EXPECT_EQ(messages(*found),
              std::vector<std::string>{"missing SKILL.md (a skill is a directory containing SKILL.md)"});
    auto load = load_skill(dir_);
    ASSERT_FALSE(load);
    EXPECT_EQ(fmt_core_error(load.error()), "could not read " + file.native() + ": not a regular file");
  }
}

// The read itself fails, so invalid UTF-8 is an error for check_skill_dir too, not a finding.
TEST_F(SkillCheck, NotUtf8IsAnErrorForBoth) {
  write_file(dir_ / "SKILL.md", "---\nname: demo\n---\n\xff\xfe body");
  const std::string expected = "could not read " + (dir_ / "SKILL.md").native() +
                               ": stream did not contain valid UTF-8";
  auto found = check_skill_dir(dir_);
  ASSERT_FALSE(found);
  EXPECT_EQ(fmt_core_error(found.error()), expected);
  auto load = load_skill(dir_);
  ASSERT_FALSE(load);
  EXPECT_EQ(fmt_core_error(load.error()), expected);
}

struct LoadCase {
  const char* what;
  std::string text;
  const char* name;
  const char* description;
  const char* body;
};

// Name and description come back as written, spaces kept, while the body is trimmed. A fence on
// the last line makes the whole untrimmed-at-the-edges text the body.
const LoadCase kLoadCases[] = {
    {"as written", "---\nname: ' Demo '\ndescription: d\nlicense: MIT\n---\n\n  Body line.\n\n", " Demo ", "d",
     "Body line."},
    {"no frontmatter", "  just text\n", "", "", "just text"},
    {"fence on the last line", "---\nname: demo\n---", "", "", "---\nname: demo\n---"},
    {"empty file", "", "", "", ""},
    {"empty frontmatter", "---\n\n---\n", "", "", ""},
};

TEST_F(SkillCheck, LoadSkill) {
  for (const auto& c : kLoadCases) {
    SCOPED_TRACE(c.what);
    write_file(dir_ / "SKILL.md", c.text);
    auto skill = load_skill(dir_);
    ASSERT_TRUE(skill) << fmt_core_error(skill.error());
    EXPECT_EQ(skill->dir, dir_);
    EXPECT_EQ(skill->name, c.name);
    EXPECT_EQ(skill->description, c.description);
    EXPECT_EQ(skill->body, c.body);
  }
}

TEST_F(SkillCheck, LoadSkillInvalidYamlNamesTheFile) {
  write_file(dir_ / "SKILL.md", "---\nname: [x\n---\nbody");
  auto skill = load_skill(dir_);
  ASSERT_FALSE(skill);
  // The YamlParse variant carries the SKILL.md path, not the directory's.
  ASSERT_TRUE(std::holds_alternative<CoreError::YamlParse>(skill.error().v));
  EXPECT_EQ(std::get<CoreError::YamlParse>(skill.error().v).path, dir_ / "SKILL.md");
  EXPECT_TRUE(fmt_core_error(skill.error()).starts_with("invalid YAML in " + (dir_ / "SKILL.md").native() + ": "));
}

// ---- discovery ------------------------------------------------------------------

TEST(SkillDiscovery, FolderOfSkillsInByteOrder) {
  // Findings follow the sorted order, ".hidden" before "alpha", and directories whose names start
  // with a dot are checked like any other.
  const fs::path folder = kFixtures / "folder";
  auto found = validate_skill_path(folder);
  ASSERT_TRUE(found) << fmt_core_error(found.error());
  EXPECT_EQ(*found, (std::vector<SkillFinding>{
                        {folder / ".hidden", kShort},
                        {folder / "alpha", "frontmatter `name` (Alpha) does not match the directory name (alpha)"},
                    }));
}

TEST(SkillDiscovery, PathThatIsASkillIsCheckedAlone) {
  // Each of these fixtures holds a SKILL.md at its top, so it is checked as one skill and yields
  // no findings.
  auto found = validate_skill_path(kFixtures / "nested");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty()) << testing::PrintToString(messages(*found));
  found = validate_skill_path(kFixtures / "demo");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST(SkillDiscovery, LoadsFixtureSkill) {
  auto skill = load_skill(kFixtures / "demo");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->name, "demo");
  EXPECT_EQ(skill->description, "Greets the user politely");
  // The body comes back trimmed at both ends, keeping its inner blank line.
  EXPECT_EQ(skill->body, "# Demo\n\nSay hello.");
}

TEST(SkillDiscovery, NoSkillsAndErrors) {
  const std::string none = "no skills found (expected a SKILL.md here or in an immediate subdirectory)";
  auto tmp = TempDir::create("skilltest");
  ASSERT_TRUE(tmp);
  const fs::path root = tmp->path();

  // An empty folder gives one finding on the folder itself, not an error.
  auto empty = validate_skill_path(root);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (std::vector<SkillFinding>{{root, none}}));

  // Subdirectories without a SKILL.md file (one has it as a directory; one nests it deeper).
  fs::create_directories(root / "a" / "SKILL.md");
  // Only immediate subdirectories are searched, so b/deeper is not found, and the plain file
  // SKILL.md.txt is not a directory.
  write_file(root / "b" / "deeper" / "SKILL.md", "---\nname: deeper\n---\nb");
  write_file(root / "SKILL.md.txt", "x");
  auto still = validate_skill_path(root);
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, (std::vector<SkillFinding>{{root, none}}));

  // Listing a missing path is an error carrying ENOENT.
  auto missing = validate_skill_path(root / "nope");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(std::holds_alternative<CoreError::FileRead>(missing.error().v));
  EXPECT_EQ(fmt_core_error(missing.error()),
            "could not read " + (root / "nope").native() + ": " + os_error_text(ENOENT));

  // A plain file has no SKILL.md beneath it and cannot be listed, so it fails with ENOTDIR.
  auto file = validate_skill_path(root / "SKILL.md.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(fmt_core_error(file.error()),
            "could not read " + (root / "SKILL.md.txt").native() + ": " + os_error_text(ENOTDIR));
}

TEST(SkillDiscovery, SymlinksAreFollowedAndFirstErrorWins) {
  auto tmp = TempDir::create("skilltest");
  ASSERT_TRUE(tmp);
  const fs::path root = tmp->path();
  write_file(root / "A" / "SKILL.md", "---\nname: A\n---\nb");  // missing description
  // A link to a skill directory is followed and checked under the link's own path.
  fs::create_directory_symlink(kFixtures / "demo", root / "linked");
  auto found = validate_skill_path(root);
  ASSERT_TRUE(found) << fmt_core_error(found.error());
  // "linked" holds a skill named "demo": compared with the link's own name.
  EXPECT_EQ(*found, (std::vector<SkillFinding>{
                        {root / "A", kMissingDescription},
                        {root / "linked", "frontmatter `name` (demo) does not match the directory name (linked)"},
                    }));

  // A lone lead byte makes this file invalid UTF-8. B sorts between A and linked, and its read
  // error replaces all findings.
  write_file(root / "B" / "SKILL.md", "\xc3");
  auto bad = validate_skill_path(root);
  ASSERT_FALSE(bad);
  EXPECT_EQ(fmt_core_error(bad.error()),
            "could not read " + (root / "B" / "SKILL.md").native() + ": stream did not contain valid UTF-8");
}

// Trailing separators and "." are dropped before the final name is taken, while ".", "a/.." and
// "/" leave no name. A name that only starts with a dot has no extension, but "a." has an empty
// one. "/" and "" have no parent, while a bare name has the empty parent.
TEST(PathName, Components) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: none
    const char* stem;
    const char* ext;
    const char* parent;  // nullptr: none
  } cases[] = {
      {"cases/login.flow.yaml", "login.flow.yaml", "login.flow", "yaml", "cases"},
      {".yaml", ".yaml", ".yaml", nullptr, ""},
      {"a.", "a.", "a", "", ""},
      {"..yaml", "..yaml", ".", "yaml", ""},
      {"dir/", "dir", "dir", nullptr, ""},
      {"dir/.", "dir", "dir", nullptr, ""},
      {"a//b/./", "b", "b", nullptr, "a"},
      {"./x.yml", "x.yml", "x", "yml", "."},
      {"/x.yml", "x.yml", "x", "yml", "/"},
      {".", nullptr, nullptr, nullptr, ""},
      {"a/..", nullptr, nullptr, nullptr, "a"},
      {"/", nullptr, nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr, nullptr},
  };
  // Turns a table's nullptr into nullopt so both sides compare as optionals.
  auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_file_name(c.path), opt(c.name));
    EXPECT_EQ(path_file_stem(c.path), opt(c.stem));
    EXPECT_EQ(path_extension(c.path), opt(c.ext));
    auto parent = path_parent(c.path);
    EXPECT_EQ(parent ? std::optional<std::string>(parent->native()) : std::nullopt, opt(c.parent));
  }
}

}  // namespace
}  // namespace trovant
