/*
 * Builds the JSON Schema document that describes a run configuration, and checks configuration
 * values against such schemas. `config_schema_value` assembles the top-level record from named
 * sub-schemas through one `SchemaGenerator`, taking each default from the built-in configuration
 * as serialized by `config_to_value`. `schema_accepts` is a structural check over a subset of
 * schema keywords, resolving references against the root document. `check_setting_semantics` then
 * walks the value and the schema together, running the extra rules a node marks with
 * `x-trovant-validate`. Those rules route `velorig-args` lists to `check_velorig_args`. The
 * semantic pass calls `schema_accepts` with required keys waived to decide which alternatives to
 * descend into.
 */
#include "config/config_schema.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "config/config.hpp"
#include "format/record.hpp"
#include "format/schema.hpp"
#include "mocks/mock_schema.hpp"

namespace trovant {

// ---- the schema ---------------------------------------------------------------

namespace {

// Closed record for one evaluator role: a nullable config path with no default, and an argv list
// that defaults to an empty array. The `x-trovant-validate` keyword on `args` is what makes
// `check_setting_semantics` send that list to `check_velorig_args`.
Json velorig_role_config_schema(SchemaGenerator&) {
  return RecordSchema()
      .closed()
      .field("config", with_description(nullable(string_schema()),
                                        "velorig config path, resolved from the invocation working directory."))
      .field("args", with_keyword(with_default(with_description(array_schema(string_schema()),
                                                                "Raw velorig run argv tokens; harness-tail "
                                                                "tokens after `--` stay literal."),
                                               Json::array()),
                                  "x-trovant-validate", "velorig-args"))
      .description("Literal argv/config pass-through for one buffered evaluator invocation.")
      .build();
}

// Named so that `gen.ref` can point at it; the velorig provider variant below references it twice,
// for `judge` and for `simulated_user`.
constexpr NamedSchema kVelorigRoleConfigSchema{"VelorigRoleConfig", "trovant_core::config::VelorigRoleConfig",
                                               velorig_role_config_schema};

// A choice of two closed records told apart by their `kind` tag: `velorig` and `command`.
Json provider_config_schema(SchemaGenerator& gen) {
  // The shown defaults are constants: the runner program is "velorig"
  // whatever the environment says.
  const VelorigConfig defaults;
  // `judge`, `simulated_user` and `history_dir` are nullable with no default. `judge_harness`,
  // `timeout_secs` and `history` take their defaults from a default-constructed `VelorigConfig`,
  // while `bin` uses the literal "velorig".
  Json velorig =
      RecordSchema()
          .closed()
          .tag("kind", "velorig")
          .field("judge", with_description(nullable(gen.ref(kVelorigRoleConfigSchema)),
                                           "Full velorig invocation settings for the judge. Omitted settings "
                                           "belong to velorig."))
          .field("simulated_user",
                 with_description(nullable(gen.ref(kVelorigRoleConfigSchema)),
                                  "Full simulated-user invocation settings; absent inherits `judge`."))
          .field("bin", with_default(with_description(string_schema(),
                                                      "The `velorig` binary. When unset, defaults to "
                                                      "`$TROVANT_VELORIG_BIN`\n"
                                                      "(the path the SDKs point at their bundled `velorig-cli`), "
                                                      "else\n"
                                                      "`velorig` resolved on `PATH`."),
                                     "velorig"))
          .field("judge_harness",
                 with_default(with_description(string_schema(),
                                               "The harness used for evals and the simulated user (kept "
                                               "independent of the\n"
                                               "harness under test, so the evaluator does not vary with the "
                                               "matrix)."),
                              defaults.judge_harness))
          .field("timeout_secs", with_default(with_description(uint64_schema(),
                                                               "Per-call timeout passed through to `velorig run "
                                                               "--timeout`."),
                                              defaults.timeout_secs))
          .field("history",
                 with_default(with_description(boolean_schema(),
                                               "Record each skill run to velorig's run history (`velorig run\n"
                                               "--history`), so a past run can be reviewed later with `velorig\n"
                                               "history`. On by default. The judge and simulated-user calls are "
                                               "never\n"
                                               "recorded \u2014 only the skill under test."),
                              defaults.history))
          .field("history_dir",
                 with_description(nullable(string_schema()),
                                  "Directory the shared run history is written to (passed as `velorig run\n"
                                  "--history-dir`). Defaults to a single centralized location reused across\n"
                                  "every trovant invocation (see\n"
                                  "[`default_history_dir`]), so past runs accumulate in one\n"
                                  "reviewable place instead of scattering per project."))
          .description("Run skills through `velorig` (the default).")
          .build();
  // The command variant has one required argv field and no defaults, so a bare `{"kind":
  // "command"}` lacks a required key.
  Json command = RecordSchema()
                     .closed()
                     .tag("kind", "command")
                     .required_field("command", with_description(array_schema(string_schema()),
                                                                 "The provider command as an argv vector."))
                     .description("Run a custom command speaking the JSON-lines protocol.")
                     .build();
  // Variants are passed in this order; the description string is the choice's own documentation.
  return tagged_choice_schema("Which provider backs a run.", {std::move(velorig), std::move(command)});
}

// A closed set of two vendor names, each paired with its description.
Json api_vendor_schema(SchemaGenerator&) {
  return named_values_schema("Which model vendor's API the direct-API judge talks to.",
                             {{"anthropic", "Anthropic Messages API (`POST /v1/messages`)."},
                              {"openai", "OpenAI Chat Completions API (`POST /v1/chat/completions`)."}});
}

// Referenced through `gen.ref` by the required `vendor` field of the api judge record.
constexpr NamedSchema kApiVendorSchema{"ApiVendor", "trovant_core::config::ApiVendor", api_vendor_schema};

// `api_key_env` and `base_url` default to JSON null. `timeout_secs`, `curl_bin` and `strict_json`
// take their defaults from a default-constructed `ApiJudgeConfig`.
Json judge_config_schema(SchemaGenerator& gen) {
  const ApiJudgeConfig defaults;
  Json api =
      RecordSchema()
          .closed()
          .tag("kind", "api")
          .required_field("vendor", with_description(gen.ref(kApiVendorSchema), "Which vendor's API to call."))
          .field("api_key_env",
                 with_default(with_description(nullable(string_schema()),
                                               "Environment variable holding the API key. Defaults to "
                                               "`ANTHROPIC_API_KEY`\n"
                                               "or `OPENAI_API_KEY` by vendor. The key is read at run time and "
                                               "never\n"
                                               "stored in config."),
                              nullptr))
          .field("base_url",
                 with_default(with_description(nullable(string_schema()),
                                               "Override the API endpoint (e.g. a proxy or an OpenAI-compatible "
                                               "gateway).\n"
                                               "Defaults to the vendor's standard endpoint."),
                              nullptr))
          .field("timeout_secs",
                 with_default(
                     with_description(uint64_schema(), "Per-call timeout in seconds, passed to `curl --max-time`."),
                     defaults.timeout_secs))
          .field("curl_bin", with_default(with_description(string_schema(), "The `curl` binary (resolved on `PATH`)."),
                                          defaults.curl_bin))
          .field("strict_json",
                 with_default(with_description(boolean_schema(),
                                               "Constrain the judge's verdict to the `{value, reason}` JSON schema "
                                               "via the\n"
                                               "vendor's structured-outputs feature (Anthropic "
                                               "`output_config.format`,\n"
                                               "OpenAI `response_format: json_schema`). On by default \u2014 it "
                                               "removes a class\n"
                                               "of judge-parse fragility. Turn it off for a model/endpoint that "
                                               "doesn't\n"
                                               "support structured outputs (the tolerant `{\u2026}` extraction "
                                               "still applies)."),
                              defaults.strict_json))
          .description("Judge with a direct model API call (see [`ApiJudgeConfig`]).")
          .build();
  // A single-variant choice. Leaving the judge out is expressed by the nullable `judge` field of
  // the top-level record, not by a variant here.
  return tagged_choice_schema(
      "How evals and the simulated user are judged, independent of the provider that\n"
      "runs the skill. Absent (the default) means the run's provider judges too\n"
      "(e.g. the velorig `judge_harness`).",
      {std::move(api)});
}

// Referenced from the top-level record's `provider` field.
constexpr NamedSchema kProviderConfigSchema{"ProviderConfig", "trovant_core::config::ProviderConfig",
                                            provider_config_schema};
// Referenced, wrapped in nullable, from the top-level record's `judge` field.
constexpr NamedSchema kJudgeConfigSchema{"JudgeConfig", "trovant_core::config::JudgeConfig", judge_config_schema};

}  // namespace

// Returns the whole schema document. Every top-level default is read from the serialized built-in
// config, so the schema's defaults follow `default_config` rather than being repeated by hand.
Json config_schema_value() {
  SchemaGenerator gen;
  // The defaults shown are those of the built-in configuration, with the
  // runner program fixed so that the document never depends on the environment.
  Config defaults = default_config();
  // Set before serializing, so the `provider` default written below carries "velorig" for `bin`.
  defaults.provider.velorig()->bin = "velorig";
  // Each field below looks up its default under the matching key of this object, for example
  // `written["max_turns"]` for `max_turns`.
  const Json written = config_to_value(defaults);

  // `judge` is the only top-level field given no default, because absence means the provider
  // judges.
  Json body =
      RecordSchema()
          .closed()
          .field("provider", with_default(with_description(gen.ref(kProviderConfigSchema),
                                                           "The provider that executes skills and evals."),
                                          written["provider"]))
          .field("platforms",
                 with_default(with_description(array_schema(string_schema()),
                                               "Harness platforms a case runs on (e.g. `claude-code`, `codex`)."),
                              written["platforms"]))
          .field("models", with_default(with_description(array_schema(string_schema()),
                                                         "Models a case runs on (must be valid for the chosen "
                                                         "harness, e.g.\n"
                                                         "`sonnet`/`haiku` for `claude-code`)."),
                                        written["models"]))
          .field("judge_model",
                 with_default(with_description(string_schema(),
                                               "Model used for natural-language evals and the simulated user. "
                                               "Falls back\n"
                                               "to the first entry of `models` when empty."),
                              written["judge_model"]))
          .field("max_turns", with_default(with_description(uint32_schema(),
                                                            "Default cap on assistant turns for multi-turn "
                                                            "cases. A case may lower it."),
                                           written["max_turns"]))
          .field("judge", with_description(nullable(gen.ref(kJudgeConfigSchema)),
                                           "Optional judge backend that overrides how evals and the simulated "
                                           "user are\n"
                                           "scored, independent of the skill-running provider. When absent, the "
                                           "run's\n"
                                           "provider judges (e.g. the velorig `judge_harness`)."))
          .field("mocks", with_default(with_description(array_schema(gen.ref(kMockDeclSchema)),
                                                        "Shared mock/spy declarations, prepended to every case's "
                                                        "own `mocks`\n"
                                                        "(first match wins, so these shadow the case's). Populated "
                                                        "by the CLI's\n"
                                                        "`--mocks <file>` \u2014 how the SDKs deliver code-level "
                                                        "mocks \u2014 or written\n"
                                                        "here directly for suite-wide rules."),
                                       written["mocks"]))
          .field("spy", with_default(with_description(boolean_schema(),
                                                      "Force the mock/spy observation channel on for every run, "
                                                      "even for cases\n"
                                                      "that declare no `mocks` (the CLI's `--spy`; how SDK spies "
                                                      "get records)."),
                                     written["spy"]))
          .description("The full configuration for a run.")
          .build();
  // Called last, after every `gen.ref` above, on the same generator those references were made
  // through.
  return gen.root_document("Config", std::move(body));
}

// ---- equality and types ------------------------------------------------------------

bool json_values_equal(const Json& a, const Json& b) {
  // Numbers compare by value within their kind. A float never equals an integer, so 1 and 1.0 are
  // unequal, and this also governs `const` and `enum` matching in `schema_accepts`.
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // Both integers, held signed or unsigned.
    const bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    // Once both values have the same sign, negatives compare as int64 and the rest as uint64. So 5
    // held signed equals 5 held unsigned, and -1 never equals 18446744073709551615.
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // Equal sizes plus every key of `a` being found in `b` with an equal value means the key sets
    // are identical. Member order is ignored.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_equal(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_boolean() && b.is_boolean()) return a.get<bool>() == b.get<bool>();
  // Values of different kinds reach here and are unequal. Null equals only null.
  return a.is_null() && b.is_null();
}

// Maps a JSON Schema type name onto the value's kind. An unrecognised name matches nothing.
bool json_type_matches(const Json& value, std::string_view type) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  // Integers and floats both count as "number".
  if (type == "number") return value.is_number();
  if (type == "integer") return value.is_number_integer();  // signed or unsigned, never a double
  if (type == "string") return value.is_string();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  return false;
}

