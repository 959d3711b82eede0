// The one YAML reader: exactly one document, duplicate and merge keys
// refused, fixed resource limits, strict scalar rules. Errors carry
// " at line {}, column {}" where the position is known, never an excerpt.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "format/node.hpp"

namespace trovant {

// The reader's resource limits, per document. parse_yaml(text) uses these
// defaults; other values exist so that tests can reach each limit cheaply.
struct YamlLimits {
  std::uint64_t events = 1'000'000;  // scalars, aliases, comments, starts and ends
  std::uint64_t aliases = 50'000;
  std::uint64_t anchors = 50'000;
  std::uint64_t depth = 64;       // nesting of mappings and sequences
  std::uint64_t nodes = 250'000;  // scalars, mappings, sequences, aliases
  std::uint64_t scalar_bytes = kMaxTextBytes;
  std::uint64_t comment_bytes = kMaxTextBytes;
  std::uint64_t ratio_min_aliases = 100;  // aliases per anchor checked from this many aliases
  std::uint64_t aliases_per_anchor = 10;
  std::uint64_t recorded_events = 1'000'000;  // content of anchored nodes
  std::uint64_t recorded_bytes = kMaxTextBytes;
  std::uint64_t replayed_events = 1'000'000;  // events repeated through aliases in total
  std::uint64_t replay_depth = 64;            // aliases replayed inside aliases
};

// Reads `text` as exactly one YAML document into a node tree. Every scalar
// becomes a NodeKind::Scalar (text as written, style, resolved tag); mappings
// keep document order; an alias shares the anchored subtree. An empty
// document gives a null scalar node.
std::expected<NodePtr, std::string> parse_yaml(std::string_view text);
std::expected<NodePtr, std::string> parse_yaml(std::string_view text, const YamlLimits& limits);

// " at line {}, column {}" appended when the node's position is known.
std::string yaml_at(std::string message, const Node& node);

// Field rules for YAML read directly into a record (errors carry the position).
bool yaml_is_null(const Node& node);
std::expected<std::string, std::string> yaml_text(const Node& node);
std::expected<bool, std::string> yaml_bool(const Node& node);
std::expected<std::uint32_t, std::string> yaml_u32(const Node& node);

// Generic typing of one scalar by its own form: returns a typed node
// (Null, Bool, UInt, Int, Float or String; a !!binary scalar becomes a Seq of
// its bytes as UInt nodes) with the same position, or the non-finite message.
// Non-scalar nodes are returned unchanged.
std::expected<NodePtr, std::string> yaml_typed_scalar(const NodePtr& node);

// A whole YAML subtree as a generic JSON value (scalars typed as above,
// mapping keys read as text).
std::expected<nlohmann::json, std::string> yaml_to_json(const Node& node);

}  // namespace trovant
