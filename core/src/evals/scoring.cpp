/*
 * Turns each finished eval into an EvalOutcome and gives that outcome its JSON and text forms.
 * Judged evals go through outcome_for_verdict, which checks the judge's verdict kind against the
 * eval kind. Call evals go through outcome_for_calls, which compares a matching-call count with
 * the eval's expectation. Each path rejects the other's evals as an invalid definition. The
 * kind-specific detail is a variant, rendered for people by render_eval_detail and written as JSON
 * through function-local static specs: a tagged spec keyed by "kind" whose arms point at the three
 * detail record specs, and a record spec for the outcome.
 */
#include "evals/scoring.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "base/text.hpp"

namespace trovant {

namespace {

// Applies the eval's comparator with the score on the left, so gte with score 7 and threshold 7
// passes while gt with the same numbers fails.
bool compare(double score, Comparator comparator, double threshold) {
  switch (comparator) {
    case Comparator::gte: return score >= threshold;
    case Comparator::gt: return score > threshold;
    case Comparator::lte: return score <= threshold;
    case Comparator::lt: return score < threshold;
  }
  // Reached only when the comparator holds a value that none of the cases name; such a comparison
  // fails.
  return false;
}

// Output records: no arm restricts additional properties.
const RecordSpec<BooleanDetail>& boolean_detail_record() {
  // Built on the first call and then shared by every caller, so the returned reference stays valid
  // for the rest of the program.
  static const RecordSpec<BooleanDetail> spec{
      .name = "BooleanDetail",
      .fields = {field("value", &BooleanDetail::value).required(),
                 field("expected", &BooleanDetail::expected).required()},
      .deny_unknown = false,
  };
  return spec;
}

const RecordSpec<NumericDetail>& numeric_detail_record() {
  // Built the same way as the boolean spec; the comparator field is written as its word, such as
  // "gte", as the JSON tests show.
  static const RecordSpec<NumericDetail> spec{
      .name = "NumericDetail",
      .fields = {field("value", &NumericDetail::value).required(),
                 field("threshold", &NumericDetail::threshold).required(),
                 field("comparator", &NumericDetail::comparator).required()},
      .deny_unknown = false,
  };
  return spec;
}

const RecordSpec<CallsDetail>& calls_detail_record() {
  // count is required and described with uint_schema. times is not required and, as the JSON tests
  // show, is left out when empty. negated is written even when false.
  static const RecordSpec<CallsDetail> spec{
      .name = "CallsDetail",
      .fields =
          {
              field("count", &CallsDetail::count)
                  .required()
                  .schema_as(uint_schema)
                  .describe("Matching calls observed."),
              field("times", &CallsDetail::times)
                  .describe("The exact count required (`times`); `null` means \"at least one\"\n"
                            "(or, with `negated`, \"none\")."),
              field("negated", &CallsDetail::negated)
                  .describe("True for `not_called` (the eval required absence).")
                  .shows_default(),
          },
      .deny_unknown = false,
      .description =
          "The deterministic `called`/`not_called` verdict: how many observed calls\n"
          "matched, against what expectation.",
  };
  return spec;
}

}  // namespace

// Accepts only BooleanEval and NumericEval. A verdict of the other kind is a judge provider error,
// and any call eval is an invalid definition, so callers must route call evals to
// outcome_for_calls.
Result<EvalOutcome> outcome_for_verdict(const Eval& eval, const JudgeValue& value, std::string reason) {
  if (const auto* e = std::get_if<BooleanEval>(&eval)) {
    // get_if yields null when the judge returned a number for a boolean eval, which becomes the
    // error below.
    const bool* verdict = std::get_if<bool>(&value);
    if (!verdict) return std::unexpected(provider_error("judge", "boolean eval received a numeric verdict"));
    // Passing means the verdict equals the expectation, so an eval expecting false passes on a
    // false verdict; the detail keeps both values so it renders as "false (expected false)".
    return EvalOutcome{eval_label(eval), *verdict == e->expected, BooleanDetail{*verdict, e->expected},
                       std::move(reason)};
  }
  if (const auto* e = std::get_if<NumericEval>(&eval)) {
    const double* score = std::get_if<double>(&value);
    if (!score) return std::unexpected(provider_error("judge", "numeric eval received a boolean verdict"));
    // The checks guarantee min < max, so the clamp is well defined.
    const double clamped = std::clamp(*score, e->min, e->max);
    // Both the comparison and the stored value use the clamped score. On a 0..10 scale with
    // threshold 7 and gte, a score of 12 is recorded as 10 and passes, while -3 becomes 0 and
    // fails.
    return EvalOutcome{eval_label(eval), compare(clamped, e->comparator, e->threshold),
                       NumericDetail{clamped, e->threshold, e->comparator}, std::move(reason)};
  }
  // Reached for CalledEval and NotCalledEval alike.
  return std::unexpected(invalid_definition("a call eval cannot be scored by a judge verdict"));
}

// Each branch sets the mock name, the expectation wording used only in failure reasons, the pass
// flag and the detail fields; judged evals are rejected before any reason is built.
Result<EvalOutcome> outcome_for_calls(const Eval& eval, std::uint64_t count, std::string_view observed) {
  std::string_view mock;
  std::string expected;
  bool passed = false;
  CallsDetail detail;
  // The uint64 count is narrowed to size_t for the detail only; the comparisons below use the
  // original count.
  detail.count = static_cast<std::size_t>(count);
  if (const auto* e = std::get_if<CalledEval>(&eval)) {
    mock = e->mock;
    // With times set, the count must match exactly, so times 2 fails on 3 calls. Only this branch
    // stores times in the detail, which keeps it out of the JSON otherwise.
    if (e->times) {
      expected = fmt::format("exactly {}", *e->times);
      passed = count == *e->times;
      detail.times = e->times;
    } else {
      // Without times, any positive count passes.
      expected = "at least one";
      passed = count >= 1;
    }
  } else if (const auto* n = std::get_if<NotCalledEval>(&eval)) {
    mock = n->mock;
    expected = "no matching calls";
    // negated marks the not_called form, so the detail renders as "expected none".
    passed = count == 0;
    detail.negated = true;
  } else {
    return std::unexpected(invalid_definition("outcome_for_calls invoked on a judge-backed eval"));
  }
  std::string reason;
  // Every reason names the mock and the count. Failures add the expectation and then either the
  // observed-call summary or, when that summary is empty, a note that no tool calls were seen. For
  // example, times 2 with 3 calls gives "mock `fs` matched 3 call(s), expected exactly 2;
  // observed: ...".
  if (passed) {
    reason = fmt::format("mock `{}` matched {} call(s)", mock, count);
  } else if (!observed.empty()) {
    reason = fmt::format("mock `{}` matched {} call(s), expected {}; observed: {}", mock, count, expected, observed);
  } else {
    reason =
        fmt::format("mock `{}` matched {} call(s), expected {}; no tool calls were observed", mock, count, expected);
  }
  return EvalOutcome{eval_label(eval), passed, detail, std::move(reason)};
}

// Visits the detail with one lambda per arm, giving for example "false (expected true)", "6.9 >=
// 7" or "1 call (expected at least 1)".
std::string render_eval_detail(const EvalDetail& detail) {
  return std::visit(
      Overloaded{
          [](const BooleanDetail& d) {
            return fmt::format("{} (expected {})", d.value ? "true" : "false", d.expected ? "true" : "false");
          },
          [](const NumericDetail& d) {
            // Numbers go through fmt_number and the comparator through comparator_symbol, so
            // NumericDetail{7.5, 7, gt} reads "7.5 > 7".
            return fmt::format("{} {} {}", fmt_number(d.value), comparator_symbol(d.comparator),
                               fmt_number(d.threshold));
          },
          [](const CallsDetail& d) {
            std::string expectation;
            // negated is checked first, so a not_called detail reads "expected none" whatever
            // times holds.
            if (d.negated) {
              expectation = "none";
            } else if (d.times) {
              expectation = fmt::format("exactly {}", *d.times);
            } else {
              expectation = "at least 1";
            }
            // Only a count of exactly 1 takes the singular "call"; a count of 0 reads "0 calls".
            return fmt::format("{} {} (expected {})", d.count, d.count == 1 ? "call" : "calls", expectation);
          },
      },
      detail);
}

const TaggedSpec<EvalDetail>& eval_detail_choice() {
  // The tag key "kind" selects the arm; each arm names its tag and the function returning that
  // detail's record spec.
  static const TaggedSpec<EvalDetail> spec{
      .name = "EvalDetail",
      .tag_key = "kind",
      .arms = {Arm<BooleanDetail>{"boolean", boolean_detail_record},
               Arm<NumericDetail>{"numeric", numeric_detail_record}, Arm<CallsDetail>{"calls", calls_detail_record}},
      .description =
          "The kind-specific detail of an eval outcome, for reporting.\n"
          "\n"
          "The variant titles name the generated SDK model for each union arm, so keep\n"
          "them stable: they are part of the SDK API surface.",
  };
  return spec;
}

const RecordSpec<EvalOutcome>& eval_outcome_record() {
  // Fields are listed in the order the ordered writers emit them: label, passed, detail, reason.
  static const RecordSpec<EvalOutcome> spec{
      .name = "EvalOutcome",
      .fields =
          {
              field("label", &EvalOutcome::label).required().describe("The eval's label (name or criterion)."),
              field("passed", &EvalOutcome::passed).required().describe("Whether the eval passed."),
              field("detail", &EvalOutcome::detail).required().describe("Kind-specific verdict detail."),
              field("reason", &EvalOutcome::reason).required().describe("The judge's stated reason."),
          },
      .deny_unknown = false,
      .description = "The result of running one eval against a transcript.",
  };
  return spec;
}

// write_tagged and write_record build an ordered value, so the compact text keeps declaration
// order with kind first. The *_to_value forms below convert to Json instead, whose keys come out
// sorted, as the tests show.
std::string write_eval_detail(const EvalDetail& detail) {
  return json_compact(write_tagged(detail, eval_detail_choice()));
}
std::string write_eval_outcome(const EvalOutcome& outcome) {
  return json_compact(write_record(outcome, eval_outcome_record()));
}
Json eval_detail_to_value(const EvalDetail& detail) { return Json(write_tagged(detail, eval_detail_choice())); }
Json eval_outcome_to_value(const EvalOutcome& outcome) { return Json(write_record(outcome, eval_outcome_record())); }

// Returns a Json string holding the comparator's word, such as "gte".
Json comparator_to_value(Comparator comparator) { return std::string(comparator_word(comparator)); }

// Builds one object member by hand: key "comparator" with gte gives "comparator":"gte". Both parts
// go through json_quote, so the key is escaped the same way as the value.
std::string write_comparator_field(std::string_view key, Comparator comparator) {
  return json_quote(key) + ":" + json_quote(comparator_word(comparator));
}

}  // namespace trovant