// A `required` that is not an array imposes nothing, and entries that are not strings are skipped
// rather than failing the check.
bool has_required_keys(const Json& object, const Json& required) {
  if (!required.is_array()) return true;
  for (const Json& key : required) {
    if (key.is_string() && !object.contains(key.get_ref<const std::string&>())) return false;
  }
  return true;
}

// ---- structural check ----------------------------------------------------------------

namespace {

// A number held as an integer, split into sign and magnitude.
struct IntegerValue {
  bool negative;
  std::uint64_t magnitude;  // the value itself when not negative
  // Holds the value only for a negative number or a non-negative one stored signed. It is 0 for a
  // number stored unsigned, so callers read `magnitude` unless `negative` is set.
  std::int64_t signed_value;
};

// The unsigned test comes first because an unsigned number also satisfies `is_number_integer`. A
// float yields nullopt even when it is whole, such as 3.0.
std::optional<IntegerValue> integer_value(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return IntegerValue{false, u, 0};
  }
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i >= 0) return IntegerValue{false, static_cast<std::uint64_t>(i), i};
    return IntegerValue{true, 0, i};
  }
  return std::nullopt;
}

// Sets `known` to false for a format it does not recognise and accepts the value; a caller must
// honour a rejection only when `known` is true. For the four integer formats, a value that is not
// an integer fails, whether it is 1.5 or a string.
bool format_accepts(std::string_view format, const Json& value, bool& known) {
  known = true;
  auto integer = integer_value(value);
  if (format == "int32") {
    if (!integer) return false;
    // The int32 range is -2147483648 to 2147483647: -2147483649 fails here and 2147483648 fails on
    // the next line.
    if (integer->negative) return integer->signed_value >= std::numeric_limits<std::int32_t>::min();
    return integer->magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  }
  if (format == "int64") {
    if (!integer) return false;
    // Any negative integer fits int64. A non-negative one must not exceed 9223372036854775807, so
    // 2^63, held unsigned, fails.
    return integer->negative ||
           integer->magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (format == "uint32") {
    return integer && !integer->negative && integer->magnitude <= std::numeric_limits<std::uint32_t>::max();
  }
  if (format == "uint64") return integer && !integer->negative;
  known = false;
  return true;
}

// A bound on a count: only a number held as a non-negative integer counts.
std::optional<std::uint64_t> count_bound(const Json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end()) return std::nullopt;
  auto integer = integer_value(*it);
  if (!integer || integer->negative) return std::nullopt;
  return integer->magnitude;
}

}  // namespace

