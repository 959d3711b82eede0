/*
 * Reads mock and spy declarations and their shorthand shapes from YAML or JSON nodes, writes them
 * back as JSON values, and checks their meaning. The record layouts are built once as
 * function-local statics and handed to `read_record` by reference. Each untagged shape is read by
 * buffering the node and then trying its alternatives in a fixed order: text first, then the
 * record, then a list where there is one. The writers emit only the keys that are present,
 * mirroring the readers. The readers accept empty texts, empty predicate records and several
 * actions, so `validate_mock_decl` must run on every declaration before it is used.
 */
#include "mocks/mock.hpp"

#include <fmt/format.h>

namespace trovant {

namespace {

// Shape-tried values are buffered whole before any alternative is tried, so
// that a fault of the YAML value itself (a non-finite float) is reported as
// it is and not hidden behind the "no variant" message.
template <class T>
Read<T> read_shape(const NodePtr& node, ReadContext ctx, std::string_view type_name,
                   std::initializer_list<ValueReader<T>> shapes) {
  // Buffering lets each alternative re-read the same value; `check_buffered` runs first so a bad
  // value fails with its own error and not the generic "no variant" one.
  const ReadContext b = ctx.buffered();
  if (auto e = check_buffered(*node, b); !e) return std::unexpected(std::move(e.error()));
  // Alternatives are tried in the order of `shapes` and the first that reads wins, so a plain
  // string always becomes the text form even when a later shape could also take it.
  return read_untagged<T>(node, b, type_name, shapes);
}

// Adapts `read_i32` to the `ValueReader` type that `field` expects.
ValueReader<std::int32_t> as_i32_reader() {
  return [](const NodePtr& n, ReadContext c) { return read_i32(n, c); };
}

// One shape of an untagged enum: what `reader` reads, held as that alternative.
template <class T, class V>
ValueReader<T> shape(ValueReader<V> reader) {
  // The wrapped reader is moved into the closure; its error passes through unchanged, and a
  // success builds `T` from the value, so the variant alternative is chosen by `V`'s type.
  return [reader = std::move(reader)](const NodePtr& n, ReadContext c) -> Read<T> {
    auto v = reader(n, c);
    if (!v) return std::unexpected(std::move(v.error()));
    return T{std::move(*v)};
  };
}

template <class V>
ValueReader<V> as_record(const RecordSpec<V>& spec) {
  // `spec` is captured by reference, so it must outlive the returned reader; every caller here
  // passes one of the static records below.
  return [&spec](const NodePtr& n, ReadContext c) { return read_record(n, c, spec); };
}

const RecordSpec<FieldPredicateSpec>& predicate_spec_record() {
  // All three keys are optional, so `{}` reads as a spec with nothing set;
  // `validate_field_predicate` refuses that.
  static const RecordSpec<FieldPredicateSpec> spec{
      "FieldPredicateSpec",
      {
          field("equals", &FieldPredicateSpec::equals, as_opt_string()),
          field("contains", &FieldPredicateSpec::contains, as_opt_string()),
          field("pattern", &FieldPredicateSpec::pattern, as_opt_string()),
      }};
  return spec;
}

const RecordSpec<StubOutput>& stub_output_record() {
  // `output` carries the trailing `true` flag, as `match` and `message` do; `exit_code` goes
  // through `as_i32_reader`.
  static const RecordSpec<StubOutput> spec{"StubOutput",
                                           {
                                               field("output", &StubOutput::output, as_string(), true),
                                               field("exit_code", &StubOutput::exit_code, as_i32_reader()),
                                           }};
  return spec;
}

const RecordSpec<DenyMessage>& deny_message_record() {
  static const RecordSpec<DenyMessage> spec{"DenyMessage",
                                            {field("message", &DenyMessage::message, as_string(), true)}};
  return spec;
}

const RecordSpec<MockMatch>& mock_match_record() {
  // None of the criteria is required here; `validate_mock_decl` demands at least one of them.
  static const RecordSpec<MockMatch> spec{
      "MockMatch",
      {
          field("tool", &MockMatch::tool, as_opt_string()),
          field("contains", &MockMatch::contains, as_opt_string()),
          field("pattern", &MockMatch::pattern, as_opt_string()),
          field("input", &MockMatch::input, ValueReader<PredicateMap>(read_predicate_map)),
      }};
  return spec;
}

const RecordSpec<MockDecl>& mock_decl_record() {
  // Any JSON is accepted for `rewrite` at this stage; the object check happens in
  // `validate_mock_decl`.
  static const RecordSpec<MockDecl> spec{
      "MockDecl",
      {
          field("name", &MockDecl::name, as_opt_string()),
          field("match", &MockDecl::match, ValueReader<MockMatch>(read_mock_match), true),
          // Null means absent for an action; anything else must fit its shape.
          field("stub", &MockDecl::stub, as_opt(ValueReader<StubSpec>(read_stub_spec))),
          field("deny", &MockDecl::deny, as_opt(ValueReader<DenySpec>(read_deny_spec))),
          field("rewrite", &MockDecl::rewrite, as_opt(as_any())),
      }};
  return spec;
}

void put_opt(Json& out, const char* key, const std::optional<std::string>& value) {
  // Absent values are left out rather than written as null, so the output has the same keys the
  // reader would see.
  if (value) out[key] = *value;
}

// Wraps `invalid_definition` into a failed `Status`, which shortens the many early returns in the
// checks.
Status invalid(std::string message) { return std::unexpected(invalid_definition(std::move(message))); }

}  // namespace

// ---- field predicates ---------------------------------------------------------

Read<FieldPredicate> read_field_predicate(const NodePtr& node, ReadContext ctx) {
  // A scalar becomes the `Equals` text; a mapping falls through to the explicit `Spec` record.
  return read_shape<FieldPredicate>(
      node, ctx, "FieldPredicate",
      {shape<FieldPredicate>(as_string()), shape<FieldPredicate>(as_record(predicate_spec_record()))});
}

Read<PredicateMap> read_predicate_map(const NodePtr& node, ReadContext ctx) {
  // Map keys are read as text, and each value goes through `read_field_predicate`.
  return read_text_map<FieldPredicate>(node, ctx, read_field_predicate);
}

Json field_predicate_to_value(const FieldPredicate& predicate) {
  // The text form is written back as a bare string, so reading the output again yields the same
  // variant.
  if (const auto* text = predicate.equals_text()) return *text;
  // `FieldPredicate` has two alternatives, so reaching this line means the `Spec` form.
  const auto& spec = std::get<FieldPredicateSpec>(predicate.v);
  Json out = Json::object();
  put_opt(out, "equals", spec.equals);
  put_opt(out, "contains", spec.contains);
  put_opt(out, "pattern", spec.pattern);
  return out;
}

Json predicate_map_to_value(const PredicateMap& predicates) {
  Json out = Json::object();
  // `std::map` iterates in byte order of the names, so the object's keys are inserted in that
  // order.
  for (const auto& [name, predicate] : predicates) out[name] = field_predicate_to_value(predicate);
  return out;
}

// ---- stub and deny shapes -----------------------------------------------------

const std::string& DenySpec::message() const {
  // The text form is checked first; otherwise the variant must hold a `DenyMessage`.
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  return std::get<DenyMessage>(v).message;
}

Read<StubResponse> read_stub_response(const NodePtr& node, ReadContext ctx) {
  // A single response has no list shape, so a sequence item cannot itself be a sequence.
  return read_shape<StubResponse>(
      node, ctx, "StubResponse",
      {shape<StubResponse>(as_string()), shape<StubResponse>(as_record(stub_output_record()))});
}

Read<StubSpec> read_stub_spec(const NodePtr& node, ReadContext ctx) {
  // A list is read item by item with `read_stub_response`, so each entry may be text or a full
  // record.
  return read_shape<StubSpec>(node, ctx, "StubSpec",
                              {shape<StubSpec>(as_string()), shape<StubSpec>(as_record(stub_output_record())),
                               shape<StubSpec>(as_list(ValueReader<StubResponse>(read_stub_response)))});
}

Read<DenySpec> read_deny_spec(const NodePtr& node, ReadContext ctx) {
  return read_shape<DenySpec>(node, ctx, "DenySpec",
                              {shape<DenySpec>(as_string()), shape<DenySpec>(as_record(deny_message_record()))});
}

Json stub_output_to_value(const StubOutput& stub) {
  // `exit_code` is always written, even when it is 0, so the value is an object and reads back as
  // the `Full` form.
  return Json{{"exit_code", stub.exit_code}, {"output", stub.output}};
}

Json stub_response_to_value(const StubResponse& response) {
  if (const auto* text = std::get_if<std::string>(&response.v)) return *text;
  return stub_output_to_value(std::get<StubOutput>(response.v));
}

Json stub_spec_to_value(const StubSpec& stub) {
  // Text and full are tested first; `StubSpec` has three alternatives, so `sequence()` cannot be
  // null here.
  if (const auto* text = stub.text()) return *text;
  if (const auto* full = stub.full()) return stub_output_to_value(*full);
  Json out = Json::array();
  for (const auto& item : *stub.sequence()) out.push_back(stub_response_to_value(item));
  return out;
}

Json deny_spec_to_value(const DenySpec& deny) {
  if (const auto* text = std::get_if<std::string>(&deny.v)) return *text;
  return Json{{"message", std::get<DenyMessage>(deny.v).message}};
}

// ---- declarations -------------------------------------------------------------

Read<MockMatch> read_mock_match(const NodePtr& node, ReadContext ctx) {
  return read_record(node, ctx, mock_match_record());
}

Read<MockDecl> read_mock_decl(const NodePtr& node, ReadContext ctx) {
  return read_record(node, ctx, mock_decl_record());
}

Read<std::vector<MockDecl>> read_mock_decl_list(const NodePtr& node, ReadContext ctx) {
  return read_list<MockDecl>(node, ctx, read_mock_decl);
}

Read<MockDecl> deserialize_mock_decl_yaml(const NodePtr& node) {
  // Both YAML entry points use the direct flavour. Per the header, a null predicate map reads as
  // empty there, while JSON values refuse it.
  return read_mock_decl(node, ReadContext{Flavour::YamlDirect});
}

Read<MockMatch> deserialize_mock_match_yaml(const NodePtr& node) {
  return read_mock_match(node, ReadContext{Flavour::YamlDirect});
}

Read<MockDecl> mock_decl_from_value(const Json& value) {
  // The JSON value is first turned into a node, so one reader serves both sources.
  return read_mock_decl(node_from_json(value), ReadContext{Flavour::JsonValue});
}

Read<MockMatch> mock_match_from_value(const Json& value) {
  return read_mock_match(node_from_json(value), ReadContext{Flavour::JsonValue});
}

Json mock_match_to_value(const MockMatch& match) {
  Json out = Json::object();
  put_opt(out, "tool", match.tool);
  put_opt(out, "contains", match.contains);
  put_opt(out, "pattern", match.pattern);
  // An empty `input` map is left out instead of being written as `{}`.
  if (!match.input.empty()) out["input"] = predicate_map_to_value(match.input);
  return out;
}

Json mock_decl_to_value(const MockDecl& decl) {
  Json out = Json::object();
  put_opt(out, "name", decl.name);
  // `match` is always written because a declaration cannot be read without it.
  out["match"] = mock_match_to_value(decl.match);
  if (decl.stub) out["stub"] = stub_spec_to_value(*decl.stub);
  if (decl.deny) out["deny"] = deny_spec_to_value(*decl.deny);
  // The rewrite arguments are stored as JSON and emitted as they are.
  if (decl.rewrite) out["rewrite"] = *decl.rewrite;
  return out;
}

// ---- checks -------------------------------------------------------------------

Result<std::unique_ptr<re2::RE2>> compile_checked_regex(std::string_view pattern, std::string_view context) {
  re2::RE2::Options options;
  // Faults are reported through our own message, never logged to stderr.
  options.set_log_errors(false);
  // The pattern is passed as pointer and length, so a `string_view` that is not NUL-terminated
  // still compiles correctly.
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    // The message is the caller's context followed by RE2's own error text.
    return std::unexpected(invalid_definition(fmt::format("{} is not a valid regex: {}", context, re->error())));
  }
  return re;
}

