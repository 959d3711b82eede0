/*
 * Exercises the layered configuration resolution end to end: the settings catalogue and its
 * environment names, parsing of one setting's text, the JSON merge and provenance ranks, then
 * resolve_config over a file, TROVANT_ environment settings and --set assignments, and finally
 * apply_run_overrides with its runner-role precedence and ordered final checks. The ranks in the
 * expectations follow one pattern: the file is 1, the environment 2, each --set assignment takes
 * the next rank from 3 in its order, and the run flags take one above the highest rank recorded
 * before them. Every test that resolves or applies flags first holds a ScopedTrovantEnv and sets
 * environment values only through it.
 */
#include "config/config_resolution.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_schema.hpp"
#include "config/config_test_env.hpp"

namespace trovant {
namespace {

using testing_env::ScopedTrovantEnv;

// Returns a default Json after a failed parse so the caller can go on; the failure is already
// recorded with the offending text.
Json parse(std::string_view text) {
  auto value = parse_json_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// InvalidDefinition errors yield their bare message so expectations can state exact wording; every
// other kind goes through fmt_core_error, which for file and YAML errors carries the prefix naming
// the file.
std::string message_of(const CoreError& error) {
  if (const auto* invalid = std::get_if<CoreError::InvalidDefinition>(&error.v)) return invalid->message;
  return fmt_core_error(error);
}

// Turns success into "(ok)" so a success and an error can both be compared against one expected
// string.
template <class T>
std::string message_of(const Result<T>& result) {
  return result ? "(ok)" : message_of(result.error());
}

// A private directory for config files, removed with everything in it.
class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX in place, so the string's buffer must be writable and
  // afterwards holds the created directory's name; on failure path_ stays empty.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trovant-config-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor; an empty
  // path_ means nothing was created, so nothing is removed.
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Binary mode writes the text byte for byte, with no newline translation, and reopening the same
  // name truncates it, so a loop can rewrite one file per case.
  std::filesystem::path write(const std::string& name, std::string_view text) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The real schema serves both as the node to walk and as the root that "$ref" targets are resolved
// against, and the empty prefix makes the paths start at the top level.
struct Catalogue {
  Json schema = config_schema_value();
  SettingCatalogue settings;
  Catalogue() { collect_setting_schemas(schema, schema, "", settings); }
};

// ---- catalogue -------------------------------------------------------------------------

TEST(ConfigSettings, CatalogueHoldsEverySettablePath) {
  const Catalogue c;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"judge", "TROVANT_JUDGE"},
      {"judge.api_key_env", "TROVANT_JUDGE__API_KEY_ENV"},
      {"judge.base_url", "TROVANT_JUDGE__BASE_URL"},
      {"judge.curl_bin", "TROVANT_JUDGE__CURL_BIN"},
      {"judge.kind", "TROVANT_JUDGE__KIND"},
      {"judge.strict_json", "TROVANT_JUDGE__STRICT_JSON"},
      {"judge.timeout_secs", "TROVANT_JUDGE__TIMEOUT_SECS"},
      {"judge.vendor", "TROVANT_JUDGE__VENDOR"},
      {"judge_model", "TROVANT_JUDGE_MODEL"},
      {"max_turns", "TROVANT_MAX_TURNS"},
      {"mocks", "TROVANT_MOCKS"},
      {"models", "TROVANT_MODELS"},
      {"platforms", "TROVANT_PLATFORMS"},
      {"provider", "TROVANT_PROVIDER"},
      {"provider.bin", "TROVANT_PROVIDER__BIN"},
      {"provider.command", "TROVANT_PROVIDER__COMMAND"},
      {"provider.history", "TROVANT_PROVIDER__HISTORY"},
      {"provider.history_dir", "TROVANT_PROVIDER__HISTORY_DIR"},
      {"provider.judge", "TROVANT_PROVIDER__JUDGE"},
      {"provider.judge.args", "TROVANT_PROVIDER__JUDGE__ARGS"},
      {"provider.judge.config", "TROVANT_PROVIDER__JUDGE__CONFIG"},
      {"provider.judge_harness", "TROVANT_PROVIDER__JUDGE_HARNESS"},
      {"provider.kind", "TROVANT_PROVIDER__KIND"},
      {"provider.simulated_user", "TROVANT_PROVIDER__SIMULATED_USER"},
      {"provider.simulated_user.args", "TROVANT_PROVIDER__SIMULATED_USER__ARGS"},
      {"provider.simulated_user.config", "TROVANT_PROVIDER__SIMULATED_USER__CONFIG"},
      {"provider.timeout_secs", "TROVANT_PROVIDER__TIMEOUT_SECS"},
      {"spy", "TROVANT_SPY"},
  };
  // The catalogue is a std::map, so paths arrive sorted and the expected list follows that order;
  // each name is the path in upper case with "__" per dot, so "provider.judge.args" gives
  // TROVANT_PROVIDER__JUDGE__ARGS.
  std::vector<std::pair<std::string, std::string>> actual;
  for (const auto& [path, nodes] : c.settings) {
    // Every catalogued path must have been reached through at least one schema node.
    EXPECT_FALSE(nodes.empty()) << path;
    actual.emplace_back(path, setting_env_name(path));
  }
  EXPECT_EQ(actual, expected);
  // The reverse map holds 28 entries, one per expected path, so no two paths share an environment
  // name.
  const auto names = setting_env_names(c.settings);
  EXPECT_EQ(names.size(), 28u);
  EXPECT_EQ(names.at("TROVANT_PROVIDER__JUDGE__ARGS"), "provider.judge.args");
  // Nodes of every alternative come along, the referenced targets resolved.
  const auto& provider = c.settings.at("provider");
  // The provider's nodes include the one carrying "oneOf", so the alternatives are kept, and none
  // still holds "$ref" because references are resolved as they are collected.
  EXPECT_TRUE(std::ranges::any_of(provider, [](const Json& n) { return n.contains("oneOf"); }));
  EXPECT_FALSE(std::ranges::any_of(provider, [](const Json& n) { return n.contains("$ref"); }));
}

// One parse_setting_value case: the dotted path, the raw text, whether the text came from the
// environment (true) or a --set assignment (false), and the expected compact JSON or error
// message.
struct SettingCase {
  const char* path;
  const char* text;
  bool from_environment;
  const char* result;  // the value as compact JSON, or the message
};

// Gives each parameter a short readable form in gtest's failure output, such as "judge_model env
// 7".
void PrintTo(const SettingCase& c, std::ostream* os) {
  *os << c.path << (c.from_environment ? " env " : " set ") << c.text;
}

class ConfigSettingValues : public ::testing::TestWithParam<SettingCase> {};
TEST_P(ConfigSettingValues, Parse) {
  // Static, so the schema is built and the catalogue collected once for all the cases rather than
  // once per case.
  static const Catalogue c;
  const SettingCase& s = GetParam();
  auto value = parse_setting_value(s.path, s.text, s.from_environment, c.settings, c.schema);
  EXPECT_EQ(value ? json_compact(*value) : message_of(value.error()), s.result);
}
// From the environment, a text setting keeps its text as written, so the backslashed path becomes
// an escaped JSON string and "7" stays the string "7", while provider.timeout_secs needs JSON.
// Text that is exactly null, or opens with a quote as "abc does, is read as JSON and can fail.
// From --set every value must be JSON, so bare opus and empty text fail. The schema then refuses
// -1, 4294967296, 1.0 and unknown or missing fields, and the args check also runs on args nested
// in a provider object. mocks.name is unknown because list items are never entered, and "Spy"
// because paths are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigSettingValues,
    ::testing::Values(
        SettingCase{"provider.bin", R"(C:\tools\velorig)", true, R"("C:\\tools\\velorig")"},
        SettingCase{"provider.timeout_secs", R"(C:\tools\velorig)", true,
                    R"(config setting `provider.timeout_secs` needs a valid JSON value; got `C:\tools\velorig`)"},
        SettingCase{"provider.timeout_secs", "300", true, "300"},
        SettingCase{"provider.history_dir", "null", true, "null"},
        SettingCase{"provider.history_dir", "\"abc", true,
                    "config setting `provider.history_dir` needs a valid JSON value; got `\"abc`"},
        SettingCase{"provider.history_dir", "\"a b\"", true, "\"a b\""}, SettingCase{"judge_model", "", true, "\"\""},
        SettingCase{"judge_model", "", false, "config setting `judge_model` needs a valid JSON value; got ``"},
        SettingCase{"judge_model", "opus", false, "config setting `judge_model` needs a valid JSON value; got `opus`"},
        SettingCase{"judge_model", "\"opus\"", false, "\"opus\""}, SettingCase{"judge_model", "7", true, "\"7\""},
        SettingCase{"provider.kind", "command", true, "\"command\""},
        SettingCase{"judge.vendor", "\"other\"", false,
                    "config setting `judge.vendor` has invalid fields, type or enum value: \"other\""},
        SettingCase{"judge.vendor", "other", true,
                    "config setting `judge.vendor` has invalid fields, type or enum value: \"other\""},
        SettingCase{"spy", "yes", true, "config setting `spy` needs a valid JSON value; got `yes`"},
        SettingCase{"spy", "true", true, "true"}, SettingCase{"max_turns", "0", false, "0"},
        SettingCase{"max_turns", "-1", false, "config setting `max_turns` has invalid fields, type or enum value: -1"},
        SettingCase{"max_turns", "4294967296", false,
                    "config setting `max_turns` has invalid fields, type or enum value: 4294967296"},
        SettingCase{"judge.timeout_secs", "1.0", false,
                    "config setting `judge.timeout_secs` has invalid fields, type or enum value: 1.0"},
        SettingCase{"provider.judge", R"({"model":"x"})", false,
                    R"(config setting `provider.judge` has invalid fields, type or enum value: {"model":"x"})"},
        SettingCase{"provider.judge", R"({ "args" : [] })", false, R"({"args":[]})"},
        SettingCase{"provider.judge.args", R"(["--all"])", true,
                    "config setting `provider.judge.args`: `--all` is incompatible with a single buffered trovant "
                    "verdict"},
        SettingCase{"provider", R"({"judge":{"args":["--all"]}})", false,
                    "config setting `provider.judge.args`: `--all` is incompatible with a single buffered trovant "
                    "verdict"},
        SettingCase{"judge", R"({"vendor":"openai"})", false, R"({"vendor":"openai"})"},
        SettingCase{"judge", "null", true, "null"},
        SettingCase{"mocks", R"([{"name":"m"}])", false,
                    R"(config setting `mocks` has invalid fields, type or enum value: [{"name":"m"}])"},
        SettingCase{"platforms", R"(["a","b"])", true, R"(["a","b"])"},
        SettingCase{"mocks.name", "\"x\"", false, "unknown config setting `mocks.name`"},
        SettingCase{"", "1", false, "unknown config setting ``"},
        SettingCase{"Spy", "true", false, "unknown config setting `Spy`"}));

