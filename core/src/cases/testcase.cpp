/*
 * Reads test cases from YAML case-file text or from JSON values, finds case files on disk,
 * completes each case and checks it. The YAML and JSON readers share one record description,
 * test_case_record, and differ only in the ReadContext flavour, so field names, required fields
 * and error texts agree across both inputs. Loading always runs read, then finish_case, then
 * validate_case: a missing name is filled during completion, and every check message quotes that
 * name. expand_case_path only lists candidate paths; load_case_file decides whether a path holds a
 * readable case.
 */
#include "cases/testcase.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/path_name.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "format/yaml.hpp"

namespace trovant {

namespace fs = std::filesystem;

namespace {

// Passes "path string" as the expected-type label, so a JSON integer reports "expected path
// string"; a read error passes through unchanged, and the text becomes a path with no further
// checks.
Read<fs::path> path_text(const NodePtr& n, ReadContext c) {
  auto s = read_string(n, c, "path string");
  if (!s) return std::unexpected(std::move(s.error()));
  return fs::path(std::move(*s));
}

// Case files are read as direct YAML mappings; --case-json values use the JSON flavour, which also
// accepts a record's positional array form.
constexpr ReadContext kYaml{Flavour::YamlDirect};
constexpr ReadContext kJson{Flavour::JsonValue};

}  // namespace

// ---- descriptions and readers -----------------------------------------------------

const RecordSpec<SimulatedUser>& simulated_user_record() {
  // Built once on first call and returned by reference for the rest of the program. The field
  // order fixes the positional form, so ["p","d",4] fills persona, done_when and max_turns.
  static const RecordSpec<SimulatedUser> spec{
      .name = "SimulatedUser",
      .fields =
          {
              field("persona", &SimulatedUser::persona)
                  .required()
                  .describe("Instructions describing how the simulated user should behave."),
              field("done_when", &SimulatedUser::done_when)
                  .describe("A plain-English condition; when the judge decides it holds, the\n"
                            "conversation ends. Optional \u2014 without it the run ends at `max_turns` or\n"
                            "when the skill reports itself done."),
              field("max_turns", &SimulatedUser::max_turns)
                  .describe("Per-case override of the global assistant-turn cap."),
          },
      .description =
          "The simulated-user block that turns a single-turn case into a multi-turn one.\n"
          "When present, after each assistant turn the runner asks the provider to play\n"
          "the user (guided by `persona`) until `done_when` holds or `max_turns` is hit.",
  };
  return spec;
}

// Field order fixes the seven-element positional form and the order in which "unknown field"
// errors list names. Required fields give "missing field" errors; `name` may be absent and stays
// empty until finish_case fills it. An empty `evals` list still reads, and validate_case rejects
// it.
const RecordSpec<TestCase>& test_case_record() {
  // The reader's defaults (`name`, `mocks`, `spy`) are not shown: the schema
  // describes the minimal canonical form that SDK case builders emit.
  static const RecordSpec<TestCase> spec{
      .name = "TestCase",
      .fields =
          {
              field("name", &TestCase::name)
                  .describe("Human-readable name (defaults to the file stem when loaded from a file)."),
              field("skill", &TestCase::skill, ValueReader<fs::path>(path_text))
                  .required()
                  .schema_as(string_schema)
                  .describe("Path to the skill directory under test, relative to the test-case file."),
              field("input", &TestCase::input)
                  .required()
                  .describe("The initial data/prompt handed to the skill as the first user message."),
              field("user", &TestCase::user).describe("Present for multi-turn cases; absent for single-turn."),
              field("mocks", &TestCase::mocks)
                  .describe("Mock/spy declarations for this case: a declaration with a `stub`/`deny`/\n"
                            "`rewrite` action intercepts matching tool calls; one without observes\n"
                            "only. `called`/`not_called` evals reference these by `name`."),
              field("spy", &TestCase::spy)
                  .describe("Record every tool call through the mock/spy channel even with no\n"
                            "`mocks` declared, so code-level consumers (the SDKs' spies) get records.\n"
                            "Implied whenever `mocks` is non-empty."),
              field("evals", &TestCase::evals)
                  .required()
                  .describe("The evals that decide whether this case passes. Must be non-empty."),
          },
      .description =
          "One test case.\n"
          "\n"
          "This type is the source of truth for the **input contract**\n"
          "(`schemas/case.schema.json`): the shape a `--case-json` payload \u2014 and the\n"
          "SDKs' generated case models \u2014 must have. Serialization skips\n"
          "absent/default fields so the canonical JSON form is minimal; the SDK case\n"
          "builders emit that same form.",
  };
  return spec;
}

// Any parse error, including text with more than one document, is returned as is. Empty text or a
// bare null reads as a case with no fields, so the reader reports the first missing required
// field, `skill`.
Read<TestCase> test_case_from_yaml(std::string_view text) {
  auto doc = parse_yaml(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_test_case_yaml(*doc);
}
Read<TestCase> read_test_case_yaml(const NodePtr& node) { return read_record(node, kYaml, test_case_record()); }
Read<SimulatedUser> read_simulated_user_yaml(const NodePtr& node) { return Wire<SimulatedUser>::read(node, kYaml); }

// The JSON tree is turned into the same node form YAML yields, so one record reader serves both
// inputs; an array here is read as the positional form.
Read<TestCase> test_case_from_value(const Json& value) {
  return read_record(node_from_json(value), kJson, test_case_record());
}
Read<SimulatedUser> simulated_user_from_value(const Json& value) {
  return Wire<SimulatedUser>::read(node_from_json(value), kJson);
}
// Each element is read as a whole TestCase, object or positional array; the first failing element
// ends the list, and its error carries no element index.
Read<std::vector<TestCase>> test_case_list_from_value(const Json& value) {
  static const ValueReader<TestCase> element = [](const NodePtr& n, ReadContext c) {
    return read_record(n, c, test_case_record());
  };
  return read_list<TestCase>(node_from_json(value), kJson, element);
}

// ---- loading ------------------------------------------------------------------

Result<std::vector<fs::path>> expand_case_path(const fs::path& path) {
  // Anything that exists and is not a directory is returned alone, whatever its extension; a FIFO
  // or device passes here and is rejected when load_case_file reads it.
  if (!is_directory_followed(path)) {
    // A FIFO or a device stands for itself too: reading it says what it is.
    if (exists_followed(path)) return std::vector<fs::path>{path};
    return std::unexpected(invalid_definition(fmt::format("path does not exist: {}", path_display(path))));
  }
  // Listing errors land in `ec` instead of being thrown; entries come back sorted by the bytes of
  // their names, so "Z.yaml" precedes "a.yaml".
  std::error_code ec;
  auto kept = list_dir_sorted(
      path,
      [](const fs::path& entry) {
        // Exact, case-sensitive extensions: "a.YAML" is not a case file.
        const auto ext = path_extension(entry);
        // Inside a directory only regular files count after links are followed, so a FIFO named
        // "x.yaml" is skipped, as is "notes.txt", which could still be named directly.
        return ext && (*ext == "yaml" || *ext == "yml") && is_regular_file_followed(entry);
      },
      ec);
  if (ec) return std::unexpected(file_read_error(path, ec.value()));
  // Finding nothing is an error, not an empty run; the message says .yaml even though .yml files
  // also count.
  if (kept.empty()) {
    return std::unexpected(invalid_definition(fmt::format("no .yaml test cases found in {}", path_display(path))));
  }
  return kept;
}

Result<TestCase> load_case_file(const fs::path& path) {
  auto text = read_regular_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto test_case = test_case_from_yaml(*text);
  // Only reading-as-a-record failures are wrapped with the file's path as a YAML error; file read
  // errors above and completion errors below keep their own kind.
  if (!test_case) return std::unexpected(yaml_parse_error(path, std::move(test_case.error())));
  auto stem = path_file_stem(path);
  // The stem is the default name: "login.flow.yaml" gives "login.flow", and ".yaml" gives ".yaml";
  // a missing stem or one that is not valid UTF-8 gives "case".
  const std::string default_name = stem && is_valid_utf8(*stem) ? *stem : "case";
  // A bare file name has no parent, so the empty base leaves a relative skill relative to the
  // working directory.
  return finish_case(std::move(*test_case), path_parent(path).value_or(fs::path()), default_name);
}

Result<std::vector<TestCase>> load_case_json(std::string_view text, const fs::path& base_dir) {
  // Only parse and read errors get the "invalid --case-json" prefix; errors from finish_case are
  // returned as they are and name the case instead.
  auto fail = [](const std::string& message) {
    return std::unexpected(invalid_definition(fmt::format("invalid --case-json: {}", message)));
  };
  auto value = parse_json_value(text);
  if (!value) return fail(value.error());
  // A top-level array is always a list of cases, never one case's positional form.
  Read<std::vector<TestCase>> cases = value->is_array() ? test_case_list_from_value(*value) : [&] {
    auto one = test_case_from_value(*value);
    if (!one) return Read<std::vector<TestCase>>(std::unexpected(std::move(one.error())));
    std::vector<TestCase> v;
    v.push_back(std::move(*one));
    return Read<std::vector<TestCase>>(std::move(v));
  }();
  if (!cases) return fail(cases.error());
  std::vector<TestCase> out;
  out.reserve(cases->size());
  for (std::size_t i = 0; i < cases->size(); ++i) {
    // The first case defaults to "case", later ones to their one-based position: indices 1 and 2
    // give "case-2" and "case-3".
    const std::string default_name = i == 0 ? "case" : fmt::format("case-{}", i + 1);
    auto done = finish_case(std::move((*cases)[i]), base_dir, default_name);
    // The first case that fails completion ends the load, and the cases finished before it are
    // dropped.
    if (!done) return std::unexpected(std::move(done.error()));
    out.push_back(std::move(*done));
  }
  return out;
}

Result<TestCase> finish_case(TestCase test_case, const fs::path& base_dir, std::string_view default_name) {
  // Only an exactly empty name is "no name": a blank one is the user's choice.
  if (test_case.name.empty()) test_case.name = std::string(default_name);
  // Joined without normalising: base "cases" with "../skills/demo" gives "cases/../skills/demo".
  // An absolute skill or an empty base leaves the path as written.
  if (!test_case.skill.is_absolute() && !base_dir.empty()) test_case.skill = base_dir / test_case.skill;
  if (auto ok = validate_case(test_case); !ok) return std::unexpected(std::move(ok.error()));
  return test_case;
}

// Checks run in a fixed order, and the first failure is returned: blank input, no evals, each
// eval, each mock, then the user block. A case with blank input and no evals reports only the
// input.
Status validate_case(const TestCase& tc) {
  if (is_blank(tc.input)) {
    return std::unexpected(invalid_definition(fmt::format("test case `{}` has an empty `input`", tc.name)));
  }
  if (tc.evals.empty()) {
    return std::unexpected(invalid_definition(fmt::format("test case `{}` defines no `evals`", tc.name)));
  }
  for (const auto& eval : tc.evals) {
    if (auto ok = validate_eval(eval); !ok) return ok;
  }
  for (std::size_t i = 0; i < tc.mocks.size(); ++i) {
    const MockDecl& mock = tc.mocks[i];
    // Unnamed mocks are labelled by zero-based index, so the second is "#1"; a mock named "" gets
    // an empty label, and validate_mock_decl reports the empty name.
    const std::string label = mock.name ? *mock.name : fmt::format("#{}", i);
    if (auto ok = validate_mock_decl(fmt::format("test case `{}`, mock `{}`", tc.name, label), mock); !ok) {
      return ok;
    }
  }
  // The user block is checked only when present, and `done_when` is never checked, so a blank one
  // is accepted.
  if (tc.user) {
    if (is_blank(tc.user->persona)) {
      return std::unexpected(
          invalid_definition(fmt::format("test case `{}` has a `user` block with an empty `persona`", tc.name)));
    }
    if (tc.user->max_turns && *tc.user->max_turns == 0) {
      return std::unexpected(invalid_definition(fmt::format("test case `{}` sets `user.max_turns` to 0", tc.name)));
    }
  }
  return {};
}

}  // namespace trovant
