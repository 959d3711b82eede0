#include "base/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace trovant {

std::string too_large_text(std::size_t limit) { return fmt::format("too large (the limit is {} bytes)", limit); }

std::expected<std::string, IoCause> read_bounded(int fd, std::size_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    // Never more than one byte past the limit: that byte alone says "too large".
    const std::size_t room = limit - data.size();
    const std::size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoCause{errno, {}});
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > limit) return std::unexpected(IoCause{0, too_large_text(limit)});
  }
}

namespace {

enum class FileKinds { any, regular_only };

// Closes the descriptor on every path out of the read.
struct FdGuard {
  int fd;
  ~FdGuard() { ::close(fd); }
};

// Why a file of this kind is refused, if it is.
std::optional<CoreError> refused_kind(const std::filesystem::path& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return file_read_error(path, EISDIR);
  return file_read_error(path, std::string(kNotRegularFile));
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit, FileKinds kinds) {
  const bool regular_only = kinds == FileKinds::regular_only;
  struct stat st {};
  if (regular_only) {
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(file_read_error(path, errno));
    if (auto refused = refused_kind(path, st)) return std::unexpected(std::move(*refused));
  }
  // The kind is checked again on the open descriptor, as the path may have
  // changed since; O_NONBLOCK keeps the open of a FIFO put there meanwhile
  // from waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return std::unexpected(file_read_error(path, errno));
  const FdGuard guard{fd};
  if (::fstat(fd, &st) != 0) return std::unexpected(file_read_error(path, errno));
  if (regular_only) {
    if (auto refused = refused_kind(path, st)) return std::unexpected(std::move(*refused));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return std::unexpected(file_read_error(path, errno));
    }
  }
  // A regular file's size is known before a byte is read.
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::unexpected(file_read_error(path, too_large_text(limit)));
  }
  auto data = read_bounded(fd, limit);
  if (!data) return std::unexpected(CoreError{CoreError::FileRead{path, std::move(data.error())}});
  if (!is_valid_utf8(*data)) return std::unexpected(file_read_error(path, std::string(kNotUtf8)));
  return std::move(*data);
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
  return read_file(path, limit, FileKinds::any);
}

Result<std::string> read_regular_text_file(const std::filesystem::path& path, std::size_t limit) {
  return read_file(path, limit, FileKinds::regular_only);
}

}  // namespace trovant
