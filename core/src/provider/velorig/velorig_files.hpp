// What the velorig provider prepares on disk for the runner and tells the user
// about it: the per-call mock directory (rules document, spy-log path), the
// reading of the spy log after a call, the history directory, the history name
// of a skill turn and the shell command that replays a recorded run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/tempfiles.hpp"
#include "format/json.hpp"
#include "mocks/mock_calls.hpp"
#include "transcript/conversation.hpp"

namespace trovant {

// The mock directory of one runner call: "trovant-mocks-{pid}-{n}" in the
// system temporary directory, private to us (0700, never reused). The whole
// tree goes away with this object, on every path of the call.
struct MockFiles {
  TempDir dir;
  std::optional<std::filesystem::path> rules_path;  // dir/rules.json, only with a rules document
  std::filesystem::path spy_path;                   // dir/spy.jsonl; written by the runner, never by us
};

// Creates the directory and, when `rules` is given, writes it to rules.json as
// compact JSON (keys sorted, no final newline). A temporary directory that
// cannot be used fails as unusable_temp_dir_error says; other failures are
// ProviderFailures labelled "velorig": "could not create mock temp dir: {}",
// "could not write mock rules: {}".
Result<MockFiles> write_mock_files(const Json* rules);

// The calls the runner recorded in its spy log: none when the file does not
// exist; "could not read spy log `{}`: {}" when it cannot be read (or is not
// UTF-8); a bad line fails with the error of parse_spy_log.
Result<std::vector<MockCall>> read_spy_log(const std::filesystem::path& spy_path);

// $TROVANT_HISTORY_DIR when set and not empty; else
// ($XDG_STATE_HOME, or $HOME/.local/state, or the system temporary directory)
// /trovant/velorig-history. Empty variables count as unset.
std::filesystem::path default_history_dir();

// ASCII letters (lower-cased) and digits kept, every run of other characters
// one "-", at most 32 characters, no "-" at either end; "x" when nothing is left.
std::string slugify(std::string_view text);

// 32-bit FNV-1a (the low half of the 64-bit basis and prime) as 8 hex digits.
std::string history_hash(std::string_view text);

// "trovant-{platform}-{model or default}-{first user message}-{hash}" from
// slugs, or nothing when history is off.
std::optional<std::string> history_name(bool history, std::string_view platform, std::string_view model,
                                        const std::vector<Message>& messages);

// Unchanged when made only of [A-Za-z0-9+-./:=@_] and not empty; else single-quoted.
std::string shell_quote(std::string_view text);

// "{bin} history show {name} --history-dir {dir}", or nothing without a name or
// when the runner reported no history file.
std::optional<std::string> history_command(std::string_view bin, const std::filesystem::path& history_dir,
                                           const std::optional<std::string>& name, bool has_history_file);

}  // namespace trovant
