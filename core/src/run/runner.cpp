/*
 * Runs each test case on each configured platform and model, drives the conversation with the
 * provider turn by turn, then scores the case's evals and gathers the runs into a Report. A
 * simulated user and an optional done-when judge keep the conversation going until an exit test is
 * met. Tool events go to an EventSink during each turn, and a sink that returns true stops the
 * current run, ending the whole pass with the runs made so far. run_json_stream writes each event
 * as an NDJSON line through such a sink and finishes the stream with the result line.
 */
#include "run/runner.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "evals/eval.hpp"
#include "evals/judge.hpp"
#include "evals/scoring.hpp"
#include "mocks/mock_calls.hpp"
#include "mocks/mock_compile.hpp"

namespace trovant {

// This sink never asks to stop, and its stream flag is false, so converse calls the non-streaming
// provider method and the handler is never invoked.
EventSink buffered_sink() {
  return EventSink{[](const RunEvent&) { return false; }, false};
}

ToolEventCallback forward_tool_event(const EventSink& sink, std::string_view case_name, std::string_view platform,
                                     std::string_view model, const std::uint64_t& turn, bool& stop_requested) {
  // The sink, the turn counter and the stop flag are captured by reference, so the callback must
  // not outlive the CaseRunner that owns them. turn is read when each event arrives and so tags
  // the event with the turn in progress.
  return [&sink, case_name, platform, model, &turn, &stop_requested](const ToolEvent& event) {
    const RunEvent run_event{case_name, platform, model, event, turn};
    const bool stop = sink.on_event(run_event);
    if (stop) stop_requested = true;
    return stop;
  };
}

namespace {

// A call eval scored on the run's recorded calls.
Result<EvalOutcome> score_call_eval(const Eval& eval, std::string_view mock, const PredicateMap& where,
                                    const CompiledMocks& compiled, const std::optional<std::vector<MockCall>>& calls) {
  // A call eval with no reported call list is a definition error, and it aborts the whole pass
  // rather than failing just this eval.
  if (!calls) {
    // The wide gap is part of the message users and SDKs match on.
    return std::unexpected(invalid_definition(
        fmt::format("eval `{}` needs the mock/spy channel, but the provider reported no{}observations for this run",
                    eval_label(eval), std::string(30, ' '))));
  }
  // Only the calls attributed to the named mock are counted against the where predicates, while
  // the summary describes every observed call.
  auto referred = calls_for_eval_mock(compiled, mock, *calls);
  if (!referred) return std::unexpected(std::move(referred.error()));
  return outcome_for_calls(eval, count_calls_where(*referred, where), observed_calls_summary(*calls));
}

// One run's state; lives only as long as `run_case`.
class CaseRunner {
 public:
  CaseRunner(const RunContext& context, const TestCase& test_case, const Skill& skill, std::string_view platform,
             std::string_view model, const EventSink& sink)
      : ctx_(context), case_(test_case), skill_(skill), platform_(platform), model_(model), sink_(sink) {}

  Result<CaseRunResult> run() {
    // Setup. Mocks are compiled anew so that each run has its own stub-sequence state.
    const Config& config = ctx_.config;
    // Spying is on if either the case or the config asks for it.
    const bool spy = case_.spy || config.spy;
    auto compiled = compile_mocks(config.mocks, case_.mocks, spy);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    compiled_ = std::move(*compiled);
    // A channel exists only when there is something to mock or spy on; otherwise the provider gets
    // no channel. Its rules pointer points into compiled_, so compiled_ must not be reassigned
    // after this point.
    if (!compiled_.declarations.empty() || compiled_.spy) {
      channel_ = MockChannel{compiled_.rules ? &*compiled_.rules : nullptr};
    }
    skill_path_ = path_display(skill_.dir);
    skill_ref_ = SkillRef{skill_.name, skill_path_, skill_.body};
    // The judge model is the configured one, or else the first run model, or else it stays empty.
    if (!config.judge_model.empty()) {
      judge_model_ = config.judge_model;
    } else if (!config.models.empty()) {
      judge_model_ = config.models.front();
    }
    // A per-case max_turns overrides the config's cap.
    turn_cap_ = (case_.user && case_.user->max_turns) ? *case_.user->max_turns : config.max_turns;
    may_resume_ = ctx_.provider.supports_resume(platform_);
    transcript_.messages.push_back(Message{Role::user, case_.input, {}});

    if (auto st = converse(); !st) return std::unexpected(std::move(st.error()));

    session_id_.reset();
    // Mock calls are attributed once, after every turn's calls have been gathered.
    if (calls_) calls_ = attribute_mock_calls(compiled_, std::move(*calls_));

    std::vector<EvalOutcome> outcomes;
    // A stopped run scores no evals, so no judge is called; 663 then marks it failed.
    if (!stop_requested_) {
      for (const Eval& eval : case_.evals) {
        auto outcome = score(eval);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        outcomes.push_back(std::move(*outcome));
      }
    }

    CaseRunResult result;
    CaseRun& run = result.run;
    run.case_name = case_.name;
    run.skill = skill_path_;
    run.platform = std::string(platform_);
    run.model = std::string(model_);
    // A run passes only if it was not stopped and every eval passed, so an unstopped run with no
    // evals passes.
    run.passed = !stop_requested_;
    for (const auto& outcome : outcomes) run.passed = run.passed && outcome.passed;
    run.turns = assistant_turns_;
    run.evals = std::move(outcomes);
    run.transcript = std::move(transcript_);
    run.usage = usage_;
    run.mock_calls = std::move(calls_);
    run.history_command = std::move(history_command_);
    // stopped tells run_all_cases to end the pass after recording this run.
    result.stopped = stop_requested_;
    return result;
  }

