/*
 * Tests the dispatcher end to end through run_cli, and piece by piece through its public steps.
 * Each test runs in a fresh temporary working directory holding one valid skill, one YAML case and
 * one JSON case, with the caller's TROVANT_ settings held off; TearDown restores the previous
 * directory. Both output streams are captured in tmpfile()s and read back after the run, so the
 * tests check exact bytes on standard output and standard error together with the exit code. The
 * tests cover parse outcomes, hint lines, error output per format, flag-to-override mapping,
 * config choice, mocks files, case order, step order, validate, failed final writes, init and
 * schema.
 */
#include "dispatch.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/tempfiles.hpp"
#include "config/config_test_env.hpp"
#include "format/json.hpp"

namespace trovant {
namespace {

namespace fs = std::filesystem;

// Missing parent directories are created, so a nested path such as "skills/greeter/SKILL.md" takes
// one call. The stream is a temporary, so the file is closed at the end of the statement.
void write_file(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The same FILE* was written through, so pending output is flushed and the position rewound before
// reading. Reading goes in 4096-byte chunks until fread returns 0.
std::string read_back(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

// One run's exit code and the full text written to each stream.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs one command line with both streams captured in temporary files.
Ran run(std::vector<std::string> args) {
  // run_cli expects the program path first, so every argument list gets the program name in front.
  args.insert(args.begin(), "trovant");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Ran ran;
  ran.code = run_cli(args, ColorEnvironment{}, CliStreams{out, err});
  ran.out = read_back(out);
  ran.err = read_back(err);
  std::fclose(out);
  std::fclose(err);
  return ran;
}

// A minimal valid skill whose frontmatter name matches its directory, greeter.
constexpr std::string_view kSkill = "---\nname: greeter\ndescription: Greets the user by name.\n---\nGreet the user.\n";

// Every test runs in a private working directory holding one skill and one
// case file, so no stray trovant.yaml is picked up, and without the caller's
// TROVANT_ settings.
class Dispatch : public testing::Test {
 protected:
  // As a member, env_ lives for the whole test, from before SetUp until after TearDown.
  testing_env::ScopedTrovantEnv env_;
  void SetUp() override {
    // The temporary directory can only be created here, so it is held in an optional. The ASSERT
    // stops the test if it cannot be made.
    auto made = TempDir::create("dispatch-test");
    ASSERT_TRUE(made.has_value());
    tmp_.emplace(std::move(*made));
    // The previous directory is saved before switching, so TearDown can return to it; every
    // relative path in the tests resolves inside tmp_.
    old_cwd_ = fs::current_path();
    fs::current_path(tmp_->path());
    write_file("skills/greeter/SKILL.md", kSkill);
    // The YAML case names its skill relative to its own directory (../skills/greeter); the JSON
    // case names it relative to the working directory.
    write_file("cases/a.yaml",
               "name: from-path\nskill: ../skills/greeter\ninput: hi\nevals:\n"
               "  - {type: boolean, criterion: \"the reply greets\"}\n");
    write_file("case.json", R"({"name": "from-json", "skill": "skills/greeter", "input": "hello",
                                "evals": [{"type": "boolean", "criterion": "the reply greets"}]})");
  }
  // TearDown runs before the members are destroyed, so the directory is left before tmp_ removes
  // it.
  void TearDown() override { fs::current_path(old_cwd_); }

  std::optional<TempDir> tmp_;
  fs::path old_cwd_;
};

// Every parse outcome is plain text on exactly one stream. Even `run --bogus --format json` gives
// no JSON, because the format is not known until parsing succeeds.
TEST_F(Dispatch, ParseOutcomesAreNeverJson) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool on_stdout;  // else on stderr
  };
  const Case cases[] = {
      {{}, 0, false},  // help for an empty argument list, on stderr, success
      {{"--help"}, 0, true},
      {{"help", "run"}, 0, true},
      {{"--version"}, 0, true},
      {{"run", "--bogus", "--format", "json"}, 2, false},
      {{"run", "--format", "xml"}, 2, false},
      {{"--config", "x.yaml"}, 2, false},
      {{"schema"}, 2, false},
  };
  // on_stdout picks the stream that must be non-empty; the other stream must stay empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto ran = run(c.args);
    EXPECT_EQ(ran.code, c.code);
    EXPECT_EQ(ran.out.empty(), !c.on_stdout);
    EXPECT_EQ(ran.err.empty(), c.on_stdout);
    EXPECT_FALSE(ran.out.starts_with("{"));
  }
  // -V is taken like --version and prints on standard output.
  EXPECT_EQ(run({"-V"}).out, "trovant 0.13.0\n");
}

