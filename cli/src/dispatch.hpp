// The program's top level: parse the command line, run one subcommand, write
// its result or its error, and turn the outcome into the exit code.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "base/error.hpp"
#include "cases/testcase.hpp"
#include "config/config.hpp"
#include "config/config_resolution.hpp"
#include "mocks/mock.hpp"
#include "provider/provider.hpp"

namespace trovant {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a failed run, or validation findings
inline constexpr int kExitUsage = 2;   // parse failures and every non-provider error
inline constexpr int kExitProvider = 3;

// Where a command writes; main passes the process's streams, tests their own.
struct CliStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Runs one command line (program path first) and returns its exit code.
// Never fails: every failure becomes output and a code, running out of memory
// included ("error: out of memory", exit 2).
int run_cli(std::span<const std::string> argv, const ColorEnvironment& env, CliStreams streams);

// ---- the steps of `run`, in their order -------------------------------------------

// `--config` as given; else "trovant.yaml" when a regular file of that name
// is in the working directory; else none.
std::optional<std::filesystem::path> choose_config_file(const std::optional<std::filesystem::path>& given);

// The --mocks file: one YAML (or JSON) document whose root is a list of
// declarations.
Result<std::vector<MockDecl>> read_mocks_file(const std::filesystem::path& path);

// The run flags as configuration overrides; `--provider` split at white space.
RunOverrides run_overrides_from_args(const RunArgs& args, std::vector<MockDecl> mocks);

// The run's one provider: the command provider or the runner, wrapped by the
// API judge when the configuration has a `judge` block.
Result<std::unique_ptr<ProviderBackend>> build_provider(const Config& config);

// Every positional PATH's cases, then every --case-json file's; the first
// error ends the loading; none at all is a usage error.
Result<std::vector<TestCase>> load_cases(const RunArgs& args);

// ---- error output -------------------------------------------------------------------

// The hint line (without line feed) for a provider failure of this class.
std::string_view provider_failure_hint(std::optional<ProviderErrorKind> kind);

// Writes the error: the structured form on `out` for json and json-stream,
// then "error: {}" (controls other than line feeds escaped) and, for a
// provider failure, the hint on `err`. Returns the
// exit code (3 for a provider failure, else 2).
int report_command_error(const CoreError& error, OutputFormat format, CliStreams streams);

}  // namespace trovant
