/*
 * Reads Eval definitions from YAML or JSON nodes, names them for messages and checks their values.
 * read_eval picks the variant from the `type` tag through kEvalTypes. It then reads the remaining
 * keys with that variant's RecordSpec, each built once in a function-local static, and as_eval
 * lifts the record into the Eval variant. Comparators are accepted as symbols, words or a
 * one-entry map, and comparator_word and comparator_symbol turn them back into text. validate_eval
 * runs on a value already read and rejects ones that parse but are inconsistent, returning the
 * first problem as an InvalidDefinition error.
 */
#include "eval.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "json.hpp"
#include "text.hpp"

namespace trovant {

namespace {

// The position of a name here is the variant index that split_tagged reports, and read_eval's
// switch depends on this order.
constexpr std::array<std::string_view, 4> kEvalTypes = {"boolean", "numeric", "called", "not_called"};
// Every name a comparator is read from, in the order the messages list them;
// name i gives comparator i / 2.
constexpr std::array<std::string_view, 8> kComparatorNames = {">=", "gte", ">", "gt", "<=", "lte", "<", "lt"};

// Merges several lambdas into one callable so std::visit can pick the overload matching each Eval
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Read<Comparator> comparator_by_name(const Node& node, Ctx ctx) {
  for (std::size_t i = 0; i < kComparatorNames.size(); ++i) {
    // The cast makes i / 2 the comparator's underlying value, so names come in pairs placed at
    // their enumerator's value: "gt" at index 3 and ">" at index 2 both give value 1.
    if (kComparatorNames[i] == node.text) return static_cast<Comparator>(i / 2);
  }
  // Unknown text is reported with all eight accepted names, in the table's order.
  return std::unexpected(unknown_variant(node.text, kComparatorNames, node, ctx));
}

const RecordSpec<BooleanEval>& boolean_eval_record() {
  // Built on the first call and returned by reference afterwards; every record spec in this file
  // follows the same pattern.
  static const RecordSpec<BooleanEval> spec{
      "BooleanEval",
      {
          field("criterion", &BooleanEval::criterion, as_string(), true),
          field("expected", &BooleanEval::expected, as_bool()),
          field("name", &BooleanEval::name, as_opt_string()),
      }};
  return spec;
}

const RecordSpec<NumericEval>& numeric_eval_record() {
  static const RecordSpec<NumericEval> spec{
      "NumericEval",
      {
          field("criterion", &NumericEval::criterion, as_string(), true),
          field("min", &NumericEval::min, as_f64(), true),
          field("max", &NumericEval::max, as_f64(), true),
          field("threshold", &NumericEval::threshold, as_f64(), true),
          field("comparator", &NumericEval::comparator, ValueReader<Comparator>(read_comparator)),
          field("name", &NumericEval::name, as_opt_string()),
      }};
  return spec;
}

const RecordSpec<CalledEval>& called_eval_record() {
  static const RecordSpec<CalledEval> spec{
      "CalledEval",
      {
          field("mock", &CalledEval::mock, as_string(), true),
          field("times", &CalledEval::times, as_opt(as_u64())),
          field("where", &CalledEval::where, ValueReader<PredicateMap>(read_predicate_map)),
          field("name", &CalledEval::name, as_opt_string()),
      }};
  return spec;
}

const RecordSpec<NotCalledEval>& not_called_eval_record() {
  static const RecordSpec<NotCalledEval> spec{
      "NotCalledEval",
      {
          field("mock", &NotCalledEval::mock, as_string(), true),
          field("where", &NotCalledEval::where, ValueReader<PredicateMap>(read_predicate_map)),
          field("name", &NotCalledEval::name, as_opt_string()),
      }};
  return spec;
}

template <class T>
Read<Eval> as_eval(Read<T> record) {
  // A failed record read passes its error through unchanged; a success is moved into the Eval
  // alternative of type T.
  if (!record) return std::unexpected(std::move(record.error()));
  return Eval{std::move(*record)};
}

Status invalid(std::string message) { return std::unexpected(invalid_definition(std::move(message))); }

// The eval's label, its name or its criterion or mock text, prefixes any message about its `where`
// map.
Status check_where(const Eval& eval, const PredicateMap& where) {
  return validate_predicate_map(fmt::format("eval `{}`", eval_label(eval)), where);
}

}  // namespace

std::string_view comparator_word(Comparator comparator) {
  switch (comparator) {
    case Comparator::gte: return "gte";
    case Comparator::gt: return "gt";
    case Comparator::lte: return "lte";
    case Comparator::lt: return "lt";
  }
  // Reached only for a value outside the four enumerators, which is then shown as "gte";
  // comparator_symbol below does the same with ">=".
  return "gte";
}

std::string_view comparator_symbol(Comparator comparator) {
  switch (comparator) {
    case Comparator::gte: return ">=";
    case Comparator::gt: return ">";
    case Comparator::lte: return "<=";
    case Comparator::lt: return "<";
  }
  return ">=";
}

Read<Comparator> read_comparator(const NodePtr& node, Ctx ctx) {
  auto t = typed(node, ctx);
  if (!t) return std::unexpected(std::move(t.error()));
  const Node& n = **t;
  // A plain string may be any of the eight names, symbol or word.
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
    // The key may also be the comparator's underlying value: 1 gives the comparator with value 1,
    // and 4 or more is refused.
    if (k.u >= 4) return std::unexpected(invalid_value(k, "variant index 0 <= i < 4", ctx));
    comparator = static_cast<Comparator>(k.u);
  } else {
    return std::unexpected(invalid_type(k, "variant identifier", ctx));
  }
  auto tv = typed(value, ctx);
  if (!tv) return std::unexpected(std::move(tv.error()));
  const Node& v = **tv;
  // The value must be unit, meaning null or an empty map: {gt: null} and {gt: {}} both give gt,
  // while {gt: 5} is an invalid type.
  const bool unit = v.kind == NodeKind::Null || (v.kind == NodeKind::Map && v.members.empty());
  if (!unit) return std::unexpected(invalid_type(v, "unit", ctx));
  return comparator;
}

