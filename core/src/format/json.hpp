// JSON reading and writing. The generic value is nlohmann::json (sorted keys,
// u64 / negative i64 / double kept apart). Our own text reader gives
// "{} at line {} column {}" positions, document-order members and a nesting
// limit; our own writers give the escaping and number forms below.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "format/node.hpp"

namespace trovant {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kJsonNestingLimit = 128;

// Appends " at line {} column {}".
std::string json_at(std::string message, Pos pos);

// JSON text into a node tree, members in document order (a repeated key is
// kept twice: the record reader reports it), with positions. Numbers: UInt
// for a non-negative integer that fits u64, Int for a negative one that fits
// i64, Float otherwise; "number out of range" when a double overflows.
// Trailing characters after the value fail ("trailing characters").
std::expected<NodePtr, std::string> parse_json_node(std::string_view text);

// Reads one JSON value from the front of `text`, stopping after it, and
// returns the node and the number of bytes consumed (for line readers that
// must tolerate trailing data).
std::expected<std::pair<NodePtr, std::size_t>, std::string> parse_json_prefix(std::string_view text);

// JSON text into a generic value: a repeated key keeps its last value.
std::expected<Json, std::string> parse_json_value(std::string_view text);

// The same, with the byte offset at which the text went wrong when it fails
// (the place the message's line and column name), for callers that read many
// overlapping texts and can learn from where one failed.
struct JsonFailure {
  std::string message;
  std::size_t offset = 0;
};
std::expected<Json, JsonFailure> parse_json_value_located(std::string_view text);

// Conversions between the generic value and the node tree. A node tree made
// from a value lists object members in ascending key order.
NodePtr node_from_json(const Json& value);
Json json_from_node(const Node& node);  // JSON-typed nodes only

// Writers. Strings are escaped as the reports need: '"', '\\', control
// characters (\b \f \n \r \t, others \u00XX), everything else as UTF-8.
// Doubles: shortest round-trip digits, a whole double keeps ".0".
std::string json_compact(const Json& value);
std::string json_compact(const OrderedJson& value);
// Two-space indentation; a value written `level` deep inside a document has
// its later lines indented as there (its first line follows its key).
std::string json_pretty(const Json& value, int level = 0);
std::string json_pretty(const OrderedJson& value, int level = 0);
std::string json_quote(std::string_view text);  // a JSON string literal

}  // namespace trovant
