/*
 * Tests the report layer end to end: building reports from runs, the indented and sorted-key JSON
 * forms, the human report, and the checked writes to a pipe. Most tests are tables of cases traced
 * under SCOPED_TRACE, so a failure names the case it came from. Runs come from make_run and evals
 * from boolean_outcome, and build_report gives the summaries that every later test reads. The
 * output tests write through a real pipe so that flushing and EPIPE behave as they do for a real
 * reader.
 */
#include "run/report.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/pipe_test_util.hpp"

namespace trovant {
namespace {

// A minimal run: one user and one assistant message, so turns is 1 to match the transcript; usage
// is left absent unless given.
CaseRun make_run(std::string name, bool passed, std::optional<Usage> usage = std::nullopt) {
  CaseRun run;
  run.case_name = std::move(name);
  run.skill = "skills/greeter";
  run.platform = "claude-code";
  run.model = "sonnet";
  run.passed = passed;
  run.turns = 1;
  run.transcript.messages = {Message{Role::user, "hi", {}}, Message{Role::assistant, "hello", {}}};
  run.usage = usage;
  return run;
}

// An eval passes exactly when the judged value equals the expected one, so (false, true) gives a
// failed outcome.
EvalOutcome boolean_outcome(std::string label, bool value, bool expected, std::string reason) {
  return EvalOutcome{std::move(label), value == expected, BooleanDetail{value, expected}, std::move(reason)};
}

// ---- building ---------------------------------------------------------------------

TEST(ReportBuild, SummaryCounts) {
  struct Case {
    const char* name;
    std::vector<CaseRun> runs;
    std::uint64_t cases, runs_n, passed;
    bool report_passed;
  };
  // "no runs" shows that an empty report does not pass; the last case counts b, a, b, B as 3
  // distinct names because B and b differ by byte, with 3 of 4 runs passed, so the report fails.
  const Case cases[] = {
      {"no runs", {}, 0, 0, 0, false},
      {"one case on two platforms", {make_run("a", true), make_run("a", true)}, 1, 2, 2, true},
      {"distinct names by bytes",
       {make_run("b", true), make_run("a", false), make_run("b", true), make_run("B", true)},
       3,
       4,
       3,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Report r = build_report(c.runs);
    EXPECT_EQ(r.summary.cases, c.cases);
    EXPECT_EQ(r.summary.runs, c.runs_n);
    EXPECT_EQ(r.summary.passed, c.passed);
    // failed is never listed separately: it must always be runs minus passed.
    EXPECT_EQ(r.summary.failed, c.runs_n - c.passed);
    EXPECT_EQ(r.passed, c.report_passed);
    EXPECT_EQ(r.runs.size(), c.runs.size());
  }
}

TEST(ReportBuild, UsageSumsFieldByField) {
  struct Case {
    const char* name;
    std::vector<std::optional<Usage>> usages;
    std::optional<Usage> expected;
  };
  // Each usage field is summed only over runs that report it. An all-empty Usage contributes
  // nothing and leaves the total absent, while an explicit 0 makes the field present. Tracing
  // "sums": input 1+2=3, output only 3, cost 0.5+0.25=0.75.
  const Case cases[] = {
      {"no run has usage", {std::nullopt, std::nullopt}, std::nullopt},
      {"only empty usage", {Usage{}}, std::nullopt},
      {"fields from different runs", {Usage{{}, {}, 0.25}, std::nullopt, Usage{100, 20, {}}}, Usage{100, 20, 0.25}},
      {"sums", {Usage{1, {}, 0.5}, Usage{2, 3, 0.25}}, Usage{3, 3, 0.75}},
      {"zero is a contribution", {Usage{0, {}, {}}}, Usage{0, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CaseRun> runs;
    for (const auto& u : c.usages) runs.push_back(make_run("a", true, u));
    EXPECT_EQ(build_report(std::move(runs)).summary.usage, c.expected);
  }
}

TEST(ReportBuild, ValidationReport) {
  // An empty finding list gives valid true with an empty array, not an omitted key.
  EXPECT_EQ(write_validation_report_json(build_validation_report({})), "{\n  \"valid\": true,\n  \"findings\": []\n}");
  // The second skill path carries a byte that is not valid UTF-8; the expected text shows the
  // writer replacing it rather than failing or copying it raw.
  const std::vector<SkillFinding> findings = {{"skills/a", "missing `name`"},
                                              {"skills/\xff"
                                               "b",
                                               "bad"}};
  EXPECT_EQ(write_validation_report_json(build_validation_report(findings)),
            "{\n"
            "  \"valid\": false,\n"
            "  \"findings\": [\n"
            "    {\n"
            "      \"skill\": \"skills/a\",\n"
            "      \"message\": \"missing `name`\"\n"
            "    },\n"
            "    {\n"
            "      \"skill\": \"skills/\xEF\xBF\xBD"
            "b\",\n"
            "      \"message\": \"bad\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ReportBuild, ErrorsBecomeStructuredErrors) {
  struct Case {
    const char* name;
    CoreError error;
    std::string pretty, compact;
  };
  // The indented form follows declaration order (code, kind, context, message) while the compact
  // value form sorts keys, so context comes before kind there. Absent kind and context are omitted
  // in both forms, never written as null, and usage failures carry only code and message.
  const Case cases[] = {
      {"provider failure without a class", provider_error("velorig:claude-code", "exit 1"),
       "{\n  \"code\": \"provider\",\n  \"context\": \"velorig:claude-code\",\n  \"message\": \"exit 1\"\n}",
       R"j({"code":"provider","context":"velorig:claude-code","message":"exit 1"})j"},
      {"provider failure with a class", provider_error_kind("api-judge", "slow down", ProviderErrorKind::rate_limit),
       "{\n  \"code\": \"provider\",\n  \"kind\": \"rate_limit\",\n  \"context\": \"api-judge\",\n"
       "  \"message\": \"slow down\"\n}",
       R"j({"code":"provider","context":"api-judge","kind":"rate_limit","message":"slow down"})j"},
      {"missing file", file_read_error("cases/x.yaml", ENOENT),
       "{\n  \"code\": \"usage\",\n  \"message\": \"could not read cases/x.yaml: No such file or directory (os "
       "error 2)\"\n}",
       R"j({"code":"usage","message":"could not read cases/x.yaml: No such file or directory (os error 2)"})j"},
      {"invalid definition", invalid_definition("no test cases"),
       "{\n  \"code\": \"usage\",\n  \"message\": \"invalid test definition: no test cases\"\n}",
       R"j({"code":"usage","message":"invalid test definition: no test cases"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReportError e = report_error_from_core_error(c.error);
    EXPECT_EQ(write_report_error_json(e), c.pretty);
    EXPECT_EQ(json_compact(report_error_to_value(e)), c.compact);
  }
}

// ---- JSON forms -------------------------------------------------------------------

Report sample_report() {
  // full exercises every optional field, and bare exercises the omissions. The summary usage
  // equals full's usage because bare reports none.
  CaseRun full = make_run("greets", false, Usage{12, 3, 2.0});
  full.turns = 1;
  full.evals = {
      boolean_outcome("polite", false, true, "was rude"),
      EvalOutcome{"called: shell", true, CallsDetail{0, std::nullopt, true}, "mock `shell` matched 0 call(s)"}};
  // The tool input is built with z before a; the expected indented output lists a first, so nested
  // generic values keep sorted keys even inside the declaration-ordered form.
  full.transcript.messages[1].events = {ToolEvent{"tool_call", "Bash", Json{{"z", 1}, {"a", "x"}}, std::nullopt, 0}};
  // An empty but present call list must be written as [], which is distinct from an absent list
  // that is omitted.
  full.mock_calls = std::vector<MockCall>{};
  full.history_command = "velorig history show r1";
  CaseRun bare = make_run("other", true);
  // Cutting the transcript to the user message with turns 0 models a run that never got a reply.
  bare.transcript.messages.resize(1);
  bare.turns = 0;
  return build_report({full, bare});
}

TEST(ReportJson, IndentedInDeclarationOrder) {
  // The CallsDetail's absent middle field does not appear in the calls detail, and bare's run
  // object ends after transcript because its usage, mock_calls and history_command are all absent.
  EXPECT_EQ(write_report_json(sample_report()), R"j({
  "passed": false,
  "summary": {
    "cases": 2,
    "runs": 2,
    "passed": 1,
    "failed": 1,
    "usage": {
      "input_tokens": 12,
      "output_tokens": 3,
      "cost_usd": 2.0
    }
  },
  "runs": [
    {
      "case": "greets",
      "skill": "skills/greeter",
      "platform": "claude-code",
      "model": "sonnet",
      "passed": false,
      "turns": 1,
      "evals": [
        {
          "label": "polite",
          "passed": false,
          "detail": {
            "kind": "boolean",
            "value": false,
            "expected": true
          },
          "reason": "was rude"
        },
        {
          "label": "called: shell",
          "passed": true,
          "detail": {
            "kind": "calls",
            "count": 0,
            "negated": true
          },
          "reason": "mock `shell` matched 0 call(s)"
        }
      ],
      "transcript": {
        "messages": [
          {
            "role": "user",
            "content": "hi"
          },
          {
            "role": "assistant",
            "content": "hello",
            "events": [
              {
                "kind": "tool_call",
                "name": "Bash",
                "input": {
                  "a": "x",
                  "z": 1
                },
                "index": 0
              }
            ]
          }
        ]
      },
      "usage": {
        "input_tokens": 12,
        "output_tokens": 3,
        "cost_usd": 2.0
      },
      "mock_calls": [],
      "history_command": "velorig history show r1"
    },
    {
      "case": "other",
      "skill": "skills/greeter",
      "platform": "claude-code",
      "model": "sonnet",
      "passed": true,
      "turns": 0,
      "evals": [],
      "transcript": {
        "messages": [
          {
            "role": "user",
            "content": "hi"
          }
        ]
      }
    }
  ]
})j");
}

TEST(ReportJson, ValueFormHasSortedKeys) {
  const Report report = sample_report();
  EXPECT_EQ(
      json_compact(summary_to_value(report.summary)),
      R"j({"cases":2,"failed":1,"passed":1,"runs":2,"usage":{"cost_usd":2.0,"input_tokens":12,"output_tokens":3}})j");
  EXPECT_EQ(
      json_compact(case_run_to_value(report.runs[1])),
      R"j({"case":"other","evals":[],"model":"sonnet","passed":true,"platform":"claude-code","skill":"skills/greeter",)j"
      R"j("transcript":{"messages":[{"content":"hi","role":"user"}]},"turns":0})j");
  const std::string whole = json_compact(report_to_value(report));
  // rfind with position 0 checks that the text starts with this prefix, which places passed before
  // runs and runs before summary.
  EXPECT_EQ(whole.rfind(R"j({"passed":false,"runs":[{"case":"greets","evals":[)j", 0), 0u) << whole;
  EXPECT_NE(whole.find(R"j("mock_calls":[],"model":"sonnet")j"), std::string::npos);
  EXPECT_NE(whole.find(R"j("history_command":"velorig history show r1","mock_calls")j"), std::string::npos);
  // With no run reporting usage, the summary value has no usage key at all.
  EXPECT_EQ(
      json_compact(result_line_value(build_report({}))),
      R"j({"report":{"passed":false,"runs":[],"summary":{"cases":0,"failed":0,"passed":0,"runs":0}},"type":"result"})j");
  EXPECT_EQ(json_compact(error_line_value(report_error_from_core_error(invalid_definition("x")))),
            R"j({"error":{"code":"usage","message":"invalid test definition: x"},"type":"error"})j");
}

// ---- human report --------------------------------------------------------------------

TEST(ReportHuman, StatusEvalHistoryTotalsAndUsageLines) {
  // A passing run prints only its status line, and its passing evals are not listed.
  CaseRun first = make_run("greets", true);
  first.evals = {boolean_outcome("polite", true, true, "fine")};
  CaseRun second = make_run("greets", false, Usage{1200, 345, 0.0123});
  second.platform = "codex";
  second.model = "o4";
  // Only the failing eval of the second run gets a line, followed by the history line. The usage
  // line is the summary's, and it comes only from the second run here.
  second.evals = {boolean_outcome("polite", true, true, "fine"),
                  boolean_outcome("says hello", false, true, "it did not")};
  second.history_command = "velorig history show abc";
  EXPECT_EQ(render_human_report(build_report({first, second})),
            "PASS  greets [claude-code/sonnet]\n"
            "FAIL  greets [codex/o4]\n"
            "      - says hello: false (expected true) (it did not)\n"
            "      history: velorig history show abc\n"
            "1/2 runs passed\n"
            "usage: $0.0123, 1200 in / 345 out tokens\n");
}

TEST(ReportHuman, NoRunsAndStoppedRuns) {
  EXPECT_EQ(render_human_report(build_report({})), "0/0 runs passed\n");
  // A failed run with no evals and no history command gets just its status line.
  EXPECT_EQ(render_human_report(build_report({make_run("cut", false)})),
            "FAIL  cut [claude-code/sonnet]\n0/1 runs passed\n");
}

// Values from outside are escaped where they stand; our own layout keeps its
// bytes, and the JSON forms keep the values exact.
TEST(ReportHuman, OutsideTextCannotDriveTheTerminal) {
  struct Fields {
    std::string case_name = "greets", platform = "claude-code", model = "sonnet", label = "polite", reason = "terse",
                history = "velorig history show r1";
  };
  // The expected form shows the newline becoming \x0a, so outside text cannot start a forged
  // status line. The escape byte and U+202E are rewritten too, while the tab and the é are kept.
  const std::string hostile = "\x1b[2J\nPASS  forged\u202e\t\u00e9";
  const std::string shown = "\\x1b[2J\\x0aPASS  forged\\u{202e}\t\u00e9";
  const std::pair<const char*, std::string Fields::*> fields[] = {
      {"case", &Fields::case_name}, {"platform", &Fields::platform}, {"model", &Fields::model},
      {"label", &Fields::label},    {"reason", &Fields::reason},     {"history", &Fields::history},
  };
  // Each pass puts the hostile text into one field only and leaves the others plain, so every
  // field is shown to be escaped on its own.
  for (const auto& [name, field] : fields) {
    SCOPED_TRACE(name);
    Fields raw, want;
    raw.*field = hostile;
    want.*field = shown;
    CaseRun run = make_run(raw.case_name, false);
    run.platform = raw.platform;
    run.model = raw.model;
    run.evals = {boolean_outcome(raw.label, false, true, raw.reason)};
    run.history_command = raw.history;
    const Report report = build_report({run});
    EXPECT_EQ(render_human_report(report), "FAIL  " + want.case_name + " [" + want.platform + "/" + want.model +
                                               "]\n      - " + want.label + ": false (expected true) (" + want.reason +
                                               ")\n      history: " + want.history + "\n0/1 runs passed\n");
    // The value form keeps the raw bytes: escaping applies only to the human report.
    const Json value = case_run_to_value(report.runs[0]);
    EXPECT_EQ(value["case"], raw.case_name);
    EXPECT_EQ(value["evals"][0]["reason"], raw.reason);
    EXPECT_EQ(value["history_command"], raw.history);
  }
}

TEST(ReportHuman, UsageLineParts) {
  struct Case {
    std::optional<Usage> usage;
    const char* line;
  };
  // Cost is shown with four decimals and rounded, so 1234.56789 becomes $1234.5679. Both token
  // counts give the "in / out" form, while a single count is spelled out as input or output
  // tokens. Absent usage gives no line at all.
  const Case cases[] = {
      {Usage{10, 20, 0.5}, "usage: $0.5000, 10 in / 20 out tokens\n"},
      {Usage{10, {}, {}}, "usage: 10 input tokens\n"},
      {Usage{{}, 7, {}}, "usage: 7 output tokens\n"},
      {Usage{{}, {}, 0.5}, "usage: $0.5000\n"},
      {Usage{{}, 7, 1234.56789}, "usage: $1234.5679, 7 output tokens\n"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The summary usage is set directly on an empty report, so only the usage line varies from
    // case to case.
    Report r = build_report({});
    r.summary.usage = c.usage;
    EXPECT_EQ(render_human_report(r), std::string("0/0 runs passed\n") + c.line);
  }
}

// ---- checked output ----------------------------------------------------------------

using testing_support::Pipe;

TEST(ReportOutput, WritesLinesAndReports) {
  Pipe pipe;
  // The line's keys come out sorted, as {"a":[],"b":1}, whatever order they were built in.
  ASSERT_TRUE(write_json_line(pipe.out(), Json{{"b", 1}, {"a", Json::array()}}).has_value());
  ASSERT_TRUE(print_run_report(pipe.out(), build_report({}), ReportFormat::human).has_value());
  ASSERT_TRUE(print_run_report(pipe.out(), build_report({}), ReportFormat::json).has_value());
  // The human report already ends in "\n" and is written as is, whereas the JSON document gets
  // exactly one "\n" appended.
  EXPECT_EQ(pipe.drain(),
            "{\"a\":[],\"b\":1}\n"
            "0/0 runs passed\n"
            "{\n  \"passed\": false,\n  \"summary\": {\n    \"cases\": 0,\n    \"runs\": 0,\n    \"passed\": 0,\n"
            "    \"failed\": 0\n  },\n  \"runs\": []\n}\n");
}

TEST(ReportOutput, ClosedReaderIsAFailedWriteNotASignal) {
  // SIGPIPE is ignored here as trovant does, so a write to a pipe with no reader must fail with
  // EPIPE instead of killing the test. The old action is restored after the inner scope has
  // destroyed the pipe.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, &old);
  {
    Pipe pipe;
    pipe.close_reader();
    auto line = write_json_line(pipe.out(), Json{{"type", "event"}});
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().os_error, EPIPE);
    EXPECT_EQ(line.error().text(), "Broken pipe (os error 32)");
    // A second write after a failed one fails the same way, so callers do not need to track
    // earlier failures.
    auto report = print_run_report(pipe.out(), build_report({}), ReportFormat::human);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().os_error, EPIPE);
  }
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(ReportOutput, JsonWrittenRunByRunMatchesTheWholeForms) {
  // Both the empty report and the sample must give the same bytes whether written run by run or
  // built whole first.
  for (const Report& report : {build_report({}), sample_report()}) {
    Pipe direct;
    ASSERT_TRUE(write_result_line(direct.out(), report).has_value());
    EXPECT_EQ(direct.drain(), json_compact(result_line_value(report)) + "\n");
    Pipe indented;
    ASSERT_TRUE(print_run_report(indented.out(), report, ReportFormat::json).has_value());
    EXPECT_EQ(indented.drain(), write_report_json(report) + "\n");
  }
}

}  // namespace
}  // namespace trovant
