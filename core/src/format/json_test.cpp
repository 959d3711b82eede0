/*
 * Tests the JSON readers and writers against exact texts. Each malformed input must fail in both
 * parse_json_node and parse_json_value with the same message and line/column. Valid input is
 * checked for number kinds, string escapes, document-order members with positions, and the nesting
 * limit. The tests also cover the byte count of a prefix read and last-key-wins in generic values.
 * They check node/value conversions, the writers' escaping, number forms and indentation, that
 * writer output reads back equal, and that the located reader's byte offset matches the position
 * in its message.
 */
#include "format/json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace trovant {
namespace {

// nested(2) is "[[]]": the innermost array sits `depth` levels deep, so nested(kJsonNestingLimit)
// is the deepest text allowed.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, RefusesWithMessageAndPosition) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"\"é€\" x", "trailing characters at line 1 column 6"},  // columns count characters
      {"x", "expected value at line 1 column 1"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\uD800\\n\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 8"},
      {"\"\xFF\"", "invalid UTF-8 at line 1 column 2"},
      {"\"é\xED\xA0\x80\"", "invalid UTF-8 at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[0, -1.5e309]", "number out of range at line 1 column 5"},
      {std::string(400, '9'), "number out of range at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 4"},
      {"1ex", "invalid number at line 1 column 3"},
  };
  // ASSERT_FALSE ends the case before error() is read, because reading error() from an expected
  // that holds a value is undefined behaviour.
  for (const auto& c : cases) {
    const auto node = parse_json_node(c.text);
    ASSERT_FALSE(node.has_value()) << c.text;
    EXPECT_EQ(node.error(), c.error) << c.text;
    const auto value = parse_json_value(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error(), c.error) << c.text;
  }
}

