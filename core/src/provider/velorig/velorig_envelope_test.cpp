/*
 * Tests the velorig envelope layer from parsing up to the final run outcome. The runner's JSON
 * envelope can be an object or a positional array, and it is read into VrEnvelope and VrResult.
 * Small rules then pick a result, choose the failure detail and reply text, and classify failures.
 * Two outcome functions turn a run into a VelorigRunOutput or a ProviderFailure. The buffered path
 * takes the exit status and raw stdout/stderr, while the streamed path takes a parsed envelope,
 * streamed tool events and stderr. Messages are compared exactly, so any change in wording must be
 * made here too.
 */
#include "provider/velorig/velorig_envelope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trovant {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a status for a normal exit with `code`: the first field true marks a normal exit and the
// last (0) means no signal. Compare ExitStatus{false, 0, 9} below, which stands for a process
// killed by signal 9.
ExitStatus exited(int code) { return ExitStatus{true, code, 0}; }

// ---- reading ----------------------------------------------------------------------

TEST(VrEnvelopeRead, ObjectFormWithEveryField) {
  // One result sets every known field, and unknown keys ("extra", "runner_version") are accepted.
  // The second event uses the positional array form, so its fourth element becomes `output` and
  // its fifth becomes `index`.
  auto env = visit_vr_envelope(R"({
    "results": [{
      "structured": {"value": true}, "schema_valid": true, "status": "ok", "text": "hi",
      "stdout": "out", "stderr": "err", "error": "e", "session_id": "s1",
      "usage": {"input_tokens": 5, "cost_usd": 0.5},
      "events": [{"kind": "tool_call", "name": "Bash"}, ["tool_result", null, null, "done", 1]],
      "failure_kind": "quota", "extra": {"nested": [1, 2]}
    }],
    "history_file": "/h/run.json", "runner_version": 7
  })");
  ASSERT_TRUE(env.has_value()) << env.error();
  ASSERT_EQ(env->results.size(), 1u);
  const VrResult& r = env->results[0];
  EXPECT_EQ(r.structured, Json::parse(R"({"value":true})"));
  EXPECT_EQ(r.schema_valid, true);
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.text, "hi");
  EXPECT_EQ(r.stdout_text, "out");
  EXPECT_EQ(r.stderr_text, "err");
  EXPECT_EQ(r.error, "e");
  EXPECT_EQ(r.session_id, "s1");
  // Usage fields are positional: input tokens 5, output tokens absent, cost 0.5.
  EXPECT_EQ(r.usage, (Usage{5, std::nullopt, 0.5}));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].output, "done");
  EXPECT_EQ(r.events[1].index, 1u);
  EXPECT_EQ(r.failure_kind, "quota");
  EXPECT_EQ(env->history_file, "/h/run.json");
}

// An explicit null on an optional field reads the same as leaving it out, so the result equals a
// default VrResult with only status set. stdout and stderr are the exception: RefusedForms shows
// that null is refused for them.
TEST(VrEnvelopeRead, NullsAndDefaults) {
  auto env =
      visit_vr_envelope(R"({"results":[{"status":"ok","structured":null,"schema_valid":null,"text":null,"error":null,)"
                        R"("session_id":null,"usage":null,"events":null,"failure_kind":null}],"history_file":null})");
  ASSERT_TRUE(env.has_value()) << env.error();
  EXPECT_EQ(env->results[0], (VrResult{.status = "ok"}));
  EXPECT_FALSE(env->history_file.has_value());
}

TEST(VrEnvelopeRead, PositionalForms) {
  // Positional form: the envelope is [results, history_file] and each result is an array in field
  // order with status third. A short five-element result is accepted here, while the two-element
  // one in RefusedForms is not.
  auto env = visit_vr_envelope(R"([[[null, null, "ok", "hi", "out"]], "/h"])");
  ASSERT_TRUE(env.has_value()) << env.error();
  EXPECT_EQ(env->results[0].text, "hi");
  EXPECT_EQ(env->results[0].stdout_text, "out");
  EXPECT_EQ(env->history_file, "/h");

  // The same reader works on an already parsed Json value; a one-element envelope array is
  // accepted here.
  auto value = vr_envelope_from_value(Json::parse(R"([[{"status":"failed"}]])"));
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(value->results[0].status, "failed");
}

