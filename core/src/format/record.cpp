/*
 * Builds the error messages, node views and primitive readers that record, list and tagged reading
 * use, and drives the generic read of one record. Each message builder composes its text and
 * passes it through err_at, which appends a position suffix chosen by the flavour. Buffered YAML
 * scalars are typed by yaml_typed_scalar before their kind is checked, while direct YAML hands
 * strings, booleans and u32 values to YAML-specific readers. read_record_impl takes a record's
 * shape and a per-index field callback and walks either the sequence form or the mapping form.
 * split_tagged separates a tag from the remaining entries so that a caller can pick an alternative
 * and read the rest as a record.
 */
#include "format/record.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "format/json.hpp"
#include "format/yaml.hpp"

namespace trovant {

std::string err_at(std::string message, const Node& node, ReadContext ctx) {
  // With an unknown position the message comes back unchanged. JsonValue gets no suffix even when
  // the position is known.
  if (!node.pos.known()) return message;
  switch (ctx.flavour) {
    case Flavour::YamlDirect:
    case Flavour::YamlBuffered: return yaml_at(std::move(message), node);
    case Flavour::JsonText: return json_at(std::move(message), node.pos);
    case Flavour::JsonValue: break;
  }
  return message;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {
std::string float_text(double d) {
  std::string s = fmt_number(d);
  // When fmt_number gives a finite value without a decimal point, such as "3", ".0" is appended to
  // give "3.0". Non-finite values keep fmt_number's text unchanged.
  if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string unexpected_text(const Node& node, ReadContext ctx) {
  const Node* n = &node;
  NodePtr holder;
  // A raw scalar is typed by its own form for the message in every flavour, so a scalar true is
  // described as boolean `true` rather than as a string. The copy into a fresh shared pointer is
  // needed because yaml_typed_scalar takes a NodePtr. holder keeps the typed node alive while n
  // points at it. If typing fails, the raw scalar is described as a string.
  if (node.kind == NodeKind::Scalar) {
    auto t = yaml_typed_scalar(std::make_shared<Node>(node));
    if (t) {
      holder = *t;
      n = holder.get();
    }
  }
  switch (n->kind) {
    // Both YAML flavours call null "unit value"; JSON flavours say "null".
    case NodeKind::Null: return ctx.yaml() ? "unit value" : "null";
    case NodeKind::Bool: return fmt::format("boolean `{}`", n->boolean ? "true" : "false");
    case NodeKind::UInt: return fmt::format("integer `{}`", n->u);
    case NodeKind::Int: return fmt::format("integer `{}`", n->i);
    case NodeKind::Float: return fmt::format("floating point `{}`", float_text(n->d));
    case NodeKind::String:
    case NodeKind::Scalar: return "string " + debug_quote(n->text);
    case NodeKind::Seq: return "sequence";
    case NodeKind::Map: return "map";
  }
  return "value";
}

std::string invalid_type(const Node& node, std::string_view expected, ReadContext ctx) {
  return err_at(fmt::format("invalid type: {}, expected {}", unexpected_text(node, ctx), expected), node, ctx);
}
std::string invalid_value(const Node& node, std::string_view expected, ReadContext ctx) {
  return err_at(fmt::format("invalid value: {}, expected {}", unexpected_text(node, ctx), expected), node, ctx);
}
std::string invalid_length(std::size_t length, std::string_view expected, const Node& node, ReadContext ctx) {
  return err_at(fmt::format("invalid length {}, expected {}", length, expected), node, ctx);
}
std::string missing_field(std::string_view field, const Node& node, ReadContext ctx) {
  return err_at(fmt::format("missing field `{}`", field), node, ctx);
}
std::string duplicate_field(std::string_view field, const Node& node, ReadContext ctx) {
  return err_at(fmt::format("duplicate field `{}`", field), node, ctx);
}

std::string expected_names(std::span<const std::string_view> names, ReadContext ctx) {
  std::string out;
  // YAML lists names unquoted whatever their count, so an empty list gives just "one of ".
  if (ctx.yaml()) {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += names[i];
    }
    return out;
  }
  // JSON wording depends on the count. For example, names a, b, c give "one of `a`, `b`, `c`".
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> names, const Node& node,
                          ReadContext ctx) {
  return err_at(fmt::format("unknown field `{}`, expected {}", key, expected_names(names, ctx)), node, ctx);
}
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names, const Node& node,
                            ReadContext ctx) {
  return err_at(fmt::format("unknown variant `{}`, expected {}", value, expected_names(names, ctx)), node, ctx);
}
std::string no_variant_matched(std::string_view type_name, const Node& node, ReadContext ctx) {
  return err_at(fmt::format("data did not match any variant of untagged enum {}", type_name), node, ctx);
}

Read<NodePtr> typed(const NodePtr& node, ReadContext ctx) {
  // Only buffered YAML types scalars here. Direct YAML scalars come back raw, so callers either
  // use the YAML-specific readers or see kind Scalar.
  if (node->kind == NodeKind::Scalar && ctx.flavour == Flavour::YamlBuffered) return yaml_typed_scalar(node);
  return node;
}

bool is_null(const Node& node, ReadContext) {
  // The null test for a raw scalar is left to yaml_is_null whatever the flavour, and the context
  // is not used.
  if (node.kind == NodeKind::Scalar) return yaml_is_null(node);
  return node.kind == NodeKind::Null;
}

Read<void> check_buffered(const Node& node, ReadContext ctx) {
  if (ctx.flavour != Flavour::YamlBuffered) return {};
  // Iterative walk: the YAML reader bounds depth, but aliases may repeat subtrees.
  std::vector<const Node*> stack{&node};
  // Items are pushed in reverse so they pop in document order, and a map's key pops before its
  // value. The first scalar that fails to type therefore decides the error.
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->kind == NodeKind::Scalar) {
      // The typed copy is discarded. Only whether typing succeeds matters here.
      auto t = yaml_typed_scalar(std::make_shared<Node>(*n));
      if (!t) return std::unexpected(t.error());
    } else if (n->kind == NodeKind::Seq) {
      for (auto it = n->items.rbegin(); it != n->items.rend(); ++it) stack.push_back(it->get());
    } else if (n->kind == NodeKind::Map) {
      for (auto it = n->members.rbegin(); it != n->members.rend(); ++it) {
        stack.push_back(it->second.get());
        stack.push_back(it->first.get());
      }
    }
  }
  return {};
}

