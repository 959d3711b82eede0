/*
 * Builds run and validation reports and describes each output record once, for both the JSON
 * writer and the schema. It renders the human report and writes report text to stdio streams with
 * checked errors. build_report derives the summary from the runs. Each RecordSpec is a
 * function-local static giving field keys, requiredness, schema overrides and descriptions. The
 * streaming writers hold the stream's lock for a whole record and emit runs one at a time. They
 * return the first failed write or flush as a WriteFailure carrying errno, or EIO when errno is
 * unset.
 */
#include "run/report.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cases/testcase_schema.hpp"

namespace trovant {

// The kind's label as a JSON string.
Json provider_error_kind_to_value(ProviderErrorKind kind) { return std::string(provider_error_kind_label(kind)); }

// Produces one member's text directly, with the key quoted by nlohmann's dump. For example, key
// kind with no value gives "kind":null.
std::string write_provider_error_kind_field(std::string_view key, std::optional<ProviderErrorKind> kind) {
  nlohmann::json k = std::string(key);
  if (!kind) return k.dump() + ":null";
  return k.dump() + ":\"" + std::string(provider_error_kind_label(*kind)) + "\"";
}

// ---- building -------------------------------------------------------------------

namespace {

// The report's usage is the field-wise sum of its runs', by the same rule as
// a run's own total.
std::optional<Usage> sum_run_usage(const std::vector<CaseRun>& runs) {
  // Starts empty and folds in each run's usage through add_usage.
  std::optional<Usage> total;
  for (const auto& run : runs) add_usage(total, run.usage);
  return total;
}

}  // namespace

// For example, runs named a, a, b with two passing give cases 2, runs 3, passed 2, failed 1 and an
// overall passed of false. An empty list also gives false because at least one run is required.
// names holds views into the runs' strings and is used only before the runs are moved in at the
// end.
Report build_report(std::vector<CaseRun> runs) {
  Report report;
  Summary& s = report.summary;
  std::set<std::string_view> names;
  for (const auto& run : runs) names.insert(run.case_name);
  s.cases = names.size();
  s.runs = runs.size();
  s.passed =
      static_cast<std::uint64_t>(std::count_if(runs.begin(), runs.end(), [](const CaseRun& r) { return r.passed; }));
  s.failed = s.runs - s.passed;
  s.usage = sum_run_usage(runs);
  report.passed = s.runs >= 1 && s.passed == s.runs;
  report.runs = std::move(runs);
  return report;
}

ValidationReport build_validation_report(const std::vector<SkillFinding>& findings) {
  ValidationReport report;
  // valid is true exactly when there are no findings. Each finding's skill path is shown through
  // path_display.
  report.valid = findings.empty();
  report.findings.reserve(findings.size());
  for (const auto& f : findings) report.findings.push_back({path_display(f.skill), f.message});
  return report;
}

ReportError report_error_from_core_error(const CoreError& error) {
  // A provider failure maps to the provider code with its kind and the provider as context. Any
  // other error maps to usage, with neither kind nor context and the formatted error text as
  // message.
  if (const auto* failure = error.provider_failure()) {
    return ReportError{ErrorCode::provider, failure->kind, failure->provider, failure->message};
  }
  return ReportError{ErrorCode::usage, std::nullopt, std::nullopt, fmt_core_error(error)};
}

// ---- descriptions and JSON forms ---------------------------------------------------
// Output records: their schemas leave additional properties open.

const RecordSpec<CaseRun>& case_run_record() {
  // Built once on first call and shared by the JSON writer and schema generation. deny_unknown is
  // false, as for every output record here.
  static const RecordSpec<CaseRun> spec{
      .name = "CaseRun",
      .fields =
          {
              field("case", &CaseRun::case_name).required().describe("The test case name."),
              field("skill", &CaseRun::skill).required().describe("Absolute-ish path to the skill that was exercised."),
              field("platform", &CaseRun::platform).required().describe("The harness platform this run used."),
              field("model", &CaseRun::model).required().describe("The model this run used."),
              field("passed", &CaseRun::passed).required().describe("True iff every eval in this run passed."),
              field("turns", &CaseRun::turns)
                  .required()
                  .schema_as(uint_schema)
                  .describe("Number of assistant turns produced."),
              field("evals", &CaseRun::evals).required().describe("Per-eval outcomes, in declaration order."),
              field("transcript", &CaseRun::transcript)
                  .required()
                  .describe("The full conversation, for debugging and deterministic mix-in checks."),
              field("usage", &CaseRun::usage)
                  .describe("Aggregated token/cost usage across every provider call in this run\n"
                            "(skill turns + simulated-user turns + judge calls). Omitted when no\n"
                            "usage was reported (e.g. the fake provider or a harness that doesn't\n"
                            "surface usage)."),
              field("mock_calls", &CaseRun::mock_calls)
                  .describe("Every tool call the mock/spy channel observed, in order, with the\n"
                            "original (pre-rewrite) input and the verdict applied. `null` when the\n"
                            "channel was off for this run (no `mocks`, no `spy`); an empty array\n"
                            "means the channel was on and the skill made no tool calls \u2014 SDKs use\n"
                            "that distinction so a spy on a channel-less run errs instead of reading\n"
                            "as \"zero calls\"."),
              field("history_command", &CaseRun::history_command)
                  .describe("A ready-to-run command that replays this run's recorded transcript \u2014 e.g.\n"
                            "`velorig history show <name> --history-dir <dir>` \u2014 so a past run can\n"
                            "be reviewed after the fact. Present only when the run was recorded (the\n"
                            "velorig provider with history enabled); `null` for providers/configs\n"
                            "that record no history."),
          },
      .deny_unknown = false,
      .description = "The result of running one test case on one (platform, model) pair.",
  };
  return spec;
}

const RecordSpec<Summary>& summary_record() {
  static const RecordSpec<Summary> spec{
      .name = "Summary",
      .fields =
          {
              field("cases", &Summary::cases)
                  .required()
                  .schema_as(uint_schema)
                  .describe("Distinct test cases represented."),
              field("runs", &Summary::runs)
                  .required()
                  .schema_as(uint_schema)
                  .describe("Total (case \u00d7 platform \u00d7 model) runs."),
              field("passed", &Summary::passed).required().schema_as(uint_schema).describe("Runs that passed."),
              field("failed", &Summary::failed).required().schema_as(uint_schema).describe("Runs that failed."),
              field("usage", &Summary::usage)
                  .describe("Aggregated token/cost usage across every run in the report. Omitted\n"
                            "when no run reported usage."),
          },
      .deny_unknown = false,
      .description = "Aggregate pass/fail counts for a report.",
  };
  return spec;
}

const RecordSpec<Report>& report_record() {
  static const RecordSpec<Report> spec{
      .name = "Report",
      .fields =
          {
              field("passed", &Report::passed).required().describe("True iff every run passed."),
              field("summary", &Report::summary).required().describe("Aggregate counts."),
              field("runs", &Report::runs).required().describe("Every individual run."),
          },
      .deny_unknown = false,
      .description = "The top-level report for a `trovant run` invocation.",
  };
  return spec;
}

const RecordSpec<ValidationFinding>& validation_finding_record() {
  static const RecordSpec<ValidationFinding> spec{
      .name = "ValidationFinding",
      .fields =
          {
              field("skill", &ValidationFinding::skill)
                  .required()
                  .describe("The skill directory the finding is about."),
              field("message", &ValidationFinding::message).required().describe("What is wrong and how to fix it."),
          },
      .deny_unknown = false,
      .description =
          "One problem found while validating a skill, as serialized in the\n"
          "`trovant validate --format json` output.",
  };
  return spec;
}

const RecordSpec<ValidationReport>& validation_report_record() {
  static const RecordSpec<ValidationReport> spec{
      .name = "ValidationReport",
      .fields =
          {
              field("valid", &ValidationReport::valid).required().describe("True iff no findings were produced."),
              field("findings", &ValidationReport::findings).required().describe("Every finding, in discovery order."),
          },
      .deny_unknown = false,
      .description = "The top-level report for a `trovant validate` invocation.",
  };
  return spec;
}

const EnumSpec<ErrorCode>& error_code_values() {
  // Each entry pairs a value with its wire label and description; usage and provider are the only
  // two.
  static const EnumSpec<ErrorCode> spec{
      "Which class of failure a [`ReportError`] describes. Mirrors the process exit\n"
      "code so a JSON consumer gets the same coarse classification as a shell script\n"
      "branching on `$?`.",
      {{ErrorCode::usage, "usage",
        "Bad usage or input (exit 2): malformed config/case YAML, a missing file,\n"
        "a semantically invalid test definition."},
       {ErrorCode::provider, "provider",
        "A provider/environment failure (exit 3): the harness or judge could not\n"
        "be reached or misbehaved."}}};
  return spec;
}

const RecordSpec<ReportError>& report_error_record() {
  static const RecordSpec<ReportError> spec{
      .name = "ReportError",
      .fields =
          {
              field("code", &ReportError::code)
                  .required()
                  .describe("The coarse failure class, matching the process exit code."),
              // The failure kinds belong to the error layer below the records.
              field("kind", &ReportError::kind)
                  .write_as(
                      [](const ProviderErrorKind& kind) { return OrderedJson(provider_error_kind_to_value(kind)); })
                  .schema_as(ref_to(kProviderErrorKindSchema))
                  .describe("The structured provider-failure category, when trovant could classify\n"
                            "it. Absent for usage errors and for unclassified provider failures."),
              field("context", &ReportError::context)
                  .describe("The provider context the failure came from (e.g. `velorig:claude-code`,\n"
                            "`api-judge`). Absent for usage errors."),
              field("message", &ReportError::message)
                  .required()
                  .describe("A human-readable description of what went wrong (the same text printed on\n"
                            "stderr, minus the suggested-action hint)."),
          },
      .deny_unknown = false,
      .description =
          "A structured error, emitted as the `--format json` / `json-stream` output\n"
          "when a `trovant run` cannot produce a [`Report`].\n"
          "\n"
          "This is the machine-readable counterpart to the human hint the CLI prints on\n"
          "stderr: it rides on stdout so SDK/plugin consumers get the [`ProviderErrorKind`]\n"
          "(and the `code`/`context`) for targeted handling \u2014 retry on\n"
          "[`ProviderErrorKind::Timeout`], fail fast on [`ProviderErrorKind::Auth`] \u2014\n"
          "instead of matching substrings in the message. For `json` the object is\n"
          "emitted bare; for `json-stream` it is the terminal\n"
          "`{\"type\":\"error\",\"error\":{\u2026}}` line.",
  };
  return spec;
}

// Builds the whole report value before printing; print_run_report instead streams the runs.
std::string write_report_json(const Report& report) { return json_pretty(write_record(report, report_record())); }
std::string write_validation_report_json(const ValidationReport& report) {
  return json_pretty(write_record(report, validation_report_record()));
}
std::string write_report_error_json(const ReportError& error) {
  return json_pretty(write_record(error, report_error_record()));
}

// Each value form converts the record writer's output into Json.
Json case_run_to_value(const CaseRun& run) { return Json(write_record(run, case_run_record())); }
Json summary_to_value(const Summary& summary) { return Json(write_record(summary, summary_record())); }
Json report_to_value(const Report& report) { return Json(write_record(report, report_record())); }
Json report_error_to_value(const ReportError& error) { return Json(write_record(error, report_error_record())); }

// ---- human report -----------------------------------------------------------------

namespace {

// Cost uses four decimals, so 0.001 gives "$0.0010". Tokens combine when both counts exist, giving
// "$0.0010, 100 in / 20 out tokens". With no values set, the result is empty and the caller skips
// the line.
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

std::string render_human_report(const Report& report) {
  // Every value placed into our lines is escaped: a verdict's reason or a
  // case name must not be able to clear the screen or forge a status line.
  const auto shown = [](std::string_view value) { return escape_for_terminal(value); };
  std::string out;
  // Each run gets a status line. Only failing evals are listed below it, with their rendered
  // detail and reason, followed by the history command when one exists.
  for (const auto& run : report.runs) {
    out += fmt::format("{}  {} [{}/{}]\n", run.passed ? "PASS" : "FAIL", shown(run.case_name), shown(run.platform),
                       shown(run.model));
    for (const auto& outcome : run.evals) {
      if (outcome.passed) continue;
      out += fmt::format("      - {}: {} ({})\n", shown(outcome.label), shown(render_eval_detail(outcome.detail)),
                         shown(outcome.reason));
    }
    if (run.history_command) out += fmt::format("      history: {}\n", shown(*run.history_command));
  }
  // The closing tally, for example "666/1000 runs passed".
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
  // errno is cleared so failure_now can tell an error this write set from a stale value. Empty
  // text skips the call altogether.
  errno = 0;
  if (!text.empty() && fwrite_unlocked(text.data(), 1, text.size(), out) != text.size()) {
    return std::unexpected(failure_now());
  }
  return {};
}

WriteStatus flush_unlocked(std::FILE* out) {
  errno = 0;
  // Buffered text is only known to have reached the descriptor once the flush succeeds.
  if (fflush_unlocked(out) != 0) return std::unexpected(failure_now());
  return {};
}

// Holds the stream's lock for the lifetime of the guard.
class StreamLock {
 public:
  // flockfile takes stdio's lock on this stream, so the unlocked calls made while the guard lives
  // need no per-call locking. It also keeps other threads' writes to the stream out of the middle
  // of a record.
  explicit StreamLock(std::FILE* out) : out_(out) { flockfile(out_); }
  ~StreamLock() { funlockfile(out_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  std::FILE* out_;
};

}  // namespace

// The text and its flush happen under one lock. A failed write returns at once without attempting
// the flush.
WriteStatus write_all(std::FILE* out, std::string_view text) {
  StreamLock lock(out);
  if (auto st = put_unlocked(out, text); !st) return st;
  return flush_unlocked(out);
}

namespace {
// Copies only passed and summary, leaving runs empty, so the record writer produces a small shell
// whose runs member is spliced in later.
Report without_runs(const Report& report) {
  Report shell;
  shell.passed = report.passed;
  shell.summary = report.summary;
  return shell;
}

// Writes a report object member by member as `shell` (the report written
// without its runs) lays them out, its runs written one at a time, so a long
// run list is never held whole as a value or a text. Pretty text nests the
// object `level` deep; compact text is that of the generic value.
template <class J>
WriteStatus put_report_unlocked(std::FILE* out, const J& shell, const Report& report, bool pretty, int level) {
  // In pretty mode the indent is two spaces per depth, so depth 2 gives a newline plus four
  // spaces. Compact mode adds nothing.
  const auto newline = [&](int depth) {
    return pretty ? "\n" + std::string(2 * static_cast<std::size_t>(depth), ' ') : "";
  };
  const auto text = [&](const auto& value, int depth) {
    return pretty ? json_pretty(value, depth) : json_compact(value);
  };
  if (auto st = put_unlocked(out, "{"); !st) return st;
  bool first = true;
  // Walks the shell's members in their order. Each member other than runs is written whole. The
  // runs member is rebuilt here, one run converted and written at a time.
  for (const auto& [key, value] : shell.items()) {
    std::string head = first ? "" : ",";
    first = false;
    head += newline(level + 1) + json_quote(key) + (pretty ? ": " : ":");
    if (key != "runs") {
      if (auto st = put_unlocked(out, head + text(value, level + 1)); !st) return st;
      continue;
    }
    if (auto st = put_unlocked(out, head + "["); !st) return st;
    for (std::size_t i = 0; i < report.runs.size(); ++i) {
      const J run(write_record(report.runs[i], case_run_record()));
      if (auto st = put_unlocked(out, (i ? "," : "") + newline(level + 2) + text(run, level + 2)); !st) return st;
    }
    // An empty list closes straight to "[]". Otherwise the bracket goes on its own line at the
    // member's indent.
    if (auto st = put_unlocked(out, (report.runs.empty() ? "" : newline(level + 1)) + "]"); !st) return st;
  }
  return put_unlocked(out, newline(level) + "}");
}
}  // namespace

// Only the human format goes through render_human_report. Every other format prints the pretty
// JSON report at depth 0, followed by a newline, all under one lock and one final flush.
WriteStatus print_run_report(std::FILE* out, const Report& report, ReportFormat format) {
  if (format == ReportFormat::human) return write_all(out, render_human_report(report));
  const OrderedJson shell = write_record(without_runs(report), report_record());
  StreamLock lock(out);
  if (auto st = put_report_unlocked(out, shell, report, true, 0); !st) return st;
  if (auto st = put_unlocked(out, "\n"); !st) return st;
  return flush_unlocked(out);
}

// One compact value, a newline and a flush, all under one lock, so each line goes out whole.
WriteStatus write_json_line(std::FILE* out, const Json& value) {
  StreamLock lock(out);
  if (auto st = put_unlocked(out, json_compact(value)); !st) return st;
  if (auto st = put_unlocked(out, "\n"); !st) return st;
  return flush_unlocked(out);
}

// A stream line of type result wrapping the whole report value.
Json result_line_value(const Report& report) {
  Json line = Json::object();
  line["report"] = report_to_value(report);
  line["type"] = "result";
  return line;
}

WriteStatus write_result_line(std::FILE* out, const Report& report) {
  // The line's members in its value's order, the report among them.
  const Json shell = result_line_value(without_runs(report));
  StreamLock lock(out);
  if (auto st = put_unlocked(out, "{"); !st) return st;
  bool first = true;
  for (const auto& [key, value] : shell.items()) {
    if (auto st = put_unlocked(out, (first ? "" : ",") + json_quote(key) + ":"); !st) return st;
    first = false;
    auto st = key == "report" ? put_report_unlocked(out, value, report, false, 0)
                              : put_unlocked(out, json_compact(value));
    if (!st) return st;
  }
  if (auto st = put_unlocked(out, "}\n"); !st) return st;
  return flush_unlocked(out);
}

// The terminal error line takes the same shape as the result line, with the report error under
// error.
Json error_line_value(const ReportError& error) {
  Json line = Json::object();
  line["error"] = report_error_to_value(error);
  line["type"] = "error";
  return line;
}

}  // namespace trovant
