/*
 * Writes a starter project of three fixed texts below a given directory. scaffold_project makes
 * two passes over kFiles. The first pass checks every target with lstat and refuses the whole job
 * if any one already exists, so a refusal writes nothing. The second pass creates missing parent
 * directories and writes each file exclusively, in table order. A failure partway returns the
 * error and leaves the files already written in place.
 */
#include "scaffold.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "base/tempfiles.hpp"
#include "base/text.hpp"

namespace trovant {

namespace {

// The addresses point at sections of trovant's README.
constexpr std::string_view kConfigText =
    "# trovant configuration. See README.md#configuration.\n"
    "# The default provider runs skills through `velorig` (must be on PATH).\n"
    "provider:\n"
    "  kind: velorig\n"
    "  bin: velorig\n"
    "  # Configuration/precedence: README.md#precedence\n"
    "  # judge: {config: judge.velorig.toml, args: [--schema-max-retries, '1']}\n"
    "  # simulated_user: {} # use independent velorig defaults\n"
    "  judge_harness: claude-code\n"
    "platforms:\n"
    "  - claude-code\n"
    "models:\n"
    "  - sonnet\n"
    "judge_model: haiku\n"
    "max_turns: 8\n";

constexpr std::string_view kSkillText =
    "---\n"
    "name: example\n"
    "description: An example greeter skill scaffolded by `trovant init`.\n"
    "---\n"
    "# Example greeter\n"
    "\n"
    "Greet the user by name in one warm, professional sentence. Always use their\n"
    "title and surname.\n"
    "\n"
    "<!-- Offline demo only: trovant-fake-provider replies with this line so you can\n"
    "     try `trovant run` without a real provider. A real model ignores it.\n"
    "     fake-reply: Hello, Dr. Marlow! Your appointment is confirmed. -->\n";

constexpr std::string_view kCaseText =
    "# An example test case. Run it with:\n"
    "#   trovant run cases/example.yaml\n"
    "# or try it offline against the bundled fake provider:\n"
    "#   trovant run cases/example.yaml --provider trovant-fake-provider\n"
    "name: example\n"
    "skill: ../skills/example\n"
    "input: \"Greet Dr. Marlow, who has an appointment today.\"\n"
    "evals:\n"
    "  - type: boolean\n"
    "    name: names-the-patient\n"
    "    criterion: \"the reply greets `Dr. Marlow` by name\"\n"
    "  - type: numeric\n"
    "    name: warmth\n"
    "    criterion: \"how warm and professional is the greeting\"\n"
    "    min: 0\n"
    "    max: 10\n"
    "    threshold: 7\n";

// This order is both the write order and the order of the returned paths; the config comes first,
// so a later failure leaves it behind.
constexpr std::array<ScaffoldFile, 3> kFiles{{
    {"trovant.yaml", kConfigText},
    {"skills/example/SKILL.md", kSkillText},
    {"cases/example.yaml", kCaseText},
}};

// lstat, so a symbolic link counts by itself, dangling or not; a path whose
// metadata cannot be read counts as free.
bool occupied(const std::filesystem::path& path) {
  struct stat st;
  // Any lstat failure, not only a missing entry, yields false; such a path then reaches the
  // exclusive write, which reports its own error.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::vector<std::filesystem::path>> scaffold_project(const std::filesystem::path& dir) {
  // Every target is checked before the first write, so one existing file, directory or link
  // refuses all three.
  for (const auto& file : kFiles) {
    const auto target = dir / file.path;
    if (occupied(target)) {
      return std::unexpected(invalid_definition(fmt::format(
          "refusing to overwrite existing {}; run `trovant init` in an empty directory", path_display(target))));
    }
  }
  std::vector<std::filesystem::path> written;
  // Second pass: each parent directory is created just before its file, so a later failure can
  // follow earlier successes.
  for (const auto& file : kFiles) {
    auto target = dir / file.path;
    const auto parent = target.parent_path();
    // The parent is empty only when both dir and the entry lack a directory part, e.g. dir "" with
    // "trovant.yaml"; there is nothing to create then.
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      // A directory failure names the parent, not the file. For example, a regular file called
      // "skills" makes creating "skills/example" fail.
      if (ec) return std::unexpected(file_read_error(parent, ec.value()));
    }
    // Exclusive: never through a link, never over a file that appeared after the check.
    if (auto done = write_new_file(target, file.text, 0666); !done) {
      return std::unexpected(file_read_error(target, done.error()));
    }
    // A path is recorded only after its file is fully written.
    written.push_back(std::move(target));
  }
  return written;
}

}  // namespace trovant
