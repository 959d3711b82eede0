// Running the matrix: one test case on one platform with one model, turn by
// turn with the simulated user, its evals scored; every case on every
// platform and model in order; and how live tool events leave a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cases/skill.hpp"
#include "cases/testcase.hpp"
#include "config/config.hpp"
#include "provider/provider.hpp"
#include "run/report.hpp"
#include "transcript/conversation.hpp"

namespace trovant {

// What every run borrows: the command's one provider and its configuration.
struct RunContext {
  ProviderBackend& provider;
  const Config& config;
};

// One live tool event as the sink sees it; valid only during one call of
// `on_event`.
struct RunEvent {
  std::string_view case_name;
  std::string_view platform;
  std::string_view model;
  const ToolEvent& event;
  std::uint64_t turn;  // 1-based skill turn in which the event happened
};

// The run-wide observer of live tool events. `on_event` answering true asks the
// whole command to stop after the current skill turn; with `stream` false the
// turns are buffered and `on_event` is never called.
struct EventSink {
  std::function<bool(const RunEvent&)> on_event;
  bool stream = false;
};

// The sink of the human and JSON formats: never streams, never stops.
EventSink buffered_sink();

struct CaseRunResult {
  CaseRun run;
  bool stopped = false;  // the sink asked for a stop during the run
};

// One run. Errors of mock compilation, of every provider call and of scoring
// come back unchanged; a stop is not an error.
Result<CaseRunResult> run_case(const RunContext& context, const TestCase& test_case, const Skill& skill,
                               std::string_view platform, std::string_view model, const EventSink& sink);

// The callback a streamed skill turn hands each tool event to: it passes the
// event to the sink with the bound names and the current `turn`, sets
// `stop_requested` when the sink answers true, and returns the answer. The
// referenced values must outlive the callback.
ToolEventCallback forward_tool_event(const EventSink& sink, std::string_view case_name, std::string_view platform,
                                     std::string_view model, const std::uint64_t& turn, bool& stop_requested);

// Every case (its skill loaded once), on every platform (outer) and model
// (inner), one run at a time. The first error ends the loop without a report;
// a stop ends it with the report of the runs so far.
Result<Report> run_all_cases(const RunContext& context, const std::vector<TestCase>& cases, const EventSink& sink);
Result<Report> run_all_cases_buffered(const RunContext& context, const std::vector<TestCase>& cases);
Result<Report> run_all_cases_streaming(const RunContext& context, const std::vector<TestCase>& cases,
                                       std::function<bool(const RunEvent&)> on_event);

// ---- the NDJSON stream ----------------------------------------------------------

// {"case", "event", "model", "platform", "turn", "type": "event"}.
Json event_line_value(const RunEvent& event);

// Writes the event's line to `out`; answers true (stop) when the write or the
// flush failed, false otherwise. Never fails.
bool write_stream_event(std::FILE* out, const RunEvent& event);

// How a stream that ran to its end went.
struct StreamEnd {
  bool failed = false;  // the report failed: exit code 1
  // The result line could not be written although every event line was: the
  // report is lost, which the caller tells like any undelivered output.
  std::optional<WriteFailure> lost_result;
};

// Runs every case with each tool event written to `out` as it happens, then
// writes the result line. After a failed event line (its reader went away,
// so the run stopped) a failure of the result line is ignored. Returns the
// first run error (nothing more written; the caller writes the error line),
// or how the stream ended.
Result<StreamEnd> run_json_stream(const RunContext& context, const std::vector<TestCase>& cases, std::FILE* out);

}  // namespace trovant