std::optional<std::string> key_text(const Node& key, ReadContext) {
  // Any raw scalar counts as text, so outside buffered YAML a key written 1 is matched as "1".
  if (key.kind == NodeKind::String || key.kind == NodeKind::Scalar) return key.text;
  return std::nullopt;
}

Read<std::string> read_string(const NodePtr& node, ReadContext ctx, std::string_view expecting) {
  // Direct YAML takes the scalar's text through yaml_text without typing it. Buffered YAML types
  // it first, so a scalar 42 is refused there as integer `42`.
  if (ctx.flavour == Flavour::YamlDirect) return yaml_text(*node);
  auto t = typed(node, ctx);
  if (!t) return std::unexpected(t.error());
  if ((*t)->kind == NodeKind::String) return (*t)->text;
  return std::unexpected(invalid_type(**t, expecting, ctx));
}

Read<std::optional<std::string>> read_opt_string(const NodePtr& node, ReadContext ctx, std::string_view expecting) {
  // Null is tested before reading, so null reads as absent rather than failing as an invalid type.
  if (is_null(*node, ctx)) return std::optional<std::string>{};
  auto s = read_string(node, ctx, expecting);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>{std::move(*s)};
}

Read<bool> read_bool(const NodePtr& node, ReadContext ctx) {
  if (ctx.flavour == Flavour::YamlDirect) return yaml_bool(*node);
  auto t = typed(node, ctx);
  if (!t) return std::unexpected(t.error());
  if ((*t)->kind == NodeKind::Bool) return (*t)->boolean;
  return std::unexpected(invalid_type(**t, "a boolean", ctx));
}

Read<std::uint64_t> read_u64(const NodePtr& node, ReadContext ctx, std::string_view expecting) {
  // This uses typed, not typed_number, so only buffered YAML scalars are typed before the kind
  // switch.
  auto t = typed(node, ctx);
  if (!t) return std::unexpected(t.error());
  const Node& n = **t;
  switch (n.kind) {
    case NodeKind::UInt: return n.u;
    case NodeKind::Int:
      if (n.i >= 0) return static_cast<std::uint64_t>(n.i);  // written -0: the integer 0
      return std::unexpected(invalid_value(n, expecting, ctx));
    default: return std::unexpected(invalid_type(n, expecting, ctx));
  }
}

