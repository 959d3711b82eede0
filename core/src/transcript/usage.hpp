// Token and cost usage of one provider call. Every field is optional on its
// own: absence means no signal, never zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "format/json.hpp"
#include "format/node.hpp"
#include "format/record.hpp"
#include "format/schema.hpp"

namespace trovant {

struct Usage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> cost_usd;
  bool operator==(const Usage&) const = default;

  bool empty() const { return !input_tokens && !output_tokens && !cost_usd; }
};

// ---- description ----------------------------------------------------------------
// Read as an object (every key optional, null as absent, other keys passed
// over, a repeated key refused) or an array of at most three values in field
// order; written with only the present fields, a non-finite cost as null.
const RecordSpec<Usage>& usage_record();
Json usage_schema(SchemaGenerator& gen);
inline constexpr NamedSchema kUsageSchema{"Usage", "trovant_core::provider::Usage", usage_schema};
template <>
struct Wire<Usage> : RecordWire<Usage, usage_record, kUsageSchema> {};

// Any flavour, so that it serves as a field reader of a provider reply.
Read<Usage> read_usage(const NodePtr& node, ReadContext ctx);
// Declaration order (input_tokens, output_tokens, cost_usd), for the report.
OrderedJson usage_to_ordered(const Usage& usage);
// A generic value (keys sorted), for the stream.
Json usage_to_value(const Usage& usage);

// ---- sums ---------------------------------------------------------------------
// Adds `usage` into `total` field by field: a field of the total is present
// once any added record had it. An absent record, or one with no field, leaves
// the total as it was (absent stays absent).
void add_usage(std::optional<Usage>& total, const std::optional<Usage>& usage);

}  // namespace trovant
