/*
 * Table-driven GoogleTest checks of the command-line parser declared in args.hpp. Argument vectors
 * go through parse_cli, and each outcome is compared either to an expected Cli record or to a
 * CliDisplay whose kind, stream, exit code and text fragments are checked. The helpers parse,
 * expect_cli and expect_display prepend the program name. They turn an outcome of the wrong
 * alternative into a non-fatal failure while still returning a value, so each table loop carries
 * on with later cases. Further groups cover help and version pages, the shape returned by
 * build_cli_command, and the colour decision made by use_color, both from hand-built environments
 * and from the real process environment.
 */
#include "args.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace trovant {
namespace {

using Args = std::vector<std::string>;

// Prepends a program name because parse_cli does not parse argv's first element. Taking args by
// value lets the insert leave the caller's vector unchanged. The default environment marks neither
// stream as a terminal and sets no variables, so by the CliColor cases below the returned displays
// are uncoloured.
ParseOutcome parse(Args args, const ColorEnvironment& env = {}) {
  args.insert(args.begin(), "trovant");
  return parse_cli(std::span<const std::string>(args), env);
}

// Wraps each argument in brackets, so {"run", ""} becomes " [run] []". This keeps empty and
// space-padded arguments visible in failure messages and traces.
std::string describe(const Args& args) {
  std::string out;
  for (const auto& a : args) out += " [" + a + "]";
  return out;
}

// ADD_FAILURE is used instead of an ASSERT macro because gtest's ASSERT macros cannot be used in a
// function that returns a value. On failure the default Cli is returned, and the caller's
// comparisons then report the mismatch too.
Cli expect_cli(const Args& args) {
  ParseOutcome outcome = parse(args);
  if (const auto* d = std::get_if<CliDisplay>(&outcome)) {
    ADD_FAILURE() << "args" << describe(args) << " gave a display:\n" << d->text;
    return {};
  }
  return std::get<Cli>(outcome);
}

// A default CliDisplay has kind error, standard error, exit code 2 and empty text. Returned on
// failure, it still makes the text checks of the calling test fail visibly.
CliDisplay expect_display(const Args& args, const ColorEnvironment& env = {}) {
  ParseOutcome outcome = parse(args, env);
  if (!std::holds_alternative<CliDisplay>(outcome)) {
    ADD_FAILURE() << "args" << describe(args) << " parsed into a record";
    return {};
  }
  return std::get<CliDisplay>(outcome);
}

// An absent config matches a command line that never gives --config.
Cli with(CliCommand command, std::optional<std::filesystem::path> config = std::nullopt) {
  return Cli{std::move(config), std::move(command)};
}

// ---------------------------------------------------------------------------
// Records

struct ParseCase {
  // Shown through SCOPED_TRACE, so a failing row can be found in the table.
  const char* name;
  Args args;
  Cli expected;
};

// Sets every RunArgs field away from its default, with two entries in the repeatable lists. Both
// RunEveryOption cases must produce exactly this record, so each list's order is the order its
// values appear on the command line.
RunArgs full_run() {
  RunArgs r;
  r.settings = {"a.b=1", "c=\"x\""};
  r.paths = {"cases/one.yaml", "cases"};
  r.case_json = {"c1.json", "c2.json"};
  r.platforms = {"claude-code", "codex"};
  r.models = {"sonnet"};
  r.provider = "python3 provider.py";
  r.velorig_bin = "/opt/velorig";
  r.judge_harness = "claude-code";
  r.timeout = 30;
  r.judge_model = "haiku";
  r.max_turns = 4;
  r.mocks = "mocks.yaml";
  r.spy = true;
  r.format = OutputFormat::json;
  return r;
}

// Starts from a default RunArgs and lets the lambda set only the fields a case is about. Every
// other field is then checked against its default.
RunArgs run_with(auto&& set) {
  RunArgs r;
  set(r);
  return r;
}

// The table is a function-local static, built on the first call and shared by later calls. The
// returned reference stays valid because the static lives until the program ends.
const std::vector<ParseCase>& parse_cases() {
  // Besides run cases, the table shows that --config is accepted before or after the subcommand,
  // with the subcommand-level value winning when both are given. It also shows that a schema
  // target may follow --.
  static const std::vector<ParseCase> cases = {
      {"RunDefaults", {"run"}, with(RunArgs{})},
      {"RunEveryOptionLongForms",
       {"run",
        "--set",
        "a.b=1",
        "cases/one.yaml",
        "--case-json",
        "c1.json",
        "--platform",
        "claude-code",
        "--platform",
        "codex",
        "--model",
        "sonnet",
        "--provider",
        "python3 provider.py",
        "--velorig-bin",
        "/opt/velorig",
        "--judge-harness",
        "claude-code",
        "--timeout",
        "30",
        "--judge-model",
        "haiku",
        "--max-turns",
        "4",
        "--mocks",
        "mocks.yaml",
        "--spy",
        "--format",
        "json",
        "--set",
        "c=\"x\"",
        "--case-json",
        "c2.json",
        "cases"},
       with(full_run())},
      {"RunEveryOptionAttachedForms",
       {"run", "--set=a.b=1", "--set=c=\"x\"", "--case-json=c1.json", "--case-json=c2.json", "-pclaude-code",
        "-p=codex", "-msonnet", "--provider=python3 provider.py", "--velorig-bin=/opt/velorig",
        "--judge-harness=claude-code", "--timeout=30", "--judge-model=haiku", "--max-turns=4", "--mocks=mocks.yaml",
        "--spy", "--format=json", "cases/one.yaml", "cases"},
       with(full_run())},
      {"RunRepeatedPlatformsKeepOrderAndCommas",
       {"run", "-p", "claude-code", "--platform", "codex", "-m", "sonnet", "-p", "a,b"},
       with(run_with([](RunArgs& r) {
         // Short and long spellings append to one list in command-line order. A comma stays inside
         // its value instead of splitting it in two.
         r.platforms = {"claude-code", "codex", "a,b"};
         r.models = {"sonnet"};
       }))},
      {"RunPathsAroundFlag", {"run", "one.yaml", "--spy", "two.yaml"}, with(run_with([](RunArgs& r) {
         // Positional paths on either side of a flag end up in the same list, in order.
         r.paths = {"one.yaml", "two.yaml"};
         r.spy = true;
       }))},
      {"RunHelpWordIsAPath", {"run", "help"}, with(run_with([](RunArgs& r) { r.paths = {"help"}; }))},
      {"RunDoubleDashEndsOptions", {"run", "a", "--", "-p", "--spy", "--"}, with(run_with([](RunArgs& r) {
         // After the first --, every later word is a path, even option spellings and a second --.
         r.paths = {"a", "-p", "--spy", "--"};
       }))},
      {"RunSingleDashIsAPath", {"run", "-"}, with(run_with([](RunArgs& r) { r.paths = {"-"}; }))},
      {"RunTextKeptUnchanged",
       {"run", "--provider", "  two  words ", "--judge-model", ""},
       with(run_with([](RunArgs& r) {
         // Text values keep their leading, inner and trailing spaces, and an empty value is
         // accepted as a set, empty string.
         r.provider = "  two  words ";
         r.judge_model = "";
       }))},
      {"RunPlusIntegersAndBounds",
       {"run", "--timeout", "+18446744073709551615", "--max-turns", "+4294967295"},
       with(run_with([](RunArgs& r) {
         // These are the largest uint64 and uint32 values, written with the accepted leading plus.
         // One more than each is rejected in the error table (TimeoutTooLarge, MaxTurnsTooLarge).
         r.timeout = 18446744073709551615ull;
         r.max_turns = 4294967295u;
       }))},
      {"RunZeroIntegers", {"run", "--timeout", "0", "--max-turns", "0"}, with(run_with([](RunArgs& r) {
         // Zero is a real value: the optionals become set and hold 0, unlike RunDefaults where
         // they stay empty.
         r.timeout = 0;
         r.max_turns = 0;
       }))},
      {"RunPathNeedNotBeUnicode", {"run", "bad\xff.yaml", "--mocks", "m\xfe"}, with(run_with([](RunArgs& r) {
         // The bytes 0xFF and 0xFE never occur in valid UTF-8. Path values keep them unchanged,
         // while the same kind of byte in a text value is an error (TextNotUnicode).
         r.paths = {std::filesystem::path("bad\xff.yaml")};
         r.mocks = std::filesystem::path("m\xfe");
       }))},
      {"RunJsonStream", {"run", "--format", "json-stream"}, with(run_with([](RunArgs& r) {
         // The command-line spelling json-stream maps to the json_stream enumerator.
         r.format = OutputFormat::json_stream;
       }))},
      {"ConfigBeforeSubcommand", {"--config", "a.yaml", "run"}, with(RunArgs{}, "a.yaml")},
      {"ConfigAfterSubcommand", {"run", "--config=a.yaml"}, with(RunArgs{}, "a.yaml")},
      {"ConfigAfterSubcommandWins",
       {"--config", "top.yaml", "run", "--config", "sub.yaml"},
       with(RunArgs{}, "sub.yaml")},
      {"ValidatePathsAndFormat",
       {"validate", "skills/a", "--format", "json-stream", "skills/b", "--config", "c.yaml"},
       with(ValidateArgs{{"skills/a", "skills/b"}, OutputFormat::json_stream}, "c.yaml")},
      {"ValidateDefaultFormat", {"validate", "x"}, with(ValidateArgs{{"x"}, OutputFormat::human})},
      {"InitDefaultDir", {"init"}, with(InitArgs{"."})},
      {"InitDir", {"--config", "c.yaml", "init", "proj"}, with(InitArgs{"proj"}, "c.yaml")},
      {"SchemaConfig", {"schema", "config"}, with(SchemaArgs{SchemaTarget::config})},
      {"SchemaReport", {"schema", "report"}, with(SchemaArgs{SchemaTarget::report})},
      {"SchemaValidation", {"schema", "validation"}, with(SchemaArgs{SchemaTarget::validation})},
      {"SchemaCase", {"schema", "case"}, with(SchemaArgs{SchemaTarget::case_})},
      {"SchemaErrorAfterDoubleDash", {"schema", "--", "error"}, with(SchemaArgs{SchemaTarget::error})},
  };
  return cases;
}

// For run, each field is compared on its own so that a mismatch names the field. The whole-record
// comparison at the end also covers config and the other subcommands, whose fields are not listed.
TEST(CliParse, ArgumentVectorsFillTheRecords) {
  for (const auto& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    Cli got = expect_cli(c.args);
    EXPECT_EQ(got.config, c.expected.config);
    // ASSERT returns from the whole test, not just this row. Without it, std::get on the expected
    // command below would throw bad_variant_access when the alternatives differ.
    ASSERT_EQ(got.command.index(), c.expected.command.index());
    if (const auto* r = std::get_if<RunArgs>(&got.command)) {
      const auto& e = std::get<RunArgs>(c.expected.command);
      EXPECT_EQ(r->settings, e.settings);
      EXPECT_EQ(r->paths, e.paths);
      EXPECT_EQ(r->case_json, e.case_json);
      EXPECT_EQ(r->platforms, e.platforms);
      EXPECT_EQ(r->models, e.models);
      EXPECT_EQ(r->provider, e.provider);
      EXPECT_EQ(r->velorig_bin, e.velorig_bin);
      EXPECT_EQ(r->judge_harness, e.judge_harness);
      EXPECT_EQ(r->timeout, e.timeout);
      EXPECT_EQ(r->judge_model, e.judge_model);
      EXPECT_EQ(r->max_turns, e.max_turns);
      EXPECT_EQ(r->mocks, e.mocks);
      EXPECT_EQ(r->spy, e.spy);
      EXPECT_EQ(r->format, e.format);
    }
    // The defaulted operator== compares every member, the variant and the optional config
    // included.
    EXPECT_TRUE(got == c.expected);
  }
}

// ---------------------------------------------------------------------------
// Parse errors

struct ErrorCase {
  const char* name;
  Args args;
  // Each substring must appear somewhere in the error text. The shared opening, usage line and
  // closing hint are checked for every row by the test itself.
  std::vector<std::string> fragments;
};

const std::vector<ErrorCase>& error_cases() {
  // -V and --version exist only on the top level, so after a subcommand they are unknown
  // arguments. --timeout=-1 is an invalid value, while in --timeout -1 the -1 is read as an option
  // and the value counts as missing. A single-value option given twice is refused even when the
  // value repeats. An unknown option placed before -h is still an error.
  static const std::vector<ErrorCase> cases = {
      {"UnknownOptionWithSuggestion",
       {"run", "--fromat", "json"},
       {"error: unexpected argument '--fromat' found", "tip: a similar argument exists: '--format'",
        "Usage: trovant run [OPTIONS] [PATH]..."}},
      {"UnknownOptionWithValueWithSuggestion",
       {"run", "--platfrom=codex"},
       {"unexpected argument '--platfrom' found", "a similar argument exists: '--platform'"}},
      {"UnknownOptionFarFromAnyName",
       {"run", "--zzz"},
       {"unexpected argument '--zzz' found", "to pass '--zzz' as a value, use '-- --zzz'"}},
      {"UnknownSubcommandWithSuggestion",
       {"valdate", "x"},
       {"error: unrecognized subcommand 'valdate'", "tip: a similar subcommand exists: 'validate'",
        "Usage: trovant [OPTIONS] <COMMAND>"}},
      {"OnlyConfigNoSubcommand",
       {"--config", "c.yaml"},
       {"'trovant' requires a subcommand but one was not provided",
        "[subcommands: run, validate, init, schema, help]"}},
      {"VersionAfterSubcommand", {"run", "-V"}, {"unexpected argument '-V' found"}},
      {"LongVersionAfterSubcommand", {"schema", "--version"}, {"unexpected argument '--version' found"}},
      {"FormatTwiceSameValue",
       {"run", "--format", "json", "--format", "json"},
       {"the argument '--format <FORMAT>' cannot be used multiple times"}},
      {"SpyTwice", {"run", "--spy", "--spy"}, {"the argument '--spy' cannot be used multiple times"}},
      {"TimeoutTwice",
       {"run", "--timeout", "1", "--timeout=2"},
       {"the argument '--timeout <SECS>' cannot be used multiple times"}},
      {"ConfigTwiceOnOneLevel",
       {"run", "--config", "a", "--config", "b"},
       {"the argument '--config <FILE>' cannot be used multiple times"}},
      {"ValidateFormatTwice",
       {"validate", "x", "--format=json", "--format=human"},
       {"the argument '--format <FORMAT>' cannot be used multiple times",
        "Usage: trovant validate [OPTIONS] <PATH>..."}},
      {"MaxTurnsTooLarge",
       {"run", "--max-turns", "4294967296"},
       {"invalid value '4294967296' for '--max-turns <N>'", "too large"}},
      {"TimeoutTooLarge",
       {"run", "--timeout", "18446744073709551616"},
       {"invalid value '18446744073709551616' for '--timeout <SECS>'"}},
      {"TimeoutFraction", {"run", "--timeout", "1.5"}, {"invalid value '1.5' for '--timeout <SECS>'"}},
      {"TimeoutWord", {"run", "--timeout=soon"}, {"invalid value 'soon' for '--timeout <SECS>'"}},
      {"TimeoutNegativeAttached", {"run", "--timeout=-1"}, {"invalid value '-1' for '--timeout <SECS>'"}},
      {"TimeoutNegativeApart",
       {"run", "--timeout", "-1"},
       {"a value is required for '--timeout <SECS>' but none was supplied"}},
      {"TimeoutPlusAlone", {"run", "--timeout", "+"}, {"invalid value '+' for '--timeout <SECS>'"}},
      {"TimeoutEmpty", {"run", "--timeout="}, {"invalid value '' for '--timeout <SECS>'"}},
      {"FormatInCapitals",
       {"run", "--format", "JSON"},
       {"invalid value 'JSON' for '--format <FORMAT>'", "[possible values: human, json, json-stream]"}},
      {"FormatNearMiss",
       {"validate", "x", "--format", "jsn"},
       {"invalid value 'jsn' for '--format <FORMAT>'", "tip: a similar value exists: 'json'"}},
      {"FormatMissingValue",
       {"run", "--format"},
       {"a value is required for '--format <FORMAT>' but none was supplied",
        "[possible values: human, json, json-stream]"}},
      {"PlatformFollowedByOption",
       {"run", "-p", "--spy"},
       {"a value is required for '--platform <PLATFORM>' but none was supplied"}},
      {"TextNotUnicode", {"run", "-m", "bad\xff"}, {"invalid UTF-8 was detected in one or more arguments"}},
      {"SpyWithValue", {"run", "--spy=yes"}, {"unexpected value 'yes' for '--spy' found; no more were expected"}},
      {"ValidateWithoutPath", {"validate"}, {"the following required arguments were not provided:", "<PATH>..."}},
      {"SchemaWithoutTarget",
       {"schema"},
       {"the following required arguments were not provided:", "<TARGET>", "Usage: trovant schema [OPTIONS] <TARGET>"}},
      {"SchemaUnknownTarget",
       {"schema", "everything"},
       {"invalid value 'everything' for '<TARGET>'", "[possible values: config, report, validation, case, error]"}},
      {"SchemaTwoTargets", {"schema", "config", "report"}, {"unexpected argument 'report' found"}},
      {"InitTwoDirs", {"init", "a", "b"}, {"unexpected argument 'b' found", "Usage: trovant init [OPTIONS] [DIR]"}},
      {"HelpOfUnknownSubcommand",
       {"help", "rnu"},
       {"unrecognized subcommand 'rnu'", "a similar subcommand exists: 'run'", "Usage: trovant help"}},
      {"HelpOfNestedName", {"help", "run", "extra"}, {"unrecognized subcommand 'extra'"}},
      {"ErrorBeforeHelpFlag", {"run", "--bogus", "-h"}, {"unexpected argument '--bogus' found"}},
      {"DoubleDashBeforeSubcommandName", {"--", "run", "x"}, {"unexpected argument 'run' found"}},
  };
  return cases;
}

// Every error display shares one frame. It starts with "error: ", carries a usage line naming the
// command that failed, ends with the --help hint, and goes to standard error with exit code 2.
TEST(CliErrors, ReportedOnStandardErrorWithExitTwo) {
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.name);
    CliDisplay d = expect_display(c.args);
    EXPECT_EQ(d.kind, CliDisplayKind::error);
    EXPECT_EQ(d.stream, CliStream::standard_error);
    EXPECT_EQ(d.exit_code, 2);
    EXPECT_TRUE(d.text.starts_with("error: ")) << d.text;
    EXPECT_NE(d.text.find("\nUsage: trovant"), std::string::npos) << d.text;
    EXPECT_TRUE(d.text.ends_with("For more information, try '--help'.\n")) << d.text;
    for (const auto& f : c.fragments) {
      EXPECT_NE(d.text.find(f), std::string::npos) << "missing [" << f << "] in:\n" << d.text;
    }
  }
}