namespace {
// Numbers are typed by the scalar's own form in every YAML flavour, direct included.
Read<NodePtr> typed_number(const NodePtr& node, ReadContext ctx) {
  if (ctx.yaml() && node->kind == NodeKind::Scalar) return yaml_typed_scalar(node);
  return node;
}
}  // namespace

Read<std::int32_t> read_i32(const NodePtr& node, ReadContext ctx) {
  auto t = typed_number(node, ctx);
  if (!t) return std::unexpected(t.error());
  const NodePtr& n = *t;
  switch (n->kind) {
    case NodeKind::UInt:
      // A UInt is compared against i32 max. For example, 2147483648 is refused as an invalid
      // value.
      if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return static_cast<std::int32_t>(n->u);
      }
      return std::unexpected(invalid_value(*n, "i32", ctx));
    case NodeKind::Int:
      // An Int is compared against i32 min, so -2147483649 is refused as an invalid value.
      if (n->i >= std::numeric_limits<std::int32_t>::min()) return static_cast<std::int32_t>(n->i);
      return std::unexpected(invalid_value(*n, "i32", ctx));
    default: return std::unexpected(invalid_type(*n, "i32", ctx));
  }
}

Read<std::uint32_t> read_u32(const NodePtr& node, ReadContext ctx) {
  // Outside direct YAML the value is read as u64 and then range-checked. For example, 4294967296
  // is refused with "invalid value", and the error points at the original node.
  if (ctx.flavour == Flavour::YamlDirect) return yaml_u32(*node);
  auto v = read_u64(node, ctx, "u32");
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid_value(*node, "u32", ctx));
  }
  return static_cast<std::uint32_t>(*v);
}

Read<double> read_f64(const NodePtr& node, ReadContext ctx) {
  auto t = typed_number(node, ctx);
  if (!t) return std::unexpected(t.error());
  const NodePtr& n = *t;
  switch (n->kind) {
    // A u64 above 2^53 may lose precision in this conversion.
    case NodeKind::UInt: return static_cast<double>(n->u);
    case NodeKind::Int: return static_cast<double>(n->i);
    case NodeKind::Float: return n->d;
    default: return std::unexpected(invalid_type(*n, "f64", ctx));
  }
}

Read<nlohmann::json> read_any(const NodePtr& node, ReadContext ctx) {
  // Both YAML flavours convert through yaml_to_json; JSON nodes go through json_from_node.
  if (ctx.yaml()) return yaml_to_json(*node);
  return json_from_node(*node);
}