TEST_F(Dispatch, HintLinesFollowTheFailureClass) {
  // Pins the exact line for an absent kind and for every kind, including `other`.
  EXPECT_EQ(provider_failure_hint(std::nullopt),
            "hint: ensure the provider command is installed and on PATH, or pass --provider");
  const std::pair<ProviderErrorKind, std::string_view> table[] = {
      {ProviderErrorKind::auth,
       "hint: authentication failed \u2014 check your provider credentials (e.g. `claude` login)"},
      {ProviderErrorKind::rate_limit, "hint: the harness rate-limited the call \u2014 retry after a backoff"},
      {ProviderErrorKind::model_not_found,
       "hint: the harness does not recognize this model \u2014 check `--model` and `velorig list`"},
      {ProviderErrorKind::quota, "hint: provider quota exhausted \u2014 check your account limits"},
      {ProviderErrorKind::overloaded,
       "hint: the API is temporarily overloaded \u2014 retried already; try again shortly"},
      {ProviderErrorKind::timeout, "hint: the provider timed out \u2014 raise --timeout, or check the harness/network"},
      {ProviderErrorKind::spawn,
       "hint: could not start the provider \u2014 ensure it is installed and on PATH, or pass --provider"},
      {ProviderErrorKind::protocol,
       "hint: the provider returned output that violated the protocol \u2014 check the provider/velorig version"},
      {ProviderErrorKind::other, "hint: see provider docs for this failure class"},
  };
  for (const auto& [kind, line] : table) EXPECT_EQ(provider_failure_hint(kind), line);
}

TEST_F(Dispatch, ErrorOutputPerFormat) {
  // One provider failure with a kind (exit 3) and one usage error (exit 2).
  const auto timeout = provider_error_kind("velorig:claude-code", "took too long", ProviderErrorKind::timeout);
  const auto usage = invalid_definition("bad");
  auto capture = [](const CoreError& error, OutputFormat format) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Ran ran;
    ran.code = report_command_error(error, format, CliStreams{out, err});
    ran.out = read_back(out);
    ran.err = read_back(err);
    std::fclose(out);
    std::fclose(err);
    return ran;
  };

  // Human format leaves standard output empty, and the hint follows the error line.
  auto human = capture(timeout, OutputFormat::human);
  EXPECT_EQ(human.code, 3);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err,
            "error: provider error (velorig:claude-code): took too long\n"
            "hint: the provider timed out \u2014 raise --timeout, or check the harness/network\n");

  // json puts a pretty-printed document on standard output, while standard error is identical to
  // the human case.
  auto json = capture(timeout, OutputFormat::json);
  EXPECT_EQ(json.code, 3);
  EXPECT_EQ(json.out,
            "{\n  \"code\": \"provider\",\n  \"kind\": \"timeout\",\n  \"context\": \"velorig:claude-code\",\n"
            "  \"message\": \"took too long\"\n}\n");
  EXPECT_EQ(json.err, human.err);

  // json-stream writes one compact line with the error under "error" and "type":"error". A usage
  // error gets no hint line.
  auto stream = capture(usage, OutputFormat::json_stream);
  EXPECT_EQ(stream.code, 2);
  EXPECT_EQ(stream.out,
            "{\"error\":{\"code\":\"usage\",\"message\":\"invalid test definition: bad\"},\"type\":\"error\"}\n");
  EXPECT_EQ(stream.err, "error: invalid test definition: bad\n");

  // A provider's text keeps its lines on standard error but none of its
  // controls; the structured forms keep it exact.
  const std::string raw = "exit 4: \x1b[2J\nPASS  forged\r\t\u202e";
  // No kind is given, so the hint is the installation line used for an absent kind.
  const auto hostile = provider_error("respond\x1b[K", raw);
  for (const auto format : {OutputFormat::json, OutputFormat::json_stream}) {
    auto shown = capture(hostile, format);
    EXPECT_EQ(shown.err,
              "error: provider error (respond\\x1b[K): exit 4: \\x1b[2J\nPASS  forged\\x0d\t\\u{202e}\n"
              "hint: ensure the provider command is installed and on PATH, or pass --provider\n");
    auto doc = parse_json_value(shown.out);
    ASSERT_TRUE(doc.has_value()) << shown.out;
    // In json the document is the error itself; in json-stream it sits under "error". Both keep
    // message and context byte for byte.
    const Json& error = format == OutputFormat::json ? *doc : (*doc)["error"];
    EXPECT_EQ(error["message"], raw);
    EXPECT_EQ(error["context"], "respond\x1b[K");
  }
}

