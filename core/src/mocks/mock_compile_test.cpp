/*
 * Tests compile_mocks end to end: the JSON rules document it emits, the rule-to-declaration index,
 * and display names and duplicate checks counted over the configuration list followed by the case
 * list. They also check the shell texts made for stubs and the counter directory behind stub
 * sequences. Shell texts are run through popen under /bin/sh, so exit statuses and sequence
 * answers are observed and not only compared as strings. The directory tests point TMPDIR at a
 * Scratch directory through ScopedTmpdir and read the process-wide name counter before compiling,
 * so they can predict the next directory name.
 */
#include "mocks/mock_compile.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace trovant {
namespace {

namespace fs = std::filesystem;

// A declaration with only a tool match and no stub, deny or rewrite, which makes it a spy that
// produces no rule.
MockDecl spy_on(std::string tool) { return MockDecl{{}, MockMatch{std::move(tool), {}, {}, {}}, {}, {}, {}}; }
// Same tool match with `stub` set, so the declaration compiles to exactly one rule.
MockDecl stub_on(std::string tool, StubSpec stub) {
  return MockDecl{{}, MockMatch{std::move(tool), {}, {}, {}}, std::move(stub), {}, {}};
}
MockDecl named(std::string name, MockDecl d) {
  d.name = std::move(name);
  return d;
}
// Wraps items in the sequence alternative of StubSpec. One item still compiles to a plain stub
// action. Two or more need the counter directory and a script.
StubSpec sequence(std::vector<StubResponse> items) { return StubSpec{std::move(items)}; }
StubResponse text_item(std::string t) { return StubResponse{std::move(t)}; }
StubResponse full_item(std::string t, std::int32_t code) { return StubResponse{StubOutput{std::move(t), code}}; }

// A compile failure is recorded as a test failure rather than an abort. An empty CompiledMocks is
// returned so that the expectations which follow fail on their own.
CompiledMocks compiled(const std::vector<MockDecl>& config, const std::vector<MockDecl>& cases, bool spy = false) {
  auto r = compile_mocks(config, cases, spy);
  EXPECT_TRUE(r.has_value()) << (r ? "" : fmt_core_error(r.error()));
  return r ? std::move(*r) : CompiledMocks{};
}

// Gives "ok" on success, else the fully formatted error, so tests can compare whole messages.
std::string compile_error(const std::vector<MockDecl>& config, const std::vector<MockDecl>& cases) {
  auto r = compile_mocks(config, cases, false);
  return r ? std::string("ok") : fmt_core_error(r.error());
}

// Sets TMPDIR for the life of the object.
class ScopedTmpdir {
 public:
  // Keeps the previous TMPDIR, if there was one, so the destructor can either restore it or unset
  // it. The tests below show that the counter directory's parent follows this variable.
  explicit ScopedTmpdir(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A private scratch directory for one test.
class Scratch {
 public:
  // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700. The buffer it
  // returns becomes the path.
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "mock-compile-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  // The error_code overload keeps cleanup in a destructor from throwing.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- the rules document ---------------------------------------------------------

TEST(CompileMocks, WorkedExampleByteForByte) {
  // A named deny with an input predicate, an unnamed spy that matches only on `contains`, and an
  // unnamed rewrite. The spy holds position 1 and makes no rule, so rule_declarations is {0, 2}.
  const MockDecl push{"push",
                      MockMatch{"Bash", {}, {}, {{"command", FieldPredicate{FieldPredicateSpec{{}, "git push", {}}}}}},
                      {},
                      DenySpec{"no \"push\" here"},
                      {}};
  const MockDecl watch{{}, MockMatch{{}, "secret", {}, {}}, {}, {}, {}};
  const MockDecl read{{}, MockMatch{"Read", {}, {}, {}}, {}, {}, Json{{"file_path", "/fixtures/a.txt"}}};
  auto c = compiled({}, {push, watch, read});
  EXPECT_EQ(mock_display_name(c.declarations[0], 0), "push");
  EXPECT_EQ(mock_display_name(c.declarations[1], 1), "spy_1");
  EXPECT_EQ(mock_display_name(c.declarations[2], 2), "mock_2");
  // Rule 0 comes from declaration 0 and rule 1 from declaration 2. The spy in between is skipped,
  // yet it still counts for positions.
  EXPECT_EQ(c.rule_declarations, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(c.stub_sequence_dir, nullptr);
  ASSERT_TRUE(c.rules.has_value());
  // Keys come out sorted ("action" before "match", "input" before "tool"). The `contains`
  // predicate keeps its key, and the escaped quotes of the deny message survive compaction.
  EXPECT_EQ(json_compact(*c.rules),
            R"({"rules":[{"action":{"deny":{"message":"no \"push\" here"}},)"
            R"("match":{"input":{"command":{"contains":"git push"}},"tool":"Bash"}},)"
            R"({"action":{"rewrite":{"input":{"file_path":"/fixtures/a.txt"}}},"match":{"tool":"Read"}}]})");
}

TEST(CompileMocks, RulesAndIndexFollowTheCombinedList) {
  // No declarations means no rules document at all, not an empty rules array. The spy flag is
  // passed through whatever the declarations are.
  auto none = compiled({}, {});
  EXPECT_TRUE(none.declarations.empty());
  EXPECT_FALSE(none.rules.has_value());
  EXPECT_FALSE(none.spy);
  auto spy_flag = compiled({}, {}, true);
  EXPECT_TRUE(spy_flag.spy);
  EXPECT_FALSE(spy_flag.rules.has_value());

  auto spies = compiled({spy_on("a")}, {spy_on("b")});
  EXPECT_EQ(spies.declarations.size(), 2u);
  EXPECT_FALSE(spies.rules.has_value());
  EXPECT_TRUE(spies.rule_declarations.empty());

  // Config a, b, then case c, d: the stubs sit at combined positions 1 and 3, so the second rule
  // matches tool d.
  auto mixed = compiled({spy_on("a"), stub_on("b", StubSpec{"x"})}, {spy_on("c"), stub_on("d", StubSpec{"y"})});
  EXPECT_EQ(mixed.rule_declarations, (std::vector<std::size_t>{1, 3}));
  ASSERT_TRUE(mixed.rules.has_value());
  EXPECT_EQ((*mixed.rules)["rules"][1]["match"]["tool"], "d");
}

TEST(CompileMocks, ActionsAndMatchObjects) {
  // All match criteria are set. In the match object, event-level `contains` and `pattern` are
  // written as event_contains and event_regex.
  MockDecl everything{{}, MockMatch{"Bash", "ev", "re.x", {}}, StubSpec{"ok"}, {}, {}};
  // A bare text b becomes {"equals"}. Spec a keeps all three keys, with `pattern` written as
  // "regex". Spec c leaves out its absent equals. The output lists them as a, b, c.
  everything.match.input = {{"b", FieldPredicate{"exact"}},
                            {"a", FieldPredicate{FieldPredicateSpec{"e", "c", "p+"}}},
                            {"c", FieldPredicate{FieldPredicateSpec{{}, "c", "p"}}}};
  // Five forms in one list: a text stub, the all-criteria match, a Full stub with a negative code,
  // a one-item sequence and a DenyMessage deny.
  auto c = compiled({}, {stub_on("Bash", StubSpec{"ok"}), everything, stub_on("t", StubSpec{StubOutput{"bad", -1}}),
                         stub_on("t", sequence({full_item("only", 4)})),
                         MockDecl{{}, MockMatch{"t", {}, {}, {}}, {}, DenySpec{DenyMessage{"m"}}, {}}});
  ASSERT_TRUE(c.rules.has_value());
  const Json& rules = (*c.rules)["rules"];
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(json_compact(rules[0]), R"({"action":{"stub":{"exit_code":0,"output":"ok"}},"match":{"tool":"Bash"}})");
  EXPECT_EQ(json_compact(rules[1]["match"]),
            R"({"event_contains":"ev","event_regex":"re.x","input":{"a":{"contains":"c","equals":"e","regex":"p+"},)"
            R"("b":{"equals":"exact"},"c":{"contains":"c","regex":"p"}},"tool":"Bash"})");
  // In the rules document the single stub action carries the negative exit code unchanged.
  EXPECT_EQ(json_compact(rules[2]["action"]), R"({"stub":{"exit_code":-1,"output":"bad"}})");
  // A one-item sequence compiles to the same stub action as a Full stub, with no script and no
  // counter directory.
  EXPECT_EQ(json_compact(rules[3]["action"]), R"({"stub":{"exit_code":4,"output":"only"}})");
  EXPECT_EQ(json_compact(rules[4]["action"]), R"({"deny":{"message":"m"}})");
  EXPECT_EQ(c.stub_sequence_dir, nullptr) << "a one-item sequence needs no counter";
}

// Two config mocks come before the faulty case mock, so its positional name is mock_2. Positions
// are counted across the combined list, not within the case list.
TEST(CompileMocks, DisplayNamesCountOverTheCombinedList) {
  const auto mock = stub_on("t", StubSpec{"x"});
  auto bad = mock;
  bad.match.tool = "";
  EXPECT_EQ(compile_error({mock, mock}, {bad}),
            "invalid test definition: mock `mock_2`: empty `match.tool` would match everything");
  auto spy = spy_on("");
  // An empty tool is refused for spies too, and the lone spy is named spy_0.
  EXPECT_EQ(compile_error({}, {spy}),
            "invalid test definition: mock `spy_0`: empty `match.tool` would match everything");
}

TEST(CompileMocks, DuplicateNames) {
  const std::string dup =
      "invalid test definition: duplicate mock name `x` (names must be unique across --mocks and the case)";
  // A name used in both lists fails even though one declaration is a spy and the other a stub.
  EXPECT_EQ(compile_error({named("x", spy_on("a"))}, {named("x", stub_on("b", StubSpec{"y"}))}), dup);
  // Exact comparison: letter case counts.
  EXPECT_EQ(compile_error({named("x", spy_on("a"))}, {named("X", spy_on("b"))}), "ok");
  // A name spelled like a positional name is no duplicate; both display alike.
  auto c = compiled({named("mock_1", spy_on("a"))}, {stub_on("b", StubSpec{"y"})});
  // The display names are equal, yet compilation succeeds: only explicit names are compared for
  // duplicates.
  EXPECT_EQ(mock_display_name(c.declarations[0], 0), mock_display_name(c.declarations[1], 1));
  // The check of a declaration runs before its name lookup.
  auto bad = named("x", spy_on(""));
  // The second x also has an empty tool. Its validation error is reported instead of the duplicate
  // name, because each declaration is validated before its name is looked up.
  EXPECT_EQ(compile_error({named("x", spy_on("a"))}, {bad}),
            "invalid test definition: mock `x`: empty `match.tool` would match everything");
}

// ---- shell texts ----------------------------------------------------------------

TEST(StubShell, CommandQuotingAndExitCodes) {
  // A single quote closes the quoted text, adds an escaped quote and reopens it, so it's becomes
  // 'it'\''s'.
  EXPECT_EQ(stub_shell_command("it's", 0), R"(printf '%s\n' 'it'\''s')");
  EXPECT_EQ(stub_shell_command("", 0), R"(printf '%s\n' '')");
  // The text already holds the 8-bit form: -1 is written as exit 255.
  EXPECT_EQ(stub_shell_command("boom", -1), R"(printf '%s\n' 'boom'; exit 255)");
  EXPECT_EQ(stub_shell_command("x", 2), R"(printf '%s\n' 'x'; exit 2)");
}

// The script keeps its directory in single quotes, spaces included, and tries mkdir for n = 1, 2,
// … until one succeeds. If an attempt fails and $d/$n is not a directory, it stops with status 1.
// The case then answers 1) with the first reply, and * with the last reply for every later call.
// Exit 0 adds nothing.
TEST(StubShell, SequenceScriptText) {
  const std::vector<StubReply> replies{{"a", 0}, {"b'c", 2}};
  EXPECT_EQ(stub_sequence_script("/tmp/x y/decl-1", replies),
            ": trovant-stub-sequence; d='/tmp/x y/decl-1'; n=1; until mkdir \"$d/$n\" 2>/dev/null; "
            "do [ -d \"$d/$n\" ] || { echo 'trovant: stub sequence counter is missing' >&2; exit 1; }; "
            "n=$((n+1)); done; case $n in 1) printf '%s\\n' 'a';; *) printf '%s\\n' 'b'\\''c'; exit 2;; esac");
}

struct ShellRun {
  std::string out;
  int code = -1;
};

// stderr is discarded so that only stdout is compared. A failed popen, or a status that is not a
// normal exit, comes back as -1.
ShellRun run_sh(const std::string& script) {
  ShellRun r;
  FILE* p = ::popen(("exec 2>/dev/null; " + script).c_str(), "r");  // popen runs /bin/sh -c
  if (p == nullptr) return r;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(StubShell, SingleCommandRunsUnderSh) {
  // Quotes, a variable, backquotes, a literal backslash-n and a real line break must all print
  // verbatim, showing that the shell expands nothing.
  const std::string tricky = "it's \"quoted\" $HOME `x` \\n\nsecond line";
  auto r = run_sh(stub_shell_command(tricky, 3));
  EXPECT_EQ(r.out, tricky + "\n");
  EXPECT_EQ(r.code, 3);
  auto empty = run_sh(stub_shell_command("", 0));
  EXPECT_EQ(empty.out, "\n");
  EXPECT_EQ(empty.code, 0);
  // A negative code fails the call under any POSIX sh, with its 8-bit status.
  auto negative = run_sh(stub_shell_command("boom", -1));
  EXPECT_EQ(negative.out, "boom\n");
  EXPECT_EQ(negative.code, 255);
}

TEST(StubShell, FailingCodeStaysAFailureUnderSh) {
  // The shell reports a code's low 8 bits; where they are 0 a failing code
  // would turn into a success, so it ends with 1 instead.
  const struct {
    std::int32_t code;
    int status;
  } cases[] = {
      // Unchanged: the code's own 8-bit status.
      {0, 0},
      {1, 1},
      {-1, 255},
      {255, 255},
      {257, 1},
      {300, 44},
      {-255, 1},
      {std::numeric_limits<std::int32_t>::max(), 255},
      // Low 8 bits 0: still a failure.
      {256, 1},
      {-256, 1},
      {512, 1},
      {std::numeric_limits<std::int32_t>::min(), 1},
  };
  // Each code keeps its low byte unless that byte is 0. For example, 300 = 256 + 44 gives 44 and
  // -255 gives 1, while 256, -256, 512 and INT32_MIN have low byte 0 and must still come back as
  // 1.
  for (const auto& c : cases) {
    auto r = run_sh(stub_shell_command("out", c.code));
    EXPECT_EQ(r.out, "out\n") << c.code;
    EXPECT_EQ(r.code, c.status) << c.code;
  }
}

// The unrelated stub at position 0 makes the sequence declaration number 1, so its counter
// subdirectory is decl-1.
TEST(StubShell, SequenceAnswersInOrderThenRepeatsTheLast) {
  const StubSpec stub = sequence({text_item("first"), full_item("it's second", 3), full_item("third", 5)});
  auto c = compiled({}, {stub_on("Bash", StubSpec{"unrelated"}), stub_on("Bash", stub)});
  ASSERT_NE(c.stub_sequence_dir, nullptr);
  ASSERT_TRUE(c.rules.has_value());
  const Json& action = (*c.rules)["rules"][1]["action"];
  // The sequence compiles to a rewrite whose only input field is `command`, holding the script.
  ASSERT_EQ(action["rewrite"]["input"].size(), 1u);
  const std::string script = action["rewrite"]["input"]["command"];
  const fs::path sub = c.stub_sequence_dir->path() / "decl-1";
  // Ties compile_mocks to the helpers: the emitted script is exactly what stub_sequence_script
  // builds from the stub's responses over that subdirectory.
  EXPECT_EQ(script, stub_sequence_script(sub, stub_responses(stub)));
  EXPECT_TRUE(fs::is_directory(sub));

  // Three items, then a fourth call that repeats the last item. Each call leaves one numbered
  // directory, so after four calls decl-1/4 exists.
  const ShellRun expected[] = {{"first\n", 0}, {"it's second\n", 3}, {"third\n", 5}, {"third\n", 5}};
  for (const auto& want : expected) {
    auto got = run_sh(script);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.code, want.code);
  }
  // The counters live in the declaration's own subdirectory.
  EXPECT_TRUE(fs::is_directory(sub / "4"));

  // Without its directory the script refuses to answer.
  fs::remove_all(c.stub_sequence_dir->path());
  // stderr goes to stdout here so the message can be read. With the whole directory removed, mkdir
  // of $d/1 fails and $d/1 is not a directory.
  FILE* p = ::popen(("exec 2>&1; " + script).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  const int status = ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "trovant: stub sequence counter is missing\n");
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// ---- the counter directory --------------------------------------------------------

TEST(StubSequenceDirectory, PrivateNamedAndRemovedByTheLastHolder) {
  // Two declarations with two-item sequences share one counter directory. Each gets its own
  // decl-{position} subdirectory.
  const StubSpec two = sequence({text_item("a"), text_item("b")});
  auto first = compiled({}, {stub_on("t", two), stub_on("u", two)});
  ASSERT_NE(first.stub_sequence_dir, nullptr);
  const fs::path dir = first.stub_sequence_dir->path();
  EXPECT_EQ(dir.parent_path(), system_temp_dir());
  std::smatch m;
  const std::string name = dir.filename().string();
  // The name must follow trovant-stubseq-{pid}-{number}-{counter}. The first group must equal this
  // process's pid, and the third is compared with the next compile below.
  ASSERT_TRUE(std::regex_match(name, m, std::regex("trovant-stubseq-([0-9]+)-([0-9]+)-([0-9]+)"))) << name;
  EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // No bits beyond the owner's may be set: mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(dir / "decl-0"));
  EXPECT_TRUE(fs::is_directory(dir / "decl-1"));

  auto second = compiled({}, {stub_on("t", two)});
  const std::string name2 = second.stub_sequence_dir->path().filename().string();
  std::smatch m2;
  ASSERT_TRUE(std::regex_match(name2, m2, std::regex("trovant-stubseq-[0-9]+-[0-9]+-([0-9]+)")));
  // The second compile takes the next counter value, one above the first.
  EXPECT_EQ(std::stoull(m2[1].str()), std::stoull(m[3].str()) + 1);

  {
    // Copying CompiledMocks shares the directory through the shared_ptr. Clearing the original
    // leaves the copy as the last holder, so the directory lives until this block ends.
    CompiledMocks copy = first;  // a second holder
    first = CompiledMocks{};
    EXPECT_TRUE(fs::exists(dir));
  }
  EXPECT_FALSE(fs::exists(dir));
}

// The case declaration is invalid while a config sequence would need a directory. The name counter
// stays unchanged, so every check runs before any directory is named.
TEST(StubSequenceDirectory, NothingIsCreatedWhenAnyCheckFails) {
  const auto before = stub_sequence_name_counter.load();
  auto bad = spy_on("");
  EXPECT_NE(compile_error({stub_on("t", sequence({text_item("a"), text_item("b")}))}, {bad}), "ok");
  EXPECT_EQ(stub_sequence_name_counter.load(), before);
}

// The new directory must sit directly inside the scratch directory, and its name must end with the
// counter value read just before compiling.
TEST(StubSequenceDirectory, MadeInTheSystemTempDirWithTheNextCounter) {
  Scratch scratch;
  ScopedTmpdir tmp(scratch.path().string());
  const auto next = stub_sequence_name_counter.load();
  auto c = compiled({}, {stub_on("t", sequence({text_item("a"), text_item("b")}))});
  ASSERT_NE(c.stub_sequence_dir, nullptr);
  EXPECT_TRUE(c.stub_sequence_dir->path().filename().string().ends_with("-" + std::to_string(next)));
  EXPECT_EQ(c.stub_sequence_dir->path().parent_path(), scratch.path());
}

// TMPDIR names a regular file, so creating a directory inside it fails with ENOTDIR. The failure
// is reported as FileRead on the attempted path.
TEST(StubSequenceDirectory, CreationFailureIsFileRead) {
  Scratch scratch;
  const fs::path file = scratch.path() / "not-a-dir";
  std::ofstream(file) << "x";
  ScopedTmpdir tmp(file.string());
  auto r = compile_mocks({}, {stub_on("t", sequence({text_item("a"), text_item("b")}))}, false);
  ASSERT_FALSE(r.has_value());
  const auto* fr = std::get_if<CoreError::FileRead>(&r.error().v);
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(fr->path.parent_path(), file);
  EXPECT_TRUE(fr->path.filename().string().starts_with("trovant-stubseq-"));
  EXPECT_EQ(fr->source.os_error, ENOTDIR);
}

TEST(StubSequenceDirectory, SubdirectoryFailureRemovesTheDirectory) {
  // A temporary directory so deep that the stub-sequence directory still fits
  // the path limit but its "decl-0" does not.
  Scratch scratch;
  // Length of the directory name: prefix, pid digits, a dash, 19 characters for the middle field,
  // a dash, then the counter's digits.
  const std::size_t name_len = std::string("trovant-stubseq-").size() + std::to_string(::getpid()).size() + 1 + 19 + 1 +
                               std::to_string(stub_sequence_name_counter.load()).size();
  const std::size_t target = 4092;  // length of the stub-sequence directory path; +7 passes 4095
  fs::path deep = scratch.path();
  // Components are appended until the directory path reaches exactly the target. If room is 250, a
  // 200-character component plus its slash leaves 49, then a 48-character one closes the gap.
  // Capping at 200 only when room exceeds 202 keeps the last component at least one character
  // long.
  while (deep.string().size() + 1 + name_len < target) {
    const std::size_t room = target - (deep.string().size() + 1 + name_len);  // '/' + component
    deep /= std::string(room > 202 ? 200 : room - 1, 'd');
  }
  // The directory path of 4092 characters fits, but adding "/decl-0" makes it 4099.
  ASSERT_EQ(deep.string().size() + 1 + name_len, target);
  fs::create_directories(deep);
  ScopedTmpdir tmp(deep.string());

  auto r = compile_mocks({}, {stub_on("t", sequence({text_item("a"), text_item("b")}))}, false);
  ASSERT_FALSE(r.has_value());
  const auto* fr = std::get_if<CoreError::FileRead>(&r.error().v);
  ASSERT_NE(fr, nullptr) << fmt_core_error(r.error());
  // Creation fails at decl-0, inside the newly created directory.
  EXPECT_EQ(fr->path.filename(), "decl-0");
  EXPECT_EQ(fr->source.os_error, ENAMETOOLONG);
  EXPECT_EQ(fr->path.parent_path().parent_path(), deep);
  // The partly built directory is removed again, leaving deep empty.
  EXPECT_FALSE(fs::exists(fr->path.parent_path()));
  EXPECT_TRUE(fs::is_empty(deep));
}

}  // namespace
}  // namespace trovant
