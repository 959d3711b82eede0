/*
 * Builds draft-07 JSON Schema values as generic Json objects, rewrites newer keywords into
 * draft-07 forms, prints schemas in a fixed key order and resolves local JSON Pointer references.
 * The small builders return fresh objects, and RecordSchema gathers properties in node_ and
 * required keys in a separate list that build() merges in. SchemaGenerator remembers each named
 * type by identity and builds its body at most once into definitions_, and root_document then runs
 * apply_draft07_rewrites over the whole document. Every walk over a schema uses keyword_holds to
 * tell schema-valued keywords from plain data, so values such as "default" are never rewritten or
 * reordered. The unevaluatedProperties rewrite relies on resolve_schema_ref and json_pointer_get
 * to follow "#/..." references.
 */
#include "format/schema.hpp"

#include <algorithm>
#include <array>

namespace trovant {

Json type_schema(std::string_view type) { return Json{{"type", type}}; }
Json string_schema() { return type_schema("string"); }
Json boolean_schema() { return type_schema("boolean"); }

namespace {
// The "minimum": 0 bound is what sets the three unsigned forms apart from int32_schema, which
// carries no bound.
Json unsigned_schema(std::string_view format) { return Json{{"type", "integer"}, {"format", format}, {"minimum", 0}}; }
}  // namespace

Json uint32_schema() { return unsigned_schema("uint32"); }
Json uint64_schema() { return unsigned_schema("uint64"); }
Json uint_schema() { return unsigned_schema("uint"); }
Json int32_schema() { return Json{{"type", "integer"}, {"format", "int32"}}; }
Json double_schema() { return Json{{"type", "number"}, {"format", "double"}}; }
Json array_schema(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }
Json map_schema(Json values) { return Json{{"type", "object"}, {"additionalProperties", std::move(values)}}; }
Json any_schema() { return Json::object(); }
Json const_string_schema(std::string_view value) { return Json{{"type", "string"}, {"const", value}}; }

std::string definition_pointer(std::string_view name) {
  std::string out = "#/definitions/";
  out += name;
  return out;
}

Json ref_schema(std::string_view name) { return Json{{"$ref", definition_pointer(name)}}; }

Json nullable(Json schema) {
  // A boolean schema and the empty any-value object are returned unchanged, so any_schema() stays
  // {} instead of being wrapped in an anyOf.
  if (schema.is_boolean() || (schema.is_object() && schema.empty())) return schema;
  if (schema.is_object()) {
    auto type = schema.find("type");
    if (type != schema.end()) {
      // A single type keeps every other keyword, e.g. uint64_schema() becomes
      // {"type":["integer","null"],"format":"uint64","minimum":0}.
      if (type->is_string()) {
        *type = Json::array({*type, "null"});
        return schema;
      }
      if (type->is_array()) {
        // A type list that already holds "null" is left as it is, so widening twice adds no
        // duplicate.
        if (std::find(type->begin(), type->end(), Json("null")) == type->end()) type->push_back("null");
        return schema;
      }
    }
  }
  // Reached for objects without "type" (a "$ref", a "oneOf" choice), for a "type" that is neither
  // a string nor a list, and for values that are not objects.
  return Json{{"anyOf", Json::array({std::move(schema), type_schema("null")})}};
}

Json with_keyword(Json schema, std::string_view key, Json value) {
  if (!schema.is_object()) schema = Json::object();  // `true` gains keywords as {}
  // Assigning through operator[] replaces any earlier value of the same keyword.
  schema[std::string(key)] = std::move(value);
  return schema;
}

Json with_description(Json schema, std::string_view text) {
  return with_keyword(std::move(schema), "description", Json(text));
}

Json with_default(Json schema, Json value) { return with_keyword(std::move(schema), "default", std::move(value)); }

// ---- records and choices ------------------------------------------------------

RecordSchema::RecordSchema() : node_{{"type", "object"}, {"properties", Json::object()}} {}

RecordSchema& RecordSchema::closed() {
  node_["additionalProperties"] = false;
  return *this;
}

RecordSchema& RecordSchema::field(std::string_view key, Json schema) {
  node_["properties"][std::string(key)] = std::move(schema);
  return *this;
}

RecordSchema& RecordSchema::required_field(std::string_view key, Json schema) {
  field(key, std::move(schema));
  // Required keys are listed in call order, which is the order "required" is printed in.
  required_.emplace_back(key);
  return *this;
}

RecordSchema& RecordSchema::tag(std::string_view key, std::string_view value) {
  field(key, const_string_schema(value));
  // Erasing before inserting at the front keeps the tag key once and first, e.g. required
  // "command", "alpha" and then tag "kind" gives ["kind","command","alpha"].
  std::erase(required_, std::string(key));
  required_.insert(required_.begin(), std::string(key));
  return *this;
}

RecordSchema& RecordSchema::description(std::string_view text) {
  node_["description"] = text;
  return *this;
}

Json RecordSchema::build() const {
  // The builder is copied, so build() can be called again, and "required" is added only to the
  // copy, only when at least one key is required.
  Json out = node_;
  if (!required_.empty()) out["required"] = required_;
  return out;
}

Json tagged_choice_schema(std::string_view description, std::vector<Json> variants) {
  return Json{{"description", description}, {"oneOf", std::move(variants)}};
}

Json untagged_choice_schema(std::string_view description, std::vector<Json> shapes) {
  return Json{{"description", description}, {"anyOf", std::move(shapes)}};
}

Json named_values_schema(std::string_view description,
                         const std::vector<std::pair<std::string_view, std::string_view>>& values) {
  Json one_of = Json::array();
  // Each name becomes a string const carrying its own description, in the order given.
  for (const auto& [name, text] : values) one_of.push_back(with_description(const_string_schema(name), text));
  return Json{{"description", description}, {"oneOf", std::move(one_of)}};
}

// ---- generator ----------------------------------------------------------------

Json SchemaGenerator::ref(const NamedSchema& type) {
  if (placed_.find(type.identity) == placed_.end()) {
    // Marked before the body is built, so a type that refers to itself
    // gets a reference instead of endless recursion.
    placed_.emplace(std::string(type.identity), std::string(type.name));
    // Building the body can call ref() again and place other types first, and a reference back to
    // this type returns at once because its identity is already recorded.
    Json body = type.body(*this);
    definitions_[std::string(type.name)] = std::move(body);
  }
  // The reference always uses the printed name, whether or not this call built the body.
  return ref_schema(type.name);
}

Json SchemaGenerator::root_document(std::string_view title, Json body) const {
  // A non-object body such as `true` is replaced by {} so the root keywords can be added to it.
  Json doc = body.is_object() ? std::move(body) : Json::object();
  if (!doc.contains("title")) doc["title"] = title;
  doc["$schema"] = kDraft07MetaSchema;
  // "definitions" is written before the rewrites run, so they reach every placed type too.
  if (!definitions_.empty()) doc["definitions"] = definitions_;
  apply_draft07_rewrites(doc);
  return doc;
}

// ---- walking subschemas ---------------------------------------------------------

namespace {

// Holds is how a keyword's value is walked: recursed into once, per list item, per map entry, or
// not at all.
enum class Holds { Schema, SchemaList, SchemaMap, Data };

// What a keyword's value is: one schema, a list of schemas, a map from names
// to schemas, or plain data.
Holds keyword_holds(std::string_view key, const Json& value) {
  static constexpr std::array<std::string_view, 9> kSingle = {"additionalItems",
                                                              "additionalProperties",
                                                              "unevaluatedProperties",
                                                              "contains",
                                                              "propertyNames",
                                                              "not",
                                                              "if",
                                                              "then",
                                                              "else"};
  static constexpr std::array<std::string_view, 4> kList = {"allOf", "anyOf", "oneOf", "prefixItems"};
  static constexpr std::array<std::string_view, 5> kMap = {"properties", "patternProperties", "dependentSchemas",
                                                           "$defs", "definitions"};
  // "items" is decided by its shape alone: a list holds one schema per position, anything else is
  // one schema.
  if (key == "items") return value.is_array() ? Holds::SchemaList : Holds::Schema;
  if (std::ranges::find(kSingle, key) != kSingle.end()) return Holds::Schema;
  // List and map keywords count only when their value has the matching shape, so a malformed
  // "properties": 5 is treated as data and never walked.
  if (std::ranges::find(kList, key) != kList.end() && value.is_array()) return Holds::SchemaList;
  if (std::ranges::find(kMap, key) != kMap.end() && value.is_object()) return Holds::SchemaMap;
  return Holds::Data;
}

void rewrite_node(Json& schema) {
  if (!schema.is_object()) return;
  auto ref = schema.find("$ref");
  // A lone "$ref" is left as it is, and only one with siblings moves, e.g.
  // {"$ref":X,"description":"Second."} becomes {"allOf":[{"$ref":X}],"description":"Second."}.
  if (ref != schema.end() && schema.size() > 1) {
    Json target = Json{{"$ref", std::move(*ref)}};
    schema.erase("$ref");
    Json& all_of = schema["allOf"];
    // An existing "allOf" list keeps its entries and the reference is appended after them, while a
    // non-list "allOf" is replaced by a fresh list.
    if (!all_of.is_array()) all_of = Json::array();
    all_of.push_back(std::move(target));
  }
  // Recursion runs after the move, so the new "allOf" is walked too, and its lone-reference entry
  // stays unchanged.
  for (auto& [key, value] : schema.items()) {
    switch (keyword_holds(key, value)) {
      case Holds::Schema: rewrite_node(value); break;
      case Holds::SchemaList:
        for (auto& item : value) rewrite_node(item);
        break;
      case Holds::SchemaMap:
        for (auto& [name, item] : value.items()) rewrite_node(item);
        break;
      case Holds::Data: break;
    }
  }
}

// Calls `visit` on every subschema of `schema` (not on `schema` itself),
// parents before their children.
template <typename Visit>
void for_each_subschema(Json& schema, const Visit& visit) {
  // The root itself is never visited, so callers handle it separately, and because parents are
  // visited first, a child's keywords are classified only after its visit has rewritten it.
  if (!schema.is_object()) return;
  for (auto& [key, value] : schema.items()) {
    switch (keyword_holds(key, value)) {
      case Holds::Schema:
        visit(value);
        for_each_subschema(value, visit);
        break;
      case Holds::SchemaList:
        for (auto& item : value) {
          visit(item);
          for_each_subschema(item, visit);
        }
        break;
      case Holds::SchemaMap:
        for (auto& [name, item] : value.items()) {
          visit(item);
          for_each_subschema(item, visit);
        }
        break;
      case Holds::Data: break;
    }
  }
}

// The property names that `schema` and the subschemas it combines with
// ("allOf", "anyOf", "oneOf", "if", "then", "else") declare, following local
// references into `root`. `seen` stops reference cycles.
void collect_declared_properties(const Json& schema, const Json& root, std::vector<const Json*>& seen,
                                 std::vector<std::string>& names) {
  // Only one level of reference is followed here, but the loops below follow further references in
  // the combined subschemas.
  const Json& node = resolve_schema_ref(schema, root);
  // `seen` compares node addresses, so a reference cycle stops the first time a node is met again.
  if (!node.is_object() || std::ranges::find(seen, &node) != seen.end()) return;
  seen.push_back(&node);
  if (auto properties = node.find("properties"); properties != node.end() && properties->is_object()) {
    for (const auto& [name, item] : properties->items()) names.push_back(name);
  }
  for (std::string_view key : {"allOf", "anyOf", "oneOf"}) {
    auto list = node.find(key);
    if (list == node.end() || !list->is_array()) continue;
    for (const auto& item : *list) collect_declared_properties(item, root, seen, names);
  }
  for (std::string_view key : {"if", "then", "else"}) {
    // "if", "then" and "else" are found by key, and values that are not objects are dropped by the
    // check above.
    if (auto item = node.find(key); item != node.end()) collect_declared_properties(*item, root, seen, names);
  }
}

void rewrite_unevaluated_properties(Json& schema, const Json& root) {
  if (!schema.is_object()) return;
  auto unevaluated = schema.find("unevaluatedProperties");
  if (unevaluated == schema.end()) return;
  // The keyword's value is kept aside, because it ends up as "additionalProperties" only when no
  // such keyword is already there.
  Json value = std::move(*unevaluated);
  schema.erase("unevaluatedProperties");
  std::vector<std::string> names;
  // Starting `seen` with the schema itself keeps a combined subschema that resolves back to this
  // node from being read twice.
  std::vector<const Json*> seen = {&schema};
  for (std::string_view key : {"allOf", "anyOf", "oneOf", "if", "then", "else"}) {
    auto it = schema.find(key);
    if (it == schema.end()) continue;
    if (it->is_array()) {
      // The node's own "properties" are not collected, since draft-07 "additionalProperties"
      // already counts them.
      for (const auto& item : *it) collect_declared_properties(item, root, seen, names);
    } else {
      collect_declared_properties(*it, root, seen, names);
    }
  }
  if (!names.empty()) {
    Json& properties = schema["properties"];
    if (!properties.is_object()) properties = Json::object();
    for (const auto& name : names) {
      // Names that are already declared keep their schemas, and only missing ones are admitted as
      // `true`; a name collected twice is added once.
      if (!properties.contains(name)) properties[name] = true;
    }
  }
  if (!schema.contains("additionalProperties")) schema["additionalProperties"] = std::move(value);
}

void rewrite_prefix_items(Json& schema) {
  if (!schema.is_object()) return;
  auto prefix = schema.find("prefixItems");
  if (prefix == schema.end() || !prefix->is_array()) return;
  Json items = std::move(*prefix);
  schema.erase("prefixItems");
  // The old "items" (the schema of the remaining items) moves to "additionalItems" before the
  // prefix list takes its key, e.g. {"prefixItems":[S,I],"items":false} becomes
  // {"items":[S,I],"additionalItems":false}.
  if (auto rest = schema.find("items"); rest != schema.end()) {
    schema["additionalItems"] = std::move(*rest);
    schema.erase("items");
  }
  schema["items"] = std::move(items);
}

OrderedJson plain(const Json& value) {
  // Json keeps object keys sorted, so the ordered copy is in byte order too.
  return OrderedJson(value);
}

OrderedJson ordered_schema(const Json& schema);

// Schema-valued members recurse, so nested schemas get the keyword order too, while data is copied
// with its keys sorted.
OrderedJson ordered_member(std::string_view key, const Json& value) {
  switch (keyword_holds(key, value)) {
    case Holds::Schema: return ordered_schema(value);
    case Holds::SchemaList: {
      OrderedJson out = OrderedJson::array();
      for (const auto& item : value) out.push_back(ordered_schema(item));
      return out;
    }
    case Holds::SchemaMap: {
      OrderedJson out = OrderedJson::object();
      // Map entries are schemas, so each one is ordered, and their names keep Json's sorted order.
      for (const auto& [name, item] : value.items()) out[name] = ordered_schema(item);
      return out;
    }
    case Holds::Data: break;
  }
  return plain(value);
}

OrderedJson ordered_schema(const Json& schema) {
  // A non-object schema such as `true` has no keys to order.
  if (!schema.is_object()) return plain(schema);
  static constexpr std::array<std::string_view, 7> kFirst = {"$id",  "$schema", "title",     "description",
                                                             "type", "format",  "properties"};
  static constexpr std::array<std::string_view, 2> kLast = {"$defs", "definitions"};
  OrderedJson out = OrderedJson::object();
  // The three loops give the fixed keys in list order, then every other keyword in Json's sorted
  // order, then "$defs" and "definitions".
  for (std::string_view key : kFirst) {
    auto it = schema.find(key);
    if (it != schema.end()) out[std::string(key)] = ordered_member(key, *it);
  }
  for (const auto& [key, value] : schema.items()) {
    if (std::ranges::find(kFirst, key) != kFirst.end() || std::ranges::find(kLast, key) != kLast.end()) continue;
    out[key] = ordered_member(key, value);
  }
  for (std::string_view key : kLast) {
    auto it = schema.find(key);
    if (it != schema.end()) out[std::string(key)] = ordered_member(key, *it);
  }
  return out;
}

}  // namespace

void rewrite_refs_with_siblings(Json& schema) { rewrite_node(schema); }

void apply_draft07_rewrites(Json& document) {
  // The property names are collected from the document before this pass
  // changes it, so the first pass reads from a copy.
  const Json original = document;
  rewrite_unevaluated_properties(document, original);
  // The walker skips the root, which is why each pass is first run on the document itself; parents
  // are rewritten before their children.
  for_each_subschema(document, [&](Json& node) { rewrite_unevaluated_properties(node, original); });
  rewrite_refs_with_siblings(document);
  rewrite_prefix_items(document);
  // Parent-first order matters here: once a node's "prefixItems" becomes a list "items", the walk
  // classifies it as a list and reaches every item.
  for_each_subschema(document, [](Json& node) { rewrite_prefix_items(node); });
}

std::string print_schema(const Json& schema) { return json_pretty(ordered_schema(schema)); }

// ---- references -------------------------------------------------------------------

const Json* json_pointer_get(const Json& root, std::string_view pointer) {
  const Json* at = &root;
  // The empty pointer names the root, and any other pointer must start with '/', so "definitions"
  // leads nowhere.
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  std::size_t start = 1;
  while (true) {
    // A token ends at the next '/' or at the end of the text, so "/definitions/" ends with the
    // empty key "".
    const std::size_t end = std::min(pointer.find('/', start), pointer.size());
    std::string token;
    for (std::size_t i = start; i < end; ++i) {
      if (pointer[i] != '~') {
        token += pointer[i];
        continue;
      }
      // Escapes are decoded after the split, so "~1" yields a '/' inside the key instead of a new
      // token, and a lone '~' at the token end leads nowhere.
      if (i + 1 >= end) return nullptr;
      const char next = pointer[++i];
      if (next == '0') {
        token += '~';
      } else if (next == '1') {
        token += '/';
      } else {
        // Any other escape, such as "~2", leads nowhere.
        return nullptr;
      }
    }
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An array index must be digits only with no leading zero (except "0" itself), so "-" and
      // "01" fail, and at most 19 digits keeps std::stoull within 64 bits.
      if (token.empty() || (token.size() > 1 && token.front() == '0') ||
          !std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; }) || token.size() > 19) {
        return nullptr;
      }
      const auto index = std::stoull(token);
      if (index >= at->size()) return nullptr;
      at = &(*at)[static_cast<std::size_t>(index)];
    } else {
      // Scalars cannot be descended into, e.g. "/definitions/A/k/x" when k is 1.
      return nullptr;
    }
    if (end >= pointer.size()) return at;
    start = end + 1;
  }
}

const Json& resolve_schema_ref(const Json& node, const Json& root) {
  if (!node.is_object()) return node;
  auto ref = node.find("$ref");
  if (ref == node.end() || !ref->is_string()) return node;
  const std::string& text = ref->get_ref<const std::string&>();
  // Only references starting with '#' are local, so "" and "other.json#/..." return the node
  // unchanged, while "#" alone resolves to the root.
  if (text.empty() || text.front() != '#') return node;
  const Json* target = json_pointer_get(root, std::string_view(text).substr(1));
  // Sibling keywords of the reference, such as a description, are not kept in the result.
  return target != nullptr ? *target : node;
}

}  // namespace trovant