// A name far from every subcommand gets no tip line. Compare valdate, one letter from validate,
// which does get one.
TEST(CliErrors, NoSuggestionWhenNothingIsClose) {
  CliDisplay d = expect_display({"frobnicate"});
  EXPECT_NE(d.text.find("unrecognized subcommand 'frobnicate'"), std::string::npos);
  EXPECT_EQ(d.text.find("tip:"), std::string::npos) << d.text;
}

// ---------------------------------------------------------------------------
// Help and version

TEST(CliHelp, NoArgumentsPrintsTopHelpOnStandardErrorAndSucceeds) {
  // Covers both an argv holding only the program name and an empty argv with no first element to
  // skip. Both count as no arguments.
  for (const Args& argv : {Args{"trovant"}, Args{}}) {
    ParseOutcome outcome = parse_cli(std::span<const std::string>(argv), {});
    ASSERT_TRUE(std::holds_alternative<CliDisplay>(outcome));
    const auto& d = std::get<CliDisplay>(outcome);
    // Unlike -h, this help has its own kind and goes to standard error, yet the exit code is still
    // 0.
    EXPECT_EQ(d.kind, CliDisplayKind::help_on_no_arguments);
    EXPECT_EQ(d.stream, CliStream::standard_error);
    EXPECT_EQ(d.exit_code, 0);
    EXPECT_TRUE(d.text.starts_with("The `trovant` command-line tool for testing AI skills.\n"));
    EXPECT_NE(d.text.find("Usage: trovant [OPTIONS] <COMMAND>"), std::string::npos);
  }
}

