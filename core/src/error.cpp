/*
 * Builds, labels and formats the CoreError values that fallible operations return, and reads whole
 * files into UTF-8 strings under a byte limit. The provider-kind helpers map ProviderErrorKind to
 * and from the strings in kKindLabels, so that table must follow the enum's order. read_bounded
 * does the actual reading. read_file wraps it with the open, the file-kind checks and a size
 * precheck, and turns each failure into a FileRead through file_read_error. An FdGuard closes the
 * descriptor on every return.
 */
#include "error.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "text.hpp"

namespace trovant {

namespace {
// Indexed by the enum's underlying value: label i names enumerator i, so a new entry must sit at
// its enumerator's position in ProviderErrorKind.
constexpr std::string_view kKindLabels[] = {"auth",     "rate_limit", "model_not_found",
                                            "quota",    "overloaded", "timeout",
                                            "spawn",    "protocol",   "other"};
}

std::string_view provider_error_kind_label(ProviderErrorKind kind) {
  return kKindLabels[static_cast<int>(kind)];
}

ProviderErrorKind parse_provider_error_kind(std::string_view label) {
  // The bound 8 stops before `other`, the ninth label; "other" and every unmatched label reach the
  // same result below.
  for (int i = 0; i < 8; ++i) {
    if (label == kKindLabels[i]) return static_cast<ProviderErrorKind>(i);
  }
  return ProviderErrorKind::other;
}

nlohmann::json provider_error_kind_to_value(ProviderErrorKind kind) {
  return std::string(provider_error_kind_label(kind));
}

std::string write_provider_error_kind_field(std::string_view key,
                                            std::optional<ProviderErrorKind> kind) {
  // The key goes through the JSON library so any quote or backslash in it is escaped; the label is
  // pasted in raw, as every entry of kKindLabels is lowercase letters and underscores.
  nlohmann::json k = std::string(key);
  if (!kind) return k.dump() + ":null";
  return k.dump() + ":\"" + std::string(provider_error_kind_label(*kind)) + "\"";
}

std::string IoCause::display() const {
  // A nonzero error number wins over any text, so the system's message is shown even when text is
  // also set.
  if (os_error != 0) return os_error_text(os_error);
  return text;
}

std::string fmt_core_error(const CoreError& error) {
  struct Visitor {
    std::string operator()(const CoreError::FileRead& e) const {
      return fmt::format("could not read {}: {}", path_display(e.path), e.source.display());
    }
    std::string operator()(const CoreError::YamlParse& e) const {
      return fmt::format("invalid YAML in {}: {}", path_display(e.path), e.message);
    }
    std::string operator()(const CoreError::InvalidDefinition& e) const {
      return fmt::format("invalid test definition: {}", e.message);
    }
    std::string operator()(const CoreError::ProviderFailure& e) const {
      return fmt::format("provider error ({}): {}", e.provider, e.message);
    }
    std::string operator()(const CoreError::SkillValidation& e) const {
      // Only the count is shown, e.g. three messages give "skill validation failed with 3
      // finding(s)"; the messages themselves are not part of this text.
      return fmt::format("skill validation failed with {} finding(s)", e.messages.size());
    }
  };
  return std::visit(Visitor{}, error.v);
}

// The two overloads pick the cause form: an error number becomes IoCause{number, empty text}, a
// text becomes IoCause{0, text}, which display() shows as is.
CoreError file_read_error(std::filesystem::path path, int os_error) {
  return CoreError{CoreError::FileRead{std::move(path), IoCause{os_error, {}}}};
}
CoreError file_read_error(std::filesystem::path path, std::string cause_text) {
  return CoreError{CoreError::FileRead{std::move(path), IoCause{0, std::move(cause_text)}}};
}
CoreError yaml_parse_error(std::filesystem::path path, std::string message) {
  return CoreError{CoreError::YamlParse{std::move(path), std::move(message)}};
}
CoreError invalid_definition(std::string message) {
  return CoreError{CoreError::InvalidDefinition{std::move(message)}};
}
CoreError skill_validation_error(std::vector<std::string> messages) {
  return CoreError{CoreError::SkillValidation{std::move(messages)}};
}
CoreError provider_error(std::string_view provider, std::string_view message) {
  // The kind is left empty here; provider_error_kind below is the form that records one.
  return CoreError{CoreError::ProviderFailure{std::string(provider), std::nullopt,
                                              std::string(message)}};
}
CoreError provider_error_kind(std::string_view provider, std::string_view message,
                              ProviderErrorKind kind) {
  return CoreError{
      CoreError::ProviderFailure{std::string(provider), kind, std::string(message)}};
}

std::string too_large_text(std::size_t limit) { return fmt::format("too large (the limit is {} bytes)", limit); }

std::expected<std::string, IoCause> read_bounded(int fd, std::size_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    // Never more than one byte past the limit: that byte alone says "too large".
    const std::size_t room = limit - data.size();
    // Example: with limit 10 and nothing read yet, room is 10 and 11 bytes are asked for; if all
    // 11 arrive, the size reaches 11 and the check below refuses. room never exceeds limit,
    // because the loop returns as soon as the size passes it, and room + 1 is used only while room
    // is below the buffer size, so it cannot overflow.
    const std::size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return std::unexpected(IoCause{errno, {}});
    }
    // End of input within the limit: everything read so far is the result, which is an empty
    // string for an empty source.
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
  // A directory gets the EISDIR number so its message is the system's own; every other non-regular
  // kind (FIFO, device, socket) gets the kNotRegularFile text.
  if (S_ISDIR(st.st_mode)) return file_read_error(path, EISDIR);
  return file_read_error(path, std::string(kNotRegularFile));
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit, FileKinds kinds) {
  const bool regular_only = kinds == FileKinds::regular_only;
  struct stat st {};
  if (regular_only) {
    // stat follows links, so a link to a regular file passes; this first check keeps a FIFO or
    // device from being opened at all.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(file_read_error(path, errno));
    if (auto refused = refused_kind(path, st)) return std::unexpected(std::move(*refused));
  }
  // The kind is checked again on the open descriptor, as the path may have
  // changed since; O_NONBLOCK keeps the open of a FIFO put there meanwhile
  // from waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return std::unexpected(file_read_error(path, errno));
  // From here, every return closes fd through the guard's destructor.
  const FdGuard guard{fd};
  if (::fstat(fd, &st) != 0) return std::unexpected(file_read_error(path, errno));
  if (regular_only) {
    if (auto refused = refused_kind(path, st)) return std::unexpected(std::move(*refused));
    // O_NONBLOCK is cleared once the file is known to be regular, so the reads below run on a
    // blocking descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return std::unexpected(file_read_error(path, errno));
    }
  }
  // A regular file's size is known before a byte is read.
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::unexpected(file_read_error(path, too_large_text(limit)));
  }
  // read_bounded still enforces the limit, which catches a file that grows after fstat and any
  // non-regular source opened through read_text_file.
  auto data = read_bounded(fd, limit);
  // The IoCause from read_bounded, either an error number or the too-large text, is kept unchanged
  // and paired with the path.
  if (!data) return std::unexpected(CoreError{CoreError::FileRead{path, std::move(data.error())}});
  // UTF-8 is checked only on complete data, after both size bounds have passed.
  if (!is_valid_utf8(*data)) return std::unexpected(file_read_error(path, std::string(kNotUtf8)));
  return std::move(*data);
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
  // FileKinds::any skips the stat and opens without O_NONBLOCK, so opening a FIFO with no writer
  // waits until one appears.
  return read_file(path, limit, FileKinds::any);
}

Result<std::string> read_regular_text_file(const std::filesystem::path& path, std::size_t limit) {
  return read_file(path, limit, FileKinds::regular_only);
}

}  // namespace trovant
