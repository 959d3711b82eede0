#include "base/tempfiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "base/signals.hpp"
#include "base/text.hpp"

namespace trovant {

std::atomic<std::uint64_t> temp_name_counter{0};

namespace {

// Opens `path` for writing as a new file with `mode` (less the umask), close
// on exec: never over an existing name, nor through a link (EEXIST, ELOOP).
std::expected<int, int> open_new_file(const std::filesystem::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// All of `data`, retrying short and interrupted writes.
std::expected<void, int> write_all_to(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

// A name can be taken by a stale file of an earlier process with our pid; give
// up after this many taken names rather than loop.
constexpr int kMaxNameAttempts = 100;

// ---- Registry read by the signal handler --------------------------------------
// Fixed storage only: the handler may not allocate. A slot is claimed and its
// path written before the path is created; the handler ignores it until the
// creation has succeeded and the slot says what to remove (kFile or kDir), and
// those two steps happen with the cleanup signals held off.

constexpr int kSlots = 64;
constexpr std::size_t kSlotPath = 4096;
constexpr int kMaxRemovalPasses = 100000;

enum SlotState : int { kFree = 0, kClaimed = 1, kFile = 2, kDir = 3 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[kSlotPath];
};
static_assert(std::atomic<int>::is_always_lock_free);

Slot g_slots[kSlots];

void release_slot(int& slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree, std::memory_order_release);
  slot = -1;
}

// Writes `path` into `slot` (claiming a free one first when it is -1), not yet
// live. When the path is too long or all slots are in use the slot is -1: the
// object then still removes its path itself, only a signal would miss it.
void record_slot_path(int& slot, const std::string& path) {
  if (path.size() >= kSlotPath) {
    release_slot(slot);
    return;
  }
  for (int i = 0; slot < 0 && i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) slot = i;
  }
  if (slot >= 0) std::memcpy(g_slots[slot].path, path.c_str(), path.size() + 1);
}

// One pass down a tree from the directory `fd` (closed on return): removes at
// each level every entry it can and goes on into the first subdirectory that
// was not empty. True when it removed anything.
bool removal_pass(int fd) {
  bool removed = false;
  alignas(dirent64) char buf[2048];
  char next[sizeof(dirent64::d_name)];
  while (fd >= 0) {
    next[0] = '\0';
    ssize_t n;
    while ((n = ::getdents64(fd, buf, sizeof buf)) > 0) {
      for (ssize_t off = 0; off < n;) {
        auto* entry = reinterpret_cast<dirent64*>(buf + off);
        off += entry->d_reclen;
        const char* d = entry->d_name;
        if (d[0] == '.' && (d[1] == '\0' || (d[1] == '.' && d[2] == '\0'))) continue;
        if (::unlinkat(fd, d, 0) == 0 || ::unlinkat(fd, d, AT_REMOVEDIR) == 0) {
          removed = true;
        } else if ((errno == ENOTEMPTY || errno == EEXIST) && next[0] == '\0') {
          std::strcpy(next, d);
        }
      }
    }
    int below = next[0] == '\0' ? -1 : ::openat(fd, next, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = below;
  }
  return removed;
}

// Async-signal-safe removal of the tree at `path`: system calls and fixed
// buffers only, links never followed, no recursion, so any depth. Each pass
// starts again from the top, so a directory emptied by one pass is removed by
// the next (entries a reader skipped while its directory changed are met again
// too); it ends once a pass removes nothing, or after as many passes as a tree
// of kMaxRemovalPasses directories needs, should something keep writing there.
void remove_tree_on_signal(const char* path) {
  if (::unlink(path) == 0 || errno == ENOENT) return;
  for (int pass = 0; pass <= kMaxRemovalPasses; ++pass) {
    if (::rmdir(path) == 0 || (errno != ENOTEMPTY && errno != EEXIST)) return;
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !removal_pass(fd)) return;
  }
}

std::string next_temp_name(std::string_view purpose, std::string_view suffix) {
  std::uint64_t n = temp_name_counter.fetch_add(1);
  return fmt::format("trovant-{}-{}-{}{}", purpose, ::getpid(), n, suffix);
}

struct ClaimedPath {
  std::filesystem::path path;
  int slot = -1;
};

// Tries fresh names in the temporary directory until `make` creates one (it
// answers false with errno set when it could not); a taken name moves on to
// the next, any other failure ends the search with its errno. Each name is in
// a slot before it is tried, and the slot becomes live (as `kind`) in the same
// step as the creation: a signal comes before it, when the name may still be
// another's, or after, never in between.
std::expected<ClaimedPath, int> claim_temp_path(const std::function<std::string()>& next_name,
                                                const std::function<bool(const std::filesystem::path&)>& make,
                                                SlotState kind) {
  const std::filesystem::path base = system_temp_dir();
  ClaimedPath claimed;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    claimed.path = base / next_name();
    record_slot_path(claimed.slot, claimed.path.native());
    bool made;
    int error;
    {
      CleanupSignalBlock hold;
      made = make(claimed.path);
      error = errno;
      if (made && claimed.slot >= 0) g_slots[claimed.slot].state.store(kind, std::memory_order_release);
    }
    if (made) return claimed;
    if (error != EEXIST) {
      release_slot(claimed.slot);
      return std::unexpected(error);
    }
  }
  release_slot(claimed.slot);
  return std::unexpected(EEXIST);
}

// $TMPDIR when set and not empty.
const char* temp_dir_setting() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

}  // namespace

