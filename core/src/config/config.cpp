/*
 * Builds the default run configuration, reads it from a YAML node or a generic JSON value, and
 * writes it back as JSON. Each record is declared once as a static RecordSpec that pairs key names
 * with member pointers and value readers, and read_record fills the record from a node through
 * that spec. The provider and judge blocks are tagged. Their "kind" key is split off first under a
 * buffered context, and the remaining node is then read as the chosen variant. The public entry
 * points differ only in flavour: YAML nodes use YamlDirect, while Json values are turned into
 * nodes and read as JsonValue.
 */
#include "config/config.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "format/yaml.hpp"

namespace trovant {

namespace {
// The accepted `kind` values. split_tagged reports a match as an index into this array, and
// read_provider_config turns that index back into a name.
constexpr std::array<std::string_view, 2> kProviderKinds = {"velorig", "command"};
constexpr std::array<std::string_view, 1> kJudgeKinds = {"api"};
// Every vendor read_api_vendor can match, in the order they are tried. An ApiVendor value missing
// here can be written but never read back.
constexpr std::array kVendorValues = {ApiVendor::anthropic, ApiVendor::openai};

// Anthropic maps to "anthropic"; every other value, openai included, reaches the trailing return
// as "openai".
constexpr std::string_view vendor_name(ApiVendor vendor) {
  switch (vendor) {
    case ApiVendor::anthropic: return "anthropic";
    case ApiVendor::openai: break;
  }
  return "openai";
}

// The names in the order a refusal lists them.
constexpr auto kVendors = [] {
  // Derived at compile time from kVendorValues, so the names in a refusal always match the values
  // accepted. For example, {anthropic, openai} gives {"anthropic", "openai"}.
  std::array<std::string_view, kVendorValues.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = vendor_name(kVendorValues[i]);
  return names;
}();
}  // namespace

std::string_view api_vendor_name(ApiVendor vendor) { return vendor_name(vendor); }

// ---- defaults -----------------------------------------------------------------

std::string default_velorig_bin() {
  const char* value = std::getenv("TROVANT_VELORIG_BIN");
  if (value != nullptr) {
    std::string_view text(value);
    if (is_valid_utf8(text) && !is_blank(text)) return std::string(text);
  }
  return "velorig";
}

VelorigConfig default_velorig_config() {
  VelorigConfig config;
  // Only `bin` depends on the environment; every other member keeps its in-class default.
  config.bin = default_velorig_bin();
  return config;
}

Config default_config() {
  Config config;
  // With one platform and one model, a run that sets nothing still has a one-cell matrix.
  config.provider.v = default_velorig_config();
  config.platforms = {"claude-code"};
  config.models = {"claude-opus-4-8"};
  return config;
}

// ---- record declarations -------------------------------------------------------------

namespace {

// Built on first use and shared afterwards. The trailing `true` marks `command` as required, so an
// input without it is refused rather than given an empty list.
const RecordSpec<CommandConfig>& command_config_spec() {
  static const RecordSpec<CommandConfig> spec{"CommandConfig",
                                              {field("command", &CommandConfig::command, as_list(as_string()), true)}};
  return spec;
}

const RecordSpec<VelorigRoleConfig>& velorig_role_config_spec() {
  static const RecordSpec<VelorigRoleConfig> spec{"VelorigRoleConfig",
                                                  {
                                                      field("config", &VelorigRoleConfig::config, as_opt_string()),
                                                      field("args", &VelorigRoleConfig::args, as_list(as_string())),
                                                  }};
  return spec;
}

const RecordSpec<VelorigConfig>& velorig_config_spec() {
  // The role reader is wrapped in a ValueReader so that as_opt can take it, and both role blocks
  // share this one instance.
  static const ValueReader<VelorigRoleConfig> role = read_velorig_role_config;
  // role_overrides has no entry here, so no input can set it; resolve_role_overrides fills it
  // after resolution.
  static const RecordSpec<VelorigConfig> spec{"VelorigConfig",
                                              {
                                                  field("judge", &VelorigConfig::judge, as_opt(role)),
                                                  field("simulated_user", &VelorigConfig::simulated_user, as_opt(role)),
                                                  field("bin", &VelorigConfig::bin, as_string()),
                                                  field("judge_harness", &VelorigConfig::judge_harness, as_string()),
                                                  field("timeout_secs", &VelorigConfig::timeout_secs, as_u64()),
                                                  field("history", &VelorigConfig::history, as_bool()),
                                                  field("history_dir", &VelorigConfig::history_dir, as_opt_string()),
                                              }};
  return spec;
}

const RecordSpec<ApiJudgeConfig>& api_judge_config_spec() {
  static const RecordSpec<ApiJudgeConfig> spec{
      "ApiJudgeConfig",
      {
          field("vendor", &ApiJudgeConfig::vendor, ValueReader<ApiVendor>(read_api_vendor), true),
          field("api_key_env", &ApiJudgeConfig::api_key_env, as_opt_string()),
          field("base_url", &ApiJudgeConfig::base_url, as_opt_string()),
          field("timeout_secs", &ApiJudgeConfig::timeout_secs, as_u64()),
          field("curl_bin", &ApiJudgeConfig::curl_bin, as_string()),
          field("strict_json", &ApiJudgeConfig::strict_json, as_bool()),
      }};
  return spec;
}

const RecordSpec<Config>& config_spec() {
  // `provenance` has no entry, so nothing read from input reaches it.
  static const RecordSpec<Config> spec{
      "Config",
      {
          field("provider", &Config::provider, ValueReader<ProviderConfig>(read_provider_config)),
          field("platforms", &Config::platforms, as_list(as_string())),
          field("models", &Config::models, as_list(as_string())),
          field("judge_model", &Config::judge_model, as_string()),
          field("max_turns", &Config::max_turns, as_u32()),
          field("judge", &Config::judge, as_opt(ValueReader<JudgeConfig>(read_judge_config))),
          field("mocks", &Config::mocks, as_list(ValueReader<MockDecl>(read_mock_decl))),
          field("spy", &Config::spy, as_bool()),
      }};
  return spec;
}

// Shared by the *_from_value entry points. The Json becomes a node read unbuffered in the
// JsonValue flavour; the role reader adds buffering itself.
template <class T>
Read<T> from_value(const Json& value, Read<T> (*reader)(const NodePtr&, ReadContext)) {
  return reader(node_from_json(value), ReadContext{Flavour::JsonValue});
}

}  // namespace

// ---- readers ------------------------------------------------------------------

// Tagged records are read with their entries collected first, so scalars in
// YAML are typed by their own form and the tag may stand anywhere.
Read<ProviderConfig> read_provider_config(const NodePtr& node, ReadContext ctx) {
  // inner, not ctx, is passed on to the variant reader as well, so the variant's own fields are
  // read buffered too.
  const ReadContext inner = ctx.buffered();
  auto tagged = split_tagged(node, inner, "kind", kProviderKinds, "internally tagged enum ProviderConfig");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  ProviderConfig out;
  // Any index other than velorig's is read as a command provider, which holds only while
  // kProviderKinds has two entries.
  if (kProviderKinds[tagged->variant] == "velorig") {
    auto velorig = read_velorig_config(tagged->rest, inner);
    if (!velorig) return std::unexpected(std::move(velorig.error()));
    out.v = std::move(*velorig);
  } else {
    auto command = read_command_config(tagged->rest, inner);
    if (!command) return std::unexpected(std::move(command.error()));
    out.v = std::move(*command);
  }
  return out;
}

Read<CommandConfig> read_command_config(const NodePtr& node, ReadContext ctx) {
  return read_record(node, ctx, command_config_spec());
}

Read<VelorigConfig> read_velorig_config(const NodePtr& node, ReadContext ctx) {
  // Unset fields take the defaults of this moment (the runner program comes
  // from the environment).
  return read_record(node, ctx, velorig_config_spec(), default_velorig_config());
}

Read<VelorigRoleConfig> read_velorig_role_config(const NodePtr& node, ReadContext ctx) {
  return read_record(node, ctx, velorig_role_config_spec());
}

Read<JudgeConfig> read_judge_config(const NodePtr& node, ReadContext ctx) {
  const ReadContext inner = ctx.buffered();
  auto tagged = split_tagged(node, inner, "kind", kJudgeKinds, "internally tagged enum JudgeConfig");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // kJudgeKinds has a single entry, so a successful split always means the api variant and the
  // index goes unchecked.
  auto api = read_api_judge_config(tagged->rest, inner);
  if (!api) return std::unexpected(std::move(api.error()));
  return JudgeConfig{std::move(*api)};
}

Read<ApiJudgeConfig> read_api_judge_config(const NodePtr& node, ReadContext ctx) {
  return read_record(node, ctx, api_judge_config_spec());
}

// A vendor name, or the general form of a choice without data: a mapping
// with one entry whose key is the name and whose value is null or empty.
Read<ApiVendor> read_api_vendor(const NodePtr& node, ReadContext ctx) {
  // For example, `vendor: openai`, `vendor: {openai: null}` and `vendor: {openai: {}}` all give
  // openai. `{openai: 1}` is refused as not a unit, and a map with two keys is refused outright.
  const ReadContext inner = ctx.buffered();
  auto typed_node = typed(node, inner);
  if (!typed_node) return std::unexpected(std::move(typed_node.error()));
  const Node& n = **typed_node;
  auto by_name = [&](const Node& name_node) -> Read<ApiVendor> {
    for (ApiVendor vendor : kVendorValues) {
      // An exact, case-sensitive comparison: "OpenAI" falls through to unknown_variant, which
      // lists kVendors.
      if (vendor_name(vendor) == name_node.text) return vendor;
    }
    return std::unexpected(unknown_variant(name_node.text, kVendors, name_node, inner));
  };
  if (n.kind == NodeKind::String) return by_name(n);
  if (n.kind != NodeKind::Map) return std::unexpected(invalid_type(n, "string or map", inner));
  if (n.members.size() != 1) return std::unexpected(invalid_value(n, "map with a single key", inner));
  const auto& [key, value] = n.members.front();
  // The single key is a node in its own right and gets typed before its kind is checked.
  auto typed_key = typed(key, inner);
  if (!typed_key) return std::unexpected(std::move(typed_key.error()));
  if ((*typed_key)->kind != NodeKind::String) {
    return std::unexpected(invalid_type(**typed_key, "variant identifier", inner));
  }
  auto vendor = by_name(**typed_key);
  // An unknown name is refused before its value is looked at.
  if (!vendor) return vendor;
  auto typed_value = typed(value, inner);
  if (!typed_value) return std::unexpected(std::move(typed_value.error()));
  const Node& v = **typed_value;
  if (v.kind == NodeKind::Null || (v.kind == NodeKind::Map && v.members.empty())) return vendor;
  return std::unexpected(invalid_type(v, "unit", inner));
}

Read<Config> read_config(const NodePtr& node, ReadContext ctx) {
  // Fields the input leaves out take the defaults of this moment.
  return read_record(node, ctx, config_spec(), default_config());
}

// YAML entry points read in the YamlDirect flavour, starting unbuffered.
Read<ProviderConfig> deserialize_provider_config_yaml(const NodePtr& node) {
  return read_provider_config(node, ReadContext{Flavour::YamlDirect});
}
Read<ProviderConfig> provider_config_from_value(const Json& value) { return from_value(value, read_provider_config); }
Read<VelorigRoleConfig> velorig_role_config_from_value(const Json& value) {
  // A role block always stands inside the tagged provider block.
  return read_velorig_role_config(node_from_json(value), ReadContext{Flavour::JsonValue}.buffered());
}
Read<JudgeConfig> deserialize_judge_config_yaml(const NodePtr& node) {
  return read_judge_config(node, ReadContext{Flavour::YamlDirect});
}
Read<JudgeConfig> judge_config_from_value(const Json& value) { return from_value(value, read_judge_config); }
Read<ApiVendor> api_vendor_from_value(const Json& value) { return from_value(value, read_api_vendor); }

Read<Config> config_from_yaml(std::string_view text) {
  // A YAML syntax error is returned before any field is read.
  auto root = parse_yaml(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return read_config(*root, ReadContext{Flavour::YamlDirect});
}

Read<Config> config_from_value(const Json& value) { return from_value(value, read_config); }

// ---- writers ------------------------------------------------------------------

Json api_vendor_to_value(ApiVendor vendor) { return Json(api_vendor_name(vendor)); }

Json velorig_role_config_to_value(const VelorigRoleConfig& role) {
  Json out = Json::object();
  // `config` is written only when set, while `args` is always written, even when empty.
  if (role.config) out["config"] = *role.config;
  out["args"] = role.args;
  return out;
}

Json provider_config_to_value(const ProviderConfig& provider) {
  Json out = Json::object();
  out["kind"] = provider.kind();
  // A command provider writes only `kind` and `command`. Otherwise the variant must hold the
  // velorig record, so velorig() is dereferenced without a check.
  if (const auto* command = provider.command()) {
    out["command"] = command->command;
    return out;
  }
  const VelorigConfig& velorig = *provider.velorig();
  if (velorig.judge) out["judge"] = velorig_role_config_to_value(*velorig.judge);
  if (velorig.simulated_user) out["simulated_user"] = velorig_role_config_to_value(*velorig.simulated_user);
  out["bin"] = velorig.bin;
  out["judge_harness"] = velorig.judge_harness;
  out["timeout_secs"] = velorig.timeout_secs;
  out["history"] = velorig.history;
  if (velorig.history_dir) out["history_dir"] = *velorig.history_dir;
  return out;
}

Json judge_config_to_value(const JudgeConfig& judge) {
  const ApiJudgeConfig& api = judge.api;
  Json out = Json::object();
  // A literal is used because JudgeConfig has no variant other than api.
  out["kind"] = "api";
  out["vendor"] = api_vendor_to_value(api.vendor);
  out["api_key_env"] = api.api_key_env ? Json(*api.api_key_env) : Json(nullptr);
  out["base_url"] = api.base_url ? Json(*api.base_url) : Json(nullptr);
  out["timeout_secs"] = api.timeout_secs;
  out["curl_bin"] = api.curl_bin;
  out["strict_json"] = api.strict_json;
  return out;
}

Json config_to_value(const Config& config) {
  // resolve_config starts its merge from this output for the default record, so the keys written
  // here form the base that every layer merges onto.
  Json out = Json::object();
  out["provider"] = provider_config_to_value(config.provider);
  out["platforms"] = config.platforms;
  out["models"] = config.models;
  out["judge_model"] = config.judge_model;
  out["max_turns"] = config.max_turns;
  if (config.judge) out["judge"] = judge_config_to_value(*config.judge);
  Json mocks = Json::array();
  // Mocks go through mock_decl_to_value in their stored order, and are written as an empty array
  // when there are none.
  for (const MockDecl& decl : config.mocks) mocks.push_back(mock_decl_to_value(decl));
  out["mocks"] = std::move(mocks);
  out["spy"] = config.spy;
  return out;
}

}  // namespace trovant
