/*
 * Tests Usage reading from JSON text and from a generic value, the forms each refuses, writing
 * only the present fields with a non-finite cost as null, field-wise summing with add_usage, and
 * the generated schema. Both readers must agree on every accepted form. The refused forms differ
 * by flavour only in how an over-long array is reported.
 */
#include "transcript/usage.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trovant {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The reply-text and generic-value readings of a provider's usage.
Read<Usage> read_usage_json(std::string_view text) { return read_json_text<Usage>(text, read_usage); }
// The value flavour, whose errors carry no position.
Read<Usage> usage_from_value(const Json& value) {
  return read_usage(node_from_json(value), ReadContext{Flavour::JsonValue});
}
// Declaration order, compact, as the report writes it.
std::string write_usage_json(const Usage& usage) { return json_compact(usage_to_ordered(usage)); }

// ---- reading ------------------------------------------------------------------

struct ReadCase {
  const char* text;
  Usage expected;
};

// null counts as absent; an unknown key is skipped whatever its value; the integer 2 reads as the
// cost 2.0; an array shorter than three fills fields in order, so [null,4] sets only
// output_tokens; {} and [] give an all-absent Usage.
TEST(UsageRead, AcceptedForms) {
  const ReadCase cases[] = {
      {R"({"input_tokens":5})", {5, std::nullopt, std::nullopt}},
      {R"({"input_tokens":null,"cost_usd":2})", {std::nullopt, std::nullopt, 2.0}},
      {R"({"output_tokens":18446744073709551615,"cost_usd":0.25})", {std::nullopt, 18446744073709551615ull, 0.25}},
      {R"({"cache_tokens":{"a":[1,2]},"output_tokens":3})", {std::nullopt, 3, std::nullopt}},
      {R"({})", {}},
      {R"([1,2,0.5])", {1, 2, 0.5}},
      {R"([7])", {7, std::nullopt, std::nullopt}},
      {R"([null,4])", {std::nullopt, 4, std::nullopt}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    auto text = read_usage_json(c.text);
    ASSERT_TRUE(text.has_value()) << c.text << ": " << text.error();
    EXPECT_EQ(*text, c.expected) << c.text;
    auto value = usage_from_value(Json::parse(c.text));
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error();
    EXPECT_EQ(*value, c.expected) << c.text;
  }
}

// Messages are matched as substrings because the text reader appends positions.
// 18446744073709551616 is one past the u64 maximum, and a fourth array element is reported by the
// text reader as trailing characters.
TEST(UsageRead, RefusedForms) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"input_tokens":1,"input_tokens":2})", "duplicate field `input_tokens` at line 1 column"},
      {R"({"input_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"output_tokens":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"cost_usd":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"input_tokens":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"input_tokens":18446744073709551616})", "expected u64"},
      {R"([1,2,3,4])", "trailing characters"},
      {R"("usage")", "invalid type: string \"usage\", expected struct Usage"},
  };
  for (const auto& c : cases) {
    auto r = read_usage_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error(), HasSubstr(c.message)) << c.text;
  }
}

// The value reader sees the whole array at once and reports its length (4) instead of trailing
// characters.
TEST(UsageRead, ValueFormRefusesLongArrayAndBadCounts) {
  auto long_array = usage_from_value(Json::parse("[1,2,3,4]"));
  ASSERT_FALSE(long_array.has_value());
  EXPECT_THAT(long_array.error(), HasSubstr("invalid length 4"));
  auto negative = usage_from_value(Json::parse(R"({"input_tokens":-3})"));
  ASSERT_FALSE(negative.has_value());
  EXPECT_THAT(negative.error(), StartsWith("invalid value: integer `-3`, expected u64"));
}

// ---- writing ------------------------------------------------------------------

