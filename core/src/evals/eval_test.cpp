/*
 * Tests the eval readers and checks with tables. Each accepted row is read from YAML and/or JSON
 * text and compared with the expected Eval through its defaulted ==. Each refused row must fail
 * with a message pinned per flavour. The two flavours word some failures differently: YAML lists
 * names bare and says "unit value", while JSON uses backticks and says "null". Further tests pin
 * the YAML position suffix, the JSON parser's own overflow refusal, the generic list reader and
 * binary scalars. The last part covers eval_label and the order in which validate_eval reports
 * problems.
 */
#include "evals/eval.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/json.hpp"
#include "format/yaml.hpp"

namespace trovant {
namespace {

// The YAML reader appends the node's position; the tables pin the message.
std::string without_position(std::string message) {
  const auto at = message.rfind(" at line ");
  if (at != std::string::npos) message.erase(at);
  return message;
}

// Parse failures are not stripped and are prefixed "YAML: ", so a table message can never match
// one by accident. Only the eval reader's own messages lose their position.
Read<Eval> from_yaml(const std::string& text) {
  auto node = parse_yaml(text);
  if (!node) return std::unexpected("YAML: " + node.error());
  auto eval = read_eval_yaml(*node);
  if (!eval) return std::unexpected(without_position(eval.error()));
  return eval;
}

// Reader messages pass through whole. Unlike the YAML path, nothing is stripped from them, so the
// JSON columns must match exactly.
Read<Eval> from_json(const std::string& text) {
  auto value = parse_json_value(text);
  if (!value) return std::unexpected("JSON: " + value.error());
  return read_eval_json(*value);
}

// Builds a PredicateMap from key/predicate pairs written inline. The checks table relies on
// entries being reported in key order, not in the order they are listed here.
PredicateMap where_of(std::initializer_list<std::pair<const std::string, FieldPredicate>> entries) {
  return PredicateMap(entries);
}

// ---- accepted evals -------------------------------------------------------------

struct Accepted {
  // Label printed with every failure of this row.
  const char* what;
  const char* yaml;  // nullptr: not written in this source
  // Same rule as yaml: nullptr skips the JSON reading.
  const char* json;
  // Compared with the read result through each eval struct's defaulted ==, so every field must
  // match, including an absent name versus an empty one.
  Eval expected;
};

// Accepted inputs. A row with both sources states that YAML and JSON read to the same Eval.
const std::vector<Accepted>& accepted_cases() {
  // Built once on first call. YAML-only rows pin YAML spellings: booleans in any letter case,
  // whole-number keys naming a field by position (0 is criterion, 1 is expected), and a comparator
  // map keyed by variant index, where 3 picks lt in the gte, gt, lte, lt order. JSON-only rows
  // show a repeated key keeping its last value. List forms fill fields in declaration order after
  // the tag, so [numeric, c, 0, 10, 7] sets criterion, min, max and threshold and leaves
  // comparator at gte. 18446744073709551615 is the largest u64 times.
  static const std::vector<Accepted> cases = {
      {"boolean with defaults", "{type: boolean, criterion: greets}", R"({"type":"boolean","criterion":"greets"})",
       BooleanEval{"greets", true, std::nullopt}},
      {"tag written last", "{criterion: c, expected: false, type: boolean}",
       R"({"criterion":"c","expected":false,"type":"boolean"})", BooleanEval{"c", false, std::nullopt}},
      {"booleans in any letter case", "{type: boolean, criterion: c, expected: FALSE}", nullptr,
       BooleanEval{"c", false, std::nullopt}},
      {"True reads as true", "{type: boolean, criterion: c, expected: True}", nullptr,
       BooleanEval{"c", true, std::nullopt}},
      {"null name is absent", "{type: boolean, criterion: c, name: null}",
       R"({"type":"boolean","criterion":"c","name":null})", BooleanEval{"c", true, std::nullopt}},
      {"empty name is kept", "{type: boolean, criterion: c, name: ''}",
       R"({"type":"boolean","criterion":"c","name":""})", BooleanEval{"c", true, std::string{}}},
      {"empty criterion is read (checks refuse it)", "{type: boolean, criterion: ''}",
       R"({"type":"boolean","criterion":""})", BooleanEval{"", true, std::nullopt}},
      {"whole-number key names the field", "{type: boolean, 0: c, 1: false}", nullptr,
       BooleanEval{"c", false, std::nullopt}},
      {"repeated JSON key keeps the last", nullptr, R"({"type":"boolean","criterion":"a","criterion":"b"})",
       BooleanEval{"b", true, std::nullopt}},
      {"numeric whole numbers become doubles", "{type: numeric, criterion: c, min: 0, max: 10, threshold: 7}",
       R"({"type":"numeric","criterion":"c","min":0,"max":10,"threshold":7})",
       NumericEval{"c", 0, 10, 7, Comparator::gte, std::nullopt}},
      {"numeric fractions and negatives", "{type: numeric, criterion: c, min: -1.5, max: 2.5, threshold: 0.1}",
       R"({"type":"numeric","criterion":"c","min":-1.5,"max":2.5,"threshold":0.1})",
       NumericEval{"c", -1.5, 2.5, 0.1, Comparator::gte, std::nullopt}},
      {"comparator symbol >=", "{type: numeric, criterion: c, min: 0, max: 1, threshold: 1, comparator: '>='}",
       R"({"type":"numeric","criterion":"c","min":0,"max":1,"threshold":1,"comparator":">="})",
       NumericEval{"c", 0, 1, 1, Comparator::gte, std::nullopt}},
      {"comparator symbol <", "{type: numeric, criterion: c, min: 0, max: 1, threshold: 1, comparator: '<'}",
       R"({"type":"numeric","criterion":"c","min":0,"max":1,"threshold":1,"comparator":"<"})",
       NumericEval{"c", 0, 1, 1, Comparator::lt, std::nullopt}},
      {"comparator word lte", "{type: numeric, criterion: c, min: 0, max: 1, threshold: 1, comparator: lte}",
       R"({"type":"numeric","criterion":"c","min":0,"max":1,"threshold":1,"comparator":"lte"})",
       NumericEval{"c", 0, 1, 1, Comparator::lte, std::nullopt}},
      {"comparator map to null", "{type: numeric, criterion: c, min: 0, max: 1, threshold: 1, comparator: {gt: null}}",
       R"({"type":"numeric","criterion":"c","min":0,"max":1,"threshold":1,"comparator":{"gt":null}})",
       NumericEval{"c", 0, 1, 1, Comparator::gt, std::nullopt}},
      {"comparator map to empty map",
       "{type: numeric, criterion: c, min: 0, max: 1, threshold: 1, comparator: {'>': {}}}",
       R"({"type":"numeric","criterion":"c","min":0,"max":1,"threshold":1,"comparator":{">":{}}})",
       NumericEval{"c", 0, 1, 1, Comparator::gt, std::nullopt}},
      {"comparator map by index", "{type: numeric, criterion: c, min: 0, max: 1, threshold: 1, comparator: {3: ~}}",
       nullptr, NumericEval{"c", 0, 1, 1, Comparator::lt, std::nullopt}},
      {"boolean list form", "[boolean, c]", R"(["boolean","c"])", BooleanEval{"c", true, std::nullopt}},
      {"numeric list form", "[numeric, c, 0, 10, 7]", R"(["numeric","c",0,10,7])",
       NumericEval{"c", 0, 10, 7, Comparator::gte, std::nullopt}},
      {"called with defaults", "{type: called, mock: fs}", R"({"type":"called","mock":"fs"})",
       CalledEval{"fs", std::nullopt, {}, std::nullopt}},
      {"called times 0 is read (checks refuse it)", "{type: called, mock: fs, times: 0}",
       R"({"type":"called","mock":"fs","times":0})", CalledEval{"fs", 0, {}, std::nullopt}},
      {"called times null is absent", "{type: called, mock: fs, times: null}",
       R"({"type":"called","mock":"fs","times":null})", CalledEval{"fs", std::nullopt, {}, std::nullopt}},
      {"times written -0 is zero", "{type: called, mock: fs, times: -0}", nullptr,
       CalledEval{"fs", 0, {}, std::nullopt}},
      {"called largest times", "{type: called, mock: fs, times: 18446744073709551615}",
       R"({"type":"called","mock":"fs","times":18446744073709551615})",
       CalledEval{"fs", 18446744073709551615ull, {}, std::nullopt}},
      {"where predicates of each shape",
       "{type: called, mock: fs, where: {path: a, command: {contains: rm}, x: [null, null, '^b']}}",
       R"({"type":"called","mock":"fs","where":{"path":"a","command":{"contains":"rm"},"x":[null,null,"^b"]}})",
       CalledEval{"fs", std::nullopt,
                  where_of({{"command", FieldPredicate{FieldPredicateSpec{std::nullopt, "rm", std::nullopt}}},
                            {"path", FieldPredicate{std::string("a")}},
                            {"x", FieldPredicate{FieldPredicateSpec{std::nullopt, std::nullopt, "^b"}}}}),
                  std::nullopt}},
      {"empty where map", "{type: not_called, mock: fs, where: {}}", R"({"type":"not_called","mock":"fs","where":{}})",
       NotCalledEval{"fs", {}, std::nullopt}},
      {"empty mock and blank name are read", "{type: not_called, mock: '', name: ' '}",
       R"({"type":"not_called","mock":"","name":" "})", NotCalledEval{"", {}, std::string(" ")}},
      {"called list form", "[called, fs, 2]", R"(["called","fs",2])", CalledEval{"fs", 2, {}, std::nullopt}},
      {"not_called list form", "[not_called, fs, {}, n]", R"(["not_called","fs",{},"n"])",
       NotCalledEval{"fs", {}, std::string("n")}},
      {"repeated JSON mock keeps the last", nullptr, R"({"type":"called","mock":"a","mock":"b"})",
       CalledEval{"b", std::nullopt, {}, std::nullopt}},
  };
  // Returned by reference to the static, so the table outlives every loop over it.
  return cases;
}

// Reads each row from every source it has. ASSERT_TRUE returns from the whole test on the first
// unreadable row, so later rows go unchecked until that one reads. A wrong value only fails its
// own row, through EXPECT_EQ.
TEST(EvalReadTest, AcceptedFromYamlAndJson) {
  for (const auto& c : accepted_cases()) {
    if (c.yaml) {
      auto got = from_yaml(c.yaml);
      // got.error() is streamed only when the assertion fails, so it is never read from a
      // successful result.
      ASSERT_TRUE(got) << c.what << " (yaml): " << got.error();
      EXPECT_EQ(*got, c.expected) << c.what << " (yaml)";
    }
    // Rows with JSON text are read again through read_eval_json, which must give the same Eval.
    if (c.json) {
      auto got = from_json(c.json);
      ASSERT_TRUE(got) << c.what << " (json): " << got.error();
      EXPECT_EQ(*got, c.expected) << c.what << " (json)";
    }
  }
}

// ---- refused evals --------------------------------------------------------------

struct Refused {
  // Label printed with any failure of this row.
  const char* what;
  const char* yaml;  // nullptr: not written in this source
  // Message expected from the YAML reader after its position is stripped. For non-finite floats,
  // only its start is expected.
  std::string yaml_message;
  // JSON source, or nullptr to skip it.
  const char* json;
  // Expected JSON message, compared whole. It is empty where json is nullptr.
  std::string json_message;
};

// Field list of BooleanEval as the YAML reader words it (names bare) and as the JSON reader words
// it (names in backticks). Both are shared by the unknown-field rows.
const char* const kBoolFieldsYaml = "one of criterion, expected, name";
const char* const kBoolFieldsJson = "one of `criterion`, `expected`, `name`";

// Refused inputs, with one message per flavour. A tag written 1 is text "1" to YAML but a number
// to JSON. JSON keys are always text, so {"0": null} is an unknown name, while YAML's {4: ~} is an
// index outside 0 <= i < 4. With both where and name wrong, YAML reports where and JSON reports
// name. Non-finite floats appear only in YAML. List lengths count the elements after the tag, so
// [numeric, c, 0] has 2 of NumericEval's 6.
std::vector<Refused> refused_cases() {
  return {
      {"a bare sentence", "just text", "invalid type: string \"just text\", expected internally tagged enum Eval",
       R"("just text")", "invalid type: string \"just text\", expected internally tagged enum Eval"},
      {"a number", "5", "invalid type: integer `5`, expected internally tagged enum Eval", "5",
       "invalid type: integer `5`, expected internally tagged enum Eval"},
      {"null", "~", "invalid type: unit value, expected internally tagged enum Eval", "null",
       "invalid type: null, expected internally tagged enum Eval"},
      {"no type, unknown keys and bad values", "{criterion: 5, bogus: 1}", "missing field `type`",
       R"({"criterion":5,"bogus":1})", "missing field `type`"},
      {"Type is not type", "{Type: boolean, criterion: c}", "missing field `type`",
       R"({"Type":"boolean","criterion":"c"})", "missing field `type`"},
      {"tag in another letter case", "{type: Boolean, criterion: c}",
       "unknown variant `Boolean`, expected one of boolean, numeric, called, not_called",
       R"({"type":"Boolean","criterion":"c"})",
       "unknown variant `Boolean`, expected one of `boolean`, `numeric`, `called`, `not_called`"},
      {"tag with a trailing blank", "{type: 'boolean ', criterion: c}",
       "unknown variant `boolean `, expected one of boolean, numeric, called, not_called",
       R"({"type":"boolean ","criterion":"c"})",
       "unknown variant `boolean `, expected one of `boolean`, `numeric`, `called`, `not_called`"},
      {"tag as a number", "{type: 1, criterion: c}",
       "unknown variant `1`, expected one of boolean, numeric, called, not_called", R"({"type":1,"criterion":"c"})",
       "invalid type: integer `1`, expected variant identifier"},
      {"tag as null", nullptr, "", R"({"type":null})", "invalid type: null, expected variant identifier"},
      {"bad tag reported before unknown keys", "{bogus: 1, type: bool}",
       "unknown variant `bool`, expected one of boolean, numeric, called, not_called", R"({"bogus":1,"type":"bool"})",
       "unknown variant `bool`, expected one of `boolean`, `numeric`, `called`, `not_called`"},
      {"expected written yes", "{type: boolean, criterion: c, expected: yes}",
       "invalid type: string \"yes\", expected a boolean", nullptr, ""},
      {"expected as quoted true", "{type: boolean, criterion: c, expected: 'true'}",
       "invalid type: string \"true\", expected a boolean", R"({"type":"boolean","criterion":"c","expected":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"expected as 1", "{type: boolean, criterion: c, expected: 1}", "invalid type: integer `1`, expected a boolean",
       R"({"type":"boolean","criterion":"c","expected":1})", "invalid type: integer `1`, expected a boolean"},
      {"criterion null", "{type: boolean, criterion: }", "invalid type: unit value, expected a string",
       R"({"type":"boolean","criterion":null})", "invalid type: null, expected a string"},
      {"name as a number", "{type: boolean, criterion: c, name: 5}", "invalid type: integer `5`, expected a string",
       R"({"type":"boolean","criterion":"c","name":5})", "invalid type: integer `5`, expected a string"},
      {"mock in a boolean eval", "{type: boolean, criterion: c, mock: fs}",
       std::string("unknown field `mock`, expected ") + kBoolFieldsYaml, nullptr, ""},
      {"expected in a numeric eval", "{type: numeric, expected: true}",
       "unknown field `expected`, expected one of criterion, min, max, threshold, comparator, name",
       R"({"type":"numeric","expected":true})",
       "unknown field `expected`, expected one of `criterion`, `min`, `max`, `threshold`, `comparator`, `name`"},
      {"numeric without a scale", "{type: numeric, criterion: c, threshold: 1}", "missing field `min`",
       R"({"type":"numeric","criterion":"c","threshold":1})", "missing field `min`"},
      {"numeric with only its tag", "{type: numeric}", "missing field `criterion`", R"({"type":"numeric"})",
       "missing field `criterion`"},
      {"min as quoted text", "{type: numeric, criterion: c, min: '0', max: 1, threshold: 1}",
       "invalid type: string \"0\", expected f64",
       R"({"type":"numeric","criterion":"c","min":"0","max":1,"threshold":1})",
       "invalid type: string \"0\", expected f64"},
      {"max as a boolean", "{type: numeric, criterion: c, min: 0, max: true, threshold: 1}",
       "invalid type: boolean `true`, expected f64",
       R"({"type":"numeric","criterion":"c","min":0,"max":true,"threshold":1})",
       "invalid type: boolean `true`, expected f64"},
      {"unknown comparator =>", "{type: numeric, criterion: c, min: 0, max: 1, threshold: 1, comparator: =>}",
       "unknown variant `=>`, expected one of >=, gte, >, gt, <=, lte, <, lt",
       R"({"type":"numeric","criterion":"c","min":0,"max":1,"threshold":1,"comparator":"=>"})",
       "unknown variant `=>`, expected one of `>=`, `gte`, `>`, `gt`, `<=`, `lte`, `<`, `lt`"},
      {"comparator GTE", "{type: numeric, criterion: c, comparator: GTE}",
       "unknown variant `GTE`, expected one of >=, gte, >, gt, <=, lte, <, lt",
       R"({"type":"numeric","comparator":"GTE"})",
       "unknown variant `GTE`, expected one of `>=`, `gte`, `>`, `gt`, `<=`, `lte`, `<`, `lt`"},
      {"comparator null", "{type: numeric, criterion: c, comparator: null}",
       "invalid type: unit value, expected string or map", R"({"type":"numeric","comparator":null})",
       "invalid type: null, expected string or map"},
      {"comparator a list", "{type: numeric, comparator: [gt]}", "invalid type: sequence, expected string or map",
       R"({"type":"numeric","comparator":["gt"]})", "invalid type: sequence, expected string or map"},
      {"comparator map to a number", "{type: numeric, comparator: {gt: 1}}", "invalid type: integer `1`, expected unit",
       R"({"type":"numeric","comparator":{"gt":1}})", "invalid type: integer `1`, expected unit"},
      {"comparator empty map", "{type: numeric, comparator: {}}", "invalid value: map, expected map with a single key",
       R"({"type":"numeric","comparator":{}})", "invalid value: map, expected map with a single key"},
      {"comparator map of two", "{type: numeric, comparator: {gt: ~, lt: ~}}",
       "invalid value: map, expected map with a single key", R"({"type":"numeric","comparator":{"gt":null,"lt":null}})",
       "invalid value: map, expected map with a single key"},
      {"comparator map with an unknown name", "{type: numeric, comparator: {ge: ~}}",
       "unknown variant `ge`, expected one of >=, gte, >, gt, <=, lte, <, lt",
       R"({"type":"numeric","comparator":{"ge":null}})",
       "unknown variant `ge`, expected one of `>=`, `gte`, `>`, `gt`, `<=`, `lte`, `<`, `lt`"},
      {"comparator map index too large", "{type: numeric, comparator: {4: ~}}",
       "invalid value: integer `4`, expected variant index 0 <= i < 4", R"({"type":"numeric","comparator":{"0":null}})",
       "unknown variant `0`, expected one of `>=`, `gte`, `>`, `gt`, `<=`, `lte`, `<`, `lt`"},
      {"comparator map keyed by a boolean", "{type: numeric, comparator: {true: ~}}",
       "invalid type: boolean `true`, expected variant identifier", nullptr, ""},
      {"whole-number key beyond the fields", "{type: boolean, 3: c}",
       "invalid value: integer `3`, expected field index 0 <= i < 3", R"({"type":"boolean","0":"c"})",
       std::string("unknown field `0`, expected ") + kBoolFieldsJson},
      {"negative key", "{type: boolean, -1: c}", "invalid type: integer `-1`, expected field identifier", nullptr, ""},
      {"boolean key", "{type: numeric, true: c}", "invalid type: boolean `true`, expected field identifier", nullptr,
       ""},
      {"infinite max", "{type: numeric, criterion: c, min: 0, max: .inf, threshold: 1}", "non-finite float `.inf`",
       nullptr, ""},
      {"NaN min before the tag", "{min: .NaN, type: numeric}", "non-finite float `.NaN`", nullptr, ""},
      {"overflowing threshold", "{type: numeric, criterion: c, min: 0, max: 1, threshold: 1e999}",
       "non-finite float `1e999`", nullptr, ""},
      {"empty list", "[]", "missing field `type`", "[]", "missing field `type`"},
      {"list form: bad tag before a later non-finite float", "[bogus, .inf]",
       "unknown variant `bogus`, expected one of boolean, numeric, called, not_called", nullptr, ""},
      {"list form: non-finite float after the tag", "[boolean, .inf]", "non-finite float `.inf`", nullptr, ""},
      {"list of a tag only", "[boolean]", "invalid length 0, expected struct BooleanEval with 3 elements",
       R"(["boolean"])", "invalid length 0, expected struct BooleanEval with 3 elements"},
      {"numeric list too short", "[numeric, c, 0]", "invalid length 2, expected struct NumericEval with 6 elements",
       R"(["numeric","c",0])", "invalid length 2, expected struct NumericEval with 6 elements"},
      {"list too long", "[boolean, c, true, n, x]", "invalid length 4, expected 3 elements in sequence",
       R"(["boolean","c",true,"n","x"])", "invalid length 4, expected 3 elements in sequence"},
      // Call evals.
      {"times negative", "{type: called, mock: fs, times: -1}", "invalid value: integer `-1`, expected u64",
       R"({"type":"called","mock":"fs","times":-1})", "invalid value: integer `-1`, expected u64"},
      {"times a fraction", "{type: called, mock: fs, times: 1.5}", "invalid type: floating point `1.5`, expected u64",
       R"({"type":"called","mock":"fs","times":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"times written 2.0", "{type: called, mock: fs, times: 2.0}", "invalid type: floating point `2.0`, expected u64",
       R"({"type":"called","mock":"fs","times":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {"times written with an exponent", nullptr, "", R"({"type":"called","mock":"fs","times":2e0})",
       "invalid type: floating point `2.0`, expected u64"},
      {"times as quoted text", "{type: called, mock: fs, times: '2'}", "invalid type: string \"2\", expected u64",
       R"({"type":"called","mock":"fs","times":"2"})", "invalid type: string \"2\", expected u64"},
      {"where null", "{type: called, mock: fs, where: null}", "invalid type: unit value, expected a map",
       R"({"type":"called","mock":"fs","where":null})", "invalid type: null, expected a map"},
      {"where a list", "{type: not_called, mock: fs, where: [a]}", "invalid type: sequence, expected a map",
       R"({"type":"not_called","mock":"fs","where":["a"]})", "invalid type: sequence, expected a map"},
      {"where key not text", "{type: called, mock: fs, where: {1: a}}", "invalid type: integer `1`, expected a string",
       nullptr, ""},
      {"where predicate a number", "{type: called, mock: fs, where: {x: 5}}",
       "data did not match any variant of untagged enum FieldPredicate",
       R"({"type":"called","mock":"fs","where":{"x":5}})",
       "data did not match any variant of untagged enum FieldPredicate"},
      {"where predicate a boolean", "{type: called, mock: fs, where: {x: true}}",
       "data did not match any variant of untagged enum FieldPredicate",
       R"({"type":"called","mock":"fs","where":{"x":true}})",
       "data did not match any variant of untagged enum FieldPredicate"},
      {"where predicate with a misspelt key", "{type: called, mock: fs, where: {x: {equal: a}}}",
       "data did not match any variant of untagged enum FieldPredicate",
       R"({"type":"called","mock":"fs","where":{"x":{"equal":"a"}}})",
       "data did not match any variant of untagged enum FieldPredicate"},
      {"times in a not_called eval", "{type: not_called, mock: fs, times: 1}",
       "unknown field `times`, expected one of mock, where, name", R"({"type":"not_called","mock":"fs","times":1})",
       "unknown field `times`, expected one of `mock`, `where`, `name`"},
      {"criterion in a called eval", "{type: called, criterion: c}",
       "unknown field `criterion`, expected one of mock, times, where, name", R"({"type":"called","criterion":"c"})",
       "unknown field `criterion`, expected one of `mock`, `times`, `where`, `name`"},
      {"called without mock", "{type: called, times: 1}", "missing field `mock`", R"({"type":"called","times":1})",
       "missing field `mock`"},
      {"mock null", "{type: called, mock: ~}", "invalid type: unit value, expected a string",
       R"({"type":"called","mock":null})", "invalid type: null, expected a string"},
      {"mock by name and by position", "{type: called, mock: a, 0: b}", "duplicate field `mock`", nullptr, ""},
      {"key index beyond the call fields", "{type: called, 4: b}",
       "invalid value: integer `4`, expected field index 0 <= i < 4", nullptr, ""},
      {"name and where both wrong: first in order", "{type: called, mock: fs, where: 5, name: 5}",
       "invalid type: integer `5`, expected a map", R"({"type":"called","mock":"fs","where":5,"name":5})",
       "invalid type: integer `5`, expected a string"},
      {"list of the tag called only", "[called]", "invalid length 0, expected struct CalledEval with 4 elements",
       R"(["called"])", "invalid length 0, expected struct CalledEval with 4 elements"},
      {"not_called list too long", "[not_called, fs, {}, n, x]", "invalid length 4, expected 3 elements in sequence",
       R"(["not_called","fs",{},"n","x"])", "invalid length 4, expected 3 elements in sequence"},
  };
}

// Each refused row must fail in every source it has.
TEST(EvalReadTest, RefusedFromYamlAndJson) {
  for (const auto& c : refused_cases()) {
    if (c.yaml) {
      auto got = from_yaml(c.yaml);
      ASSERT_FALSE(got) << c.what << " (yaml) was accepted";
      // Non-finite float messages are pinned only by their start, such as "non-finite float
      // `.inf`", and by the word "rejected" somewhere in them. The rest of their text is free.
      if (c.yaml_message.starts_with("non-finite")) {
        EXPECT_TRUE(got.error().starts_with(c.yaml_message)) << c.what << ": " << got.error();
        EXPECT_NE(got.error().find("rejected"), std::string::npos) << got.error();
      } else {
        EXPECT_EQ(got.error(), c.yaml_message) << c.what << " (yaml)";
      }
    }
    // JSON rows need the exact message, with no stripping.
    if (c.json) {
      auto got = from_json(c.json);
      ASSERT_FALSE(got) << c.what << " (json) was accepted";
      EXPECT_EQ(got.error(), c.json_message) << c.what << " (json)";
    }
  }
}

TEST(EvalReadTest, YamlMessagesCarryThePosition) {
  auto node = parse_yaml("type: boolean\ncriterion: c\nexpected: yes\n");
  ASSERT_TRUE(node);
  auto got = read_eval_yaml(*node);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "invalid type: string \"yes\", expected a boolean at line 3, column 11");
}

// 1e999 never reaches read_eval_json, because parse_json_value refuses it as out of range. That is
// why the non-finite rows are YAML only.
TEST(EvalReadTest, JsonOverflowIsTheReadersRefusal) {
  auto value = parse_json_value(R"({"type":"numeric","criterion":"c","min":0,"max":1,"threshold":1e999})");
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().starts_with("number out of range")) << value.error();
}