Status validate_field_predicate(std::string_view context, std::string_view field, const FieldPredicate& predicate) {
  const auto* spec = predicate.spec();
  // A bare text means exact equality, so an empty text matches only an empty argument.
  if (spec == nullptr) return {};  // a bare text may be anything, empty included
  if (!spec->equals && !spec->contains && !spec->pattern) {
    return invalid(fmt::format("{}: `input.{}` needs one of `equals`/`contains`/`pattern`", context, field));
  }
  // This runs before compiling, so an empty `pattern` is reported as empty and not as a regex
  // fault.
  if ((spec->contains && spec->contains->empty()) || (spec->pattern && spec->pattern->empty())) {
    return invalid(fmt::format("{}: empty `contains`/`pattern` in `input.{}` would match everything", context, field));
  }
  if (spec->pattern) {
    // The compiled regex is only a check and is dropped; matching compiles the pattern again.
    auto re = compile_checked_regex(*spec->pattern, fmt::format("{}: `input.{}.pattern`", context, field));
    if (!re) return std::unexpected(std::move(re.error()));
  }
  return {};
}

Status validate_predicate_map(std::string_view context, const PredicateMap& predicates) {
  for (const auto& [field, predicate] : predicates) {
    // Entries are checked in key order, and the first failure stops the loop.
    if (auto st = validate_field_predicate(context, field, predicate); !st) return st;
  }
  return {};
}

