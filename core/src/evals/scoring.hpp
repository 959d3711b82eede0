// Scoring: each eval of a finished run becomes an `EvalOutcome` holding
// whether it passed, what was measured (`EvalDetail`) and a reason; plus the
// outcome's JSON forms and the detail's one-line text for people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "evals/eval.hpp"
#include "evals/eval_schema.hpp"
#include "evals/judge.hpp"
#include "format/json.hpp"

namespace trovant {

struct BooleanDetail {
  bool value = false;    // the judge's verdict
  bool expected = true;  // the verdict the eval expected
  bool operator==(const BooleanDetail&) const = default;
};

struct NumericDetail {
  double value = 0.0;  // the judge's score, clamped into the eval's scale
  double threshold = 0.0;
  Comparator comparator = Comparator::gte;
  bool operator==(const NumericDetail&) const = default;
};

struct CallsDetail {
  std::size_t count = 0;               // matching calls
  std::optional<std::uint64_t> times;  // the exact count a `called` eval required
  bool negated = false;                // a `not_called` eval
  bool operator==(const CallsDetail&) const = default;
};

// Written with `kind` "boolean", "numeric" or "calls".
using EvalDetail = std::variant<BooleanDetail, NumericDetail, CallsDetail>;

struct EvalOutcome {
  std::string label;
  bool passed = false;
  EvalDetail detail;
  std::string reason;
  bool operator==(const EvalOutcome&) const = default;
};

// A judged eval (boolean or numeric) and the judge's verdict.
Result<EvalOutcome> outcome_for_verdict(const Eval& eval, const JudgeValue& value, std::string reason);
// A call eval, the number of matching calls, and the summary of every call
// the run recorded (empty when it recorded none).
Result<EvalOutcome> outcome_for_calls(const Eval& eval, std::uint64_t count, std::string_view observed);

// "false (expected true)", "6 >= 7", "0 calls (expected at least 1)".
std::string render_eval_detail(const EvalDetail& detail);

// ---- descriptions and JSON forms ------------------------------------------------
// A detail is written with its `kind` first, then its fields; an outcome as
// `label`, `passed`, `detail`, `reason`. An absent `times` is left out.
const TaggedSpec<EvalDetail>& eval_detail_choice();
const RecordSpec<EvalOutcome>& eval_outcome_record();
template <>
struct Wire<EvalDetail> : TaggedWire<EvalDetail, eval_detail_choice, kEvalDetailSchema> {};
template <>
struct Wire<EvalOutcome> : RecordWire<EvalOutcome, eval_outcome_record, kEvalOutcomeSchema> {};

// Compact text, in declaration order.
std::string write_eval_detail(const EvalDetail& detail);
std::string write_eval_outcome(const EvalOutcome& outcome);
// Generic values (keys sorted).
Json eval_detail_to_value(const EvalDetail& detail);
Json eval_outcome_to_value(const EvalOutcome& outcome);
// A comparator as its word: the value "gte", or the member `"key":"gte"`.
Json comparator_to_value(Comparator comparator);
std::string write_comparator_field(std::string_view key, Comparator comparator);

}  // namespace trovant