// Reports whether `value` fits the schema node `original`, following a reference through `root`
// first. `waive_required` skips `required` checks for objects; it is carried into property
// recursion but not into array items. A node that is not an object after resolution accepts every
// value.
bool schema_accepts(const Json& value, const Json& original, const Json& root, bool waive_required) {
  const Json& node = resolve_schema_ref(original, root);
  if (!node.is_object()) return true;

  // A node with alternatives is decided by them alone; any one accepting is enough.
  const Json* alternatives = nullptr;
  // `anyOf` takes precedence when both keywords are present. `oneOf` is checked the same way, so
  // two accepting alternatives still pass.
  if (auto it = node.find("anyOf"); it != node.end() && it->is_array()) {
    alternatives = &*it;
  } else if (auto one = node.find("oneOf"); one != node.end() && one->is_array()) {
    alternatives = &*one;
  }
  if (alternatives != nullptr) {
    return std::ranges::any_of(*alternatives,
                               [&](const Json& alt) { return schema_accepts(value, alt, root, waive_required); });
  }

  // Every part must accept, and the remaining keywords of this node still apply afterwards.
  if (auto it = node.find("allOf"); it != node.end() && it->is_array()) {
    for (const Json& part : *it) {
      if (!schema_accepts(value, part, root, waive_required)) return false;
    }
  }
  // Uses `json_values_equal`, so a schema `const` of 1 rejects 1.0.
  if (auto it = node.find("const"); it != node.end()) {
    if (!json_values_equal(value, *it)) return false;
  }
  if (auto it = node.find("enum"); it != node.end() && it->is_array()) {
    if (std::ranges::none_of(*it, [&](const Json& option) { return json_values_equal(value, option); })) {
      return false;
    }
  }
  // `type` may be one name or a list of names, where any string entry matching suffices; any other
  // form of `type` is ignored.
  if (auto it = node.find("type"); it != node.end()) {
    if (it->is_string()) {
      if (!json_type_matches(value, it->get_ref<const std::string&>())) return false;
    } else if (it->is_array()) {
      const bool matched = std::ranges::any_of(*it, [&](const Json& type) {
        return type.is_string() && json_type_matches(value, type.get_ref<const std::string&>());
      });
      if (!matched) return false;
    }
  }
  if (auto it = node.find("format"); it != node.end() && it->is_string()) {
    bool known = false;
    // Only a recognised format can reject, so an unknown format name lets the value through.
    if (!format_accepts(it->get_ref<const std::string&>(), value, known) && known) return false;
  }

  // Bounds are compared as doubles. A number passes once its bounds hold, because no later keyword
  // applies to numbers.
  if (value.is_number()) {
    const double number = value.get<double>();
    if (auto it = node.find("minimum"); it != node.end() && it->is_number() && number < it->get<double>()) {
      return false;
    }
    if (auto it = node.find("maximum"); it != node.end() && it->is_number() && number > it->get<double>()) {
      return false;
    }
    return true;
  }
  if (value.is_array()) {
    // `minItems` and `maxItems` apply only when `count_bound` finds a non-negative integer bound.
    if (auto min = count_bound(node, "minItems"); min && value.size() < *min) return false;
    if (auto max = count_bound(node, "maxItems"); max && value.size() > *max) return false;
    // Every element is checked against the single `items` schema. An empty array skips the loop,
    // since there is nothing to check.
    if (auto items = node.find("items"); items != node.end() && !value.empty()) {
      // Required keys always count inside list items.
      for (const Json& element : value) {
        if (!schema_accepts(element, *items, root, false)) return false;
      }
    }
    return true;
  }
  if (value.is_object()) {
    if (!waive_required) {
      // With `waive_required` false, an object lacking any listed key fails. For example, a
      // command-provider value without `command` fails here.
      if (auto it = node.find("required"); it != node.end() && it->is_array() && !has_required_keys(value, *it)) {
        return false;
      }
    }
    const auto properties = node.find("properties");
    const auto additional = node.find("additionalProperties");
    // A member named in `properties` is checked only against that property's schema. Any other
    // member is checked against `additionalProperties`, where false rejects it, an object schema
    // must accept it, and absence or true lets it through.
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (properties != node.end() && properties->is_object()) {
        if (auto property = properties->find(member.key()); property != properties->end()) {
          if (!schema_accepts(*member, *property, root, waive_required)) return false;
          continue;
        }
      }
      if (additional == node.end()) continue;
      if (additional->is_boolean() && !additional->get<bool>()) return false;
      if (additional->is_object() && !schema_accepts(*member, *additional, root, waive_required)) return false;
    }
    return true;
  }
  // Strings, booleans and null pass once the common keywords above have held.
  return true;
}

