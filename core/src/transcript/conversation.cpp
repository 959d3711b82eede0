#include "transcript/conversation.hpp"

#include <fmt/format.h>

namespace trovant {

std::string_view role_label(Role role) {
  switch (role) {
    case Role::user: return "user";
    case Role::assistant: return "assistant";
    case Role::system: return "system";
  }
  return "user";
}

std::string_view role_prompt_label(Role role) {
  switch (role) {
    case Role::user: return "User";
    case Role::assistant: return "Assistant";
    case Role::system: return "System";
  }
  return "User";
}

// ---- writers ----------------------------------------------------------------

OrderedJson tool_event_to_ordered(const ToolEvent& event) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = event.kind;
  if (event.name) out["name"] = *event.name;
  // Converted from the sorted generic value, so its keys stay sorted.
  if (event.input) out["input"] = OrderedJson(*event.input);
  if (event.output) out["output"] = *event.output;
  out["index"] = event.index;
  return out;
}

OrderedJson message_to_ordered(const Message& message) {
  OrderedJson out = OrderedJson::object();
  out["role"] = std::string(role_label(message.role));
  out["content"] = message.content;
  if (!message.events.empty()) {
    OrderedJson events = OrderedJson::array();
    for (const auto& e : message.events) events.push_back(tool_event_to_ordered(e));
    out["events"] = std::move(events);
  }
  return out;
}

OrderedJson transcript_to_ordered(const Transcript& transcript) {
  OrderedJson messages = OrderedJson::array();
  for (const auto& m : transcript.messages) messages.push_back(message_to_ordered(m));
  OrderedJson out = OrderedJson::object();
  out["messages"] = std::move(messages);
  return out;
}

Json role_to_value(Role role) { return std::string(role_label(role)); }
Json tool_event_to_value(const ToolEvent& event) { return Json(tool_event_to_ordered(event)); }
Json message_to_value(const Message& message) { return Json(message_to_ordered(message)); }
Json transcript_to_value(const Transcript& transcript) { return Json(transcript_to_ordered(transcript)); }

std::string write_tool_event_json(const ToolEvent& event) { return json_compact(tool_event_to_ordered(event)); }
std::string write_tool_event_json_pretty(const ToolEvent& event) {
  return json_pretty(tool_event_to_ordered(event));
}
std::string write_message_json(const Message& message) { return json_compact(message_to_ordered(message)); }
std::string write_message_json_pretty(const Message& message) { return json_pretty(message_to_ordered(message)); }
std::string write_transcript_json(const Transcript& transcript) {
  return json_compact(transcript_to_ordered(transcript));
}
std::string write_transcript_json_pretty(const Transcript& transcript) {
  return json_pretty(transcript_to_ordered(transcript));
}

// ---- readers ------------------------------------------------------------------

namespace {

const RecordSpec<ToolEvent>& tool_event_spec() {
  static const RecordSpec<ToolEvent> spec{
      .name = "ToolEvent",
      .fields =
          {
              field<ToolEvent, std::string>("kind", &ToolEvent::kind, as_string(), true),
              field<ToolEvent, std::optional<std::string>>("name", &ToolEvent::name, as_opt_string()),
              field<ToolEvent, std::optional<Json>>("input", &ToolEvent::input, as_opt(as_any())),
              field<ToolEvent, std::optional<std::string>>("output", &ToolEvent::output, as_opt_string()),
              // The index is a pointer-width count in the wire contract.
              field<ToolEvent, std::uint64_t>("index", &ToolEvent::index, as_u64("usize")),
          },
      // Harnesses add keys of their own; they are passed over.
      .deny_unknown = false,
  };
  return spec;
}

}  // namespace

Read<ToolEvent> read_tool_event(const NodePtr& node, Ctx ctx) { return read_record(node, ctx, tool_event_spec()); }

Read<std::vector<ToolEvent>> read_tool_event_list(const NodePtr& node, Ctx ctx) {
  return read_list<ToolEvent>(node, ctx, read_tool_event);
}

Read<ToolEvent> tool_event_from_value(const Json& value) {
  return read_tool_event(node_from_json(value), Ctx{Flavour::JsonValue});
}
Read<std::vector<ToolEvent>> tool_event_list_from_value(const Json& value) {
  return read_tool_event_list(node_from_json(value), Ctx{Flavour::JsonValue});
}
Read<ToolEvent> read_tool_event_json(const NodePtr& node) { return read_tool_event(node, Ctx{Flavour::JsonText}); }
Read<std::vector<ToolEvent>> read_tool_event_list_json(const NodePtr& node) {
  return read_tool_event_list(node, Ctx{Flavour::JsonText});
}

// ---- prompts ------------------------------------------------------------------

std::vector<std::string> render_conversation_lines(const std::vector<Message>& messages) {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  for (const auto& m : messages) lines.push_back(fmt::format("{}: {}", role_prompt_label(m.role), m.content));
  return lines;
}

}  // namespace trovant
