#include "evals/eval_schema.hpp"

#include <string_view>
#include <utility>

#include "mocks/mock_schema.hpp"

namespace trovant {

namespace {

constexpr std::string_view kNameText = "Optional human label for reports.";
constexpr std::string_view kMockText = "The `mocks:` declaration (mock or spy) this asserts on, by name.";
constexpr std::string_view kWhereText = "Optional per-field input predicates narrowing which calls count.";

// A `where` map: field name -> predicate. No "default" although an absent map
// reads as empty.
Json predicate_map_schema(SchemaGenerator& gen) {
  return map_schema(gen.ref(kFieldPredicateSchema));
}

// One arm of a tagged choice: the variant's record with its tag property
// (first in "required") and the record's name as "title", which names the
// generated SDK model of the arm.
Json tagged_arm(RecordSchema record, std::string_view tag_key, std::string_view tag, std::string_view title) {
  return with_keyword(record.tag(tag_key, tag).build(), "title", Json(title));
}

}  // namespace

Json comparator_schema(SchemaGenerator&) {
  // Only the words: the symbol forms the readers also accept are not part of
  // the contract.
  return named_values_schema("How a numeric score is compared to its threshold.",
                             {{"gte", "value >= threshold (the default)."},
                              {"gt", "value > threshold."},
                              {"lte", "value <= threshold."},
                              {"lt", "value < threshold."}});
}

Json eval_schema(SchemaGenerator& gen) {
  Json boolean = tagged_arm(
      RecordSchema()
          .closed()
          .required_field("criterion", with_description(string_schema(),
                                                        "The criterion the judge evaluates against the transcript."))
          .field("expected", with_default(with_description(boolean_schema(),
                                                           "What the judge's verdict must equal to pass. Defaults to "
                                                           "`true`."),
                                          true))
          .field("name", with_description(nullable(string_schema()), kNameText))
          .description(
              "Assert a plain-English criterion holds (or, with `expected: false`, that\n"
              "it does not)."),
      "type", "boolean", "BooleanEval");

  Json numeric = tagged_arm(
      RecordSchema()
          .closed()
          .required_field("criterion", with_description(string_schema(), "The criterion the judge scores."))
          .required_field("min", with_description(double_schema(), "Inclusive lower bound of the scale."))
          .required_field("max", with_description(double_schema(), "Inclusive upper bound of the scale."))
          .required_field("threshold", with_description(double_schema(), "The passing threshold."))
          .field("comparator", with_default(with_description(gen.ref(kComparatorSchema),
                                                             "How the score is compared to `threshold`. Defaults "
                                                             "to `>=`."),
                                            "gte"))
          .field("name", with_description(nullable(string_schema()), kNameText))
          .description(
              "Score a plain-English criterion on a numeric scale and compare it to a\n"
              "threshold."),
      "type", "numeric", "NumericEval");

  Json called = tagged_arm(
      RecordSchema()
          .closed()
          .required_field("mock", with_description(string_schema(), kMockText))
          .field("times", with_description(nullable(uint64_schema()),
                                           "Exact required call count; absent means \"at least once\"."))
          .field("where", with_description(predicate_map_schema(gen), kWhereText))
          .field("name", with_description(nullable(string_schema()), kNameText))
          .description(
              "Deterministic: assert the referenced mock/spy observed at least one\n"
              "matching call (or exactly `times`). Evaluated against the mock channel's\n"
              "records, not by a judge."),
      "type", "called", "CalledEval");

  Json not_called = tagged_arm(
      RecordSchema()
          .closed()
          .required_field("mock", with_description(string_schema(), kMockText))
          .field("where", with_description(predicate_map_schema(gen), kWhereText))
          .field("name", with_description(nullable(string_schema()), kNameText))
          .description(
              "Deterministic: assert the referenced mock/spy observed **no** matching\n"
              "call."),
      "type", "not_called", "NotCalledEval");

  return tagged_choice_schema(
      "An eval specification, as written in a test case's YAML (or compiled by an\n"
      "SDK's case builders).\n"
      "\n"
      "Each kind wraps a record of its own: the reader cannot refuse unknown keys\n"
      "on an internally tagged union, but it does refuse them on the variant\n"
      "records, so a misspelt eval field (`expcted:`) is a loud parse error instead\n"
      "of a silently applied default. The variant titles name the generated SDK\n"
      "model of each union arm and are part of the SDK interface (the input\n"
      "contract, the case schema), so keep them stable.",
      {std::move(boolean), std::move(numeric), std::move(called), std::move(not_called)});
}

Json eval_detail_schema(SchemaGenerator& gen) {
  // Output records: no arm restricts additional properties.
  Json boolean = tagged_arm(RecordSchema()
                                .required_field("value", boolean_schema())
                                .required_field("expected", boolean_schema()),
                            "kind", "boolean", "BooleanDetail");
  Json numeric = tagged_arm(RecordSchema()
                                .required_field("value", double_schema())
                                .required_field("threshold", double_schema())
                                .required_field("comparator", gen.ref(kComparatorSchema)),
                            "kind", "numeric", "NumericDetail");
  Json calls = tagged_arm(
      RecordSchema()
          .required_field("count", with_description(uint_schema(), "Matching calls observed."))
          .field("times", with_description(nullable(uint64_schema()),
                                           "The exact count required (`times`); `null` means \"at least one\"\n"
                                           "(or, with `negated`, \"none\")."))
          .field("negated", with_default(with_description(boolean_schema(),
                                                          "True for `not_called` (the eval required absence)."),
                                         false))
          .description(
              "The deterministic `called`/`not_called` verdict: how many observed calls\n"
              "matched, against what expectation."),
      "kind", "calls", "CallsDetail");
  return tagged_choice_schema(
      "The kind-specific detail of an eval outcome, for reporting.\n"
      "\n"
      "The variant titles name the generated SDK model for each union arm, so keep\n"
      "them stable: they are part of the SDK API surface.",
      {std::move(boolean), std::move(numeric), std::move(calls)});
}

Json eval_outcome_schema(SchemaGenerator& gen) {
  return RecordSchema()
      .required_field("label", with_description(string_schema(), "The eval's label (name or criterion)."))
      .required_field("passed", with_description(boolean_schema(), "Whether the eval passed."))
      .required_field("detail", with_description(gen.ref(kEvalDetailSchema), "Kind-specific verdict detail."))
      .required_field("reason", with_description(string_schema(), "The judge's stated reason."))
      .description("The result of running one eval against a transcript.")
      .build();
}

}  // namespace trovant
