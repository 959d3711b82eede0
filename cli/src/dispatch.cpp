/*
 * Turns one command line into an exit code. run_cli guards run_parsed, which parses the arguments,
 * writes any help, version or parse-error text directly, and otherwise visits the parsed
 * subcommand and calls the run, validate, init or schema command. A command that ends in an error
 * hands it to report_command_error, which writes a structured form on standard output for json and
 * json-stream and an "error:" line, plus a hint for provider failures, on standard error. The run
 * command chains choose_config_file, read_mocks_file, resolve_config, build_provider and
 * load_cases in that order and stops at the first error. run_cli and run_parsed share error_format
 * by reference, so an out-of-memory exception caught at the top is still reported in the format
 * the command asked for.
 */
#include "dispatch.hpp"

#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/text_file.hpp"
#include "cases/skill.hpp"
#include "format/node.hpp"
#include "format/record.hpp"
#include "format/yaml.hpp"
#include "provider/api_judge.hpp"
#include "provider/command.hpp"
#include "provider/velorig/velorig.hpp"
#include "run/contract_schema.hpp"
#include "run/report.hpp"
#include "run/runner.hpp"
#include "scaffold.hpp"

namespace trovant {

namespace {

// The outcome of a subcommand that ran to its end: its exit code, or the
// error that ended it.
using Outcome = Result<int>;

// The final output of a command could not be delivered: said on standard
// error, exit 2, never 0 with nothing delivered.
int output_failed(const WriteFailure& failure, CliStreams streams) {
  (void)write_all(streams.err, fmt::format("error: could not write to standard output: {}\n", failure.text()));
  // Exit 2 is shared with parse and configuration errors, so a lost final output can never read as
  // a pass.
  return kExitUsage;
}

// Writes a command's final output to standard output and answers `code`, or
// exit 2 when it could not be delivered.
int deliver(std::string_view text, int code, CliStreams streams) {
  // When the write succeeds, the caller's code passes through unchanged; validation with findings,
  // for example, still exits 1.
  if (auto written = write_all(streams.out, text); !written) return output_failed(written.error(), streams);
  return code;
}

// `what` names the flag in the message: "--mocks" with a missing nope.yaml gives "could not read
// --mocks file `nope.yaml`: No such file or directory (os error 2)". For a FileRead error only its
// source's display text is used as the cause, and any other error is formatted whole. Every
// failure becomes invalid_definition, which exits 2.
Result<std::string> read_named_file(std::string_view what, const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (text) return std::move(*text);
  std::string cause;
  if (const auto* read = std::get_if<CoreError::FileRead>(&text.error().v)) {
    cause = read->source.display();
  } else {
    cause = fmt_core_error(text.error());
  }
  return std::unexpected(
      invalid_definition(fmt::format("could not read {} file `{}`: {}", what, path_display(path), cause)));
}

// The steps run in a fixed order: mocks file, then config (which takes the mocks as overrides),
// then provider, then cases. So a mocks read error is reported before a missing case file, and a
// configuration error before a bad case path.
Outcome run_command(const std::optional<std::filesystem::path>& config_flag, const RunArgs& args, CliStreams streams) {
  std::vector<MockDecl> mocks;
  if (args.mocks) {
    auto read = read_mocks_file(*args.mocks);
    if (!read) return std::unexpected(std::move(read.error()));
    mocks = std::move(*read);
  }
  // config_flag is the global --config; with none, a regular trovant.yaml in the working directory
  // is used if present.
  const auto config_file = choose_config_file(config_flag);
  auto config = resolve_config(config_file, args.settings, run_overrides_from_args(args, std::move(mocks)));
  if (!config) return std::unexpected(std::move(config.error()));

  auto provider = build_provider(*config);
  if (!provider) return std::unexpected(std::move(provider.error()));

  auto cases = load_cases(args);
  if (!cases) return std::unexpected(std::move(cases.error()));

  // The context refers to the provider and the config, both of which live until this function
  // returns.
  const RunContext context{**provider, *config};
  // In json-stream mode run_json_stream writes to standard output itself. A result line it could
  // not write (lost_result) outranks the pass/fail verdict and gives exit 2.
  if (args.format == OutputFormat::json_stream) {
    auto streamed = run_json_stream(context, *cases, streams.out);
    if (!streamed) return std::unexpected(std::move(streamed.error()));
    if (streamed->lost_result) return output_failed(*streamed->lost_result, streams);
    return streamed->failed ? kExitFailed : kExitOk;
  }
  // Every case runs before anything is printed. Since json-stream has already returned, any format
  // other than json gets the human report.
  auto report = run_all_cases_buffered(context, *cases);
  if (!report) return std::unexpected(std::move(report.error()));
  const auto format = args.format == OutputFormat::json ? ReportFormat::json : ReportFormat::human;
  if (auto written = print_run_report(streams.out, *report, format); !written) {
    return output_failed(written.error(), streams);
  }
  return report->passed ? kExitOk : kExitFailed;
}

// Each PATH is validated in argument order. A path that cannot be validated at all ends the
// command as an error with exit 2, while problems inside skills are collected as findings and give
// exit 1.
Outcome validate_command(const ValidateArgs& args, CliStreams streams) {
  std::vector<SkillFinding> findings;
  for (const auto& path : args.paths) {
    auto found = validate_skill_path(path);
    if (!found) return std::unexpected(std::move(found.error()));
    findings.insert(findings.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
  }
  const int code = findings.empty() ? kExitOk : kExitFailed;
  // json and json-stream alike get one JSON report document on standard output, followed by a line
  // feed.
  if (args.format != OutputFormat::human) {
    return deliver(write_validation_report_json(build_validation_report(findings)) + "\n", code, streams);
  }
  // The all-clear line goes to standard output through deliver, so failing to write it gives exit
  // 2.
  if (findings.empty()) return deliver("OK    all skill definitions valid\n", code, streams);
  // Findings go to standard error: one INVALID line each, then a total, so two findings end with
  // "FAIL  2 validation finding(s)".
  std::string text;
  for (const auto& finding : findings) {
    // A finding may quote the skill's own frontmatter.
    text += fmt::format("INVALID  {}: {}\n", escape_for_terminal(path_display(finding.skill)),
                        escape_for_terminal(finding.message));
  }
  text += fmt::format("FAIL  {} validation finding(s)\n", findings.size());
  // Standard error is where failures are told; nothing is left to tell a
  // failure of this write to.
  (void)write_all(streams.err, text);
  // The exit is 1 even if the write to standard error failed.
  return code;
}

// The created paths are printed only after scaffold_project has written them all. An error from
// it, such as a refusal to overwrite, ends the command with exit 2.
Outcome init_command(const InitArgs& args, CliStreams streams) {
  auto written = scaffold_project(args.dir);
  if (!written) return std::unexpected(std::move(written.error()));
  std::string text;
  for (const auto& path : *written) text += fmt::format("created {}\n", path_display(path));
  text +=
      "\n"
      "Next: trovant run cases/example.yaml\n"
      "Try it offline:  trovant run cases/example.yaml --provider trovant-fake-provider\n";
  return deliver(text, kExitOk, streams);
}

// Maps each CLI schema target one to one onto a contract schema. The return after the switch is
// reached only for a value outside the enumerators.
ContractSchema contract_for(SchemaTarget target) {
  switch (target) {
    case SchemaTarget::config: return ContractSchema::config;
    case SchemaTarget::report: return ContractSchema::report;
    case SchemaTarget::validation: return ContractSchema::validation;
    case SchemaTarget::case_: return ContractSchema::case_;
    case SchemaTarget::error: return ContractSchema::error;
  }
  return ContractSchema::config;
}

// No configuration is read, so a broken config file does not stop schema output.
Outcome schema_command(const SchemaArgs& args, CliStreams streams) {
  return deliver(contract_schema_text(contract_for(args.target)), kExitOk, streams);
}

}  // namespace

// An explicit --config is returned as given, without checking that it exists. The fallback is
// looked up relative to the working directory and must be a regular file, so a directory of that
// name, or an error reported through ec, gives none.
std::optional<std::filesystem::path> choose_config_file(const std::optional<std::filesystem::path>& given) {
  if (given) return given;
  std::error_code ec;
  if (std::filesystem::is_regular_file("trovant.yaml", ec)) return std::filesystem::path("trovant.yaml");
  return std::nullopt;
}

// A parse failure and a root that is not a valid declaration list share one message prefix naming
// the file, while a read failure keeps read_named_file's wording. JSON files go through the same
// YAML parser with the YamlDirect flavour.
Result<std::vector<MockDecl>> read_mocks_file(const std::filesystem::path& path) {
  auto text = read_named_file("--mocks", path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto invalid = [&](const std::string& reason) {
    return std::unexpected(invalid_definition(
        fmt::format("--mocks file `{}` is not a valid mock declaration list: {}", path_display(path), reason)));
  };
  auto root = parse_yaml(*text);
  if (!root) return invalid(root.error());
  auto decls = read_mock_decl_list(*root, ReadContext{Flavour::YamlDirect});
  if (!decls) return invalid(decls.error());
  return std::move(*decls);
}

RunOverrides run_overrides_from_args(const RunArgs& args, std::vector<MockDecl> mocks) {
  RunOverrides overrides;
  overrides.platforms = args.platforms;
  overrides.models = args.models;
  if (args.provider) overrides.provider = split_ws(*args.provider);
  overrides.velorig_bin = args.velorig_bin;
  overrides.judge_harness = args.judge_harness;
  overrides.judge_model = args.judge_model;
  overrides.timeout = args.timeout;
  overrides.max_turns = args.max_turns;
  overrides.mocks = std::move(mocks);
  overrides.spy = args.spy;
  return overrides;
}

// A command provider is built when the configuration has a provider command; otherwise the
// provider is built from its velorig settings. A judge block wraps whichever was built and takes
// ownership of it, so the caller holds only the outer provider.
Result<std::unique_ptr<ProviderBackend>> build_provider(const Config& config) {
  std::unique_ptr<ProviderBackend> provider;
  if (const auto* command = config.provider.command()) {
    auto built = new_command_provider(command->command);
    if (!built) return std::unexpected(std::move(built.error()));
    provider = std::make_unique<CommandProvider>(std::move(*built));
  } else {
    provider = std::make_unique<VelorigProvider>(new_velorig_provider(*config.provider.velorig()));
  }
  if (config.judge) {
    provider = std::make_unique<ApiJudgeProvider>(new_api_judge_provider(config.judge->api, std::move(provider)));
  }
  return provider;
}

// Positional PATHs are expanded and loaded first, in argument order, then each --case-json file,
// whose cases are all appended. The first failure stops loading, and the cases loaded so far are
// dropped.
Result<std::vector<TestCase>> load_cases(const RunArgs& args) {
  std::vector<TestCase> cases;
  for (const auto& path : args.paths) {
    auto files = expand_case_path(path);
    if (!files) return std::unexpected(std::move(files.error()));
    for (const auto& file : *files) {
      auto loaded = load_case_file(file);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      cases.push_back(std::move(*loaded));
    }
  }
  for (const auto& path : args.case_json) {
    auto text = read_named_file("--case-json", path);
    if (!text) return std::unexpected(std::move(text.error()));
    // The working directory is passed to load_case_json as the base for relative paths in the
    // JSON. A skill of "skills/greeter" becomes current_path() / "skills/greeter".
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      return std::unexpected(
          invalid_definition(fmt::format("could not resolve the working directory: {}", os_error_text(ec.value()))));
    }
    auto loaded = load_case_json(*text, cwd);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    cases.insert(cases.end(), std::make_move_iterator(loaded->begin()), std::make_move_iterator(loaded->end()));
  }
  // Emptiness is checked only after both sources have been read.
  if (cases.empty()) {
    return std::unexpected(invalid_definition("no test cases given: pass a test-case PATH or --case-json <FILE>"));
  }
  return cases;
}

// An absent kind gets the installation hint. `other` breaks out to the generic line, which is
// shared with any value outside the enumerators.
std::string_view provider_failure_hint(std::optional<ProviderErrorKind> kind) {
  if (!kind) return "hint: ensure the provider command is installed and on PATH, or pass --provider";
  switch (*kind) {
    case ProviderErrorKind::auth:
      return "hint: authentication failed \u2014 check your provider credentials (e.g. `claude` login)";
    case ProviderErrorKind::rate_limit: return "hint: the harness rate-limited the call \u2014 retry after a backoff";
    case ProviderErrorKind::model_not_found:
      return "hint: the harness does not recognize this model \u2014 check `--model` and `velorig list`";
    case ProviderErrorKind::quota: return "hint: provider quota exhausted \u2014 check your account limits";
    case ProviderErrorKind::overloaded:
      return "hint: the API is temporarily overloaded \u2014 retried already; try again shortly";
    case ProviderErrorKind::timeout:
      return "hint: the provider timed out \u2014 raise --timeout, or check the harness/network";
    case ProviderErrorKind::spawn:
      return "hint: could not start the provider \u2014 ensure it is installed and on PATH, or pass --provider";
    case ProviderErrorKind::protocol:
      return "hint: the provider returned output that violated the protocol \u2014 check the provider/velorig version";
    case ProviderErrorKind::other: break;
  }
  return "hint: see provider docs for this failure class";
}

namespace {

// The structured form of an error, for machine readers of json and json-stream.
// A courtesy: a failure to write it changes nothing after it.
void write_structured_error(const ReportError& error, OutputFormat format, CliStreams streams) {
  // Human format writes nothing here. json writes one document and a line feed; json-stream writes
  // one line.
  if (format == OutputFormat::json) {
    (void)write_all(streams.out, write_report_error_json(error) + "\n");
  } else if (format == OutputFormat::json_stream) {
    (void)write_json_line(streams.out, error_line_value(error));
  }
}

// Memory ran out somewhere below: told as a usage error. The line on standard
// error is a fixed text, so it still goes out when nothing more can be had.
int report_out_of_memory(OutputFormat format, CliStreams streams) {
  // The structured write allocates and may throw again. That exception is swallowed so the fixed
  // line on standard error below still goes out.
  try {
    write_structured_error(ReportError{ErrorCode::usage, std::nullopt, std::nullopt, "out of memory"}, format, streams);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  (void)write_all(streams.err, "error: out of memory\n");
  return kExitUsage;
}

// run_cli without its guard; `error_format` is set once the command is known.
int run_parsed(std::span<const std::string> argv, const ColorEnvironment& env, CliStreams streams,
               OutputFormat& error_format) {
  // parse_cli yields either text to display (help, version or a parse error) or a Cli. Display
  // text is written before error_format is set, so it is never JSON even when --format json was
  // given.
  auto parsed = parse_cli(argv, env);
  if (auto* display = std::get_if<CliDisplay>(&parsed)) {
    // Each display names its own stream; help for an empty argument list goes to standard error
    // and still exits 0.
    std::FILE* stream = display->stream == CliStream::standard_output ? streams.out : streams.err;
    (void)write_all(stream, display->text);
    return display->kind == CliDisplayKind::error ? kExitUsage : kExitOk;
  }
  // The CliDisplay case has already returned, so the variant holds a Cli here.
  const Cli cli = std::move(std::get<Cli>(parsed));

  return std::visit(
      [&](const auto& args) -> int {
        using Args = std::decay_t<decltype(args)>;
        // error_format is set before the command runs, so an exception thrown inside run or
        // validate is reported in their format. init and schema leave it human.
        Outcome outcome;
        if constexpr (std::is_same_v<Args, RunArgs>) {
          error_format = args.format;
          outcome = run_command(cli.config, args, streams);
        } else if constexpr (std::is_same_v<Args, ValidateArgs>) {
          error_format = args.format;
          outcome = validate_command(args, streams);
        } else if constexpr (std::is_same_v<Args, InitArgs>) {
          outcome = init_command(args, streams);
        } else {
          outcome = schema_command(args, streams);
        }
        if (!outcome) return report_command_error(outcome.error(), error_format, streams);
        return *outcome;
      },
      cli.command);
}

}  // namespace

// The structured form, when the format has one, is written on standard output before the text on
// standard error.
int report_command_error(const CoreError& error, OutputFormat format, CliStreams streams) {
  write_structured_error(report_error_from_core_error(error), format, streams);
  // The message may quote a provider's standard error or a reply: its lines
  // stay lines, but nothing in it may drive the terminal.
  std::string text = fmt::format("error: {}\n", escape_for_terminal(fmt_core_error(error), LineFeeds::keep));
  const auto* failure = error.provider_failure();
  if (failure) text += fmt::format("{}\n", provider_failure_hint(failure->kind));
  (void)write_all(streams.err, text);
  // Only a provider failure exits 3; every other command error exits 2.
  return failure ? kExitProvider : kExitUsage;
}

// error_format starts as human and is updated by run_parsed, so an exception thrown before a
// command is known is reported as plain text.
int run_cli(std::span<const std::string> argv, const ColorEnvironment& env, CliStreams streams) {
  OutputFormat error_format = OutputFormat::human;
  try {
    return run_parsed(argv, env, streams, error_format);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {  // a size past what a string or vector can hold
  }
  // Told once the exception is gone, with what it held given back; every
  // object on the way up has released its child and its temporary files.
  return report_out_of_memory(error_format, streams);
}

}  // namespace trovant