// ---- merging and provenance ---------------------------------------------------------------

TEST(ConfigLayers, Merge) {
  // Each row holds lower, upper and the merged compact result. Lists and scalars replace whole,
  // null replaces an object and an object replaces null. An upper kind that differs from the
  // lower's drops the lower members, as bin goes when velorig meets command, and a lower object
  // without kind counts as differing, so an upper {kind: api} drops vendor. An upper object
  // without kind merges into whatever lies below, even where the result will later fail the
  // schema.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":3}})", R"({"a":{"x":1,"y":3}})"},
      {R"({"platforms":["a","b"]})", R"({"platforms":["c"]})", R"({"platforms":["c"]})"},
      {R"({"judge":{"kind":"api","vendor":"openai"}})", R"({"judge":null})", R"({"judge":null})"},
      {R"({"judge":null})", R"({"judge":{"vendor":"openai"}})", R"({"judge":{"vendor":"openai"}})"},
      // Another kind drops the lower members; the same kind merges.
      {R"({"provider":{"kind":"velorig","bin":"v"}})", R"({"provider":{"kind":"command","command":["p"]}})",
       R"({"provider":{"command":["p"],"kind":"command"}})"},
      {R"({"provider":{"kind":"velorig","bin":"v"}})", R"({"provider":{"kind":"velorig","history":false}})",
       R"({"provider":{"bin":"v","history":false,"kind":"velorig"}})"},
      {R"({"judge":{"vendor":"openai"}})", R"({"judge":{"kind":"api"}})", R"({"judge":{"kind":"api"}})"},
      // Without `kind` the upper object merges even into another shape.
      {R"({"provider":{"kind":"velorig","bin":"v"}})", R"({"provider":{"command":["p"]}})",
       R"({"provider":{"bin":"v","command":["p"],"kind":"velorig"}})"},
      {R"({"a":1})", "5", "5"},
  };
  // merge_config_layer changes its first argument in place, so each row starts from a fresh parse
  // of the lower text.
  for (const auto& [lower, upper, merged] : cases) {
    Json value = parse(lower);
    merge_config_layer(value, parse(upper));
    EXPECT_EQ(json_compact(value), merged) << lower << " + " << upper;
  }
}

