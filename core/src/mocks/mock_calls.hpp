// Recorded tool calls: the runner's spy log, the `MockCall` records read from
// it or from a provider command's reply, naming them after the declarations
// whose rules intercepted them, and matching them locally (spies, `where`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "format/json.hpp"
#include "format/record.hpp"
#include "format/schema.hpp"
#include "mocks/mock.hpp"

namespace trovant {

// Only named here: the provider interface reads recorded calls without
// pulling in the mock compiler.
struct CompiledMocks;

// One tool call seen by the mock/spy channel.
struct MockCall {
  std::optional<std::string> tool;
  std::optional<Json> input;  // as issued, before any rewrite
  std::string action;         // "allow", "deny", "rewrite" or "stub"
  std::optional<std::uint64_t> rule;
  std::optional<std::string> mock;  // set by attribute_mock_calls only
  bool operator==(const MockCall&) const = default;
};

// One line of the runner's spy log.
struct SpyLine {
  Json event;  // any value, null included
  std::string action;
  std::optional<std::uint64_t> rule;
  bool operator==(const SpyLine&) const = default;
};

// ---- description, reading and writing ---------------------------------------------

// Read as an object (keys it does not define passed over, a repeated key
// refused) or the positional array tool, input, action[, rule[, mock]];
// written with only the present fields, in that order.
const RecordSpec<MockCall>& mock_call_record();
Json mock_call_schema(SchemaGenerator& gen);
inline constexpr NamedSchema kMockCallSchema{"MockCall", "trovant_core::mock::MockCall", mock_call_schema};
template <>
struct Wire<MockCall> : RecordWire<MockCall, mock_call_record, kMockCallSchema> {};

// Any flavour, so that it serves as a field reader of a provider reply.
Read<std::vector<MockCall>> read_mock_call_list(const NodePtr& node, ReadContext ctx);
// From JSON text; errors carry "at line {} column {}".
Read<MockCall> read_mock_call_json(std::string_view text);
Read<std::vector<MockCall>> read_mock_call_list_json(std::string_view text);
Read<SpyLine> read_spy_line_json(std::string_view text);

// A generic value (keys sorted: action, input, mock, rule, tool).
Json mock_call_to_value(const MockCall& call);
// Declaration order, indented by two spaces.
std::string write_mock_call_json(const MockCall& call);

// ---- spy log and attribution ------------------------------------------------------

// Every non-blank line is one SpyLine; the first bad line fails the whole log
// with the ProviderFailure "invalid spy-log line: {}; got: {}" (label "velorig").
Result<std::vector<MockCall>> parse_spy_log(std::string_view text);

// Names each call after the declaration of its rule (or clears `mock`) and
// gives a stub sequence's "rewrite" calls back the action "stub".
std::vector<MockCall> attribute_mock_calls(const CompiledMocks& compiled, std::vector<MockCall> calls);

// ---- local matching ---------------------------------------------------------------

// The compact, key-sorted JSON text of {"tool_input": input, "tool_name": tool}
// (members present only when the call has them).
std::string match_haystack(const std::optional<std::string>& tool, const std::optional<Json>& input);
bool match_mock_call(const MockMatch& criteria, const std::optional<std::string>& tool,
                     const std::optional<Json>& input);
// A string's text, or the compact JSON text of any other value.
std::string predicate_field_text(const Json& value);
bool field_predicates_hold(const PredicateMap& predicates, const std::optional<Json>& input);
// How many of `calls` satisfy every predicate (field_predicates_hold over a list).
std::uint64_t count_calls_where(const std::vector<const MockCall*>& calls, const PredicateMap& predicates);

std::vector<const MockCall*> calls_named(const std::vector<MockCall>& calls, std::string_view name);
std::vector<const MockCall*> calls_matching(const std::vector<MockCall>& calls, const MockMatch& criteria);
// The calls of the declaration whose display name is `reference`: those named
// after a mock, those a spy's criteria accept. Unknown reference:
// "eval references unknown mock `{}` (declared: {})".
Result<std::vector<const MockCall*>> calls_for_eval_mock(const CompiledMocks& compiled, std::string_view reference,
                                                         const std::vector<MockCall>& calls);

// "Bash(ls -la)", "Bash(ls -la) [deny]", "?()".
std::string mock_call_summary(const MockCall& call);
// The first five summaries, then "… {} more", joined by ", ".
std::string observed_calls_summary(const std::vector<MockCall>& calls);

}  // namespace trovant