namespace detail {

Json property_schema(Json schema, bool nullable, std::string_view description, const std::optional<Json>& shown) {
  // The null widening comes first, so the description and the shown default wrap the widened
  // schema.
  if (nullable) schema = trovant::nullable(std::move(schema));
  if (!description.empty()) schema = with_description(std::move(schema), description);
  if (shown) schema = with_default(std::move(schema), *shown);
  return schema;
}

std::function<Json(SchemaGenerator&)> plain_schema(Json (*schema)()) {
  // The function pointer is captured by value, and the generator argument is ignored.
  return [schema](SchemaGenerator&) { return schema(); };
}

namespace {
// "1 element", "2 elements", as length messages count fields.
std::string count_of_elements(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }
}  // namespace

Read<void> read_record_impl(const NodePtr& node, ReadContext ctx, const RecordShape& shape,
                            const std::function<Read<void>(std::size_t, const NodePtr&)>& read_field) {
  const std::size_t nfields = shape.names.size();
  NodePtr n = node;
  if (ctx.flavour == Flavour::YamlDirect) {
    // For a null record in direct YAML, the first required field in declaration order is reported
    // missing. If no field is required, the read succeeds and every member keeps its initial
    // value.
    if (is_null(*node, ctx) && shape.yaml_null_is_empty) {
      for (std::size_t i = 0; i < nfields; ++i) {
        if (shape.required[i]) return std::unexpected(missing_field(shape.names[i], *node, ctx));
      }
      return {};
    }
    // Direct YAML has no sequence form: any non-null that is not a map is refused here.
    if (node->kind != NodeKind::Map) return std::unexpected(err_at("expected mapping start", *node, ctx));
  } else {
    auto t = typed(node, ctx);
    if (!t) return std::unexpected(t.error());
    n = *t;
  }

  // Fields are read by position, and absent optional fields keep their defaults. A missing
  // required field reports the count present. For example, with 3 fields and a one-element list, a
  // required field 1 gives "invalid length 1, expected struct X with 3 elements".
  if (n->kind == NodeKind::Seq && shape.positional && ctx.flavour != Flavour::YamlDirect) {
    const std::size_t len = n->items.size();
    for (std::size_t i = 0; i < nfields; ++i) {
      if (i < len) {
        if (auto e = read_field(i, n->items[i]); !e) return e;
      } else if (shape.required[i]) {
        return std::unexpected(
            invalid_length(i, fmt::format("struct {} with {}", shape.name, count_of_elements(nfields)), *n, ctx));
      }
    }
    // Extra elements are reported only after all fields have been read. A collected context always
    // says "N elements in sequence". JsonText points "trailing characters" at the first extra
    // element, and JsonValue asks for "fewer elements in array".
    if (len > nfields) {
      if (ctx.collected)
        return std::unexpected(invalid_length(len, fmt::format("{} in sequence", count_of_elements(nfields)), *n, ctx));
      switch (ctx.flavour) {
        case Flavour::JsonText: return std::unexpected(err_at("trailing characters", *n->items[nfields], ctx));
        case Flavour::JsonValue: return std::unexpected(invalid_length(len, "fewer elements in array", *n, ctx));
        default:
          return std::unexpected(
              invalid_length(len, fmt::format("{} in sequence", count_of_elements(nfields)), *n, ctx));
      }
    }
    return {};
  }
  // A sequence also ends here when the shape is not positional.
  if (n->kind != NodeKind::Map) return std::unexpected(invalid_type(*n, fmt::format("struct {}", shape.name), ctx));

  // seen records which fields were given, so that the same field can be flagged as duplicated and
  // missing required fields can be found after the loop.
  std::vector<bool> seen(nfields, false);
  for (const auto& [k, v] : n->members) {
    std::optional<std::size_t> index;
    std::string key;
    // Buffered YAML keys are typed. With index_keys, a whole-number key names the field at that
    // position, so key 1 sets field 1. An out-of-range index is refused when unknown keys are
    // denied, and otherwise skipped without checking its value. Any other kind, such as a bool,
    // float or null key, is refused as a field identifier.
    if (ctx.flavour == Flavour::YamlBuffered) {
      auto tk = typed(k, ctx);
      if (!tk) return std::unexpected(tk.error());
      const Node& kn = **tk;
      if (kn.kind == NodeKind::String) {
        key = kn.text;
      } else if (kn.kind == NodeKind::UInt && shape.index_keys) {
        if (kn.u < nfields) {
          index = static_cast<std::size_t>(kn.u);
        } else if (shape.deny_unknown) {
          return std::unexpected(invalid_value(kn, fmt::format("field index 0 <= i < {}", nfields), ctx));
        } else {
          continue;
        }
      } else {
        return std::unexpected(invalid_type(kn, "field identifier", ctx));
      }
    } else {
      auto kt = key_text(*k, ctx);
      if (!kt) return std::unexpected(invalid_type(*k, "field identifier", ctx));
      key = std::move(*kt);
    }
    if (!index) {
      // The match is a linear search by name, and the first match in declaration order wins.
      for (std::size_t i = 0; i < nfields; ++i) {
        if (shape.names[i] == key) {
          index = i;
          break;
        }
      }
    }
    if (!index) {
      if (shape.deny_unknown) return std::unexpected(unknown_field(key, shape.names, *k, ctx));
      // Unknown keys are skipped when allowed, but a buffered value is still typed throughout, so
      // a bad scalar inside it fails the read.
      if (auto e = check_buffered(*v, ctx); !e) return e;
      continue;
    }
    // Name keys and index keys share seen, so key "a" together with key 0 for the same field is a
    // duplicate.
    if (seen[*index]) return std::unexpected(duplicate_field(shape.names[*index], *k, ctx));
    seen[*index] = true;
    if (auto e = read_field(*index, v); !e) return e;
  }
  // Required fields are checked in declaration order after every member has been read, and the
  // error points at the map.
  for (std::size_t i = 0; i < nfields; ++i) {
    if (shape.required[i] && !seen[i]) return std::unexpected(missing_field(shape.names[i], *n, ctx));
  }
  return {};
}

}  // namespace detail

