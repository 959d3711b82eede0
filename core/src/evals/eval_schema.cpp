/*
 * Builds the JSON Schema bodies for comparators, evals and eval reports by handing each record's
 * description to the shared enum, tagged or record schema builder.
 */
#include "evals/eval_schema.hpp"

#include <string_view>
#include <utility>

#include "evals/eval.hpp"
#include "evals/scoring.hpp"
#include "mocks/mock_schema.hpp"

namespace trovant {

Json comparator_schema(SchemaGenerator&) { return enum_schema(comparator_values()); }
Json eval_schema(SchemaGenerator& gen) { return tagged_schema(eval_choice(), gen); }
Json eval_detail_schema(SchemaGenerator& gen) { return tagged_schema(eval_detail_choice(), gen); }
Json eval_outcome_schema(SchemaGenerator& gen) { return record_schema(eval_outcome_record(), gen); }

}  // namespace trovant