TEST_F(Dispatch, RunFlagsBecomeOverrides) {
  RunArgs args;
  args.platforms = {"claude-code", "codex"};
  args.models = {"sonnet"};
  args.provider = "  python3 \t provider.py\n";
  args.velorig_bin = "vr";
  args.judge_harness = "codex";
  args.judge_model = "haiku";
  // Extreme values, a zero timeout and a very large max_turns, pass through unchanged.
  args.timeout = 0;
  args.max_turns = 4294967295u;
  args.spy = true;
  args.settings = {"max_turns=3"};  // not an override
  const auto overrides = run_overrides_from_args(args, {});
  EXPECT_EQ(overrides.platforms, args.platforms);
  EXPECT_EQ(overrides.models, args.models);
  EXPECT_EQ(overrides.provider, (std::vector<std::string>{"python3", "provider.py"}));
  EXPECT_EQ(overrides.velorig_bin, "vr");
  EXPECT_EQ(overrides.judge_harness, "codex");
  EXPECT_EQ(overrides.judge_model, "haiku");
  EXPECT_EQ(overrides.timeout, 0u);
  EXPECT_EQ(overrides.max_turns, 4294967295u);
  EXPECT_TRUE(overrides.spy);

  // Present but empty stays distinct from absent, so a --provider with no words can be told apart
  // from no flag.
  args.provider = " \t ";  // given, but no word: present and empty
  EXPECT_EQ(run_overrides_from_args(args, {}).provider, std::vector<std::string>{});
  args.provider.reset();
  EXPECT_FALSE(run_overrides_from_args(args, {}).provider.has_value());
}

TEST_F(Dispatch, ConfigFileChoice) {
  // A given path is returned even though no such file exists.
  EXPECT_EQ(choose_config_file(fs::path("missing.yaml")), fs::path("missing.yaml"));
  EXPECT_EQ(choose_config_file(std::nullopt), std::nullopt);
  // Only a regular file is picked up, not a directory of that name.
  fs::create_directory("trovant.yaml");  // a directory does not count
  EXPECT_EQ(choose_config_file(std::nullopt), std::nullopt);
  fs::remove("trovant.yaml");
  write_file("trovant.yaml", "max_turns: 2\n");
  EXPECT_EQ(choose_config_file(std::nullopt), fs::path("trovant.yaml"));
}

