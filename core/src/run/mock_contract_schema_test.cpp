/*
 * Pins the schema of mock declarations in the test-case document and of recorded mock calls in the
 * report document. On the case side, MockDecl is closed and requires only match. A field predicate
 * is either a bare string or an explicit spec, and a stub is either a StubOutput or a non-empty
 * list of StubResponse items. On the report side, MockCall stays an open object with a nullable
 * rule index, and its printed schema is checked to list properties in byte order.
 */
#include <string>

#include <gtest/gtest.h>

#include "format/schema_test_pins.hpp"
#include "mocks/mock_schema.hpp"
#include "run/contract_schema.hpp"

namespace trovant {
namespace {

using testing_pins::expect_pins;

TEST(MockSchema, DeclarationFamilyInTheCaseDocument) {
  const Json doc = test_case_root_schema();
  // A stub may be null. A FieldPredicate tries the bare-string form first (anyOf 0) and the
  // explicit spec second. The list form of StubSpec is anyOf index 2 and needs at least one
  // response.
  expect_pins(doc, {
                       {"/definitions/MockDecl/additionalProperties", "false"},
                       {"/definitions/MockDecl/required", R"(["match"])"},
                       {"/definitions/MockDecl/properties/match", R"({"$ref":"#/definitions/MockMatch"})"},
                       {"/definitions/MockDecl/properties/stub/anyOf",
                        R"([{"$ref":"#/definitions/StubSpec"},{"type":"null"}])"},
                       {"/definitions/MockMatch/properties/input/type", R"("object")"},
                       {"/definitions/MockMatch/properties/input/additionalProperties",
                        R"({"$ref":"#/definitions/FieldPredicate"})"},
                       {"/definitions/FieldPredicateSpec/properties/equals", R"({"type":["string","null"]})"},
                       {"/definitions/FieldPredicateSpec/properties/contains", R"({"type":["string","null"]})"},
                       {"/definitions/FieldPredicate/anyOf",
                        R"([{"type":"string","description":"Bare-string shorthand: the field must equal this exactly."},
           {"description":"The explicit form; every given key must hold.",
            "allOf":[{"$ref":"#/definitions/FieldPredicateSpec"}]}])"},
                       {"/definitions/StubSpec/anyOf/1", R"({"$ref":"#/definitions/StubOutput"})"},
                       {"/definitions/StubSpec/anyOf/2/items", R"({"$ref":"#/definitions/StubResponse"})"},
                       {"/definitions/StubSpec/anyOf/2/minItems", "1"},
                       {"/definitions/DenySpec/anyOf", R"([{"type":"string"},{"$ref":"#/definitions/DenyMessage"}])"},
                       {"/definitions/StubOutput/properties/exit_code",
                        R"({"type":"integer","format":"int32","default":0,
           "description":"Non-zero fakes a failing command. Default 0."})"},
                       {"/definitions/StubOutput/required", R"(["output"])"},
                   });
  const Json& definitions = doc["definitions"];
  // A rewrite holds only its description: any JSON value is admitted.
  EXPECT_EQ(definitions["MockDecl"]["properties"]["rewrite"].size(), 1u);
  // Neither MockMatch nor FieldPredicateSpec lists any required key, so every match or predicate
  // key is optional.
  EXPECT_FALSE(definitions["MockMatch"].contains("required"));
  EXPECT_FALSE(definitions["FieldPredicateSpec"].contains("required"));
  // The input map under match carries no default, unlike StubOutput's exit_code, which defaults to
  // 0.
  EXPECT_FALSE(definitions["MockMatch"]["properties"]["input"].contains("default"));
  // The response list is bounded by minItems only; a string-length bound must not leak onto the
  // array arm.
  EXPECT_FALSE(definitions["StubSpec"]["anyOf"][2].contains("minLength"));
}

TEST(MockSchema, RecordedCallInTheReportDocument) {
  const Json doc = report_root_schema();
  const Json& call = doc["definitions"]["MockCall"];
  // MockCall is an output record, so additionalProperties stays unset, and only action is
  // required.
  EXPECT_FALSE(call.contains("additionalProperties"));
  EXPECT_EQ(call["required"], Json::parse(R"(["action"])"));
  // rule is an integer or null, with uint format and a minimum of 0.
  EXPECT_EQ(call["properties"]["rule"]["type"], Json::parse(R"(["integer","null"])"));
  EXPECT_EQ(call["properties"]["rule"]["format"], "uint");
  EXPECT_EQ(call["properties"]["rule"]["minimum"], 0);
  // Like a rewrite, a recorded input holds one key only, so any JSON value is admitted.
  EXPECT_EQ(call["properties"]["input"].size(), 1u);
  // Printed properties in byte order.
  const std::string text = print_schema(call);
  // Each key must be found strictly after the previous one. With last starting at 0, even "action"
  // must sit past the opening brace. ASSERT_NE stops the test if a key is absent, so a later
  // search never compares npos.
  std::size_t last = 0;
  for (const char* key : {"\"action\"", "\"input\"", "\"mock\"", "\"rule\"", "\"tool\""}) {
    const std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
}

}  // namespace
}  // namespace trovant