// Each input must be refused with a message containing the given substring. The table covers
// duplicate keys, a missing `results` or `status`, wrongly typed or null strings, negative or
// fractional token counts, and wrong array lengths. It also covers a log line before the JSON and
// a second document after it, so nothing outside one JSON value is skipped.
TEST(VrEnvelopeRead, RefusedForms) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"results":[{"status":"ok","status":"ok"}]})", "duplicate field `status`"},
      {R"({"results":[],"results":[]})", "duplicate field `results`"},
      {R"({"history_file":"x"})", "missing field `results`"},
      {R"({"results":[{"text":"hi"}]})", "missing field `status`"},
      {R"({"results":[{"status":null}]})", "invalid type: null, expected a string"},
      {R"({"results":[{"status":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"results":[{"status":"ok","stdout":null}]})", "invalid type: null, expected a string"},
      {R"({"results":[{"status":"ok","stderr":null}]})", "invalid type: null, expected a string"},
      {R"({"results":[{"status":"ok","schema_valid":"yes"}]})", "expected a boolean"},
      {R"({"results":[{"status":"ok","events":{}}]})", "expected a sequence"},
      {R"({"results":[{"status":"ok","events":[{"name":"Bash"}]}]})", "missing field `kind`"},
      {R"({"results":[{"status":"ok","usage":{"input_tokens":-1}}]})", "expected u64"},
      {R"({"results":[{"status":"ok","usage":{"output_tokens":1.5}}]})", "expected u64"},
      {R"([])", "invalid length 0, expected struct VrEnvelope with 2 elements"},
      {R"([[[null, true]]])", "invalid length 2, expected struct VrResult with 11 elements"},
      {R"([[], null, 3])", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct VrEnvelope"},
      {R"({"results":[7]})", "expected struct VrResult"},
      {"log line\n{\"results\":[]}", "at line 1 column"},
      {R"({"results":[]} {"results":[]})", "trailing characters"},
  };
  // The input text is streamed into each assertion, so a failing case names itself.
  for (const auto& c : cases) {
    auto r = visit_vr_envelope(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error(), HasSubstr(c.message)) << c.text;
  }
  // The value-based readers follow the same rules as the text reader: a null envelope and a null
  // stdout are refused.
  EXPECT_FALSE(vr_envelope_from_value(Json(nullptr)).has_value());
  EXPECT_FALSE(vr_result_from_value(Json::parse(R"({"status":"ok","stdout":null})")).has_value());
}

// ---- rules ------------------------------------------------------------------------

TEST(VrRules, SelectResultTakesTheLastOk) {
  // Builds results that carry only a status, since that is all select_result looks at.
  auto results = [](std::initializer_list<const char*> statuses) {
    std::vector<VrResult> out;
    for (const char* s : statuses) out.push_back(VrResult{.status = s});
    return out;
  };
  // Returns the index of the last result whose status is exactly "ok". For
  // {"ok","failed","ok","failed"} that is 2, while "OK", "ok " and an empty list give nothing.
  EXPECT_EQ(select_result(results({"failed", "ok"})), 1u);
  EXPECT_EQ(select_result(results({"ok", "failed", "ok", "failed"})), 2u);
  EXPECT_EQ(select_result(results({"failed", "OK", "ok "})), std::nullopt);
  EXPECT_EQ(select_result({}), std::nullopt);
}

