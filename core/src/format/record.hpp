// The record toolkit. One description of a record's fields drives its
// reading, its writing and its JSON Schema. Reading takes every input: YAML
// read straight into a record, YAML buffered first (tagged and shape-tried
// records, whose scalars are typed by their own form), generic JSON values and
// JSON text; the flavour decides scalar typing, member order (already fixed by
// the node tree) and the wording of messages. Writing gives the present
// fields in declaration order; the schema gives one property per field.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/node.hpp"
#include "format/schema.hpp"

namespace trovant {

enum class Flavour : std::uint8_t {
  YamlDirect,    // case files, frontmatter, the --mocks file
  YamlBuffered,  // tagged and shape-tried records inside YAML documents
  JsonValue,     // generic JSON values (--case-json, configuration layers)
  JsonText,      // JSON text read straight into a record (child replies, spy log)
};

struct ReadContext {
  Flavour flavour;
  // Set inside tagged and shape-tried records: their entries were collected
  // before the shape was known, so a too-long list reads "{n} elements in
  // sequence" in every flavour (JSON otherwise says "fewer elements in array").
  bool collected = false;
  bool yaml() const { return flavour == Flavour::YamlDirect || flavour == Flavour::YamlBuffered; }
  bool json() const { return !yaml(); }
  // The flavour a shape-tried or tagged record is read in: YAML is buffered.
  ReadContext buffered() const { return ReadContext{yaml() ? Flavour::YamlBuffered : flavour, true}; }
};

template <class T>
using Read = std::expected<T, std::string>;
// A check or a field reader answers Read<void>: success, or the error text.

// ---- message building -------------------------------------------------------

// Appends the flavour's position suffix for `node` where it is known.
std::string err_at(std::string message, const Node& node, ReadContext ctx);
// How a found value is described in "invalid type" / "invalid value" messages.
std::string unexpected_text(const Node& node, ReadContext ctx);
std::string invalid_type(const Node& node, std::string_view expected, ReadContext ctx);
std::string invalid_value(const Node& node, std::string_view expected, ReadContext ctx);
std::string invalid_length(std::size_t length, std::string_view expected, const Node& node, ReadContext ctx);
std::string missing_field(std::string_view field, const Node& node, ReadContext ctx);
std::string duplicate_field(std::string_view field, const Node& node, ReadContext ctx);
// The expected part of unknown-field/variant messages: YAML "one of a, b";
// JSON "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names, ReadContext ctx);
std::string unknown_field(std::string_view key, std::span<const std::string_view> names, const Node& node,
                          ReadContext ctx);
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names, const Node& node,
                            ReadContext ctx);
// "data did not match any variant of untagged enum {}".
std::string no_variant_matched(std::string_view type_name, const Node& node, ReadContext ctx);
// Rust-debug style quoting used in "string \"...\"".
std::string debug_quote(std::string_view text);

// ---- node views ---------------------------------------------------------------

// The node as the flavour types it: a buffered YAML scalar is typed by its own
// form (null, bool, integer, float, text); everything else is returned as is.
Read<NodePtr> typed(const NodePtr& node, ReadContext ctx);
bool is_null(const Node& node, ReadContext ctx);
// In buffered YAML, every scalar of a subtree is typed when the content is
// collected, so a non-finite float fails there; no-op for other flavours.
Read<void> check_buffered(const Node& node, ReadContext ctx);
// The text of a mapping key (YAML scalar text / JSON string), if it is one.
std::optional<std::string> key_text(const Node& key, ReadContext ctx);

// ---- primitive readers ------------------------------------------------------

Read<std::string> read_string(const NodePtr& node, ReadContext ctx, std::string_view expecting = "a string");
// Null means absent.
Read<std::optional<std::string>> read_opt_string(const NodePtr& node, ReadContext ctx,
                                                 std::string_view expecting = "a string");
Read<bool> read_bool(const NodePtr& node, ReadContext ctx);
Read<std::uint32_t> read_u32(const NodePtr& node, ReadContext ctx);
Read<std::uint64_t> read_u64(const NodePtr& node, ReadContext ctx, std::string_view expecting = "u64");
// A signed 32-bit integer; scalars are typed by their own form in every YAML
// flavour, so a text, a float (also 2.0) or an out-of-range number fails.
Read<std::int32_t> read_i32(const NodePtr& node, ReadContext ctx);
Read<double> read_f64(const NodePtr& node, ReadContext ctx);
// Any value, as a generic JSON value.
Read<nlohmann::json> read_any(const NodePtr& node, ReadContext ctx);