TEST(CliHelp, HelpFormsGoToStandardOutputAndSucceed) {
  // These include help reached after --config and -h placed before an unknown option. Each still
  // counts as a successful help on standard output, because the help request comes first.
  const std::vector<Args> forms = {{"-h"},
                                   {"--help"},
                                   {"help"},
                                   {"run", "-h"},
                                   {"run", "--help"},
                                   {"help", "run"},
                                   {"init", "-h"},
                                   {"schema", "--help"},
                                   {"--config", "c", "help"},
                                   {"run", "-h", "--bogus"},
                                   {"validate", "-h"},
                                   {"help", "help"}};
  for (const auto& args : forms) {
    SCOPED_TRACE(describe(args));
    CliDisplay d = expect_display(args);
    EXPECT_EQ(d.kind, CliDisplayKind::help);
    EXPECT_EQ(d.stream, CliStream::standard_output);
    EXPECT_EQ(d.exit_code, 0);
  }
}

// The help subcommand yields the --help page, not the -h page. A bare help matches the top-level
// --help.
TEST(CliHelp, HelpSubcommandMatchesLongHelp) {
  EXPECT_EQ(expect_display({"help", "run"}).text, expect_display({"run", "--help"}).text);
  EXPECT_EQ(expect_display({"help", "schema"}).text, expect_display({"schema", "--help"}).text);
  EXPECT_EQ(expect_display({"help"}).text, expect_display({"--help"}).text);
}