// ---- semantic pass -------------------------------------------------------------------

namespace {

// Joins setting names with dots for messages: "" and "provider" give "provider", and "provider"
// and "judge" give "provider.judge".
std::string child_path(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

}  // namespace

// Runs the marked semantic rules for `value` under schema node `original`, returning the first
// error found. `path` names the setting in each message and is empty at the root. It assumes a
// structural check has already been run, and it only descends where value and schema line up.
Status check_setting_semantics(const Json& value, const Json& original, const Json& root, std::string_view path) {
  const Json& node = resolve_schema_ref(original, root);
  if (!node.is_object()) return {};

  if (auto marker = node.find("x-trovant-validate");
      marker != node.end() && marker->is_string() && marker->get_ref<const std::string&>() == "velorig-args") {
    // Reads the marked value as a list of strings. A value that is not such a list becomes an
    // invalid-definition error prefixed with the setting path.
    auto args = read_list<std::string>(node_from_json(value), ReadContext{Flavour::JsonValue},
                                       [](const NodePtr& n, ReadContext c) { return read_string(n, c); });
    if (!args) return std::unexpected(invalid_definition(fmt::format("config setting `{}`: {}", path, args.error())));
    if (auto checked = check_velorig_args(path, *args); !checked) return checked;
  }

  // Every alternative that structurally accepts the value, with required keys waived, gets the
  // semantic pass. For a tagged choice that is the variant whose `kind` matches, and if several
  // alternatives accept, each one is checked in turn.
  for (const char* keyword : {"anyOf", "oneOf", "allOf"}) {
    auto it = node.find(keyword);
    if (it == node.end() || !it->is_array()) continue;
    for (const Json& alternative : *it) {
      if (!schema_accepts(value, alternative, root, true)) continue;
      if (auto checked = check_setting_semantics(value, alternative, root, path); !checked) return checked;
    }
  }

  // Recurses only into members that both the value and `properties` name. Members matched by
  // `additionalProperties` and array elements are not descended into.
  auto properties = node.find("properties");
  if (properties != node.end() && properties->is_object() && value.is_object()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      auto property = properties->find(member.key());
      if (property == properties->end()) continue;
      if (auto checked = check_setting_semantics(*member, *property, root, child_path(path, member.key())); !checked) {
        return checked;
      }
    }
  }
  return {};
}

