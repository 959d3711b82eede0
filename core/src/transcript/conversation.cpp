/*
 * Describes the conversation records (role, tool event, message, transcript) once each as an enum
 * or record spec, and builds every schema, writer and reader on those specs. Writers come in two
 * shapes: write_record keeps the spec's declaration order, and converting that to Json gives the
 * generic value with sorted keys. Readers exist only for ToolEvent, in two flavours: a generic
 * JSON value, whose errors carry no position, and a JSON text node, whose errors end with a line
 * and column. render_conversation_lines turns messages into plain prompt lines.
 */
#include "transcript/conversation.hpp"

#include <fmt/format.h>

namespace trovant {

// The lowercase wire label is looked up in the same spec that reading and the schema use, so the
// three always agree.
std::string_view role_label(Role role) { return enum_label(role_values(), role); }

std::string_view role_prompt_label(Role role) {
  switch (role) {
    case Role::user: return "User";
    case Role::assistant: return "Assistant";
    case Role::system: return "System";
  }
  // Reached only for a Role holding a value outside its three enumerators; such a value is
  // labelled as the user rather than given no label.
  return "User";
}

// ---- descriptions ---------------------------------------------------------------

const EnumSpec<Role>& role_values() {
  // A function-local static is built once, on the first call, and every later call returns the
  // same object, so the Wire specializations and schema builders all share one spec.
  static const EnumSpec<Role> spec{
      "Who produced a message.",
      {{Role::user, "user", "The (real or simulated) user driving the skill."},
       {Role::assistant, "assistant", "The skill / assistant under test."},
       {Role::system, "system", "System-level framing, if a provider chooses to surface it."}}};
  return spec;
}

const RecordSpec<ToolEvent>& tool_event_record() {
  // Field order here is the output order of write_record. Absent optionals are left out, but index
  // is written even when 0, so a bare tool_result comes out as {"kind":"tool_result","index":0}. A
  // missing kind is an error, and a non-integer or negative index is refused with "expected
  // usize".
  static const RecordSpec<ToolEvent> spec{
      .name = "ToolEvent",
      .fields =
          {
              field("kind", &ToolEvent::kind)
                  .required()
                  .describe("`tool_call` (the skill invoked a tool) or `tool_result` (the observation)."),
              field("name", &ToolEvent::name)
                  .describe("Normalized tool name where knowable (e.g. `bash`, `edit_file`); `null` for\n"
                            "a `tool_result` or when the harness did not name it."),
              field("input", &ToolEvent::input)
                  .describe("Structured tool arguments (the command, the file path); `null` when none."),
              field("output", &ToolEvent::output)
                  .describe("The result/observation text, when the transcript exposed it."),
              // The index is a pointer-width count in the wire contract; a
              // reader takes a missing one as 0.
              field("index", &ToolEvent::index, as_u64("usize"))
                  .schema_as(uint_schema)
                  .describe("Position within the turn, so ordering (\"did X before Y\") is expressible.")
                  .shows_default(),
          },
      // Harnesses add keys of their own; they are passed over.
      .deny_unknown = false,
      .description =
          "One normalized tool-call / action event the skill took during a turn, lifted\n"
          "from velorig's `events` array (its `--events` output). Harness-agnostic, so\n"
          "a consumer can inspect *what the skill did* \u2014 shell commands, file edits, tool\n"
          "uses \u2014 across any harness, not just the final text. Mirrors the velorig\n"
          "action-event shape; `input` is the structured, tool-shaped args so a consumer\n"
          "can match on the command string or file path without re-parsing.",
  };
  return spec;
}

const RecordSpec<Message>& message_record() {
  // An empty events list is not written at all, so a plain turn is just
  // {"role":...,"content":...}. A non-empty list is written with each event in its own declaration
  // order.
  static const RecordSpec<Message> spec{
      .name = "Message",
      .fields =
          {
              field("role", &Message::role).required(),
              field("content", &Message::content).required(),
              field("events", &Message::events)
                  .omit_when([](const std::vector<ToolEvent>& events) { return events.empty(); })
                  .describe("The normalized tool events the skill took producing this turn (assistant\n"
                            "turns only, and only when the harness exposed a tool transcript via\n"
                            "velorig `--events`). Empty otherwise. Surfaced for post-hoc analysis\n"
                            "and streamed live for short-circuiting."),
          },
      .deny_unknown = false,
      .description = "A single turn in the conversation.",
  };
  return spec;
}

const RecordSpec<Transcript>& transcript_record() {
  // messages is required, yet an empty transcript still writes {"messages":[]} because the field
  // is never omitted.
  static const RecordSpec<Transcript> spec{
      .name = "Transcript",
      .fields = {field("messages", &Transcript::messages).required()},
      .deny_unknown = false,
      .description =
          "An ordered list of messages. Thin wrapper so the type reads clearly at call\n"
          "sites and so we can grow conversation-level helpers without churn.",
  };
  return spec;
}

// The generator is not needed here: an enum schema depends only on the label list.
Json role_schema(SchemaGenerator&) { return enum_schema(role_values()); }
Json tool_event_schema(SchemaGenerator& gen) { return record_schema(tool_event_record(), gen); }
Json message_schema(SchemaGenerator& gen) { return record_schema(message_record(), gen); }
Json transcript_schema(SchemaGenerator& gen) { return record_schema(transcript_record(), gen); }

// ---- writers ----------------------------------------------------------------

Json role_to_value(Role role) { return std::string(role_label(role)); }
// Converting to Json drops the declaration order, so the generic value's keys come out sorted,
// e.g. index first and kind later.
Json tool_event_to_value(const ToolEvent& event) { return Json(write_record(event, tool_event_record())); }
// Uses the ordered writer and then converts, so the message value and the request form share one
// field set and differ only in key order.
Json message_to_value(const Message& message) { return Json(message_to_ordered(message)); }
Json transcript_to_value(const Transcript& transcript) { return Json(write_record(transcript, transcript_record())); }
OrderedJson message_to_ordered(const Message& message) { return write_record(message, message_record()); }
// Keeps declaration order (messages, then role before content in each message), unlike
// transcript_to_value.
std::string write_transcript_json_pretty(const Transcript& transcript) {
  return json_pretty(write_record(transcript, transcript_record()));
}

// ---- readers ------------------------------------------------------------------

Read<std::vector<ToolEvent>> read_tool_event_list(const NodePtr& node, ReadContext ctx) {
  // Reading stops at the first element that fails and returns that element's error; later elements
  // are never examined.
  return Wire<std::vector<ToolEvent>>::read(node, ctx);
}
Read<ToolEvent> tool_event_from_value(const Json& value) {
  // The value flavour knows no source positions, so its errors are bare, such as "missing field
  // `kind`".
  return Wire<ToolEvent>::read(node_from_json(value), ReadContext{Flavour::JsonValue});
}
Read<std::vector<ToolEvent>> tool_event_list_from_value(const Json& value) {
  return read_tool_event_list(node_from_json(value), ReadContext{Flavour::JsonValue});
}
Read<ToolEvent> read_tool_event_json(const NodePtr& node) {
  // The text flavour appends " at line L column C" to its errors and checks the members in
  // document order.
  return Wire<ToolEvent>::read(node, ReadContext{Flavour::JsonText});
}
Read<std::vector<ToolEvent>> read_tool_event_list_json(const NodePtr& node) {
  return read_tool_event_list(node, ReadContext{Flavour::JsonText});
}

// ---- prompts ------------------------------------------------------------------

std::vector<std::string> render_conversation_lines(const std::vector<Message>& messages) {
  // One entry per message, so the reserve is exact.
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  // Content is inserted unchanged, so a multi-line message stays a single entry with embedded
  // newlines; tool events are left out.
  for (const auto& m : messages) lines.push_back(fmt::format("{}: {}", role_prompt_label(m.role), m.content));
  return lines;
}

}  // namespace trovant
