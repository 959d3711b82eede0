// The configuration's own JSON Schema and the checker that every
// configuration layer passes before it is merged.
//
// The checker honours a fixed subset of keywords with rules of its own (not
// a draft-07 validator's): required keys may be waived, except inside list
// items; "oneOf" is satisfied like "anyOf"; "integer" refuses every double;
// the formats int32/int64/uint32/uint64 demand an integer in range; and 1 and
// 1.0 are different values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "format/json.hpp"

namespace trovant {

// The draft-07 schema of `Config`, as a generic value (keys sorted). It
// depends on nothing at run time: the runner program shown is always
// "velorig", whatever the environment holds.
Json config_schema_value();

// Equality of generic values where numbers are equal only when both are
// integers of the same value or both doubles of the same value.
bool json_values_equal(const Json& a, const Json& b);

// "null", "boolean", "number", "integer" (never a double), "string",
// "array", "object"; any other name matches nothing.
bool json_type_matches(const Json& value, std::string_view type);

// Every text entry of `required` is a key of `object`.
bool has_required_keys(const Json& object, const Json& required);

// Whether `node` (resolved against `root` for "$ref") accepts `value`. With
// `waive_required`, "required" is not enforced, except inside array items.
bool schema_accepts(const Json& value, const Json& node, const Json& root, bool waive_required);

// The checks the schema attaches to values beyond their shape: a list under a
// node marked "x-trovant-validate": "velorig-args" must obey the runner-argument
// rule. `path` is the dotted path of `value` (may be empty), used in messages.
Status check_setting_semantics(const Json& value, const Json& node, const Json& root, std::string_view path);

// The runner-argument rule: the arguments must leave the runner producing one
// buffered verdict. Tokens from a "--" token on are the harness's and pass.
Status check_velorig_args(std::string_view path, const std::vector<std::string>& args);

}  // namespace trovant
