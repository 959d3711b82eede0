// The contract schemas that `trovant schema` prints: the run report, the
// validation report, the test case and the structured error (each a root
// document built with a fresh generator), plus the configuration schema, and
// their printed text. SDKs generate their models from these documents.
#pragma once

#include <cstdint>
#include <string>

#include "format/json.hpp"
#include "format/schema.hpp"

namespace trovant {

// Bodies of the report-side records, in the form SchemaGenerator::ref builds
// them on first use, derived from the records' descriptions (report.hpp).
Json case_run_schema(SchemaGenerator& gen);
Json summary_schema(SchemaGenerator& gen);
Json report_schema(SchemaGenerator& gen);
Json validation_finding_schema(SchemaGenerator& gen);
Json validation_report_schema(SchemaGenerator& gen);
Json error_code_schema(SchemaGenerator& gen);
Json report_error_schema(SchemaGenerator& gen);

inline constexpr NamedSchema kCaseRunSchema{"CaseRun", "trovant_core::report::CaseRun", case_run_schema};
inline constexpr NamedSchema kSummarySchema{"Summary", "trovant_core::report::Summary", summary_schema};
inline constexpr NamedSchema kReportSchema{"Report", "trovant_core::report::Report", report_schema};
inline constexpr NamedSchema kValidationFindingSchema{"ValidationFinding", "trovant_core::report::ValidationFinding",
                                                      validation_finding_schema};
inline constexpr NamedSchema kValidationReportSchema{"ValidationReport", "trovant_core::report::ValidationReport",
                                                     validation_report_schema};
inline constexpr NamedSchema kErrorCodeSchema{"ErrorCode", "trovant_core::report::ErrorCode", error_code_schema};
inline constexpr NamedSchema kReportErrorSchema{"ReportError", "trovant_core::report::ReportError",
                                                report_error_schema};

// Root documents: the type's body with "title" (its schema name), "$schema"
// and "definitions", after the draft-07 rewrites. None can fail.
Json report_root_schema();
Json validation_report_root_schema();
Json test_case_root_schema();
Json report_error_root_schema();

// The contracts that `trovant schema` names.
enum class ContractSchema : std::uint8_t { config, report, validation, case_, error };

// The text printed for a contract, ending with one "\n": two-space
// indentation, the configuration schema with every key sorted, the others in
// schema key order (see print_schema). Our JSON writer cannot fail.
std::string contract_schema_text(ContractSchema contract);

}  // namespace trovant
