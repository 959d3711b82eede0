/*
 * Checks scoring through tables. Each case runs outcome_for_verdict or outcome_for_calls, compares
 * the whole EvalOutcome, and then checks the rendered one-line detail, so every table row
 * exercises both scoring and rendering. Mismatched eval and verdict kinds are checked for their
 * exact error text. The JSON tests compare the declaration-order text form with the sorted generic
 * form for an outcome and for every detail arm, and pin the comparator words.
 */
#include "evals/scoring.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trovant {
namespace {

// A numeric eval on the scale 0..10 with threshold 7; its criterion "clarity" is the label when no
// name is given, and only the comparator and the optional name vary.
NumericEval numeric(Comparator comparator, std::optional<std::string> name = std::nullopt) {
  return NumericEval{"clarity", 0, 10, 7, comparator, std::move(name)};
}

TEST(OutcomeForVerdictTest, BooleanEvals) {
  // One row per combination of expected and actual verdict; the eval passes exactly when the two
  // agree.
  const struct {
    bool expected, verdict, passed;
    const char* text;
  } cases[] = {
      {true, true, true, "true (expected true)"},
      {true, false, false, "false (expected true)"},
      {false, false, true, "false (expected false)"},
      {false, true, false, "true (expected false)"},
  };
  for (const auto& c : cases) {
    // The eval has no name, so its label is the criterion "greets"; the reason string passes
    // through unchanged.
    auto got = outcome_for_verdict(BooleanEval{"greets", c.expected, std::nullopt}, c.verdict, "because");
    ASSERT_TRUE(got);
    // The streamed text identifies the failing row, since the loop gives no case index.
    EXPECT_EQ(*got, (EvalOutcome{"greets", c.passed, BooleanDetail{c.verdict, c.expected}, "because"})) << c.text;
    EXPECT_EQ(render_eval_detail(got->detail), c.text);
  }
}

TEST(OutcomeForVerdictTest, NumericEvalsClampAndCompare) {
  // Scale 0..10, threshold 7.
  const struct {
    // score is what the judge returned; clamped is what the detail must record after clamping into
    // 0..10.
    Comparator comparator;
    double score, clamped;
    bool passed;
    const char* text;
  } cases[] = {
      {Comparator::gte, 7, 7, true, "7 >= 7"},    {Comparator::gte, 6.9, 6.9, false, "6.9 >= 7"},
      {Comparator::gte, 12, 10, true, "10 >= 7"}, {Comparator::gte, -3, 0, false, "0 >= 7"},
      {Comparator::gt, 7, 7, false, "7 > 7"},     {Comparator::gt, 7.5, 7.5, true, "7.5 > 7"},
      {Comparator::lte, 7, 7, true, "7 <= 7"},    {Comparator::lte, 7.01, 7.01, false, "7.01 <= 7"},
      {Comparator::lt, 7, 7, false, "7 < 7"},     {Comparator::lt, 6.9, 6.9, true, "6.9 < 7"},
      {Comparator::lt, -1e300, 0, true, "0 < 7"},
  };
  // Rows cover each comparator at and just across the threshold 7, where gte and lte pass on
  // equality but gt and lt fail. They also cover scores outside the scale: 12 clamps to 10, while
  // -3 and -1e300 clamp to 0.
  for (const auto& c : cases) {
    auto got = outcome_for_verdict(numeric(c.comparator), c.score, "r");
    ASSERT_TRUE(got) << c.text;
    // The threshold recorded in the detail is the eval's 7, unaffected by clamping.
    EXPECT_EQ(*got, (EvalOutcome{"clarity", c.passed, NumericDetail{c.clamped, 7, c.comparator}, "r"})) << c.text;
    EXPECT_EQ(render_eval_detail(got->detail), c.text);
  }
}

// Each scoring function must refuse the eval kinds that belong to the other one, and a judged eval
// must refuse a verdict of the wrong type.
TEST(OutcomeForVerdictTest, WrongKindsAreErrors) {
  auto numeric_verdict = outcome_for_verdict(BooleanEval{"c", true, std::nullopt}, 1.0, "r");
  ASSERT_FALSE(numeric_verdict);
  // A kind mismatch reports a judge provider error, checked here through the full message
  // formatted by fmt_core_error.
  EXPECT_EQ(fmt_core_error(numeric_verdict.error()), "provider error (judge): boolean eval received a numeric verdict");
  // The provider failure's kind must test false.
  EXPECT_FALSE(numeric_verdict.error().provider_failure()->kind);

  auto boolean_verdict = outcome_for_verdict(numeric(Comparator::gte), true, "r");
  ASSERT_FALSE(boolean_verdict);
  EXPECT_EQ(fmt_core_error(boolean_verdict.error()), "provider error (judge): numeric eval received a boolean verdict");

  // Both call eval kinds, with no name and no times, are rejected by outcome_for_verdict whatever
  // the verdict is.
  for (const Eval& call :
       {Eval{CalledEval{"fs", std::nullopt, {}, std::nullopt}}, Eval{NotCalledEval{"fs", {}, std::nullopt}}}) {
    auto got = outcome_for_verdict(call, true, "r");
    ASSERT_FALSE(got);
    EXPECT_EQ(fmt_core_error(got.error()), "invalid test definition: a call eval cannot be scored by a judge verdict");
  }
  for (const Eval& judged : {Eval{BooleanEval{"c", true, std::nullopt}}, Eval{numeric(Comparator::gte)}}) {
    // Count 1 with an empty summary would be valid input for a call eval; the judged eval kind
    // alone causes the error.
    auto got = outcome_for_calls(judged, 1, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(fmt_core_error(got.error()), "invalid test definition: outcome_for_calls invoked on a judge-backed eval");
  }
}

// Each row gives the eval, the count, the observed summary, the full expected outcome and the
// rendered detail.
TEST(OutcomeForCallsTest, Table) {
  // A sample summary of the run's calls; it appears verbatim after "observed: " in failure reasons
  // and never in passing ones.
  const std::string observed = "Bash {\"command\":\"ls\"}, Read";
  const struct {
    const char* what;
    Eval eval;
    std::uint64_t count;
    std::string observed;
    // Labels come from the eval: "called: fs" or "not_called: rm" without a name, and the given
    // name otherwise.
    EvalOutcome outcome;
    const char* text;
  } cases[] = {
      {"times matched",
       CalledEval{"fs", 2, {}, std::nullopt},
       2,
       observed,
       {"called: fs", true, CallsDetail{2, 2, false}, "mock `fs` matched 2 call(s)"},
       "2 calls (expected exactly 2)"},
      {"times missed",
       CalledEval{"fs", 2, {}, std::nullopt},
       3,
       observed,
       {"called: fs", false, CallsDetail{3, 2, false},
        "mock `fs` matched 3 call(s), expected exactly 2; observed: " + observed},
       "3 calls (expected exactly 2)"},
      {"at least one, none, nothing observed",
       CalledEval{"fs", std::nullopt, {}, std::nullopt},
       0,
       "",
       {"called: fs", false, CallsDetail{0, std::nullopt, false},
        "mock `fs` matched 0 call(s), expected at least one; no tool calls were observed"},
       "0 calls (expected at least 1)"},
      {"at least one, none matching",
       CalledEval{"fs", std::nullopt, {}, std::nullopt},
       0,
       observed,
       {"called: fs", false, CallsDetail{0, std::nullopt, false},
        "mock `fs` matched 0 call(s), expected at least one; observed: " + observed},
       "0 calls (expected at least 1)"},
      {"at least one, one",
       CalledEval{"fs", std::nullopt, {}, std::string("named")},
       1,
       observed,
       {"named", true, CallsDetail{1, std::nullopt, false}, "mock `fs` matched 1 call(s)"},
       "1 call (expected at least 1)"},
      {"not called, none",
       NotCalledEval{"rm", {}, std::nullopt},
       0,
       observed,
       {"not_called: rm", true, CallsDetail{0, std::nullopt, true}, "mock `rm` matched 0 call(s)"},
       "0 calls (expected none)"},
      {"not called, one",
       NotCalledEval{"rm", {}, std::string("no rm")},
       1,
       observed,
       {"no rm", false, CallsDetail{1, std::nullopt, true},
        "mock `rm` matched 1 call(s), expected no matching calls; observed: " + observed},
       "1 call (expected none)"},
  };
  // Rows cover exact times met and missed, "at least one" with no calls both with and without
  // observed calls, a named pass, and not_called with zero and one match; the two zero-count "at
  // least one" rows differ only in the reason's tail.
  for (const auto& c : cases) {
    auto got = outcome_for_calls(c.eval, c.count, c.observed);
    ASSERT_TRUE(got) << c.what;
    // On a mismatch, the produced reason is printed to show its actual wording.
    EXPECT_EQ(*got, c.outcome) << c.what << ": " << got->reason;
    EXPECT_EQ(render_eval_detail(got->detail), c.text) << c.what;
  }
}

// write_eval_outcome must keep declaration order, with the detail's kind first, while
// eval_outcome_to_value sorts keys at every level. Doubles are written with a fractional part, so
// 7 appears as 7.0.
TEST(EvalOutcomeJsonTest, DeclarationOrderAndSortedForms) {
  const EvalOutcome numeric_outcome{"clarity", true, NumericDetail{7, 7, Comparator::gte}, ""};
  EXPECT_EQ(
      write_eval_outcome(numeric_outcome),
      R"({"label":"clarity","passed":true,"detail":{"kind":"numeric","value":7.0,"threshold":7.0,"comparator":"gte"},"reason":""})");
  EXPECT_EQ(
      json_compact(eval_outcome_to_value(numeric_outcome)),
      R"({"detail":{"comparator":"gte","kind":"numeric","threshold":7.0,"value":7.0},"label":"clarity","passed":true,"reason":""})");

  // ordered is the write_eval_detail text, and sorted is the compact form of eval_detail_to_value.
  const struct {
    EvalDetail detail;
    const char* ordered;
    const char* sorted;
  } details[] = {
      {BooleanDetail{false, true}, R"({"kind":"boolean","value":false,"expected":true})",
       R"({"expected":true,"kind":"boolean","value":false})"},
      {NumericDetail{7.5, 2, Comparator::lt}, R"({"kind":"numeric","value":7.5,"threshold":2.0,"comparator":"lt"})",
       R"({"comparator":"lt","kind":"numeric","threshold":2.0,"value":7.5})"},
      {CallsDetail{3, 2, false}, R"({"kind":"calls","count":3,"times":2,"negated":false})",
       R"({"count":3,"kind":"calls","negated":false,"times":2})"},
      {CallsDetail{1, std::nullopt, true}, R"({"kind":"calls","count":1,"negated":true})",
       R"({"count":1,"kind":"calls","negated":true})"},
  };
  // The two calls rows show times written when present and omitted when empty, while negated
  // appears in both.
  for (const auto& d : details) {
    EXPECT_EQ(write_eval_detail(d.detail), d.ordered);
    EXPECT_EQ(json_compact(eval_detail_to_value(d.detail)), d.sorted);
  }

  // Pretty output indents two spaces per level and puts ": " after each key; the empty times field
  // is still omitted.
  EXPECT_EQ(
      json_pretty(
          write_record(EvalOutcome{"n", false, CallsDetail{0, std::nullopt, true}, "why"}, eval_outcome_record())),
      "{\n  \"label\": \"n\",\n  \"passed\": false,\n  \"detail\": {\n    \"kind\": \"calls\",\n    \"count\": 0,\n"
      "    \"negated\": true\n  },\n  \"reason\": \"why\"\n}");
}

// Each comparator must map to the same word in both JSON forms and to its operator symbol, which
// render_eval_detail uses.
TEST(EvalOutcomeJsonTest, ComparatorWords) {
  const struct {
    Comparator comparator;
    const char* word;
    const char* symbol;
  } cases[] = {{Comparator::gte, "gte", ">="},
               {Comparator::gt, "gt", ">"},
               {Comparator::lte, "lte", "<="},
               {Comparator::lt, "lt", "<"}};
  for (const auto& c : cases) {
    EXPECT_EQ(comparator_to_value(c.comparator), Json(c.word));
    // The member form is the quoted key, a colon with no space, and then the quoted word.
    EXPECT_EQ(write_comparator_field("comparator", c.comparator), std::string("\"comparator\":\"") + c.word + "\"");
    EXPECT_EQ(comparator_symbol(c.comparator), c.symbol);
  }
}

}  // namespace
}  // namespace trovant
