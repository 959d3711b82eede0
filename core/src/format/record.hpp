// The record-reading toolkit. One description of a record's fields drives
// reading from every input: YAML read straight into a record, YAML buffered
// first (tagged and shape-tried records, whose scalars are typed by their own
// form), generic JSON values and JSON text. The flavour decides scalar typing,
// member order (already fixed by the node tree) and the wording of messages.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/node.hpp"

namespace trovant {

enum class Flavour : std::uint8_t {
  YamlDirect,    // case files, frontmatter, the --mocks file
  YamlBuffered,  // tagged and shape-tried records inside YAML documents
  JsonValue,     // generic JSON values (--case-json, configuration layers)
  JsonText,      // JSON text read straight into a record (child replies, spy log)
};

struct Ctx {
  Flavour flavour;
  // Set inside tagged and shape-tried records: their entries were collected
  // before the shape was known, so a too-long list reads "{n} elements in
  // sequence" in every flavour (JSON otherwise says "fewer elements in array").
  bool collected = false;
  bool yaml() const { return flavour == Flavour::YamlDirect || flavour == Flavour::YamlBuffered; }
  bool json() const { return !yaml(); }
  // The flavour a shape-tried or tagged record is read in: YAML is buffered.
  Ctx buffered() const { return Ctx{yaml() ? Flavour::YamlBuffered : flavour, true}; }
};

template <class T>
using Read = std::expected<T, std::string>;
// A field reader's answer: nothing, or the error text.
using Err = std::optional<std::string>;

// ---- message building -------------------------------------------------------

// Appends the flavour's position suffix for `node` where it is known.
std::string err_at(std::string message, const Node& node, Ctx ctx);
// How a found value is described in "invalid type" / "invalid value" messages.
std::string unexpected_text(const Node& node, Ctx ctx);
std::string invalid_type(const Node& node, std::string_view expected, Ctx ctx);
std::string invalid_value(const Node& node, std::string_view expected, Ctx ctx);
std::string invalid_length(std::size_t length, std::string_view expected, const Node& node, Ctx ctx);
std::string missing_field(std::string_view field, const Node& node, Ctx ctx);
std::string duplicate_field(std::string_view field, const Node& node, Ctx ctx);
// The expected part of unknown-field/variant messages: YAML "one of a, b";
// JSON "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names, Ctx ctx);
std::string unknown_field(std::string_view key, std::span<const std::string_view> names,
                          const Node& node, Ctx ctx);
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names,
                            const Node& node, Ctx ctx);
// "data did not match any variant of untagged enum {}".
std::string no_variant_matched(std::string_view type_name, const Node& node, Ctx ctx);
// Rust-debug style quoting used in "string \"...\"".
std::string debug_quote(std::string_view text);

// ---- node views ---------------------------------------------------------------

// The node as the flavour types it: a buffered YAML scalar is typed by its own
// form (null, bool, integer, float, text); everything else is returned as is.
Read<NodePtr> typed(const NodePtr& node, Ctx ctx);
bool is_null(const Node& node, Ctx ctx);
// In buffered YAML, every scalar of a subtree is typed when the content is
// collected, so a non-finite float fails there; no-op for other flavours.
Err check_buffered(const Node& node, Ctx ctx);
// The text of a mapping key (YAML scalar text / JSON string), if it is one.
std::optional<std::string> key_text(const Node& key, Ctx ctx);

// ---- primitive readers ------------------------------------------------------

Read<std::string> read_string(const NodePtr& node, Ctx ctx, std::string_view expecting = "a string");
// Null means absent.
Read<std::optional<std::string>> read_opt_string(const NodePtr& node, Ctx ctx,
                                                 std::string_view expecting = "a string");
Read<bool> read_bool(const NodePtr& node, Ctx ctx);
Read<std::uint32_t> read_u32(const NodePtr& node, Ctx ctx);
Read<std::uint64_t> read_u64(const NodePtr& node, Ctx ctx, std::string_view expecting = "u64");
// A signed 32-bit integer; scalars are typed by their own form in every YAML
// flavour, so a text, a float (also 2.0) or an out-of-range number fails.
Read<std::int32_t> read_i32(const NodePtr& node, Ctx ctx);
Read<double> read_f64(const NodePtr& node, Ctx ctx);
// Any value, as a generic JSON value.
Read<nlohmann::json> read_any(const NodePtr& node, Ctx ctx);
// A unit-variant enum written as one of `names` (returns the index).
Read<std::size_t> read_enum_name(const NodePtr& node, Ctx ctx, std::span<const std::string_view> names);

