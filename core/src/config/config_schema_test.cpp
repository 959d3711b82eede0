/*
 * Pins down the configuration schema and its checker through GoogleTest cases. They compare the
 * printed schema with a golden file, show that it does not change with the environment, and check
 * the structural facts the checker relies on. Next come table-driven cases for value equality,
 * type names and required keys, followed by a parameterised suite that feeds one keyword at a time
 * to `schema_accepts`. The later cases run the real schema against configuration values, then test
 * the semantic pass and the runner-argument rule by their exact error text.
 */
#include "config/config_schema.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "config/config_test_env.hpp"
#include "format/schema.hpp"

namespace trovant {
namespace {

using testing_env::ScopedTrovantEnv;

// On a parse failure it records a non-fatal expectation naming the text and returns a null value,
// so the rest of the test still runs.
Json parse(std::string_view text) {
  auto value = parse_json_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Success becomes "(ok)". An InvalidDefinition yields its bare message, so expectations compare
// only the text, and any other error is formatted with `fmt_core_error`.
std::string message_of(const Status& status) {
  if (status) return "(ok)";
  const auto* invalid = std::get_if<CoreError::InvalidDefinition>(&status.error().v);
  return invalid ? invalid->message : fmt_core_error(status.error());
}

// ---- the document -------------------------------------------------------------------

TEST(ConfigSchema, PrintedDocumentMatchesTheGoldenFile) {
  // Binary mode keeps line endings untranslated, because the comparison below is byte for byte and
  // includes the trailing line feed.
  std::ifstream file(std::string(TROVANT_SOURCE_DIR) + "/tests/fixtures/schema/config.json", std::ios::binary);
  ASSERT_TRUE(file) << "missing tests/fixtures/schema/config.json";
  std::stringstream golden;
  golden << file.rdbuf();
  // `schema config` prints the value with every key sorted, then a line feed.
  EXPECT_EQ(json_pretty(config_schema_value()) + "\n", golden.str());
}

// The inner braces end the first environment scope before the second one is built, so the two
// `ScopedTrovantEnv` objects never overlap.
TEST(ConfigSchema, DoesNotDependOnTheEnvironment) {
  Json plain;
  {
    ScopedTrovantEnv env;
    plain = config_schema_value();
  }
  ScopedTrovantEnv env;
  // Even with the variable naming another binary, `bin` stays "velorig" in the provider default
  // and in the first ProviderConfig alternative.
  env.set("TROVANT_VELORIG_BIN", "/opt/bundled/velorig-cli");
  const Json with_env = config_schema_value();
  EXPECT_EQ(json_pretty(with_env), json_pretty(plain));
  EXPECT_EQ(with_env["properties"]["provider"]["default"]["bin"], "velorig");
  EXPECT_EQ(with_env["definitions"]["ProviderConfig"]["oneOf"][0]["properties"]["bin"]["default"], "velorig");
}

// Fixes the shape the checks depend on: no top-level "required", no default for "judge", certain
// definitions absent, the exact required lists of the provider and judge alternatives, and a
// "kind" in the first provider alternative that is a string constant.
TEST(ConfigSchema, ShapeTheChecksRelyOn) {
  const Json schema = config_schema_value();
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_FALSE(schema["properties"]["judge"].contains("default"));
  const Json& definitions = schema["definitions"];
  for (const char* absent : {"VelorigConfig", "CommandConfig", "ApiJudgeConfig", "MockCall"}) {
    EXPECT_FALSE(definitions.contains(absent)) << absent;
  }
  const Json& provider = definitions["ProviderConfig"]["oneOf"];
  EXPECT_EQ(provider[0]["required"], parse(R"(["kind"])"));
  EXPECT_EQ(provider[1]["required"], parse(R"(["kind","command"])"));
  EXPECT_EQ(definitions["JudgeConfig"]["oneOf"][0]["required"], parse(R"(["kind","vendor"])"));
  EXPECT_FALSE(definitions["VelorigRoleConfig"].contains("required"));
  EXPECT_EQ(provider[0]["properties"]["kind"], parse(R"({"type":"string","const":"velorig"})"));
  // Every "$ref" leads somewhere, and none stands beside another keyword.
  std::vector<const Json*> stack{&schema};
  // The walk is depth-first with an explicit stack and visits every object and array in the
  // schema, counting `$ref` keys and validation markers as it goes.
  std::size_t refs = 0;
  std::size_t markers = 0;
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (node->is_object()) {
      if (auto ref = node->find("$ref"); ref != node->end()) {
        ++refs;
        // A `$ref` must stand alone, so no sibling keyword's meaning hinges on how the checker
        // treats siblings of a reference.
        EXPECT_EQ(node->size(), 1u) << node->dump();
        // `substr(1)` drops the leading "#", so "#/definitions/S" becomes the JSON pointer
        // "/definitions/S" and must resolve to a node.
        EXPECT_NE(json_pointer_get(schema, ref->get<std::string>().substr(1)), nullptr) << ref->dump();
      }
      if (node->contains("x-trovant-validate")) ++markers;
    }
    if (node->is_structured()) {
      for (const Json& child : *node) stack.push_back(&child);
    }
  }
  // More than ten references are expected, and exactly one node may carry "x-trovant-validate",
  // which is the only place the semantic pass acts.
  EXPECT_GT(refs, 10u);
  EXPECT_EQ(markers, 1u);
  // A second call must give an equal value, so building the schema is deterministic.
  EXPECT_EQ(config_schema_value(), schema);
}

// ---- equality and types ------------------------------------------------------------

TEST(ConfigSchemaCheck, ValueEqualityKeepsIntegersAndDoublesApart) {
  // The third field is the expected answer. Signed 1 and unsigned 1 are equal, while -1 and
  // 18446744073709551615 differ although they share a bit pattern, and 1 never equals 1.0, even
  // nested in an array.
  const std::tuple<Json, Json, bool> cases[] = {
      {Json(1), Json(1u), true},
      {Json(1), Json(1.0), false},
      {Json(-1), Json(-1), true},
      {Json(-1), Json(18446744073709551615u), false},
      {Json(2.5), Json(2.5), true},
      {parse(R"({"a":[1,"x",null]})"), parse(R"({"a":[1,"x",null]})"), true},
      {parse(R"({"a":[1]})"), parse(R"({"a":[1.0]})"), false},
      {parse(R"({"a":1})"), parse(R"({"a":1,"b":2})"), false},
      {Json("1"), Json(1), false},
      {Json(nullptr), Json(false), false},
  };
  // Every pair is checked in both orders, so the equality must be symmetric.
  for (const auto& [a, b, equal] : cases) {
    EXPECT_EQ(json_values_equal(a, b), equal) << a.dump() << " vs " << b.dump();
    EXPECT_EQ(json_values_equal(b, a), equal) << b.dump() << " vs " << a.dump();
  }
}

TEST(ConfigSchemaCheck, TypeNames) {
  // 18446744073709551615 still parses as an integer, but one more overflows into a double and is
  // refused. "1e2" and "1.0" are doubles too. Type names are case-sensitive, and unknown names
  // such as "float" match nothing.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"null", "null", true},
      {"false", "boolean", true},
      {"0", "boolean", false},
      {"1.5", "number", true},
      {"-3", "number", true},
      {"-5", "integer", true},
      {"18446744073709551615", "integer", true},
      {"1.0", "integer", false},
      {"1e2", "integer", false},
      {"18446744073709551616", "integer", false},
      {"\"x\"", "string", true},
      {"[]", "array", true},
      {"{}", "object", true},
      {"{}", "Object", false},
      {"1", "float", false},
  };
  for (const auto& [value, type, matches] : cases) {
    EXPECT_EQ(json_type_matches(parse(value), type), matches) << value << " as " << type;
  }
}

TEST(ConfigSchemaCheck, RequiredKeys) {
  // Entries that are not text, such as 5 or null, are skipped. That is why `{}` satisfies `[1]`:
  // it contains no text key to look for.
  EXPECT_TRUE(has_required_keys(parse(R"({"a":1})"), parse(R"(["a",5,null])")));
  EXPECT_FALSE(has_required_keys(parse(R"({"a":1})"), parse(R"(["a","b"])")));
  EXPECT_TRUE(has_required_keys(parse("{}"), parse("[]")));
  EXPECT_TRUE(has_required_keys(parse("{}"), parse("[1]")));
}

// ---- structural check, keyword by keyword ---------------------------------------------

struct AcceptCase {
  // `label` names the case in test output; `node` and `value` are JSON texts; `waive` is passed as
  // `waive_required`; `accepted` is the expected answer.
  const char* label;
  const char* node;
  const char* value;
  bool waive;
  bool accepted;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing parameter is reported
// by its label rather than as raw bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.label; }

class ConfigSchemaAccepts : public ::testing::TestWithParam<AcceptCase> {};
TEST_P(ConfigSchemaAccepts, Answer) {
  const AcceptCase& c = GetParam();
  // All cases share this root. R points at S, so the "ref to a ref" case shows that a target's own
  // `$ref` is not followed: 1 would fail S's string type, yet it is accepted.
  const Json root = parse(R"({"definitions":{"S":{"type":"string"},"R":{"$ref":"#/definitions/S"}}})");
  EXPECT_EQ(schema_accepts(parse(c.value), parse(c.node), root, c.waive), c.accepted) << c.node << " <- " << c.value;
}
// A few cases here show the checker's own rules. When "anyOf" is present it decides alone, and a
// sibling "type" is not consulted. A non-array "oneOf" or "enum" is ignored. "format" refuses null
// even when "type" allows it. A double "minItems" is ignored. Declared properties are checked by
// their own schema, even under "additionalProperties": false.
INSTANTIATE_TEST_SUITE_P(
    Keywords, ConfigSchemaAccepts,
    ::testing::Values(
        AcceptCase{"integer takes a negative", R"({"type":"integer"})", "-5", false, true},
        AcceptCase{"integer takes u64 max", R"({"type":"integer"})", "18446744073709551615", false, true},
        AcceptCase{"integer refuses 1.0", R"({"type":"integer"})", "1.0", false, false},
        AcceptCase{"integer refuses 1e2", R"({"type":"integer"})", "1e2", false, false},
        AcceptCase{"integer refuses past u64", R"({"type":"integer"})", "18446744073709551616", false, false},
        AcceptCase{"format refuses null", R"({"type":["integer","null"],"format":"uint64"})", "null", false, false},
        AcceptCase{"uint64 refuses negative", R"({"format":"uint64"})", "-1", false, false},
        AcceptCase{"uint32 top", R"({"format":"uint32"})", "4294967295", false, true},
        AcceptCase{"uint32 past top", R"({"format":"uint32"})", "4294967296", false, false},
        AcceptCase{"uint32 refuses 8.0", R"({"format":"uint32"})", "8.0", false, false},
        AcceptCase{"int32 bottom", R"({"format":"int32"})", "-2147483648", false, true},
        AcceptCase{"int32 past bottom", R"({"format":"int32"})", "-2147483649", false, false},
        AcceptCase{"int32 past top", R"({"format":"int32"})", "2147483648", false, false},
        AcceptCase{"int64 past top", R"({"format":"int64"})", "9223372036854775808", false, false},
        AcceptCase{"int64 bottom", R"({"format":"int64"})", "-9223372036854775808", false, true},
        AcceptCase{"other format ignored", R"({"format":"double"})", "\"x\"", false, true},
        AcceptCase{"format demands a number", R"({"format":"uint32"})", "\"1\"", false, false},
        AcceptCase{"oneOf like anyOf", R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3", false, true},
        AcceptCase{"anyOf decides alone", R"({"anyOf":[{"type":"string"}],"type":"integer"})", "\"t\"", false, true},
        AcceptCase{"anyOf before oneOf", R"({"anyOf":[{"type":"string"}],"oneOf":[{"type":"integer"}]})", "\"t\"",
                   false, true},
        AcceptCase{"empty anyOf", R"({"anyOf":[]})", "1", false, false},
        AcceptCase{"oneOf not an array", R"({"oneOf":{"type":"string"},"type":"integer"})", "1", false, true},
        AcceptCase{"allOf all", R"({"allOf":[{"type":"integer"},{"minimum":2}]})", "1", false, false},
        AcceptCase{"allOf then own keywords", R"({"allOf":[{"type":"integer"}],"maximum":2})", "3", false, false},
        AcceptCase{"empty allOf", R"({"allOf":[],"type":"string"})", "\"a\"", false, true},
        AcceptCase{"const 1 vs 1.0", R"({"const":1})", "1.0", false, false},
        AcceptCase{"const null", R"({"const":null})", "null", false, true},
        AcceptCase{"const text", R"({"type":"string","const":"api"})", "\"API\"", false, false},
        AcceptCase{"enum member", R"({"enum":["a",2]})", "2", false, true},
        AcceptCase{"enum non-member", R"({"enum":["a",2]})", "2.0", false, false},
        AcceptCase{"empty enum", R"({"enum":[]})", "1", false, false},
        AcceptCase{"enum not an array", R"({"enum":"a"})", "1", false, true},
        AcceptCase{"type list", R"({"type":["string","null"]})", "null", false, true},
        AcceptCase{"type list skips non-texts", R"({"type":[1,"boolean"]})", "true", false, true},
        AcceptCase{"empty type list", R"({"type":[]})", "null", false, false},
        AcceptCase{"type of another kind", R"({"type":5})", "null", false, true},
        AcceptCase{"minimum on numbers", R"({"minimum":0})", "-0.5", false, false},
        AcceptCase{"minimum inclusive", R"({"minimum":1,"maximum":1})", "1", false, true},
        AcceptCase{"bounds skip text", R"({"minimum":1})", "\"x\"", false, true},
        AcceptCase{"bounds skip booleans", R"({"minimum":1})", "false", false, true},
        AcceptCase{"minItems", R"({"type":"array","minItems":1})", "[]", false, false},
        AcceptCase{"minItems as double ignored", R"({"type":"array","minItems":1.0})", "[]", false, true},
        AcceptCase{"maxItems", R"({"maxItems":1})", "[1,2]", false, false},
        AcceptCase{"items", R"({"items":{"type":"string"}})", R"(["a",1])", false, false},
        AcceptCase{"items require keys although waived",
                   R"({"items":{"type":"object","required":["kind"],"properties":{"kind":{"type":"string"}}}})", "[{}]",
                   true, false},
        AcceptCase{"required enforced", R"({"type":"object","required":["kind"]})", "{}", false, false},
        AcceptCase{"required waived", R"({"type":"object","required":["kind"]})", "{}", true, true},
        AcceptCase{"closed object", R"({"additionalProperties":false})", R"({"a":1})", false, false},
        AcceptCase{"closed empty object", R"({"additionalProperties":false})", "{}", false, true},
        AcceptCase{"open object", R"({"additionalProperties":true})", R"({"a":1})", false, true},
        AcceptCase{"additionalProperties schema", R"({"additionalProperties":{"type":"string"}})", R"({"a":1})", false,
                   false},
        AcceptCase{"properties take precedence",
                   R"({"properties":{"a":{"type":"integer"}},"additionalProperties":false})", R"({"a":1})", false,
                   true},
        AcceptCase{"property checked", R"({"properties":{"a":{"type":"integer"}}})", R"({"a":1.5})", false, false},
        AcceptCase{"required inside property waived", R"({"properties":{"a":{"type":"object","required":["k"]}}})",
                   R"({"a":{}})", true, true},
        AcceptCase{"ref resolves", R"({"$ref":"#/definitions/S","type":"integer"})", "\"s\"", false, true},
        AcceptCase{"ref target decides", R"({"$ref":"#/definitions/S"})", "1", false, false},
        AcceptCase{"ref leading nowhere", R"({"$ref":"#/definitions/X","type":"integer"})", "1", false, true},
        AcceptCase{"ref not local", R"({"$ref":"other#/definitions/S","type":"integer"})", "\"s\"", false, false},
        AcceptCase{"ref to a ref is not followed", R"({"$ref":"#/definitions/R"})", "1", false, true},
        AcceptCase{"non-object node", "true", "1", false, true},
        AcceptCase{"annotations ignored", R"({"title":"t","default":1,"pattern":"^a$","maxLength":1})", "\"bcd\"",
                   false, true}));

// ---- against the configuration schema ---------------------------------------------------

TEST(ConfigSchemaCheck, ConfigurationValues) {
  // The full schema serves as both node and root. The cases show that top-level keys are closed,
  // "max_turns" refuses -1 and 8.0, and a judge without "kind" passes only when required keys are
  // waived. Mock list items still demand their keys under a waiver.
  const Json schema = config_schema_value();
  const std::tuple<const char*, bool, bool> cases[] = {
      {R"({"max_turns":0,"provider":{"kind":"velorig","timeout_secs":0}})", false, true},
      {R"({"max_turns":-1})", false, false},
      {R"({"max_turns":8.0})", false, false},
      {R"({"judge":null})", false, true},
      {R"({"judge":{"vendor":"openai"}})", true, true},
      {R"({"judge":{"vendor":"openai"}})", false, false},
      {R"({"judge":{"kind":"api","vendor":"other"}})", true, false},
      {R"({"judge":["api","openai"]})", true, false},
      {R"({"judge":{"kind":"api","vendor":{"openai":null}}})", true, false},
      {R"({"provider":{"kind":"command","command":["p"]}})", false, true},
      {R"({"provider":{"kind":"command","bin":"x"}})", true, false},
      {R"({"provider":{"bin":"x"}})", true, true},
      {R"({"provider":{"judge":{"model":"x"}}})", true, false},
      {R"({"provider":{"judge":{"args":["--all"]}}})", true, true},
      {R"({"mocks":[{"name":"m"}]})", true, false},
      {R"({"mocks":[{"match":{"tool":"Bash"},"stub":[]}]})", true, false},
      {R"({"mocks":[{"match":{"input":{"command":{"equals":"ls"}}},"stub":{"output":"x","exit_code":-1}}]})", true,
       true},
      {R"({"unknown":1})", true, false},
      {"null", true, false},
  };
  // The failure message shows the value and the waiver flag, since the same value can pass with
  // one flag and fail with the other.
  for (const auto& [value, waive, accepted] : cases) {
    EXPECT_EQ(schema_accepts(parse(value), schema, schema, waive), accepted) << value << " waive=" << waive;
  }
}

// ---- semantic pass and the runner-argument rule --------------------------------------------

TEST(ConfigSchemaSemantics, PathsComeFromMemberKeys) {
  // Paths are built by joining member keys with dots. Starting from the root with an empty path
  // gives the same `provider.judge.args` as starting from the provider node with path "provider".
  const Json schema = config_schema_value();
  EXPECT_EQ(
      message_of(check_setting_semantics(parse(R"({"provider":{"judge":{"args":["--stream"]}}})"), schema, schema, "")),
      "config setting `provider.judge.args`: `--stream` is incompatible with a single buffered trovant "
      "verdict");
  EXPECT_EQ(message_of(check_setting_semantics(parse(R"({"judge":{"args":["--all"]}})"),
                                               schema["properties"]["provider"], schema, "provider")),
            "config setting `provider.judge.args`: `--all` is incompatible with a single buffered trovant verdict");
  // Alternatives that refuse the value are not visited.
  EXPECT_EQ(message_of(check_setting_semantics(parse(R"({"simulated_user":{"args":["--all", 1]}})"),
                                               schema["properties"]["provider"], schema, "provider")),
            "(ok)");
  // Properties are visited without a test of their own.
  EXPECT_EQ(message_of(check_setting_semantics(parse(R"({"args":[1]})"), schema["definitions"]["VelorigRoleConfig"],
                                               schema, "provider.judge")),
            "config setting `provider.judge.args`: invalid type: integer `1`, expected a string");
  // Checking the marked node directly with null still reports an error, because the rule first
  // demands a sequence before it looks at its entries.
  EXPECT_EQ(message_of(check_setting_semantics(parse("null"),
                                               schema["definitions"]["VelorigRoleConfig"]["properties"]["args"], schema,
                                               "provider.judge.args")),
            "config setting `provider.judge.args`: invalid type: null, expected a sequence");
  // Array elements are never visited, and a sound value passes.
  EXPECT_EQ(message_of(check_setting_semantics(
                parse(R"({"mocks":[{"args":["--all"]}],"provider":{"judge":{"args":["-v"]}}})"), schema, schema, "")),
            "(ok)");
}

// A null `message` marks an argument list that must be accepted; otherwise the exact error text is
// expected.
struct ArgsCase {
  std::vector<std::string> args;
  const char* message;  // nullptr: accepted
};

// As the cases show, `--all`, `--format`, `--batch-concurrency`, `--stream` and `--system` are
// refused by exact name, even in the `--name=value` form. `--run-mode` must be followed by exactly
// "fallback", either as the next token or after "=". A following token that starts with "-" is
// never taken as an option's value, and a bare "--" hands all later tokens to the harness.
// Scanning goes on past positional words and past an accepted run mode.
TEST(ConfigSchemaSemantics, RunnerArgumentRule) {
  const char* const kAll = "config setting `p.args`: `--all` is incompatible with a single buffered trovant verdict";
  const char* const kRunMode = "config setting `p.args`: `--run-mode` must be fallback for a single verdict";
  const ArgsCase cases[] = {
      {{}, nullptr},
      {{"--", "--all", "--stream"}, nullptr},
      {{"--model", "opus", "--harness=codex"}, nullptr},
      {{"--all"}, kAll},
      {{"--format=json"}, "config setting `p.args`: `--format` is incompatible with a single buffered trovant verdict"},
      {{"--batch-concurrency", "3"},
       "config setting `p.args`: `--batch-concurrency` is incompatible with a single buffered trovant verdict"},
      {{"--run-mode", "fallback", "--all"}, kAll},
      {{"--run-mode=fallback"}, nullptr},
      {{"--run-mode"}, kRunMode},
      {{"--run-mode="}, kRunMode},
      {{"--run-mode", "--"}, kRunMode},
      {{"--run-mode", "Fallback"}, kRunMode},
      {{"--model", "--all"}, kAll},
      {{"--model", "-x", "--all"}, kAll},
      {{"--model", "--", "--all"}, nullptr},
      {{"--model", "--all=1"}, kAll},
      {{"-m", "--all"}, kAll},
      {{"--model", "x", "--model=--all", "--all"}, kAll},
      {{"--model", "--all", "--stream"}, kAll},
      {{"--ALL", "--all-runs", "-all"}, nullptr},
      {{"--config", "--stream"},
       "config setting `p.args`: `--stream` is incompatible with a single buffered trovant verdict"},
      {{"prompt", "--system"},
       "config setting `p.args`: `--system` is incompatible with a single buffered trovant verdict"},
  };
  // Brackets around each token make empty strings and embedded spaces visible in the failure
  // message.
  for (const ArgsCase& c : cases) {
    std::string joined;
    // "--model=--all" stays a single token here, which shows that a value joined with "=" is not
    // itself read as an option.
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(message_of(check_velorig_args("p.args", c.args)), c.message ? c.message : "(ok)") << joined;
  }
}

}  // namespace
}  // namespace trovant
