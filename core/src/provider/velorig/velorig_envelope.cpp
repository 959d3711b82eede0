/*
 * Reads the runner's JSON envelope into VrEnvelope and VrResult through record specs, and turns a
 * finished runner call into a VelorigRunOutput or a CoreError. The buffered path decodes stdout,
 * refuses more than one "ok" result and picks the last "ok" one, else the last result. A non-zero
 * exit then wins, unless the run's schema failed; otherwise the call needs an "ok" status and,
 * without a schema, a reply text, and the spy log is read when mock files were used. The streamed
 * path takes the first result of the final report and prefers events that arrived on event lines.
 * Failures tied to a harness are labelled "velorig:{harness}" and carry a kind from failure_kind
 * or a "timeout" status.
 */
#include "provider/velorig/velorig_envelope.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "provider/velorig/velorig_files.hpp"

namespace trovant {

namespace {

// Built once on first use and shared by every read afterwards.
const RecordSpec<VrResult>& vr_result_spec() {
  static const RecordSpec<VrResult> spec{
      .name = "VrResult",
      .fields =
          {
              field<VrResult, std::optional<Json>>("structured", &VrResult::structured, as_opt<Json>(as_any())),
              field<VrResult, std::optional<bool>>("schema_valid", &VrResult::schema_valid, as_opt<bool>(as_bool())),
              field<VrResult, std::string>("status", &VrResult::status, as_string(), true),
              field<VrResult, std::optional<std::string>>("text", &VrResult::text, as_opt_string()),
              field<VrResult, std::string>("stdout", &VrResult::stdout_text, as_string()),
              field<VrResult, std::string>("stderr", &VrResult::stderr_text, as_string()),
              field<VrResult, std::optional<std::string>>("error", &VrResult::error, as_opt_string()),
              field<VrResult, std::optional<std::string>>("session_id", &VrResult::session_id, as_opt_string()),
              field<VrResult, std::optional<Usage>>("usage", &VrResult::usage, as_opt<Usage>(read_usage)),
              field<VrResult, std::vector<ToolEvent>>("events", &VrResult::events,
                                                      // null reads as no events
                                                      null_as_default<std::vector<ToolEvent>>(read_tool_event_list)),
              field<VrResult, std::optional<std::string>>("failure_kind", &VrResult::failure_kind, as_opt_string()),
          },
      // The runner may report more than we read.
      .deny_unknown = false,
  };
  return spec;
}

// Unknown keys in the envelope are passed over too, as for each result.
const RecordSpec<VrEnvelope>& vr_envelope_spec() {
  static const RecordSpec<VrEnvelope> spec{
      .name = "VrEnvelope",
      .fields =
          {
              field<VrEnvelope, std::vector<VrResult>>("results", &VrEnvelope::results,
                                                       as_list<VrResult>(read_vr_result), true),
              field<VrEnvelope, std::optional<std::string>>("history_file", &VrEnvelope::history_file, as_opt_string()),
          },
      .deny_unknown = false,
  };
  return spec;
}

// Drops every event whose kind is neither tool_call nor tool_result, keeping the rest in order.
std::vector<ToolEvent> tool_events_only(std::vector<ToolEvent> events) {
  std::erase_if(events, [](const ToolEvent& e) { return !is_tool_event_kind(e.kind); });
  return events;
}

// For harness "codex" this gives "velorig:codex".
std::string label_for(std::string_view harness) { return fmt::format("velorig:{}", harness); }

// The shared failed-status rule of both call forms.
CoreError failed_status_error(std::string_view harness, const VrResult& result) {
  std::optional<std::string> error;
  // An empty error string counts as none, so stderr is used in its place.
  if (result.error && !result.error->empty()) error = result.error;
  // With neither an error nor stderr, a "timeout" status gives the detail "status `timeout`".
  std::string detail = failure_detail(error, result.stderr_text).value_or(fmt::format("status `{}`", result.status));
  return harness_failure_error(label_for(harness), fmt::format("harness run failed: {}", bounded_excerpt(detail)),
                               result.failure_kind, result.status);
}

// Moves usage, session id and structured output out of `chosen`, which must not be read for them
// afterwards; mock_calls stay for the caller to set.
VelorigRunOutput output_of(VrResult& chosen, std::string reply, std::vector<ToolEvent> events,
                           std::optional<std::string> history_file) {
  VelorigRunOutput out;
  out.usage = std::move(chosen.usage);
  out.text = std::move(reply);
  out.events = std::move(events);
  out.session_id = std::move(chosen.session_id);
  out.history_file = std::move(history_file);
  out.structured = std::move(chosen.structured);
  out.schema_valid = chosen.schema_valid;
  return out;
}

}  // namespace

// ---- readers ------------------------------------------------------------------

Read<VrResult> read_vr_result(const NodePtr& node, ReadContext ctx) { return read_record(node, ctx, vr_result_spec()); }
Read<VrEnvelope> read_vr_envelope(const NodePtr& node, ReadContext ctx) {
  return read_record(node, ctx, vr_envelope_spec());
}

// The text must hold exactly one JSON value, or the reader's error comes back.
Read<VrResult> visit_vr_result(std::string_view text) { return read_json_text<VrResult>(text, read_vr_result); }
Read<VrEnvelope> visit_vr_envelope(std::string_view text) { return read_json_text<VrEnvelope>(text, read_vr_envelope); }

// Reads an already parsed Json value, so no text decoding or trimming is involved.
Read<VrResult> vr_result_from_value(const Json& value) {
  return read_vr_result(node_from_json(value), ReadContext{Flavour::JsonValue});
}
Read<VrEnvelope> vr_envelope_from_value(const Json& value) {
  return read_vr_envelope(node_from_json(value), ReadContext{Flavour::JsonValue});
}

// ---- rules ----------------------------------------------------------------------

std::optional<std::size_t> select_result(const std::vector<VrResult>& results) {
  // Counting down with i-- > 0 gives no pass for an empty vector; statuses ["ok", "failed", "ok"]
  // select index 2.
  for (std::size_t i = results.size(); i-- > 0;) {
    if (results[i].status == "ok") return i;
  }
  return std::nullopt;
}

std::optional<std::string> failure_detail(const std::optional<std::string>& error, std::string_view stderr_text) {
  // An empty error string is still returned here; dropping empty errors is up to the caller.
  if (error) return error;
  if (!stderr_text.empty()) return std::string(stderr_text);
  return std::nullopt;
}

std::optional<std::string> result_text(const std::optional<std::string>& text, std::string_view stdout_text) {
  // Blank text counts as absent, so a whitespace-only text falls through to stdout.
  if (text && !is_blank(*text)) return text;
  if (!is_blank(stdout_text)) return std::string(stdout_text);
  return std::nullopt;
}

CoreError harness_failure_error(std::string_view label, std::string_view message,
                                const std::optional<std::string>& failure_kind, std::string_view status) {
  // An empty failure_kind is treated like an absent one.
  if (failure_kind && !failure_kind->empty()) {
    return provider_error_kind(label, message, parse_provider_error_kind(*failure_kind));
  }
  // Only without a failure_kind does a "timeout" status set the timeout kind.
  if (status == "timeout") return provider_error_kind(label, message, ProviderErrorKind::timeout);
  return provider_error(label, message);
}

bool is_tool_event_kind(std::string_view kind) { return kind == "tool_call" || kind == "tool_result"; }

// ---- errors ---------------------------------------------------------------------

CoreError output_parse_error(const ErrorOutput& stderr_output, std::string_view reader_error) {
  // Labelled "velorig" alone, since no harness result could be read.
  return provider_error("velorig", fmt::format("could not parse velorig output: {}; stderr: {}",
                                               bounded_excerpt(reader_error), stderr_output.excerpt()));
}

CoreError no_text_error(std::string_view harness) {
  return provider_error(label_for(harness), "harness produced neither extractable text nor stdout");
}

CoreError stream_no_result_error(const ErrorOutput& stderr_output) {
  return provider_error("velorig",
                        fmt::format("velorig stream produced no result; stderr: {}", stderr_output.excerpt()));
}

CoreError stream_read_error(std::string_view io_error) {
  return provider_error("velorig", fmt::format("could not read stream: {}", io_error));
}

// ---- outcomes -------------------------------------------------------------------

Result<VelorigRunOutput> buffered_outcome(std::string_view harness, bool has_schema,
                                          const std::filesystem::path* spy_path, const ExitStatus& status,
                                          std::string_view stdout_bytes, const ErrorOutput& stderr_output) {
  // Valid output (the usual case) is read where it lies, not copied.
  std::string decoded;
  std::string_view out_text = stdout_bytes;
  // `decoded` holds the lossy copy for the rest of the function, so the view stays valid.
  if (!is_valid_utf8(out_text)) out_text = decoded = utf8_lossy(out_text);
  // White space around the envelope is trimmed before it is read.
  auto envelope = visit_vr_envelope(trim_ws(out_text));
  if (!envelope) return std::unexpected(output_parse_error(stderr_output, envelope.error()));

  auto& results = envelope->results;
  // More than one "ok" result is refused before any result is chosen, e.g. statuses ["ok", "ok"].
  if (std::ranges::count(results, std::string_view("ok"), &VrResult::status) > 1) {
    return std::unexpected(
        provider_error("velorig", "multiple successful results cannot be consumed as a single verdict"));
  }
  // Checked before indexing, since select_result's fallback uses size() - 1.
  if (results.empty()) return std::unexpected(provider_error("velorig", "velorig returned no results"));
  // With no "ok" result the last one is taken, e.g. ["failed", "timeout"] picks "timeout", which
  // the checks below then report.
  VrResult& chosen = results[select_result(results).value_or(results.size() - 1)];

  // A schema run whose output failed its schema exits non-zero by design; its
  // status and reply settle it instead.
  const bool schema_failed = has_schema && chosen.schema_valid == false;
  if (!status.success() && !schema_failed) {
    // Here an error is taken whenever present, even if empty; stderr is used only when it is
    // absent.
    const std::string& detail = chosen.error ? *chosen.error : chosen.stderr_text;
    return std::unexpected(harness_failure_error(
        label_for(harness),
        fmt::format("velorig exited with {}; {}", exit_status_text(status), bounded_excerpt(detail)),
        chosen.failure_kind, chosen.status));
  }
  // Even after a clean exit, the chosen result's own status must be "ok".
  if (chosen.status != "ok") return std::unexpected(failed_status_error(harness, chosen));

  std::string reply;
  if (auto text = result_text(chosen.text, chosen.stdout_text)) {
    reply = std::move(*text);
  } else if (!has_schema) {
    return std::unexpected(no_text_error(harness));
  }

  std::optional<std::vector<MockCall>> calls;
  // The spy log is read only after the run has succeeded, and a failure to read it fails the call.
  if (spy_path != nullptr) {
    auto read = read_spy_log(*spy_path);
    if (!read) return std::unexpected(std::move(read.error()));
    calls = std::move(*read);
  }

  auto events = tool_events_only(std::move(chosen.events));
  VelorigRunOutput out = output_of(chosen, std::move(reply), std::move(events), std::move(envelope->history_file));
  // Left absent when the call had no spy log, as opposed to an empty list of calls.
  out.mock_calls = std::move(calls);
  return out;
}

Result<VelorigRunOutput> stream_outcome(std::string_view harness, std::optional<VrEnvelope> report,
                                        std::vector<ToolEvent> streamed_events, const ErrorOutput& stderr_output) {
  // No valid report line arrived, so the runner's stderr is quoted instead.
  if (!report) return std::unexpected(stream_no_result_error(stderr_output));
  if (report->results.empty()) return std::unexpected(provider_error("velorig", "velorig returned no results"));
  // A stream reports one run: its first result counts, whatever follows.
  VrResult& chosen = report->results.front();
  // Only the first result's status counts for a stream.
  if (chosen.status != "ok") return std::unexpected(failed_status_error(harness, chosen));
  auto reply = result_text(chosen.text, chosen.stdout_text);
  // Unlike a buffered schema call, a stream always needs a reply text.
  if (!reply) return std::unexpected(no_text_error(harness));
  // Events from event lines are used as they arrived; only when none came are the report's events
  // filtered and used.
  auto events = streamed_events.empty() ? tool_events_only(std::move(chosen.events)) : std::move(streamed_events);
  return output_of(chosen, std::move(*reply), std::move(events), std::move(report->history_file));
}

}  // namespace trovant