template <class T>
using ValueReader = std::function<Read<T>(const NodePtr&, ReadContext)>;

// A list. Direct YAML reads null as empty and refuses other non-sequences with
// "expected sequence start"; elsewhere a non-array is "invalid type ..., expected a sequence".
template <class T>
Read<std::vector<T>> read_list(const NodePtr& node, ReadContext ctx, const ValueReader<T>& element) {
  std::vector<T> out;
  NodePtr seq = node;
  if (ctx.flavour == Flavour::YamlDirect) {
    if (is_null(*node, ctx)) return out;
    // A !!binary scalar is the list of its bytes.
    if (node->kind == NodeKind::Scalar && node->tag == "tag:yaml.org,2002:binary") {
      auto bytes = typed(node, ReadContext{Flavour::YamlBuffered});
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
Read<std::map<std::string, T>> read_text_map(const NodePtr& node, ReadContext ctx, const ValueReader<T>& value) {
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
  return [expecting](const NodePtr& n, ReadContext c) { return read_string(n, c, expecting); };
}
inline ValueReader<std::optional<std::string>> as_opt_string(std::string_view expecting = "a string") {
  return [expecting](const NodePtr& n, ReadContext c) { return read_opt_string(n, c, expecting); };
}
inline ValueReader<bool> as_bool() {
  return [](const NodePtr& n, ReadContext c) { return read_bool(n, c); };
}
inline ValueReader<std::uint32_t> as_u32() {
  return [](const NodePtr& n, ReadContext c) { return read_u32(n, c); };
}
inline ValueReader<std::uint64_t> as_u64(std::string_view expecting = "u64") {
  return [expecting](const NodePtr& n, ReadContext c) { return read_u64(n, c, expecting); };
}
inline ValueReader<nlohmann::json> as_any() {
  return [](const NodePtr& n, ReadContext c) { return read_any(n, c); };
}
// Null means absent; anything else is read by `reader`.
template <class T>
ValueReader<std::optional<T>> as_opt(ValueReader<T> reader) {
  return [reader](const NodePtr& n, ReadContext c) -> Read<std::optional<T>> {
    if (is_null(*n, c)) return std::optional<T>{};
    auto v = reader(n, c);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>{std::move(*v)};
  };
}
// Null reads as the default value (an empty list, say); anything else by `reader`.
template <class T>
ValueReader<T> null_as_default(ValueReader<T> reader) {
  return [reader](const NodePtr& n, ReadContext c) -> Read<T> {
    if (is_null(*n, c)) return T{};
    return reader(n, c);
  };
}
template <class T>
ValueReader<std::vector<T>> as_list(ValueReader<T> element) {
  return [element](const NodePtr& n, ReadContext c) { return read_list<T>(n, c, element); };
}

// ---- member types -------------------------------------------------------------

// How values of a member type are read, written and shown in a schema, so a
// record's field can take all three from its member's C++ type. A
// specialisation offers any of
//   static Read<M> read(const NodePtr&, ReadContext);
//   static OrderedJson write(const M&);
//   static Json schema(SchemaGenerator&);
// Records and enumerations specialise it next to their own declaration.
template <class M>
struct Wire {};

template <class M>
concept WireReads = requires(const NodePtr& n, ReadContext c) {
  { Wire<M>::read(n, c) } -> std::same_as<Read<M>>;
};
template <class M>
concept WireWrites = requires(const M& v) {
  { Wire<M>::write(v) } -> std::same_as<OrderedJson>;
};
template <class M>
concept WireSchema = requires(SchemaGenerator& g) {
  { Wire<M>::schema(g) } -> std::same_as<Json>;
};

namespace detail {
// Scalars: written as they are.
template <class M, Read<M> (*Reader)(const NodePtr&, ReadContext), Json (*Schema)()>
struct ScalarWire {
  static Read<M> read(const NodePtr& n, ReadContext c) { return Reader(n, c); }
  static OrderedJson write(const M& v) { return OrderedJson(v); }
  static Json schema(SchemaGenerator&) { return Schema(); }
};
inline Read<std::string> read_string_default(const NodePtr& n, ReadContext c) { return read_string(n, c); }
inline Read<std::uint64_t> read_u64_default(const NodePtr& n, ReadContext c) { return read_u64(n, c); }
}  // namespace detail

template <>
struct Wire<std::string> : detail::ScalarWire<std::string, detail::read_string_default, string_schema> {};
template <>
struct Wire<bool> : detail::ScalarWire<bool, read_bool, boolean_schema> {};
template <>
struct Wire<std::uint64_t> : detail::ScalarWire<std::uint64_t, detail::read_u64_default, uint64_schema> {};
template <>
struct Wire<std::uint32_t> : detail::ScalarWire<std::uint32_t, read_u32, uint32_schema> {};
template <>
struct Wire<std::int32_t> : detail::ScalarWire<std::int32_t, read_i32, int32_schema> {};
template <>
struct Wire<double> : detail::ScalarWire<double, read_f64, double_schema> {};
// Any JSON value; its objects keep their keys sorted when written.
template <>
struct Wire<nlohmann::json> : detail::ScalarWire<nlohmann::json, read_any, any_schema> {};

template <class X>
struct Wire<std::vector<X>> {
  static Read<std::vector<X>> read(const NodePtr& n, ReadContext c)
    requires WireReads<X>
  {
    static const ValueReader<X> element = &Wire<X>::read;
    return read_list<X>(n, c, element);
  }
  static OrderedJson write(const std::vector<X>& v)
    requires WireWrites<X>
  {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : v) out.push_back(Wire<X>::write(item));
    return out;
  }
  static Json schema(SchemaGenerator& g)
    requires WireSchema<X>
  {
    return array_schema(Wire<X>::schema(g));
  }
};

// ---- enumerations -------------------------------------------------------------

// A unit enumeration written as its label: each value with its label and the
// description its schema shows ("oneOf" string constants, in this order).
template <class E>
struct EnumValue {
  E value;
  std::string_view label;
  std::string_view description;
};
template <class E>
struct EnumSpec {
  std::string_view description;
  std::vector<EnumValue<E>> values;
};
template <class E>
std::string_view enum_label(const EnumSpec<E>& spec, E value) {
  for (const auto& entry : spec.values) {
    if (entry.value == value) return entry.label;
  }
  return {};
}
template <class E>
Json enum_schema(const EnumSpec<E>& spec) {
  std::vector<std::pair<std::string_view, std::string_view>> values;
  for (const auto& entry : spec.values) values.emplace_back(entry.label, entry.description);
  return named_values_schema(spec.description, values);
}
// An enumeration that has its own description and named schema.
template <class E, const EnumSpec<E>& (*Spec)(), const NamedSchema& Named>
struct EnumWire {
  static OrderedJson write(const E& v) { return OrderedJson(std::string(enum_label(Spec(), v))); }
  static Json schema(SchemaGenerator& gen) { return gen.ref(Named); }
};

// A schema that refers to a named type, for schema_as.
inline std::function<Json(SchemaGenerator&)> ref_to(const NamedSchema& named) {
  return [&named](SchemaGenerator& gen) { return gen.ref(named); };
}

// ---- records ----------------------------------------------------------------

// One field of a record: everything its reader, its writer and its schema need.
template <class T>
struct Field {
  std::string_view name;  // the key
  // Reads the member; a field whose type gives no reader refuses.
  std::function<Read<void>(T&, const NodePtr&, ReadContext)> read;
  bool required = false;
  // Puts the member under its key into `out`, or leaves it out (an absent
  // optional). Empty for the fields of records that are only read.
  std::function<void(const T&, OrderedJson& out)> write;
  // The property's schema: that of a present value, widened to admit null
  // for an optional member, with the description and the shown default.
  std::function<Json(SchemaGenerator&)> schema;
  bool nullable = false;
  std::string_view description;
  std::optional<Json> shown_default;
};

namespace detail {
// An optional member's value type is the one inside it.
template <class M>
struct Optional : std::false_type {
  using Inner = M;
};
template <class X>
struct Optional<std::optional<X>> : std::true_type {
  using Inner = X;
};

// The property schema of a field (see Field::schema).
Json property_schema(Json schema, bool nullable, std::string_view description, const std::optional<Json>& shown);
std::function<Json(SchemaGenerator&)> plain_schema(Json (*schema)());

// The reader of a field whose type gives none: it refuses.
template <class T>
std::function<Read<void>(T&, const NodePtr&, ReadContext)> unreadable(std::string_view name) {
  return [name](T&, const NodePtr&, ReadContext) -> Read<void> {
    return std::unexpected("field `" + std::string(name) + "` has no reader");
  };
}
}  // namespace detail

// A field being declared: the member and what its type gives, which each of
// the calls below can change. Converts to the Field a RecordSpec holds.
//
//   field("index", &ToolEvent::index, as_u64("usize"))  // reader given
//       .schema_as(uint_schema)                          // schema overridden
//       .describe("Position within the turn.")
//       .shows_default()                                 // "default": 0
//
// From the member type M (optional<X>: X's forms, absent when read as null,
// left out when written while absent, its schema widened to admit null):
// the reader, the writer and the schema, where Wire<M> offers them.
template <class T, class M>
class FieldOf {
 public:
  using Value = typename detail::Optional<M>::Inner;
  // The written form of a present value (the value inside an optional).
  using Writer = OrderedJson (*)(const Value&);

  FieldOf(std::string_view name, M T::*member, ValueReader<M> reader, bool required)
      : member_(member), reader_(std::move(reader)) {
    field_.name = name;
    field_.required = required;
    field_.nullable = detail::Optional<M>::value;
    if constexpr (WireWrites<Value>) writer_ = &Wire<Value>::write;
    if constexpr (WireSchema<Value>) field_.schema = &Wire<Value>::schema;
  }

  // Must be present when read; listed under "required".
  FieldOf&& required() && {
    field_.required = true;
    return std::move(*this);
  }
  // The property's "description".
  FieldOf&& describe(std::string_view text) && {
    field_.description = text;
    return std::move(*this);
  }
  // Shows the member's initial value (of a default-built record) as the
  // property's "default".
  FieldOf&& shows_default() &&
        requires(!detail::Optional<M>::value)
  {
    field_.shown_default = Json(writer_(T{}.*member_));
    return std::move(*this);
  }
  // How a present value is written, in place of its type's form.
  FieldOf&& write_as(Writer writer) && {
    writer_ = writer;
    return std::move(*this);
  }
  // Leaves the member out when `skip` says so (an empty list, say).
  FieldOf&& omit_when(bool (*skip)(const M&)) && {
    omit_ = skip;
    return std::move(*this);
  }
  // The schema of a present value, in place of its type's (an optional
  // still widens it to admit null).
  FieldOf&& schema_as(std::function<Json(SchemaGenerator&)> schema) && {
    field_.schema = std::move(schema);
    return std::move(*this);
  }
  FieldOf&& schema_as(Json (*schema)()) && {
    field_.schema = detail::plain_schema(schema);
    return std::move(*this);
  }

  // Each call above hands the same declaration on; this ends it.
  operator Field<T>() && {
    Field<T> f = std::move(field_);
    if (reader_) {
      f.read = [member = member_, reader = std::move(reader_)](T& out, const NodePtr& node,
                                                               ReadContext ctx) -> Read<void> {
        auto v = reader(node, ctx);
        if (!v) return std::unexpected(std::move(v.error()));
        out.*member = std::move(*v);
        return {};
      };
    } else {
      f.read = detail::unreadable<T>(f.name);
    }
    if (writer_) {
      f.write = [member = member_, writer = writer_, omit = omit_, key = f.name](const T& in, OrderedJson& out) {
        const M& v = in.*member;
        if (omit && omit(v)) return;
        if constexpr (detail::Optional<M>::value) {
          if (v) out[std::string(key)] = writer(*v);
        } else {
          out[std::string(key)] = writer(v);
        }
      };
    }
    return f;
  }

 private:
  Field<T> field_;
  M T::*member_;
  ValueReader<M> reader_;
  Writer writer_ = nullptr;
  bool (*omit_)(const M&) = nullptr;
};

// A field read by the given reader.
template <class T, class M>
FieldOf<T, M> field(std::string_view name, M T::*member, ValueReader<M> reader, bool required = false) {
  return FieldOf<T, M>(name, member, std::move(reader), required);
}

namespace detail {
// Calls Wire<X>::read directly rather than through a second function object.
template <class M>
ValueReader<M> wire_reader() {
  if constexpr (Optional<M>::value) {
    using X = typename Optional<M>::Inner;
    if constexpr (WireReads<X>) {
      return [](const NodePtr& n, ReadContext c) -> Read<M> {
        if (is_null(*n, c)) return M{};
        auto v = Wire<X>::read(n, c);
        if (!v) return std::unexpected(std::move(v.error()));
        return M{std::move(*v)};
      };
    }
    return {};
  } else if constexpr (WireReads<M>) {
    return [](const NodePtr& n, ReadContext c) { return Wire<M>::read(n, c); };
  }
  return {};
}
}  // namespace detail

// A field whose reader, writer and schema all come from its member's type.
template <class T, class M>
FieldOf<T, M> field(std::string_view name, M T::*member) {
  return FieldOf<T, M>(name, member, detail::wire_reader<M>(), false);
}

namespace detail {
// What the generic reader needs of a record's description.
struct RecordShape {
  std::string_view name;
  std::vector<std::string_view> names;
  std::vector<bool> required;
  bool deny_unknown, positional, index_keys, yaml_null_is_empty;
};
// Drives the reading; `read_field(i, node)` reads field i.
Read<void> read_record_impl(const NodePtr& node, ReadContext ctx, const RecordShape& shape,
                            const std::function<Read<void>(std::size_t, const NodePtr&)>& read_field);

template <class T>
RecordShape shape_of(std::string_view name, const std::vector<Field<T>>& fields, bool deny_unknown, bool positional,
                     bool index_keys, bool yaml_null_is_empty) {
  RecordShape s{name, {}, {}, deny_unknown, positional, index_keys, yaml_null_is_empty};
  for (const auto& f : fields) {
    s.names.push_back(f.name);
    s.required.push_back(f.required);
  }
  return s;
}
}  // namespace detail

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
  // The record's schema "description". Its schema is closed
  // ("additionalProperties": false) exactly when it denies unknown keys.
  std::string_view description = {};
  // Made once from the members above, so a read allocates no field list.
  detail::RecordShape shape = detail::shape_of(name, fields, deny_unknown, positional, index_keys, yaml_null_is_empty);
};

// Reads one record. `out` starts from T{} (defaults by member initialisers).
template <class T>
Read<T> read_record(const NodePtr& node, ReadContext ctx, const RecordSpec<T>& spec, T out = T{}) {
  auto e = detail::read_record_impl(node, ctx, spec.shape,
                                    [&](std::size_t i, const NodePtr& v) { return spec.fields[i].read(out, v, ctx); });
  if (!e) return std::unexpected(std::move(e.error()));
  return out;
}

// Writes one record: its present fields in declaration order.
template <class T>
void write_fields(const T& value, const RecordSpec<T>& spec, OrderedJson& out) {
  for (const auto& f : spec.fields) {
    if (f.write) f.write(value, out);
  }
}
template <class T>
OrderedJson write_record(const T& value, const RecordSpec<T>& spec) {
  OrderedJson out = OrderedJson::object();
  write_fields(value, spec, out);
  return out;
}

// The record's schema body: its properties in field order, "required" for the
// required ones, closed when it denies unknown keys, and its description.
template <class T>
RecordSchema record_schema_builder(const RecordSpec<T>& spec, SchemaGenerator& gen) {
  RecordSchema out;
  if (spec.deny_unknown) out.closed();
  for (const auto& f : spec.fields) {
    if (!f.schema) continue;
    Json property = detail::property_schema(f.schema(gen), f.nullable, f.description, f.shown_default);
    if (f.required) {
      out.required_field(f.name, std::move(property));
    } else {
      out.field(f.name, std::move(property));
    }
  }
  if (!spec.description.empty()) out.description(spec.description);
  return out;
}
template <class T>
Json record_schema(const RecordSpec<T>& spec, SchemaGenerator& gen) {
  return record_schema_builder(spec, gen).build();
}

// A record type that has its own description and named schema: what Wire
// offers for it. `Spec` returns the description.
template <class T, const RecordSpec<T>& (*Spec)(), const NamedSchema& Named>
struct RecordWire {
  static Read<T> read(const NodePtr& n, ReadContext c) { return read_record(n, c, Spec()); }
  static OrderedJson write(const T& v) { return write_record(v, Spec()); }
  static Json schema(SchemaGenerator& gen) { return gen.ref(Named); }
};

// ---- tagged and shape-tried records ----------------------------------------

// An internally tagged record split into its tag and the other entries (a
// mapping without the tag, or the list without its first element).
struct Tagged {
  std::size_t variant = 0;
  NodePtr rest;
};
// `expecting` names the enum in type errors ("internally tagged enum Eval").
Read<Tagged> split_tagged(const NodePtr& node, ReadContext ctx, std::string_view tag_key,
                          std::span<const std::string_view> variants, std::string_view expecting);

// One alternative of a tagged choice: the tag value naming it and its record.
template <class A>
struct Arm {
  std::string_view tag;
  const RecordSpec<A>& (*spec)();
};

template <class V>
struct TaggedSpec;
// A choice told apart by a key inside the record (`type: numeric`), each
// alternative a record of its own. Its schema shows each alternative with
// its tag and the record's name as "title".
template <class... A>
struct TaggedSpec<std::variant<A...>> {
  std::string_view name;  // "internally tagged enum {name}" in messages
  std::string_view tag_key;
  std::tuple<Arm<A>...> arms;
  std::string_view description = {};
  // What a value of the wrong kind is refused against.
  std::string expecting = "internally tagged enum " + std::string(name);
};

namespace detail {
template <std::size_t I, class V, class R>
Read<V> as_alternative(R record) {
  if (!record) return std::unexpected(std::move(record.error()));
  return V(std::in_place_index<I>, std::move(*record));
}
}  // namespace detail

// The mapping (tag at any position) or the list form (tag first). Entries are
// collected before the alternative is known, so YAML is read buffered.
template <class... A>
Read<std::variant<A...>> read_tagged(const NodePtr& node, ReadContext ctx, const TaggedSpec<std::variant<A...>>& spec) {
  using V = std::variant<A...>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> Read<V> {
    const std::array<std::string_view, sizeof...(A)> tags{std::get<I>(spec.arms).tag...};
    const ReadContext c = ctx.buffered();
    auto split = split_tagged(node, c, spec.tag_key, tags, spec.expecting);
    if (!split) return std::unexpected(std::move(split.error()));
    Read<V> out = std::unexpected(std::string());
    ((split->variant == I
          ? (void)(out = detail::as_alternative<I, V>(read_record(split->rest, c, std::get<I>(spec.arms).spec())))
          : void()),
     ...);
    return out;
  }(std::index_sequence_for<A...>{});
}

// The tag first, then the alternative's present fields.
template <class... A>
OrderedJson write_tagged(const std::variant<A...>& value, const TaggedSpec<std::variant<A...>>& spec) {
  OrderedJson out = OrderedJson::object();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (value.index() != I) return;
          const auto& arm = std::get<I>(spec.arms);
          out[std::string(spec.tag_key)] = arm.tag;
          write_fields(std::get<I>(value), arm.spec(), out);
        }(),
        ...);
  }(std::index_sequence_for<A...>{});
  return out;
}

template <class... A>
Json tagged_schema(const TaggedSpec<std::variant<A...>>& spec, SchemaGenerator& gen) {
  std::vector<Json> arms;
  std::apply(
      [&](const auto&... arm) {
        (arms.push_back(with_keyword(record_schema_builder(arm.spec(), gen).tag(spec.tag_key, arm.tag).build(), "title",
                                     Json(arm.spec().name))),
         ...);
      },
      spec.arms);
  return tagged_choice_schema(spec.description, std::move(arms));
}

// A tagged choice that has its own description and named schema.
template <class V, const TaggedSpec<V>& (*Spec)(), const NamedSchema& Named>
struct TaggedWire {
  static Read<V> read(const NodePtr& n, ReadContext c) { return read_tagged(n, c, Spec()); }
  static OrderedJson write(const V& v) { return write_tagged(v, Spec()); }
  static Json schema(SchemaGenerator& gen) { return gen.ref(Named); }
};

// Tries each shape in order on the node; the first that reads wins. When none
// fits: "data did not match any variant of untagged enum {type_name}".
template <class T>
Read<T> read_untagged(const NodePtr& node, ReadContext ctx, std::string_view type_name,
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
  return reader(*node, ReadContext{Flavour::JsonText});
}
}  // namespace trovant