TEST(CliHelp, ShortAndLongFormsDifferOnlyWhereValuesHaveHelp) {
  // Commands without described values have a single help form.
  EXPECT_EQ(expect_display({"-h"}).text, expect_display({"--help"}).text);
  EXPECT_EQ(expect_display({"init", "-h"}).text, expect_display({"init", "--help"}).text);

  // Where enumeration values carry help, -h lists only their names inline, while --help gives one
  // described line per value. The default is shown in both forms.
  std::string run_short = expect_display({"run", "-h"}).text;
  std::string run_long = expect_display({"run", "--help"}).text;
  EXPECT_NE(run_short, run_long);
  EXPECT_NE(run_short.find("[possible values: human, json, json-stream]"), std::string::npos);
  EXPECT_EQ(run_short.find("A compact, human-readable summary"), std::string::npos);
  EXPECT_NE(run_short.find("[default: human]"), std::string::npos);
  // The padding after "human:" is part of the match, so changing the column in which value
  // descriptions start breaks this check.
  EXPECT_NE(run_long.find("- human:       A compact, human-readable summary\n"), std::string::npos) << run_long;
  EXPECT_NE(run_long.find("[default: human]"), std::string::npos);

  std::string schema_short = expect_display({"schema", "-h"}).text;
  std::string schema_long = expect_display({"schema", "--help"}).text;
  EXPECT_NE(schema_short.find("[possible values: config, report, validation, case, error]"), std::string::npos);
  EXPECT_NE(schema_long.find("- case:       The test-case **input**"), std::string::npos) << schema_long;

  std::string validate_long = expect_display({"validate", "--help"}).text;
  EXPECT_NE(validate_long.find("- json-stream: A live NDJSON stream"), std::string::npos);
}