template <class T>
using ValueReader = std::function<Read<T>(const NodePtr&, Ctx)>;

// A list. Direct YAML reads null as empty and refuses other non-sequences with
// "expected sequence start"; elsewhere a non-array is "invalid type ..., expected a sequence".
template <class T>
Read<std::vector<T>> read_list(const NodePtr& node, Ctx ctx, const ValueReader<T>& element) {
  std::vector<T> out;
  NodePtr seq = node;
  if (ctx.flavour == Flavour::YamlDirect) {
    if (is_null(*node, ctx)) return out;
    // A !!binary scalar is the list of its bytes.
    if (node->kind == NodeKind::Scalar && node->tag == "tag:yaml.org,2002:binary") {
      auto bytes = typed(node, Ctx{Flavour::YamlBuffered});
      if (!bytes) return std::unexpected(bytes.error());
      seq = *bytes;
    }
    if (seq->kind != NodeKind::Seq) return std::unexpected(err_at("expected sequence start", *node, ctx));
  } else {
    auto t = typed(node, ctx);
    if (!t) return std::unexpected(t.error());
    if ((*t)->kind != NodeKind::Seq) return std::unexpected(invalid_type(**t, "a sequence", ctx));
    seq = *t;
  }
  out.reserve(seq->items.size());
  for (const auto& item : seq->items) {
    auto v = element(item, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// A map from text keys to values, kept in byte order of the keys. Direct YAML
// reads null as empty and refuses other non-mappings with "expected mapping
// start"; elsewhere "invalid type ..., expected a map".
template <class T>
Read<std::map<std::string, T>> read_text_map(const NodePtr& node, Ctx ctx, const ValueReader<T>& value) {
  std::map<std::string, T> out;
  if (ctx.flavour == Flavour::YamlDirect) {
    if (is_null(*node, ctx)) return out;
    if (node->kind != NodeKind::Map) return std::unexpected(err_at("expected mapping start", *node, ctx));
  } else {
    auto t = typed(node, ctx);
    if (!t) return std::unexpected(t.error());
    if ((*t)->kind != NodeKind::Map) return std::unexpected(invalid_type(**t, "a map", ctx));
  }
  for (const auto& [k, v] : node->members) {
    std::string key;
    if (ctx.flavour == Flavour::YamlBuffered) {
      auto tk = typed(k, ctx);
      if (!tk) return std::unexpected(tk.error());
      if ((*tk)->kind != NodeKind::String) return std::unexpected(invalid_type(**tk, "a string", ctx));
      key = (*tk)->text;
    } else {
      auto kt = key_text(*k, ctx);
      if (!kt) return std::unexpected(invalid_type(*k, "a string", ctx));
      key = std::move(*kt);
    }
    auto r = value(v, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    out.insert_or_assign(std::move(key), std::move(*r));
  }
  return out;
}

// Ready-made value readers, so that record declarations stay one line a field.
inline ValueReader<std::string> as_string(std::string_view expecting = "a string") {
  return [expecting](const NodePtr& n, Ctx c) { return read_string(n, c, expecting); };
}
inline ValueReader<std::optional<std::string>> as_opt_string(std::string_view expecting = "a string") {
  return [expecting](const NodePtr& n, Ctx c) { return read_opt_string(n, c, expecting); };
}
inline ValueReader<bool> as_bool() { return [](const NodePtr& n, Ctx c) { return read_bool(n, c); }; }
inline ValueReader<std::uint32_t> as_u32() { return [](const NodePtr& n, Ctx c) { return read_u32(n, c); }; }
inline ValueReader<std::uint64_t> as_u64(std::string_view expecting = "u64") {
  return [expecting](const NodePtr& n, Ctx c) { return read_u64(n, c, expecting); };
}
inline ValueReader<double> as_f64() { return [](const NodePtr& n, Ctx c) { return read_f64(n, c); }; }
inline ValueReader<nlohmann::json> as_any() { return [](const NodePtr& n, Ctx c) { return read_any(n, c); }; }
// Null means absent; anything else is read by `reader`.
template <class T>
ValueReader<std::optional<T>> as_opt(ValueReader<T> reader) {
  return [reader](const NodePtr& n, Ctx c) -> Read<std::optional<T>> {
    if (is_null(*n, c)) return std::optional<T>{};
    auto v = reader(n, c);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>{std::move(*v)};
  };
}
// Null reads as the default value (an empty list, say); anything else by `reader`.
template <class T>
ValueReader<T> null_as_default(ValueReader<T> reader) {
  return [reader](const NodePtr& n, Ctx c) -> Read<T> {
    if (is_null(*n, c)) return T{};
    return reader(n, c);
  };
}
template <class T>
ValueReader<std::vector<T>> as_list(ValueReader<T> element) {
  return [element](const NodePtr& n, Ctx c) { return read_list<T>(n, c, element); };
}

// ---- records ----------------------------------------------------------------

template <class T>
struct Field {
  std::string_view name;
  std::function<Err(T&, const NodePtr&, Ctx)> read;
  bool required = false;
};

// Field helpers: a member read by a value reader.
template <class T, class M>
Field<T> field(std::string_view name, M T::*member, ValueReader<M> reader, bool required = false) {
  return Field<T>{name,
                  [member, reader](T& out, const NodePtr& node, Ctx ctx) -> Err {
                    auto v = reader(node, ctx);
                    if (!v) return std::move(v.error());
                    out.*member = std::move(*v);
                    return std::nullopt;
                  },
                  required};
}

template <class T>
struct RecordSpec {
  std::string_view name;  // type name: "struct {name}" in messages
  std::vector<Field<T>> fields;
  bool deny_unknown = true;
  // Array form (field values by position); never in direct YAML.
  bool positional = true;
  // Buffered YAML: a whole-number key names the field at that position.
  bool index_keys = true;
  // Direct YAML: a null record reads as an empty mapping.
  bool yaml_null_is_empty = true;
};

namespace detail {
struct RecordShape {
  std::string_view name;
  std::vector<std::string_view> names;
  std::vector<bool> required;
  bool deny_unknown, positional, index_keys, yaml_null_is_empty;
};
// Drives the reading; `read_field(i, node)` reads field i.
Err read_record_impl(const NodePtr& node, Ctx ctx, const RecordShape& shape,
                     const std::function<Err(std::size_t, const NodePtr&)>& read_field);
}  // namespace detail

template <class T>
detail::RecordShape record_shape(const RecordSpec<T>& spec) {
  detail::RecordShape s{spec.name, {}, {}, spec.deny_unknown, spec.positional, spec.index_keys,
                        spec.yaml_null_is_empty};
  for (const auto& f : spec.fields) {
    s.names.push_back(f.name);
    s.required.push_back(f.required);
  }
  return s;
}

// Reads one record. `out` starts from T{} (defaults by member initialisers).
template <class T>
Read<T> read_record(const NodePtr& node, Ctx ctx, const RecordSpec<T>& spec, T out = T{}) {
  auto shape = record_shape(spec);
  Err e = detail::read_record_impl(node, ctx, shape, [&](std::size_t i, const NodePtr& v) {
    return spec.fields[i].read(out, v, ctx);
  });
  if (e) return std::unexpected(std::move(*e));
  return out;
}

// ---- tagged and shape-tried records ----------------------------------------

// An internally tagged record split into its tag and the other entries (a
// mapping without the tag, or the list without its first element).
struct Tagged {
  std::size_t variant = 0;
  NodePtr rest;
};
// `expecting` names the enum in type errors ("internally tagged enum Eval").
Read<Tagged> split_tagged(const NodePtr& node, Ctx ctx, std::string_view tag_key,
                          std::span<const std::string_view> variants, std::string_view expecting);

// Tries each shape in order on the node; the first that reads wins. When none
// fits: "data did not match any variant of untagged enum {type_name}".
template <class T>
Read<T> read_untagged(const NodePtr& node, Ctx ctx, std::string_view type_name,
                      std::initializer_list<ValueReader<T>> shapes) {
  for (const auto& shape : shapes) {
    auto r = shape(node, ctx);
    if (r) return r;
  }
  return std::unexpected(no_variant_matched(type_name, *node, ctx));
}

// Reads a whole JSON text document as one record: parse errors carry the
// JSON position; record errors carry the position of the offending node.
template <class T>
Read<T> read_json_text(std::string_view text, const ValueReader<T>& reader);

}  // namespace trovant

#include "format/json.hpp"

namespace trovant {
template <class T>
Read<T> read_json_text(std::string_view text, const ValueReader<T>& reader) {
  auto node = parse_json_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return reader(*node, Ctx{Flavour::JsonText});
}
}  // namespace trovant
