// One node tree for every input the record readers take: YAML documents,
// JSON text and generic JSON values. The reading flavour (record.hpp) decides
// how a scalar is typed and how each message is worded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trovant {

// 1-based line and column; 0 means the position is not known.
struct Pos {
  std::size_t line = 0;
  std::size_t column = 0;
  bool known() const { return line != 0; }
};

enum class NodeKind : std::uint8_t {
  Null,
  Bool,
  UInt,   // non-negative integer (u64)
  Int,    // negative integer (i64)
  Float,  // double
  String,
  Scalar,  // a YAML scalar whose type is settled by the reader that consumes it
  Seq,
  Map,
};

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;
// Children are shared so that a YAML alias points at its anchored subtree
// instead of copying it.
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  NodeKind kind = NodeKind::Null;
  Pos pos;
  // String value, or the YAML scalar as written (Scalar).
  std::string text;
  // YAML only: the scalar style and the explicit tag, resolved to its full
  // form ("tag:yaml.org,2002:int"); empty when untagged.
  ScalarStyle style = ScalarStyle::Plain;
  std::string tag;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
  std::vector<NodePtr> items;                        // Seq
  std::vector<std::pair<NodePtr, NodePtr>> members;  // Map, in reading order

  bool is_scalar() const { return kind != NodeKind::Seq && kind != NodeKind::Map; }
};

}  // namespace trovant
