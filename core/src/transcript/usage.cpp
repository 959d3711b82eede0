#include "transcript/usage.hpp"

#include <cmath>
#include <limits>

namespace trovant {

namespace {

const RecordSpec<Usage>& usage_spec() {
  static const RecordSpec<Usage> spec{
      .name = "Usage",
      .fields =
          {
              field<Usage, std::optional<std::uint64_t>>("input_tokens", &Usage::input_tokens,
                                                          as_opt(as_u64())),
              field<Usage, std::optional<std::uint64_t>>("output_tokens", &Usage::output_tokens,
                                                          as_opt(as_u64())),
              field<Usage, std::optional<double>>("cost_usd", &Usage::cost_usd, as_opt(as_f64())),
          },
      // Harnesses report more than these three; the rest is passed over.
      .deny_unknown = false,
  };
  return spec;
}

// Token counts never wrap: a total past the u64 range stays at its maximum.
std::uint64_t add_tokens(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

}  // namespace

Read<Usage> read_usage(const NodePtr& node, Ctx ctx) { return read_record(node, ctx, usage_spec()); }

Read<Usage> usage_from_value(const Json& value) {
  return read_usage(node_from_json(value), Ctx{Flavour::JsonValue});
}

Read<Usage> read_usage_json(std::string_view text) {
  return read_json_text<Usage>(text, read_usage);
}

OrderedJson usage_to_ordered(const Usage& usage) {
  OrderedJson out = OrderedJson::object();
  if (usage.input_tokens) out["input_tokens"] = *usage.input_tokens;
  if (usage.output_tokens) out["output_tokens"] = *usage.output_tokens;
  if (usage.cost_usd) {
    if (std::isfinite(*usage.cost_usd)) {
      out["cost_usd"] = *usage.cost_usd;
    } else {
      out["cost_usd"] = nullptr;
    }
  }
  return out;
}

Json usage_to_value(const Usage& usage) { return Json(usage_to_ordered(usage)); }
std::string write_usage_json(const Usage& usage) { return json_compact(usage_to_ordered(usage)); }
std::string write_usage_json_pretty(const Usage& usage) { return json_pretty(usage_to_ordered(usage)); }

void add_usage(std::optional<Usage>& total, const std::optional<Usage>& usage) {
  if (!usage || usage->empty()) return;
  if (!total) total.emplace();
  if (usage->input_tokens) total->input_tokens = add_tokens(total->input_tokens.value_or(0), *usage->input_tokens);
  if (usage->output_tokens) {
    total->output_tokens = add_tokens(total->output_tokens.value_or(0), *usage->output_tokens);
  }
  if (usage->cost_usd) total->cost_usd = total->cost_usd ? *total->cost_usd + *usage->cost_usd : *usage->cost_usd;
}

Json usage_schema(SchemaGenerator&) {
  return RecordSchema()
      .field("input_tokens", nullable(uint64_schema()))
      .field("output_tokens", nullable(uint64_schema()))
      .field("cost_usd", nullable(double_schema()))
      .description(
          "Token / cost usage for one provider call.\n"
          "\n"
          "Each field is optional on its own because not every harness reports every\n"
          "signal: cost is commonly absent with subscription authentication, and some\n"
          "harnesses report no usage at all. An absent usage on a turn means no signal,\n"
          "not zero.")
      .build();
}

}  // namespace trovant
