#include "tempfiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "text.hpp"

namespace trovant {

std::atomic<std::uint64_t> temp_name_counter{0};

namespace {

// A name can be taken by a stale file of an earlier process with our pid; give
// up after this many taken names rather than loop.
constexpr int kMaxNameAttempts = 100;

// ---- Registry read by the signal handler --------------------------------------
// Fixed storage only: the handler may not allocate. A slot is written while
// `state` is kBusy and published with a release store.

constexpr int kSlots = 64;
constexpr std::size_t kSlotPath = 4096;
constexpr int kMaxTreeDepth = 8;

enum SlotState : int { kFree = 0, kBusy = 1, kFile = 2, kDir = 3 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[kSlotPath];
};
static_assert(std::atomic<int>::is_always_lock_free);

Slot g_slots[kSlots];

// Returns the slot, or -1 when the path is too long or all slots are in use; the
// object then still removes its path itself, only a signal would miss it.
int register_path(const std::string& path, bool is_dir) {
  if (path.size() >= kSlotPath) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
      std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      g_slots[i].state.store(is_dir ? kDir : kFile, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void unregister_path(int& slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree, std::memory_order_release);
  slot = -1;
}

// Async-signal-safe removal of `name` under `dirfd`: system calls only, a buffer
// on the stack, links never followed, bounded depth.
void remove_tree_raw(int dirfd, const char* name, int depth) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) return;
  if (depth > 0) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      alignas(dirent64) char buf[2048];
      // Rescan from the start while entries remain: removing entries while
      // reading a directory may make the reader skip some.
      for (int pass = 0; pass < 4; ++pass) {
        bool seen = false;
        ::lseek(fd, 0, SEEK_SET);
        ssize_t n;
        while ((n = ::getdents64(fd, buf, sizeof buf)) > 0) {
          for (ssize_t off = 0; off < n;) {
            auto* entry = reinterpret_cast<dirent64*>(buf + off);
            off += entry->d_reclen;
            const char* d = entry->d_name;
            if (d[0] == '.' && (d[1] == '\0' || (d[1] == '.' && d[2] == '\0'))) continue;
            seen = true;
            remove_tree_raw(fd, d, depth - 1);
          }
        }
        if (!seen) break;
      }
      ::close(fd);
    }
  }
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

void cleanup_on_signal(int sig) {
  int saved = errno;
  for (auto& slot : g_slots) {
    int state = slot.state.load(std::memory_order_acquire);
    if (state == kFile) {
      ::unlink(slot.path);
    } else if (state == kDir) {
      remove_tree_raw(AT_FDCWD, slot.path, kMaxTreeDepth);
    }
  }
  errno = saved;
  // SA_RESETHAND has restored the default action; the signal stays blocked until
  // the handler returns, then ends the process as it was asked to.
  ::raise(sig);
}

std::string next_temp_name(std::string_view purpose, std::string_view suffix) {
  std::uint64_t n = temp_name_counter.fetch_add(1);
  return fmt::format("trovant-{}-{}-{}{}", purpose, ::getpid(), n, suffix);
}

// Tries fresh names in the temporary directory until `make` creates one (it
// answers false with errno set when it could not); a taken name moves on to
// the next, any other failure ends the search with its errno.
std::expected<std::filesystem::path, int> claim_temp_path(
    const std::function<std::string()>& next_name,
    const std::function<bool(const std::filesystem::path&)>& make) {
  const std::filesystem::path base = system_temp_dir();
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::filesystem::path path = base / next_name();
    if (make(path)) return path;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

}  // namespace

std::filesystem::path system_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

std::optional<CoreError> unusable_temp_dir_error(int err) {
  if (err != ENOENT && err != ENOTDIR && err != EACCES && err != EPERM && err != EROFS) return std::nullopt;
  const char* set = std::getenv("TMPDIR");
  const bool from_env = set != nullptr && *set != '\0';
  return file_read_error(system_temp_dir(),
                         fmt::format("the temporary directory{} is missing or not writable: {}",
                                     from_env ? " (TMPDIR)" : "", os_error_text(err)));
}

// ---- TempDir -------------------------------------------------------------------

std::expected<TempDir, int> TempDir::create(std::string_view purpose) {
  return create_with([&] { return next_temp_name(purpose, {}); });
}

std::expected<TempDir, int> TempDir::create_with(const std::function<std::string()>& next_name) {
  auto path = claim_temp_path(next_name, [](const std::filesystem::path& p) { return ::mkdir(p.c_str(), 0700) == 0; });
  if (!path) return std::unexpected(path.error());
  TempDir dir;
  dir.path_ = std::move(*path);
  dir.slot_ = register_path(dir.path_.native(), true);
  return dir;
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), slot_(std::exchange(other.slot_, -1)) {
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
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // never follows links
    path_.clear();
  }
  // After the removal, so that a signal in between still finds the path.
  unregister_path(slot_);
}

// ---- TempFile ------------------------------------------------------------------

std::expected<TempFile, int> TempFile::create(std::string_view purpose,
                                              std::string_view suffix) {
  int fd = -1;
  auto path = claim_temp_path([&] { return next_temp_name(purpose, suffix); },
                              [&](const std::filesystem::path& p) {
                                fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                                return fd >= 0;
                              });
  if (!path) return std::unexpected(path.error());
  TempFile file;
  file.path_ = std::move(*path);
  file.fd_ = fd;
  file.slot_ = register_path(file.path_.native(), false);
  return file;
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)) {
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
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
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
  unregister_path(slot_);
}

// ---- Signals -------------------------------------------------------------------

void install_cleanup_signal_handlers() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = cleanup_on_signal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    // One cleanup at a time: the other signal waits until the first has ended us.
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace trovant