// Each page must contain every listed text as a substring; the order of the texts is not checked.
// Raw strings keep backticks, quotes and the em dash exactly as the help must print them.
TEST(CliHelp, ShowsEveryTextExactly) {
  struct Page {
    Args args;
    std::vector<std::string> texts;
  };
  // The "--spy\n" entry requires the flag's name to end its line, since a flag shows no value
  // name.
  const std::vector<Page> pages = {
      {{"--help"},
       {R"T(The `trovant` command-line tool for testing AI skills.)T",
        R"T(Run test cases against a skill and score the transcripts)T",
        R"T(Validate one or more skill definitions (a skill dir, or a folder of them))T",
        R"T(Scaffold a starter project: a config, an example skill, and a case)T",
        R"T(Print the JSON Schema for a machine-readable output (the SDK contract))T",
        R"T(Config file. Defaults to `trovant.yaml` in the working directory if it exists; otherwise built-in defaults are used)T",
        "--config <FILE>", "-V, --version", "-h, --help"}},
      {{"run", "--help"},
       {R"T(Run test cases against a skill and score the transcripts)T",
        "Usage: trovant run [OPTIONS] [PATH]...",
        R"T(Ordered config patches: dotted.path=<JSON-value> (repeatable))T",
        R"T(Test-case YAML files, or directories containing them)T",
        R"T(Fully-specified test case(s) as a JSON file — a single case object or an array, the shape the language SDKs emit for a case built in code (see `docs/schema.md`). Unlike a YAML `PATH`, `skill` paths inside resolve relative to the working directory. Repeatable, and combines with any positional YAML `PATH`s)T",
        R"T(Harness platform(s) to run on (repeatable; overrides config))T",
        R"T(Model(s) to run on (repeatable; overrides config))T",
        R"T(Use a custom provider command (JSON-lines protocol) instead of velorig. Whitespace-split into argv, e.g. `--provider "python3 provider.py"`)T",
        R"T(Path to the velorig binary (velorig provider only; overrides config))T",
        R"T(Harness used for evals and the simulated user (velorig provider only))T",
        R"T(Per-call timeout in seconds (velorig provider only))T",
        R"T(Model used for evals and the simulated user (overrides config))T",
        R"T(Cap on assistant turns for multi-turn cases (overrides config))T",
        R"T(Mock/spy declarations (a YAML/JSON list, same shape as a case's `mocks` block) applied to every case, before the case's own — first match wins. This is how the SDKs deliver code-level mocks)T",
        R"T(Record every tool call through the mock/spy channel even for cases with no `mocks`, so the report carries `mock_calls` (how SDK spies observe))T",
        R"T(Output format)T",
        R"T(A compact, human-readable summary)T",
        R"T(The stable machine-readable JSON report (consumed by the plugins))T",
        R"T(A live NDJSON stream: one `{"type":"event","event":{…}}` line per tool event as it happens, then a terminal `{"type":"result","report":{…}}`. The SDKs' streaming API consumes this; closing the stream short-circuits the run)T",
        R"T(Config file. Defaults to `trovant.yaml` in the working directory if it exists; otherwise built-in defaults are used)T",
        "--set <PATH=JSON>",
        "--case-json <FILE>",
        "-p, --platform <PLATFORM>",
        "-m, --model <MODEL>",
        "--provider <CMD>",
        "--velorig-bin <PATH>",
        "--judge-harness <ID>",
        "--timeout <SECS>",
        "--judge-model <MODEL>",
        "--max-turns <N>",
        "--mocks <FILE>",
        "--spy\n",
        "--format <FORMAT>",
        "--config <FILE>"}},
      {{"validate", "--help"},
       {R"T(Validate one or more skill definitions (a skill dir, or a folder of them))T",
        "Usage: trovant validate [OPTIONS] <PATH>...",
        R"T(Skill directories, or folders containing skill directories)T", "--format <FORMAT>", "[default: human]",
        R"T(The stable machine-readable JSON report (consumed by the plugins))T", "--config <FILE>"}},
      {{"init", "--help"},
       {R"T(Scaffold a starter project: a config, an example skill, and a case)T",
        "Usage: trovant init [OPTIONS] [DIR]", R"T(Directory to scaffold into (default: the current directory))T",
        "[default: .]", "--config <FILE>"}},
      {{"schema", "--help"},
       {R"T(Print the JSON Schema for a machine-readable output (the SDK contract))T",
        "Usage: trovant schema [OPTIONS] <TARGET>", R"T(Which output contract to describe)T",
        R"T(Full run configuration, shared by YAML, environment and SDK overrides)T",
        R"T(The `trovant run --format json` report)T", R"T(The `trovant validate --format json` report)T",
        R"T(The test-case **input** (one `--case-json` object / YAML case file): the shape the SDKs' generated case models are built from)T",
        R"T(The structured error emitted on `--format json` when a run cannot produce a report (the shape the SDKs parse for a failure's `kind`))T",
        "--config <FILE>"}},
  };
  // find() rather than equality, so a page may hold more text than is listed.
  for (const auto& page : pages) {
    SCOPED_TRACE(describe(page.args));
    std::string text = expect_display(page.args).text;
    for (const auto& t : page.texts) {
      EXPECT_NE(text.find(t), std::string::npos) << "missing [" << t << "] in:\n" << text;
    }
  }
  // The version entry belongs to the top-level command only.
  EXPECT_EQ(expect_display({"run", "--help"}).text.find("--version"), std::string::npos);
}