 private:
  // The turn loop; returns when the conversation is over or was stopped.
  Status converse() {
    while (true) {
      // turn_ is the 1-based number of the reply being requested, and the event callback reads it.
      turn_ = assistant_turns_ + 1;
      stop_requested_ = false;
      Session session;
      // The session is resumed only if the platform supports it and an earlier reply gave a
      // session id; otherwise a default Session is used.
      if (may_resume_ && session_id_) session = *session_id_;

      Result<AssistantTurn> reply;
      if (sink_.stream) {
        const ToolEventCallback on_event =
            forward_tool_event(sink_, case_.name, platform_, model_, turn_, stop_requested_);
        reply = ctx_.provider.respond_streaming_mocked(platform_, model_, skill_ref_, transcript_.messages, session,
                                                       channel_, on_event);
      } else {
        reply = ctx_.provider.respond_mocked(platform_, model_, skill_ref_, transcript_.messages, session, channel_);
      }
      if (!reply) return std::unexpected(std::move(reply.error()));
      AssistantTurn& turn = *reply;

      // calls_ stays absent until some turn reports a list, so a reported empty list still makes
      // it present.
      if (turn.mock_calls) {
        if (!calls_) calls_.emplace();
        for (auto& call : *turn.mock_calls) calls_->push_back(std::move(call));
      }
      add_usage(usage_, turn.usage);
      // The session id and history command are replaced only when a turn reports one, so the
      // latest reported value wins.
      if (turn.session_id) session_id_ = std::move(turn.session_id);
      if (turn.history_command) history_command_ = std::move(turn.history_command);
      transcript_.messages.push_back(Message{Role::assistant, std::move(turn.message), std::move(turn.events)});
      ++assistant_turns_;

      // Exit tests, in this order.
      if (stop_requested_) return {};
      if (!case_.user) return {};
      if (turn.done) return {};
      // The cap is tested after a reply, so a cap of 0 or 1 still allows one turn, and a cap of 3
      // ends the loop after the third assistant message.
      if (assistant_turns_ >= turn_cap_) return {};
      if (case_.user->done_when) {
        const JudgeRequest request{JudgeKind::boolean, *case_.user->done_when, std::nullopt};
        auto verdict = ctx_.provider.judge(judge_model_, request, transcript_.messages);
        if (!verdict) return std::unexpected(std::move(verdict.error()));
        add_usage(usage_, verdict->usage);
        // Only a boolean true verdict ends the loop; false, or a non-boolean value, lets the
        // conversation go on.
        if (const bool* done = std::get_if<bool>(&verdict->value); done && *done) return {};
      }

      // The simulated user speaks through the judge model with the case's persona, and its cost
      // goes into the run's usage.
      auto answer = ctx_.provider.user(judge_model_, case_.user->persona, transcript_.messages);
      if (!answer) return std::unexpected(std::move(answer.error()));
      add_usage(usage_, answer->usage);
      transcript_.messages.push_back(Message{Role::user, std::move(answer->message), {}});
      // A user stop ends the loop after its message is appended, so the transcript then ends with
      // a user message.
      if (answer->stop) return {};
    }
  }

  Result<EvalOutcome> judge_eval(const Eval& eval, const JudgeRequest& request) {
    // Judges see the whole transcript, and their usage is added to the run's, so the reported
    // usage includes scoring.
    auto verdict = ctx_.provider.judge(judge_model_, request, transcript_.messages);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    add_usage(usage_, verdict->usage);
    return outcome_for_verdict(eval, verdict->value, std::move(verdict->reason));
  }