// Each case fills only the field its kind uses and the others stay 0, so a reader that also set u
// for a Float would fail. 18446744073709551616 is UINT64_MAX + 1 and -9223372036854775809 is
// INT64_MIN - 1, so both fall to Float.
TEST(JsonReader, NumberKinds) {
  struct Case {
    const char* text;
    NodeKind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  } cases[] = {
      {"0", NodeKind::UInt, 0},
      {"18446744073709551615", NodeKind::UInt, UINT64_MAX},
      {"9007199254740993", NodeKind::UInt, 9007199254740993u},  // not rounded through a double
      {"18446744073709551616", NodeKind::Float, 0, 0, 18446744073709551616.0},
      {"-1", NodeKind::Int, 0, -1},
      {"-9223372036854775808", NodeKind::Int, 0, INT64_MIN},
      {"-9223372036854775809", NodeKind::Float, 0, 0, -9223372036854775809.0},
      {"1.0", NodeKind::Float, 0, 0, 1.0},
      {"1e2", NodeKind::Float, 0, 0, 100.0},
      {"-2.5E-1", NodeKind::Float, 0, 0, -0.25},
      {"0.1", NodeKind::Float, 0, 0, 0.1},
      {"1.7976931348623157e308", NodeKind::Float, 0, 0, 1.7976931348623157e308},
      {"4.9e-324", NodeKind::Float, 0, 0, std::numeric_limits<double>::denorm_min()},
      {"1e-400", NodeKind::Float, 0, 0, 0.0},  // underflow reads as zero
      {"0.0000e99999999999999999999", NodeKind::Float, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    const auto node = parse_json_node(c.text);
    ASSERT_TRUE(node.has_value()) << c.text << ": " << node.error();
    EXPECT_EQ((*node)->kind, c.kind) << c.text;
    EXPECT_EQ((*node)->u, c.u) << c.text;
    EXPECT_EQ((*node)->i, c.i) << c.text;
    EXPECT_EQ((*node)->d, c.d) << c.text;
  }
  // "-0" and a negative underflow keep their sign as a double.
  for (const char* text : {"-0", "-1e-400"}) {
    // This check is separate because EXPECT_EQ finds -0.0 equal to 0.0, so only signbit tells the
    // sign apart. "-0" has no negative integer value, yet it still reads as Float rather than
    // UInt.
    const auto node = parse_json_node(text);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ((*node)->kind, NodeKind::Float);
    EXPECT_TRUE(std::signbit((*node)->d)) << text;
  }
}

TEST(JsonReader, StringEscapes) {
  const auto node = parse_json_node(R"("\"\\\/\b\f\n\r\t\u00e9\u20AC\uD83D\uDE00\u0000é")");
  ASSERT_TRUE(node.has_value()) << node.error();
  EXPECT_EQ((*node)->kind, NodeKind::String);
  EXPECT_EQ((*node)->text, std::string("\"\\/\b\f\n\r\té€😀", 17) + std::string(1, '\0') + "é");
}

TEST(JsonReader, NodesKeepDocumentOrderRepeatedKeysAndPositions) {
  const auto node = parse_json_node("{\n  \"b\": [1, \"é\", true],\n  \"a\": null,\n  \"b\": {}\n}");
  ASSERT_TRUE(node.has_value()) << node.error();
  const Node& map = **node;
  EXPECT_EQ(map.kind, NodeKind::Map);
  EXPECT_EQ(map.pos.line, 1u);
  EXPECT_EQ(map.pos.column, 1u);
  ASSERT_EQ(map.members.size(), 3u);
  EXPECT_EQ(map.members[0].first->text, "b");
  EXPECT_EQ(map.members[1].first->text, "a");
  EXPECT_EQ(map.members[2].first->text, "b");
  EXPECT_EQ(map.members[2].first->pos.line, 4u);
  EXPECT_EQ(map.members[2].first->pos.column, 3u);
  const Node& seq = *map.members[0].second;
  EXPECT_EQ(seq.pos.line, 2u);
  EXPECT_EQ(seq.pos.column, 8u);
  ASSERT_EQ(seq.items.size(), 3u);
  EXPECT_EQ(seq.items[1]->pos.column, 12u);
  EXPECT_EQ(seq.items[2]->pos.column, 17u);  // "é" is one column
  EXPECT_EQ(map.members[1].second->kind, NodeKind::Null);
  EXPECT_EQ(map.members[1].second->pos.line, 3u);
  EXPECT_EQ(map.members[1].second->pos.column, 8u);
}

TEST(JsonReader, NestingLimit) {
  EXPECT_TRUE(parse_json_node(nested(kJsonNestingLimit)).has_value());
  // The 129th '[' is where the limit is crossed, so the error names column 129.
  EXPECT_EQ(parse_json_node(nested(kJsonNestingLimit + 1)).error(), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (std::size_t k = 0; k < kJsonNestingLimit; ++k) objects += "{\"a\":";
  EXPECT_TRUE(parse_json_value(objects + "1" + std::string(kJsonNestingLimit, '}')).has_value());
  // Swapping the innermost 1 for [1] adds one level past the limit, so arrays and objects count
  // toward the same depth.
  EXPECT_FALSE(parse_json_value(objects + "[1]" + std::string(kJsonNestingLimit, '}')).has_value());
  // Far deeper input is refused, not a stack overflow.
  EXPECT_EQ(parse_json_node(std::string(1'000'000, '[')).error(), "recursion limit exceeded at line 1 column 129");
}

// The byte count stops right after the value and includes leading whitespace: " \n " (3) plus
// "[1]" (3) gives 6. Trailing "xyz" or "x" is not an error here, unlike parse_json_node.
TEST(JsonReader, PrefixStopsAfterTheValue) {
  const auto two = parse_json_prefix("{\"a\":1} {\"b\":2}");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->second, 7u);
  EXPECT_EQ(two->first->members.size(), 1u);
  const auto padded = parse_json_prefix(" \n [1]xyz");
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->second, 6u);
  EXPECT_EQ(parse_json_prefix("12x")->second, 2u);
  // A prefix that is cut off still fails, positioned at the end of the text.
  EXPECT_EQ(parse_json_prefix(" [1,").error(), "EOF while parsing a value at line 1 column 5");
}