// failure_detail takes `error` whenever it is present, even when empty. Otherwise it takes stderr
// unchanged as long as it is not empty, so " \n" is kept as it is, and it gives nothing when both
// are missing or empty.
TEST(VrRules, FailureDetailAndResultText) {
  EXPECT_EQ(failure_detail("boom", "err"), "boom");
  EXPECT_EQ(failure_detail("", "err"), "");
  EXPECT_EQ(failure_detail(std::nullopt, " \n"), " \n");
  EXPECT_EQ(failure_detail(std::nullopt, ""), std::nullopt);

  EXPECT_EQ(result_text("  hi \n", "out"), "  hi \n");
  EXPECT_EQ(result_text(" \u00a0\n", " out "), " out ");
  EXPECT_EQ(result_text(std::nullopt, "out"), "out");
  EXPECT_EQ(result_text(" ", "\t"), std::nullopt);
  EXPECT_EQ(result_text(std::nullopt, ""), std::nullopt);
}

// failure_kind decides first: "quota", "rate_limit" and "auth" map to their kinds only when
// spelled exactly, and any other non-empty value, "Quota" included, gives `other`. An empty or
// absent kind falls back to the status, where only exactly "timeout" gives a kind. The provider
// label and message pass through unchanged.
TEST(VrRules, Classification) {
  const struct {
    std::optional<std::string> failure_kind;
    const char* status;
    std::optional<ProviderErrorKind> kind;
  } cases[] = {
      {std::nullopt, "timeout", ProviderErrorKind::timeout},
      {"quota", "timeout", ProviderErrorKind::quota},
      {"rate_limit", "failed", ProviderErrorKind::rate_limit},
      {"auth", "failed", ProviderErrorKind::auth},
      {"Quota", "failed", ProviderErrorKind::other},
      {"nonsense", "timeout", ProviderErrorKind::other},
      {"", "timeout", ProviderErrorKind::timeout},
      {"", "failed", std::nullopt},
      {std::nullopt, "Timeout", std::nullopt},
  };
  for (const auto& c : cases) {
    CoreError e = harness_failure_error("velorig:codex", "msg", c.failure_kind, c.status);
    const auto* f = e.provider_failure();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->provider, "velorig:codex");
    EXPECT_EQ(f->message, "msg");
    EXPECT_EQ(f->kind, c.kind) << c.failure_kind.value_or("<none>") << " / " << c.status;
  }
  // Tool events are recognised by an exact, case-sensitive match on "tool_call" or "tool_result".
  EXPECT_TRUE(is_tool_event_kind("tool_call"));
  EXPECT_TRUE(is_tool_event_kind("tool_result"));
  EXPECT_FALSE(is_tool_event_kind("Tool_call"));
  EXPECT_FALSE(is_tool_event_kind("thinking"));
}

// ---- buffered outcome -------------------------------------------------------------

struct Expect {
  std::string label;
  std::optional<ProviderErrorKind> kind;
  std::string message;
};

// Checks that the outcome is a ProviderFailure and compares label, kind and message exactly;
// `context` names the case. The ASSERTs only return from this helper, so a failing case does not
// stop the loop that calls it.
void expect_failure(const Result<VelorigRunOutput>& r, const Expect& e, const std::string& context) {
  ASSERT_FALSE(r.has_value()) << context;
  const auto* f = r.error().provider_failure();
  ASSERT_NE(f, nullptr) << context;
  EXPECT_EQ(f->provider, e.label) << context;
  EXPECT_EQ(f->kind, e.kind) << context;
  EXPECT_EQ(f->message, e.message) << context;
}

