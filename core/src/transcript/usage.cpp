#include "transcript/usage.hpp"

#include <cmath>
#include <limits>

namespace trovant {

namespace {

// A cost that is not finite has no JSON number: it is written as null.
OrderedJson cost_value(const double& cost) { return std::isfinite(cost) ? OrderedJson(cost) : OrderedJson(nullptr); }

// Token counts never wrap: a total past the u64 range stays at its maximum.
std::uint64_t add_tokens(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

}  // namespace

const RecordSpec<Usage>& usage_record() {
  static const RecordSpec<Usage> spec{
      .name = "Usage",
      .fields =
          {
              field("input_tokens", &Usage::input_tokens),
              field("output_tokens", &Usage::output_tokens),
              field("cost_usd", &Usage::cost_usd).write_as(cost_value),
          },
      // Harnesses report more than these three; the rest is passed over.
      .deny_unknown = false,
      .description =
          "Token / cost usage for one provider call.\n"
          "\n"
          "Each field is optional on its own because not every harness reports every\n"
          "signal: cost is commonly absent with subscription authentication, and some\n"
          "harnesses report no usage at all. An absent usage on a turn means no signal,\n"
          "not zero.",
  };
  return spec;
}

Json usage_schema(SchemaGenerator& gen) { return record_schema(usage_record(), gen); }
Read<Usage> read_usage(const NodePtr& node, ReadContext ctx) { return read_record(node, ctx, usage_record()); }
OrderedJson usage_to_ordered(const Usage& usage) { return write_record(usage, usage_record()); }
Json usage_to_value(const Usage& usage) { return Json(usage_to_ordered(usage)); }

void add_usage(std::optional<Usage>& total, const std::optional<Usage>& usage) {
  if (!usage || usage->empty()) return;
  if (!total) total.emplace();
  if (usage->input_tokens) total->input_tokens = add_tokens(total->input_tokens.value_or(0), *usage->input_tokens);
  if (usage->output_tokens) {
    total->output_tokens = add_tokens(total->output_tokens.value_or(0), *usage->output_tokens);
  }
  if (usage->cost_usd) total->cost_usd = total->cost_usd ? *total->cost_usd + *usage->cost_usd : *usage->cost_usd;
}

}  // namespace trovant
