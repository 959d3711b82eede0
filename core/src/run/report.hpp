// What a command hands back to its callers: the run report with its summary
// and one record per run, the validation report, and the structured error;
// their two JSON forms (indented in declaration order, and generic values with
// sorted keys), the human report, and the checked writes that put them on an
// output stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cases/skill.hpp"
#include "evals/scoring.hpp"
#include "format/json.hpp"
#include "mocks/mock_calls.hpp"
#include "run/contract_schema.hpp"
#include "transcript/conversation.hpp"
#include "transcript/usage.hpp"

namespace trovant {

// A provider failure kind as its JSON label.
Json provider_error_kind_to_value(ProviderErrorKind kind);
// `"key":"label"` (or `"key":null` when absent), for objects written as text.
std::string write_provider_error_kind_field(std::string_view key, std::optional<ProviderErrorKind> kind);

// ---- records ------------------------------------------------------------------

// One test case run on one (platform, model) pair.
struct CaseRun {
  std::string case_name;  // written as `case`
  std::string skill;      // the skill directory as text
  std::string platform;
  std::string model;
  bool passed = false;
  std::uint64_t turns = 0;  // assistant messages in the transcript
  std::vector<EvalOutcome> evals;
  Transcript transcript;
  std::optional<Usage> usage;                       // absent: no call reported any
  std::optional<std::vector<MockCall>> mock_calls;  // absent: no call reported a list
  std::optional<std::string> history_command;
};

struct Summary {
  std::uint64_t cases = 0;  // distinct case names
  std::uint64_t runs = 0;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::optional<Usage> usage;
};

struct Report {
  bool passed = false;  // at least one run, and every run passed
  Summary summary;
  std::vector<CaseRun> runs;  // in the order the runs were made
};

struct ValidationFinding {
  std::string skill;
  std::string message;
};

struct ValidationReport {
  bool valid = true;
  std::vector<ValidationFinding> findings;
};

// Mirrors the exit code: usage 2, provider 3.
enum class ErrorCode : std::uint8_t { usage, provider };

struct ReportError {
  ErrorCode code = ErrorCode::usage;
  std::optional<ProviderErrorKind> kind;
  std::optional<std::string> context;  // the provider label
  std::string message;
};

// ---- building (none can fail) ---------------------------------------------------

Report build_report(std::vector<CaseRun> runs);
ValidationReport build_validation_report(const std::vector<SkillFinding>& findings);
ReportError report_error_from_core_error(const CoreError& error);

// ---- descriptions and JSON forms ---------------------------------------------------
// Each record is written with its present fields in declaration order.
const RecordSpec<CaseRun>& case_run_record();
const RecordSpec<Summary>& summary_record();
const RecordSpec<Report>& report_record();
const RecordSpec<ValidationFinding>& validation_finding_record();
const RecordSpec<ValidationReport>& validation_report_record();
const EnumSpec<ErrorCode>& error_code_values();
const RecordSpec<ReportError>& report_error_record();

template <>
struct Wire<CaseRun> : RecordWire<CaseRun, case_run_record, kCaseRunSchema> {};
template <>
struct Wire<Summary> : RecordWire<Summary, summary_record, kSummarySchema> {};
template <>
struct Wire<ValidationFinding> : RecordWire<ValidationFinding, validation_finding_record, kValidationFindingSchema> {};
template <>
struct Wire<ErrorCode> : EnumWire<ErrorCode, error_code_values, kErrorCodeSchema> {};

// Our JSON writer cannot fail (it escapes every string and replaces invalid
// UTF-8), so these return the text or value directly.

// Indented by two spaces, without a trailing newline.
std::string write_report_json(const Report& report);
std::string write_validation_report_json(const ValidationReport& report);
std::string write_report_error_json(const ReportError& error);

// Generic values: keys sorted at every level (the NDJSON lines carry these).
Json case_run_to_value(const CaseRun& run);
Json summary_to_value(const Summary& summary);
Json report_to_value(const Report& report);
Json report_error_to_value(const ReportError& error);

// ---- human report -----------------------------------------------------------------

// One status line per run, a line per failed eval and the history command
// under it, the totals line, and the usage line when usage is known; every
// line ends with "\n". The values in the lines (names, labels, reasons, the
// history command) go through escape_for_terminal.
std::string render_human_report(const Report& report);

// ---- checked output ----------------------------------------------------------------
// trovant ignores SIGPIPE, so a reader that went away shows up here as a failed
// write (EPIPE) rather than a signal.

struct WriteFailure {
  int os_error = 0;
  // "{description} (os error {n})".
  std::string text() const;
};
using WriteStatus = std::expected<void, WriteFailure>;

// Writes all of `text`, then flushes.
WriteStatus write_all(std::FILE* out, std::string_view text);

enum class ReportFormat : std::uint8_t { human, json };

// The human report whole, or the indented document and one "\n"; one write,
// then a flush. A failure is the write's or the flush's.
WriteStatus print_run_report(std::FILE* out, const Report& report, ReportFormat format);

// One NDJSON line: the value compactly, "\n", then a flush, all under the
// stream's lock. The first failure is returned and the later steps skipped.
WriteStatus write_json_line(std::FILE* out, const Json& value);

// The stream's terminal lines: {"report": ..., "type": "result"} and
// {"error": ..., "type": "error"}.
Json result_line_value(const Report& report);
// The same line written to `out` run by run (same bytes as
// write_json_line(out, result_line_value(report))).
WriteStatus write_result_line(std::FILE* out, const Report& report);
Json error_line_value(const ReportError& error);

}  // namespace trovant
