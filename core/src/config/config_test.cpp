/*
 * Exercises the configuration record's defaults, its writer to JSON values and its readers from
 * YAML text and JSON values, pinning both the accepted shapes and the exact wording of every
 * refusal. Tests that depend on defaults hold a ScopedTrovantEnv, so TROVANT_ variables in the
 * host process cannot change values such as the runner program name. JSON input goes through
 * from_json, which parses the text and then calls config_from_value. YAML input goes straight to
 * config_from_yaml, whose errors end with a position that without_position strips before
 * comparison. The refusal tables are value-parameterized suites that share one test body per
 * format.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include "config/config_test_env.hpp"
#include "format/json.hpp"

namespace trovant {
namespace {

using testing_env::ScopedTrovantEnv;

// Parses the text first and only then converts it to a Config. A syntax error in the test's own
// JSON comes back prefixed with "bad test JSON: ", so it can never match an expected config
// refusal by accident.
Read<Config> from_json(std::string_view text) {
  auto value = parse_json_value(text);
  if (!value) return std::unexpected("bad test JSON: " + value.error());
  return config_from_value(*value);
}

// YAML messages end with the position; the tables compare the message itself.
std::string without_position(const std::string& message) {
  // rfind takes the last " at line ", so only the trailing position is cut off and any earlier
  // text is kept. A message without the marker comes back unchanged, which keeps the comparisons
  // meaningful for readers that add no position.
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// ---- defaults ---------------------------------------------------------------------

TEST(ConfigDefaults, RecordHoldsTheBuiltInValues) {
  // Removes any TROVANT_ variables for the length of the test, so the runner program falls back to
  // its built-in name rather than to whatever the host sets.
  ScopedTrovantEnv env;
  const Config config = default_config();
  // velorig() returns a pointer that is null when the provider is another kind; the ASSERT ends
  // the test before the dereferences that follow.
  const VelorigConfig* velorig = config.provider.velorig();
  ASSERT_NE(velorig, nullptr);
  EXPECT_EQ(velorig->bin, "velorig");
  EXPECT_EQ(velorig->judge_harness, "claude-code");
  EXPECT_EQ(velorig->timeout_secs, 120u);
  EXPECT_TRUE(velorig->history);
  // The two role blocks and the history directory are all unset by default, while history itself
  // is on.
  EXPECT_FALSE(velorig->judge || velorig->simulated_user || velorig->history_dir);
  EXPECT_EQ(velorig->role_overrides, RoleOverridePair{});
  EXPECT_EQ(config.platforms, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(config.models, std::vector<std::string>{"claude-opus-4-8"});
  // The judge model defaults to an empty string, not to an absent value, so it is always written
  // (see the DefaultRecord expectation).
  EXPECT_EQ(config.judge_model, "");
  EXPECT_EQ(config.max_turns, 8u);
  EXPECT_FALSE(config.judge);
  EXPECT_TRUE(config.mocks.empty());
  EXPECT_FALSE(config.spy);
  // Provenance starts empty and is never serialized, as the writer test checks.
  EXPECT_TRUE(config.provenance.empty());
}

// Whitespace-only values and values that are not valid UTF-8 fall back to the built-in name. Any
// other value is used verbatim: the spaces around " /opt/velorig " are kept and not trimmed.
TEST(ConfigDefaults, RunnerProgramFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* bin;
  };
  const Case cases[] = {
      {nullptr, "velorig"},
      {"", "velorig"},
      {" \t ", "velorig"},
      {"\xE3\x80\x80", "velorig"},  // U+3000 only
      {"\xFF/velorig", "velorig"},  // not UTF-8
      {" /opt/velorig ", " /opt/velorig "},
      {"/opt/bin/velorig-cli", "/opt/bin/velorig-cli"},
  };
  // Each case gets its own guard, so a variable set by the previous case is removed by that
  // guard's destructor before the next case runs.
  for (const Case& c : cases) {
    ScopedTrovantEnv env;
    if (c.value) env.set("TROVANT_VELORIG_BIN", c.value);
    // The streamed label names the failing case; "(unset)" stands for the case in which the
    // variable is not set at all.
    EXPECT_EQ(default_velorig_bin(), c.bin) << (c.value ? c.value : "(unset)");
    // default_config must follow the same rule as default_velorig_bin, because it takes its bin
    // from the same source.
    EXPECT_EQ(default_config().provider.velorig()->bin, c.bin);
  }
}

// default_config reads the environment on every call instead of caching it, so two calls on either
// side of a set() see different values.
TEST(ConfigDefaults, EachDefaultReadsTheEnvironmentAnew) {
  ScopedTrovantEnv env;
  const Config before = default_config();
  env.set("TROVANT_VELORIG_BIN", "/a/velorig");
  const Config after = default_config();
  EXPECT_EQ(before.provider.velorig()->bin, "velorig");
  EXPECT_EQ(after.provider.velorig()->bin, "/a/velorig");
  // A reader fills a missing `bin` from the environment of its own moment.
  auto read = from_json(R"({"provider":{"kind":"velorig"}})");
  // The reader's fallback is checked after the set(), so it must pick up "/a/velorig" and not the
  // name that was current when the test began.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->provider.velorig()->bin, "/a/velorig");
}

// ---- writers ------------------------------------------------------------------------

TEST(ConfigWrite, DefaultRecord) {
  ScopedTrovantEnv env;
  // json_compact emits keys in sorted order. The default record leaves out the top-level judge,
  // provenance and the unset velorig role blocks and history_dir, rather than writing them as
  // null, while mocks is written as an empty array.
  EXPECT_EQ(json_compact(config_to_value(default_config())),
            R"({"judge_model":"","max_turns":8,"mocks":[],"models":["claude-opus-4-8"],)"
            R"("platforms":["claude-code"],"provider":{"bin":"velorig","history":true,)"
            R"("judge_harness":"claude-code","kind":"velorig","timeout_secs":120},"spy":false})");
}

TEST(ConfigWrite, OptionalBlocksAndProvenance) {
  ScopedTrovantEnv env;
  Config config = default_config();
  // Gives provenance an entry, so the check below shows that it is dropped even when it is not
  // empty.
  config.provenance["max_turns"] = 3;
  VelorigConfig& velorig = *config.provider.velorig();
  velorig.judge = VelorigRoleConfig{"judge.toml", {"--model", "opus"}};
  // An empty role block and an empty history directory are present values, and are written as such
  // ({"args":[]} and ""), unlike the absent ones in the default record.
  velorig.simulated_user = VelorigRoleConfig{};
  velorig.history_dir = "";
  // role_overrides is never written, which is why it has to be reset before the round-trip
  // comparison.
  velorig.role_overrides.judge.harness = "never-written";
  // The positional ApiJudgeConfig order is vendor, api_key_env, base_url, timeout_secs, curl_bin,
  // strict_json. The two unset optionals are written as explicit nulls, unlike the velorig
  // optionals, which are left out.
  config.judge = JudgeConfig{ApiJudgeConfig{ApiVendor::openai, std::nullopt, std::nullopt, 60, "curl", true}};
  config.mocks.push_back(MockDecl{.name = "m", .match = MockMatch{.tool = "Bash"}});
  const Json value = config_to_value(config);
  EXPECT_FALSE(value.contains("provenance"));
  EXPECT_EQ(json_compact(value["provider"]),
            R"({"bin":"velorig","history":true,"history_dir":"","judge":{"args":["--model","opus"],)"
            R"("config":"judge.toml"},"judge_harness":"claude-code","kind":"velorig",)"
            R"("simulated_user":{"args":[]},"timeout_secs":120})");
  EXPECT_EQ(json_compact(value["judge"]), R"({"api_key_env":null,"base_url":null,"curl_bin":"curl","kind":"api",)"
                                          R"("strict_json":true,"timeout_secs":60,"vendor":"openai"})");
  EXPECT_EQ(json_compact(value["mocks"]), R"([{"match":{"tool":"Bash"},"name":"m"}])");

  // The written form reads back as the same record (provenance aside).
  auto back = config_from_value(value);
  // config_from_value takes the written Json directly, with no text step in between, so only the
  // writer and the reader are under test.
  ASSERT_TRUE(back) << back.error();
  // Provenance and role_overrides are not in the written form, so the original record is cleared
  // of both before the comparison. velorig is a reference into config, so the reset below changes
  // the original.
  config.provenance.clear();
  velorig.role_overrides = {};
  EXPECT_EQ(*back, config);
}

TEST(ConfigWrite, CommandProviderAndRoleBlock) {
  // The command provider writes its argument list exactly as given, including an empty string
  // element.
  EXPECT_EQ(json_compact(provider_config_to_value(ProviderConfig{CommandConfig{{"prov", ""}}})),
            R"({"command":["prov",""],"kind":"command"})");
  // A role block without a config writes only args, and writes it even when the list is empty.
  EXPECT_EQ(json_compact(velorig_role_config_to_value(VelorigRoleConfig{})), R"({"args":[]})");
  // A vendor is written as a bare string, not in the single-key map form that the reader also
  // accepts.
  EXPECT_EQ(api_vendor_to_value(ApiVendor::anthropic), Json("anthropic"));
}

// The default record is a fixed point of writing and reading back.
TEST(ConfigRead, WrittenDefaultReadsBackAsTheDefault) {
  ScopedTrovantEnv env;
  auto back = config_from_value(config_to_value(default_config()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, default_config());
}

// ---- reading whole documents --------------------------------------------------------

TEST(ConfigRead, YamlRootsThatGiveTheDefault) {
  ScopedTrovantEnv env;
  // An empty document, null in several spellings including mixed case, an empty mapping and a
  // comment-only document all read as the default record.
  for (const char* text : {"", "~", "null", "NULL", "nULl", "{}", "# only a comment\n"}) {
    auto config = config_from_yaml(text);
    ASSERT_TRUE(config) << text << ": " << config.error();
    EXPECT_EQ(*config, default_config()) << text;
  }
}

TEST(ConfigRead, YamlRootsThatAreRefused) {
  // A quoted "null" is a string and not a null, so it is refused along with a sequence root and a
  // scalar root.
  for (const char* text : {"\"null\"", "- a\n", "5"}) {
    auto config = config_from_yaml(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(without_position(config.error()), "expected mapping start") << text;
  }
  // rfind with position 0 checks only that the message starts with the given text; whatever
  // follows is not pinned.
  auto two = config_from_yaml("spy: true\n---\nspy: false\n");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().rfind("multiple YAML documents detected", 0), 0u) << two.error();
}

TEST(ConfigRead, JsonRoots) {
  ScopedTrovantEnv env;
  // An empty JSON array is the positional form with every field missing, so it yields the default
  // just as {} does.
  for (const char* text : {"{}", "[]"}) {
    auto config = from_json(text);
    ASSERT_TRUE(config) << text << ": " << config.error();
    EXPECT_EQ(*config, default_config());
  }
  // Unlike YAML, a JSON null root is refused. The nine-element array is one longer than the eight
  // positional fields, and the message reports the full length, 9.
  const std::pair<const char*, const char*> refused[] = {
      {"null", "invalid type: null, expected struct Config"},
      {"true", "invalid type: boolean `true`, expected struct Config"},
      {"5", "invalid type: integer `5`, expected struct Config"},
      {"5.5", "invalid type: floating point `5.5`, expected struct Config"},
      {"\"x\"", "invalid type: string \"x\", expected struct Config"},
      {R"([{"kind":"velorig"},[],[],"",8,null,[],false,1])", "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& [text, message] : refused) {
    auto config = from_json(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error(), message) << text;
  }
}

TEST(ConfigRead, JsonArrayByPosition) {
  ScopedTrovantEnv env;
  // Positional order is provider, platforms, models, judge_model, max_turns, judge, mocks, spy;
  // the null in sixth place leaves judge unset.
  auto config = from_json(R"([{"kind":"command","command":["p"]},["codex"],["m"],"j",3,null,[],true])");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->provider, (ProviderConfig{CommandConfig{{"p"}}}));
  EXPECT_EQ(config->platforms, std::vector<std::string>{"codex"});
  EXPECT_EQ(config->models, std::vector<std::string>{"m"});
  EXPECT_EQ(config->judge_model, "j");
  EXPECT_EQ(config->max_turns, 3u);
  EXPECT_FALSE(config->judge);
  EXPECT_TRUE(config->spy);

  // A shorter array fills only the leading fields; every later field takes its default, here
  // models and max_turns of 8.
  auto short_array = from_json(R"([{"kind":"velorig"},["codex"]])");
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(short_array->platforms, std::vector<std::string>{"codex"});
  EXPECT_EQ(short_array->models, default_config().models);
  EXPECT_EQ(short_array->max_turns, 8u);
}

// ---- accepted values ------------------------------------------------------------------

TEST(ConfigRead, YamlValues) {
  ScopedTrovantEnv env;
  // This document mixes key orders and YAML forms: a hex integer, a capitalized True, null
  // platforms, a role block whose config is null, and an API judge given only vendor and kind.
  auto config = config_from_yaml(
      "provider:\n"
      "  bin: ./velorig\n"
      "  judge: {args: [--model, opus]}\n"
      "  simulated_user: {config: ~}\n"
      "  history_dir: ''\n"
      "  kind: velorig\n"
      "platforms: ~\n"
      "judge_model: ''\n"
      "max_turns: 0x10\n"
      "judge:\n"
      "  vendor: openai\n"
      "  kind: api\n"
      "spy: True\n");
  ASSERT_TRUE(config) << config.error();
  const VelorigConfig& velorig = *config->provider.velorig();
  EXPECT_EQ(velorig.bin, "./velorig");
  // A role block that gives only args leaves config unset.
  EXPECT_EQ(velorig.judge, (VelorigRoleConfig{std::nullopt, {"--model", "opus"}}));
  EXPECT_EQ(velorig.simulated_user, VelorigRoleConfig{});
  EXPECT_EQ(velorig.history_dir, "");
  EXPECT_TRUE(config->platforms.empty());
  // "0x10" is read as a hexadecimal integer, so max_turns is 16.
  EXPECT_EQ(config->max_turns, 16u);
  // The API judge's missing fields take their defaults: no key variable, no base URL, a 60 second
  // timeout, "curl" and strict JSON on.
  EXPECT_EQ(config->judge, (JudgeConfig{ApiJudgeConfig{ApiVendor::openai, {}, {}, 60, "curl", true}}));
  EXPECT_TRUE(config->spy);
}

// In YAML a null (written or implied by an empty value) clears optional blocks and turns lists
// into empty lists. In JSON the same null on a list is refused (see the platforms and mocks
// refusals).
TEST(ConfigRead, NullMeansAbsentOrEmptyInYaml) {
  ScopedTrovantEnv env;
  auto config = config_from_yaml("judge: ~\nmocks:\nmodels: ~\nprovider: {kind: velorig, judge: ~, history_dir: ~}\n");
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->judge);
  EXPECT_TRUE(config->mocks.empty());
  EXPECT_TRUE(config->models.empty());
  EXPECT_FALSE(config->provider.velorig()->judge);
  EXPECT_FALSE(config->provider.velorig()->history_dir);
}

// 4294967295 is the largest u32 and is accepted, while 4294967296 is refused below. A zero timeout
// and a bin of a single space are both kept as given.
TEST(ConfigRead, JsonValues) {
  ScopedTrovantEnv env;
  auto config = from_json(R"({"judge":null,"max_turns":4294967295,"spy":false,"judge_model":"",)"
                          R"("provider":{"timeout_secs":0,"kind":"velorig","judge":null,"history_dir":null,"bin":" "},)"
                          R"("mocks":[{"match":{"tool":"Bash"},"deny":"no"}]})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->judge);
  EXPECT_EQ(config->max_turns, 4294967295u);
  EXPECT_EQ(config->provider.velorig()->timeout_secs, 0u);
  EXPECT_EQ(config->provider.velorig()->bin, " ");
  ASSERT_EQ(config->mocks.size(), 1u);
  // The mock's deny entry is present because a string was given.
  EXPECT_TRUE(config->mocks[0].deny);

  // Every ApiJudgeConfig field is set explicitly, including a zero timeout and an empty curl_bin,
  // and each is kept as given.
  auto judge = from_json(R"({"judge":{"vendor":"anthropic","kind":"api","api_key_env":"K",)"
                         R"("base_url":"http://gw/x","timeout_secs":0,"curl_bin":"","strict_json":false}})");
  ASSERT_TRUE(judge) << judge.error();
  EXPECT_EQ(judge->judge, (JudgeConfig{ApiJudgeConfig{ApiVendor::anthropic, "K", "http://gw/x", 0, "", false}}));
}

TEST(ConfigRead, ListForms) {
  // The list form puts the tag first and the variant's fields after it in declaration order.
  auto provider = provider_config_from_value(Json::parse(R"(["command",["a","b"]])"));
  ASSERT_TRUE(provider) << provider.error();
  EXPECT_EQ(*provider, (ProviderConfig{CommandConfig{{"a", "b"}}}));
  // The fields left out after the vendor take their defaults, so the timeout is 60.
  auto judge = judge_config_from_value(Json::parse(R"(["api","openai"])"));
  ASSERT_TRUE(judge) << judge.error();
  EXPECT_EQ(judge->api.vendor, ApiVendor::openai);
  EXPECT_EQ(judge->api.timeout_secs, 60u);
  // A one-element role list sets config and leaves args empty.
  auto role = velorig_role_config_from_value(Json::parse(R"(["c.toml"])"));
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, (VelorigRoleConfig{"c.toml", {}}));
  // The general form of a choice without data.
  for (const char* vendor : {R"({"openai":null})", R"({"openai":{}})"}) {
    auto v = api_vendor_from_value(Json::parse(vendor));
    ASSERT_TRUE(v) << vendor << ": " << v.error();
    EXPECT_EQ(*v, ApiVendor::openai);
  }
}

// ---- refusals -----------------------------------------------------------------------------

struct Refusal {
  // The exact input text, either JSON or YAML depending on the suite.
  const char* input;
  // The full expected error text; for YAML it is compared after the trailing position is removed.
  const char* message;
};

// Makes gtest print only the input when it reports a failing parameter.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.input; }

class ConfigJsonRefusals : public ::testing::TestWithParam<Refusal> {};
// Goes through from_json, so a syntax error in a table entry shows up as a mismatched "bad test
// JSON" message instead of passing silently.
TEST_P(ConfigJsonRefusals, Message) {
  auto config = from_json(GetParam().input);
  ASSERT_FALSE(config) << GetParam().input;
  EXPECT_EQ(config.error(), GetParam().message);
}
// JSON messages quote field names in backticks, while the YAML tables list them bare. provenance
// is a Config member but is refused as input, and field names are matched case-sensitively, as
// "Spy" shows.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigJsonRefusals,
    ::testing::Values(
        Refusal{R"({"platforms":null})", "invalid type: null, expected a sequence"},
        Refusal{R"({"models":[1]})", "invalid type: integer `1`, expected a string"},
        Refusal{R"({"judge_model":null})", "invalid type: null, expected a string"},
        Refusal{R"({"max_turns":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        Refusal{R"({"max_turns":-1})", "invalid value: integer `-1`, expected u32"},
        Refusal{R"({"max_turns":8.0})", "invalid type: floating point `8.0`, expected u32"},
        Refusal{R"({"max_turns":"8"})", "invalid type: string \"8\", expected u32"},
        Refusal{R"({"spy":"true"})", "invalid type: string \"true\", expected a boolean"},
        Refusal{R"({"mocks":null})", "invalid type: null, expected a sequence"},
        Refusal{R"({"mocks":[{}]})", "missing field `match`"},
        Refusal{R"({"provenance":{}})",
                "unknown field `provenance`, expected one of `provider`, `platforms`, `models`, `judge_model`, "
                "`max_turns`, `judge`, `mocks`, `spy`"},
        Refusal{R"({"Spy":true})",
                "unknown field `Spy`, expected one of `provider`, `platforms`, `models`, `judge_model`, "
                "`max_turns`, `judge`, `mocks`, `spy`"},
        // Members are read in key order: the first refusal in that order wins.
        Refusal{R"({"aaa":1,"spy":"x"})",
                "unknown field `aaa`, expected one of `provider`, `platforms`, `models`, `judge_model`, "
                "`max_turns`, `judge`, `mocks`, `spy`"},
        Refusal{R"({"zzz":1,"judge":{"kind":"api"}})", "missing field `vendor`"}));

// The tag value is case-sensitive and is not trimmed. A misspelled "Kind" reports the missing tag,
// not the unknown key. In the list form the lengths count only the elements after the tag.
INSTANTIATE_TEST_SUITE_P(
    Provider, ConfigJsonRefusals,
    ::testing::Values(
        Refusal{R"({"provider":null})", "invalid type: null, expected internally tagged enum ProviderConfig"},
        Refusal{R"({"provider":"velorig"})",
                "invalid type: string \"velorig\", expected internally tagged enum ProviderConfig"},
        Refusal{R"({"provider":{}})", "missing field `kind`"},
        Refusal{R"({"provider":{"Kind":"velorig","zz":1}})", "missing field `kind`"},
        Refusal{R"({"provider":{"kind":"Velorig"}})", "unknown variant `Velorig`, expected `velorig` or `command`"},
        Refusal{R"({"provider":{"kind":" command"}})", "unknown variant ` command`, expected `velorig` or `command`"},
        Refusal{R"({"provider":{"kind":5}})", "invalid type: integer `5`, expected variant identifier"},
        Refusal{R"({"provider":{"kind":null}})", "invalid type: null, expected variant identifier"},
        Refusal{R"({"provider":{"kind":["velorig"]}})", "invalid type: sequence, expected variant identifier"},
        Refusal{R"({"provider":{"kind":"command","bin":"x"}})", "unknown field `bin`, expected `command`"},
        Refusal{R"({"provider":{"kind":"command"}})", "missing field `command`"},
        Refusal{R"({"provider":{"kind":"command","command":"p"}})", "invalid type: string \"p\", expected a sequence"},
        Refusal{R"({"provider":[]})", "missing field `kind`"},
        Refusal{R"({"provider":["command"]})", "invalid length 0, expected struct CommandConfig with 1 element"},
        Refusal{R"({"provider":["command",["a"],["b"]]})", "invalid length 2, expected 1 element in sequence"}));

// role_overrides is refused as input even though it is part of the record. A role block in list
// form takes at most two elements, config and args.
INSTANTIATE_TEST_SUITE_P(
    Velorig, ConfigJsonRefusals,
    ::testing::Values(
        Refusal{R"({"provider":{"kind":"velorig","timeout":1}})",
                "unknown field `timeout`, expected one of `judge`, `simulated_user`, `bin`, `judge_harness`, "
                "`timeout_secs`, `history`, `history_dir`"},
        Refusal{R"({"provider":{"kind":"velorig","role_overrides":[]}})",
                "unknown field `role_overrides`, expected one of `judge`, `simulated_user`, `bin`, "
                "`judge_harness`, `timeout_secs`, `history`, `history_dir`"},
        // An unknown key before a bad value: only the key is reported.
        Refusal{R"({"provider":{"kind":"velorig","aa":1,"bin":null}})",
                "unknown field `aa`, expected one of `judge`, `simulated_user`, `bin`, `judge_harness`, "
                "`timeout_secs`, `history`, `history_dir`"},
        Refusal{R"({"provider":{"kind":"velorig","bin":null}})", "invalid type: null, expected a string"},
        Refusal{R"({"provider":{"kind":"velorig","judge_harness":1}})", "invalid type: integer `1`, expected a string"},
        Refusal{R"({"provider":{"kind":"velorig","timeout_secs":-5}})", "invalid value: integer `-5`, expected u64"},
        Refusal{R"({"provider":{"kind":"velorig","timeout_secs":30.0}})",
                "invalid type: floating point `30.0`, expected u64"},
        Refusal{R"({"provider":{"kind":"velorig","timeout_secs":"30"}})", "invalid type: string \"30\", expected u64"},
        Refusal{R"({"provider":{"kind":"velorig","history":1}})", "invalid type: integer `1`, expected a boolean"},
        Refusal{R"({"provider":{"kind":"velorig","history":null}})", "invalid type: null, expected a boolean"},
        Refusal{R"({"provider":{"kind":"velorig","history_dir":5}})", "invalid type: integer `5`, expected a string"},
        Refusal{R"({"provider":{"kind":"velorig","judge":{"model":"x"}}})",
                "unknown field `model`, expected `config` or `args`"},
        Refusal{R"({"provider":{"kind":"velorig","judge":{"args":null}}})", "invalid type: null, expected a sequence"},
        Refusal{R"({"provider":{"kind":"velorig","simulated_user":5}})",
                "invalid type: integer `5`, expected struct VelorigRoleConfig"},
        Refusal{R"({"provider":{"kind":"velorig","judge":[null,[],"x"]}})",
                "invalid length 3, expected 2 elements in sequence"}));

// A vendor may be a string or a single-key map whose value is null or empty; other map values, an
// empty map, null and sequences are refused. The judge's list form takes six fields after the tag,
// so eight elements reports length 7.
INSTANTIATE_TEST_SUITE_P(
    Judge, ConfigJsonRefusals,
    ::testing::Values(
        Refusal{R"({"judge":"api"})", "invalid type: string \"api\", expected internally tagged enum JudgeConfig"},
        Refusal{R"({"judge":{"vendor":"openai"}})", "missing field `kind`"},
        Refusal{R"({"judge":{"Kind":"api","model":1}})", "missing field `kind`"},
        Refusal{R"({"judge":{"kind":"API","vendor":"openai"}})", "unknown variant `API`, expected `api`"},
        Refusal{R"({"judge":{"kind":"api","vendor":"OpenAI"}})",
                "unknown variant `OpenAI`, expected `anthropic` or `openai`"},
        Refusal{R"({"judge":{"kind":"api","vendor":null}})", "invalid type: null, expected string or map"},
        Refusal{R"({"judge":{"kind":"api","vendor":["openai"]}})", "invalid type: sequence, expected string or map"},
        Refusal{R"({"judge":{"kind":"api","vendor":{"openai":1}}})", "invalid type: integer `1`, expected unit"},
        Refusal{R"({"judge":{"kind":"api","vendor":{}}})", "invalid value: map, expected map with a single key"},
        Refusal{R"({"judge":{"kind":"api","vendor":"openai","model":"x"}})",
                "unknown field `model`, expected one of `vendor`, `api_key_env`, `base_url`, `timeout_secs`, "
                "`curl_bin`, `strict_json`"},
        Refusal{R"({"judge":{"kind":"api","vendor":"openai","timeout_secs":-5}})",
                "invalid value: integer `-5`, expected u64"},
        Refusal{R"({"judge":{"kind":"api","vendor":"openai","timeout_secs":"60"}})",
                "invalid type: string \"60\", expected u64"},
        Refusal{R"({"judge":{"kind":"api","vendor":"openai","strict_json":null}})",
                "invalid type: null, expected a boolean"},
        Refusal{R"({"judge":{"kind":"api","vendor":"openai","curl_bin":null}})",
                "invalid type: null, expected a string"},
        Refusal{R"({"judge":["api"]})", "invalid length 0, expected struct ApiJudgeConfig with 6 elements"},
        Refusal{R"({"judge":["api","openai",null,null,60,"curl",true,1]})",
                "invalid length 7, expected 6 elements in sequence"}));

// Checks that every YAML refusal carries a position before it compares the message without it.
class ConfigYamlRefusals : public ::testing::TestWithParam<Refusal> {};
TEST_P(ConfigYamlRefusals, Message) {
  auto config = config_from_yaml(GetParam().input);
  ASSERT_FALSE(config) << GetParam().input;
  EXPECT_NE(config.error().find(" at line "), std::string::npos) << config.error();
  EXPECT_EQ(without_position(config.error()), GetParam().message);
}
// Top-level booleans accept only true and false (and the True form read earlier); yes, on, 1 and
// an empty value are refused. max_turns refuses a leading zero, -0, overflow and a decimal point,
// while hex is accepted.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigYamlRefusals,
    ::testing::Values(
        Refusal{"max: 1\n",
                "unknown field `max`, expected one of provider, platforms, models, judge_model, max_turns, judge, "
                "mocks, spy"},
        // Entries are read in document order.
        Refusal{"zzz: 1\nspy: yes\n",
                "unknown field `zzz`, expected one of provider, platforms, models, judge_model, max_turns, judge, "
                "mocks, spy"},
        Refusal{"spy: yes\nzzz: 1\n", "invalid boolean (strict mode expects true/false)"},
        Refusal{"spy: on\n", "invalid boolean (strict mode expects true/false)"},
        Refusal{"spy: 1\n", "invalid boolean (strict mode expects true/false)"},
        Refusal{"spy:\n", "invalid boolean (strict mode expects true/false)"},
        Refusal{"max_turns: 08\n", "invalid u32"}, Refusal{"max_turns: -0\n", "invalid u32"},
        Refusal{"max_turns: 4294967296\n", "invalid u32"}, Refusal{"max_turns: 8.0\n", "invalid u32"},
        Refusal{"platforms: codex\n", "expected sequence start"},
        Refusal{"mocks:\n  - name: m\n", "missing field `match`"}));

// Inside blocks the messages differ from those at the top level: "history: yes" is reported as a
// string type error, while "spy: yes" gets the strict-boolean message. A quoted '30' stays a
// string and is refused as a u64.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ConfigYamlRefusals,
    ::testing::Values(
        Refusal{"provider: ~\n", "invalid type: unit value, expected internally tagged enum ProviderConfig"},
        Refusal{"provider:\n  kind: Velorig\n", "unknown variant `Velorig`, expected one of velorig, command"},
        Refusal{"provider:\n  kind: COMMAND\n", "unknown variant `COMMAND`, expected one of velorig, command"},
        Refusal{"provider:\n  kind: command\n  bin: x\n", "unknown field `bin`, expected one of command"},
        Refusal{"provider:\n  kind: velorig\n  timeout_secs: '30'\n", "invalid type: string \"30\", expected u64"},
        Refusal{"provider:\n  kind: velorig\n  timeout_secs: -5\n", "invalid value: integer `-5`, expected u64"},
        Refusal{"provider:\n  kind: velorig\n  history: yes\n", "invalid type: string \"yes\", expected a boolean"},
        Refusal{"provider:\n  kind: velorig\n  bin:\n", "invalid type: unit value, expected a string"},
        Refusal{"provider:\n  kind: velorig\n  judge:\n    model: x\n",
                "unknown field `model`, expected one of config, args"},
        Refusal{"judge:\n  kind: api\n  vendor: OpenAI\n",
                "unknown variant `OpenAI`, expected one of anthropic, openai"},
        Refusal{"judge:\n  kind: Api\n  vendor: openai\n", "unknown variant `Api`, expected one of api"},
        Refusal{"judge:\n  kind: api\n  vendor: openai\n  timeout: 5\n",
                "unknown field `timeout`, expected one of vendor, api_key_env, base_url, timeout_secs, curl_bin, "
                "strict_json"}));

TEST(ConfigRead, YamlMissingTagsAndFields) {
  // Reported only once every entry of the block was taken.
  for (const auto& [text, message] :
       std::vector<std::pair<const char*, const char*>>{{"judge:\n  Kind: api\n", "missing field `kind`"},
                                                        {"judge:\n  kind: api\n", "missing field `vendor`"},
                                                        {"provider:\n  kind: command\n", "missing field `command`"}}) {
    // The position is stripped here too, but its presence is not checked, unlike in the
    // parameterized YAML suites.
    auto config = config_from_yaml(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(without_position(config.error()), message) << text;
  }
}

TEST(ConfigRead, YamlRepeatedKeyIsRefusedByTheReader) {
  // The repeated key is refused before any value is checked; the prefix test below leaves the rest
  // of the message unpinned.
  auto config = config_from_yaml("spy: true\nspy: false\n");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().rfind("duplicate mapping key: spy", 0), 0u) << config.error();
}

}  // namespace
}  // namespace trovant
