/*
 * Turns a list of case runs into a report with summary counts and summed usage, and maps core
 * errors and skill findings to their report forms. Each form can be rendered as ordered JSON,
 * generic JSON or human text, and the ordered builders fix key order by insertion, so every other
 * JSON form sits on top of them. Output goes through checked writers that hold the stream's lock
 * for a whole document, write unlocked, then flush, and return the first OS error. Large JSON
 * reports are streamed: a frame is built from the report with its runs removed, and each run's
 * text is spliced in where the empty run list stands.
 */
#include "report.hpp"

#include <functional>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "text.hpp"

namespace trovant {

// ErrorCode::provider maps to "provider"; every other code prints as "usage".
std::string_view error_code_name(ErrorCode code) {
  return code == ErrorCode::provider ? "provider" : "usage";
}

// ---- building -------------------------------------------------------------------

namespace {

// Token sums never wrap, as in the per-run totals.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // __builtin_add_overflow reports wrap-around and the sum then clamps to the largest value, e.g.
  // max - 1 plus 5 gives max rather than 3.
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// Each field is summed only over runs that report it, so a field no run reported stays absent
// instead of becoming zero; e.g. runs with {10 in} and {5 in, 3 out} give {15 in, 3 out} with no
// cost. Runs without usage are skipped, and when nothing at all was reported the result is nullopt
// so the summary leaves usage out.
std::optional<Usage> sum_run_usage(const std::vector<CaseRun>& runs) {
  Usage total;
  for (const auto& run : runs) {
    if (!run.usage) continue;
    const Usage& u = *run.usage;
    if (u.input_tokens) total.input_tokens = add_saturating(total.input_tokens.value_or(0), *u.input_tokens);
    if (u.output_tokens) total.output_tokens = add_saturating(total.output_tokens.value_or(0), *u.output_tokens);
    if (u.cost_usd) total.cost_usd = total.cost_usd.value_or(0.0) + *u.cost_usd;
  }
  if (total.empty()) return std::nullopt;
  return total;
}

}  // namespace

// Distinct case names count as cases, so two runs of one case give cases 1, runs 2. The set holds
// views into the run names, so every count is taken before the runs are moved into the report. An
// empty list gives passed false: 3 of 3 passes, but 0 of 0 does not.
Report build_report(std::vector<CaseRun> runs) {
  Report report;
  Summary& s = report.summary;
  std::set<std::string_view> names;
  for (const auto& run : runs) names.insert(run.case_name);
  s.cases = names.size();
  s.runs = runs.size();
  s.passed = static_cast<std::uint64_t>(std::count_if(runs.begin(), runs.end(), [](const CaseRun& r) { return r.passed; }));
  s.failed = s.runs - s.passed;
  s.usage = sum_run_usage(runs);
  report.passed = s.runs >= 1 && s.passed == s.runs;
  report.runs = std::move(runs);
  return report;
}

// valid is true exactly when there are no findings; each finding keeps its message and shows its
// skill path through path_display.
ValidationReport build_validation_report(const std::vector<SkillFinding>& findings) {
  ValidationReport report;
  report.valid = findings.empty();
  report.findings.reserve(findings.size());
  for (const auto& f : findings) report.findings.push_back({path_display(f.skill), f.message});
  return report;
}

// Provider failures keep their kind, the provider as context and their own message; any other
// error becomes a usage error with no kind or context and the formatted core error as its message.
ReportError report_error_from_core_error(const CoreError& error) {
  if (const auto* failure = error.provider_failure()) {
    return ReportError{ErrorCode::provider, failure->kind, failure->provider, failure->message};
  }
  return ReportError{ErrorCode::usage, std::nullopt, std::nullopt, fmt_core_error(error)};
}

// ---- JSON forms -----------------------------------------------------------------

OrderedJson case_run_to_ordered(const CaseRun& run) {
  // Keys go out in insertion order, so this sequence is the field order in the report; optional
  // fields are left out rather than written as null.
  OrderedJson out = OrderedJson::object();
  out["case"] = run.case_name;
  out["skill"] = run.skill;
  out["platform"] = run.platform;
  out["model"] = run.model;
  out["passed"] = run.passed;
  out["turns"] = run.turns;
  OrderedJson evals = OrderedJson::array();
  for (const auto& outcome : run.evals) evals.push_back(Wire<EvalOutcome>::write(outcome));
  out["evals"] = std::move(evals);
  out["transcript"] = Wire<Transcript>::write(run.transcript);
  if (run.usage) out["usage"] = usage_to_ordered(*run.usage);
  // A present but empty call list still writes "mock_calls": [], which keeps a run whose call
  // record was on but saw no calls apart from one where it was off.
  if (run.mock_calls) {
    OrderedJson calls = OrderedJson::array();
    for (const auto& call : *run.mock_calls) calls.push_back(Wire<MockCall>::write(call));
    out["mock_calls"] = std::move(calls);
  }
  if (run.history_command) out["history_command"] = *run.history_command;
  return out;
}

OrderedJson summary_to_ordered(const Summary& summary) {
  OrderedJson out = OrderedJson::object();
  out["cases"] = summary.cases;
  out["runs"] = summary.runs;
  out["passed"] = summary.passed;
  out["failed"] = summary.failed;
  if (summary.usage) out["usage"] = usage_to_ordered(*summary.usage);
  return out;
}

// The streaming writers below look for the empty form of this runs array in the output of this
// function.
OrderedJson report_to_ordered(const Report& report) {
  OrderedJson out = OrderedJson::object();
  out["passed"] = report.passed;
  out["summary"] = summary_to_ordered(report.summary);
  OrderedJson runs = OrderedJson::array();
  for (const auto& run : report.runs) runs.push_back(case_run_to_ordered(run));
  out["runs"] = std::move(runs);
  return out;
}

OrderedJson validation_report_to_ordered(const ValidationReport& report) {
  OrderedJson out = OrderedJson::object();
  out["valid"] = report.valid;
  OrderedJson findings = OrderedJson::array();
  for (const auto& f : report.findings) {
    OrderedJson finding = OrderedJson::object();
    finding["skill"] = f.skill;
    finding["message"] = f.message;
    findings.push_back(std::move(finding));
  }
  out["findings"] = std::move(findings);
  return out;
}

OrderedJson report_error_to_ordered(const ReportError& error) {
  OrderedJson out = OrderedJson::object();
  out["code"] = error_code_name(error.code);
  if (error.kind) out["kind"] = provider_error_kind_to_value(*error.kind);
  if (error.context) out["context"] = *error.context;
  out["message"] = error.message;
  return out;
}

std::string write_report_json(const Report& report) { return json_pretty(report_to_ordered(report)); }
std::string write_validation_report_json(const ValidationReport& report) {
  return json_pretty(validation_report_to_ordered(report));
}
std::string write_report_error_json(const ReportError& error) { return json_pretty(report_error_to_ordered(error)); }

// Generic Json copies of the ordered forms, used where a report part is placed inside another Json
// value such as the result line.
Json case_run_to_value(const CaseRun& run) { return Json(case_run_to_ordered(run)); }
Json summary_to_value(const Summary& summary) { return Json(summary_to_ordered(summary)); }
Json report_to_value(const Report& report) { return Json(report_to_ordered(report)); }
Json report_error_to_value(const ReportError& error) { return Json(report_error_to_ordered(error)); }

// ---- human report -----------------------------------------------------------------

namespace {

// Cost gets four decimals, and tokens merge into one part when both are known: cost 0.25 with 120
// in and 30 out gives "$0.2500, 120 in / 30 out tokens", while input alone gives "120 input
// tokens". With nothing set the result is an empty string.
std::string usage_line_parts(const Usage& usage) {
  std::vector<std::string> parts;
  if (usage.cost_usd) parts.push_back(fmt::format("${:.4f}", *usage.cost_usd));
  if (usage.input_tokens && usage.output_tokens) {
    parts.push_back(fmt::format("{} in / {} out tokens", *usage.input_tokens, *usage.output_tokens));
  } else if (usage.input_tokens) {
    parts.push_back(fmt::format("{} input tokens", *usage.input_tokens));
  } else if (usage.output_tokens) {
    parts.push_back(fmt::format("{} output tokens", *usage.output_tokens));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

// Each run gets one status line, followed only by its failed evals and its history command, so
// passing evals are not shown. The closing lines give the passed-over-total count and, when any
// usage part is known, a usage line.
std::string render_human_report(const Report& report) {
  std::string out;
  for (const auto& run : report.runs) {
    out += fmt::format("{}  {} [{}/{}]\n", run.passed ? "PASS" : "FAIL", run.case_name, run.platform, run.model);
    for (const auto& outcome : run.evals) {
      if (outcome.passed) continue;
      out += fmt::format("      - {}: {} ({})\n", outcome.label, render_eval_detail(outcome.detail), outcome.reason);
    }
    if (run.history_command) out += fmt::format("      history: {}\n", *run.history_command);
  }
  out += fmt::format("{}/{} runs passed\n", report.summary.passed, report.summary.runs);
  if (report.summary.usage) {
    const std::string parts = usage_line_parts(*report.summary.usage);
    if (!parts.empty()) out += fmt::format("usage: {}\n", parts);
  }
  return out;
}

// ---- checked output ----------------------------------------------------------------

std::string WriteFailure::text() const { return os_error_text(os_error); }

namespace {

// stdio does not always set errno on a short write; EIO stands in then.
WriteFailure failure_now() { return WriteFailure{errno != 0 ? errno : EIO}; }

// The caller holds the stream's lock.
WriteStatus put_unlocked(std::FILE* out, std::string_view text) {
  // errno is cleared first so failure_now sees only a value set by this write, not one left by an
  // earlier call.
  errno = 0;
  // Empty text makes no call and counts as success; any short count is a failure.
  if (!text.empty() && fwrite_unlocked(text.data(), 1, text.size(), out) != text.size()) {
    return std::unexpected(failure_now());
  }
  return {};
}

WriteStatus flush_unlocked(std::FILE* out) {
  errno = 0;
  // Buffered text reaches the OS only here, so errors such as a full disk or a closed pipe often
  // first appear at this step.
  if (fflush_unlocked(out) != 0) return std::unexpected(failure_now());
  return {};
}

// Holds the stream's lock for the lifetime of the guard.
class StreamLock {
 public:
  // flockfile blocks until this thread owns the stream, and the destructor releases it on every
  // return path, including the early error returns below; copying is deleted so it is released
  // exactly once.
  explicit StreamLock(std::FILE* out) : out_(out) { flockfile(out_); }
  ~StreamLock() { funlockfile(out_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  std::FILE* out_;
};

}  // namespace

// Text and flush share one lock, so another thread writing to the same stream through these
// functions cannot land in the middle; on a write failure the flush is skipped.
WriteStatus write_all(std::FILE* out, std::string_view text) {
  StreamLock lock(out);
  if (auto st = put_unlocked(out, text); !st) return st;
  return flush_unlocked(out);
}

namespace {
// Writes `frame` (a report or result line made with an empty run list) with
// the runs spliced in where `empty_runs` stands, one run's text at a time, so
// a long run list is never held whole as a value.
WriteStatus write_with_runs(std::FILE* out, std::string_view frame, std::string_view empty_runs,
                            std::size_t count, const std::function<std::string(std::size_t)>& run_text,
                            std::string_view after_runs) {
  // Example: with "\"runs\": []" found at p, split is p + 9, the index of ']', so the first piece
  // ends with '[' and the second starts with ']'. The marker must occur in frame, and its first
  // occurrence is used.
  const std::size_t split = frame.find(empty_runs) + empty_runs.size() - 1;  // before ']'
  StreamLock lock(out);
  if (auto st = put_unlocked(out, frame.substr(0, split)); !st) return st;
  // Runs are rendered and written one at a time; run_text(i) supplies any separator itself.
  for (std::size_t i = 0; i < count; ++i) {
    if (auto st = put_unlocked(out, run_text(i)); !st) return st;
  }
  // after_runs goes only between the last run and ']', so an empty list stays exactly "[]" as in
  // the frame.
  if (count > 0) {
    if (auto st = put_unlocked(out, after_runs); !st) return st;
  }
  if (auto st = put_unlocked(out, frame.substr(split)); !st) return st;
  // One line feed ends the document or NDJSON line, and the flush happens while the lock is still
  // held.
  if (auto st = put_unlocked(out, "\n"); !st) return st;
  return flush_unlocked(out);
}

// Only passed and summary are copied; the summary already counts every run, so the frame's totals
// stay right with the run list empty.
Report without_runs(const Report& report) {
  Report shell;
  shell.passed = report.passed;
  shell.summary = report.summary;
  return shell;
}
}  // namespace

WriteStatus print_run_report(std::FILE* out, const Report& report, ReportFormat format) {
  // The human form is built whole and written in one locked call.
  if (format == ReportFormat::human) return write_all(out, render_human_report(report));
  const std::string frame = write_report_json(without_runs(report));
  return write_with_runs(out, frame, "\"runs\": []", report.runs.size(), [&](std::size_t i) {
    // Each run indented two levels, as inside the whole document.
    std::string text = i ? ",\n    " : "\n    ";
    // Every line feed inside a run's text gets four spaces after it, so a run's closing '}' lands
    // at column four as it would inside the whole pretty document. The first run is preceded by
    // "\n    ", later ones by ",\n    ", and the "\n  " after the last run puts ']' back at two
    // spaces.
    for (char c : json_pretty(case_run_to_ordered(report.runs[i]))) {
      text += c;
      if (c == '\n') text += "    ";
    }
    return text;
  }, "\n  ");
}

// One compact value and its line feed are written and flushed under one lock, so each value stays
// a single whole line.
WriteStatus write_json_line(std::FILE* out, const Json& value) {
  StreamLock lock(out);
  if (auto st = put_unlocked(out, json_compact(value)); !st) return st;
  if (auto st = put_unlocked(out, "\n"); !st) return st;
  return flush_unlocked(out);
}

// Wraps the report's generic value under "report" with type "result".
Json result_line_value(const Report& report) {
  Json line = Json::object();
  line["report"] = report_to_value(report);
  line["type"] = "result";
  return line;
}

WriteStatus write_result_line(std::FILE* out, const Report& report) {
  // Same splicing as the pretty report, but with the compact marker "\"runs\":[]", commas only
  // between runs and nothing before ']'.
  const std::string frame = json_compact(result_line_value(without_runs(report)));
  return write_with_runs(out, frame, "\"runs\":[]", report.runs.size(), [&](std::size_t i) {
    return (i ? "," : "") + json_compact(case_run_to_value(report.runs[i]));
  }, "");
}

// Wraps the report error's generic value under "error" with type "error".
Json error_line_value(const ReportError& error) {
  Json line = Json::object();
  line["error"] = report_error_to_value(error);
  line["type"] = "error";
  return line;
}

}  // namespace trovant
