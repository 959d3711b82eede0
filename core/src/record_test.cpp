/*
 * Checks that one record description reads the same Sample from direct YAML, buffered YAML, a
 * parsed JSON value and raw JSON text, and that each input flavour words its failures its own way.
 * Each helper runs its parser first and then read_record with a Ctx that carries the Flavour, or
 * hands that work to read_json_text. Tests compare whole error strings, or only a prefix via
 * rfind(..., 0) where a position suffix follows. The last two tests cover split_tagged for
 * tag-selected variants and read_untagged for shape-matched ones.
 */
#include "record.hpp"

#include <gtest/gtest.h>

#include "json.hpp"
#include "yaml.hpp"

namespace trovant {
namespace {

// Field order matters: positional input maps elements in this order, and the five fields give the
// counts of 5 in the length messages.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  bool flag = false;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
};

const RecordSpec<Sample>& sample_spec() {
  // Built once as a function-local static. The listed order is the order of the "expected one of"
  // lists and of the buffered-YAML index keys 0 to 4. Only `name` passes true, and only its
  // absence is reported as missing; the other fields keep their struct defaults.
  static const RecordSpec<Sample> spec{
      "Sample",
      {
          field("name", &Sample::name, as_string(), true),
          field("note", &Sample::note, as_opt_string()),
          field("flag", &Sample::flag, as_bool()),
          field("count", &Sample::count, as_u32()),
          field("tags", &Sample::tags, as_list(as_string())),
      }};
  return spec;
}

Read<Sample> from_yaml(std::string_view text, Flavour flavour) {
  // A parse failure is returned as is, before any record reading.
  auto node = parse_yaml(text);
  if (!node) return std::unexpected(node.error());
  return read_record(*node, Ctx{flavour}, sample_spec());
}

Read<Sample> from_json_value(std::string_view text) {
  auto value = parse_json_value(text);
  if (!value) return std::unexpected(value.error());
  // The parsed value is converted to a node and read under the JsonValue flavour.
  return read_record(node_from_json(*value), Ctx{Flavour::JsonValue}, sample_spec());
}

Read<Sample> from_json_text(std::string_view text) {
  // read_json_text chooses the Ctx itself and calls this reader; unlike the value path, it can see
  // duplicate keys and report positions.
  return read_json_text<Sample>(text, [](const NodePtr& n, Ctx c) { return read_record(n, c, sample_spec()); });
}

TEST(RecordRead, SameRecordFromEveryInput) {
  auto y = from_yaml("name: a\nnote: n\nflag: true\ncount: 3\ntags: [x, y]\n", Flavour::YamlDirect);
  ASSERT_TRUE(y) << y.error();
  auto v = from_json_value(R"({"name":"a","note":"n","flag":true,"count":3,"tags":["x","y"]})");
  ASSERT_TRUE(v) << v.error();
  auto t = from_json_text(R"({"name":"a","note":"n","flag":true,"count":3,"tags":["x","y"]})");
  ASSERT_TRUE(t) << t.error();
  // Dereferencing all three results is sound only because each ASSERT above has already passed.
  for (const Sample* s : {&*y, &*v, &*t}) {
    EXPECT_EQ(s->name, "a");
    EXPECT_EQ(s->note, "n");
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->count, 3u);
    EXPECT_EQ(s->tags, (std::vector<std::string>{"x", "y"}));
  }
}

struct MessageCase {
  const char* label;
  const char* input;
  const char* message;
};

// Prints just the label, so a failing case is named without dumping its JSON.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.label; }

