/*
 * Builds the JSON Schema documents for a test case, its simulated-user block and the provider
 * error categories. The two records are closed RecordSchema builds whose fields are marked
 * required or optional and carry descriptions. The test case points at the simulated-user, mock
 * and eval schemas through references taken from the generator rather than inlining them. The
 * error categories come from named_values_schema as a fixed list of string values, each with its
 * own description. Every description string, including its embedded newlines and bracketed type
 * names, is copied into the generated schema text that consumers and generated SDK models see.
 */
#include "testcase_schema.hpp"

#include "eval_schema.hpp"
#include "mock_schema.hpp"

namespace trovant {

// Only skill, input and evals are required; name, user, mocks and spy may be left out. user also
// accepts null, so a single-turn case may either omit it or write null. Because the record is
// closed, a payload key not listed here does not validate, so any new case field must be declared
// here as well.
Json test_case_schema(SchemaGenerator& gen) {
  // The reader's defaults (`name`, `mocks`, `spy`) are not shown: the schema
  // describes the minimal canonical form that SDK case builders emit.
  return RecordSchema()
      .closed()
      .field("name", with_description(string_schema(),
                                      "Human-readable name (defaults to the file stem when loaded from a file)."))
      .required_field("skill", with_description(string_schema(),
                                                "Path to the skill directory under test, relative to the test-case "
                                                "file."))
      .required_field("input", with_description(string_schema(),
                                                "The initial data/prompt handed to the skill as the first user "
                                                "message."))
      .field("user", with_description(nullable(gen.ref(kSimulatedUserSchema)),
                                      "Present for multi-turn cases; absent for single-turn."))
      .field("mocks", with_description(array_schema(gen.ref(kMockDeclSchema)),
                                       "Mock/spy declarations for this case: a declaration with a `stub`/`deny`/\n"
                                       "`rewrite` action intercepts matching tool calls; one without observes\n"
                                       "only. `called`/`not_called` evals reference these by `name`."))
      .field("spy", with_description(boolean_schema(),
                                     "Record every tool call through the mock/spy channel even with no\n"
                                     "`mocks` declared, so code-level consumers (the SDKs' spies) get records.\n"
                                     "Implied whenever `mocks` is non-empty."))
      .required_field("evals", with_description(array_schema(gen.ref(kEvalSchema)),
                                                "The evals that decide whether this case passes. Must be "
                                                "non-empty."))
      .description(
          "One test case.\n"
          "\n"
          "This type is the source of truth for the **input contract**\n"
          "(`schemas/case.schema.json`): the shape a `--case-json` payload \u2014 and the\n"
          "SDKs' generated case models \u2014 must have. Serialization skips\n"
          "absent/default fields so the canonical JSON form is minimal; the SDK case\n"
          "builders emit that same form.")
      .build();
}

// Only persona is required. done_when and max_turns are optional and may be null, and max_turns is
// limited to an unsigned 32-bit integer. The generator parameter goes unnamed because this record
// references no other schema.
Json simulated_user_schema(SchemaGenerator&) {
  return RecordSchema()
      .closed()
      .required_field("persona", with_description(string_schema(),
                                                  "Instructions describing how the simulated user should behave."))
      .field("done_when", with_description(nullable(string_schema()),
                                           "A plain-English condition; when the judge decides it holds, the\n"
                                           "conversation ends. Optional \u2014 without it the run ends at `max_turns` or\n"
                                           "when the skill reports itself done."))
      .field("max_turns", with_description(nullable(uint32_schema()),
                                           "Per-case override of the global assistant-turn cap."))
      .description(
          "The simulated-user block that turns a single-turn case into a multi-turn one.\n"
          "When present, after each assistant turn the runner asks the provider to play\n"
          "the user (guided by `persona`) until `done_when` holds or `max_turns` is hit.")
      .build();
}

// Lists nine categories, from auth through other, with other as the catch-all for failures that
// fit none of the rest. Adding, removing or renaming a value here changes the vocabulary that SDK
// consumers branch on.
Json provider_error_kind_schema(SchemaGenerator&) {
  return named_values_schema(
      "Structured classification of a provider failure.\n"
      "\n"
      "This is the machine-readable category SDK/plugin consumers branch on instead\n"
      "of matching substrings in the human message (the reason this type exists: a\n"
      "timeout is [`ProviderErrorKind::Timeout`], not `message.contains(\"timed\n"
      "out\")`). It is part of the JSON error contract \u2014 it serializes as a\n"
      "snake_case string and is re-exported through every SDK's generated models, so\n"
      "the vocabulary here is the vocabulary consumers see.\n"
      "\n"
      "The set is closed on purpose so the generated SDK types are exhaustive\n"
      "unions; a failure trovant cannot map to a specific category (e.g. a\n"
      "provider or velorig failure label added upstream that this version does\n"
      "not recognize) becomes [`ProviderErrorKind::Other`] rather than a new,\n"
      "unhandled string.",
      {{"auth", "Authentication/authorization failed (missing or rejected credentials)."},
       {"rate_limit", "The provider rate-limited the call; a backoff-and-retry may succeed."},
       {"model_not_found", "The harness/vendor does not recognize the requested model."},
       {"quota", "The account's quota or billing limit is exhausted."},
       {"overloaded", "A transient server-side overload; retried internally where possible."},
       {"timeout", "The call exceeded its deadline (harness `--timeout`, curl `--max-time`)."},
       {"spawn", "The provider process could not be started (binary missing, not runnable)."},
       {"protocol",
        "The provider ran but produced output that violated the protocol\n"
        "(unparseable envelope, missing results, malformed verdict)."},
       {"other",
        "A classified failure that does not map to a more specific category. The\n"
        "human `message` carries the specifics."}});
}

}  // namespace trovant
