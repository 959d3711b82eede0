// Evals: what a test case asserts about a run. Two kinds are decided by a
// judge model (boolean, numeric), two are counted on the recorded tool calls
// (called, not_called). Evals are read from case files and --case-json
// documents, checked once when their case is loaded, and never written back.
// Each kind is described once; its reader and schema come from that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "evals/eval_schema.hpp"
#include "format/node.hpp"
#include "format/record.hpp"
#include "mocks/mock.hpp"

namespace trovant {

// The relation a numeric score must bear to its threshold.
enum class Comparator : std::uint8_t { gte, gt, lte, lt };

// "gte", "gt", "lte", "lt": the word written to JSON.
std::string_view comparator_word(Comparator comparator);
// ">=", ">", "<=", "<": the form shown to people.
std::string_view comparator_symbol(Comparator comparator);

struct BooleanEval {
  std::string criterion;
  bool expected = true;
  std::optional<std::string> name;
  bool operator==(const BooleanEval&) const = default;
};

struct NumericEval {
  std::string criterion;
  double min = 0.0;
  double max = 0.0;
  double threshold = 0.0;
  Comparator comparator = Comparator::gte;
  std::optional<std::string> name;
  bool operator==(const NumericEval&) const = default;
};

struct CalledEval {
  std::string mock;
  std::optional<std::uint64_t> times;  // absent: at least one call
  PredicateMap where;
  std::optional<std::string> name;
  bool operator==(const CalledEval&) const = default;
};

struct NotCalledEval {
  std::string mock;
  PredicateMap where;
  std::optional<std::string> name;
  bool operator==(const NotCalledEval&) const = default;
};

// Tagged by `type`: "boolean", "numeric", "called", "not_called" (in this
// order, the variant index).
using Eval = std::variant<BooleanEval, NumericEval, CalledEval, NotCalledEval>;

// ---- descriptions -------------------------------------------------------------
// The comparator's words; each eval kind a closed record, told apart by `type`.
const EnumSpec<Comparator>& comparator_values();
const TaggedSpec<Eval>& eval_choice();

// A comparator: one of its eight names, or a one-entry mapping naming it.
Read<Comparator> read_comparator(const NodePtr& node, ReadContext ctx);

template <>
struct Wire<Comparator> : EnumWire<Comparator, comparator_values, kComparatorSchema> {
  static Read<Comparator> read(const NodePtr& node, ReadContext ctx) { return read_comparator(node, ctx); }
};
template <>
struct Wire<Eval> : TaggedWire<Eval, eval_choice, kEvalSchema> {};

// ---- readers ------------------------------------------------------------------
// The mapping (tag at any position) or the list form (tag first). Entries are
// collected before the kind is known, so YAML scalars are typed by their own
// form. Wire<Eval>::read serves every flavour, as a field reader of a case.
// One element of a case file's `evals` sequence.
Read<Eval> read_eval_yaml(const NodePtr& node);
// One element of a --case-json document's `evals` array.
Read<Eval> read_eval_json(const Json& value);

// ---- checks -------------------------------------------------------------------
// The name when set (even empty), else the criterion, else "called: {mock}" /
// "not_called: {mock}".
std::string eval_label(const Eval& eval);
// What scoring relies on: a non-blank criterion or mock, an ordered scale
// holding the threshold, no `times: 0`, well-formed `where` predicates.
Status validate_eval(const Eval& eval);

}  // namespace trovant