  Result<EvalOutcome> score(const Eval& eval) {
    if (const auto* e = std::get_if<BooleanEval>(&eval)) {
      return judge_eval(eval, JudgeRequest{JudgeKind::boolean, e->criterion, std::nullopt});
    }
    if (const auto* e = std::get_if<NumericEval>(&eval)) {
      // Numeric evals send their min and max range with the criterion.
      return judge_eval(eval, JudgeRequest{JudgeKind::numeric, e->criterion, std::pair{e->min, e->max}});
    }
    if (const auto* e = std::get_if<CalledEval>(&eval)) {
      return score_call_eval(eval, e->mock, e->where, compiled_, calls_);
    }
    // Any eval that is not boolean, numeric or called is taken as NotCalledEval; std::get throws
    // if it holds anything else.
    const auto& e = std::get<NotCalledEval>(eval);
    return score_call_eval(eval, e.mock, e.where, compiled_, calls_);
  }

  // These references and views belong to run_case's caller and must outlive the runner.
  const RunContext& ctx_;
  const TestCase& case_;
  const Skill& skill_;
  std::string_view platform_;
  std::string_view model_;
  const EventSink& sink_;

  CompiledMocks compiled_;  // released with the runner, on every path
  std::optional<MockChannel> channel_;
  std::string skill_path_;
  SkillRef skill_ref_;
  std::string judge_model_;
  std::uint32_t turn_cap_ = 0;
  bool may_resume_ = false;
  Transcript transcript_;
  std::uint64_t assistant_turns_ = 0;
  std::optional<Usage> usage_;
  std::optional<std::vector<MockCall>> calls_;
  std::optional<std::string> session_id_;
  std::optional<std::string> history_command_;
  bool stop_requested_ = false;
  std::uint64_t turn_ = 0;
};

}  // namespace

Result<CaseRunResult> run_case(const RunContext& context, const TestCase& test_case, const Skill& skill,
                               std::string_view platform, std::string_view model, const EventSink& sink) {
  CaseRunner runner(context, test_case, skill, platform, model, sink);
  return runner.run();
}

Result<Report> run_all_cases(const RunContext& context, const std::vector<TestCase>& cases, const EventSink& sink) {
  std::vector<CaseRun> runs;
  for (const TestCase& test_case : cases) {
    // The skill is loaded once per case and shared by all of that case's platform and model pairs.
    auto skill = load_skill(test_case.skill);
    if (!skill) return std::unexpected(std::move(skill.error()));
    // The loops run cases outermost and models innermost, so 2 cases on 2 platforms with 1 model
    // give 4 runs in that order.
    for (const std::string& platform : context.config.platforms) {
      for (const std::string& model : context.config.models) {
        auto result = run_case(context, test_case, *skill, platform, model, sink);
        // Any failure discards the runs made so far and returns only the error.
        if (!result) return std::unexpected(std::move(result.error()));
        const bool stopped = result->stopped;
        runs.push_back(std::move(result->run));
        // The stopped run is kept in the report as the last entry.
        if (stopped) return build_report(std::move(runs));
      }
    }
  }
  return build_report(std::move(runs));
}

Result<Report> run_all_cases_buffered(const RunContext& context, const std::vector<TestCase>& cases) {
  return run_all_cases(context, cases, buffered_sink());
}

Result<Report> run_all_cases_streaming(const RunContext& context, const std::vector<TestCase>& cases,
                                       std::function<bool(const RunEvent&)> on_event) {
  return run_all_cases(context, cases, EventSink{std::move(on_event), true});
}

// ---- the NDJSON stream ----------------------------------------------------------

Json event_line_value(const RunEvent& event) {
  // The event line carries the turn captured when the event arrived, beside the case, platform and
  // model.
  Json line = Json::object();
  line["case"] = event.case_name;
  line["event"] = tool_event_to_value(event.event);
  line["model"] = event.model;
  line["platform"] = event.platform;
  line["turn"] = event.turn;
  line["type"] = "event";
  return line;
}

bool write_stream_event(std::FILE* out, const RunEvent& event) {
  // A failed write returns true, which the sink treats as a stop request, so the run ends when the
  // reader goes away.
  return !write_json_line(out, event_line_value(event)).has_value();
}

Result<StreamEnd> run_json_stream(const RunContext& context, const std::vector<TestCase>& cases, std::FILE* out) {
  bool event_lost = false;
  // event_lost records that a stop came from a failed event write, which decides below whether a
  // lost result line is an error.
  auto report = run_all_cases_streaming(context, cases, [out, &event_lost](const RunEvent& event) {
    const bool stop = write_stream_event(out, event);
    if (stop) event_lost = true;
    return stop;
  });
  // When the pass fails with an error, no result line is written on this path.
  if (!report) return std::unexpected(std::move(report.error()));
  StreamEnd end{!report->passed, std::nullopt};
  // The stream ends with the result line even after a failed event write.
  // Then the stop already failed the report and the failure is ignored;
  // otherwise the reader got every line but the report, so losing it is an error.
  auto written = write_result_line(out, *report);
  if (!written && !event_lost) end.lost_result = written.error();
  return end;
}

}  // namespace trovant