TEST_F(Dispatch, MocksFile) {
  // The OS cause follows the flag name and the path.
  auto missing = read_mocks_file("nope.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt_core_error(missing.error()),
            "invalid test definition: could not read --mocks file `nope.yaml`: No such file or directory (os error 2)");

  // A YAML map instead of a list fails with the shared prefix; the rest of the reason is not
  // pinned.
  write_file("map.yaml", "tool: Bash\n");
  auto not_list = read_mocks_file("map.yaml");
  ASSERT_FALSE(not_list.has_value());
  EXPECT_TRUE(
      fmt_core_error(not_list.error())
          .starts_with("invalid test definition: --mocks file `map.yaml` is not a valid mock declaration list: "))
      << fmt_core_error(not_list.error());

  // Unparsable YAML is also rejected.
  write_file("broken.yaml", "- [unclosed\n");
  ASSERT_FALSE(read_mocks_file("broken.yaml").has_value());

  // The same reader takes YAML and JSON: the YAML file holds two declarations, the JSON file one.
  write_file("list.yaml", "- match: {tool: Bash}\n  deny: no shell\n- match: {tool: Read}\n");
  write_file("list.json", R"([{"match": {"tool": "Bash"}, "deny": "no shell"}])");
  for (const char* name : {"list.yaml", "list.json"}) {
    auto decls = read_mocks_file(name);
    ASSERT_TRUE(decls.has_value()) << fmt_core_error(decls.error());
    EXPECT_EQ(decls->size(), std::string_view(name).ends_with("yaml") ? 2u : 1u);
  }
}