// The version flag is honoured anywhere among the top-level arguments, even before the subcommand
// name or after --config. It prints only the name and the version line.
TEST(CliHelp, VersionOnTopLevel) {
  for (const Args& args : {Args{"-V"}, Args{"--version"}, Args{"--version", "run"}, Args{"--config", "c", "-V"}}) {
    SCOPED_TRACE(describe(args));
    CliDisplay d = expect_display(args);
    EXPECT_EQ(d.kind, CliDisplayKind::version);
    EXPECT_EQ(d.stream, CliStream::standard_output);
    EXPECT_EQ(d.exit_code, 0);
    EXPECT_EQ(d.text, "trovant 0.13.0\n");
  }
}

// ---------------------------------------------------------------------------
// Definition

TEST(CliDefinition, SubcommandsAndRunArgumentsInOrder) {
  // The list holds exactly the four real subcommands. The help subcommand that error texts list
  // comes from help_subcommand, not from an entry here.
  CommandSpec top = build_cli_command();
  std::vector<std::string> subs;
  for (const auto& s : top.subcommands) subs.push_back(s.name);
  EXPECT_EQ(subs, (std::vector<std::string>{"run", "validate", "init", "schema"}));
  std::vector<std::string> ids;
  // run must come first, and its argument ids must follow the field order of RunArgs.
  for (const auto& a : top.subcommands[0].args) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"settings", "paths", "case_json", "platforms", "models", "provider",
                                           "velorig_bin", "judge_harness", "timeout", "judge_model", "max_turns",
                                           "mocks", "spy", "format"}));
  // These are the two spellings that differ from their enumerator names.
  EXPECT_EQ(output_format_possible_value(OutputFormat::json_stream).name, "json-stream");
  EXPECT_EQ(schema_target_possible_value(SchemaTarget::case_).name, "case");
}

