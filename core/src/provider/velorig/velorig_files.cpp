/*
 * Prepares and reads what the velorig runner uses on disk, and builds the history names shown to
 * the user. write_mock_files makes a private temporary directory, optionally writes the rules
 * document and names the spy log path. read_spy_log is used after the runner has run, on that same
 * spy path. default_history_dir, history_name and history_command together give the replay command
 * for a recorded run.
 */
#include "provider/velorig/velorig_files.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/text_file.hpp"

namespace trovant {

namespace {

// The cap counts bytes, and it is checked before each append, so a slug never exceeds 32.
constexpr std::size_t kSlugLimit = 32;

// A variable that is set but empty counts as unset, which default_history_dir relies on.
const char* env_nonempty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Bytes of 0x80 and above never count, so every byte of a UTF-8 multibyte sequence acts as a
// separator.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<MockFiles> write_mock_files(const Json* rules) {
  auto dir = TempDir::create("mocks");
  if (!dir) {
    // An unusable temporary directory keeps its own error; any other creation failure becomes a
    // "velorig" provider error.
    if (auto unusable = unusable_temp_dir_error(dir.error())) return std::unexpected(std::move(*unusable));
    return std::unexpected(
        provider_error("velorig", fmt::format("could not create mock temp dir: {}", os_error_text(dir.error()))));
  }
  // rules_path starts empty and is set only after the rules file has been written.
  MockFiles files{std::move(*dir), std::nullopt, {}};
  if (rules != nullptr) {
    auto path = files.dir.path() / "rules.json";
    // The rules file gets mode 0600 inside the 0700 directory.
    if (auto written = write_new_file(path, json_compact(*rules), 0600); !written) {
      return std::unexpected(
          provider_error("velorig", fmt::format("could not write mock rules: {}", os_error_text(written.error()))));
    }
    files.rules_path = std::move(path);
  }
  // The spy log is only named here, not created; it exists only if the runner writes it.
  files.spy_path = files.dir.path() / "spy.jsonl";
  return files;
}

Result<std::vector<MockCall>> read_spy_log(const std::filesystem::path& spy_path) {
  auto text = read_text_file(spy_path);
  if (!text) {
    const auto& cause = std::get<CoreError::FileRead>(text.error().v).source;
    // A missing spy log gives an empty call list instead of an error; every other read failure,
    // including invalid UTF-8, is reported.
    if (cause.os_error == ENOENT) return std::vector<MockCall>{};  // the runner recorded no call
    return std::unexpected(provider_error(
        "velorig", fmt::format("could not read spy log `{}`: {}", path_display(spy_path), cause.display())));
  }
  return parse_spy_log(*text);
}

std::filesystem::path default_history_dir() {
  // Returned exactly as given, with no "trovant/velorig-history" suffix and any trailing slash
  // kept.
  if (const char* dir = env_nonempty("TROVANT_HISTORY_DIR")) return dir;
  std::filesystem::path base;
  if (const char* state = env_nonempty("XDG_STATE_HOME")) {
    base = state;
  } else if (const char* home = env_nonempty("HOME")) {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    base = system_temp_dir();
  }
  return base / "trovant" / "velorig-history";
}

std::string slugify(std::string_view text) {
  std::string slug;
  // Bytes stand in for characters: every byte of a non-ASCII character is
  // "other", and a run of others gives one "-" however long it is.
  for (unsigned char c : text) {
    // The limit is checked before appending, so a "-" written as the 32nd byte is trimmed below
    // and 31 bytes remain.
    if (slug.size() >= kSlugLimit) break;
    if (is_ascii_alnum(c)) {
      slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // Leading "-" never happens: one is only written after a kept character.
  if (slug.empty()) return "x";
  return slug;
}

std::string history_hash(std::string_view text) {
  // FNV-1a: each byte is XORed in, then the value is multiplied, wrapping at 32 bits. Empty input
  // returns the starting value.
  std::uint32_t hash = 0x84222325u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x1B3u;
  }
  return fmt::format("{:08x}", hash);
}

std::optional<std::string> history_name(bool history, std::string_view platform, std::string_view model,
                                        const std::vector<Message>& messages) {
  if (!history) return std::nullopt;
  // Only the first user message counts; with none, the slug is "x" and the hash is that of "".
  std::string_view first_user;
  for (const auto& m : messages) {
    if (m.role == Role::user) {
      first_user = m.content;
      break;
    }
  }
  // An empty model gives the literal "default", while a model that slugifies to nothing gives "x"
  // (for example "...").
  return fmt::format("trovant-{}-{}-{}-{}", slugify(platform), model.empty() ? "default" : slugify(model),
                     slugify(first_user), history_hash(first_user));
}

std::string shell_quote(std::string_view text) {
  // An empty string is never passed through bare, so it becomes ''.
  bool safe = !text.empty();
  for (unsigned char c : text) {
    if (!is_ascii_alnum(c) && std::string_view("+-./:=@_").find(static_cast<char>(c)) == std::string_view::npos) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(text);
  return shell_single_quote(text);
}

std::optional<std::string> history_command(std::string_view bin, const std::filesystem::path& history_dir,
                                           const std::optional<std::string>& name, bool has_history_file) {
  // Both a name and a history file reported by the runner are required.
  if (!name || !has_history_file) return std::nullopt;
  return fmt::format("{} history show {} --history-dir {}", shell_quote(bin), *name,
                     shell_quote(path_display(history_dir)));
}

}  // namespace trovant
