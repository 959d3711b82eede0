/*
 * Builds the runner's mock rule set from config declarations followed by case declarations. It
 * validates each declaration, refuses repeated explicit names, and creates one shared temporary
 * directory when any stub sequence has two or more replies. It then emits a rule for each non-spy
 * declaration and records which declaration each rule came from. A long sequence becomes a rewrite
 * to a shell script that counts its calls with mkdir; other stubs, denies and rewrites map
 * straight to runner actions.
 */
#include "mocks/mock_compile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"

namespace trovant {

// Atomic, so concurrent compiles draw distinct numbers; `fetch_add` returns the old value, so the
// first name ends in 0.
std::atomic<std::uint64_t> stub_sequence_name_counter{0};

namespace {

// Nanoseconds since the Unix epoch as a decimal 128-bit count; 0 before it.
std::string epoch_nanos_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The system clock can read before the epoch, which gives "0" rather than a negative number.
  if (ns <= 0) return "0";
  return fmt::format("{}", static_cast<unsigned __int128>(ns));
}

std::string next_stub_sequence_name() {
  const std::uint64_t n = stub_sequence_name_counter.fetch_add(1);
  // The pid, the time and the counter together keep names apart across processes and within one
  // process, e.g. "trovant-stubseq-<pid>-<nanos>-0".
  return fmt::format("trovant-stubseq-{}-{}-{}", ::getpid(), epoch_nanos_text(), n);
}

Result<std::shared_ptr<StubSequenceDir>> create_stub_sequence_dir() {
  const std::filesystem::path base = system_temp_dir();
  // Creating the base directory may fail harmlessly; any real fault surfaces when the temporary
  // directory itself is created.
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);  // the mkdir below reports a real fault
  std::string last;
  // `last` keeps the name most recently generated, so the error can name the path that was being
  // created.
  auto dir = TempDir::create_with([&] {
    last = next_stub_sequence_name();
    return last;
  });
  if (!dir) return std::unexpected(file_read_error(base / last, dir.error()));
  // Held through a shared_ptr, so copies of the compiled mocks share one directory.
  return std::make_shared<StubSequenceDir>(std::move(*dir));
}

// A one-reply sequence is not long; it compiles like a plain stub, using its first reply.
bool is_long_sequence(const MockDecl& decl) {
  if (!decl.stub) return false;
  const auto* seq = decl.stub->sequence();
  return seq != nullptr && seq->size() >= 2;
}

// Renames `contains` to `event_contains` and `pattern` to `event_regex`, and writes only the
// criteria that are present.
Json match_rule_json(const MockMatch& match) {
  Json out = Json::object();
  if (match.tool) out["tool"] = *match.tool;
  if (match.contains) out["event_contains"] = *match.contains;
  if (match.pattern) out["event_regex"] = *match.pattern;
  if (!match.input.empty()) {
    Json input = Json::object();
    for (const auto& [name, predicate] : match.input) input[name] = field_predicate_rule_json(predicate);
    out["input"] = std::move(input);
  }
  return out;
}

}  // namespace

// The position is the index in the combined config-then-case list, e.g. an unnamed second
// declaration that stubs is "mock_1".
std::string mock_display_name(const MockDecl& decl, std::size_t position) {
  if (decl.name) return *decl.name;
  return fmt::format("{}_{}", decl.is_spy() ? "spy" : "mock", position);
}

Json field_predicate_rule_json(const FieldPredicate& predicate) {
  // Plain text is an equality test; a spec writes only the parts it sets.
  if (const auto* text = predicate.equals_text()) return Json{{"equals", *text}};
  const auto& spec = *predicate.spec();
  Json out = Json::object();
  if (spec.contains) out["contains"] = *spec.contains;
  if (spec.equals) out["equals"] = *spec.equals;
  if (spec.pattern) out["regex"] = *spec.pattern;
  return out;
}

// Normalises every stub form to (output, exit code) pairs; plain text means exit code 0.
std::vector<StubReply> stub_responses(const StubSpec& stub) {
  if (const auto* text = stub.text()) return {{*text, 0}};
  if (const auto* full = stub.full()) return {{full->output, full->exit_code}};
  std::vector<StubReply> out;
  for (const auto& item : *stub.sequence()) {
    if (const auto* text = std::get_if<std::string>(&item.v)) {
      out.emplace_back(*text, 0);
    } else {
      const auto& full = std::get<StubOutput>(item.v);
      out.emplace_back(full.output, full.exit_code);
    }
  }
  return out;
}

