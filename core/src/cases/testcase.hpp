// Test cases: the records, their reading from YAML case files and from
// --case-json documents, finding case files, completing a case (default name,
// skill path) and the checks that run before anything else does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cases/testcase_schema.hpp"
#include "evals/eval.hpp"
#include "format/json.hpp"
#include "format/node.hpp"
#include "format/record.hpp"
#include "mocks/mock.hpp"

namespace trovant {

struct SimulatedUser {
  std::string persona;
  std::optional<std::string> done_when;
  std::optional<std::uint32_t> max_turns;  // cap on assistant turns
  bool operator==(const SimulatedUser&) const = default;
};

struct TestCase {
  std::string name;             // empty: no name given
  std::filesystem::path skill;  // as written, until completed
  std::string input;            // the first user message
  std::optional<SimulatedUser> user;
  std::vector<MockDecl> mocks;
  bool spy = false;
  std::vector<Eval> evals;
};

// ---- descriptions and readers -----------------------------------------------------
// Closed records, read from direct YAML (case files) or JSON values
// (--case-json, with the positional array forms); never written.
const RecordSpec<TestCase>& test_case_record();
const RecordSpec<SimulatedUser>& simulated_user_record();
template <>
struct Wire<SimulatedUser> : RecordWire<SimulatedUser, simulated_user_record, kSimulatedUserSchema> {};

// A case file's text as exactly one YAML document.
Read<TestCase> test_case_from_yaml(std::string_view text);
Read<TestCase> read_test_case_yaml(const NodePtr& node);
Read<SimulatedUser> read_simulated_user_yaml(const NodePtr& node);

Read<TestCase> test_case_from_value(const Json& value);
Read<SimulatedUser> simulated_user_from_value(const Json& value);
// A JSON array of cases; the first failing element ends it.
Read<std::vector<TestCase>> test_case_list_from_value(const Json& value);

// ---- loading ------------------------------------------------------------------
// A case file named directly, or a directory's .yaml and .yml files in byte
// order of their names.
Result<std::vector<std::filesystem::path>> expand_case_path(const std::filesystem::path& path);
// One YAML case file, completed and checked.
Result<TestCase> load_case_file(const std::filesystem::path& path);
// A --case-json document: one case or an array of cases; relative skills are
// resolved against `base_dir` (the working directory).
Result<std::vector<TestCase>> load_case_json(std::string_view text, const std::filesystem::path& base_dir);
// Default name for an empty one, skill resolved against `base_dir`, then checked.
Result<TestCase> finish_case(TestCase test_case, const std::filesystem::path& base_dir, std::string_view default_name);
Status validate_case(const TestCase& test_case);

}  // namespace trovant
