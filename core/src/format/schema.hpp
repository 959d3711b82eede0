// JSON Schema (draft-07) building blocks for every contract the tool prints:
// the fixed field forms, record and choice bodies, a generator that places
// each named type once under "definitions", the draft-07 rewrite of a "$ref"
// with sibling keywords, and the printer with the fixed schema key order.
//
// A schema node is a plain generic JSON value (an object of keywords, or
// `true` for "any value"). Builders return fresh values; nothing here fails.
//
// Typical use, for a record `Foo` that refers to a named type `Bar`:
//
//   Json foo_schema(SchemaGenerator& gen) {
//     return RecordSchema()
//         .closed()
//         .required_field("bar", gen.ref(kBarSchema))
//         .field("note", with_description(nullable(string_schema()), "A note."))
//         .description("One foo.")
//         .build();
//   }
//   SchemaGenerator gen;
//   Json doc = gen.root_document("Foo", foo_schema(gen));  // with "definitions"
//   std::string text = print_schema(doc);                  // schema key order
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/json.hpp"

namespace trovant {

// The draft-07 meta-schema URI written as "$schema" of every root.
inline constexpr std::string_view kDraft07MetaSchema = "http://json-schema.org/draft-07/schema#";

// ---- field forms ------------------------------------------------------------

Json type_schema(std::string_view type);  // {"type": type}
Json string_schema();                     // {"type": "string"}
Json boolean_schema();                    // {"type": "boolean"}
// {"type": "integer", "format": "uint32" | "uint64" | "uint", "minimum": 0}
Json uint32_schema();
Json uint64_schema();
Json uint_schema();
// {"type": "integer", "format": "int32"} (no bound).
Json int32_schema();
// {"type": "number", "format": "double"}
Json double_schema();
// {"type": "array", "items": items}
Json array_schema(Json items);
// {"type": "object", "additionalProperties": values}: a map from names to values.
Json map_schema(Json values);
// The schema of any JSON value: an empty object (it gains keywords such as a
// description, and widening with null leaves it as it is).
Json any_schema();
// {"type": "string", "const": value}
Json const_string_schema(std::string_view value);

// "#/definitions/{name}"
std::string definition_pointer(std::string_view name);
// {"$ref": "#/definitions/{name}"}
Json ref_schema(std::string_view name);

// Widens a schema to admit null, as an optional value is read: a single
// "type" t becomes [t, "null"], a "type" list gains "null" when it lacks it,
// the any-value schema stays as it is, and anything else (a reference, a
// choice) becomes {"anyOf": [schema, {"type": "null"}]}.
Json nullable(Json schema);

// Adds one keyword (replacing an earlier value of it).
Json with_keyword(Json schema, std::string_view key, Json value);
Json with_description(Json schema, std::string_view text);
// "default" is written as the value is, keys sorted as in every generic value.
Json with_default(Json schema, Json value);

// ---- record and choice bodies -----------------------------------------------

// A record: {"type": "object", "properties": {...}} plus "required" (the
// required keys in field order, present only when some field is required),
// "additionalProperties": false for a record that refuses unknown keys, and
// the record's "description".
class RecordSchema {
 public:
  RecordSchema();
  // Refuses unknown keys.
  RecordSchema& closed();
  // A field that a reader may leave out (optional, or with a default).
  RecordSchema& field(std::string_view key, Json schema);
  // A field that must be present.
  RecordSchema& required_field(std::string_view key, Json schema);
  // The tag of one variant of a choice told apart by a key inside the record:
  // the property {"type": "string", "const": value}, required, and first in
  // "required" whatever was declared before it.
  RecordSchema& tag(std::string_view key, std::string_view value);
  RecordSchema& description(std::string_view text);
  Json build() const;

 private:
  Json node_;
  std::vector<std::string> required_;
};

// A choice told apart by a key inside the record: {"description", "oneOf":
// [one record node per variant, in declared order]}.
Json tagged_choice_schema(std::string_view description, std::vector<Json> variants);
// A choice whose shapes are tried in order: {"anyOf": [...], "description"}.
Json untagged_choice_schema(std::string_view description, std::vector<Json> shapes);
// A choice of names, each with its description: {"description", "oneOf":
// [{"type": "string", "const": name, "description": text}, ...]}.
Json named_values_schema(std::string_view description,
                         const std::vector<std::pair<std::string_view, std::string_view>>& values);

// ---- generator --------------------------------------------------------------

class SchemaGenerator;

// A type whose schema stands once under "definitions": `name` is the key it
// is printed under, `identity` recognises the type again (never printed), and
// `body` builds its schema, asking the generator for the types it refers to.
struct NamedSchema {
  std::string_view name;
  std::string_view identity;
  Json (*body)(SchemaGenerator&);
};

class SchemaGenerator {
 public:
  // The reference to the type. On the type's first use in the document its
  // body is built and placed under its name.
  Json ref(const NamedSchema& type);
  const Json& definitions() const { return definitions_; }
  // The root document: the body, "title" (when the body has none), "$schema",
  // and "definitions" holding every type placed so far (when there is one);
  // then the draft-07 rewrites over the whole document.
  Json root_document(std::string_view title, Json body) const;

 private:
  std::map<std::string, std::string, std::less<>> placed_;  // identity -> name
  Json definitions_ = Json::object();
};

// Draft-07 ignores keywords beside "$ref": every schema object that holds
// "$ref" and another keyword loses its "$ref" and gets {"$ref": ...}
// appended to its "allOf" (created when absent). Applied to every subschema,
// "definitions" included; plain data ("default", "examples", "const",
// "enum", "x-" keywords) is left alone.
void rewrite_refs_with_siblings(Json& schema);

// The three rewrites that turn newer keywords into their draft-07 forms, run
// in this order over `document` and every subschema:
// 1. "unevaluatedProperties" becomes "additionalProperties" (unless that is
//    already there), and the property names that the neighbouring "allOf",
//    "anyOf", "oneOf", "if", "then" and "else" subschemas declare (through
//    local references too) are added to "properties" as `true`, because the
//    draft-07 keyword only counts the object's own "properties";
// 2. rewrite_refs_with_siblings;
// 3. "prefixItems" becomes the list form of "items", and an "items" beside it
//    (the schema of the remaining items) becomes "additionalItems".
void apply_draft07_rewrites(Json& document);

// ---- printing ---------------------------------------------------------------

// Two-space indented text of a schema document in schema key order: "$id",
// "$schema", "title", "description", "type", "format", "properties" first
// (those present), then the other keywords in byte order, then "$defs" and
// "definitions". Maps of schemas ("properties", "definitions", ...) keep
// their names in byte order; plain data prints with its keys sorted; lists
// keep their order. No trailing line feed.
std::string print_schema(const Json& schema);

// ---- references -------------------------------------------------------------

// RFC 6901 lookup: the value `pointer` leads to inside `root`, or null when
// it leads nowhere. The empty pointer is the root itself.
const Json* json_pointer_get(const Json& root, std::string_view pointer);

// The node a local "$ref" ("#" and a JSON Pointer into `root`) stands for;
// the node itself when it holds no such "$ref" or the pointer leads nowhere.
// The target is not resolved again.
const Json& resolve_schema_ref(const Json& node, const Json& root);

}  // namespace trovant
