/*
 * Builds the JSON Schema bodies for the test case, the simulated user and the provider failure
 * kinds. The first two come from the same record specs the readers use, so the schema's field
 * names, required fields and descriptions cannot drift from what the readers accept.
 */
#include "cases/testcase_schema.hpp"

#include "cases/testcase.hpp"
#include "evals/eval_schema.hpp"
#include "mocks/mock_schema.hpp"

namespace trovant {

// record_schema walks test_case_record; `skill` appears as a plain string because of its schema_as
// override.
Json test_case_schema(SchemaGenerator& gen) { return record_schema(test_case_record(), gen); }
Json simulated_user_schema(SchemaGenerator& gen) { return record_schema(simulated_user_record(), gen); }

// A closed set of string values, each with its own description; these strings and texts go
// verbatim into the schema from which consumers generate their types, so changing one changes that
// contract.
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
