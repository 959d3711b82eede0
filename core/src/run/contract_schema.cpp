/*
 * Builds the JSON schema bodies for the report-side records from their descriptions and assembles
 * a root document for each public contract. Each root starts from a new SchemaGenerator, so its
 * definitions hold only the types it reaches. contract_schema_text picks the document for a
 * contract, prints it and appends one line feed.
 */
#include "run/contract_schema.hpp"

#include <utility>

#include "cases/testcase_schema.hpp"
#include "config/config_schema.hpp"
#include "evals/eval_schema.hpp"
#include "mocks/mock_schema.hpp"
#include "run/report.hpp"
#include "transcript/usage.hpp"

namespace trovant {

Json case_run_schema(SchemaGenerator& gen) { return record_schema(case_run_record(), gen); }
Json summary_schema(SchemaGenerator& gen) { return record_schema(summary_record(), gen); }
Json report_schema(SchemaGenerator& gen) { return record_schema(report_record(), gen); }
Json validation_finding_schema(SchemaGenerator& gen) { return record_schema(validation_finding_record(), gen); }
Json validation_report_schema(SchemaGenerator& gen) { return record_schema(validation_report_record(), gen); }
// The enum body comes from its value list alone and references no other type, so the generator is
// unused.
Json error_code_schema(SchemaGenerator&) { return enum_schema(error_code_values()); }
Json report_error_schema(SchemaGenerator& gen) { return record_schema(report_error_record(), gen); }

namespace {

// A root document built with a fresh generator, so its "definitions" hold
// exactly the types this contract reaches.
Json root_of(const NamedSchema& type) {
  SchemaGenerator gen;
  Json body = type.body(gen);
  return gen.root_document(type.name, std::move(body));
}

}  // namespace

Json report_root_schema() { return root_of(kReportSchema); }
Json validation_report_root_schema() { return root_of(kValidationReportSchema); }
Json test_case_root_schema() { return root_of(kTestCaseSchema); }
Json report_error_root_schema() { return root_of(kReportErrorSchema); }

std::string contract_schema_text(ContractSchema contract) {
  switch (contract) {
    // The configuration schema goes through json_pretty rather than print_schema, which gives its
    // sorted key order.
    case ContractSchema::config: return json_pretty(config_schema_value()) + "\n";
    case ContractSchema::report: return print_schema(report_root_schema()) + "\n";
    case ContractSchema::validation: return print_schema(validation_report_root_schema()) + "\n";
    case ContractSchema::case_: return print_schema(test_case_root_schema()) + "\n";
    case ContractSchema::error: return print_schema(report_error_root_schema()) + "\n";
  }
  // Reached only for a value outside the listed enumerators, giving an empty string.
  return {};
}

}  // namespace trovant