TEST(ConfigLayers, Provenance) {
  // spy starts at rank 1 to show that a later layer's rank overwrites an earlier one.
  Provenance provenance{{"spy", 1}};
  // A null member still counts as mentioned; every object on the way, provider and provider.judge,
  // is recorded, and a list such as args or platforms gets its own path while its items are not
  // entered.
  record_provenance(parse(R"({"provider":{"judge":{"args":["x"]}},"platforms":["a"],"spy":null})"), "", 4, provenance);
  EXPECT_EQ(
      provenance,
      (Provenance{{"platforms", 4}, {"provider", 4}, {"provider.judge", 4}, {"provider.judge.args", 4}, {"spy", 4}}));
}

// ---- resolution -------------------------------------------------------------------------------

TEST(ConfigResolve, NothingGivenIsTheDefault) {
  ScopedTrovantEnv env;
  // With no file, assignment, flag or environment setting, resolution must give exactly
  // default_config().
  auto config = resolve_config(std::nullopt, {}, RunOverrides{});
  ASSERT_TRUE(config) << message_of(config);
  EXPECT_EQ(*config, default_config());
}

TEST(ConfigResolve, ConfigFileErrors) {
  ScopedTrovantEnv env;
  const TempDir dir;
  const auto missing = dir.path() / "absent.yaml";
  // A missing file is a FileRead error carrying the path and the operating system's message,
  // distinct from the YAML errors below.
  auto r = resolve_config(missing, {}, {});
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<CoreError::FileRead>(r.error().v));
  EXPECT_EQ(fmt_core_error(r.error()),
            "could not read " + missing.string() + ": No such file or directory (os error 2)");

  const std::string invalid = "config contains invalid fields or values; check trovant schema config";
  // Empty text, a lone comment and a bare null all give the same generic message; the other rows
  // check only a fragment of the reader's or schema's own wording, such as the leading zero in 08
  // being refused as a u32.
  const std::pair<const char*, std::string> cases[] = {
      {"", invalid},
      {"# nothing but a comment\n", invalid},
      {"null\n", invalid},
      {"max_turns: [\n", "did not find expected"},  // the YAML reader's syntax error
      {"max_turns: 08\n", "invalid u32 at line 1, column 12"},
      {"zzz: 1\n", "unknown field `zzz`, expected one of provider, platforms"},
      {"mocks:\n  - name: m\n", "missing field `match`"},
      {"judge:\n  kind: api\n  vendor: other\n", "unknown variant `other`, expected one of anthropic, openai"},
  };
  for (const auto& [text, fragment] : cases) {
    // Each case rewrites the same file name, so only the text differs between iterations.
    const auto file = dir.write("trovant.yaml", text);
    auto config = resolve_config(file, {}, {});
    ASSERT_FALSE(config) << text;
    ASSERT_TRUE(std::holds_alternative<CoreError::YamlParse>(config.error().v)) << text;
    const std::string shown = fmt_core_error(config.error());
    // rfind at position 0 succeeds only when the message begins with the prefix naming the file.
    EXPECT_EQ(shown.rfind("invalid YAML in " + file.string() + ": ", 0), 0u) << shown;
    EXPECT_NE(shown.find(fragment), std::string::npos) << text << " -> " << shown;
  }

  // Role args from the file go through the same args check as a --set value and fail with the
  // setting's own message.
  const auto args = dir.write("args.yaml", "provider:\n  kind: velorig\n  judge:\n    args: [--stream]\n");
  EXPECT_EQ(message_of(resolve_config(args, {}, {})),
            "config setting `provider.judge.args`: `--stream` is incompatible with a single buffered trovant "
            "verdict");
}

