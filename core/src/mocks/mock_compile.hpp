// Compilation of one run's mock and spy declarations into the harness
// runner's ordered rules document, with shell scripts for stub sequences and
// the temporary directory that holds their counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/tempfiles.hpp"
#include "format/json.hpp"
#include "mocks/mock.hpp"

namespace trovant {

// The counter directory of a run's stub sequences, "trovant-stubseq-{pid}-{ns}-{n}"
// in the system temporary directory: made exclusively with mode 0700, removed
// with its contents when the last holder releases it.
class StubSequenceDir {
 public:
  explicit StubSequenceDir(TempDir dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The process-wide counter of stub-sequence directory names: each name takes
// the value before the increment.
extern std::atomic<std::uint64_t> stub_sequence_name_counter;

// The declarations of one run compiled for the provider; owned by the run.
struct CompiledMocks {
  // Copies of the configuration's declarations, then of the case's.
  std::vector<MockDecl> declarations;
  // Entry r: position in `declarations` of the declaration that made rule r.
  std::vector<std::size_t> rule_declarations;
  // {"rules": [...]}; absent when no declaration produced a rule.
  std::optional<Json> rules;
  // Present when a declaration has a stub sequence of two or more responses.
  std::shared_ptr<StubSequenceDir> stub_sequence_dir;
  bool spy = false;
};

// Its `name`, else "spy_{position}" for a spy or "mock_{position}".
std::string mock_display_name(const MockDecl& decl, std::size_t position);

// {"equals": t} for a bare text; else the present keys "contains", "equals"
// and "regex" (the `pattern`).
Json field_predicate_rule_json(const FieldPredicate& predicate);

using StubReply = std::pair<std::string_view, std::int32_t>;  // output, exit code
// The responses of a stub, borrowed from it: one for `Text` and `Full`, one
// per item for `Sequence` (a `Text` item with exit code 0).
std::vector<StubReply> stub_responses(const StubSpec& stub);

// A POSIX shell command printing `output` and a line break, then ending with
// `exit_code` (nothing appended for 0).
std::string stub_shell_command(std::string_view output, std::int32_t exit_code);
// A one-line POSIX shell script that answers the n-th call with the n-th
// response (and every later call with the last one), counting calls by
// atomically creating directories 1, 2, ... inside `directory`.
std::string stub_sequence_script(const std::filesystem::path& directory, std::span<const StubReply> responses);

// Validates (context "mock `{display name}`"), checks explicit names for
// duplicates, creates the stub-sequence directory when needed and builds the
// rules in the order of the combined list (spies make none).
Result<CompiledMocks> compile_mocks(const std::vector<MockDecl>& config_decls, const std::vector<MockDecl>& case_decls,
                                    bool spy);

}  // namespace trovant
