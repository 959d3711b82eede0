// JSON Schemas of the test case, the conversation records and the provider
// failure kinds. SDKs generate their case, transcript and error models from
// these bodies, so every description text here is part of the contract.
// Each type is a named schema, placed once under "definitions" and referred
// to everywhere else.
#pragma once

#include "format/json.hpp"
#include "format/schema.hpp"

namespace trovant {

// Bodies, in the form SchemaGenerator::ref builds them on first use.
Json test_case_schema(SchemaGenerator& gen);
Json simulated_user_schema(SchemaGenerator& gen);
Json role_schema(SchemaGenerator& gen);
Json tool_event_schema(SchemaGenerator& gen);
Json message_schema(SchemaGenerator& gen);
Json transcript_schema(SchemaGenerator& gen);
Json provider_error_kind_schema(SchemaGenerator& gen);

inline constexpr NamedSchema kTestCaseSchema{"TestCase", "trovant_core::testcase::TestCase", test_case_schema};
inline constexpr NamedSchema kSimulatedUserSchema{"SimulatedUser", "trovant_core::testcase::SimulatedUser",
                                                  simulated_user_schema};
inline constexpr NamedSchema kRoleSchema{"Role", "trovant_core::conversation::Role", role_schema};
inline constexpr NamedSchema kToolEventSchema{"ToolEvent", "trovant_core::conversation::ToolEvent",
                                              tool_event_schema};
inline constexpr NamedSchema kMessageSchema{"Message", "trovant_core::conversation::Message", message_schema};
inline constexpr NamedSchema kTranscriptSchema{"Transcript", "trovant_core::conversation::Transcript",
                                               transcript_schema};
inline constexpr NamedSchema kProviderErrorKindSchema{"ProviderErrorKind", "trovant_core::error::ProviderErrorKind",
                                                      provider_error_kind_schema};

}  // namespace trovant
