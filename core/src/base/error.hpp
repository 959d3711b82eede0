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
CoreError provider_error(std::string_view provider, std::string_view message);
CoreError provider_error_kind(std::string_view provider, std::string_view message, ProviderErrorKind kind);

template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

}  // namespace trovant
