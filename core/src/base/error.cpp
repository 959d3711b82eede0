/*
 * Maps provider error kinds to fixed labels and back, and turns each CoreError alternative into
 * one display line. It also builds CoreError values. Parsing walks kSpecificKinds and compares
 * each entry against provider_error_kind_label, so every label text is spelled only in the switch.
 * Anything unmatched becomes `other` in both directions.
 */
#include "base/error.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/text.hpp"

namespace trovant {

namespace {
// Every kind with a label of its own; `other` is what no label names.
constexpr ProviderErrorKind kSpecificKinds[] = {
    ProviderErrorKind::auth,  ProviderErrorKind::rate_limit, ProviderErrorKind::model_not_found,
    ProviderErrorKind::quota, ProviderErrorKind::overloaded, ProviderErrorKind::timeout,
    ProviderErrorKind::spawn, ProviderErrorKind::protocol,
};
}  // namespace

// `other` breaks out to the final return, which also catches any value outside the listed
// enumerators.
std::string_view provider_error_kind_label(ProviderErrorKind kind) {
  switch (kind) {
    case ProviderErrorKind::auth: return "auth";
    case ProviderErrorKind::rate_limit: return "rate_limit";
    case ProviderErrorKind::model_not_found: return "model_not_found";
    case ProviderErrorKind::quota: return "quota";
    case ProviderErrorKind::overloaded: return "overloaded";
    case ProviderErrorKind::timeout: return "timeout";
    case ProviderErrorKind::spawn: return "spawn";
    case ProviderErrorKind::protocol: return "protocol";
    case ProviderErrorKind::other: break;
  }
  return "other";
}

// This is a linear scan of the eight specific kinds. "other" is not among them, so parsing "other"
// reaches the fallback and still yields `other`; "Auth" or "" do the same.
ProviderErrorKind parse_provider_error_kind(std::string_view label) {
  for (ProviderErrorKind kind : kSpecificKinds) {
    if (label == provider_error_kind_label(kind)) return kind;
  }
  return ProviderErrorKind::other;
}

// A nonzero OS error number wins and the text is ignored. The text only shows when os_error is 0,
// as the string overload of file_read_error sets it.
std::string IoCause::display() const {
  if (os_error != 0) return os_error_text(os_error);
  return text;
}

// There is one overload per variant alternative; std::visit does not compile if an alternative
// lacks one. SkillValidation prints only the count, e.g. three messages give "skill validation
// failed with 3 finding(s)".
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
      return fmt::format("skill validation failed with {} finding(s)", e.messages.size());
    }
  };
  return std::visit(Visitor{}, error.v);
}

// The number-only cause leaves text empty, so display always goes through os_error_text.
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
// The kind stays unset here, which is distinct from an explicit `other`; provider_error_kind sets
// it.
CoreError provider_error(std::string_view provider, std::string_view message) {
  return CoreError{CoreError::ProviderFailure{std::string(provider), std::nullopt, std::string(message)}};
}
CoreError provider_error_kind(std::string_view provider, std::string_view message, ProviderErrorKind kind) {
  return CoreError{CoreError::ProviderFailure{std::string(provider), kind, std::string(message)}};
}

}  // namespace trovant
