/*
 * Turns eval results into scored outcomes and renders them. A judge verdict goes through
 * outcome_for_verdict and a mock call count goes through outcome_for_calls. Both yield an
 * EvalOutcome whose detail variant records what was compared. render_eval_detail gives that detail
 * as one line of text. The JSON writers route detail and outcome through one template per shape,
 * built for both OrderedJson and Json, so the two forms always carry the same fields.
 */
#include "scoring.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "text.hpp"

namespace trovant {

namespace {

// Inherits from every lambda passed to it and brings each call operator into scope, so std::visit
// sees one visitor whose overloads pick the branch for the variant's active type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Returns false only when comparator holds a value outside the four enumerators. For example,
// score 0.7 against threshold 0.7 passes with gte and lte but fails with gt and lt.
bool compare(double score, Comparator comparator, double threshold) {
  switch (comparator) {
    case Comparator::gte: return score >= threshold;
    case Comparator::gt: return score > threshold;
    case Comparator::lte: return score <= threshold;
    case Comparator::lt: return score < threshold;
  }
  return false;
}

// The detail as an object of either key order; both forms share one layout.
template <class J>
J detail_object(const EvalDetail& detail) {
  J out = J::object();
  std::visit(Overloaded{
                 [&](const BooleanDetail& d) {
                   out["kind"] = "boolean";
                   out["value"] = d.value;
                   out["expected"] = d.expected;
                 },
                 [&](const NumericDetail& d) {
                   out["kind"] = "numeric";
                   out["value"] = d.value;
                   out["threshold"] = d.threshold;
                   out["comparator"] = std::string(comparator_word(d.comparator));
                 },
                 [&](const CallsDetail& d) {
                   out["kind"] = "calls";
                   out["count"] = static_cast<std::uint64_t>(d.count);
                   // times is written only when the eval asked for an exact count, so "at least
                   // one" and negated checks have no times key at all.
                   if (d.times) out["times"] = *d.times;
                   out["negated"] = d.negated;
                 },
             },
             detail);
  return out;
}

// Keys are set in the order label, passed, detail, reason, and the detail is nested through
// detail_object of the same JSON type.
template <class J>
J outcome_object(const EvalOutcome& outcome) {
  J out = J::object();
  out["label"] = outcome.label;
  out["passed"] = outcome.passed;
  out["detail"] = detail_object<J>(outcome.detail);
  out["reason"] = outcome.reason;
  return out;
}

}  // namespace

// A boolean eval needs a bool verdict and passes when it equals expected. A numeric eval needs a
// double, which is clamped to min..max before the comparison. With min 0, max 10, score 12, gte
// and threshold 8, the value becomes 10 and passes. A verdict of the wrong type is returned as a
// judge provider error rather than as a failed outcome.
Result<EvalOutcome> outcome_for_verdict(const Eval& eval, const JudgeValue& value, std::string reason) {
  if (const auto* e = std::get_if<BooleanEval>(&eval)) {
    const bool* verdict = std::get_if<bool>(&value);
    if (!verdict) return std::unexpected(provider_error("judge", "boolean eval received a numeric verdict"));
    return EvalOutcome{eval_label(eval), *verdict == e->expected, BooleanDetail{*verdict, e->expected},
                       std::move(reason)};
  }
  if (const auto* e = std::get_if<NumericEval>(&eval)) {
    const double* score = std::get_if<double>(&value);
    if (!score) return std::unexpected(provider_error("judge", "numeric eval received a boolean verdict"));
    // The checks guarantee min < max, so the clamp is well defined.
    const double clamped = std::clamp(*score, e->min, e->max);
    // The detail keeps the clamped score, not the raw one, so the stored and rendered value is the
    // one the comparison used.
    return EvalOutcome{eval_label(eval), compare(clamped, e->comparator, e->threshold),
                       NumericDetail{clamped, e->threshold, e->comparator}, std::move(reason)};
  }
  // Reached for every eval that is neither boolean nor numeric; those evals are scored by
  // outcome_for_calls instead.
  return std::unexpected(invalid_definition("a call eval cannot be scored by a judge verdict"));
}

// A called eval passes on an exact count when times is set, and on one or more calls otherwise. A
// not_called eval passes only at zero and marks the detail negated. On failure the reason adds the
// expectation and either the observed text or a note that no calls were observed. For example,
// times 2 with count 3 gives "mock `m` matched 3 call(s), expected exactly 2; observed: ...".
Result<EvalOutcome> outcome_for_calls(const Eval& eval, std::uint64_t count, std::string_view observed) {
  std::string_view mock;
  std::string expected;
  bool passed = false;
  CallsDetail detail;
  detail.count = static_cast<std::size_t>(count);
  if (const auto* e = std::get_if<CalledEval>(&eval)) {
    mock = e->mock;
    if (e->times) {
      expected = fmt::format("exactly {}", *e->times);
      passed = count == *e->times;
      detail.times = e->times;
    } else {
      expected = "at least one";
      passed = count >= 1;
    }
  } else if (const auto* n = std::get_if<NotCalledEval>(&eval)) {
    mock = n->mock;
    expected = "no matching calls";
    passed = count == 0;
    detail.negated = true;
  } else {
    return std::unexpected(invalid_definition("outcome_for_calls invoked on a judge-backed eval"));
  }
  std::string reason;
  if (passed) {
    reason = fmt::format("mock `{}` matched {} call(s)", mock, count);
  } else if (!observed.empty()) {
    reason = fmt::format("mock `{}` matched {} call(s), expected {}; observed: {}", mock, count, expected, observed);
  } else {
    reason = fmt::format("mock `{}` matched {} call(s), expected {}; no tool calls were observed", mock, count, expected);
  }
  return EvalOutcome{eval_label(eval), passed, detail, std::move(reason)};
}

// Produces text such as "true (expected false)", the value, comparator symbol and threshold each
// passed through fmt_number, or "1 call (expected at least 1)" and "3 calls (expected exactly 2)".
std::string render_eval_detail(const EvalDetail& detail) {
  return std::visit(
      Overloaded{
          [](const BooleanDetail& d) {
            return fmt::format("{} (expected {})", d.value ? "true" : "false", d.expected ? "true" : "false");
          },
          [](const NumericDetail& d) {
            return fmt::format("{} {} {}", fmt_number(d.value), comparator_symbol(d.comparator), fmt_number(d.threshold));
          },
          [](const CallsDetail& d) {
            std::string expectation;
            // negated is checked before times, so a not_called detail reads "expected none"
            // whatever times holds.
            if (d.negated) {
              expectation = "none";
            } else if (d.times) {
              expectation = fmt::format("exactly {}", *d.times);
            } else {
              expectation = "at least 1";
            }
            return fmt::format("{} {} (expected {})", d.count, d.count == 1 ? "call" : "calls", expectation);
          },
      },
      detail);
}

OrderedJson eval_detail_to_ordered(const EvalDetail& detail) { return detail_object<OrderedJson>(detail); }
OrderedJson eval_outcome_to_ordered(const EvalOutcome& outcome) { return outcome_object<OrderedJson>(outcome); }
std::string write_eval_detail(const EvalDetail& detail) { return json_compact(eval_detail_to_ordered(detail)); }
std::string write_eval_outcome(const EvalOutcome& outcome) { return json_compact(eval_outcome_to_ordered(outcome)); }
Json eval_detail_to_value(const EvalDetail& detail) { return detail_object<Json>(detail); }
Json eval_outcome_to_value(const EvalOutcome& outcome) { return outcome_object<Json>(outcome); }

Json comparator_to_value(Comparator comparator) { return std::string(comparator_word(comparator)); }

// Emits a bare "key":"word" member with no surrounding braces, for splicing into an object that is
// being written by hand.
std::string write_comparator_field(std::string_view key, Comparator comparator) {
  return json_quote(key) + ":" + json_quote(comparator_word(comparator));
}

}  // namespace trovant