TEST(ConfigResolve, MissingFieldInTheFileMayComeFromAnotherLayer) {
  ScopedTrovantEnv env;
  const TempDir dir;
  const auto file = dir.write("trovant.yaml", "judge:\n  kind: api\n");
  // The kindless-vendor problem is found only after all layers are merged, hence the "resolved
  // config setting" wording; a vendor from the environment then completes the judge.
  EXPECT_EQ(message_of(resolve_config(file, {}, {})), "resolved config setting: missing field `vendor`");
  env.set("TROVANT_JUDGE__VENDOR", "openai");
  auto config = resolve_config(file, {}, {});
  ASSERT_TRUE(config) << message_of(config);
  ASSERT_TRUE(config->judge);
  EXPECT_EQ(config->judge->api.vendor, ApiVendor::openai);
  // judge.kind keeps the file's rank 1, while judge and judge.vendor take the environment's rank
  // 2, since each layer records only the paths it mentions.
  EXPECT_EQ(config->provenance, (Provenance{{"judge", 2}, {"judge.kind", 1}, {"judge.vendor", 2}}));

  // The environment's `judge` object carries `kind`, so the file's `vendor` goes.
  ScopedTrovantEnv other;
  const auto vendor_only = dir.write("vendor.yaml", "judge:\n  vendor: openai\n");
  // The environment layer here is {judge:{kind:api}}, whose kind differs from the file's kindless
  // judge, so the file's vendor is dropped before the check.
  other.set("TROVANT_JUDGE__KIND", "api");
  EXPECT_EQ(message_of(resolve_config(vendor_only, {}, {})), "resolved config setting: missing field `vendor`");
}

TEST(ConfigResolve, ProviderKindSwitches) {
  ScopedTrovantEnv env;
  const TempDir dir;
  const auto command = dir.write("command.yaml", "provider:\n  kind: command\n  command: [prov, --x]\n");
  auto config = resolve_config(command, {}, {});
  ASSERT_TRUE(config) << message_of(config);
  // A file that names both the command kind and its command resolves to that runner.
  EXPECT_EQ(config->provider, (ProviderConfig{CommandConfig{{"prov", "--x"}}}));

  // Without kind the command merges into the default provider object, whose shape has no command
  // field.
  const auto no_kind = dir.write("no_kind.yaml", "provider:\n  command: [prov]\n");
  EXPECT_EQ(message_of(resolve_config(no_kind, {}, {})).rfind("resolved config setting: unknown field `command`", 0),
            0u);

  // Kind first: the kind assignment switches the provider and the later command merges into the
  // new object.
  auto ordered = resolve_config(std::nullopt, {"provider.kind=\"command\"", R"(provider.command=["p"])"}, {});
  ASSERT_TRUE(ordered) << message_of(ordered);
  EXPECT_EQ(ordered->provider, (ProviderConfig{CommandConfig{{"p"}}}));
  // Command first: the command lands on the default provider, then the kind assignment, whose kind
  // differs, drops every lower member including the command.
  EXPECT_EQ(message_of(resolve_config(std::nullopt, {R"(provider.command=["p"])", "provider.kind=\"command\""}, {})),
            "resolved config setting: missing field `command`");

  // A file's `bin` keeps its rank although the kind switch dropped it.
  const auto bin = dir.write("bin.yaml", "provider:\n  kind: velorig\n  bin: /v\n");
  auto switched = resolve_config(bin, {"provider.kind=\"command\"", R"(provider.command=["p"])"}, {});
  ASSERT_TRUE(switched) << message_of(switched);
  // provider.bin keeps the file's rank 1 although the switch removed the member, while
  // provider.kind takes the first assignment's rank 3.
  EXPECT_EQ(switched->provenance.at("provider.bin"), 1u);
  EXPECT_EQ(switched->provenance.at("provider.kind"), 3u);
}

TEST(ConfigResolve, EnvironmentSettings) {
  const TempDir dir;
  {
    ScopedTrovantEnv env;
    env.set("TROVANT_PROVIDER__KIND", "command");
    // The two environment settings build one provider object, and the JSON list keeps the element
    // with a space whole.
    env.set("TROVANT_PROVIDER__COMMAND", R"(["p","a b"])");
    auto config = resolve_config(std::nullopt, {}, {});
    ASSERT_TRUE(config) << message_of(config);
    EXPECT_EQ(config->provider, (ProviderConfig{CommandConfig{{"p", "a b"}}}));
    // With the command unset, kind command alone is left without its command.
    env.unset("TROVANT_PROVIDER__COMMAND");
    EXPECT_EQ(message_of(resolve_config(std::nullopt, {}, {})), "resolved config setting: missing field `command`");
  }
  {
    ScopedTrovantEnv env;
    // The narrower vendor setting still produces a judge object, one holding vendor but no kind.
    env.set("TROVANT_JUDGE", "null");
    env.set("TROVANT_JUDGE__VENDOR", "openai");
    EXPECT_EQ(message_of(resolve_config(std::nullopt, {}, {})), "resolved config setting: missing field `kind`");
  }
  {
    ScopedTrovantEnv env;
    const auto file = dir.write("judge.yaml", "provider:\n  kind: velorig\n  judge: {args: [-v]}\n");
    // An environment null replaces the file's judge role block whole, leaving the velorig provider
    // without one.
    env.set("TROVANT_PROVIDER__JUDGE", "null");
    auto config = resolve_config(file, {}, {});
    ASSERT_TRUE(config) << message_of(config);
    EXPECT_FALSE(config->provider.velorig()->judge);
  }
  {
    // Reserved names, lower-case names and unknown names never take part.
    ScopedTrovantEnv env;
    // This text is not valid JSON, yet resolution succeeds, so this name contributes nothing to
    // the layers.
    env.set("TROVANT_PROVIDER", "{not json");
    env.set("TROVANT_BIN", "x");
    env.set("TROVANT_HISTORY_DIR", "\"unclosed");
    env.set("TROVANT_VELORIG_BIN", "/opt/velorig");
    env.set("TROVANT_spy", "maybe");
    env.set("TROVANT_UNKNOWN", "\xFF");
    env.set("TROVANT_MODELS", R"(["m1","m2"])");
    env.set("TROVANT_PROVIDER__TIMEOUT_SECS", "30");
    auto config = resolve_config(std::nullopt, {}, {});
    ASSERT_TRUE(config) << message_of(config);
    // The bin matches TROVANT_VELORIG_BIN, yet provider.bin has no rank below, so the value does
    // not arrive as a layered setting.
    EXPECT_EQ(config->provider.velorig()->bin, "/opt/velorig");
    EXPECT_EQ(config->provider.velorig()->timeout_secs, 30u);
    EXPECT_EQ(config->models, (std::vector<std::string>{"m1", "m2"}));
    // Only the three catalogued upper-case names reach provenance, all at the environment's rank
    // 2.
    EXPECT_EQ(config->provenance, (Provenance{{"models", 2}, {"provider", 2}, {"provider.timeout_secs", 2}}));
  }
  {
    ScopedTrovantEnv env;
    // A catalogued name with bytes that are not valid UTF-8 is an error, while the same bytes
    // under TROVANT_UNKNOWN above were ignored.
    env.set("TROVANT_SPY", "\xFF");
    EXPECT_EQ(message_of(resolve_config(std::nullopt, {}, {})),
              "config environment setting `TROVANT_SPY` must be Unicode");
  }
  {
    ScopedTrovantEnv env;
    // Environment text for an integer setting must be JSON, so a word is refused.
    env.set("TROVANT_MAX_TURNS", "many");
    EXPECT_EQ(message_of(resolve_config(std::nullopt, {}, {})),
              "config setting `max_turns` needs a valid JSON value; got `many`");
  }
}

