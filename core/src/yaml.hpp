// The one YAML reader: exactly one document, duplicate and merge keys
// refused, fixed resource limits, strict scalar rules. Errors carry
// " at line {}, column {}" where the position is known, never an excerpt.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node.hpp"

namespace trovant {

// Reads `text` as exactly one YAML document into a node tree. Every scalar
// becomes a NodeKind::Scalar (text as written, style, resolved tag); mappings
// keep document order; an alias shares the anchored subtree. An empty
// document gives a null scalar node.
std::expected<NodePtr, std::string> parse_yaml(std::string_view text);

// " at line {}, column {}" appended when the node's position is known.
std::string yaml_at(std::string message, const Node& node);

// Field rules for YAML read directly into a record (errors carry the position).
bool yaml_is_null(const Node& node);
std::expected<std::string, std::string> yaml_text(const Node& node);
std::expected<bool, std::string> yaml_bool(const Node& node);
std::expected<std::uint32_t, std::string> yaml_u32(const Node& node);

// Generic typing of one scalar by its own form: returns a typed node
// (Null, Bool, UInt, Int, Float or String) with the same position, or the
// non-finite message. Non-scalar nodes are returned unchanged.
std::expected<NodePtr, std::string> yaml_typed_scalar(const NodePtr& node);

// A whole YAML subtree as a generic JSON value (scalars typed as above,
// mapping keys read as text).
std::expected<nlohmann::json, std::string> yaml_to_json(const Node& node);

}  // namespace trovant
