/*
 * GoogleTest cases for the schema builders, record and choice bodies, the generator's single
 * placement of named types, the draft-07 rewrites, the printer's key order and JSON Pointer
 * lookup. Json equality ignores key order, so the expected values can be written in any order, and
 * only the print test checks the order of the text.
 */
#include "format/schema.hpp"

#include <gtest/gtest.h>

namespace trovant {
namespace {

TEST(SchemaForms, NullableWidening) {
  struct Case {
    Json schema;
    Json widened;
  };
  // The cases cover a single type, type lists with and without "null", wrapping a reference and a
  // choice in "anyOf", and the two any-value forms that stay unchanged.
  const Case cases[] = {
      {string_schema(), Json::parse(R"({"type":["string","null"]})")},
      {uint64_schema(), Json::parse(R"({"type":["integer","null"],"format":"uint64","minimum":0})")},
      {Json::parse(R"({"type":["array","string"]})"), Json::parse(R"({"type":["array","string","null"]})")},
      {Json::parse(R"({"type":["string","null"]})"), Json::parse(R"({"type":["string","null"]})")},
      {ref_schema("Usage"), Json::parse(R"({"anyOf":[{"$ref":"#/definitions/Usage"},{"type":"null"}]})")},
      {Json::parse(R"({"oneOf":[{"type":"string"}]})"),
       Json::parse(R"({"anyOf":[{"oneOf":[{"type":"string"}]},{"type":"null"}]})")},
      {any_schema(), Json::object()},
      {Json(true), Json(true)},
  };
  // Streaming the input's dump names the failing case in the message.
  for (const Case& c : cases) EXPECT_EQ(nullable(c.schema), c.widened) << c.schema.dump();
}

TEST(SchemaForms, RecordBody) {
  // "kind" is tagged last yet must come first in "required", and "note", added with field(), must
  // stay out of it.
  const Json record = RecordSchema()
                          .closed()
                          .field("note", nullable(string_schema()))
                          .required_field("command", array_schema(string_schema()))
                          .required_field("alpha", boolean_schema())
                          .tag("kind", "command")
                          .description("A record.")
                          .build();
  EXPECT_EQ(record, Json::parse(R"({
    "type": "object", "additionalProperties": false, "description": "A record.",
    "properties": {
      "note": {"type": ["string", "null"]},
      "command": {"type": "array", "items": {"type": "string"}},
      "alpha": {"type": "boolean"},
      "kind": {"type": "string", "const": "command"}},
    "required": ["kind", "command", "alpha"]})"));
  // Without a required field there is no "required" member, and an open
  // record has no "additionalProperties".
  EXPECT_EQ(RecordSchema().field("a", string_schema()).build(),
            Json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})"));
}

TEST(SchemaForms, Choices) {
  EXPECT_EQ(named_values_schema("V.", {{"a", "A."}, {"b", "B."}}),
            Json::parse(R"({"description":"V.","oneOf":[{"type":"string","const":"a","description":"A."},)"
                        R"({"type":"string","const":"b","description":"B."}]})"));
  EXPECT_EQ(untagged_choice_schema("U.", {string_schema()}),
            Json::parse(R"({"description":"U.","anyOf":[{"type":"string"}]})"));
  // The any-value schema gains only the description, with no "type".
  EXPECT_EQ(with_description(any_schema(), "Any."), Json::parse(R"({"description":"Any."})"));
}

// A small family: Outer refers to Inner twice and to itself.
Json inner_body(SchemaGenerator&) { return RecordSchema().field("x", string_schema()).description("In.").build(); }
// The identity differs from the printed name, and only the identity is used to recognise the type
// again.
constexpr NamedSchema kInner{"Inner", "test::Inner", inner_body};
// The forward declaration is needed because Outer's body refers to kOuter itself.
Json outer_body(SchemaGenerator& gen);
constexpr NamedSchema kOuter{"Outer", "test::Outer", outer_body};
Json outer_body(SchemaGenerator& gen) {
  // The second ref(kInner) finds Inner already placed, and ref(kOuter) inside Outer's own body
  // returns a reference without building it again.
  return RecordSchema()
      .required_field("first", gen.ref(kInner))
      .field("second", with_description(gen.ref(kInner), "Second."))
      .field("next", nullable(gen.ref(kOuter)))
      .build();
}

TEST(SchemaGenerator, PlacesEachNamedTypeOnceAndRewritesReferences) {
  SchemaGenerator gen;
  // The default holds "$ref" and "k" as plain data, which the rewrite must leave alone, while the
  // property's own "$ref" with a "default" beside it must move into "allOf".
  Json body = RecordSchema().field("outer", with_default(gen.ref(kOuter), Json{{"$ref", "data"}, {"k", 1}})).build();
  const Json doc = gen.root_document("Root", std::move(body));
  EXPECT_EQ(doc["$schema"], kDraft07MetaSchema);
  EXPECT_EQ(doc["title"], "Root");
  // Exactly two definitions shows Inner was placed once, though it is referred to twice.
  ASSERT_EQ(doc["definitions"].size(), 2u);
  EXPECT_EQ(doc["definitions"]["Outer"]["properties"]["first"], ref_schema("Inner"));
  // A reference with sibling keywords moves into "allOf", also inside definitions.
  EXPECT_EQ(doc["definitions"]["Outer"]["properties"]["second"],
            Json::parse(R"({"allOf":[{"$ref":"#/definitions/Inner"}],"description":"Second."})"));
  // nullable's "anyOf" holds a lone reference, so the rewrite leaves it unchanged.
  EXPECT_EQ(doc["definitions"]["Outer"]["properties"]["next"],
            Json::parse(R"({"anyOf":[{"$ref":"#/definitions/Outer"},{"type":"null"}]})"));
  EXPECT_EQ(doc["properties"]["outer"],
            Json::parse(R"({"allOf":[{"$ref":"#/definitions/Outer"}],"default":{"$ref":"data","k":1}})"));
}

TEST(SchemaGenerator, RootKeepsAnExistingTitleAndOmitsEmptyDefinitions) {
  SchemaGenerator gen;
  // Without any ref() call "definitions" stays empty and is left out, and the body's own title
  // wins over "Root".
  const Json doc = gen.root_document("Root", with_keyword(string_schema(), "title", "Own"));
  EXPECT_EQ(doc, Json::parse(R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"Own","type":"string"})"));
}

TEST(SchemaRewrite, AppendsToAnExistingAllOf) {
  // The "items" reference has no siblings, so only the root's "$ref" moves, appended after the
  // existing "allOf" entry.
  Json schema =
      Json::parse(R"({"$ref":"#/definitions/A","allOf":[{"type":"object"}],"items":{"$ref":"#/definitions/B"}})");
  rewrite_refs_with_siblings(schema);
  EXPECT_EQ(schema, Json::parse(R"({"allOf":[{"type":"object"},{"$ref":"#/definitions/A"}],)"
                                R"("items":{"$ref":"#/definitions/B"}})"));
}

TEST(SchemaPrint, FixedKeyOrder) {
  // The properties named "type" and "description" test that property names are printed in byte
  // order as names, not moved like keywords, while each property's schema gets the keyword order.
  const Json doc = Json::parse(R"({
    "definitions": {"B": {"type": "string", "description": "b"}, "A": {"oneOf": [{"const": "x", "type": "string", "description": "X"}]}},
    "required": ["z", "a"],
    "properties": {"type": {"minimum": 0, "format": "uint", "type": "integer", "description": "count"},
                   "description": {"additionalProperties": {"type": "string", "description": "v"}, "type": "object"}},
    "type": "object",
    "title": "T",
    "$schema": "S",
    "description": "root",
    "default": {"type": 1, "description": 2},
    "x-extra": {"type": 1, "a": 2},
    "additionalProperties": false,
    "$id": "I"
  })");
  // "default" and "x-extra" are data, so their keys print sorted, and "additionalProperties"
  // through "x-extra" keep byte order between "properties" and "definitions".
  EXPECT_EQ(print_schema(doc), R"({
  "$id": "I",
  "$schema": "S",
  "title": "T",
  "description": "root",
  "type": "object",
  "properties": {
    "description": {
      "type": "object",
      "additionalProperties": {
        "description": "v",
        "type": "string"
      }
    },
    "type": {
      "description": "count",
      "type": "integer",
      "format": "uint",
      "minimum": 0
    }
  },
  "additionalProperties": false,
  "default": {
    "description": 2,
    "type": 1
  },
  "required": [
    "z",
    "a"
  ],
  "x-extra": {
    "a": 2,
    "type": 1
  },
  "definitions": {
    "A": {
      "oneOf": [
        {
          "description": "X",
          "type": "string",
          "const": "x"
        }
      ]
    },
    "B": {
      "description": "b",
      "type": "string"
    }
  }
})");
}

TEST(SchemaPointer, Lookup) {
  // The keys "a/b", "m~n" and "" exercise both escapes and the empty token, and "list" exercises
  // array indexing.
  const Json root = Json::parse(R"({"definitions":{"A":{"k":1},"a/b":2,"m~n":3,"":4},"list":[10,11]})");
  EXPECT_EQ(json_pointer_get(root, ""), &root);
  ASSERT_NE(json_pointer_get(root, "/definitions/A"), nullptr);
  EXPECT_EQ(*json_pointer_get(root, "/definitions/A/k"), 1);
  EXPECT_EQ(*json_pointer_get(root, "/definitions/a~1b"), 2);
  EXPECT_EQ(*json_pointer_get(root, "/definitions/m~0n"), 3);
  EXPECT_EQ(*json_pointer_get(root, "/definitions/"), 4);
  EXPECT_EQ(*json_pointer_get(root, "/list/1"), 11);
  // Each of these fails for a different rule: no leading slash, a missing key, an index out of
  // range, a leading zero, "-", descending into a scalar, and an unknown escape.
  for (const char* missing :
       {"definitions", "/definitions/B", "/list/2", "/list/01", "/list/-", "/definitions/A/k/x", "/definitions/a~2b"}) {
    EXPECT_EQ(json_pointer_get(root, missing), nullptr) << missing;
  }
}

TEST(SchemaPointer, ResolveLocalReference) {
  const Json root = Json::parse(R"({"definitions":{"A":{"type":"string"}}})");
  const Json to_a = Json::parse(R"({"$ref":"#/definitions/A","description":"ignored"})");
  // Comparing addresses shows the result is the node inside root, and the sibling description
  // plays no part.
  EXPECT_EQ(&resolve_schema_ref(to_a, root), &root["definitions"]["A"]);
  // An unknown target, a non-local reference, an empty reference and a node without "$ref" each
  // return the node itself.
  for (const char* text : {R"({"$ref":"#/definitions/B"})", R"({"$ref":"other.json#/definitions/A"})", R"({"$ref":""})",
                           R"({"type":"string"})"}) {
    const Json node = Json::parse(text);
    EXPECT_EQ(&resolve_schema_ref(node, root), &node) << text;
  }
}

}  // namespace
}  // namespace trovant

namespace trovant {
namespace {

TEST(SchemaRewrite, Draft07FormsOfNewerKeywords) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  // Each case runs the full rewrite, so any interplay between the passes shows up in the result.
  const Case cases[] = {
      {"unevaluated properties become additional properties",
       R"({"type":"object","properties":{"a":{"type":"string"}},"unevaluatedProperties":false})",
       R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})"},
      // Names declared beside it (directly or through a local reference) stay admitted.
      {"properties of combined subschemas are kept",
       R"({"definitions":{"B":{"properties":{"b":{"type":"integer"}}}},)"
       R"("allOf":[{"$ref":"#/definitions/B"}],"oneOf":[{"properties":{"c":{}}}],"unevaluatedProperties":false})",
       R"({"definitions":{"B":{"properties":{"b":{"type":"integer"}}}},)"
       R"("allOf":[{"$ref":"#/definitions/B"}],"oneOf":[{"properties":{"c":{}}}],)"
       R"("properties":{"b":true,"c":true},"additionalProperties":false})"},
      {"an existing additionalProperties wins",
       R"({"additionalProperties":{"type":"string"},"unevaluatedProperties":false})",
       R"({"additionalProperties":{"type":"string"}})"},
      {"prefix items become the list form of items",
       R"({"type":"array","prefixItems":[{"type":"string"},{"type":"integer"}],"items":false})",
       R"({"type":"array","items":[{"type":"string"},{"type":"integer"}],"additionalItems":false})"},
      {"inside definitions too",
       R"({"definitions":{"P":{"prefixItems":[{"$ref":"#/definitions/P"}],"unevaluatedProperties":true}}})",
       R"({"definitions":{"P":{"items":[{"$ref":"#/definitions/P"}],"additionalProperties":true}}})"},
      {"plain data is left alone", R"({"default":{"prefixItems":[1],"unevaluatedProperties":false,"$ref":"x","k":1}})",
       R"({"default":{"prefixItems":[1],"unevaluatedProperties":false,"$ref":"x","k":1}})"},
  };
  for (const Case& c : cases) {
    Json schema = Json::parse(c.before);
    apply_draft07_rewrites(schema);
    EXPECT_EQ(schema, Json::parse(c.after)) << c.name;
  }
}

// A self-referring family must not send the property collection in circles.
TEST(SchemaRewrite, ReferenceCyclesEnd) {
  // L's "allOf" refers back to L, so the collection would loop without `seen`.
  Json schema = Json::parse(R"({"definitions":{"L":{"allOf":[{"$ref":"#/definitions/L"}],)"
                            R"("properties":{"x":{}},"unevaluatedProperties":false}}})");
  apply_draft07_rewrites(schema);
  EXPECT_EQ(schema["definitions"]["L"]["additionalProperties"], false);
  // "x" was already declared, so it keeps its {} schema instead of becoming `true`.
  EXPECT_EQ(schema["definitions"]["L"]["properties"], Json::parse(R"({"x":{}})"));
}

}  // namespace
}  // namespace trovant