TEST(ConfigResolve, Assignments) {
  ScopedTrovantEnv env;
  const TempDir dir;
  // An assignment without "=" is refused before any parsing, while one with an empty value reaches
  // value parsing and fails there.
  EXPECT_EQ(message_of(resolve_config(std::nullopt, {"spy"}, {})),
            "config assignment `spy` needs dotted.path=<JSON-value>");
  EXPECT_EQ(message_of(resolve_config(std::nullopt, {"max_turns="}, {})),
            "config setting `max_turns` needs a valid JSON value; got ``");

  const auto file = dir.write("trovant.yaml", "platforms: [a, b]\nmax_turns: 3\n");
  // The split is at the first "=", so the judge model keeps "x=y". Each assignment is its own
  // layer, ranked 3 to 6 in order, so the second max_turns wins with rank 5 and the file's ranks 1
  // are overwritten.
  auto config = resolve_config(file, {"judge_model=\"x=y\"", "max_turns=4", "max_turns=5", R"(platforms=["c"])"}, {});
  ASSERT_TRUE(config) << message_of(config);
  EXPECT_EQ(config->judge_model, "x=y");
  EXPECT_EQ(config->max_turns, 5u);
  EXPECT_EQ(config->platforms, std::vector<std::string>{"c"});
  EXPECT_EQ(config->provenance, (Provenance{{"judge_model", 3}, {"max_turns", 5}, {"platforms", 6}}));
}

// File, environment, --set, flags: each layer overrides the ones before it.
TEST(ConfigResolve, LayersOverrideInOrder) {
  ScopedTrovantEnv env;
  const TempDir dir;
  const auto file = dir.write("trovant.yaml", "judge_model: file\nmax_turns: 3\nplatforms: [file]\n");
  env.set("TROVANT_MAX_TURNS", "4");
  env.set("TROVANT_PLATFORMS", R"(["env"])");
  env.set("TROVANT_MODELS", R"(["env"])");
  RunOverrides flags;
  flags.platforms = {"flag"};
  // Each setting appears in a different set of layers: judge_model only in the file, models only
  // in the environment, max_turns up to --set and platforms up to the flags, so each result shows
  // the highest layer naming it.
  auto config = resolve_config(file, {"max_turns=5", R"(platforms=["set"])"}, std::move(flags));
  ASSERT_TRUE(config) << message_of(config);
  EXPECT_EQ(config->judge_model, "file");
  EXPECT_EQ(config->models, std::vector<std::string>{"env"});
  EXPECT_EQ(config->max_turns, 5u);
  EXPECT_EQ(config->platforms, std::vector<std::string>{"flag"});
}

// ---- run overrides and role precedence ------------------------------------------------------

TEST(ConfigOverrides, RoleOverridesForRanks) {
  // Harness, judge model and timeout sit at ranks 3, 2 and 1; a value overrides a role only when
  // its rank is strictly above role_rank, so role rank 1 drops the timeout and rank 3 drops all.
  // RoleOverrides lists harness, model, then timeout.
  const Provenance provenance{{"provider.judge_harness", 3}, {"judge_model", 2}, {"provider.timeout_secs", 1}};
  EXPECT_EQ(role_overrides_for(provenance, "h", 30, "m", 0), (RoleOverrides{"h", "m", 30}));
  EXPECT_EQ(role_overrides_for(provenance, "h", 30, "m", 1), (RoleOverrides{"h", "m", std::nullopt}));
  EXPECT_EQ(role_overrides_for(provenance, "h", 30, "m", 2), (RoleOverrides{"h", std::nullopt, std::nullopt}));
  EXPECT_EQ(role_overrides_for(provenance, "h", 30, "m", 3), RoleOverrides{});
  // An empty provenance means nothing was set above the role, so nothing is forced.
  EXPECT_EQ(role_overrides_for({}, "h", 30, "m", 0), RoleOverrides{});
}