Read<Eval> read_eval(const NodePtr& node, Ctx ctx) {
  const Ctx c = ctx.buffered();
  auto tagged = split_tagged(node, c, "type", kEvalTypes, "internally tagged enum Eval");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const NodePtr& rest = tagged->rest;
  // Index 3, `not_called`, is handled by the default arm.
  switch (tagged->variant) {
    case 0: return as_eval(read_record(rest, c, boolean_eval_record()));
    case 1: return as_eval(read_record(rest, c, numeric_eval_record()));
    case 2: return as_eval(read_record(rest, c, called_eval_record()));
    default: return as_eval(read_record(rest, c, not_called_eval_record()));
  }
}

// Both entry points share read_eval and differ only in the Flavour of context they start with; a
// JSON value is first converted to a Node.
Read<Eval> read_eval_yaml(const NodePtr& node) { return read_eval(node, Ctx{Flavour::YamlBuffered}); }

Read<Eval> read_eval_json(const Json& value) { return read_eval(node_from_json(value), Ctx{Flavour::JsonValue}); }

// A set `name` always wins. Otherwise, boolean and numeric evals fall back to their criterion, and
// the mock-based evals fall back to "called: <mock>" or "not_called: <mock>".
std::string eval_label(const Eval& eval) {
  return std::visit(Overloaded{
                        [](const BooleanEval& e) { return e.name ? *e.name : e.criterion; },
                        [](const NumericEval& e) { return e.name ? *e.name : e.criterion; },
                        [](const CalledEval& e) { return e.name ? *e.name : fmt::format("called: {}", e.mock); },
                        [](const NotCalledEval& e) {
                          return e.name ? *e.name : fmt::format("not_called: {}", e.mock);
                        },
                    },
                    eval);
}

Status validate_eval(const Eval& eval) {
  return std::visit(
      Overloaded{
          [](const BooleanEval& e) -> Status {
            if (is_blank(e.criterion)) return invalid("an eval has an empty `criterion`");
            return {};
          },
          [](const NumericEval& e) -> Status {
            if (is_blank(e.criterion)) return invalid("an eval has an empty `criterion`");
            // Written as a negation so that a NaN bound also fails; min 1 with max 1 is
            // degenerate, while min 0 with max 1 passes.
            if (!(e.min < e.max)) {
              return invalid(fmt::format("numeric eval scale is degenerate: min ({}) must be < max ({})",
                                         fmt_number(e.min), fmt_number(e.max)));
            }
            // The scale is inclusive: with min 0 and max 10, a threshold of 0 or 10 passes and 11
            // is refused.
            if (e.threshold < e.min || e.threshold > e.max) {
              return invalid(fmt::format("numeric eval threshold ({}) is outside the scale [{}, {}]",
                                         fmt_number(e.threshold), fmt_number(e.min), fmt_number(e.max)));
            }
            return {};
          },
          [&eval](const CalledEval& e) -> Status {
            if (is_blank(e.mock)) return invalid("a `called` eval has an empty `mock` reference");
            // An absent `times` means at least once, so only an explicit zero is refused, with a
            // pointer to not_called.
            if (e.times && *e.times == 0) {
              return invalid("`called` with `times: 0` is ambiguous \u2014 use `type: not_called`");
            }
            // The `where` map is checked only after the mock reference is known to be non-blank.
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