TEST(UsageWrite, PresentFieldsOnlyInDeclarationOrder) {
  // Absent fields are omitted, so an empty Usage is {}; a whole cost keeps ".0"; infinity and NaN
  // have no JSON number and come out as null.
  EXPECT_EQ(write_usage_json(Usage{}), "{}");
  EXPECT_EQ(write_usage_json(Usage{std::nullopt, std::nullopt, 0.25}), R"({"cost_usd":0.25})");
  EXPECT_EQ(write_usage_json(Usage{10, 3, 1.0}), R"({"input_tokens":10,"output_tokens":3,"cost_usd":1.0})");
  EXPECT_EQ(json_pretty(usage_to_ordered(Usage{10, std::nullopt, 1.0})),
            "{\n  \"input_tokens\": 10,\n  \"cost_usd\": 1.0\n}");
  EXPECT_EQ(write_usage_json(Usage{std::nullopt, std::nullopt, std::numeric_limits<double>::infinity()}),
            R"({"cost_usd":null})");
  EXPECT_EQ(write_usage_json(Usage{std::nullopt, std::nullopt, std::nan("")}), R"({"cost_usd":null})");
}

// 0.1 must read back equal, so the written double has to round-trip exactly.
TEST(UsageWrite, ValueHasSortedKeysAndRoundTrips) {
  Usage u{10, 3, 0.1};
  Json v = usage_to_value(u);
  EXPECT_EQ(json_compact(v), R"({"cost_usd":0.1,"input_tokens":10,"output_tokens":3})");
  auto back = usage_from_value(v);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, u);
}

// ---- sums ---------------------------------------------------------------------

TEST(UsageSum, FieldWise) {
  // Traced: 10 input tokens, then 3 output tokens and a 0.5 cost give {10,3,0.5}; an absent record
  // and an empty one change nothing; adding {1,1,0.25} gives {11,4,0.75}.
  std::optional<Usage> total;
  add_usage(total, Usage{10, std::nullopt, std::nullopt});
  add_usage(total, Usage{std::nullopt, 3, 0.5});
  EXPECT_EQ(total, (Usage{10, 3, 0.5}));
  add_usage(total, std::nullopt);
  add_usage(total, Usage{});
  add_usage(total, Usage{1, 1, 0.25});
  EXPECT_EQ(total, (Usage{11, 4, 0.75}));
}

// With only empty or absent records added, the total stays absent rather than becoming a zeroed
// Usage.
TEST(UsageSum, NothingReportedStaysAbsent) {
  std::optional<Usage> total;
  add_usage(total, std::nullopt);
  add_usage(total, Usage{});
  EXPECT_FALSE(total.has_value());
}

TEST(UsageSum, TokenTotalsDoNotWrap) {
  // (max - 1) + 5 overflows u64, so the sum stops at the maximum instead of wrapping to 3.
  std::optional<Usage> total = Usage{std::numeric_limits<std::uint64_t>::max() - 1, std::nullopt, std::nullopt};
  add_usage(total, Usage{5, std::nullopt, std::nullopt});
  EXPECT_EQ(total->input_tokens, std::numeric_limits<std::uint64_t>::max());
}

// ---- schema -------------------------------------------------------------------

TEST(UsageSchema, PropertiesInOrderNoneRequired) {
  // Every field is optional, so the body has no required list; since unknown keys are allowed, no
  // additionalProperties entry is written either.
  SchemaGenerator gen;
  Json ref = gen.ref(kUsageSchema);
  EXPECT_EQ(ref, Json::parse(R"({"$ref":"#/definitions/Usage"})"));
  const Json& body = gen.definitions().at("Usage");
  EXPECT_EQ(body.at("type"), "object");
  EXPECT_FALSE(body.contains("required"));
  EXPECT_FALSE(body.contains("additionalProperties"));
  EXPECT_EQ(body.at("properties").at("input_tokens").at("format"), "uint64");
  EXPECT_EQ(body.at("properties").at("output_tokens").at("format"), "uint64");
  EXPECT_EQ(body.at("properties").at("cost_usd").at("format"), "double");
  EXPECT_THAT(body.at("description").get<std::string>(), StartsWith("Token / cost usage for one provider call.\n\n"));
}

}  // namespace
}  // namespace trovant