TEST(ConfigOverrides, FlagsWinOverRoleBlocks) {
  ScopedTrovantEnv env;
  const TempDir dir;
  const auto same_layer =
      dir.write("a.yaml", "provider:\n  kind: velorig\n  judge: {args: [--model, opus]}\njudge_model: sonnet\n");
  // The role block and judge_model both come from the file at rank 1, and an equal rank does not
  // override, so the pair stays empty.
  auto config = resolve_config(same_layer, {}, {});
  ASSERT_TRUE(config) << message_of(config);
  EXPECT_EQ(config->provider.velorig()->role_overrides, RoleOverridePair{});

  const auto block_only = dir.write("b.yaml", "provider:\n  kind: velorig\n  judge: {args: [--model, opus]}\n");
  env.set("TROVANT_JUDGE_MODEL", "sonnet");
  // The environment's judge_model at rank 2 outranks the file's block at rank 1, so it is forced
  // on the judge; with no simulated-user block that role follows the judge's rank and gets the
  // same.
  config = resolve_config(block_only, {}, {});
  ASSERT_TRUE(config) << message_of(config);
  const RoleOverrides forced{std::nullopt, "sonnet", std::nullopt};
  EXPECT_EQ(config->provider.velorig()->role_overrides, (RoleOverridePair{.judge = forced, .simulated_user = forced}));
  env.unset("TROVANT_JUDGE_MODEL");

  // --set order decides: the later layer wins.
  config = resolve_config(std::nullopt, {"provider.judge_harness=\"h\"", R"(provider.judge={"args":[]})"}, {});
  ASSERT_TRUE(config) << message_of(config);
  EXPECT_EQ(config->provider.velorig()->role_overrides.judge, RoleOverrides{});
  config = resolve_config(std::nullopt, {R"(provider.judge={"args":[]})", "provider.judge_harness=\"h\""}, {});
  ASSERT_TRUE(config) << message_of(config);
  EXPECT_EQ(config->provider.velorig()->role_overrides.judge, (RoleOverrides{"h", std::nullopt, std::nullopt}));

  // The run flags rank above every layer: here 1 + the two assignments' 4.
  RunOverrides flags;
  flags.timeout = 5;
  flags.judge_harness = "flag-harness";
  // File block rank 1, assignments 3 and 4, flags 5: the timeout and harness flags outrank the
  // block, while the model stays unforced because no model flag was given.
  config = resolve_config(block_only, {"spy=true", "max_turns=2"}, std::move(flags));
  ASSERT_TRUE(config) << message_of(config);
  EXPECT_EQ(config->provenance.at("provider.timeout_secs"), 5u);
  EXPECT_EQ(config->provider.velorig()->timeout_secs, 5u);
  EXPECT_EQ(config->provider.velorig()->role_overrides.judge, (RoleOverrides{"flag-harness", std::nullopt, 5}));
}

// The default configuration, whose provider is velorig, with the provenance replaced by the given
// ranks, so role precedence can be checked without resolving any layer.
Config velorig_config_with(Provenance provenance) {
  Config config = default_config();
  config.provenance = std::move(provenance);
  return config;
}

TEST(ConfigOverrides, ApplyRunFlags) {
  ScopedTrovantEnv env;
  {
    Config config = velorig_config_with({});
    RunOverrides flags;
    flags.judge_harness = "h";
    flags.velorig_bin = "/bin/v";
    ASSERT_TRUE(apply_run_overrides(config, std::move(flags)));
    // With an empty provenance the flags take rank 1; the harness flag is recorded, while the bin
    // flag changes the binary and leaves no provenance entry.
    EXPECT_EQ(config.provenance, (Provenance{{"provider.judge_harness", 1}}));
    EXPECT_EQ(config.provider.velorig()->bin, "/bin/v");
    EXPECT_EQ(config.provider.velorig()->judge_harness, "h");
  }
  {
    // An empty judge model still counts as given and forces the first model.
    Config config = velorig_config_with({{"provider.judge", 1}});
    config.provider.velorig()->judge = VelorigRoleConfig{};
    RunOverrides flags;
    flags.judge_model = "";
    flags.models = {"a", "b"};
    // The flags rank 2, above the block's 1; the empty judge model is stored as given, and
    // effective_judge_model falls back to the first model, which is what the judge role receives.
    ASSERT_TRUE(apply_run_overrides(config, std::move(flags)));
    EXPECT_EQ(config.judge_model, "");
    EXPECT_EQ(config.provenance.at("judge_model"), 2u);
    EXPECT_EQ(config.provider.velorig()->role_overrides.judge.model, "a");
    EXPECT_EQ(effective_judge_model(config), "a");
  }
  {
    // --model alone forces nothing onto a role block.
    Config config = velorig_config_with({{"provider.judge", 1}});
    config.provider.velorig()->judge = VelorigRoleConfig{};
    RunOverrides flags;
    flags.models = {"x"};
    // Models alone have no role counterpart, so the role pair stays empty.
    ASSERT_TRUE(apply_run_overrides(config, std::move(flags)));
    EXPECT_EQ(config.models, std::vector<std::string>{"x"});
    EXPECT_EQ(config.provider.velorig()->role_overrides, RoleOverridePair{});
  }
  {
    // A simulated-user block follows its own rank; without one it shares the judge's.
    Config config = velorig_config_with({{"provider.simulated_user", 3}, {"provider.timeout_secs", 2}});
    config.provider.velorig()->simulated_user = VelorigRoleConfig{};
    // The simulated-user block at rank 3 outranks the timeout at rank 2 and gets nothing; the
    // judge has no block, so the timeout counts as above it and the configured 120 seconds is
    // forced.
    ASSERT_TRUE(apply_run_overrides(config, {}));
    EXPECT_EQ(config.provider.velorig()->role_overrides.judge.timeout_secs, 120u);
    EXPECT_EQ(config.provider.velorig()->role_overrides.simulated_user, RoleOverrides{});
  }
  {
    Config config = velorig_config_with({{"provider.judge", 1}, {"provider.judge_harness", 2}});
    config.provider.velorig()->judge = VelorigRoleConfig{};
    // The harness at rank 2 outranks the judge block at 1 and forces the configured harness, and
    // the simulated user, with no block of its own, gets identical overrides.
    ASSERT_TRUE(apply_run_overrides(config, {}));
    EXPECT_EQ(config.provider.velorig()->role_overrides.judge,
              config.provider.velorig()->role_overrides.simulated_user);
    EXPECT_EQ(config.provider.velorig()->role_overrides.judge.harness, "claude-code");
  }
  {
    // --provider replaces the runner whole; the runner flags then do nothing.
    Config config = velorig_config_with({{"provider.judge", 1}});
    config.provider.velorig()->judge = VelorigRoleConfig{};
    RunOverrides flags;
    flags.provider = std::vector<std::string>{"prov"};
    flags.velorig_bin = " ";
    flags.timeout = 0;
    flags.judge_harness = "h";
    // With --provider given, the blank bin, zero timeout and harness flags are not checked against
    // the command runner, yet the timeout's rank is still recorded as 2.
    ASSERT_TRUE(apply_run_overrides(config, std::move(flags)));
    EXPECT_EQ(config.provider, (ProviderConfig{CommandConfig{{"prov"}}}));
    EXPECT_EQ(config.provenance.at("provider.timeout_secs"), 2u);
  }
  {
    // A configured command provider ignores a zero timeout in silence.
    Config config = velorig_config_with({});
    config.provider.v = CommandConfig{{"prov"}};
    RunOverrides flags;
    flags.timeout = 0;
    // A zero timeout flag with a configured command provider passes every final check.
    ASSERT_TRUE(apply_run_overrides(config, std::move(flags)));
  }
  {
    Config config = velorig_config_with({});
    config.spy = true;
    config.mocks.push_back(MockDecl{.name = "cfg", .match = MockMatch{.tool = "Bash"}});
    RunOverrides flags;
    flags.mocks.push_back(MockDecl{.name = "flag", .match = MockMatch{.tool = "Read"}});
    flags.max_turns = 2;
    flags.platforms = {"codex"};
    // A false spy flag leaves the configured true alone, the flag's mocks are placed before the
    // configured ones, and max_turns and platforms are replaced.
    ASSERT_TRUE(apply_run_overrides(config, std::move(flags)));
    EXPECT_TRUE(config.spy);
    ASSERT_EQ(config.mocks.size(), 2u);
    EXPECT_EQ(config.mocks[0].name, "flag");
    EXPECT_EQ(config.mocks[1].name, "cfg");
    EXPECT_EQ(config.max_turns, 2u);
    EXPECT_EQ(config.platforms, std::vector<std::string>{"codex"});
  }
}

