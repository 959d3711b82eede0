// The records of one run's conversation: who spoke, what each turn said, the
// tool events an assistant turn produced, and their rendering for prompts.
// Each is described once; its writer and schema come from that description.
// Only ToolEvent is ever read; the others are only written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/json.hpp"
#include "format/node.hpp"
#include "format/record.hpp"
#include "format/schema.hpp"

namespace trovant {

enum class Role : std::uint8_t { user, assistant, system };

// "user", "assistant", "system".
std::string_view role_label(Role role);
// "User", "Assistant", "System".
std::string_view role_prompt_label(Role role);

struct ToolEvent {
  std::string kind;  // "tool_call" or "tool_result"
  std::optional<std::string> name;
  std::optional<Json> input;  // any JSON value; never holds null
  std::optional<std::string> output;
  std::uint64_t index = 0;

  bool operator==(const ToolEvent&) const = default;
};

struct Message {
  Role role = Role::user;
  std::string content;
  std::vector<ToolEvent> events;

  bool operator==(const Message&) const = default;
};

struct Transcript {
  std::vector<Message> messages;

  bool operator==(const Transcript&) const = default;
};

// ---- descriptions ---------------------------------------------------------------
const EnumSpec<Role>& role_values();
// Open records: keys they do not define are passed over when read.
const RecordSpec<ToolEvent>& tool_event_record();
const RecordSpec<Message>& message_record();
const RecordSpec<Transcript>& transcript_record();

Json role_schema(SchemaGenerator& gen);
Json tool_event_schema(SchemaGenerator& gen);
Json message_schema(SchemaGenerator& gen);
Json transcript_schema(SchemaGenerator& gen);
inline constexpr NamedSchema kRoleSchema{"Role", "trovant_core::conversation::Role", role_schema};
inline constexpr NamedSchema kToolEventSchema{"ToolEvent", "trovant_core::conversation::ToolEvent", tool_event_schema};
inline constexpr NamedSchema kMessageSchema{"Message", "trovant_core::conversation::Message", message_schema};
inline constexpr NamedSchema kTranscriptSchema{"Transcript", "trovant_core::conversation::Transcript",
                                               transcript_schema};

template <>
struct Wire<Role> : EnumWire<Role, role_values, kRoleSchema> {};
template <>
struct Wire<ToolEvent> : RecordWire<ToolEvent, tool_event_record, kToolEventSchema> {};
template <>
struct Wire<Message> : RecordWire<Message, message_record, kMessageSchema> {};
template <>
struct Wire<Transcript> : RecordWire<Transcript, transcript_record, kTranscriptSchema> {};

// ---- writers ----------------------------------------------------------------
// Generic values: object keys sorted (as every generic value).
Json role_to_value(Role role);
Json tool_event_to_value(const ToolEvent& event);
Json message_to_value(const Message& message);
Json transcript_to_value(const Transcript& transcript);
// Declaration order: a provider request's conversation, compact.
OrderedJson message_to_ordered(const Message& message);
// Declaration order, indented by two spaces.
std::string write_transcript_json_pretty(const Transcript& transcript);

// ---- readers of ToolEvent ---------------------------------------------------
// An object (unknown keys passed over) or the positional array kind, name,
// input, output, index. Any flavour, for use as a field reader of larger records.
Read<std::vector<ToolEvent>> read_tool_event_list(const NodePtr& node, ReadContext ctx);

// From a generic JSON value (messages carry no position).
Read<ToolEvent> tool_event_from_value(const Json& value);
Read<std::vector<ToolEvent>> tool_event_list_from_value(const Json& value);
// From a node of a JSON text document (parse_json_node): members in document
// order, a repeated key reported, positions in messages.
Read<ToolEvent> read_tool_event_json(const NodePtr& node);
Read<std::vector<ToolEvent>> read_tool_event_list_json(const NodePtr& node);

// ---- prompts ----------------------------------------------------------------
// One "{label}: {content}" line per message; tool events are not shown.
// Callers join the lines with a single "\n".
std::vector<std::string> render_conversation_lines(const std::vector<Message>& messages);

}  // namespace trovant