TEST_F(Dispatch, PathCasesComeBeforeCaseJsonAndNoneIsAnError) {
  RunArgs args;
  // case_json is set before paths, yet the path cases still come first in the result.
  args.case_json = {"case.json"};
  args.paths = {"cases"};
  auto cases = load_cases(args);
  ASSERT_TRUE(cases.has_value()) << fmt_core_error(cases.error());
  ASSERT_EQ(cases->size(), 2u);
  EXPECT_EQ((*cases)[0].name, "from-path");
  EXPECT_EQ((*cases)[1].name, "from-json");
  // The JSON case's relative skill path is resolved against the working directory.
  EXPECT_EQ((*cases)[1].skill, fs::current_path() / "skills/greeter");

  // With no PATH and no --case-json, loading fails with the usage message.
  auto none = load_cases(RunArgs{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(fmt_core_error(none.error()),
            "invalid test definition: no test cases given: pass a test-case PATH or --case-json <FILE>");

  RunArgs unreadable;
  unreadable.case_json = {"gone.json"};
  auto gone = load_cases(unreadable);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(fmt_core_error(gone.error()),
            "invalid test definition: could not read --case-json file `gone.json`: No such file or directory (os "
            "error 2)");
}

// Steps run in order, so the earliest failing step is the one reported.
TEST_F(Dispatch, RunReportsTheEarliestFailingStep) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case fails at a different, earlier step, so missing-case.yaml is never the reported
  // problem while an earlier step fails. The only exception is the last case, where every earlier
  // step succeeds.
  const Case cases[] = {
      {{"run", "missing-case.yaml", "--mocks", "nope.yaml"},
       "error: invalid test definition: could not read --mocks file `nope.yaml`: No such file or directory (os "
       "error 2)\n"},
      {{"run", "missing-case.yaml", "--provider", " \t "},
       "error: invalid test definition: config `provider.command` must name a command\n"},
      {{"run", "--provider", "x"},
       "error: invalid test definition: no test cases given: pass a test-case PATH or --case-json <FILE>\n"},
      {{"run", "missing-case.yaml", "--provider", "x"},
       "error: invalid test definition: path does not exist: missing-case.yaml\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto ran = run(c.args);
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }
  // A configuration error wins over a bad case file.
  write_file("trovant.yaml", "max_turns: 0\n");
  const auto config_first = run({"run", "missing-case.yaml", "--format", "json"});
  EXPECT_EQ(config_first.code, 2);
  EXPECT_EQ(config_first.err.find("missing-case"), std::string::npos) << config_first.err;
  auto doc = parse_json_value(config_first.out);
  ASSERT_TRUE(doc.has_value()) << config_first.out;
  EXPECT_EQ((*doc)["code"], "usage");
  // Standard error carries exactly the structured message after "error: ".
  EXPECT_EQ(config_first.err, "error: " + (*doc)["message"].get<std::string>() + "\n");
}

TEST_F(Dispatch, ValidateFormatsAndExitCodes) {
  // A SKILL.md without a frontmatter block gives a finding.
  write_file("bad/oops/SKILL.md", "no frontmatter here\n");
  const auto ok = run({"validate", "skills"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "OK    all skill definitions valid\n");

  // A missing PATH makes validation fail as an error with exit 2, not as a finding.
  const auto human = run({"validate", "bad", "empty-folder-that-is-missing"});
  EXPECT_EQ(human.code, 2);  // a missing PATH is an error, not a finding

  // An empty directory is a finding ("no skills found"), not an error.
  fs::create_directory("nothing");
  const auto two = run({"validate", "bad", "nothing"});
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.out, "");
  // Findings appear on standard error in argument order with the count last, and nothing is
  // written to standard output.
  EXPECT_EQ(two.err,
            "INVALID  bad/oops: SKILL.md has no YAML frontmatter (expected a leading `---` fenced block)\n"
            "INVALID  nothing: no skills found (expected a SKILL.md here or in an immediate subdirectory)\n"
            "FAIL  2 validation finding(s)\n");

  // A finding that quotes the frontmatter shows its controls escaped.
  write_file("odd/trick/SKILL.md", "---\nname: \"\\e[2J\\u202e\"\ndescription: a long enough description\n---\nbody\n");
  EXPECT_EQ(run({"validate", "odd"}).err,
            "INVALID  odd/trick: frontmatter `name` (\\x1b[2J\\u{202e}) does not match the directory name (trick)\n"
            "FAIL  1 validation finding(s)\n");

  // json-stream prints the same pretty-printed validation report as json, and standard error stays
  // empty.
  const auto stream = run({"validate", "bad", "--format", "json-stream"});
  EXPECT_EQ(stream.code, 1);
  EXPECT_TRUE(stream.out.starts_with("{\n  \"valid\": false,\n  \"findings\": [\n")) << stream.out;
  EXPECT_EQ(stream.err, "");
}

// The final output that cannot be delivered is an error, never a silent 0.
TEST_F(Dispatch, FailedFinalWriteExitsTwo) {
  // Each of these commands ends with a single final write to standard output.
  const std::vector<std::vector<std::string>> commands = {
      {"schema", "config"}, {"validate", "skills"}, {"validate", "skills", "--format", "json"}, {"init", "proj"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(testing::PrintToString(command));
    std::vector<std::string> args = command;
    args.insert(args.begin(), "trovant");
    // Every write to /dev/full fails with "No space left on device", so each final write fails.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::FILE* err = std::tmpfile();
    const int code = run_cli(args, ColorEnvironment{}, CliStreams{full, err});
    std::fclose(full);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(read_back(err), "error: could not write to standard output: No space left on device (os error 28)\n");
    std::fclose(err);
  }
  // The files init created stay on disk even though its report could not be written.
  EXPECT_TRUE(fs::is_regular_file("proj/cases/example.yaml"));  // nothing is rolled back
}

TEST_F(Dispatch, InitPrintsTheCreatedPathsAndRefusesASecondTime) {
  // The created paths are listed in creation order, then a blank line and the next-step hints.
  const auto first = run({"init", "proj"});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out,
            "created proj/trovant.yaml\ncreated proj/skills/example/SKILL.md\ncreated proj/cases/example.yaml\n\n"
            "Next: trovant run cases/example.yaml\n"
            "Try it offline:  trovant run cases/example.yaml --provider trovant-fake-provider\n");
  // A second init into the same directory is refused at its first existing file, and nothing is
  // written to standard output.
  const auto second = run({"init", "proj"});
  EXPECT_EQ(second.code, 2);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "error: invalid test definition: refusing to overwrite existing proj/trovant.yaml; run `trovant init` "
            "in an empty directory\n");
}

// An invalid trovant.yaml passed through --config does not stop schema, so the file is never read.
// Each target prints one JSON document ending in "}\n".
TEST_F(Dispatch, SchemaPrintsWithoutReadingTheConfig) {
  write_file("trovant.yaml", "this is: [not valid\n");
  for (const char* target : {"config", "report", "validation", "case", "error"}) {
    const auto ran = run({"schema", target, "--config", "trovant.yaml"});
    EXPECT_EQ(ran.code, 0) << target;
    EXPECT_TRUE(parse_json_value(ran.out).has_value()) << target;
    EXPECT_TRUE(ran.out.ends_with("}\n"));
  }
}

}  // namespace
}  // namespace trovant
