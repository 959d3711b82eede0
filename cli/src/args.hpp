// The command line of `trovant`: its definition, the records that parsing
// fills, and our own argument parser with generated help and error texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trovant {

// ---------------------------------------------------------------------------
// Parsed records

// How `run` and `validate` print their result.
enum class OutputFormat {
  human,
  json,
  json_stream,  // spelled `json-stream` on the command line
};

// The contract whose JSON Schema `schema` prints.
enum class SchemaTarget {
  config,
  report,
  validation,
  case_,  // spelled `case` (a C++ keyword)
  error,
};

struct RunArgs {
  std::vector<std::string> settings;
  std::vector<std::filesystem::path> paths;
  std::vector<std::filesystem::path> case_json;
  std::vector<std::string> platforms;
  std::vector<std::string> models;
  std::optional<std::string> provider;
  std::optional<std::string> velorig_bin;
  std::optional<std::string> judge_harness;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> judge_model;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::filesystem::path> mocks;
  bool spy = false;
  OutputFormat format = OutputFormat::human;

  bool operator==(const RunArgs&) const = default;
};

struct ValidateArgs {
  std::vector<std::filesystem::path> paths;
  OutputFormat format = OutputFormat::human;

  bool operator==(const ValidateArgs&) const = default;
};

struct InitArgs {
  std::filesystem::path dir = ".";

  bool operator==(const InitArgs&) const = default;
};

struct SchemaArgs {
  SchemaTarget target = SchemaTarget::config;

  bool operator==(const SchemaArgs&) const = default;
};

// One alternative per subcommand, named by it.
using CliCommand = std::variant<RunArgs, ValidateArgs, InitArgs, SchemaArgs>;

struct Cli {
  std::optional<std::filesystem::path> config;
  CliCommand command;

  bool operator==(const Cli&) const = default;
};

// ---------------------------------------------------------------------------
// The definition handed to the parser

// One accepted name of an enumeration, with the text that help shows for it.
struct PossibleValue {
  std::string name;
  std::string help;
};

PossibleValue output_format_possible_value(OutputFormat value);
PossibleValue schema_target_possible_value(SchemaTarget value);

enum class ArgValueKind {
  none,  // a flag: takes no value
  text,  // must be valid UTF-8, used unchanged
  path,  // taken as the operating system gives it
  u64,   // decimal digits, optional leading "+"
  u32,
  choice,  // one of `possible_values`, spelled exactly
};

struct ArgSpec {
  std::string id;          // the record field it fills
  char short_name = 0;     // 0: none
  std::string long_name;   // empty: positional
  std::string value_name;  // empty for flags
  std::string help;
  ArgValueKind kind = ArgValueKind::text;
  std::vector<PossibleValue> possible_values;
  bool multiple = false;  // repeatable option, or a positional taking many values
  bool required = false;
  std::optional<std::string> default_value;  // shown in help; used when absent
  bool global = false;                       // accepted and listed on every subcommand too

  bool positional() const { return long_name.empty() && short_name == 0; }
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::optional<std::string> version;  // gives the command -V/--version
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;
  bool help_subcommand = false;  // a `help` subcommand naming other subcommands
};

// The whole command line of the program.
CommandSpec build_cli_command();
// Adds the fourteen arguments of `run`, in the order of `RunArgs`.
void augment_run_args(CommandSpec& run);

// ---------------------------------------------------------------------------
// Parsing

enum class CliStream { standard_output, standard_error };

// What decides whether the parser colours its output. Tests fill it by hand;
// main takes it from the process.
struct ColorEnvironment {
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;
  std::optional<std::string> clicolor;
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> term;
  std::optional<std::string> ci;
};

ColorEnvironment color_environment_from_process();
bool use_color(const ColorEnvironment& env, CliStream stream);

enum class CliDisplayKind {
  help,                  // -h, --help or the help subcommand
  version,               // -V, --version
  help_on_no_arguments,  // the program was started without any argument
  error,
};

// Something the parser reports in place of a record: print `text` as is on
// `stream` and end with `exit_code`.
struct CliDisplay {
  CliDisplayKind kind = CliDisplayKind::error;
  CliStream stream = CliStream::standard_error;
  int exit_code = 2;
  std::string text;
};

using ParseOutcome = std::variant<Cli, CliDisplay>;

// `argv` is the process's argument list; its first element is the program's
// own path and is not parsed.
ParseOutcome parse_cli(std::span<const std::string> argv, const ColorEnvironment& env);
ParseOutcome parse_cli(int argc, const char* const* argv, const ColorEnvironment& env);

}  // namespace trovant