// read_list with Wire<Eval>::read takes the mapping and list forms side by side. [called, fs]
// gives only the mock, with times absent and where empty.
TEST(EvalReadTest, GenericReaderServesAsAFieldReader) {
  // A case reads its `evals` with the generic reader in its own flavour.
  auto node = parse_yaml("- {type: boolean, criterion: a}\n- [called, fs]\n");
  ASSERT_TRUE(node);
  auto evals = read_list<Eval>(*node, ReadContext{Flavour::YamlDirect}, Wire<Eval>::read);
  ASSERT_TRUE(evals) << evals.error();
  // Both elements must be read. The second is then compared whole.
  ASSERT_EQ(evals->size(), 2u);
  // The extra parentheses keep the commas inside the braced Eval from splitting EXPECT_EQ's macro
  // arguments.
  EXPECT_EQ((*evals)[1], (Eval{CalledEval{"fs", std::nullopt, {}, std::nullopt}}));
}

// A !!binary scalar is read as the list form of one eval and is never accepted. The messages show
// what the reader made of the bytes: a numeric kind with nothing after it, a kind index past the
// four kinds, or a number where the criterion text belongs.
TEST(EvalReadTest, BinaryScalarsNeverYieldAnEval) {
  // One eval: its bytes are the list form, the first one the kind's index.
  const struct {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"!!binary AQ==", "invalid length 0, expected struct NumericEval with 6 elements"},
      {"!!binary BQ==", "invalid value: integer `5`, expected variant index 0 <= i < 4"},
      {"!!binary AEE=", "invalid type: integer `65`, expected a string"},
  };
  // Each scalar alone, read as one eval, must fail with its exact message. from_yaml strips the
  // position.
  for (const auto& c : cases) {
    auto got = from_yaml(c.yaml);
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_EQ(got.error(), c.message) << c.yaml;
  }
  // The whole list: each byte is refused as an eval.
  auto node = parse_yaml("!!binary AQ==");
  ASSERT_TRUE(node);
  // Read as a list of evals instead, each byte becomes its own element. The first, an integer, is
  // refused where a tagged eval is expected.
  auto evals = read_list<Eval>(*node, ReadContext{Flavour::YamlDirect}, Wire<Eval>::read);
  ASSERT_FALSE(evals);
  EXPECT_EQ(without_position(evals.error()), "invalid type: integer `1`, expected internally tagged enum Eval");
}