// The order of checks, as these cases show: unparseable output and an empty result list come
// before the exit code and are labelled plain "velorig". Several "ok" results are refused next,
// even with exit code 1. After that the label becomes "velorig:claude-code" and a bad exit gives
// "velorig exited with ...; " plus the detail. With exit 0, a result that is not "ok" gives
// "harness run failed: " plus the detail, or `status` when there is no detail. A failed status in
// a schema run is reported that way even with exit 1.
TEST(VrBufferedOutcome, Failures) {
  const struct {
    const char* name;
    ExitStatus status;
    bool schema;
    const char* out;
    const char* err;
    Expect expect;
  } cases[] = {
      {"no results beat the exit code",
       exited(1),
       false,
       R"({"results":[]})",
       "",
       {"velorig", {}, "velorig returned no results"}},
      {"two ok results",
       exited(1),
       false,
       R"({"results":[{"status":"ok","text":"a"},{"status":"failed"},{"status":"ok","text":"b"}]})",
       "",
       {"velorig", {}, "multiple successful results cannot be consumed as a single verdict"}},
      {"unreadable output beats the exit code",
       exited(2),
       false,
       "Traceback\n",
       "  bad \xff thing\n",
       {"velorig",
        {},
        "could not parse velorig output: expected value at line 1 column 1; stderr: bad \xef\xbf\xbd thing"}},
      {"exit code with error",
       exited(1),
       false,
       R"({"results":[{"status":"ok","text":"a","error":"boom","stderr":"e"}]})",
       "",
       {"velorig:claude-code", {}, "velorig exited with exit code: 1; boom"}},
      {"exit code with stderr",
       exited(1),
       false,
       R"({"results":[{"status":"ok","text":"a","stderr":" e \n"}]})",
       "",
       {"velorig:claude-code", {}, "velorig exited with exit code: 1;  e \n"}},
      {"exit code with empty error",
       exited(1),
       false,
       R"({"results":[{"status":"ok","text":"a","error":"","stderr":"e"}]})",
       "",
       {"velorig:claude-code", {}, "velorig exited with exit code: 1; "}},
      {"schema without schema_valid",
       exited(1),
       true,
       R"({"results":[{"status":"ok","text":"a","error":"bad"}]})",
       "",
       {"velorig:claude-code", {}, "velorig exited with exit code: 1; bad"}},
      {"schema_valid true keeps the exit rule",
       exited(1),
       true,
       R"({"results":[{"status":"ok","text":"a","schema_valid":true}]})",
       "",
       {"velorig:claude-code", {}, "velorig exited with exit code: 1; "}},
      {"high exit code in hex",
       exited(static_cast<int>(3221225477u)),
       false,
       R"({"results":[{"status":"ok","text":"a"}]})",
       "",
       {"velorig:claude-code", {}, "velorig exited with exit code: 0xc0000005; "}},
      {"killed by a signal",
       ExitStatus{false, 0, 9},
       false,
       R"({"results":[{"status":"ok","text":"a"}]})",
       "",
       {"velorig:claude-code", {}, "velorig exited with signal: 9 (SIGKILL); "}},
      {"exit failure is classified",
       exited(1),
       false,
       R"({"results":[{"status":"failed","error":"no key","failure_kind":"auth"}]})",
       "",
       {"velorig:claude-code", ProviderErrorKind::auth, "velorig exited with exit code: 1; no key"}},
      {"no ok result: the last is reported",
       exited(0),
       false,
       R"({"results":[{"status":"failed","error":"first"},{"status":"crashed","error":"second"}]})",
       "",
       {"velorig:claude-code", {}, "harness run failed: second"}},
      {"failed status without detail",
       exited(0),
       false,
       R"({"results":[{"status":"failed","error":""}]})",
       "",
       {"velorig:claude-code", {}, "harness run failed: status `failed`"}},
      {"empty error falls back to stderr",
       exited(0),
       false,
       R"({"results":[{"status":"failed","error":"","stderr":"\n"}]})",
       "",
       {"velorig:claude-code", {}, "harness run failed: \n"}},
      {"timeout status",
       exited(0),
       false,
       R"({"results":[{"status":"timeout","stderr":"too slow"}]})",
       "",
       {"velorig:claude-code", ProviderErrorKind::timeout, "harness run failed: too slow"}},
      {"runner kind wins",
       exited(0),
       false,
       R"({"results":[{"status":"timeout","error":"limit","failure_kind":"rate_limit"}]})",
       "",
       {"velorig:claude-code", ProviderErrorKind::rate_limit, "harness run failed: limit"}},
      {"schema-failed run with failed status",
       exited(1),
       true,
       R"({"results":[{"status":"failed","schema_valid":false,"error":"x","failure_kind":"overloaded"}]})",
       "",
       {"velorig:claude-code", ProviderErrorKind::overloaded, "harness run failed: x"}},
      {"no text without schema",
       exited(0),
       false,
       R"({"results":[{"status":"ok","text":"  ","stdout":"\n"}]})",
       "",
       {"velorig:claude-code", {}, "harness produced neither extractable text nor stdout"}},
  };
  // The third argument is null in every case here; with null, mock_calls stays empty (see
  // ChosenResultAndReply).
  for (const auto& c : cases) {
    expect_failure(buffered_outcome("claude-code", c.schema, nullptr, c.status, c.out, c.err), c.expect, c.name);
  }

  // The runner's own account of a failure is quoted as a bounded excerpt.
  const std::string envelope = R"({"results":[{"status":"failed","error":")" + std::string(5000, 'r') + R"("}]})";
  // A 5000-byte error is cut to its first 4096 bytes plus a note of the remaining 5000 - 4096 =
  // 904. The same excerpt appears on both the exit-code path and the failed-status path.
  const std::string cut = std::string(4096, 'r') + " ... [904 more bytes not shown]";
  expect_failure(buffered_outcome("claude-code", false, nullptr, exited(1), envelope, ""),
                 {"velorig:claude-code", {}, "velorig exited with exit code: 1; " + cut}, "long error, exit code");
  expect_failure(buffered_outcome("claude-code", false, nullptr, exited(0), envelope, ""),
                 {"velorig:claude-code", {}, "harness run failed: " + cut}, "long error, failed status");
}