// ---------------------------------------------------------------------------
// Colour

TEST(CliColor, Decisions) {
  struct Case {
    const char* name;
    ColorEnvironment env;
    bool out;
    bool err;
  };
  // Sets both terminal flags, then lets the lambda fill in variables; any variable it does not set
  // stays nullopt.
  auto env = [](bool out_tty, bool err_tty, auto&& set) {
    ColorEnvironment e;
    e.stdout_is_terminal = out_tty;
    e.stderr_is_terminal = err_tty;
    set(e);
    return e;
  };
  auto none = [](ColorEnvironment&) {};
  // A non-empty NO_COLOR turns colour off even against CLICOLOR_FORCE=1, while an empty one is
  // ignored. CLICOLOR_FORCE=1 colours even a pipe and beats CLICOLOR=0, but CLICOLOR_FORCE=0
  // forces nothing. Otherwise the stream must be a terminal. There, CLICOLOR=0 turns colour off, a
  // missing TERM turns it off unless CI is set, and TERM=dumb turns it off unless CLICOLOR=1.
  const std::vector<Case> cases = {
      {"TerminalWithTerm", env(true, true, [](auto& e) { e.term = "xterm-256color"; }), true, true},
      {"OnlyStdoutIsTerminal", env(true, false, [](auto& e) { e.term = "xterm"; }), true, false},
      {"NotATerminal", env(false, false, [](auto& e) { e.term = "xterm"; }), false, false},
      {"TerminalWithoutTerm", env(true, true, none), false, false},
      {"DumbTerm", env(true, true, [](auto& e) { e.term = "dumb"; }), false, false},
      {"DumbTermButClicolor",
       env(true, true,
           [](auto& e) {
             e.term = "dumb";
             e.clicolor = "1";
           }),
       true, true},
      {"CiOnTerminal", env(true, true, [](auto& e) { e.ci = "true"; }), true, true},
      {"CiNotTerminal", env(false, false, [](auto& e) { e.ci = "true"; }), false, false},
      {"ClicolorZero",
       env(true, true,
           [](auto& e) {
             e.term = "xterm";
             e.clicolor = "0";
           }),
       false, false},
      {"NoColor",
       env(true, true,
           [](auto& e) {
             e.term = "xterm";
             e.no_color = "1";
           }),
       false, false},
      {"EmptyNoColorIgnored",
       env(true, true,
           [](auto& e) {
             e.term = "xterm";
             e.no_color = "";
           }),
       true, true},
      {"ForceOnPipe", env(false, false, [](auto& e) { e.clicolor_force = "1"; }), true, true},
      {"ForceZeroIsNotForce", env(false, false, [](auto& e) { e.clicolor_force = "0"; }), false, false},
      {"ForceBeatsClicolorZero",
       env(false, false,
           [](auto& e) {
             e.clicolor_force = "1";
             e.clicolor = "0";
           }),
       true, true},
      {"NoColorBeatsForce",
       env(true, true,
           [](auto& e) {
             e.clicolor_force = "1";
             e.no_color = "1";
           }),
       false, false},
  };
  // Each stream is decided by its own terminal flag, so OnlyStdoutIsTerminal colours standard
  // output only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(use_color(c.env, CliStream::standard_output), c.out);
    EXPECT_EQ(use_color(c.env, CliStream::standard_error), c.err);
  }
}

