// JSON Schemas of the mock and spy declaration family (the recorded calls
// describe theirs in mock_calls.hpp). Every type here is a named schema: its
// body stands once under "definitions" and each use is a reference, so the
// configuration's `mocks`, a test case's `mocks` and the call evals' `where`
// maps share one definition per type.
#pragma once

#include "format/json.hpp"
#include "format/schema.hpp"

namespace trovant {

// Bodies, in the form SchemaGenerator::ref builds them on first use.
Json mock_decl_schema(SchemaGenerator& gen);
Json mock_match_schema(SchemaGenerator& gen);
Json field_predicate_schema(SchemaGenerator& gen);
Json field_predicate_spec_schema(SchemaGenerator& gen);
Json stub_spec_schema(SchemaGenerator& gen);
Json stub_response_schema(SchemaGenerator& gen);
Json stub_output_schema(SchemaGenerator& gen);
Json deny_spec_schema(SchemaGenerator& gen);
Json deny_message_schema(SchemaGenerator& gen);

inline constexpr NamedSchema kMockDeclSchema{"MockDecl", "trovant_core::mock::MockDecl", mock_decl_schema};
inline constexpr NamedSchema kMockMatchSchema{"MockMatch", "trovant_core::mock::MockMatch", mock_match_schema};
inline constexpr NamedSchema kFieldPredicateSchema{"FieldPredicate", "trovant_core::mock::FieldPredicate",
                                                   field_predicate_schema};
inline constexpr NamedSchema kFieldPredicateSpecSchema{"FieldPredicateSpec", "trovant_core::mock::FieldPredicateSpec",
                                                       field_predicate_spec_schema};
inline constexpr NamedSchema kStubSpecSchema{"StubSpec", "trovant_core::mock::StubSpec", stub_spec_schema};
inline constexpr NamedSchema kStubResponseSchema{"StubResponse", "trovant_core::mock::StubResponse",
                                                 stub_response_schema};
inline constexpr NamedSchema kStubOutputSchema{"StubOutput", "trovant_core::mock::StubOutput", stub_output_schema};
inline constexpr NamedSchema kDenySpecSchema{"DenySpec", "trovant_core::mock::DenySpec", deny_spec_schema};
inline constexpr NamedSchema kDenyMessageSchema{"DenyMessage", "trovant_core::mock::DenyMessage", deny_message_schema};

}  // namespace trovant
