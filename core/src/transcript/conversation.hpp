// The records of one run's conversation: who spoke, what each turn said, the
// tool events an assistant turn produced, and their rendering for prompts.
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

// ---- writers ----------------------------------------------------------------
// Generic values: object keys sorted (as every generic value).
Json role_to_value(Role role);
Json tool_event_to_value(const ToolEvent& event);
Json message_to_value(const Message& message);
Json transcript_to_value(const Transcript& transcript);

// Declaration-order values, for embedding in records written in declaration
// order (the report); keys inside `input` stay sorted.
OrderedJson tool_event_to_ordered(const ToolEvent& event);
OrderedJson message_to_ordered(const Message& message);
OrderedJson transcript_to_ordered(const Transcript& transcript);

// Text forms in declaration order: compact and indented by two spaces.
std::string write_tool_event_json(const ToolEvent& event);
std::string write_tool_event_json_pretty(const ToolEvent& event);
std::string write_message_json(const Message& message);
std::string write_message_json_pretty(const Message& message);
std::string write_transcript_json(const Transcript& transcript);
std::string write_transcript_json_pretty(const Transcript& transcript);

// ---- readers of ToolEvent ---------------------------------------------------
// Any flavour: an object (unknown keys passed over) or the positional array
// kind, name, input, output, index. For use as a field reader of larger records.
Read<ToolEvent> read_tool_event(const NodePtr& node, Ctx ctx);
Read<std::vector<ToolEvent>> read_tool_event_list(const NodePtr& node, Ctx ctx);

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