// The last "ok" result is chosen. Whitespace before and newlines after the JSON are tolerated, and
// the reply text keeps its spaces. Only tool_call and tool_result events survive, so 4 events
// become 2. An empty history_file stays "" rather than absent.
TEST(VrBufferedOutcome, ChosenResultAndReply) {
  auto r = buffered_outcome(
      "codex", false, nullptr, exited(0),
      " \n"
      R"({"results":[{"status":"failed","text":"no"},)"
      R"({"status":"ok","text":"  yes \n","session_id":"s2","usage":{"output_tokens":3},"events":[)"
      R"({"kind":"thinking"},{"kind":"tool_call","name":"Bash"},{"kind":"message"},{"kind":"tool_result","output":"x"}]}],)"
      R"("history_file":""})"
      "\n\n",
      "");
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  EXPECT_EQ(r->text, "  yes \n");
  EXPECT_EQ(r->session_id, "s2");
  EXPECT_EQ(r->usage, (Usage{std::nullopt, 3, std::nullopt}));
  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->events[0].kind, "tool_call");
  EXPECT_EQ(r->events[1].kind, "tool_result");
  EXPECT_EQ(r->history_file, "");
  EXPECT_FALSE(r->mock_calls.has_value());

  // Blank text falls back to stdout, verbatim. An absent history_file stays absent.
  auto from_stdout = buffered_outcome("codex", false, nullptr, exited(0),
                                      R"({"results":[{"status":"ok","text":" ","stdout":" out \n"}]})", "");
  ASSERT_TRUE(from_stdout.has_value());
  EXPECT_EQ(from_stdout->text, " out \n");
  EXPECT_FALSE(from_stdout->history_file.has_value());
}

