/*
 * Tests the printed contract schemas against golden files, then checks key order, the set of
 * definitions each root reaches and pinned fields of the report-side records. A final test writes
 * every schema and a set of sample documents into a temporary directory, with a manifest naming
 * each document's schema and whether it must validate. It then runs a Python script over the
 * manifest using the jsonschema package. The samples come from the real readers and writers, so
 * the schemas and the code that reads and writes these documents are checked against each other.
 */
#include "run/contract_schema.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/tempfiles.hpp"
#include "cases/skill.hpp"
#include "cases/testcase.hpp"
#include "format/schema_test_pins.hpp"
#include "format/yaml.hpp"
#include "run/report.hpp"

namespace trovant {
namespace {

using testing_pins::expect_pins;

// Root of the source tree, taken from a compile definition and used to find golden files and
// fixtures.
const std::string kSourceDir = TROVANT_SOURCE_DIR;

// A missing file records a test failure but still returns empty text, so the caller's comparison
// fails too.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << "missing " << path;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Contract {
  const char* name;
  ContractSchema which;
};
// Each name is both the golden file's base name and the schema name in the manifest; "case" maps
// to the case_ enumerator.
constexpr Contract kContracts[] = {{"config", ContractSchema::config},
                                   {"case", ContractSchema::case_},
                                   {"report", ContractSchema::report},
                                   {"validation", ContractSchema::validation},
                                   {"error", ContractSchema::error}};

// ---- the printed documents --------------------------------------------------------

TEST(ContractSchema, PrintedDocumentsMatchTheGoldenFiles) {
  for (const Contract& contract : kContracts) {
    const std::string golden = read_file(kSourceDir + "/tests/fixtures/schema/" + contract.name + ".json");
    // The whole text is compared, trailing line feed included.
    EXPECT_EQ(contract_schema_text(contract.which), golden) << contract.name;
  }
}

TEST(ContractSchema, ConfigIsPrintedWithSortedKeys) {
  const std::string text = contract_schema_text(ContractSchema::config);
  // Sorted at every depth: reading the text back into a generic (sorted)
  // value and printing it again changes nothing.
  EXPECT_EQ(json_pretty(Json::parse(text)) + "\n", text);
  // "definitions" sorts before "description", "title" after "properties".
  EXPECT_LT(text.find("\n  \"definitions\""), text.find("\n  \"description\""));
  EXPECT_GT(text.find("\n  \"title\""), text.find("\n  \"properties\""));
}

TEST(ContractSchema, DefinitionsOfEachContract) {
  struct Case {
    Json doc;
    std::vector<std::string> names;
  };
  // The expected names are sorted and compared in iteration order, so the order of the definitions
  // is pinned as well. The validation report reaches only ValidationFinding, and the error root
  // only its two enums.
  const Case cases[] = {
      {report_root_schema(),
       {"CaseRun", "Comparator", "EvalDetail", "EvalOutcome", "Message", "MockCall", "Role", "Summary", "ToolEvent",
        "Transcript", "Usage"}},
      {validation_report_root_schema(), {"ValidationFinding"}},
      {report_error_root_schema(), {"ErrorCode", "ProviderErrorKind"}},
      {test_case_root_schema(),
       {"Comparator", "DenyMessage", "DenySpec", "Eval", "FieldPredicate", "FieldPredicateSpec", "MockDecl",
        "MockMatch", "SimulatedUser", "StubOutput", "StubResponse", "StubSpec"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const auto& [name, body] : c.doc["definitions"].items()) names.push_back(name);
    EXPECT_EQ(names, c.names) << c.doc["title"];
  }
}

// The printed key order of a root and of its property forms.
TEST(ContractSchema, PrintedKeyOrder) {
  struct Case {
    const char* name;
    std::string printed;
    std::vector<std::string> keys;  // the object's keys as printed, in order
  };
  auto keys_of = [](const std::string& text) {
    // Keys of the outermost object only: lines indented by exactly two spaces.
    std::vector<std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Deeper lines start with four spaces, so their third character is a space and they do not
      // match. For example, `  "title": "Report",` yields "title"; the size check makes sure a
      // character follows the opening quote.
      if (line.size() > 3 && line.starts_with("  \"")) keys.push_back(line.substr(3, line.find('"', 3) - 3));
    }
    return keys;
  };
  const Json report = report_root_schema();
  const Json& run = report["definitions"]["CaseRun"]["properties"];
  // Optional records are wrapped in anyOf with null, optional lists and text widen their type, and
  // a required record reference is an allOf holding one $ref beside its description.
  const Case cases[] = {
      {"report root",
       print_schema(report),
       {"$schema", "title", "description", "type", "properties", "required", "definitions"}},
      {"summary reference", print_schema(report["properties"]["summary"]), {"description", "allOf"}},
      {"optional record", print_schema(run["usage"]), {"description", "anyOf"}},
      {"optional list", print_schema(run["mock_calls"]), {"description", "type", "items"}},
      {"optional text", print_schema(run["history_command"]), {"description", "type"}},
      {"count", print_schema(run["turns"]), {"description", "type", "format", "minimum"}},
      {"error code value",
       print_schema(report_error_root_schema()["definitions"]["ErrorCode"]["oneOf"][0]),
       {"description", "type", "const"}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_of(c.printed), c.keys) << c.name;
  // required keeps the field order passed, summary, runs, while the checks below show properties
  // printed as passed, runs, summary.
  expect_pins(report, {{"/required", R"(["passed","summary","runs"])"}});
  const std::string text = print_schema(report);
  EXPECT_LT(text.find("\"passed\": {"), text.find("\"runs\": {"));
  EXPECT_LT(text.find("\"runs\": {"), text.find("\"summary\": {"));
}

TEST(ContractSchema, ReportSideRecords) {
  const Json report = report_root_schema();
  expect_pins(report,
              {
                  {"/definitions/CaseRun/required",
                   R"(["case","skill","platform","model","passed","turns","evals","transcript"])"},
                  {"/definitions/CaseRun/properties/mock_calls/type", R"(["array","null"])"},
                  {"/definitions/CaseRun/properties/transcript/allOf", R"([{"$ref":"#/definitions/Transcript"}])"},
                  {"/definitions/Summary/required", R"(["cases","runs","passed","failed"])"},
              });
  // Report-side records never close their objects with additionalProperties, unlike the TestCase
  // root.
  for (const auto& [name, body] : report["definitions"].items()) {
    if (body.contains("properties")) {
      EXPECT_FALSE(body.contains("additionalProperties")) << name;
    }
  }
  const Json error = report_error_root_schema();
  expect_pins(error, {
                         {"/required", R"(["code","message"])"},
                         {"/properties/kind/anyOf", R"([{"$ref":"#/definitions/ProviderErrorKind"},{"type":"null"}])"},
                         {"/definitions/ErrorCode/oneOf/1/const", R"("provider")"},
                     });
  const std::string description = error["description"];
  EXPECT_TRUE(description.ends_with("the terminal\n`{\"type\":\"error\",\"error\":{\u2026}}` line."));
  expect_pins(validation_report_root_schema(),
              {
                  {"/required", R"(["valid","findings"])"},
                  {"/definitions/ValidationFinding/required", R"(["skill","message"])"},
              });
}

// ---- an independent validator -------------------------------------------------------

bool python_jsonschema_available() {
  // The probe only imports the package; a failed launch or a nonzero exit means the validator test
  // is skipped.
  auto probe = run_process({"python3", "-c", "import jsonschema"}, "");
  return probe && probe->status.exited && probe->status.code == 0;
}

// Collects schemas and instances in one directory. The manifest maps each schema name to its file
// and lists each instance with its schema, its file name and whether it must validate.
class ManifestWriter {
 public:
  explicit ManifestWriter(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void schema(const std::string& name, const std::string& text) {
    write(name + ".schema.json", text);
    schemas_[name] = name + ".schema.json";
  }
  void instance(const std::string& schema, const std::string& file, const std::string& text, bool valid = true) {
    write(file, text);
    instances_.push_back(Json{{"schema", schema}, {"file", file}, {"valid", valid}});
  }
  std::filesystem::path finish() {
    // The manifest is written once from what was collected, so this must come after every schema
    // and instance call.
    write("manifest.json", Json{{"schemas", schemas_}, {"instances", instances_}}.dump(2));
    return dir_ / "manifest.json";
  }

 private:
  void write(const std::string& file, const std::string& text) {
    std::ofstream out(dir_ / file, std::ios::binary);
    out << text;
    // ASSERT_TRUE here returns only from this helper, not from the test, though the failure is
    // still recorded.
    ASSERT_TRUE(out.good()) << file;
  }
  std::filesystem::path dir_;
  Json schemas_ = Json::object();
  Json instances_ = Json::array();
};

// A --case-json payload that uses every eval kind and every mock shape.
constexpr const char* kFullCase = R"({
  "name": "full",
  "skill": "skills/demo",
  "input": "Deploy the site",
  "user": {"persona": "A busy operator", "done_when": null, "max_turns": 4},
  "mocks": [
    {"name": "push", "match": {"tool": "bash", "input": {"command": "git push", "cwd": {"contains": "site"}}},
     "stub": ["pushed", {"output": "rejected", "exit_code": 1}]},
    {"match": {"pattern": "rm -rf"}, "deny": {"message": "not here"}},
    {"match": {"tool": "Read"}, "rewrite": {"file_path": "/tmp/fixture.txt"}},
    {"name": "net", "match": {"contains": "curl"}, "stub": {"output": "{}", "exit_code": 0}},
    {"name": "watch", "match": {"tool": "Edit"}}
  ],
  "spy": true,
  "evals": [
    {"type": "boolean", "criterion": "It deployed", "expected": false},
    {"type": "numeric", "name": "care", "criterion": "How careful", "min": 0, "max": 10.5, "threshold": 7,
     "comparator": "lt"},
    {"type": "called", "mock": "push", "times": 2, "where": {"command": "git push", "cwd": {"pattern": "^/srv"}}},
    {"type": "not_called", "mock": "net", "where": {"command": {"equals": "curl", "contains": "u"}}}
  ]
})";

// Sets every optional field and uses each eval detail form, so the report instance reaches every
// report definition. The second mock call leaves all its optional fields unset.
CaseRun full_run() {
  CaseRun run;
  run.case_name = "full";
  run.skill = "/work/skills/demo";
  run.platform = "claude-code";
  run.model = "sonnet";
  run.passed = false;
  run.turns = 1;
  run.evals = {
      EvalOutcome{"It deployed", true, BooleanDetail{false, false}, "It did not."},
      EvalOutcome{"care", false, NumericDetail{7.0, 7.0, Comparator::lt}, "Careful enough."},
      EvalOutcome{"called: push", true, CallsDetail{2, 2, false}, "push: 2 calls"},
      EvalOutcome{"not_called: net", true, CallsDetail{0, std::nullopt, true}, ""},
  };
  ToolEvent call{"tool_call", "bash", Json{{"command", "git push"}, {"cwd", "/srv/site"}}, std::nullopt, 0};
  ToolEvent result{"tool_result", std::nullopt, std::nullopt, "pushed", 1};
  run.transcript.messages = {Message{Role::user, "Deploy the site", {}},
                             Message{Role::assistant, "Done.", {call, result}}, Message{Role::system, "framing", {}}};
  run.usage = Usage{120, 30, 0.25};
  run.mock_calls = std::vector<MockCall>{
      MockCall{"bash", Json{{"command", "git push"}}, "stub", 0, "push"},
      MockCall{std::nullopt, std::nullopt, "allow", std::nullopt, std::nullopt},
  };
  run.history_command = "velorig history show run-1 --history-dir /tmp/h";
  return run;
}

// An empty model with no usage and no history command checks the minimal run form, while the empty
// call list still writes mock_calls as [].
CaseRun bare_run() {
  CaseRun run;
  run.case_name = "bare";
  run.skill = "/work/skills/demo";
  run.platform = "codex";
  run.model = "";
  run.passed = true;
  run.mock_calls = std::vector<MockCall>{};  // the channel was on, no calls
  return run;
}

TEST(ContractSchema, OutputsValidateWithAnIndependentValidator) {
  if (!python_jsonschema_available()) GTEST_SKIP() << "python3 with jsonschema is not installed";
  auto dir = TempDir::create("schema-check");
  ASSERT_TRUE(dir.has_value());
  ManifestWriter manifest(dir->path());
  for (const Contract& contract : kContracts) manifest.schema(contract.name, contract_schema_text(contract.which));

  // Cases: the fixture case file as --case-json, and a payload that the
  // readers accept in full.
  {
    const std::string yaml = read_file(kSourceDir + "/tests/fixtures/cases/load/checkout.yaml");
    auto node = parse_yaml(yaml);
    ASSERT_TRUE(node.has_value()) << node.error();
    auto value = yaml_to_json(**node);
    ASSERT_TRUE(value.has_value()) << value.error();
    ASSERT_TRUE(test_case_from_value(*value).has_value());
    manifest.instance("case", "case-checkout.json", value->dump(2));
  }
  {
    // The payload must load through the real reader before it is offered as an instance that must
    // validate.
    auto loaded = load_case_json(kFullCase, kSourceDir + "/tests/fixtures");
    ASSERT_TRUE(loaded.has_value()) << fmt_core_error(loaded.error());
    manifest.instance("case", "case-full.json", kFullCase);
  }
  {
    // The readers take a comparator's symbol; the contract lists only the words.
    Json symbol = Json::parse(kFullCase);
    symbol["evals"][1]["comparator"] = ">=";
    ASSERT_TRUE(test_case_from_value(symbol).has_value());
    // Marked invalid: the reader takes ">=", but the schema must reject it.
    manifest.instance("case", "case-symbol-comparator.json", symbol.dump(), false);
    // A misspelt key is refused by both.
    Json typo = Json::parse(kFullCase);
    typo["evals"][0]["expcted"] = true;
    // The reader refuses it and it is marked invalid, so both sides must reject the same misspelt
    // key.
    ASSERT_FALSE(test_case_from_value(typo).has_value());
    manifest.instance("case", "case-typo.json", typo.dump(), false);
  }

  // Reports, from the real writers: the indented document and the value the
  // NDJSON result line carries.
  const Report report = build_report({full_run(), bare_run()});
  manifest.instance("report", "report.json", write_report_json(report));
  manifest.instance("report", "report-value.json", report_to_value(report).dump());
  // With no runs the report has passed false and an empty runs list.
  manifest.instance("report", "report-empty.json", write_report_json(build_report({})));

  // Validation reports: real findings, and none.
  auto findings = validate_skill_path(kSourceDir + "/tests/fixtures/skills/folder");
  ASSERT_TRUE(findings.has_value()) << fmt_core_error(findings.error());
  // The fixture must give at least one finding so that the non-empty form gets checked.
  ASSERT_FALSE(findings->empty());
  manifest.instance("validation", "validation.json", write_validation_report_json(build_validation_report(*findings)));
  manifest.instance("validation", "validation-empty.json", write_validation_report_json(build_validation_report({})));

  // Structured errors of each class.
  const CoreError errors[] = {
      provider_error_kind("velorig:claude-code", "timed out after 120s", ProviderErrorKind::timeout),
      provider_error("respond", "provider exited with exit code: 1"),
      file_read_error("cases/missing.yaml", ENOENT),
      invalid_definition("an eval has an empty `criterion`"),
  };
  int n = 0;
  // Each error is written in both the pretty and the compact value form, with files numbered by
  // position.
  for (const CoreError& error : errors) {
    const ReportError structured = report_error_from_core_error(error);
    manifest.instance("error", "error-" + std::to_string(n) + ".json", write_report_error_json(structured));
    manifest.instance("error", "error-value-" + std::to_string(n) + ".json", report_error_to_value(structured).dump());
    ++n;
  }
  // A kind outside ProviderErrorKind's values must be refused.
  manifest.instance("error", "error-unknown-kind.json", R"({"code":"provider","kind":"timed_out","message":"m"})",
                    false);

  const std::filesystem::path manifest_path = manifest.finish();
  auto run = run_process({"python3", kSourceDir + "/tests/e2e/schema_validate.py", manifest_path.string()}, "");
  ASSERT_TRUE(run.has_value());
  // Both a zero exit and a summary line with no failures are required; on a failure the script's
  // output is shown.
  EXPECT_TRUE(run->status.exited && run->status.code == 0) << run->out << run->err.excerpt();
  EXPECT_NE(run->out.find(" passed, 0 failed"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace trovant