// The colour variables as the process environment has them; restored after.
class ColorVariables {
 public:
  // These are the names the process test sets. Each is saved and unset, so a case starts with none
  // of them, whatever the shell running the tests exported.
  static constexpr const char* kNames[] = {"NO_COLOR", "CLICOLOR_FORCE", "CLICOLOR", "TERM", "CI"};
  // Saves each value as an optional, so an absent variable stays distinct from an empty one. The
  // difference matters because an empty NO_COLOR is ignored.
  ColorVariables() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Restores each saved value and unsets the names that were absent, so later tests see the
  // environment as it was.
  ~ColorVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // A copy would restore the same variables a second time when it is destroyed, so copying is
  // deleted.
  ColorVariables(const ColorVariables&) = delete;
  ColorVariables& operator=(const ColorVariables&) = delete;

 private:
  // The names point at the static kNames strings, so storing a const char* stays valid for the
  // whole program.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Repeats a subset of the decision rules with the variables read by
// color_environment_from_process. This shows each variable name reaches its matching field.
TEST(CliColor, RulesFollowTheProcessEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    bool terminal;
    bool colour;
  };
  const Case cases[] = {
      {{{"TERM", "xterm"}}, true, true},
      {{}, true, false},
      {{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, true, false},
      {{{"TERM", "xterm"}, {"NO_COLOR", ""}}, true, true},
      {{{"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, false},
      {{{"TERM", "xterm"}, {"CLICOLOR", "0"}}, true, false},
      {{{"TERM", "dumb"}}, true, false},
      {{{"TERM", "dumb"}, {"CLICOLOR", "1"}}, true, true},
      {{{"CI", "true"}}, true, true},
  };
  for (const auto& c : cases) {
    // One guard per row, created inside the loop, so each row's variables are cleared before it
    // runs and undone after it.
    ColorVariables guard;
    std::string trace;
    for (const auto& [name, value] : c.set) {
      ::setenv(name, value, 1);
      trace += std::string(name) + "=" + value + " ";
    }
    SCOPED_TRACE(trace + (c.terminal ? "(terminal)" : "(pipe)"));
    ColorEnvironment env = color_environment_from_process();
    // Whether the test's own streams are terminals is not ours to choose.
    env.stdout_is_terminal = env.stderr_is_terminal = c.terminal;
    EXPECT_EQ(use_color(env, CliStream::standard_output), c.colour);
    EXPECT_EQ(use_color(env, CliStream::standard_error), c.colour);
  }
}

// Help goes to standard output, while errors and the no-argument help go to standard error. Colour
// therefore follows whichever of those two streams is a terminal.
TEST(CliColor, EachDisplayFollowsTheStreamItGoesTo) {
  ColorEnvironment out_only;
  out_only.stdout_is_terminal = true;
  out_only.term = "xterm";
  ColorEnvironment err_only = out_only;
  err_only.stdout_is_terminal = false;
  err_only.stderr_is_terminal = true;
  // ESC followed by '[' starts an ANSI control sequence, and any occurrence counts as coloured.
  auto colored = [](const CliDisplay& d) { return d.text.find("\x1b[") != std::string::npos; };

  EXPECT_TRUE(colored(expect_display({"--help"}, out_only)));
  EXPECT_FALSE(colored(expect_display({"--help"}, err_only)));
  EXPECT_FALSE(colored(expect_display({"--bogus"}, out_only)));
  EXPECT_TRUE(colored(expect_display({"--bogus"}, err_only)));

  std::vector<std::string> bare = {"trovant"};
  auto no_args = [&](const ColorEnvironment& e) {
    return std::get<CliDisplay>(parse_cli(std::span<const std::string>(bare), e));
  };
  EXPECT_FALSE(colored(no_args(out_only)));
  EXPECT_TRUE(colored(no_args(err_only)));

  // Colour wraps the texts without changing them.
  std::string plain = expect_display({"run", "--help"}).text;
  // CLICOLOR_FORCE colours the page even though neither stream is marked as a terminal.
  ColorEnvironment forced;
  forced.clicolor_force = "1";
  std::string styled = expect_display({"run", "--help"}, forced).text;
  std::string stripped;
  // Skips each sequence from ESC through its closing 'm'. This relies on every sequence emitted
  // being the SGR kind, which ends in 'm'.
  for (std::size_t k = 0; k < styled.size(); ++k) {
    if (styled[k] == '\x1b') {
      while (k < styled.size() && styled[k] != 'm') ++k;
      continue;
    }
    stripped += styled[k];
  }
  // Equality shows that colouring only inserts sequences and never changes, pads or moves the
  // visible text.
  EXPECT_EQ(stripped, plain);
}

}  // namespace
}  // namespace trovant
