/*
 * Checks parts of the test case, report and error root schemas: values pinned at JSON Pointer
 * paths through expect_pins, property counts, the order of string-const alternatives and the line
 * count of descriptions. collect_keys gathers every key at any depth so the last test can count
 * title, enum and default keys inside several shared definitions across all three roots.
 */
#include <string>

#include <gtest/gtest.h>

#include "cases/testcase_schema.hpp"
#include "format/schema_test_pins.hpp"
#include "run/contract_schema.hpp"

namespace trovant {
namespace {

using testing_pins::expect_pins;

// Every key of every object in the document, at any depth.
void collect_keys(const Json& node, std::vector<std::string>& keys) {
  // Arrays add no keys of their own but are walked so objects inside anyOf or oneOf lists are
  // reached; repeated keys are kept so each one is counted.
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      keys.push_back(key);
      collect_keys(value, keys);
    }
  } else if (node.is_array()) {
    for (const auto& item : node) collect_keys(item, keys);
  }
}

TEST(TestCaseSchema, RootAndSimulatedUser) {
  const Json doc = test_case_root_schema();
  expect_pins(doc, {
                       {"/title", R"("TestCase")"},
                       {"/type", R"("object")"},
                       {"/additionalProperties", "false"},
                       {"/required", R"(["skill","input","evals"])"},
                       {"/properties/user/anyOf", R"([{"$ref":"#/definitions/SimulatedUser"},{"type":"null"}])"},
                       {"/properties/mocks/items", R"({"$ref":"#/definitions/MockDecl"})"},
                       {"/properties/evals/items", R"({"$ref":"#/definitions/Eval"})"},
                       {"/definitions/SimulatedUser/required", R"(["persona"])"},
                       {"/definitions/SimulatedUser/properties/max_turns/type", R"(["integer","null"])"},
                       {"/definitions/SimulatedUser/properties/max_turns/format", R"("uint32")"},
                       {"/definitions/SimulatedUser/properties/max_turns/minimum", "0"},
                       {"/definitions/SimulatedUser/properties/done_when/type", R"(["string","null"])"},
                   });
  // Seven properties in all, of which only skill, input and evals are required.
  EXPECT_EQ(doc["properties"].size(), 7u);
  EXPECT_TRUE(doc["properties"]["user"].contains("description"));
  // The reader's defaults are not shown.
  for (const auto& [key, property] : doc["properties"].items()) EXPECT_FALSE(property.contains("default")) << key;
  // A description keeps its line feeds: three lines here.
  const std::string text = doc["definitions"]["SimulatedUser"]["description"];
  // Two line feeds mean three lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(TestCaseSchema, ConversationRecordsAndFailureKinds) {
  const Json report = report_root_schema();
  expect_pins(report, {
                          {"/definitions/Message/properties/role", R"({"$ref":"#/definitions/Role"})"},
                          {"/definitions/Message/properties/content", R"({"type":"string"})"},
                          {"/definitions/Message/required", R"(["role","content"])"},
                          {"/definitions/Transcript/properties/messages",
                           R"({"type":"array","items":{"$ref":"#/definitions/Message"}})"},
                          {"/definitions/ToolEvent/required", R"(["kind"])"},
                          {"/definitions/ToolEvent/properties/index/default", "0"},
                          {"/definitions/ToolEvent/properties/index/minimum", "0"},
                          {"/definitions/ToolEvent/properties/index/format", R"("uint")"},
                          {"/definitions/Role/oneOf/0", R"({"type":"string","const":"user",
                                       "description":"The (real or simulated) user driving the skill."})"},
                      });
  // Unlike the TestCase root, which sets additionalProperties to false, ToolEvent is left open.
  const Json& tool_event = report["definitions"]["ToolEvent"];
  EXPECT_FALSE(tool_event.contains("additionalProperties"));
  // A property schema holding only a description accepts any JSON value.
  EXPECT_EQ(tool_event["properties"]["input"].size(), 1u);  // only its description
  std::vector<std::string> consts;
  // The Role alternatives are compared in order, so reordering the Role values changes the schema.
  for (const auto& alternative : report["definitions"]["Role"]["oneOf"]) consts.push_back(alternative["const"]);
  EXPECT_EQ(consts, (std::vector<std::string>{"user", "assistant", "system"}));

  const Json error = report_error_root_schema();
  consts.clear();
  for (const auto& alternative : error["definitions"]["ProviderErrorKind"]["oneOf"]) {
    // Each kind must be a string const alternative; the comparison below also fixes their order.
    EXPECT_EQ(alternative["type"], "string");
    consts.push_back(alternative["const"]);
  }
  EXPECT_EQ(consts, (std::vector<std::string>{"auth", "rate_limit", "model_not_found", "quota", "overloaded", "timeout",
                                              "spawn", "protocol", "other"}));
  const std::string text = error["definitions"]["ProviderErrorKind"]["description"];
  EXPECT_TRUE(text.starts_with("Structured classification of a provider failure.\n\nThis is"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);  // fourteen lines
}

TEST(TestCaseSchema, NoTitleEnumOrIdentityInTheBodies) {
  // Each named body is checked in every root that defines it; a root without that name skips it.
  for (const Json& doc : {test_case_root_schema(), report_root_schema(), report_error_root_schema()}) {
    for (const char* name : {"SimulatedUser", "Role", "ToolEvent", "Message", "Transcript", "ProviderErrorKind"}) {
      if (!doc["definitions"].contains(name)) continue;
      std::vector<std::string> keys;
      collect_keys(doc["definitions"][name], keys);
      EXPECT_EQ(std::ranges::count(keys, "title"), 0) << name;
      EXPECT_EQ(std::ranges::count(keys, "enum"), 0) << name;
      const auto defaults = std::ranges::count(keys, "default");
      // ToolEvent keeps exactly one default, the index default of 0 pinned in the previous test;
      // every other listed body has none.
      EXPECT_EQ(defaults, std::string_view(name) == "ToolEvent" ? 1 : 0) << name;
    }
    // The qualified identities given as the second field of each NamedSchema start with this
    // prefix and must not appear in printed text.
    EXPECT_EQ(print_schema(doc).find("trovant_core"), std::string::npos);
  }
}

}  // namespace
}  // namespace trovant
