/*
 * Builds JSON Schema documents for trovant's machine-readable outputs and its test-case input, and
 * renders whichever one a caller asks for as text. Each *_schema function takes a SchemaGenerator
 * and assembles one record with RecordSchema's chained builder. Other named types are referred to
 * through gen.ref rather than built inline. root_of gives every contract a fresh generator, builds
 * the root type's body with it, then asks the same generator for the whole document.
 * contract_schema_text maps a ContractSchema value to its text; the config contract comes from
 * config_schema_value rather than from this generator path.
 */
#include "contract_schema.hpp"

#include <utility>

#include "config_schema.hpp"
#include "conversation.hpp"
#include "eval_schema.hpp"
#include "mock_calls.hpp"
#include "testcase_schema.hpp"
#include "usage.hpp"

namespace trovant {

// The eight required_field entries are present in every run. usage, mock_calls and history_command
// are added with field and wrapped in nullable, so consumers must accept each of them either
// missing or null.
Json case_run_schema(SchemaGenerator& gen) {
  return RecordSchema()
      .required_field("case", with_description(string_schema(), "The test case name."))
      .required_field("skill", with_description(string_schema(), "Absolute-ish path to the skill that was exercised."))
      .required_field("platform", with_description(string_schema(), "The harness platform this run used."))
      .required_field("model", with_description(string_schema(), "The model this run used."))
      .required_field("passed", with_description(boolean_schema(), "True iff every eval in this run passed."))
      .required_field("turns", with_description(uint_schema(), "Number of assistant turns produced."))
      .required_field("evals", with_description(array_schema(gen.ref(kEvalOutcomeSchema)),
                                                "Per-eval outcomes, in declaration order."))
      .required_field("transcript", with_description(gen.ref(kTranscriptSchema),
                                                     "The full conversation, for debugging and deterministic mix-in "
                                                     "checks."))
      .field("usage", with_description(nullable(gen.ref(kUsageSchema)),
                                       "Aggregated token/cost usage across every provider call in this run\n"
                                       "(skill turns + simulated-user turns + judge calls). Omitted when no\n"
                                       "usage was reported (e.g. the fake provider or a harness that doesn't\n"
                                       "surface usage)."))
      .field("mock_calls", with_description(nullable(array_schema(gen.ref(kMockCallSchema))),
                                            "Every tool call the mock/spy channel observed, in order, with the\n"
                                            "original (pre-rewrite) input and the verdict applied. `null` when the\n"
                                            "channel was off for this run (no `mocks`, no `spy`); an empty array\n"
                                            "means the channel was on and the skill made no tool calls \u2014 SDKs use\n"
                                            "that distinction so a spy on a channel-less run errs instead of reading\n"
                                            "as \"zero calls\"."))
      .field("history_command",
             with_description(nullable(string_schema()),
                              "A ready-to-run command that replays this run's recorded transcript \u2014 e.g.\n"
                              "`velorig history show <name> --history-dir <dir>` \u2014 so a past run can\n"
                              "be reviewed after the fact. Present only when the run was recorded (the\n"
                              "velorig provider with history enabled); `null` for providers/configs\n"
                              "that record no history."))
      .description("The result of running one test case on one (platform, model) pair.")
      .build();
}

// The four counts are required unsigned integers, while usage is optional and nullable, matching
// its description.
Json summary_schema(SchemaGenerator& gen) {
  return RecordSchema()
      .required_field("cases", with_description(uint_schema(), "Distinct test cases represented."))
      .required_field("runs", with_description(uint_schema(), "Total (case \u00d7 platform \u00d7 model) runs."))
      .required_field("passed", with_description(uint_schema(), "Runs that passed."))
      .required_field("failed", with_description(uint_schema(), "Runs that failed."))
      .field("usage", with_description(nullable(gen.ref(kUsageSchema)),
                                       "Aggregated token/cost usage across every run in the report. Omitted\n"
                                       "when no run reported usage."))
      .description("Aggregate pass/fail counts for a report.")
      .build();
}

// The report refers to the summary and case-run types by reference, so their bodies appear once
// among the root document's definitions and are not repeated inline.
Json report_schema(SchemaGenerator& gen) {
  return RecordSchema()
      .required_field("passed", with_description(boolean_schema(), "True iff every run passed."))
      .required_field("summary", with_description(gen.ref(kSummarySchema), "Aggregate counts."))
      .required_field("runs", with_description(array_schema(gen.ref(kCaseRunSchema)), "Every individual run."))
      .description("The top-level report for a `trovant run` invocation.")
      .build();
}

// The generator parameter is unnamed because this record references no other named type; the
// signature still matches the other schema builders.
Json validation_finding_schema(SchemaGenerator&) {
  return RecordSchema()
      .required_field("skill", with_description(string_schema(), "The skill directory the finding is about."))
      .required_field("message", with_description(string_schema(), "What is wrong and how to fix it."))
      .description(
          "One problem found while validating a skill, as serialized in the\n"
          "`trovant validate --format json` output.")
      .build();
}

// The findings items are referenced through kValidationFindingSchema rather than built inline.
Json validation_report_schema(SchemaGenerator& gen) {
  return RecordSchema()
      .required_field("valid", with_description(boolean_schema(), "True iff no findings were produced."))
      .required_field("findings", with_description(array_schema(gen.ref(kValidationFindingSchema)),
                                                   "Every finding, in discovery order."))
      .description("The top-level report for a `trovant validate` invocation.")
      .build();
}

// An enumeration of two string values, each carrying its own description. The descriptions tie
// "usage" to exit 2 and "provider" to exit 3.
Json error_code_schema(SchemaGenerator&) {
  return named_values_schema(
      "Which class of failure a [`ReportError`] describes. Mirrors the process exit\n"
      "code so a JSON consumer gets the same coarse classification as a shell script\n"
      "branching on `$?`.",
      {{"usage",
        "Bad usage or input (exit 2): malformed config/case YAML, a missing file,\n"
        "a semantically invalid test definition."},
       {"provider",
        "A provider/environment failure (exit 3): the harness or judge could not\n"
        "be reached or misbehaved."}});
}

// code and message are required. kind and context are optional and nullable, and kind refers to
// the provider error kind type through gen.ref.
Json report_error_schema(SchemaGenerator& gen) {
  return RecordSchema()
      .required_field("code", with_description(gen.ref(kErrorCodeSchema),
                                               "The coarse failure class, matching the process exit code."))
      .field("kind", with_description(nullable(gen.ref(kProviderErrorKindSchema)),
                                      "The structured provider-failure category, when trovant could classify\n"
                                      "it. Absent for usage errors and for unclassified provider failures."))
      .field("context", with_description(nullable(string_schema()),
                                         "The provider context the failure came from (e.g. `velorig:claude-code`,\n"
                                         "`api-judge`). Absent for usage errors."))
      .required_field("message", with_description(string_schema(),
                                                  "A human-readable description of what went wrong (the same text printed on\n"
                                                  "stderr, minus the suggested-action hint)."))
      .description(
          "A structured error, emitted as the `--format json` / `json-stream` output\n"
          "when a `trovant run` cannot produce a [`Report`].\n"
          "\n"
          "This is the machine-readable counterpart to the human hint the CLI prints on\n"
          "stderr: it rides on stdout so SDK/plugin consumers get the [`ProviderErrorKind`]\n"
          "(and the `code`/`context`) for targeted handling \u2014 retry on\n"
          "[`ProviderErrorKind::Timeout`], fail fast on [`ProviderErrorKind::Auth`] \u2014\n"
          "instead of matching substrings in the message. For `json` the object is\n"
          "emitted bare; for `json-stream` it is the terminal\n"
          "`{\"type\":\"error\",\"error\":{\u2026}}` line.")
      .build();
}

namespace {

// A root document built with a fresh generator, so its "definitions" hold
// exactly the types this contract reaches.
Json root_of(const NamedSchema& type) {
  // A new generator per call keeps the definitions gathered for one contract out of any other.
  SchemaGenerator gen;
  // The body is built before root_document is called, so every reference made while building it is
  // known to the generator when the document is assembled.
  Json body = type.body(gen);
  return gen.root_document(type.name, std::move(body));
}

}  // namespace

// Each wrapper builds its document from scratch on every call; nothing is cached between calls.
Json report_root_schema() { return root_of(kReportSchema); }
Json validation_report_root_schema() { return root_of(kValidationReportSchema); }
Json test_case_root_schema() { return root_of(kTestCaseSchema); }
Json report_error_root_schema() { return root_of(kReportErrorSchema); }

// Every case ends the text with a newline. The config contract is pretty-printed JSON from
// config_schema_value, while the others go through print_schema on a root document.
std::string contract_schema_text(ContractSchema contract) {
  switch (contract) {
    case ContractSchema::config: return json_pretty(config_schema_value()) + "\n";
    case ContractSchema::report: return print_schema(report_root_schema()) + "\n";
    case ContractSchema::validation: return print_schema(validation_report_root_schema()) + "\n";
    case ContractSchema::case_: return print_schema(test_case_root_schema()) + "\n";
    case ContractSchema::error: return print_schema(report_error_root_schema()) + "\n";
  }
  // Reached only for a value outside the listed cases, which yields an empty string.
  return {};
}

}  // namespace trovant
