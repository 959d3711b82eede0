/*
 * Resolves the run configuration from layers of rising rank. The layers are the written default
 * record, an optional YAML file (rank 1), the TROVANT_ environment variables (rank 2), and each
 * dotted-path assignment in turn (rank 3 onward). Each layer is a Json object merged onto the
 * result so far, and record_provenance notes for every path in it the rank that last set it. The
 * merged value is read back as a Config and the provenance is attached. apply_run_overrides then
 * applies run flags above every layer, derives the judge settings forced onto each velorig role,
 * and ends in validate_config. Setting paths and their accepted forms come from a catalogue of
 * schema nodes collected from the config schema.
 */
#include "config/config_resolution.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "config/config_schema.hpp"
#include "format/schema.hpp"
#include "format/yaml.hpp"

// The process environment, walked directly by environment_layer.
extern char** environ;

namespace trovant {

// ---- settings catalogue ---------------------------------------------------------

namespace {

// For example, ("", "provider") gives "provider", and ("provider", "bin") gives "provider.bin".
std::string child_path(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  return fmt::format("{}.{}", prefix, key);
}

// True when any node for the setting accepts a string, either through `"type": "string"` or
// through a type array that holds "string". This is what lets an environment value be taken as raw
// text.
bool takes_plain_text(const std::vector<Json>& nodes) {
  return std::ranges::any_of(nodes, [](const Json& node) {
    if (!node.is_object()) return false;
    auto type = node.find("type");
    if (type == node.end()) return false;
    if (type->is_string()) return type->get_ref<const std::string&>() == "string";
    return type->is_array() && std::ranges::find(*type, Json("string")) != type->end();
  });
}

}  // namespace

// Follows a reference first, then appends the node under its dotted path; the root, whose prefix
// is empty, is never stored. Because alternatives recurse with the same prefix, one path can
// gather several nodes, one for each branch.
void collect_setting_schemas(const Json& original, const Json& root, std::string_view prefix,
                             SettingCatalogue& catalogue) {
  const Json& node = resolve_schema_ref(original, root);
  if (!prefix.empty()) catalogue[std::string(prefix)].push_back(node);
  if (!node.is_object()) return;
  if (auto properties = node.find("properties"); properties != node.end() && properties->is_object()) {
    for (auto property = properties->begin(); property != properties->end(); ++property) {
      collect_setting_schemas(*property, root, child_path(prefix, property.key()), catalogue);
    }
  }
  // Every alternative contributes its nodes and properties to the same path.
  for (const char* keyword : {"anyOf", "oneOf", "allOf"}) {
    auto it = node.find(keyword);
    if (it == node.end() || !it->is_array()) continue;
    for (const Json& alternative : *it) collect_setting_schemas(alternative, root, prefix, catalogue);
  }
}

// For example, "provider.judge_harness" gives "TROVANT_PROVIDER__JUDGE_HARNESS". Only a-z are
// raised; digits, underscores and everything else are copied as they are.
std::string setting_env_name(std::string_view path) {
  std::string out = "TROVANT_";
  for (char c : path) {
    if (c == '.') {
      out += "__";
    } else {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return out;
}

std::map<std::string, std::string> setting_env_names(const SettingCatalogue& catalogue) {
  std::map<std::string, std::string> names;
  // emplace never overwrites, so if two paths map to one variable name, the first met in catalogue
  // order keeps it.
  for (const auto& [path, nodes] : catalogue) names.emplace(setting_env_name(path), path);
  return names;
}

Result<Json> parse_setting_value(std::string_view path, std::string_view text, bool from_environment,
                                 const SettingCatalogue& catalogue, const Json& root) {
  auto entry = catalogue.find(std::string(path));
  if (entry == catalogue.end()) {
    return std::unexpected(invalid_definition(fmt::format("unknown config setting `{}`", path)));
  }
  const std::vector<Json>& nodes = entry->second;

  Json value;
  // Only environment values for string-accepting settings can skip JSON parsing. `claude-code` or
  // `42` is kept as that text, while `null` and text starting with a quote are still parsed as
  // JSON, and empty text becomes "". Assignments always parse, so `judge_model=opus` is refused
  // and `judge_model="opus"` is accepted.
  const bool plain_text = from_environment && takes_plain_text(nodes) &&
                          (text.empty() || (text != "null" && text.front() != '"'));
  if (plain_text) {
    value = std::string(text);
  } else {
    auto parsed = parse_json_value(text);
    if (!parsed) {
      return std::unexpected(
          invalid_definition(fmt::format("config setting `{}` needs a valid JSON value; got `{}`", path, text)));
    }
    value = std::move(*parsed);
  }

  // The value has to fit at least one of the path's nodes. Semantic checks then run on every node
  // that accepted it, and the first failure is returned.
  std::vector<const Json*> accepting;
  for (const Json& node : nodes) {
    if (schema_accepts(value, node, root, true)) accepting.push_back(&node);
  }
  if (accepting.empty()) {
    return std::unexpected(invalid_definition(
        fmt::format("config setting `{}` has invalid fields, type or enum value: {}", path, json_compact(value))));
  }
  for (const Json* node : accepting) {
    if (auto checked = check_setting_semantics(value, *node, root, path); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return value;
}

// ---- merging ------------------------------------------------------------------------

void merge_config_layer(Json& lower, const Json& upper) {
  // Any pair that is not two objects is replaced whole, arrays included. A lower `platforms: [a,
  // b]` under an upper `platforms: [c]` gives [c]. A member missing from lower is created as null
  // by lower[key] and then replaced here.
  if (!lower.is_object() || !upper.is_object()) {
    lower = upper;
    return;
  }
  // For example, if the file sets a velorig provider with `bin` and an assignment sets `provider`
  // to a command block, `bin` is dropped. An upper block without `kind` merges into whatever shape
  // lower has.
  if (auto kind = upper.find("kind"); kind != upper.end()) {
    auto lower_kind = lower.find("kind");
    // Another shape keeps none of the old shape's members.
    if (lower_kind == lower.end() || !json_values_equal(*lower_kind, *kind)) lower = Json::object();
  }
  for (auto member = upper.begin(); member != upper.end(); ++member) {
    merge_config_layer(lower[member.key()], *member);
  }
}

void record_provenance(const Json& layer, std::string_view prefix, std::uint64_t rank, Provenance& provenance) {
  // Every path in the layer gets the rank, enclosing objects included: {provider: {bin: x}} at
  // rank 2 records both "provider" and "provider.bin" as 2. A later layer overwrites earlier
  // ranks.
  if (!prefix.empty()) provenance[std::string(prefix)] = rank;
  if (!layer.is_object()) return;
  for (auto member = layer.begin(); member != layer.end(); ++member) {
    record_provenance(*member, child_path(prefix, member.key()), rank, provenance);
  }
}

// ---- run flags -----------------------------------------------------------------------

std::string effective_judge_model(const Config& config) {
  // Gives an empty string when both are empty; validate_config refuses an empty model list later.
  if (!config.judge_model.empty()) return config.judge_model;
  if (!config.models.empty()) return config.models.front();
  return {};
}

Status apply_run_overrides(Config& config, RunOverrides overrides) {
  std::uint64_t highest = 0;
  for (const auto& [path, rank] : config.provenance) highest = std::max(highest, rank);
  // Flags outrank every layer. A file plus two assignments gives a highest rank of 4, so flags
  // rank 5; if no layer set anything, flags rank 1.
  const std::uint64_t flag_rank = highest + 1;
  if (overrides.judge_harness) config.provenance["provider.judge_harness"] = flag_rank;
  if (overrides.timeout) config.provenance["provider.timeout_secs"] = flag_rank;
  if (overrides.judge_model) config.provenance["judge_model"] = flag_rank;

  // A provider flag replaces the whole provider with a command, so the velorig flags are then
  // ignored, though their provenance is still recorded above.
  if (overrides.provider) {
    config.provider.v = CommandConfig{std::move(*overrides.provider)};
  } else if (VelorigConfig* velorig = config.provider.velorig()) {
    if (overrides.velorig_bin) velorig->bin = std::move(*overrides.velorig_bin);
    if (overrides.judge_harness) velorig->judge_harness = std::move(*overrides.judge_harness);
    if (overrides.timeout) velorig->timeout_secs = *overrides.timeout;
  }

  if (!overrides.platforms.empty()) config.platforms = std::move(overrides.platforms);
  if (!overrides.models.empty()) config.models = std::move(overrides.models);
  if (overrides.judge_model) config.judge_model = std::move(*overrides.judge_model);
  if (overrides.max_turns) config.max_turns = *overrides.max_turns;
  // Flag mocks come first, followed by the configuration's own mocks.
  if (!overrides.mocks.empty()) {
    std::vector<MockDecl> mocks = std::move(overrides.mocks);
    for (MockDecl& decl : config.mocks) mocks.push_back(std::move(decl));
    config.mocks = std::move(mocks);
  }
  // A flag can switch spy on but never off.
  config.spy = config.spy || overrides.spy;

  // Runs after every value is final, because the forced role settings copy the final harness,
  // timeout and judge model.
  resolve_role_overrides(config);
  return validate_config(config);
}

void resolve_role_overrides(Config& config) {
  // Copied before the provider check, so the model reflects any judge_model or models flag.
  const std::string model = effective_judge_model(config);
  VelorigConfig* velorig = config.provider.velorig();
  // A command provider has no roles, so its role_overrides do not exist to fill.
  if (velorig == nullptr) return;
  auto rank_of = [&](const char* path) -> std::uint64_t {
    auto it = config.provenance.find(path);
    return it == config.provenance.end() ? 0 : it->second;
  };
  // A judge block never set in any layer has rank 0, so any judge_harness, judge_model or timeout
  // set by a layer or flag outranks it and is forced. Defaults never appear in provenance, so they
  // never force anything.
  const std::uint64_t judge_rank = rank_of("provider.judge");
  // Without its own block the simulated user runs on the judge's.
  const std::uint64_t user_rank = velorig->simulated_user ? rank_of("provider.simulated_user") : judge_rank;
  velorig->role_overrides = {
      .judge = role_overrides_for(config.provenance, velorig->judge_harness, velorig->timeout_secs, model, judge_rank),
      .simulated_user =
          role_overrides_for(config.provenance, velorig->judge_harness, velorig->timeout_secs, model, user_rank),
  };
}

RoleOverrides role_overrides_for(const Provenance& provenance, std::string_view judge_harness,
                                 std::uint64_t timeout_secs, std::string_view judge_model, std::uint64_t role_rank) {
  auto later = [&](const char* path) {
    auto it = provenance.find(path);
    // Strictly later only: a setting from the same layer as the role block leaves that block's own
    // choice alone.
    return it != provenance.end() && it->second > role_rank;
  };
  RoleOverrides out;
  if (later("provider.judge_harness")) out.harness = std::string(judge_harness);
  if (later("judge_model")) out.model = std::string(judge_model);
  if (later("provider.timeout_secs")) out.timeout_secs = timeout_secs;
  return out;
}

// Checks run in a fixed order and the first failure is returned, so a config with several faults
// reports only one of them.
Status validate_config(const Config& config) {
  auto fail = [](std::string message) -> Status { return std::unexpected(invalid_definition(std::move(message))); };
  // A setting that becomes a program name or argument must hold no NUL.
  auto no_nul = [&](std::string_view setting, std::string_view value) -> Status {
    if (holds_nul(value)) return fail(fmt::format("config `{}` holds {}", setting, kNulInArgument));
    return {};
  };
  auto no_nul_in = [&](std::string_view setting, const std::vector<std::string>& values) -> Status {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (holds_nul(values[i])) return fail(fmt::format("config `{}` element {} holds {}", setting, i, kNulInArgument));
    }
    return {};
  };
  auto no_nul_in_role = [&](std::string_view role, const std::optional<VelorigRoleConfig>& block) -> Status {
    if (!block) return {};
    if (block->config) {
      if (auto checked = no_nul(fmt::format("provider.{}.config", role), *block->config); !checked) return checked;
    }
    return no_nul_in(fmt::format("provider.{}.args", role), block->args);
  };
  if (const VelorigConfig* velorig = config.provider.velorig()) {
    if (velorig->judge) {
      if (auto checked = check_velorig_args("provider.judge.args", velorig->judge->args); !checked) return checked;
    }
    if (velorig->simulated_user) {
      if (auto checked = check_velorig_args("provider.simulated_user.args", velorig->simulated_user->args); !checked) {
        return checked;
      }
    }
    if (is_blank(velorig->bin)) return fail("config `provider.bin` must name the velorig binary");
    if (is_blank(velorig->judge_harness)) return fail("config `provider.judge_harness` must name a harness");
    if (velorig->timeout_secs < 1) return fail("config `provider.timeout_secs` must be at least 1");
    if (auto checked = no_nul("provider.bin", velorig->bin); !checked) return checked;
    if (auto checked = no_nul("provider.judge_harness", velorig->judge_harness); !checked) return checked;
    // history_dir is checked only while history is on.
    if (velorig->history && velorig->history_dir) {
      if (auto checked = no_nul("provider.history_dir", *velorig->history_dir); !checked) return checked;
    }
    if (auto checked = no_nul_in_role("judge", velorig->judge); !checked) return checked;
    if (auto checked = no_nul_in_role("simulated_user", velorig->simulated_user); !checked) return checked;
  } else if (const auto& command = config.provider.command()->command; command.empty()) {
    return fail("config `provider.command` must name a command");
  } else if (auto checked = no_nul_in("provider.command", command); !checked) {
    return checked;
  }
  if (config.platforms.empty()) return fail("config `platforms` must list at least one harness platform");
  if (config.models.empty()) return fail("config `models` must list at least one model");
  if (config.max_turns < 1) return fail("config `max_turns` must be at least 1");
  // The matrix reaches velorig's command line; a command provider gets it as
  // JSON, where a NUL is written `\u0000`. So does the API judge its model.
  if (config.provider.velorig()) {
    if (auto checked = no_nul_in("platforms", config.platforms); !checked) return checked;
    if (auto checked = no_nul_in("models", config.models); !checked) return checked;
    if (!config.judge) {
      if (auto checked = no_nul("judge_model", config.judge_model); !checked) return checked;
    }
  }
  if (config.judge) {
    if (config.judge->api.timeout_secs < 1) return fail("config `judge.timeout_secs` must be at least 1");
    if (is_blank(config.judge->api.curl_bin)) return fail("config `judge.curl_bin` must name the curl binary");
    if (auto checked = no_nul("judge.curl_bin", config.judge->api.curl_bin); !checked) return checked;
    // The judge call refuses it too (curl cannot take it), but only after the
    // skill turns were paid for: the carriage return of a variable read from
    // a CRLF file, say.
    if (const auto& url = config.judge->api.base_url) {
      if (auto c = first_url_control_char(*url)) {
        return fail(
            fmt::format("config `judge.base_url` holds a control character (U+{:04X}), which a URL cannot carry", *c));
      }
    }
  }
  for (std::size_t i = 0; i < config.mocks.size(); ++i) {
    const MockDecl& decl = config.mocks[i];
    // Unnamed mocks are labelled by their index: the third unnamed mock becomes "#2".
    const std::string label = decl.name ? *decl.name : fmt::format("#{}", i);
    if (auto checked = validate_mock_decl(fmt::format("config mock `{}`", label), decl); !checked) return checked;
  }
  return {};
}

// ---- resolution ---------------------------------------------------------------------

namespace {

// Never read as settings: they configure the runner program and its history,
// and TROVANT_PROVIDER would name the whole provider block.
constexpr std::array<std::string_view, 4> kReservedEnvNames = {"TROVANT_BIN", "TROVANT_PROVIDER", "TROVANT_HISTORY_DIR",
                                                               "TROVANT_VELORIG_BIN"};

// The config file as one layer: read, checked by the typed reader and the schema.
Result<Json> config_file_layer(const std::filesystem::path& path, const Json& schema) {
  // A read failure keeps its own error, while parse and read failures are wrapped with the file's
  // path.
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto root = parse_yaml(*text);
  if (!root) return std::unexpected(yaml_parse_error(path, std::move(root.error())));
  auto value = yaml_to_json(**root);
  if (!value) return std::unexpected(yaml_parse_error(path, std::move(value.error())));

  // Computed before the typed read because it decides whether a "missing field" refusal is
  // tolerated. Any other typed-read refusal fails the file even when the schema accepts it.
  const bool fits_schema = schema_accepts(*value, schema, schema, true);
  // A member missing from the file alone may still come from another layer.
  if (auto typed = read_config(*root, ReadContext{Flavour::YamlDirect}); !typed) {
    const bool tolerated = typed.error().find("missing field") != std::string::npos && fits_schema;
    if (!tolerated) return std::unexpected(yaml_parse_error(path, std::move(typed.error())));
  }
  if (!fits_schema) {
    return std::unexpected(
        yaml_parse_error(path, "config contains invalid fields or values; check trovant schema config"));
  }
  // Runs from the schema root with an empty path, over the whole file at once.
  if (auto checked = check_setting_semantics(*value, schema, schema, ""); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*value);
}

void nest_setting(Json& layer, std::string_view path, Json value) {
  Json* at = &layer;
  std::size_t start = 0;
  while (true) {
    // A non-object met on the way is replaced by an object. So with paths in ascending order, a
    // shorter path's scalar is overwritten when a longer path goes inside it.
    if (!at->is_object()) *at = Json::object();
    const std::size_t dot = path.find('.', start);
    const std::string piece(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) {
      (*at)[piece] = std::move(value);
      return;
    }
    if (!at->contains(piece)) (*at)[piece] = Json::object();
    at = &(*at)[piece];
    start = dot + 1;
  }
}

// The TROVANT_ settings of the process environment, nested into one object.
Result<Json> environment_layer(const SettingCatalogue& catalogue, const Json& schema) {
  const auto names = setting_env_names(catalogue);
  std::map<std::string, Json> values;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::size_t eq = variable.find('=');
    // Entries without '=' are skipped. The value is everything after the first '=', so it may
    // itself hold '='.
    if (eq == std::string_view::npos) continue;
    const std::string_view name = variable.substr(0, eq);
    const std::string_view text = variable.substr(eq + 1);
    // Names that are not UTF-8 are skipped silently, while a known setting whose value is not
    // UTF-8 is refused.
    if (!is_valid_utf8(name)) continue;
    if (std::ranges::find(kReservedEnvNames, name) != kReservedEnvNames.end()) continue;
    auto setting = names.find(std::string(name));
    // TROVANT_ variables that match no setting path are ignored rather than refused.
    if (setting == names.end()) continue;
    if (!is_valid_utf8(text)) {
      return std::unexpected(invalid_definition(fmt::format("config environment setting `{}` must be Unicode", name)));
    }
    auto value = parse_setting_value(setting->second, text, true, catalogue, schema);
    if (!value) return std::unexpected(std::move(value.error()));
    // Keyed by path so that nesting below proceeds in path order, not in environment order.
    values[setting->second] = std::move(*value);
  }
  // Paths in ascending order: a path is written before the longer paths inside it.
  Json layer = Json::object();
  for (auto& [path, value] : values) nest_setting(layer, path, std::move(value));
  return layer;
}

Result<Json> assignment_layer(std::string_view assignment, const SettingCatalogue& catalogue, const Json& schema) {
  const std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(
        invalid_definition(fmt::format("config assignment `{}` needs dotted.path=<JSON-value>", assignment)));
  }
  const std::string_view path = assignment.substr(0, eq);
  auto value = parse_setting_value(path, assignment.substr(eq + 1), false, catalogue, schema);
  if (!value) return std::unexpected(std::move(value.error()));
  Json layer = Json::object();
  nest_setting(layer, path, std::move(*value));
  return layer;
}

}  // namespace

Result<Config> resolve_config(const std::optional<std::filesystem::path>& config_file,
                              const std::vector<std::string>& assignments, RunOverrides overrides) {
  // The defaults sit in the merged value but never in provenance, so they cannot outrank a role
  // block.
  Json merged = config_to_value(default_config());
  Provenance provenance;
  const Json schema = config_schema_value();

  if (config_file) {
    auto layer = config_file_layer(*config_file, schema);
    if (!layer) return std::unexpected(std::move(layer.error()));
    record_provenance(*layer, "", 1, provenance);
    merge_config_layer(merged, *layer);
  }

  SettingCatalogue catalogue;
  // The catalogue is needed only from here on, since the file layer is checked against the whole
  // schema instead.
  collect_setting_schemas(schema, schema, "", catalogue);
  auto environment = environment_layer(catalogue, schema);
  if (!environment) return std::unexpected(std::move(environment.error()));
  record_provenance(*environment, "", 2, provenance);
  merge_config_layer(merged, *environment);

  for (std::size_t i = 0; i < assignments.size(); ++i) {
    auto layer = assignment_layer(assignments[i], catalogue, schema);
    if (!layer) return std::unexpected(std::move(layer.error()));
    // Later assignments outrank earlier ones and the environment, so `max_turns=3` followed by
    // `max_turns=5` gives 5.
    record_provenance(*layer, "", 3 + i, provenance);
    merge_config_layer(merged, *layer);
  }

  // The merged value is read as a whole. A failure here, such as a field still missing after every
  // layer, is reported as a resolved-setting error without a file position.
  auto config = config_from_value(merged);
  if (!config) {
    return std::unexpected(invalid_definition(fmt::format("resolved config setting: {}", config.error())));
  }
  // Attached before apply_run_overrides, which reads it for the flag rank and the role overrides.
  config->provenance = std::move(provenance);
  if (auto applied = apply_run_overrides(*config, std::move(overrides)); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return std::move(*config);
}

}  // namespace trovant
