// JSON Schemas of the test case and the provider failure kinds (the
// conversation records describe their own, in conversation.hpp). SDKs
// generate their case and error models from these bodies, so every
// description text here is part of the contract.
// Each type is a named schema, placed once under "definitions" and referred
// to everywhere else.
#pragma once

#include "format/json.hpp"
#include "format/schema.hpp"

namespace trovant {

// Bodies, in the form SchemaGenerator::ref builds them on first use.
Json test_case_schema(SchemaGenerator& gen);
Json simulated_user_schema(SchemaGenerator& gen);
Json provider_error_kind_schema(SchemaGenerator& gen);

inline constexpr NamedSchema kTestCaseSchema{"TestCase", "trovant_core::testcase::TestCase", test_case_schema};
inline constexpr NamedSchema kSimulatedUserSchema{"SimulatedUser", "trovant_core::testcase::SimulatedUser",
                                                  simulated_user_schema};
inline constexpr NamedSchema kProviderErrorKindSchema{"ProviderErrorKind", "trovant_core::error::ProviderErrorKind",
                                                      provider_error_kind_schema};

}  // namespace trovant
