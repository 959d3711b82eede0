/*
 * Pins the JSON Schema that the test-case and report root documents give for evals. On the case
 * side it covers the four eval arms, their required keys and defaults, and the shared Comparator
 * definition. On the report side it covers the outcome and detail shapes. Each test builds a whole
 * root document and checks exact JSON at JSON Pointer paths through expect_pins. It then checks
 * absences, counts and prefixes directly on the definitions object, for rules a pinned value
 * cannot express.
 */
#include <string>

#include <gtest/gtest.h>

#include "evals/eval_schema.hpp"
#include "format/schema_test_pins.hpp"
#include "run/contract_schema.hpp"

namespace trovant {
namespace {

using testing_pins::expect_pins;

// The eval arms are inlined into Eval's oneOf instead of being kept as named definitions.
// Comparator stays a shared definition, so the numeric arm reaches it through an allOf reference
// that leaves room for its own default and description.
TEST(EvalSchema, EvalArmsInTheCaseDocument) {
  const Json doc = test_case_root_schema();
  const Json& definitions = doc["definitions"];
  EXPECT_TRUE(definitions.contains("Comparator"));
  // None of the four arm titles may appear as a definitions key, and each failing name is streamed
  // into the failure message.
  for (const char* inlined : {"BooleanEval", "NumericEval", "CalledEval", "NotCalledEval"}) {
    EXPECT_FALSE(definitions.contains(inlined)) << inlined;
  }
  // Arms are pinned by index, so the order boolean, numeric, called, not_called is part of the
  // contract. The called arm's times is a nullable integer with uint64 format, and its where maps
  // field names to FieldPredicate.
  expect_pins(doc, {
                       {"/definitions/Eval/oneOf/0/title", R"("BooleanEval")"},
                       {"/definitions/Eval/oneOf/1/title", R"("NumericEval")"},
                       {"/definitions/Eval/oneOf/2/title", R"("CalledEval")"},
                       {"/definitions/Eval/oneOf/3/title", R"("NotCalledEval")"},
                       {"/definitions/Eval/oneOf/0/required", R"(["type","criterion"])"},
                       {"/definitions/Eval/oneOf/1/required", R"(["type","criterion","min","max","threshold"])"},
                       {"/definitions/Eval/oneOf/2/required", R"(["type","mock"])"},
                       {"/definitions/Eval/oneOf/3/required", R"(["type","mock"])"},
                       {"/definitions/Eval/oneOf/3/properties/type", R"({"type":"string","const":"not_called"})"},
                       {"/definitions/Eval/oneOf/0/properties/expected/default", "true"},
                       {"/definitions/Eval/oneOf/1/properties/comparator",
                        R"({"allOf":[{"$ref":"#/definitions/Comparator"}],"default":"gte",
           "description":"How the score is compared to `threshold`. Defaults to `>=`."})"},
                       {"/definitions/Eval/oneOf/1/properties/min", R"({"type":"number","format":"double",
                                                      "description":"Inclusive lower bound of the scale."})"},
                       {"/definitions/Eval/oneOf/2/properties/times/type", R"(["integer","null"])"},
                       {"/definitions/Eval/oneOf/2/properties/times/format", R"("uint64")"},
                       {"/definitions/Eval/oneOf/2/properties/where/additionalProperties",
                        R"({"$ref":"#/definitions/FieldPredicate"})"},
                       {"/definitions/Comparator/oneOf/0", R"({"type":"string","const":"gte",
                                             "description":"value >= threshold (the default)."})"},
                   });
  // Every arm is a closed object. The type is stated on each arm because Eval itself carries none
  // and leaves the union to oneOf.
  for (int arm = 0; arm < 4; ++arm) {
    EXPECT_EQ(definitions["Eval"]["oneOf"][arm]["additionalProperties"], false) << arm;
    EXPECT_EQ(definitions["Eval"]["oneOf"][arm]["type"], "object") << arm;
  }
  EXPECT_FALSE(definitions["Eval"].contains("type"));
  // The called arm's where map has no default, unlike the boolean arm's expected, which defaults
  // to true.
  EXPECT_FALSE(definitions["Eval"]["oneOf"][2]["properties"]["where"].contains("default"));
  // Comparator has exactly four arms; only the first, gte, is pinned in full above.
  EXPECT_EQ(definitions["Comparator"]["oneOf"].size(), 4u);
  // The first paragraph is fixed; a second one follows.
  const std::string text = definitions["Eval"]["description"];
  // Only the fixed opening paragraph is matched as a prefix, so the second paragraph can be
  // reworded without failing this test.
  EXPECT_TRUE(
      text.starts_with("An eval specification, as written in a test case's YAML (or compiled by an\n"
                       "SDK's case builders).\n\n"));
}

// In the report document, EvalOutcome requires all four keys. Its detail reaches EvalDetail
// through allOf so that a description can sit beside the reference.
TEST(EvalSchema, OutcomeAndDetailInTheReportDocument) {
  const Json doc = report_root_schema();
  expect_pins(doc,
              {
                  {"/definitions/EvalOutcome/required", R"(["label","passed","detail","reason"])"},
                  {"/definitions/EvalOutcome/properties/detail",
                   R"({"allOf":[{"$ref":"#/definitions/EvalDetail"}],"description":"Kind-specific verdict detail."})"},
                  {"/definitions/EvalDetail/oneOf/0/title", R"("BooleanDetail")"},
                  {"/definitions/EvalDetail/oneOf/0/required", R"(["kind","value","expected"])"},
                  {"/definitions/EvalDetail/oneOf/1/required", R"(["kind","value","threshold","comparator"])"},
                  {"/definitions/EvalDetail/oneOf/1/properties/comparator", R"({"$ref":"#/definitions/Comparator"})"},
                  {"/definitions/EvalDetail/oneOf/2/title", R"("CallsDetail")"},
                  {"/definitions/EvalDetail/oneOf/2/required", R"(["kind","count"])"},
                  {"/definitions/EvalDetail/oneOf/2/properties/count/format", R"("uint")"},
                  {"/definitions/EvalDetail/oneOf/2/properties/times/format", R"("uint64")"},
                  {"/definitions/EvalDetail/oneOf/2/properties/negated/default", "false"},
                  {"/definitions/EvalDetail/oneOf/2/properties/kind", R"({"type":"string","const":"calls"})"},
              });
  const Json& detail = doc["definitions"]["EvalDetail"];
  // Unlike the case-side Eval arms, the detail arms leave additionalProperties unset, and the
  // union itself declares no type.
  EXPECT_FALSE(detail.contains("type"));
  for (const auto& arm : detail["oneOf"]) EXPECT_FALSE(arm.contains("additionalProperties"));
  // The boolean detail arm has no description, while the calls arm carries one.
  EXPECT_FALSE(detail["oneOf"][0].contains("description"));
  EXPECT_TRUE(detail["oneOf"][2].contains("description"));
}

}  // namespace
}  // namespace trovant
