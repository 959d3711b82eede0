// Records read and written through their descriptions: a provider reply's
// tool events and a test case read, a 1,000-run report written.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cases/testcase.hpp"
#include "format/json.hpp"
#include "run/report.hpp"
#include "transcript/conversation.hpp"

namespace trovant {
namespace {

// A JSON array of 10,000 tool events, objects and positional arrays mixed.
std::string tool_event_list_text() {
  // Odd indices produce the object form, with an extra member the reader has to pass over. Even
  // indices produce a five-element positional array. So 10,000 entries split as 5,000 of each.
  std::string out = "[";
  for (int i = 0; i < 10000; ++i) {
    if (i) out += ',';
    out += i % 2 ? R"({"kind":"tool_call","name":"bash","input":{"command":"ls -la"},"index":)" + std::to_string(i) +
                       R"(,"extra":[1,2]})"
                 : R"(["tool_result",null,null,"total 0",)" + std::to_string(i) + "]";
  }
  return out + "]";
}

void BM_ReadToolEventList(benchmark::State& state) {
  // The text is built once outside the timed loop. Each iteration times only the parse into a node
  // and the typed read.
  const std::string text = tool_event_list_text();
  for (auto _ : state) {
    auto node = parse_json_node(text);
    auto events = read_tool_event_list_json(*node);
    // A failed read or any count other than 10,000 stops the benchmark with an error, instead of
    // timing a reader that dropped events.
    if (!events || events->size() != 10000) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_ReadToolEventList)->Unit(benchmark::kMillisecond);

// The case exercises a mock with a contains predicate, the spy flag, and one eval of each of the
// four kinds, so the reader's main branches all run.
constexpr const char* kCase = R"(name: greet
skill: ../skills/example
input: Greet Dr. Marlow.
user:
  persona: A patient who answers briefly.
  done_when: the greeting happened
  max_turns: 3
mocks:
  - name: ls
    match: {tool: Bash, input: {command: {contains: ls}}}
    stub: "total 0"
spy: true
evals:
  - {type: boolean, criterion: The reply greets Dr. Marlow by name.}
  - {type: numeric, criterion: Warmth, min: 0, max: 10, threshold: 7, comparator: gte}
  - {type: called, mock: ls, times: 1, where: {command: {pattern: "^ls"}}}
  - {type: not_called, mock: ls}
)";

void BM_ReadTestCase(benchmark::State& state) {
  for (auto _ : state) {
    auto tc = test_case_from_yaml(kCase);
    if (!tc) {
      // The reader's own error text becomes the skip message.
      state.SkipWithError(tc.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(tc);
  }
}
BENCHMARK(BM_ReadTestCase)->Unit(benchmark::kMicrosecond);

// Builds 1,000 runs with distinct names, so the summary has 1,000 cases. Runs where i % 3 == 0
// fail, which is 334 of them (0, 3, … 999), leaving 666 passed. Each run carries two evals, two
// messages, usage and one mock call.
Report thousand_runs() {
  std::vector<CaseRun> runs;
  for (int i = 0; i < 1000; ++i) {
    CaseRun run;
    run.case_name = "case-" + std::to_string(i);
    run.skill = "/skills/example";
    run.platform = "claude-code";
    run.model = "sonnet";
    run.passed = i % 3 != 0;
    run.turns = 2;
    run.evals = {EvalOutcome{"greets", true, BooleanDetail{true, true}, "it did"},
                 EvalOutcome{"ls", false, CallsDetail{0, 1, false}, "mock `ls` matched 0 call(s)"}};
    run.transcript.messages = {
        Message{Role::user, "Greet Dr. Marlow.", {}},
        Message{Role::assistant,
                "Hello, Dr. Marlow!",
                {ToolEvent{"tool_call", "bash", Json::parse(R"({"command":"ls"})"), std::nullopt, 0}}}};
    run.usage = Usage{100, 20, 0.001};
    run.mock_calls = std::vector<MockCall>{MockCall{"Bash", Json::parse(R"({"command":"ls"})"), "allow", {}, {}}};
    runs.push_back(std::move(run));
  }
  return build_report(std::move(runs));
}

// Times pretty report text written through the record description.
void BM_WriteReportJson(benchmark::State& state) {
  const Report report = thousand_runs();
  for (auto _ : state) benchmark::DoNotOptimize(write_report_json(report));
}
BENCHMARK(BM_WriteReportJson)->Unit(benchmark::kMillisecond);

void BM_ReportValue(benchmark::State& state) {
  const Report report = thousand_runs();
  // Times building the generic value and printing it compactly, for comparison with the direct
  // pretty write.
  for (auto _ : state) benchmark::DoNotOptimize(json_compact(report_to_value(report)));
}
BENCHMARK(BM_ReportValue)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trovant
