/*
 * Builds the JSON Schema body of each type in the mock declaration family. Each builder takes a
 * SchemaGenerator so that references to other named schemas go through gen.ref rather than being
 * inlined. Every record here is closed, so unknown keys fail, and most optional members are
 * nullable. Alternatives between a bare string and a map are untagged choices. The description
 * strings are user-facing text carried into the generated schema, so editing them changes the
 * published document.
 */
#include "mocks/mock_schema.hpp"

namespace trovant {

namespace {
// Shared by the bare-string alternatives of StubSpec and StubResponse, so both describe the
// shorthand alike.
constexpr std::string_view kTextShorthand = "Bare-string shorthand: the canned stdout, exit code 0.";
}  // namespace

// `match` is the only required field. stub, deny and rewrite are each nullable, so the schema does
// not express the "at most one" rule stated in the description; validate_mock_decl reports that
// instead.
Json mock_decl_schema(SchemaGenerator& gen) {
  return RecordSchema()
      .closed()
      .field("name", with_description(nullable(string_schema()),
                                      "Name evals (`type: called` / `not_called`) reference this declaration\n"
                                      "by. Optional; unnamed declarations get a positional fallback\n"
                                      "(`mock_<i>` / `spy_<i>`) used in reports and error messages."))
      .required_field("match", gen.ref(kMockMatchSchema))
      .field("stub", with_description(nullable(gen.ref(kStubSpecSchema)),
                                      "Fake a shell call's result: the real command never runs and the model\n"
                                      "receives this output as the tool's genuine result."))
      .field("deny", with_description(nullable(gen.ref(kDenySpecSchema)),
                                      "Block the call; the model reads the message as the tool's feedback."))
      .field("rewrite", with_description(nullable(any_schema()),
                                         "Substitute raw input fields (a JSON object) \u2014 the low-level escape\n"
                                         "hatch, and the way to mock file reads (rewrite `file_path` to a\n"
                                         "fixture).\n"
                                         "Arbitrary JSON is needed because each harness owns its tool input shape;\n"
                                         "mock semantic validation checks whether the supplied rewrite is supported."))
      .description(
          "One mock or spy declaration \u2014 an entry of a test case's `mocks:` block, of\n"
          "the CLI's `--mocks` file, or synthesized by an SDK. Exactly one of `stub` /\n"
          "`deny` / `rewrite` makes it a **mock** (the call is intercepted); none makes\n"
          "it a **spy** (observed only, matched locally against the returned records).")
      .build();
}

// All four criteria are optional here. The at-least-one rule in the description is left to
// validation. `input` is a map of FieldPredicate references and, unlike the others, is not
// nullable.
Json mock_match_schema(SchemaGenerator& gen) {
  return RecordSchema()
      .closed()
      .field("tool", with_description(nullable(string_schema()),
                                      "Case-insensitive exact match on the tool name. Tool names are\n"
                                      "per-harness (`Bash` on claude-code, `bash` on opencode/crush), so\n"
                                      "cross-harness matchers usually prefer `contains`/`pattern`/`input`."))
      .field("contains", with_description(nullable(string_schema()),
                                          "Substring match over the raw hook event JSON (the tool name and its\n"
                                          "input always serialize into it). Note the haystack is JSON: quotes and\n"
                                          "backslashes inside tool input appear escaped."))
      .field("pattern", with_description(nullable(string_schema()),
                                         "Unanchored regex over the same haystack as `contains`, for non-exact\n"
                                         "needles like `git push( --force)?`. Linear-time engine (no lookarounds)."))
      .field("input", with_description(map_schema(gen.ref(kFieldPredicateSchema)),
                                       "Per-field predicates on the tool's input: the key is the argument name\n"
                                       "(`command`, `file_path`, \u2026), and every listed field must match (a field\n"
                                       "absent from the call fails the matcher). Non-string fields are compared\n"
                                       "against their compact JSON form."))
      .description(
          "What a mock/spy declaration matches on. At least one criterion is required;\n"
          "every given criterion must hold (AND).")
      .build();
}

// An untagged choice of a bare string or the FieldPredicateSpec record, the two shapes the
// predicate reader accepts.
Json field_predicate_schema(SchemaGenerator& gen) {
  return untagged_choice_schema(
      "A predicate on one tool-input field. Written in YAML either as a bare\n"
      "string (exact equality) or as a map with any of `equals` / `contains` /\n"
      "`pattern` (all given forms must hold).\n"
      "\n"
      "The map form refuses unknown keys, so a typo'd key\n"
      "inside a predicate is a loud parse error, never silently dropped.",
      {with_description(string_schema(), "Bare-string shorthand: the field must equal this exactly."),
       with_description(gen.ref(kFieldPredicateSpecSchema), "The explicit form; every given key must hold.")});
}

// The generator goes unused: this record refers to no other named schema.
Json field_predicate_spec_schema(SchemaGenerator&) {
  return RecordSchema()
      .closed()
      .field("equals", nullable(string_schema()))
      .field("contains", nullable(string_schema()))
      .field("pattern",
             with_description(nullable(string_schema()), "Unanchored regex (linear-time; same engine velorig uses)."))
      .description("The explicit form of a [`FieldPredicate`]; every given key must hold.")
      .build();
}

// The schema demands minItems 1 for a sequence. The reader still accepts an empty one, which
// validation then refuses.
Json stub_spec_schema(SchemaGenerator& gen) {
  Json text = with_description(string_schema(), kTextShorthand);
  Json full = gen.ref(kStubOutputSchema);
  Json sequence = with_description(with_keyword(array_schema(gen.ref(kStubResponseSchema)), "minItems", 1),
                                   "Ordered responses for successive intercepted calls; the last repeats.");
  // Alternatives in order: text, full output map, sequence.
  return untagged_choice_schema(
      "A `stub` action: fake a shell call's result by declaring only the output.\n"
      "Written as a bare string (the output), a map with `output` + `exit_code`,\n"
      "or a non-empty sequence of those two forms: the *n*-th call the mock\n"
      "intercepts within one skill run gets the *n*-th item, and every call after\n"
      "the last item gets the last item again. A typo'd key inside the map form is\n"
      "a loud parse error (deny on the inner struct), never a silently-applied\n"
      "default exit code.",
      {std::move(text), std::move(full), std::move(sequence)});
}

Json stub_response_schema(SchemaGenerator& gen) {
  return untagged_choice_schema(
      "One canned response: a bare string (the output, exit code 0) or a map with\n"
      "`output` + `exit_code`. Both a single `stub` and each item of a `stub`\n"
      "sequence take this shape.",
      {with_description(string_schema(), kTextShorthand), gen.ref(kStubOutputSchema)});
}

// exit_code is a 32-bit integer with a default of 0, the range the readers enforce.
Json stub_output_schema(SchemaGenerator&) {
  return RecordSchema()
      .closed()
      .required_field("output", string_schema())
      .field("exit_code",
             with_default(with_description(int32_schema(), "Non-zero fakes a failing command. Default 0."), 0))
      .description("The explicit form of a [`StubSpec`]: the canned output plus an exit code.")
      .build();
}

// Either the bare message string or a reference to the DenyMessage record.
Json deny_spec_schema(SchemaGenerator& gen) {
  return untagged_choice_schema(
      "A `deny` action: block the call with a model-visible message. Written as a\n"
      "bare string (the message) or a map with `message`.",
      {string_schema(), gen.ref(kDenyMessageSchema)});
}

// Unused generator: the single required field is a plain string.
Json deny_message_schema(SchemaGenerator&) {
  return RecordSchema()
      .closed()
      .required_field("message", string_schema())
      .description("The explicit form of a [`DenySpec`]: the model-visible message.")
      .build();
}

}  // namespace trovant
