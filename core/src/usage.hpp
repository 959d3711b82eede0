// Token and cost usage of one provider call. Every field is optional on its
// own: absence means no signal, never zero.
#pragma once

#include <cstdint>
#include <optional>

namespace trovant {

struct Usage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> cost_usd;
  bool operator==(const Usage&) const = default;
};

}  // namespace trovant
