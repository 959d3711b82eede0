// Layered resolution of the effective configuration of a `run`: built-in
// defaults, the config file, `TROVANT_` environment settings and `--set`
// assignments, each checked against the configuration schema and merged as
// JSON values; then the run flags, the runner-role precedence and the final
// checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "format/json.hpp"
#include "mocks/mock.hpp"

namespace trovant {

// ---- settings catalogue ---------------------------------------------------------

// Every settable dotted path with the schema nodes that describe it (each
// with a top-level "$ref" resolved), in the order they were reached.
using SettingCatalogue = std::map<std::string, std::vector<Json>>;

// Adds every property path reachable below `node` (through "$ref", "anyOf",
// "oneOf" and "allOf"; never through "items"), each prefixed with `prefix`.
void collect_setting_schemas(const Json& node, const Json& root, std::string_view prefix, SettingCatalogue& catalogue);

// "TROVANT_" + the path in upper case with each "." written "__".
std::string setting_env_name(std::string_view path);

// Environment name -> dotted path, one entry per catalogue path.
std::map<std::string, std::string> setting_env_names(const SettingCatalogue& catalogue);

// One setting's text as its checked JSON value. From the environment, a
// text setting takes plain text unless it is exactly "null" or begins with a
// double quote; everything else must be one JSON document.
Result<Json> parse_setting_value(std::string_view path, std::string_view text, bool from_environment,
                                 const SettingCatalogue& catalogue, const Json& root);

// ---- merging ------------------------------------------------------------------------

// Merges `upper` into `lower` in place: objects member by member, anything
// else replaced whole; an upper object carrying `kind` drops the members of a
// lower object whose `kind` differs.
void merge_config_layer(Json& lower, const Json& upper);

// Records `rank` for every object path that `layer` mentions (lists are not entered).
void record_provenance(const Json& layer, std::string_view prefix, std::uint64_t rank, Provenance& provenance);

// ---- run flags -----------------------------------------------------------------------

// What the `run` flags ask to change; an empty field changes nothing. A
// present optional counts as given even when empty, blank or 0.
struct RunOverrides {
  std::optional<std::vector<std::string>> provider;  // --provider, split into words
  std::optional<std::string> velorig_bin;
  std::optional<std::string> judge_harness;
  std::optional<std::uint64_t> timeout;
  std::vector<std::string> platforms;
  std::vector<std::string> models;
  std::optional<std::string> judge_model;
  std::optional<std::uint32_t> max_turns;
  std::vector<MockDecl> mocks;  // the --mocks file's declarations
  bool spy = false;
};

// `judge_model` when not empty, else the first model, else empty.
std::string effective_judge_model(const Config& config);

// Lays the flags over the configuration, records their rank, fills the
// runner-role overrides and runs the final checks.
Status apply_run_overrides(Config& config, RunOverrides overrides);

// Fills both role-override entries of a "velorig" provider from the provenance.
void resolve_role_overrides(Config& config);

// The general settings whose rank is strictly above the role block's.
RoleOverrides role_overrides_for(const Provenance& provenance, std::string_view judge_harness,
                                 std::uint64_t timeout_secs, std::string_view judge_model, std::uint64_t role_rank);

// The final checks, in their fixed order; the first failure is returned.
Status validate_config(const Config& config);

// ---- resolution ---------------------------------------------------------------------

// The effective configuration of one `run`, or the first error.
Result<Config> resolve_config(const std::optional<std::filesystem::path>& config_file,
                              const std::vector<std::string>& assignments, RunOverrides overrides);

}  // namespace trovant
