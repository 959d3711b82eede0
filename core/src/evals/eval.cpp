/*
 * Describes the Eval union and its four record variants as declarative specs, so that the same
 * tables drive reading and carry the descriptions and schema hooks for a generated schema. Each
 * record spec is built once in a function-local static and lists its fields with descriptions and
 * default display. eval_choice ties each record to its `type` tag value, and read_tagged uses it
 * to read YAML or JSON. Comparators are read from symbols, words or a one-entry map, and their
 * word form comes from comparator_values. validate_eval then rejects definitions that parse but
 * are inconsistent, reporting the first problem found.
 */
#include "evals/eval.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "format/json.hpp"
#include "mocks/mock_schema.hpp"

namespace trovant {

namespace {

// Every name a comparator is read from, in the order the messages list them.
constexpr std::pair<std::string_view, Comparator> kComparatorsByName[] = {
    {">=", Comparator::gte}, {"gte", Comparator::gte}, {">", Comparator::gt}, {"gt", Comparator::gt},
    {"<=", Comparator::lte}, {"lte", Comparator::lte}, {"<", Comparator::lt}, {"lt", Comparator::lt},
};
// The map form may name a comparator by its index in this order.
constexpr Comparator kComparatorsByIndex[] = {Comparator::gte, Comparator::gt, Comparator::lte, Comparator::lt};
// Built at compile time from the first members of kComparatorsByName, so the error for an unknown
// name lists all eight names in that table's order and always matches it.
constexpr auto kComparatorNames = [] {
  std::array<std::string_view, std::size(kComparatorsByName)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kComparatorsByName[i].first;
  return names;
}();

Read<Comparator> comparator_by_name(const Node& node, ReadContext ctx) {
  // The first match wins; symbol and word map to the same comparator, so both ">" and "gt" give
  // gt.
  for (const auto& [name, comparator] : kComparatorsByName) {
    if (name == node.text) return comparator;
  }
  return std::unexpected(unknown_variant(node.text, kComparatorNames, node, ctx));
}

// Description texts shared by several fields of the records below.
constexpr std::string_view kNameText = "Optional human label for reports.";
constexpr std::string_view kMockText = "The `mocks:` declaration (mock or spy) this asserts on, by name.";
constexpr std::string_view kWhereText = "Optional per-field input predicates narrowing which calls count.";

// A `where` map: field name -> predicate. No "default" although an absent map
// reads as empty.
Json predicate_map_schema(SchemaGenerator& gen) { return map_schema(gen.ref(kFieldPredicateSchema)); }

// Built on the first call and returned by reference afterwards; every spec in this file follows
// the same pattern.
const RecordSpec<BooleanEval>& boolean_eval_record() {
  static const RecordSpec<BooleanEval> spec{
      .name = "BooleanEval",
      .fields =
          {
              field("criterion", &BooleanEval::criterion)
                  .required()
                  .describe("The criterion the judge evaluates against the transcript."),
              field("expected", &BooleanEval::expected)
                  .describe("What the judge's verdict must equal to pass. Defaults to `true`.")
                  .shows_default(),
              field("name", &BooleanEval::name).describe(kNameText),
          },
      .description =
          "Assert a plain-English criterion holds (or, with `expected: false`, that\n"
          "it does not).",
  };
  return spec;
}

const RecordSpec<NumericEval>& numeric_eval_record() {
  static const RecordSpec<NumericEval> spec{
      .name = "NumericEval",
      .fields =
          {
              field("criterion", &NumericEval::criterion).required().describe("The criterion the judge scores."),
              field("min", &NumericEval::min).required().describe("Inclusive lower bound of the scale."),
              field("max", &NumericEval::max).required().describe("Inclusive upper bound of the scale."),
              field("threshold", &NumericEval::threshold).required().describe("The passing threshold."),
              field("comparator", &NumericEval::comparator)
                  .describe("How the score is compared to `threshold`. Defaults to `>=`.")
                  .shows_default(),
              field("name", &NumericEval::name).describe(kNameText),
          },
      .description =
          "Score a plain-English criterion on a numeric scale and compare it to a\n"
          "threshold.",
  };
  return spec;
}

// In both mock-based records, `where` is the one field given its own reader and schema function:
// predicate_map_schema describes it as a map of references to kFieldPredicateSchema.
const RecordSpec<CalledEval>& called_eval_record() {
  static const RecordSpec<CalledEval> spec{
      .name = "CalledEval",
      .fields =
          {
              field("mock", &CalledEval::mock).required().describe(kMockText),
              field("times", &CalledEval::times).describe("Exact required call count; absent means \"at least once\"."),
              field("where", &CalledEval::where, ValueReader<PredicateMap>(read_predicate_map))
                  .schema_as(predicate_map_schema)
                  .describe(kWhereText),
              field("name", &CalledEval::name).describe(kNameText),
          },
      .description =
          "Deterministic: assert the referenced mock/spy observed at least one\n"
          "matching call (or exactly `times`). Evaluated against the mock channel's\n"
          "records, not by a judge.",
  };
  return spec;
}

const RecordSpec<NotCalledEval>& not_called_eval_record() {
  static const RecordSpec<NotCalledEval> spec{
      .name = "NotCalledEval",
      .fields =
          {
              field("mock", &NotCalledEval::mock).required().describe(kMockText),
              field("where", &NotCalledEval::where, ValueReader<PredicateMap>(read_predicate_map))
                  .schema_as(predicate_map_schema)
                  .describe(kWhereText),
              field("name", &NotCalledEval::name).describe(kNameText),
          },
      .description =
          "Deterministic: assert the referenced mock/spy observed **no** matching\n"
          "call.",
  };
  return spec;
}

Status invalid(std::string message) { return std::unexpected(invalid_definition(std::move(message))); }

Status check_where(const Eval& eval, const PredicateMap& where) {
  return validate_predicate_map(fmt::format("eval `{}`", eval_label(eval)), where);
}

}  // namespace

const EnumSpec<Comparator>& comparator_values() {
  // Only the words: the symbol forms the reader also accepts are not part of
  // the contract.
  static const EnumSpec<Comparator> spec{"How a numeric score is compared to its threshold.",
                                         {{Comparator::gte, "gte", "value >= threshold (the default)."},
                                          {Comparator::gt, "gt", "value > threshold."},
                                          {Comparator::lte, "lte", "value <= threshold."},
                                          {Comparator::lt, "lt", "value < threshold."}}};
  return spec;
}

// The arm order fixes which `type` values are accepted; read_tagged picks the arm whose tag
// matches and reads the remaining keys with that arm's record spec.
const TaggedSpec<Eval>& eval_choice() {
  static const TaggedSpec<Eval> spec{
      .name = "Eval",
      .tag_key = "type",
      .arms = {Arm<BooleanEval>{"boolean", boolean_eval_record}, Arm<NumericEval>{"numeric", numeric_eval_record},
               Arm<CalledEval>{"called", called_eval_record}, Arm<NotCalledEval>{"not_called", not_called_eval_record}},
      .description =
          "An eval specification, as written in a test case's YAML (or compiled by an\n"
          "SDK's case builders).\n"
          "\n"
          "Each kind wraps a record of its own: the reader cannot refuse unknown keys\n"
          "on an internally tagged union, but it does refuse them on the variant\n"
          "records, so a misspelt eval field (`expcted:`) is a loud parse error instead\n"
          "of a silently applied default. The variant titles name the generated SDK\n"
          "model of each union arm and are part of the SDK interface (the input\n"
          "contract, the case schema), so keep them stable.",
  };
  return spec;
}

// The word comes from comparator_values, so changing a label there also changes what is shown
// here.
std::string_view comparator_word(Comparator comparator) { return enum_label(comparator_values(), comparator); }

// Symbols are kept in this switch because comparator_values lists only the words.
std::string_view comparator_symbol(Comparator comparator) {
  switch (comparator) {
    case Comparator::gte: return ">=";
    case Comparator::gt: return ">";
    case Comparator::lte: return "<=";
    case Comparator::lt: return "<";
  }
  // Reached only for a value outside the four enumerators, which is then shown as ">=".
  return ">=";
}

Read<Comparator> read_comparator(const NodePtr& node, ReadContext ctx) {
  auto t = typed(node, ctx);
  if (!t) return std::unexpected(std::move(t.error()));
  const Node& n = **t;
  // A plain string may be any of the eight names in kComparatorsByName.
  if (n.kind == NodeKind::String) return comparator_by_name(n, ctx);
  if (n.kind != NodeKind::Map) return std::unexpected(invalid_type(n, "string or map", ctx));

  // The enum's map form: one entry whose key names the value and whose value is unit.
  if (n.members.size() != 1) return std::unexpected(invalid_value(n, "map with a single key", ctx));
  const auto& [key, value] = n.members.front();
  auto tk = typed(key, ctx);
  if (!tk) return std::unexpected(std::move(tk.error()));
  const Node& k = **tk;
  // This starting value is overwritten on every branch that reaches the return below.
  Comparator comparator = Comparator::gte;
  if (k.kind == NodeKind::String) {
    auto named = comparator_by_name(k, ctx);
    if (!named) return named;
    comparator = *named;
  } else if (k.kind == NodeKind::UInt) {
    // An unsigned key is an index into kComparatorsByIndex: 2 gives lte, and 4 or more is refused
    // with a bound taken from the table's size.
    if (k.u >= std::size(kComparatorsByIndex)) {
      return std::unexpected(
          invalid_value(k, fmt::format("variant index 0 <= i < {}", std::size(kComparatorsByIndex)), ctx));
    }
    comparator = kComparatorsByIndex[k.u];
  } else {
    return std::unexpected(invalid_type(k, "variant identifier", ctx));
  }
  auto tv = typed(value, ctx);
  if (!tv) return std::unexpected(std::move(tv.error()));
  const Node& v = **tv;
  // Unit is null or an empty map: {lt: null} and {lt: {}} both give lt, while {lt: 1} is an
  // invalid type.
  const bool unit = v.kind == NodeKind::Null || (v.kind == NodeKind::Map && v.members.empty());
  if (!unit) return std::unexpected(invalid_type(v, "unit", ctx));
  return comparator;
}

// Both entry points read through eval_choice and differ only in the Flavour of context; a JSON
// value is first turned into a Node.
Read<Eval> read_eval_yaml(const NodePtr& node) {
  return read_tagged(node, ReadContext{Flavour::YamlBuffered}, eval_choice());
}

Read<Eval> read_eval_json(const Json& value) {
  return read_tagged(node_from_json(value), ReadContext{Flavour::JsonValue}, eval_choice());
}

// A set `name` always wins. Otherwise, boolean and numeric evals use their criterion, and the
// mock-based evals use "called: <mock>" or "not_called: <mock>".
std::string eval_label(const Eval& eval) {
  return std::visit(Overloaded{
                        [](const BooleanEval& e) { return e.name ? *e.name : e.criterion; },
                        [](const NumericEval& e) { return e.name ? *e.name : e.criterion; },
                        [](const CalledEval& e) { return e.name ? *e.name : fmt::format("called: {}", e.mock); },
                        [](const NotCalledEval& e) { return e.name ? *e.name : fmt::format("not_called: {}", e.mock); },
                    },
                    eval);
}

Status validate_eval(const Eval& eval) {
  return std::visit(Overloaded{
                        [](const BooleanEval& e) -> Status {
                          if (is_blank(e.criterion)) return invalid("an eval has an empty `criterion`");
                          return {};
                        },
                        [](const NumericEval& e) -> Status {
                          if (is_blank(e.criterion)) return invalid("an eval has an empty `criterion`");
                          // Written as a negation so that a NaN bound also fails; min 1 with max 1
                          // is degenerate, while min 0 with max 1 passes.
                          if (!(e.min < e.max)) {
                            return invalid(fmt::format("numeric eval scale is degenerate: min ({}) must be < max ({})",
                                                       fmt_number(e.min), fmt_number(e.max)));
                          }
                          // The scale is inclusive: with min 0 and max 10, a threshold of 0 or 10
                          // passes and 11 is refused.
                          if (e.threshold < e.min || e.threshold > e.max) {
                            return invalid(fmt::format("numeric eval threshold ({}) is outside the scale [{}, {}]",
                                                       fmt_number(e.threshold), fmt_number(e.min), fmt_number(e.max)));
                          }
                          return {};
                        },
                        [&eval](const CalledEval& e) -> Status {
                          if (is_blank(e.mock)) return invalid("a `called` eval has an empty `mock` reference");
                          // An absent `times` means at least once, so only an explicit zero is
                          // refused, with a pointer to not_called.
                          if (e.times && *e.times == 0) {
                            return invalid("`called` with `times: 0` is ambiguous \u2014 use `type: not_called`");
                          }
                          // The `where` map is checked only after the mock reference is known to
                          // be non-blank, and its messages are prefixed with this eval's label.
                          return check_where(eval, e.where);
                        },
                        [&eval](const NotCalledEval& e) -> Status {
                          if (is_blank(e.mock)) return invalid("a `not_called` eval has an empty `mock` reference");
                          return check_where(eval, e.where);
                        },
                    },
                    eval);
}

}  // namespace trovant
