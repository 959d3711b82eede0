// The one error value of every fallible operation, and the closed set of
// provider failure kinds that SDKs branch on.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace trovant {

enum class ProviderErrorKind {
  auth,
  rate_limit,
  model_not_found,
  quota,
  overloaded,
  timeout,
  spawn,
  protocol,
  other,
};

std::string_view provider_error_kind_label(ProviderErrorKind kind);
// Exact, case-sensitive match of the eight specific labels; anything else is `other`.
ProviderErrorKind parse_provider_error_kind(std::string_view label);
nlohmann::json provider_error_kind_to_value(ProviderErrorKind kind);
// `"key":"label"` (or `"key":null` when absent), for objects written as text.
std::string write_provider_error_kind_field(std::string_view key,
                                            std::optional<ProviderErrorKind> kind);

// The cause of a FileRead: an operating-system error number, or a text of its own
// (for instance "stream did not contain valid UTF-8").
struct IoCause {
  int os_error = 0;
  std::string text;
  std::string display() const;
};

struct CoreError {
  struct FileRead {
    std::filesystem::path path;
    IoCause source;
  };
  struct YamlParse {
    std::filesystem::path path;
    std::string message;
  };
  struct InvalidDefinition {
    std::string message;
  };
  struct ProviderFailure {
    std::string provider;
    std::optional<ProviderErrorKind> kind;
    std::string message;
  };
  struct SkillValidation {
    std::vector<std::string> messages;
  };
  std::variant<FileRead, YamlParse, InvalidDefinition, ProviderFailure, SkillValidation> v;

  bool is_provider_failure() const { return std::holds_alternative<ProviderFailure>(v); }
  const ProviderFailure* provider_failure() const { return std::get_if<ProviderFailure>(&v); }
};

// Display text (fmt_core_error).
std::string fmt_core_error(const CoreError& error);

CoreError file_read_error(std::filesystem::path path, int os_error);
CoreError file_read_error(std::filesystem::path path, std::string cause_text);
CoreError yaml_parse_error(std::filesystem::path path, std::string message);
CoreError invalid_definition(std::string message);
CoreError skill_validation_error(std::vector<std::string> messages);
CoreError provider_error(std::string_view provider, std::string_view message);
CoreError provider_error_kind(std::string_view provider, std::string_view message,
                              ProviderErrorKind kind);

template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNotRegularFile = "not a regular file";
// "too large (the limit is {} bytes)".
std::string too_large_text(std::size_t limit);

// Reads `fd` to its end, taking at most `limit` + 1 bytes: one byte more than
// `limit` is refused with a text that says so, so an endless source (a
// device, a pipe that never closes its end) stops at the bound.
std::expected<std::string, IoCause> read_bounded(int fd, std::size_t limit = kMaxTextBytes);

// Reads a whole file as UTF-8 text of at most `limit` bytes; FileRead on
// failure, on a larger file or on invalid UTF-8. Any kind of file is read, so
// a caller may pass a pipe ("/dev/stdin", a FIFO).
Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit = kMaxTextBytes);

// The same for a path that must name a regular file (links followed): any
// other kind is refused before it is opened, so a FIFO with no writer cannot
// hold us and a device is never touched. A directory keeps the system's
// "Is a directory" error.
Result<std::string> read_regular_text_file(const std::filesystem::path& path,
                                           std::size_t limit = kMaxTextBytes);

}  // namespace trovant
