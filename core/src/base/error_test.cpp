/*
 * Checks that every provider error kind, `other` included, survives a trip to its label and back.
 * It also checks that parsing is exact: differing case, a trailing space, an empty label and an
 * unknown word all come back as `other`.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace trovant {
namespace {

TEST(ProviderErrorKindTest, EveryKindReadsBackFromItsLabel) {
  const std::pair<ProviderErrorKind, std::string_view> table[] = {
      {ProviderErrorKind::auth, "auth"},
      {ProviderErrorKind::rate_limit, "rate_limit"},
      {ProviderErrorKind::model_not_found, "model_not_found"},
      {ProviderErrorKind::quota, "quota"},
      {ProviderErrorKind::overloaded, "overloaded"},
      {ProviderErrorKind::timeout, "timeout"},
      {ProviderErrorKind::spawn, "spawn"},
      {ProviderErrorKind::protocol, "protocol"},
      {ProviderErrorKind::other, "other"},
  };
  for (const auto& [kind, label] : table) {
    EXPECT_EQ(provider_error_kind_label(kind), label);
    // For `other` this passes only through the parser's fallback, since no specific label matches.
    EXPECT_EQ(parse_provider_error_kind(label), kind) << label;
  }
  // Exact and case-sensitive; anything unknown is `other`.
  for (std::string_view label : {"Auth", "auth ", "", "billing"}) {
    EXPECT_EQ(parse_provider_error_kind(label), ProviderErrorKind::other) << label;
  }
}

}  // namespace
}  // namespace trovant