class RecordJsonValueMessages : public ::testing::TestWithParam<MessageCase> {};
TEST_P(RecordJsonValueMessages, Wording) {
  auto r = from_json_value(GetParam().input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GetParam().message);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordJsonValueMessages,
    ::testing::Values(
        MessageCase{"missing", R"({})", "missing field `name`"},
        MessageCase{"unknown", R"({"name":"a","zz":1})",
                    "unknown field `zz`, expected one of `name`, `note`, `flag`, `count`, `tags`"},
        // Members are read in ascending key order: `count` fails before `name`.
        MessageCase{"key order", R"({"name":5,"count":"x"})", "invalid type: string \"x\", expected u32"},
        MessageCase{"null text", R"({"name":null})", "invalid type: null, expected a string"},
        MessageCase{"bool", R"({"name":"a","flag":"true"})", "invalid type: string \"true\", expected a boolean"},
        MessageCase{"negative", R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
        MessageCase{"float", R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u32"},
        MessageCase{"too big", R"({"name":"a","count":4294967296})",
                    "invalid value: integer `4294967296`, expected u32"},
        MessageCase{"list", R"({"name":"a","tags":null})", "invalid type: null, expected a sequence"},
        MessageCase{"not a record", R"(7)", "invalid type: integer `7`, expected struct Sample"},
        MessageCase{"positional short", R"([])", "invalid length 0, expected struct Sample with 5 elements"},
        MessageCase{"positional long", R"(["a",null,false,1,[],6])",
                    "invalid length 6, expected fewer elements in array"}),
    [](const auto& p) {
      std::string s = p.param.label;
      // Test names may only hold letters, digits and underscores, so "key order" becomes
      // "key_order". The cast avoids passing a negative char to isalnum.
      for (char& c : s) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return s;
    });

TEST(RecordRead, PositionalFormFillsTrailingDefaults) {
  // A one-element array fills `name` alone, and the trailing fields keep their defaults (note
  // empty, count 0).
  auto r = from_json_value(R"(["a"])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "a");
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->count, 0u);
}

TEST(RecordRead, JsonTextKeepsDuplicatesAndPositions) {
  auto r = from_json_text("{\"name\":\"a\",\n \"name\":\"b\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `name` at line 2 column 2");
  // The sixth element is reported as trailing text; only the prefix is checked, because the column
  // is not pinned.
  auto p = from_json_text("[\"a\",null,false,1,[],6]");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("trailing characters at line 1 column"), std::string::npos) << p.error();
}

TEST(RecordRead, YamlDirectWording) {
  // Direct YAML lists expected fields without backticks and appends ", column" positions.
  auto unknown = from_yaml("name: a\nzz: 1\n", Flavour::YamlDirect);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown field `zz`, expected one of name, note, flag, count, tags at line 2, column 1");
  // An empty document reads as a null root and fails on the required `name`.
  auto null_root = from_yaml("", Flavour::YamlDirect);
  ASSERT_FALSE(null_root);
  EXPECT_EQ(null_root.error().rfind("missing field `name`", 0), 0u) << null_root.error();
  auto seq_root = from_yaml("- a\n", Flavour::YamlDirect);
  ASSERT_FALSE(seq_root);
  EXPECT_EQ(seq_root.error(), "expected mapping start at line 1, column 1");
  auto tags = from_yaml("name: a\ntags: x\n", Flavour::YamlDirect);
  ASSERT_FALSE(tags);
  EXPECT_EQ(tags.error(), "expected sequence start at line 2, column 7");
  // Direct YAML reads a plain number as text where text is wanted.
  auto number = from_yaml("name: 42\ncount: 0x10\n", Flavour::YamlDirect);
  ASSERT_TRUE(number) << number.error();
  EXPECT_EQ(number->name, "42");
  // `0x10` is accepted as hexadecimal, giving 16.
  EXPECT_EQ(number->count, 16u);
}

TEST(RecordRead, YamlBufferedTypesScalarsByTheirOwnForm) {
  // Buffered YAML types a scalar by its form before the record sees it, so `42` is an integer and
  // is rejected where a string is wanted.
  auto number = from_yaml("name: 42\n", Flavour::YamlBuffered);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "invalid type: integer `42`, expected a string at line 1, column 7");
  auto null_text = from_yaml("name:\n", Flavour::YamlBuffered);
  ASSERT_FALSE(null_text);
  EXPECT_EQ(null_text.error().rfind("invalid type: unit value, expected a string", 0), 0u) << null_text.error();
  // Integer keys act as field indices: 0 is `name` and 2 is `flag`, the third field.
  auto index_key = from_yaml("0: a\n2: true\n", Flavour::YamlBuffered);
  ASSERT_TRUE(index_key) << index_key.error();
  EXPECT_EQ(index_key->name, "a");
  EXPECT_TRUE(index_key->flag);
  // Index 7 lies outside 0 to 4, the five fields.
  auto big_index = from_yaml("7: a\n", Flavour::YamlBuffered);
  ASSERT_FALSE(big_index);
  EXPECT_EQ(big_index.error().rfind("invalid value: integer `7`, expected field index 0 <= i < 5", 0), 0u);
  // The same six-element overflow is worded differently from the JSON value path.
  auto list = from_yaml("[a, null, false, 1, [], 6]", Flavour::YamlBuffered);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().rfind("invalid length 6, expected 5 elements in sequence", 0), 0u) << list.error();
}

TEST(RecordRead, TaggedSplitTakesTheTagAnywhere) {
  static constexpr std::string_view kinds[] = {"one", "two"};
  auto node = parse_json_value(R"({"a":1,"type":"two"})");
  ASSERT_TRUE(node);
  // The tag key is found even though it is not the first member. "two" is index 1 in kinds, and
  // the one remaining member, `a`, is left in rest.
  auto split = split_tagged(node_from_json(*node), Ctx{Flavour::JsonValue}, "type", kinds, "internally tagged enum K");
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->variant, 1u);
  EXPECT_EQ(split->rest->members.size(), 1u);

  auto bad = parse_json_value(R"({"type":"three"})");
  // Under JsonValue an unknown tag lists backticked choices joined by "or"; under YamlBuffered,
  // below, it uses "one of" and adds a position.
  auto r = split_tagged(node_from_json(*bad), Ctx{Flavour::JsonValue}, "type", kinds, "internally tagged enum K");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown variant `three`, expected `one` or `two`");

  auto yaml = parse_yaml("type: 1\n");
  ASSERT_TRUE(yaml);
  auto ry = split_tagged(*yaml, Ctx{Flavour::YamlBuffered}, "type", kinds, "internally tagged enum K");
  ASSERT_FALSE(ry);
  EXPECT_EQ(ry.error().rfind("unknown variant `1`, expected one of one, two", 0), 0u) << ry.error();

  auto missing = parse_json_value(R"({"zz":1})");
  auto rm = split_tagged(node_from_json(*missing), Ctx{Flavour::JsonValue}, "type", kinds, "internally tagged enum K");
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error(), "missing field `type`");
}

TEST(RecordRead, UntaggedShapesReportTheTypeName) {
  auto value = parse_json_value("[1]");
  ASSERT_TRUE(value);
  // The only reader offered is for a string, and [1] does not match it, so the error gives only
  // the enum name.
  auto r = read_untagged<std::string>(node_from_json(*value), Ctx{Flavour::JsonValue}, "Shape",
                                      {as_string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "data did not match any variant of untagged enum Shape");
}

}  // namespace
}  // namespace trovant