TEST(ConfigOverrides, FinalChecksInOrder) {
  ScopedTrovantEnv env;
  struct Case {
    const char* label;
    std::function<void(Config&, RunOverrides&)> change;
    const char* message;
  };
  // Each case breaks the default configuration just enough for one check; where two checks fail at
  // once, the label names the one that must report first.
  const Case cases[] = {
      {"args before bin",
       [](Config& c, RunOverrides& f) {
         // Both the stream arg and the blank bin fail here, and the role-args check reports first.
         c.provider.velorig()->judge = VelorigRoleConfig{std::nullopt, {"--stream"}};
         f.velorig_bin = "   ";
       },
       "config setting `provider.judge.args`: `--stream` is incompatible with a single buffered trovant verdict"},
      {"simulated user args",
       [](Config& c, RunOverrides&) {
         c.provider.velorig()->simulated_user = VelorigRoleConfig{std::nullopt, {"--run-mode", "batch"}};
       },
       "config setting `provider.simulated_user.args`: `--run-mode` must be fallback for a single verdict"},
      {"blank bin", [](Config&, RunOverrides& f) { f.velorig_bin = "   "; },
       "config `provider.bin` must name the velorig binary"},
      {"blank harness", [](Config&, RunOverrides& f) { f.judge_harness = "\xE3\x80\x80"; },
       "config `provider.judge_harness` must name a harness"},
      {"zero timeout", [](Config&, RunOverrides& f) { f.timeout = 0; },
       "config `provider.timeout_secs` must be at least 1"},
      {"empty provider command", [](Config&, RunOverrides& f) { f.provider = std::vector<std::string>{}; },
       "config `provider.command` must name a command"},
      {"NUL in a provider command element",
       [](Config&, RunOverrides& f) {
         // The explicit length keeps the NUL inside the element, and element numbers count from 0.
         f.provider = std::vector<std::string>{"prov", std::string("a\0b", 3)};
       },
       "config `provider.command` element 1 holds a NUL character, which no program argument can carry"},
      {"platforms before models",
       [](Config& c, RunOverrides&) {
         // With both lists empty, the platforms check reports before the models check.
         c.platforms.clear();
         c.models.clear();
       },
       "config `platforms` must list at least one harness platform"},
      {"models", [](Config& c, RunOverrides&) { c.models.clear(); }, "config `models` must list at least one model"},
      {"max turns", [](Config&, RunOverrides& f) { f.max_turns = 0; }, "config `max_turns` must be at least 1"},
      {"judge timeout",
       [](Config& c, RunOverrides&) {
         // Zero timeout and an empty curl binary both fail, and the timeout check reports first.
         c.judge = JudgeConfig{};
         c.judge->api.timeout_secs = 0;
         c.judge->api.curl_bin = "";
       },
       "config `judge.timeout_secs` must be at least 1"},
      {"judge curl",
       [](Config& c, RunOverrides&) {
         c.judge = JudgeConfig{};
         c.judge->api.curl_bin = " \t";
       },
       "config `judge.curl_bin` must name the curl binary"},
      {"mock positions count the flag declarations first",
       [](Config& c, RunOverrides& f) {
         // Flag mocks come first, so the configured unnamed mock sits at index 2 and is called #2.
         f.mocks = {MockDecl{.match = MockMatch{.tool = "A"}}, MockDecl{.match = MockMatch{.tool = "B"}}};
         c.mocks = {MockDecl{}};
       },
       "config mock `#2`: `match` needs at least one of `tool`, `contains`, `pattern`, or `input`"},
      {"named mock", [](Config& c, RunOverrides&) { c.mocks = {MockDecl{.name = "m"}}; },
       "config mock `m`: `match` needs at least one of `tool`, `contains`, `pattern`, or `input`"},
      {"sound", [](Config&, RunOverrides&) {}, "(ok)"},
  };
  for (const Case& c : cases) {
    Config config = default_config();
    RunOverrides flags;
    c.change(config, flags);
    // The overrides are applied to a fresh default configuration for every case, so cases never
    // see each other's changes.
    auto status = apply_run_overrides(config, std::move(flags));
    EXPECT_EQ(status ? "(ok)" : message_of(status.error()), c.message) << c.label;
  }
}

