// JSON Schemas of the eval records: `Eval` for the case input, `EvalOutcome`
// with its `EvalDetail` for the report, and the `Comparator` both refer to,
// each derived from its record's description (eval.hpp, scoring.hpp).
// The four eval variant records are written inline as the arms of `Eval`
// (each arm titled with its record's name): a reference would hide the `type`
// tag from the arm's "additionalProperties": false.
#pragma once

#include "format/json.hpp"
#include "format/schema.hpp"

namespace trovant {

// Bodies, in the form SchemaGenerator::ref builds them on first use.
Json comparator_schema(SchemaGenerator& gen);
Json eval_schema(SchemaGenerator& gen);
Json eval_detail_schema(SchemaGenerator& gen);
Json eval_outcome_schema(SchemaGenerator& gen);

inline constexpr NamedSchema kComparatorSchema{"Comparator", "trovant_core::eval::Comparator", comparator_schema};
inline constexpr NamedSchema kEvalSchema{"Eval", "trovant_core::eval::Eval", eval_schema};
inline constexpr NamedSchema kEvalDetailSchema{"EvalDetail", "trovant_core::scoring::EvalDetail", eval_detail_schema};
inline constexpr NamedSchema kEvalOutcomeSchema{"EvalOutcome", "trovant_core::scoring::EvalOutcome",
                                                eval_outcome_schema};

}  // namespace trovant