std::filesystem::path system_temp_dir() {
  const char* dir = temp_dir_setting();
  return dir != nullptr ? dir : "/tmp";
}

std::optional<CoreError> unusable_temp_dir_error(int err) {
  if (err != ENOENT && err != ENOTDIR && err != EACCES && err != EPERM && err != EROFS) return std::nullopt;
  return file_read_error(system_temp_dir(),
                         fmt::format("the temporary directory{} is missing or not writable: {}",
                                     temp_dir_setting() != nullptr ? " (TMPDIR)" : "", os_error_text(err)));
}

std::expected<void, int> write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto fd = open_new_file(path, mode);
  if (!fd) return std::unexpected(fd.error());
  auto written = write_all_to(*fd, data);
  // Linux releases the descriptor even when close reports an error: never retry.
  if (::close(*fd) != 0 && written && errno != EINTR) return std::unexpected(errno);
  return written;
}

// ---- TempDir -------------------------------------------------------------------

std::expected<TempDir, int> TempDir::create(std::string_view purpose) {
  return create_with([&] { return next_temp_name(purpose, {}); });
}

std::expected<TempDir, int> TempDir::create_with(const std::function<std::string()>& next_name) {
  auto claimed = claim_temp_path(
      next_name, [](const std::filesystem::path& p) { return ::mkdir(p.c_str(), 0700) == 0; }, kDir);
  if (!claimed) return std::unexpected(claimed.error());
  TempDir dir;
  dir.path_ = std::move(claimed->path);
  dir.slot_ = claimed->slot;
  return dir;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), slot_(std::exchange(other.slot_, -1)) {
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (!path_.empty()) {
    try {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);  // never follows links
    } catch (const std::bad_alloc&) {
      // remove_all allocates; this runs in destructors, also while an
      // allocation failure unwinds, so it must not throw. The signal
      // handler's removal needs no memory.
      remove_tree_on_signal(path_.c_str());
    }
    path_.clear();
  }
  // After the removal, so that a signal in between still finds the path.
  release_slot(slot_);
}

// ---- TempFile ------------------------------------------------------------------

std::expected<TempFile, int> TempFile::create(std::string_view purpose, std::string_view suffix) {
  int fd = -1;
  auto claimed = claim_temp_path([&] { return next_temp_name(purpose, suffix); },
                                 [&](const std::filesystem::path& p) {
                                   auto opened = open_new_file(p, 0600);
                                   if (!opened) errno = opened.error();
                                   fd = opened.value_or(-1);
                                   return opened.has_value();
                                 },
                                 kFile);
  if (!claimed) return std::unexpected(claimed.error());
  TempFile file;
  file.path_ = std::move(claimed->path);
  file.fd_ = fd;
  file.slot_ = claimed->slot;
  return file;
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), slot_(std::exchange(other.slot_, -1)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

TempFile::~TempFile() { remove(); }

std::expected<void, int> TempFile::write_all(std::string_view data) {
  if (fd_ < 0) return std::unexpected(EBADF);
  return write_all_to(fd_, data);
}

std::expected<void, int> TempFile::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error: never retry.
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

void TempFile::remove() {
  (void)close();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
  release_slot(slot_);
}

Result<TempFile> write_temp_file(std::string_view purpose, std::string_view suffix, std::string_view data,
                                 const std::function<CoreError(TempFileStep step, int err)>& failure) {
  auto file = TempFile::create(purpose, suffix);
  if (!file) {
    if (auto unusable = unusable_temp_dir_error(file.error())) return std::unexpected(std::move(*unusable));
    return std::unexpected(failure(TempFileStep::create, file.error()));
  }
  auto written = file->write_all(data);
  if (written) written = file->close();
  if (!written) return std::unexpected(failure(TempFileStep::write, written.error()));
  return std::move(*file);
}

// ---- Signals -------------------------------------------------------------------

void remove_temp_paths_on_signal() {
  for (auto& slot : g_slots) {
    int state = slot.state.load(std::memory_order_acquire);
    if (state == kFile) {
      ::unlink(slot.path);
    } else if (state == kDir) {
      remove_tree_on_signal(slot.path);
    }
  }
}

}  // namespace trovant