Status validate_mock_decl(std::string_view context, const MockDecl& decl) {
  // An absent name is allowed; only a name that is present but empty is refused.
  if (decl.name && decl.name->empty()) return invalid(fmt::format("{}: `name` must not be empty", context));
  const MockMatch& m = decl.match;
  // The table lets one loop check all three text criteria, with `key` naming the field in the
  // message.
  const std::pair<const char*, const std::optional<std::string>*> criteria[] = {
      {"tool", &m.tool}, {"contains", &m.contains}, {"pattern", &m.pattern}};
  for (const auto& [key, value] : criteria) {
    if (*value && (*value)->empty()) {
      return invalid(fmt::format("{}: empty `match.{}` would match everything", context, key));
    }
  }
  if (m.pattern) {
    auto re = compile_checked_regex(*m.pattern, fmt::format("{}: `match.pattern`", context));
    if (!re) return std::unexpected(std::move(re.error()));
  }
  // Input predicates are checked before the "needs at least one" rule, so a bad predicate reports
  // its own fault first.
  if (auto st = validate_predicate_map(context, m.input); !st) return st;
  // A non-empty `input` map alone is enough to satisfy this rule.
  if (!m.tool && !m.contains && !m.pattern && m.input.empty()) {
    return invalid(fmt::format("{}: `match` needs at least one of `tool`, `contains`, `pattern`, or `input`", context));
  }
  // The count decides the kind: 0 is a spy, 1 is a mock. For example, `stub` plus `deny` gives 2
  // and is refused.
  const int actions = int(decl.stub.has_value()) + int(decl.deny.has_value()) + int(decl.rewrite.has_value());
  if (actions > 1) {
    return invalid(
        fmt::format("{}: declare at most one of `stub`/`deny`/`rewrite` (omit all three for a spy)", context));
  }
  if (decl.rewrite && !decl.rewrite->is_object()) {
    return invalid(fmt::format("{}: `rewrite` must be a JSON object (the substituted tool arguments)", context));
  }
  if (decl.stub) {
    // Only the text form is tested for emptiness; a full record passes whatever its `output`
    // holds.
    if (const auto* text = decl.stub->text(); text && text->empty()) {
      return invalid(fmt::format("{}: `stub` output must not be empty (use `deny` to block a call)", context));
    }
    if (const auto* seq = decl.stub->sequence()) {
      // Items are checked in order, and the message gives the zero-based index; for `["a", ""]` it
      // names response 1.
      if (seq->empty()) return invalid(fmt::format("{}: a `stub` sequence needs at least one response", context));
      for (std::size_t i = 0; i < seq->size(); ++i) {
        const auto* text = std::get_if<std::string>(&(*seq)[i].v);
        if (text && text->empty()) {
          return invalid(
              fmt::format("{}: `stub` response {} must not be empty (use `deny` to block a call)", context, i));
        }
      }
    }
  }
  return {};
}

}  // namespace trovant
