// The run configuration: which provider runs every model call, the matrix of
// harness platforms and models, the judge settings, the configuration's own
// mock and spy declarations, with their built-in defaults, their readers (a
// YAML document, a generic JSON value) and their writers (JSON values).
//
// Readers check keys and types only. Values that are well typed but unusable
// (an empty model list, a timeout of 0, a blank program name) pass them and
// are refused by the final checks of the resolution (config_resolution.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/json.hpp"
#include "format/node.hpp"
#include "format/record.hpp"
#include "mocks/mock.hpp"

namespace trovant {

// ---- provider ---------------------------------------------------------------

// A custom provider command speaking the JSON-lines protocol; one process per call.
struct CommandConfig {
  std::vector<std::string> command;  // program first, then its arguments
  bool operator==(const CommandConfig&) const = default;
};

// Literal pass-through into the one buffered runner invocation of a role
// (judge or simulated user).
struct VelorigRoleConfig {
  std::optional<std::string> config;  // handed to the runner as --config, unchanged
  std::vector<std::string> args;      // raw runner tokens; from "--" on the harness tail
  bool operator==(const VelorigRoleConfig&) const = default;
};

// General settings forced onto one runner role block; absent means the role
// keeps what its block and the runner's own configuration say.
struct RoleOverrides {
  std::optional<std::string> harness;
  std::optional<std::string> model;
  std::optional<std::uint64_t> timeout_secs;
  bool operator==(const RoleOverrides&) const = default;
};

// The forced settings of each runner role.
struct RoleOverridePair {
  RoleOverrides judge;
  RoleOverrides simulated_user;
  bool operator==(const RoleOverridePair&) const = default;
};

// Settings of the external harness runner `velorig`.
struct VelorigConfig {
  std::optional<VelorigRoleConfig> judge;
  std::optional<VelorigRoleConfig> simulated_user;  // absent: simulated-user calls use `judge`
  RoleOverridePair role_overrides{};                // never read, written or described
  std::string bin = "velorig";
  std::string judge_harness = "claude-code";
  std::uint64_t timeout_secs = 120;
  bool history = true;
  std::optional<std::string> history_dir;
  bool operator==(const VelorigConfig&) const = default;
};

// Which provider backs a run, told apart by `kind`: "velorig" or "command".
struct ProviderConfig {
  std::variant<VelorigConfig, CommandConfig> v;
  const VelorigConfig* velorig() const { return std::get_if<VelorigConfig>(&v); }
  VelorigConfig* velorig() { return std::get_if<VelorigConfig>(&v); }
  const CommandConfig* command() const { return std::get_if<CommandConfig>(&v); }
  CommandConfig* command() { return std::get_if<CommandConfig>(&v); }
  std::string_view kind() const { return velorig() ? "velorig" : "command"; }
  bool operator==(const ProviderConfig&) const = default;
};

// ---- judge ------------------------------------------------------------------

enum class ApiVendor : std::uint8_t { anthropic, openai };
std::string_view api_vendor_name(ApiVendor vendor);  // "anthropic", "openai"

// Judge and simulated-user calls sent straight to a vendor's HTTP API via curl.
struct ApiJudgeConfig {
  ApiVendor vendor = ApiVendor::anthropic;  // required in every input
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
  std::uint64_t timeout_secs = 60;
  std::string curl_bin = "curl";
  bool strict_json = true;
  bool operator==(const ApiJudgeConfig&) const = default;
};

// The judge backend, told apart by `kind`; "api" is the one kind.
struct JudgeConfig {
  ApiJudgeConfig api;
  bool operator==(const JudgeConfig&) const = default;
};

// ---- config -----------------------------------------------------------------

// Dotted setting path -> rank of the layer that last set it.
using Provenance = std::map<std::string, std::uint64_t>;

struct Config {
  ProviderConfig provider;
  std::vector<std::string> platforms;
  std::vector<std::string> models;
  std::string judge_model;  // empty: the first model
  std::uint32_t max_turns = 8;
  std::optional<JudgeConfig> judge;
  std::vector<MockDecl> mocks;
  bool spy = false;
  Provenance provenance;  // skipped by every reader and writer
  bool operator==(const Config&) const = default;
};

// ---- defaults -----------------------------------------------------------------

// $TROVANT_VELORIG_BIN when it is set, valid UTF-8 and not blank (kept
// untrimmed), else "velorig". Read anew at every call.
std::string default_velorig_bin();
VelorigConfig default_velorig_config();
Config default_config();

// ---- readers ------------------------------------------------------------------
// YAML readers take nodes of a document parsed by parse_yaml; JSON readers
// take generic values. Both give the reader's message text on refusal (YAML
// messages carry the position).

Read<ProviderConfig> deserialize_provider_config_yaml(const NodePtr& node);
Read<ProviderConfig> provider_config_from_value(const Json& value);
Read<VelorigRoleConfig> velorig_role_config_from_value(const Json& value);
Read<JudgeConfig> deserialize_judge_config_yaml(const NodePtr& node);
Read<JudgeConfig> judge_config_from_value(const Json& value);
Read<ApiVendor> api_vendor_from_value(const Json& value);

// Flavour-generic readers, for use as field readers (tagged records are read
// with their content buffered in YAML).
Read<ProviderConfig> read_provider_config(const NodePtr& node, ReadContext ctx);
Read<CommandConfig> read_command_config(const NodePtr& node, ReadContext ctx);
Read<VelorigConfig> read_velorig_config(const NodePtr& node, ReadContext ctx);
Read<VelorigRoleConfig> read_velorig_role_config(const NodePtr& node, ReadContext ctx);
Read<JudgeConfig> read_judge_config(const NodePtr& node, ReadContext ctx);
Read<ApiJudgeConfig> read_api_judge_config(const NodePtr& node, ReadContext ctx);
Read<ApiVendor> read_api_vendor(const NodePtr& node, ReadContext ctx);
Read<Config> read_config(const NodePtr& node, ReadContext ctx);

// One YAML document: null (or nothing) gives the default record, a mapping is
// read field by field, anything else is refused.
Read<Config> config_from_yaml(std::string_view text);
// An object by field names, or an array by position.
Read<Config> config_from_value(const Json& value);

// ---- writers ------------------------------------------------------------------
// Generic values (keys sorted). Absent optional fields are left out, except
// in the judge block, which writes `api_key_env` and `base_url` as null.

Json api_vendor_to_value(ApiVendor vendor);
Json velorig_role_config_to_value(const VelorigRoleConfig& role);
Json provider_config_to_value(const ProviderConfig& provider);
Json judge_config_to_value(const JudgeConfig& judge);
// `provenance` is never written.
Json config_to_value(const Config& config);

}  // namespace trovant