// ---- labels and checks ------------------------------------------------------------

TEST(EvalLabelTest, NameElseCriterionElseMock) {
  // The name wins whenever it is set, even when empty. A criterion is used untrimmed, spaces and
  // all.
  EXPECT_EQ(eval_label(BooleanEval{"c", true, std::nullopt}), "c");
  EXPECT_EQ(eval_label(BooleanEval{"c", true, std::string{}}), "");
  EXPECT_EQ(eval_label(NumericEval{" c ", 0, 1, 1, Comparator::gte, std::nullopt}), " c ");
  EXPECT_EQ(eval_label(NumericEval{"c", 0, 1, 1, Comparator::gte, std::string("n")}), "n");
  // Call evals without a name fall back to the kind and the mock, "called: fs".
  EXPECT_EQ(eval_label(CalledEval{"fs", std::nullopt, {}, std::nullopt}), "called: fs");
  EXPECT_EQ(eval_label(NotCalledEval{"fs", {}, std::nullopt}), "not_called: fs");
  EXPECT_EQ(eval_label(NotCalledEval{"fs", {}, std::string("x")}), "x");
}

// One validate_eval expectation: the eval, and either the exact InvalidDefinition message or
// nullptr when it must pass.
struct Check {
  const char* what;
  Eval eval;
  const char* message;  // nullptr: passes
};

