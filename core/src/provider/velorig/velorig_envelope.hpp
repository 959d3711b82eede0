// The runner's result envelope and the rules that turn a finished runner call
// (exit status, stdout, stderr) into its output or a classified failure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "format/json.hpp"
#include "format/record.hpp"
#include "mocks/mock_calls.hpp"
#include "transcript/conversation.hpp"
#include "transcript/usage.hpp"

namespace trovant {

// One harness run as the runner reports it.
struct VrResult {
  std::optional<Json> structured;  // output of a run started with --schema
  std::optional<bool> schema_valid;
  std::string status;  // "ok", or a failure ("timeout" among them)
  std::optional<std::string> text;
  std::string stdout_text;  // the harness's own stdout (key "stdout")
  std::string stderr_text;  // the harness's own stderr (key "stderr")
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  std::optional<Usage> usage;
  std::vector<ToolEvent> events;
  std::optional<std::string> failure_kind;  // a ProviderErrorKind name
  bool operator==(const VrResult&) const = default;
};

struct VrEnvelope {
  std::vector<VrResult> results;
  std::optional<std::string> history_file;  // only its presence matters
  bool operator==(const VrEnvelope&) const = default;
};

// What a successful runner call hands to the provider operations.
struct VelorigRunOutput {
  std::optional<Usage> usage;
  std::string text;  // untrimmed
  std::vector<ToolEvent> events;
  std::optional<std::string> session_id;
  std::optional<std::vector<MockCall>> mock_calls;  // present exactly when the call had mock files
  std::optional<std::string> history_file;
  std::optional<Json> structured;
  std::optional<bool> schema_valid;
};

// ---- readers ------------------------------------------------------------------
// Objects (unknown keys passed over, repeated keys refused, null as absent for
// optional fields) or positional arrays. Errors are the reader's messages.
Read<VrResult> read_vr_result(const NodePtr& node, ReadContext ctx);
Read<VrEnvelope> read_vr_envelope(const NodePtr& node, ReadContext ctx);
// Exactly one JSON value in the text (white space around it allowed).
Read<VrResult> visit_vr_result(std::string_view text);
Read<VrEnvelope> visit_vr_envelope(std::string_view text);
Read<VrResult> vr_result_from_value(const Json& value);
Read<VrEnvelope> vr_envelope_from_value(const Json& value);

// ---- rules ----------------------------------------------------------------------

// The last result whose status is exactly "ok".
std::optional<std::size_t> select_result(const std::vector<VrResult>& results);
// `error` when given, else `stderr` when not empty (untrimmed).
std::optional<std::string> failure_detail(const std::optional<std::string>& error, std::string_view stderr_text);
// `text` when present and not blank, else `stdout` when not blank; whole, untrimmed.
std::optional<std::string> result_text(const std::optional<std::string>& text, std::string_view stdout_text);
// The runner's `failure_kind` when given (unknown names are `other`), else
// `timeout` for the status "timeout", else no kind.
CoreError harness_failure_error(std::string_view label, std::string_view message,
                                const std::optional<std::string>& failure_kind, std::string_view status);
bool is_tool_event_kind(std::string_view kind);

// ---- errors (label "velorig", no kind) -----------------------------------------
// Builders taking the runner's stderr quote its excerpt.
CoreError output_parse_error(const ErrorOutput& stderr_output, std::string_view reader_error);
CoreError no_text_error(std::string_view harness);  // label "velorig:{harness}"
CoreError stream_no_result_error(const ErrorOutput& stderr_output);
CoreError stream_read_error(std::string_view io_error);

// ---- outcomes -------------------------------------------------------------------

// A buffered call that ran to its exit. `spy_path` is given when the call had
// mock files; the spy log is read then.
Result<VelorigRunOutput> buffered_outcome(std::string_view harness, bool has_schema,
                                          const std::filesystem::path* spy_path, const ExitStatus& status,
                                          std::string_view stdout_bytes, const ErrorOutput& stderr_output);

// A streamed call that ended without a stop: the last valid report, the tool
// events that arrived on event lines, the runner's stderr. The exit status is
// not consulted; no spy log is read here.
Result<VelorigRunOutput> stream_outcome(std::string_view harness, std::optional<VrEnvelope> report,
                                        std::vector<ToolEvent> streamed_events, const ErrorOutput& stderr_output);

}  // namespace trovant