std::string stub_shell_command(std::string_view output, std::int32_t exit_code) {
  // `printf '%s\n'` prints the single-quoted output verbatim plus a line feed, with no format
  // expansion.
  std::string out = fmt::format("printf '%s\\n' {}", shell_single_quote(output));
  if (exit_code == 0) return out;
  // A process reports only the low 8 bits of its code. A failing code whose
  // low 8 bits are 0 (256, -256, 512, ...) would fake a success: it exits 1.
  const auto status = static_cast<std::uint8_t>(exit_code);
  if (status == 0) {
    out += "; exit 1";
  } else if (exit_code < 0) {
    // POSIX sh (dash) refuses "exit -1" as an illegal number; a negative code
    // is written as the 8-bit status the shell would report for it (-1 -> 255).
    out += fmt::format("; exit {}", status);
  } else {
    // A positive code with nonzero low bits is written unchanged.
    out += fmt::format("; exit {}", exit_code);
  }
  return out;
}

std::string stub_sequence_script(const std::filesystem::path& directory, std::span<const StubReply> responses) {
  // Each run tries `mkdir "$d/$n"` from n=1 upward. Because mkdir fails when the directory already
  // exists, each call claims the next free number, and a failure where the directory does not
  // exist aborts the script.
  std::string out = ": trovant-stub-sequence; d=";
  out += shell_single_quote(path_display(directory));
  out += "; n=1; until mkdir \"$d/$n\" 2>/dev/null; do [ -d \"$d/$n\" ]";
  out += " || { echo 'trovant: stub sequence counter is missing' >&2; exit 1; }; n=$((n+1)); done; case $n in";
  for (std::size_t k = 0; k < responses.size(); ++k) {
    // The last reply is labelled `*`, so every call after the final numbered one repeats it. Three
    // replies give "1) ...;; 2) ...;; *) ...;;".
    const std::string label = k + 1 == responses.size() ? std::string("*") : std::to_string(k + 1);
    out += fmt::format(" {}) {};;", label, stub_shell_command(responses[k].first, responses[k].second));
  }
  out += " esac";
  return out;
}

Result<CompiledMocks> compile_mocks(const std::vector<MockDecl>& config_decls, const std::vector<MockDecl>& case_decls,
                                    bool spy) {
  CompiledMocks out;
  out.spy = spy;
  // Config declarations come first, so display positions and `rule_declarations` index into this
  // combined list.
  out.declarations.reserve(config_decls.size() + case_decls.size());
  out.declarations.insert(out.declarations.end(), config_decls.begin(), config_decls.end());
  out.declarations.insert(out.declarations.end(), case_decls.begin(), case_decls.end());
  const auto& decls = out.declarations;

  std::set<std::string> names;
  for (std::size_t i = 0; i < decls.size(); ++i) {
    const MockDecl& decl = decls[i];
    const std::string display = mock_display_name(decl, i);
    if (auto st = validate_mock_decl(fmt::format("mock `{}`", display), decl); !st) {
      return std::unexpected(std::move(st.error()));
    }
    // Only explicit names are checked here; a display name built from a position may still repeat
    // one.
    if (decl.name && !names.insert(*decl.name).second) {
      return std::unexpected(invalid_definition(
          fmt::format("duplicate mock name `{}` (names must be unique across --mocks and the case)", *decl.name)));
    }
  }

  // The shared directory is created at most once, and only if some declaration needs it; each long
  // sequence gets its own `decl-{i}` subdirectory below it.
  for (const auto& decl : decls) {
    if (!is_long_sequence(decl)) continue;
    auto dir = create_stub_sequence_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    out.stub_sequence_dir = std::move(*dir);
    break;
  }

  Json rules = Json::array();
  for (std::size_t i = 0; i < decls.size(); ++i) {
    const MockDecl& decl = decls[i];
    Json action;
    if (decl.stub && is_long_sequence(decl)) {
      const auto sub = out.stub_sequence_dir->path() / fmt::format("decl-{}", i);
      if (::mkdir(sub.c_str(), 0700) != 0) {
        const int err = errno;
        out.stub_sequence_dir.reset();  // the last holder: removes the directory now
        return std::unexpected(file_read_error(sub, err));
      }
      const auto replies = stub_responses(*decl.stub);
      action = Json{{"rewrite", {{"input", {{"command", stub_sequence_script(sub, replies)}}}}}};
    } else if (decl.stub) {
      const auto replies = stub_responses(*decl.stub);
      // An empty reply list gives empty output and exit code 0.
      const StubReply first = replies.empty() ? StubReply{"", 0} : replies.front();
      action = Json{{"stub", {{"exit_code", first.second}, {"output", std::string(first.first)}}}};
    } else if (decl.deny) {
      action = Json{{"deny", {{"message", decl.deny->message()}}}};
    } else if (decl.rewrite) {
      action = Json{{"rewrite", {{"input", *decl.rewrite}}}};
    } else {
      continue;  // a spy is matched locally, never by the runner
    }
    rules.push_back(Json{{"action", std::move(action)}, {"match", match_rule_json(decl.match)}});
    // Rule k's declaration index is stored at position k; attribution uses this table to name
    // calls.
    out.rule_declarations.push_back(i);
  }
  // With no rules, only spies or no declarations, `rules` keeps its default value.
  if (!rules.empty()) out.rules = Json{{"rules", std::move(rules)}};
  return out;
}

}  // namespace trovant