// ---- runner-argument rule ---------------------------------------------------------------

namespace {
// Each asks the runner for something other than one buffered verdict.
constexpr std::array<std::string_view, 12> kRefusedRunnerFlags = {
    "--all",     "--prompt",      "--system",      "--stream",        "--format",         "--schema",
    "--compact", "--prompt-file", "--system-file", "--print-command", "--batch-strategy", "--batch-concurrency"};
}  // namespace

// Scans velorig argv tokens and rejects those that would make the runner produce something other
// than one buffered verdict. A token's flag is its text before the first '=', so "--format=json"
// is refused just as "--format json" is.
Status check_velorig_args(std::string_view path, const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view token = args[i];
    // Advancing first leaves `i` on the token after the flag, which is where a separate value
    // would be.
    ++i;
    // Everything after the first "--" is the harness tail and is accepted untouched, even
    // "--stream".
    if (token == "--") return {};
    const std::size_t eq = token.find('=');
    const std::string_view flag = token.substr(0, eq);
    const bool has_inline = eq != std::string_view::npos;
    if (std::ranges::find(kRefusedRunnerFlags, flag) != kRefusedRunnerFlags.end()) {
      return std::unexpected(invalid_definition(
          fmt::format("config setting `{}`: `{}` is incompatible with a single buffered trovant verdict", path, flag)));
    }
    // The mode comes from an inline value or from the next token. A trailing "--run-mode" with
    // nothing after it leaves the mode empty and is rejected, while "--run-mode fallback" and
    // "--run-mode=fallback" pass.
    if (flag == "--run-mode") {
      std::string_view mode;
      if (has_inline) {
        mode = token.substr(eq + 1);
      } else if (i < args.size()) {
        mode = args[i];  // taken whatever it is, even "--"
        ++i;
      }
      if (mode != "fallback") {
        return std::unexpected(invalid_definition(
            fmt::format("config setting `{}`: `--run-mode` must be fallback for a single verdict", path)));
      }
      continue;
    }
    // Another long flag without an inline value takes the next token as its
    // value, unless that token is a flag itself.
    if (token.starts_with("--") && !has_inline && i < args.size() && !std::string_view(args[i]).starts_with("--")) {
      ++i;
    }
  }
  // Reached when the list is exhausted with no "--" and no refused flag.
  return {};
}

}  // namespace trovant
