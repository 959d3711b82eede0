// Mock and spy declarations: the records, their shorthand shapes (field
// predicates, stubs, denials), reading them from YAML and JSON values, writing
// them back as JSON values, and the semantic checks every declaration passes
// before anything uses it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <re2/re2.h>

#include "base/error.hpp"
#include "format/json.hpp"
#include "format/node.hpp"
#include "format/record.hpp"
#include "mocks/mock_schema.hpp"

namespace trovant {

// ---- field predicates ---------------------------------------------------------

// The explicit predicate form: every key given must hold. All three may be
// absent (read from an empty map or list); the checks refuse that.
struct FieldPredicateSpec {
  std::optional<std::string> equals;
  std::optional<std::string> contains;
  std::optional<std::string> pattern;
  bool operator==(const FieldPredicateSpec&) const = default;
};

// A condition on one argument of a tool call: a bare text (`Equals`, exact
// equality) or the explicit form (`Spec`).
struct FieldPredicate {
  std::variant<std::string, FieldPredicateSpec> v;
  const std::string* equals_text() const { return std::get_if<std::string>(&v); }
  const FieldPredicateSpec* spec() const { return std::get_if<FieldPredicateSpec>(&v); }
  bool operator==(const FieldPredicate&) const = default;
};

// Argument name to predicate, in byte order of the names (a `MockMatch`'s
// `input`, a call eval's `where`).
using PredicateMap = std::map<std::string, FieldPredicate>;

// Reads one predicate. The value is buffered first (YAML scalars typed by
// their own form), then tried as `Equals`, then as `Spec`; when neither fits:
// "data did not match any variant of untagged enum FieldPredicate". Works in
// every flavour; a value already buffered is read as it is.
Read<FieldPredicate> read_field_predicate(const NodePtr& node, ReadContext ctx);
// A map of predicates. Direct YAML: null is the empty map, another
// non-mapping "expected mapping start"; JSON values and buffered YAML: a
// non-object (null included) is "invalid type: {}, expected a map".
Read<PredicateMap> read_predicate_map(const NodePtr& node, ReadContext ctx);

// `Equals` as a JSON string; `Spec` as an object of its present keys.
Json field_predicate_to_value(const FieldPredicate& predicate);
Json predicate_map_to_value(const PredicateMap& predicates);

// ---- stub and deny shapes -----------------------------------------------------

struct StubOutput {
  std::string output;
  std::int32_t exit_code = 0;
  bool operator==(const StubOutput&) const = default;
};

// One item of a stub sequence: `Text` (exit code 0) or `Full`.
struct StubResponse {
  std::variant<std::string, StubOutput> v;
  bool operator==(const StubResponse&) const = default;
};

// The `stub` action: `Text`, `Full` or `Sequence`.
struct StubSpec {
  std::variant<std::string, StubOutput, std::vector<StubResponse>> v;
  const std::string* text() const { return std::get_if<std::string>(&v); }
  const StubOutput* full() const { return std::get_if<StubOutput>(&v); }
  const std::vector<StubResponse>* sequence() const { return std::get_if<std::vector<StubResponse>>(&v); }
  bool operator==(const StubSpec&) const = default;
};

struct DenyMessage {
  std::string message;
  bool operator==(const DenyMessage&) const = default;
};

// The `deny` action: `Text` or `Full`.
struct DenySpec {
  std::variant<std::string, DenyMessage> v;
  // The message, whichever form holds it.
  const std::string& message() const;
  bool operator==(const DenySpec&) const = default;
};

// Shape readers (tried in the order Text, Full[, Sequence]); each fails with
// "data did not match any variant of untagged enum {StubSpec|StubResponse|DenySpec}".
Read<StubSpec> read_stub_spec(const NodePtr& node, ReadContext ctx);
Read<StubResponse> read_stub_response(const NodePtr& node, ReadContext ctx);
Read<DenySpec> read_deny_spec(const NodePtr& node, ReadContext ctx);

Json stub_output_to_value(const StubOutput& stub);
Json stub_response_to_value(const StubResponse& response);
Json stub_spec_to_value(const StubSpec& stub);
Json deny_spec_to_value(const DenySpec& deny);

// ---- declarations -------------------------------------------------------------

struct MockMatch {
  std::optional<std::string> tool;
  std::optional<std::string> contains;
  std::optional<std::string> pattern;
  PredicateMap input;
  bool operator==(const MockMatch&) const = default;
};

// One mock (exactly one action) or spy (no action) declaration.
struct MockDecl {
  std::optional<std::string> name;
  MockMatch match;
  std::optional<StubSpec> stub;
  std::optional<DenySpec> deny;
  std::optional<Json> rewrite;
  // A declaration with none of `stub`, `deny`, `rewrite` only observes.
  bool is_spy() const { return !stub && !deny && !rewrite; }
  bool operator==(const MockDecl&) const = default;
};

// Flavour-generic readers: direct YAML (case files, --mocks) or JSON values
// (--case-json, configuration); positional forms in JSON values.
Read<MockDecl> read_mock_decl(const NodePtr& node, ReadContext ctx);
Read<MockMatch> read_mock_match(const NodePtr& node, ReadContext ctx);
// A YAML sequence or JSON array of declarations; the first failing item ends it.
Read<std::vector<MockDecl>> read_mock_decl_list(const NodePtr& node, ReadContext ctx);

// As a field of other records: read as above, shown as its named schema.
template <>
struct Wire<MockDecl> {
  static Read<MockDecl> read(const NodePtr& node, ReadContext ctx) { return read_mock_decl(node, ctx); }
  static Json schema(SchemaGenerator& gen) { return gen.ref(kMockDeclSchema); }
};

Read<MockDecl> deserialize_mock_decl_yaml(const NodePtr& node);
Read<MockMatch> deserialize_mock_match_yaml(const NodePtr& node);
Read<MockDecl> mock_decl_from_value(const Json& value);
Read<MockMatch> mock_match_from_value(const Json& value);

Json mock_decl_to_value(const MockDecl& decl);
Json mock_match_to_value(const MockMatch& match);

// ---- checks -------------------------------------------------------------------

// Compiles `pattern` with the system's regular-expression engine (RE2,
// default limits, no logging); "{context} is not a valid regex: {engine text}".
Result<std::unique_ptr<re2::RE2>> compile_checked_regex(std::string_view pattern, std::string_view context);

// One entry of an `input` or `where` map.
Status validate_field_predicate(std::string_view context, std::string_view field, const FieldPredicate& predicate);
// Every entry in ascending key order; the first failure is returned.
Status validate_predicate_map(std::string_view context, const PredicateMap& predicates);
// The declaration checks in their fixed order; every message starts with
// `context` and ": " ("test case `{}`, mock `{}`", "config mock `{}`", "mock `{}`").
Status validate_mock_decl(std::string_view context, const MockDecl& decl);

}  // namespace trovant
