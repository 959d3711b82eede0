// Private, exclusive temporary files and directories that remove themselves.
//
// Names are "trovant-<purpose>-<pid>-<n><suffix>" in the system temporary
// directory, n taken from the one process-wide `temp_name_counter`. A name that
// already exists is never reused (nor followed, if it is a link): the next counter
// value is tried. Directories are made 0700, files 0600 with O_EXCL|O_NOFOLLOW.
// Each object removes what it made when it goes away. Its path is also recorded
// for the cleanup signal handler (signals.hpp) before it exists, and becomes
// live for it in the same step as the creation, so an interrupted run leaves
// nothing behind (least of all a file holding an API key).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace trovant {

// Starts at 0; each temporary name takes the value before the increment.
extern std::atomic<std::uint64_t> temp_name_counter;

// $TMPDIR when set and not empty, else "/tmp".
std::filesystem::path system_temp_dir();

// When errno `err` of creating a temporary file or directory means that the
// temporary directory itself cannot be used (missing, not a directory, not
// writable): the FileRead error that names it and says so. Otherwise none, and
// the caller reports the failure in its own words.
std::optional<CoreError> unusable_temp_dir_error(int err);

// Creates `path` as a new file with `mode` (less the umask), close on exec:
// never over an existing name, nor through a link (EEXIST, ELOOP); then all of
// `data`, then close. The errno of the first failure (an interrupted close is
// none: the descriptor is gone either way).
// A file that fails part way stays for the caller.
std::expected<void, int> write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

// A new directory owned by this object; removed with its contents on destruction.
class TempDir {
 public:
  // "trovant-<purpose>-<pid>-<n>". Errors are errno values.
  static std::expected<TempDir, int> create(std::string_view purpose);
  // For names of another scheme: `next_name` gives a fresh base name per call and
  // is called again while the name it gave is taken.
  static std::expected<TempDir, int> create_with(const std::function<std::string()>& next_name);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Removes the tree now; failures are ignored. Idempotent.
  void remove();

 private:
  TempDir() = default;
  std::filesystem::path path_;
  int slot_ = -1;
};

// A new file, open for writing, owned by this object; removed on destruction.
class TempFile {
 public:
  // "trovant-<purpose>-<pid>-<n><suffix>". Errors are errno values.
  static std::expected<TempFile, int> create(std::string_view purpose, std::string_view suffix = {});

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // Writes all of `data` (retrying short and interrupted writes); errno on failure.
  std::expected<void, int> write_all(std::string_view data);
  // Closes the descriptor (the file stays until remove); errno on failure.
  std::expected<void, int> close();
  // Closes and removes the file now; failures are ignored. Idempotent.
  void remove();

 private:
  TempFile() = default;
  std::filesystem::path path_;
  int fd_ = -1;
  int slot_ = -1;
};

// The step at which writing a private file failed.
enum class TempFileStep { create, write };

// A new private file holding `data`, already closed; removed when the result
// goes away. A failure that says the temporary directory is unusable is that
// error (unusable_temp_dir_error); any other is `failure(step, errno)`, in the
// caller's own words. Nothing is left behind on failure.
Result<TempFile> write_temp_file(std::string_view purpose, std::string_view suffix, std::string_view data,
                                 const std::function<CoreError(TempFileStep step, int err)>& failure);

// For the cleanup signal handler: removes every live temporary file and
// directory tree, of any depth, with async-signal-safe calls only and without
// following links. A path recorded but not yet created is left alone: the
// name may be another's.
void remove_temp_paths_on_signal();

}  // namespace trovant