// In a schema run, an "ok" status with schema_valid false succeeds despite exit 1, and the raw
// text and structured value are kept as reported. The second run shows that a schema run may
// succeed with no text at all, which a plain run refuses ("no text without schema").
TEST(VrBufferedOutcome, SchemaRunsAreSettledByStatusAndReply) {
  auto relaxed = buffered_outcome(
      "claude-code", true, nullptr, exited(1),
      R"({"results":[{"status":"ok","schema_valid":false,"text":"{\"value\":3}","structured":{"value":"3"}}]})", "");
  ASSERT_TRUE(relaxed.has_value()) << fmt_core_error(relaxed.error());
  EXPECT_EQ(relaxed->text, "{\"value\":3}");
  EXPECT_EQ(relaxed->schema_valid, false);
  EXPECT_EQ(relaxed->structured, Json::parse(R"({"value":"3"})"));

  auto empty = buffered_outcome(
      "claude-code", true, nullptr, exited(0),
      R"({"results":[{"status":"ok","structured":{"value":true,"reason":"r"},"schema_valid":true}]})", "");
  ASSERT_TRUE(empty.has_value()) << fmt_core_error(empty.error());
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->schema_valid, true);
}

// ---- streamed outcome -------------------------------------------------------------

VrEnvelope envelope(const char* text) {
  // EXPECT rather than ASSERT, so a bad fixture records a failure and the test continues with an
  // empty envelope.
  auto env = visit_vr_envelope(text);
  EXPECT_TRUE(env.has_value()) << text;
  return env.value_or(VrEnvelope{});
}

// The streamed rules differ from the buffered ones. A missing envelope gives "velorig stream
// produced no result" with trimmed stderr, in which the invalid byte is replaced. Only the first
// result counts, even when a later one is "ok". Several "ok" results are not refused: the first
// one's text is used. The report's events are filtered to tool kinds unless streamed events are
// given.
TEST(VrStreamOutcome, Rules) {
  expect_failure(stream_outcome("goose", std::nullopt, {}, "  \xfe oops \n"),
                 {"velorig", {}, "velorig stream produced no result; stderr: \xef\xbf\xbd oops"}, "no report");
  expect_failure(stream_outcome("goose", envelope(R"({"results":[]})"), {}, ""),
                 {"velorig", {}, "velorig returned no results"}, "empty");
  expect_failure(
      stream_outcome("goose", envelope(R"({"results":[{"status":"failed","error":"e1"},{"status":"ok","text":"t"}]})"),
                     {}, ""),
      {"velorig:goose", {}, "harness run failed: e1"}, "first result counts");
  expect_failure(stream_outcome("goose", envelope(R"({"results":[{"status":"timeout"}]})"), {}, ""),
                 {"velorig:goose", ProviderErrorKind::timeout, "harness run failed: status `timeout`"}, "timeout");
  expect_failure(stream_outcome("goose", envelope(R"({"results":[{"status":"ok","stdout":" "}]})"), {}, ""),
                 {"velorig:goose", {}, "harness produced neither extractable text nor stdout"}, "no text");

  auto two_ok = stream_outcome(
      "goose", envelope(R"({"results":[{"status":"ok","text":"first"},{"status":"ok","text":"second"}]})"), {}, "");
  ASSERT_TRUE(two_ok.has_value());
  EXPECT_EQ(two_ok->text, "first");

  const char* with_events =
      R"({"results":[{"status":"ok","text":"t","events":[{"kind":"tool_call","name":"A"},{"kind":"note"}]}],"history_file":"h"})";
  auto from_report = stream_outcome("goose", envelope(with_events), {}, "");
  ASSERT_TRUE(from_report.has_value());
  ASSERT_EQ(from_report->events.size(), 1u);
  EXPECT_EQ(from_report->events[0].name, "A");
  EXPECT_EQ(from_report->history_file, "h");

  // A non-empty streamed event list replaces the report's events entirely: the result has output
  // "S", not the reported name "A".
  auto streamed = stream_outcome("goose", envelope(with_events), {ToolEvent{.kind = "tool_result", .output = "S"}}, "");
  ASSERT_TRUE(streamed.has_value());
  ASSERT_EQ(streamed->events.size(), 1u);
  EXPECT_EQ(streamed->events[0].output, "S");
}

}  // namespace
}  // namespace trovant