TEST(JsonValue, RepeatedKeyKeepsLastAndNumberKindsStayApart) {
  const auto value = parse_json_value(R"({"k": 1, "u": 5, "i": -5, "f": 5.0, "z": -0, "k": [2]})");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ((*value)["k"], Json::array({2}));
  EXPECT_TRUE((*value)["u"].is_number_unsigned());
  EXPECT_TRUE((*value)["i"].is_number_integer() && !(*value)["i"].is_number_unsigned());
  EXPECT_TRUE((*value)["f"].is_number_float());
  EXPECT_TRUE((*value)["z"].is_number_float());
  EXPECT_TRUE(std::signbit((*value)["z"].get<double>()));
  // Json sorts keys in the output, the repeated "k" keeps [2], and the floats 5.0 and -0 are
  // written with their ".0".
  EXPECT_EQ(json_compact(*value), R"({"f":5.0,"i":-5,"k":[2],"u":5,"z":-0.0})");
}

TEST(JsonValue, NodeConversions) {
  Json value = {{"b", {1, -2, 2.5, nullptr, true}}, {"a", "x"}, {"c", Json::object()}};
  // 7 is stored as a signed integer, but node_from_json treats any non-negative integer as UInt.
  // Converting back therefore gives an unsigned value, and the test still expects it to compare
  // equal to the original.
  value["n"] = 7;  // a signed integer that is not negative
  const NodePtr node = node_from_json(value);
  ASSERT_EQ(node->kind, NodeKind::Map);
  ASSERT_EQ(node->members.size(), 4u);
  EXPECT_EQ(node->members[0].first->text, "a");  // ascending key order
  EXPECT_EQ(node->members[1].first->text, "b");
  EXPECT_EQ(node->members[3].first->text, "n");
  EXPECT_EQ(node->members[3].second->kind, NodeKind::UInt);
  const Node& seq = *node->members[1].second;
  EXPECT_EQ(seq.items[0]->kind, NodeKind::UInt);
  EXPECT_EQ(seq.items[1]->kind, NodeKind::Int);
  EXPECT_EQ(seq.items[2]->kind, NodeKind::Float);
  // A tree built from a value has no text to point into, so its positions stay 0.
  EXPECT_FALSE(node->pos.known());
  EXPECT_EQ(json_from_node(*node), value);
  EXPECT_TRUE(json_from_node(*node)["n"].is_number_unsigned());
}