// The rows fix both the rules and their order. An empty criterion is reported before the scale,
// the scale before the threshold, a blank mock before times, and times before where.
TEST(EvalCheckTest, Table) {
  // A spec with none of equals, contains or pattern.
  const FieldPredicate empty_spec{FieldPredicateSpec{}};
  // A contains that is empty, which would match every input.
  const FieldPredicate empty_contains{FieldPredicateSpec{std::nullopt, std::string{}, std::nullopt}};
  // A pattern that RE2 refuses to compile, used after the table.
  const FieldPredicate bad_pattern{FieldPredicateSpec{std::nullopt, std::nullopt, std::string("(")}};
  // Blank means whitespace only, including tab, newline, U+3000 and U+00A0. The threshold may sit
  // on either end of the scale, so 0 and 10 on [0, 10] pass. min must be strictly below max, so
  // [5, 5] fails. Numbers print in shortest form: 10.5, 1000000, 0.01, -0.5. An empty name makes
  // the where message read eval `` rather than falling back to the mock.
  const std::vector<Check> checks = {
      {"boolean passes", BooleanEval{" greets ", true, std::nullopt}, nullptr},
      {"blank criterion", BooleanEval{" \t\n\u3000", true, std::nullopt}, "an eval has an empty `criterion`"},
      {"empty criterion", BooleanEval{"", false, std::string("n")}, "an eval has an empty `criterion`"},
      {"threshold at min", NumericEval{"c", 0, 10, 0, Comparator::gte, std::nullopt}, nullptr},
      {"threshold at max", NumericEval{"c", 0, 10, 10, Comparator::lt, std::nullopt}, nullptr},
      {"threshold above", NumericEval{"c", 0, 10, 10.5, Comparator::gte, std::nullopt},
       "numeric eval threshold (10.5) is outside the scale [0, 10]"},
      {"equal bounds", NumericEval{"c", 5, 5, 5, Comparator::gte, std::nullopt},
       "numeric eval scale is degenerate: min (5) must be < max (5)"},
      {"scale checked before threshold", NumericEval{"c", 10, 0, 50, Comparator::gte, std::nullopt},
       "numeric eval scale is degenerate: min (10) must be < max (0)"},
      {"negative scale", NumericEval{"c", -1, -0.5, -2, Comparator::gte, std::nullopt},
       "numeric eval threshold (-2) is outside the scale [-1, -0.5]"},
      {"large and small numbers", NumericEval{"c", 0.1, 1000000, 0.01, Comparator::gte, std::nullopt},
       "numeric eval threshold (0.01) is outside the scale [0.1, 1000000]"},
      {"criterion before scale", NumericEval{"", 10, 0, 50, Comparator::gte, std::nullopt},
       "an eval has an empty `criterion`"},
      {"called passes", CalledEval{"fs", 1, {}, std::nullopt}, nullptr},
      {"called without times passes", CalledEval{" fs ", std::nullopt, {}, std::nullopt}, nullptr},
      {"blank mock before times", CalledEval{"  ", 0, {}, std::nullopt},
       "a `called` eval has an empty `mock` reference"},
      {"times 0", CalledEval{"fs", 0, {}, std::nullopt},
       "`called` with `times: 0` is ambiguous \u2014 use `type: not_called`"},
      {"not_called blank mock", NotCalledEval{"\u00a0", {}, std::nullopt},
       "a `not_called` eval has an empty `mock` reference"},
      {"where: bare text passes",
       CalledEval{"fs", std::nullopt, where_of({{"p", FieldPredicate{std::string()}}}), std::nullopt}, nullptr},
      {"where: empty spec", CalledEval{"fs", std::nullopt, where_of({{"path", empty_spec}}), std::nullopt},
       "eval `called: fs`: `input.path` needs one of `equals`/`contains`/`pattern`"},
      {"where: empty name gives an empty label", NotCalledEval{"fs", where_of({{"p", empty_contains}}), std::string()},
       "eval ``: empty `contains`/`pattern` in `input.p` would match everything"},
      {"where: first bad entry in key order",
       NotCalledEval{"fs", where_of({{"b", empty_spec}, {"a", empty_contains}}), std::nullopt},
       "eval `not_called: fs`: empty `contains`/`pattern` in `input.a` would match everything"},
      {"where: times checked first", CalledEval{"fs", 0, where_of({{"p", empty_spec}}), std::nullopt},
       "`called` with `times: 0` is ambiguous \u2014 use `type: not_called`"},
  };
  // Passing rows need an OK status. fmt_core_error renders the error only when one slipped
  // through.
  for (const auto& c : checks) {
    auto status = validate_eval(c.eval);
    if (!c.message) {
      EXPECT_TRUE(status) << c.what << ": " << fmt_core_error(status.error());
      continue;
    }
    // Failing rows must carry a CoreError::InvalidDefinition. get_if yields nullptr for any other
    // alternative, and ASSERT_NE turns that into a stop before def is used.
    ASSERT_FALSE(status) << c.what << " passed";
    const auto* def = std::get_if<CoreError::InvalidDefinition>(&status.error().v);
    ASSERT_NE(def, nullptr) << c.what;
    EXPECT_EQ(def->message, c.message) << c.what;
  }

  // A pattern RE2 refuses: the context, then the engine's own text.
  auto status = validate_eval(CalledEval{"fs", std::nullopt, where_of({{"cmd", bad_pattern}}), std::string("n")});
  ASSERT_FALSE(status);
  // std::get throws bad_variant_access if the error is another kind.
  const auto& message = std::get<CoreError::InvalidDefinition>(status.error().v).message;
  EXPECT_TRUE(message.starts_with("eval `n`: `input.cmd.pattern` is not a valid regex: ")) << message;
  // fmt_core_error prefixes an InvalidDefinition message with "invalid test definition: ".
  EXPECT_EQ(fmt_core_error(status.error()), "invalid test definition: " + message);
}

}  // namespace
}  // namespace trovant