TEST(ConfigOverrides, ANulIsRefusedInEverySettingThatBecomesAProgramArgument) {
  // Each of these reaches a command line, where the system would cut it at the
  // NUL; where a setting travels as JSON instead, a NUL is written `\u0000`.
  // The judge URL goes into curl's configuration, which takes no control
  // character at all; the judge call would refuse it after the skill turns.
  ScopedTrovantEnv env;
  // Built with an explicit length of 3, since a literal would end the string at the NUL.
  const std::string nul("a\0b", 3);
  auto velorig = [](Config& c) { return c.provider.velorig(); };
  auto command = [](Config& c) { c.provider.v = CommandConfig{{"prov"}}; };
  auto api_judge = [](Config& c) { c.judge = JudgeConfig{}; };
  // Returns a change that installs a default API judge and then sets its base URL, so each URL
  // case differs only in the URL text.
  auto judge_url = [&](std::string url) {
    return [api_judge, url](Config& c) {
      api_judge(c);
      c.judge->api.base_url = url;
    };
  };
  struct Case {
    const char* setting;
    std::function<void(Config&)> change;
    const char* message;  // the refusal's subject, or "(ok)"
    const char* holds = "a NUL character, which no program argument can carry";
  };
  // Settings that reach a command line refuse a NUL; the matching message names the setting and,
  // for lists, the element index from 0.
  const Case cases[] = {
      {"velorig program", [&](Config& c) { velorig(c)->bin = nul; }, "`provider.bin`"},
      {"judge harness", [&](Config& c) { velorig(c)->judge_harness = nul; }, "`provider.judge_harness`"},
      {"history directory", [&](Config& c) { velorig(c)->history_dir = nul; }, "`provider.history_dir`"},
      {"history directory, history off",
       [&](Config& c) {
         // With history off the directory is never used, so its NUL is not refused.
         velorig(c)->history = false;
         velorig(c)->history_dir = nul;
       },
       "(ok)"},
      {"judge role config",
       [&](Config& c) {
         velorig(c)->judge = VelorigRoleConfig{nul, {}};
       },
       "`provider.judge.config`"},
      {"simulated user role args",
       [&](Config& c) {
         velorig(c)->simulated_user = VelorigRoleConfig{std::nullopt, {"--x", "--", nul}};
       },
       "`provider.simulated_user.args` element 2"},
      {"platform",
       [&](Config& c) {
         c.platforms = {"claude-code", nul};
       },
       "`platforms` element 1"},
      {"model", [&](Config& c) { c.models = {nul}; }, "`models` element 0"},
      {"judge model", [&](Config& c) { c.judge_model = nul; }, "`judge_model`"},
      {"curl program",
       [&](Config& c) {
         api_judge(c);
         c.judge->api.curl_bin = nul;
       },
       "`judge.curl_bin`"},
      {"judge model sent to the API judge",
       [&](Config& c) {
         // The judge model reaches the API judge as JSON, so a NUL there passes.
         api_judge(c);
         c.judge_model = nul;
       },
       "(ok)"},
      {"matrix sent to a command provider",
       [&](Config& c) {
         // With a command provider the matrix values are not refused for a NUL.
         command(c);
         c.platforms = {nul};
         c.models = {nul};
         c.judge_model = nul;
       },
       "(ok)"},
      {"judge URL with a carriage return", judge_url("http://127.0.0.1:9/v1/messages\r"), "`judge.base_url`",
       "a control character (U+000D), which a URL cannot carry"},
      {"judge URL with DEL", judge_url("http://h/\x7f"), "`judge.base_url`",
       "a control character (U+007F), which a URL cannot carry"},
      {"judge URL, the first control character told", judge_url(std::string("http://h/\x1f\0\r", 12)),
       "`judge.base_url`", "a control character (U+001F), which a URL cannot carry"},
      {"judge URL with a NUL", judge_url(std::string("http://h/\0", 10)), "`judge.base_url`",
       "a control character (U+0000), which a URL cannot carry"},
      // What the judge call takes: space, C1 controls, any other text.
      {"judge URL without a control character", judge_url("http://h/ ~\xC2\x80\xC2\x85\xC2\x9F\xC3\xBC"), "(ok)"},
  };
  for (const Case& c : cases) {
    Config config = default_config();
    c.change(config);
    auto status = apply_run_overrides(config, RunOverrides{});
    // The refusal text is assembled from the setting's subject and the case's reason, so one
    // format covers both the NUL and the URL messages.
    const std::string expected =
        std::string_view(c.message) == "(ok)" ? "(ok)" : fmt::format("config {} holds {}", c.message, c.holds);
    EXPECT_EQ(status ? "(ok)" : message_of(status.error()), expected) << c.setting;
  }
}

}  // namespace
}  // namespace trovant