TEST(JsonWriter, CompactAndPretty) {
  const Json value = {{"b", {1, Json::array(), Json::object(), {{"x", nullptr}}}}, {"a", "s"}};
  // Json orders "a" before "b" whatever order they were written in. Empty containers stay on one
  // line.
  EXPECT_EQ(json_compact(value), R"({"a":"s","b":[1,[],{},{"x":null}]})");
  EXPECT_EQ(json_pretty(value),
            "{\n"
            "  \"a\": \"s\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    [],\n"
            "    {},\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  OrderedJson ordered;
  ordered["kind"] = "tool_result";
  ordered["index"] = 0;
  // OrderedJson keeps insertion order, so "kind" precedes "index" in both writers.
  EXPECT_EQ(json_compact(ordered), R"({"kind":"tool_result","index":0})");
  EXPECT_EQ(json_pretty(ordered), "{\n  \"kind\": \"tool_result\",\n  \"index\": 0\n}");
  EXPECT_EQ(json_pretty(Json::object()), "{}");
  EXPECT_EQ(json_pretty(Json::array()), "[]");
  EXPECT_EQ(json_pretty(Json(3)), "3");
  // Nested a level deep: every line after the first is indented as inside its parent.
  EXPECT_EQ(json_pretty(ordered, 1), "{\n    \"kind\": \"tool_result\",\n    \"index\": 0\n  }");
  // At level 2 the members sit at 6 spaces, the array item at 8 and the closing brace at 4; the
  // first line is not indented because it follows its key.
  EXPECT_EQ(json_pretty(Json{{"a", Json::array({1})}}, 2), "{\n      \"a\": [\n        1\n      ]\n    }");
}

TEST(JsonWriter, Numbers) {
  const Json value = {UINT64_MAX,
                      INT64_MIN,
                      7.0,
                      2.0,
                      0.5,
                      1e20,
                      1e-7,
                      -0.0,
                      std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()};
  // Whole doubles keep ".0" and -0.0 keeps its sign. Exponents have no '+' and no padding (1e20,
  // 1e-7). NaN and infinity have no JSON form and are written as null.
  EXPECT_EQ(json_compact(value), "[18446744073709551615,-9223372036854775808,7.0,2.0,0.5,1e20,1e-7,-0.0,null,null]");
}

TEST(JsonWriter, Escaping) {
  // '/' is not escaped, although the reader accepts "\/".
  EXPECT_EQ(json_quote("a\"b\\c/d"), R"("a\"b\\c/d")");
  EXPECT_EQ(json_quote("\b\f\n\r\t"), R"("\b\f\n\r\t")");
  EXPECT_EQ(json_quote(std::string("\x01\x1f\x7f", 3) + std::string(1, '\0')), "\"\\u0001\\u001f\x7f\\u0000\"");
  EXPECT_EQ(json_quote("é€😀 <>&'"), "\"é€😀 <>&'\"");
  // Invalid UTF-8 never reaches the output.
  EXPECT_EQ(json_quote("a\xFF\xE2\x82z"), "\"a\xEF\xBF\xBD\xEF\xBF\xBDz\"");
  const Json keyed = {{"k\xC0", "v\n"}};
  // Keys go through the same escaping and replacement as values.
  EXPECT_EQ(json_compact(keyed), "{\"k\xEF\xBF\xBD\":\"v\\n\"}");
}

// 123456789012345680000 exceeds u64, so it reads as Float, and 1e-320 is subnormal. Both must
// survive the compact and pretty writers unchanged.
TEST(JsonWriter, OutputReadsBackEqual) {
  const char* texts[] = {
      R"({"a":[1,-2,2.5,1e300,"\u0000\n\"é",{"":{}},[],null,true,false],"b":0.1})",
      R"([18446744073709551615,-9223372036854775808,1e-320,123456789012345680000])",
  };
  for (const char* text : texts) {
    const auto value = parse_json_value(text);
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(parse_json_value(json_compact(*value)), *value);
    EXPECT_EQ(parse_json_value(json_pretty(*value)), *value);
  }
}

// The offset is zero-based bytes and the column is one-based characters. In {"é": 1e999} the é is
// two bytes but one column, so both land on 7. An escape error points at its backslash (byte 7,
// column 8), and EOF names the end of the text (byte 1 of "{").
TEST(JsonReader, LocatedFailureNamesTheByteOfTheMessage) {
  const struct {
    const char* text;
    std::size_t offset;
    const char* message;
  } cases[] = {
      {R"({"a": x})", 6, "expected value at line 1 column 7"},
      {"{\"\u00e9\": 1e999}", 7, "number out of range at line 1 column 7"},
      {"[1]\n x", 5, "trailing characters at line 2 column 2"},
      {R"({"a": "\q"})", 7, "invalid escape at line 1 column 8"},
      {"{", 1, "EOF while parsing an object at line 1 column 2"},
  };
  for (const auto& c : cases) {
    const auto got = parse_json_value_located(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().offset, c.offset) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
    EXPECT_EQ(parse_json_value(c.text).error(), c.message) << c.text;
  }
  // On success the located reader gives the same value as parse_json_value.
  EXPECT_EQ(parse_json_value_located(R"({"b":[1,true]})").value(), parse_json_value(R"({"b":[1,true]})").value());
}

}  // namespace
}  // namespace trovant