Read<Tagged> split_tagged(const NodePtr& node, ReadContext ctx, std::string_view tag_key,
                          std::span<const std::string_view> variants, std::string_view expecting) {
  // Finds the tag value's variant index, or gives the error message.
  auto read_tag = [&](const NodePtr& value) -> Read<std::size_t> {
    std::string text;
    if (ctx.yaml()) {
      // A byte of a !!binary scalar is an integer already: it picks the variant by index.
      if (value->kind == NodeKind::UInt) {
        if (value->u < variants.size()) return static_cast<std::size_t>(value->u);
        return std::unexpected(invalid_value(*value, fmt::format("variant index 0 <= i < {}", variants.size()), ctx));
      }
      if (value->kind != NodeKind::Scalar) return std::unexpected(invalid_type(*value, "variant identifier", ctx));
      // Typing is done only so that an untypable scalar fails here; its result is not used.
      auto t = typed(value, ctx);
      if (!t) return std::unexpected(t.error());
      // The tag is matched by its text, whatever form the scalar takes.
      text = value->text;
    } else {
      // In JSON flavours the tag must be a string node.
      if (value->kind != NodeKind::String) return std::unexpected(invalid_type(*value, "variant identifier", ctx));
      text = value->text;
    }
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == text) return i;
    }
    return std::unexpected(unknown_variant(text, variants, *value, ctx));
  };

  auto t = typed(node, ctx);
  if (!t) return std::unexpected(t.error());
  const NodePtr& n = *t;
  if (n->kind == NodeKind::Seq) {
    // In list form the tag is the first element, so an empty list is reported as a missing tag.
    if (n->items.empty()) return std::unexpected(missing_field(tag_key, *n, ctx));
    // The tag is read first; the elements after it are collected afterwards.
    auto v = read_tag(n->items.front());
    if (!v) return std::unexpected(v.error());
    // The remaining elements are checked so that typing errors surface before an alternative is
    // read.
    for (std::size_t i = 1; i < n->items.size(); ++i) {
      if (auto e = check_buffered(*n->items[i], ctx); !e) return std::unexpected(e.error());
    }
    auto rest = std::make_shared<Node>();
    rest->kind = NodeKind::Seq;
    rest->pos = n->pos;
    // The new Seq copies the child pointers, not the subtrees, and keeps the original position for
    // later messages.
    rest->items.assign(n->items.begin() + 1, n->items.end());
    return Tagged{*v, rest};
  }
  // In map form the tag may sit at any position among the members.
  if (n->kind != NodeKind::Map) return std::unexpected(invalid_type(*n, expecting, ctx));
  std::optional<std::size_t> variant;
  auto rest = std::make_shared<Node>();
  rest->kind = NodeKind::Map;
  rest->pos = n->pos;
  for (const auto& member : n->members) {
    const auto& [k, v] = member;
    // Every key is checked first, the tag key included, so a key that fails typing fails the
    // split.
    if (auto e = check_buffered(*k, ctx); !e) return std::unexpected(e.error());
    bool is_tag = false;
    if (ctx.yaml()) {
      auto tk = typed(k, ctx);
      is_tag = tk && (*tk)->kind == NodeKind::String && (*tk)->text == tag_key;
    } else {
      is_tag = k->kind == NodeKind::String && k->text == tag_key;
    }
    if (is_tag) {
      // A second tag key is refused as a duplicate, and the error points at that key.
      if (variant) return std::unexpected(duplicate_field(tag_key, *k, ctx));
      auto r = read_tag(v);
      if (!r) return std::unexpected(r.error());
      variant = *r;
      continue;
    }
    if (auto e = check_buffered(*v, ctx); !e) return std::unexpected(e.error());
    // The members other than the tag are kept in their original order.
    rest->members.push_back(member);
  }
  // A missing tag is found only after the whole map has been scanned, and the error points at the
  // map.
  if (!variant) return std::unexpected(missing_field(tag_key, *n, ctx));
  return Tagged{*variant, rest};
}

}  // namespace trovant
