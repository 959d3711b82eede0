/*
 * Tests for a layer where one field list per struct drives reading, writing and JSON Schema
 * output. Input from direct or buffered YAML, a parsed JSON value or raw JSON text becomes a node,
 * and `read_record`, `read_tagged` or `split_tagged` reads it under a `ReadContext` whose flavour
 * sets both the error wording and how scalars are typed. Specs are built once as function-local
 * statics and are shared by reading, writing and schema calls. Most checks compare exact error
 * strings, so changing any message wording breaks them.
 */
#include "format/record.hpp"

#include <variant>

#include <gtest/gtest.h>

#include "format/json.hpp"
#include "format/yaml.hpp"

namespace trovant {
namespace {

// Mixes a required string, an optional, a bool, a u32 and a list, so each scalar and container
// reader is exercised; the member initialisers are what the positional form leaves in place for
// fields it does not supply.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  bool flag = false;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
};

// Built once and reused. Only `name` is marked required, by the fourth argument. The listed order
// is the one quoted in "expected one of" messages, and it gives the positional indices: index 0 is
// `name`, index 2 is `flag`.
const RecordSpec<Sample>& sample_spec() {
  static const RecordSpec<Sample> spec{"Sample",
                                       {
                                           field("name", &Sample::name, as_string(), true),
                                           field("note", &Sample::note, as_opt_string()),
                                           field("flag", &Sample::flag, as_bool()),
                                           field("count", &Sample::count, as_u32()),
                                           field("tags", &Sample::tags, as_list(as_string())),
                                       }};
  return spec;
}

// Any parse failure is returned as is. Otherwise the whole document is read as one record under
// the given YAML flavour.
Read<Sample> from_yaml(std::string_view text, Flavour flavour) {
  auto node = parse_yaml(text);
  if (!node) return std::unexpected(node.error());
  return read_record(*node, ReadContext{flavour}, sample_spec());
}

// The text is first parsed into a complete JSON value and then converted to a node. Because of
// that, members are visited in ascending key order rather than text order, which the "key order"
// case relies on.
Read<Sample> from_json_value(std::string_view text) {
  auto value = parse_json_value(text);
  if (!value) return std::unexpected(value.error());
  return read_record(node_from_json(*value), ReadContext{Flavour::JsonValue}, sample_spec());
}

// Parsing and reading happen in one pass through the lambda. That is why only this path can report
// duplicate keys and text positions.
Read<Sample> from_json_text(std::string_view text) {
  return read_json_text<Sample>(text, [](const NodePtr& n, ReadContext c) { return read_record(n, c, sample_spec()); });
}

TEST(RecordRead, SameRecordFromEveryInput) {
  auto y = from_yaml("name: a\nnote: n\nflag: true\ncount: 3\ntags: [x, y]\n", Flavour::YamlDirect);
  ASSERT_TRUE(y) << y.error();
  auto v = from_json_value(R"({"name":"a","note":"n","flag":true,"count":3,"tags":["x","y"]})");
  ASSERT_TRUE(v) << v.error();
  auto t = from_json_text(R"({"name":"a","note":"n","flag":true,"count":3,"tags":["x","y"]})");
  ASSERT_TRUE(t) << t.error();
  // Dereferencing all three results is valid only because each `ASSERT_TRUE` above has already
  // stopped the test on failure.
  for (const Sample* s : {&*y, &*v, &*t}) {
    EXPECT_EQ(s->name, "a");
    EXPECT_EQ(s->note, "n");
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->count, 3u);
    EXPECT_EQ(s->tags, (std::vector<std::string>{"x", "y"}));
  }
}

// `label` names the generated test, `input` is JSON value text, and `message` is the exact error
// expected.
struct MessageCase {
  const char* label;
  const char* input;
  const char* message;
};

// Makes gtest print only the label of a failing case instead of the struct's raw bytes.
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
      // Generated test names may contain only letters, digits and underscores, so "key order"
      // becomes "key_order" and "too big" becomes "too_big".
      std::string s = p.param.label;
      // The cast is needed because passing a negative `char` to `isalnum` is undefined.
      for (char& c : s)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return s;
    });

// An empty array is refused (see the "positional short" case), but a one-element array is
// accepted. The fields it does not supply keep their member initialisers: `note` stays empty and
// `count` stays 0.
TEST(RecordRead, PositionalFormFillsTrailingDefaults) {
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
  auto p = from_json_text("[\"a\",null,false,1,[],6]");
  ASSERT_FALSE(p);
  // Unlike the JSON value path, which reports "invalid length 6", the text path stops at the sixth
  // element with a trailing-characters error.
  EXPECT_NE(p.error().find("trailing characters at line 1 column"), std::string::npos) << p.error();
}

TEST(RecordRead, YamlDirectWording) {
  auto unknown = from_yaml("name: a\nzz: 1\n", Flavour::YamlDirect);
  ASSERT_FALSE(unknown);
  // In this flavour the expected names are unquoted and a ", column" position is appended.
  EXPECT_EQ(unknown.error(), "unknown field `zz`, expected one of name, note, flag, count, tags at line 2, column 1");
  auto null_root = from_yaml("", Flavour::YamlDirect);
  ASSERT_FALSE(null_root);
  // An empty document is treated as a record with every field missing. Only the prefix is checked:
  // `rfind(..., 0) == 0` means the error starts with that text.
  EXPECT_EQ(null_root.error().rfind("missing field `name`", 0), 0u) << null_root.error();
  auto seq_root = from_yaml("- a\n", Flavour::YamlDirect);
  ASSERT_FALSE(seq_root);
  EXPECT_EQ(seq_root.error(), "expected mapping start at line 1, column 1");
  auto tags = from_yaml("name: a\ntags: x\n", Flavour::YamlDirect);
  ASSERT_FALSE(tags);
  // Column 7 is where the scalar `x` starts after "tags: ". A scalar given where a list is
  // expected fails at that node.
  EXPECT_EQ(tags.error(), "expected sequence start at line 2, column 7");
  // Direct YAML reads a plain number as text where text is wanted.
  auto number = from_yaml("name: 42\ncount: 0x10\n", Flavour::YamlDirect);
  ASSERT_TRUE(number) << number.error();
  EXPECT_EQ(number->name, "42");
  // `0x10` is read as hexadecimal, giving 16.
  EXPECT_EQ(number->count, 16u);
}

// The buffered flavour first types each scalar from its own form, then matches it against the
// field. `42` is therefore an integer and is refused as text at column 7, an empty value is a unit
// value, and integer keys are taken as field indices: 0 is `name`, 2 is `flag`, and 7 is out of
// the range 0 to 4.
TEST(RecordRead, YamlBufferedTypesScalarsByTheirOwnForm) {
  auto number = from_yaml("name: 42\n", Flavour::YamlBuffered);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "invalid type: integer `42`, expected a string at line 1, column 7");
  auto null_text = from_yaml("name:\n", Flavour::YamlBuffered);
  ASSERT_FALSE(null_text);
  EXPECT_EQ(null_text.error().rfind("invalid type: unit value, expected a string", 0), 0u) << null_text.error();
  auto index_key = from_yaml("0: a\n2: true\n", Flavour::YamlBuffered);
  ASSERT_TRUE(index_key) << index_key.error();
  EXPECT_EQ(index_key->name, "a");
  EXPECT_TRUE(index_key->flag);
  auto big_index = from_yaml("7: a\n", Flavour::YamlBuffered);
  ASSERT_FALSE(big_index);
  EXPECT_EQ(big_index.error().rfind("invalid value: integer `7`, expected field index 0 <= i < 5", 0), 0u);
  auto list = from_yaml("[a, null, false, 1, [], 6]", Flavour::YamlBuffered);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().rfind("invalid length 6, expected 5 elements in sequence", 0), 0u) << list.error();
}

// The tag key is found wherever it sits in the mapping. `variant` is its index in `kinds`, so
// "two" gives 1. `rest` keeps the other members without the tag, which here leaves only `a`.
TEST(RecordRead, TaggedSplitTakesTheTagAnywhere) {
  static constexpr std::string_view kinds[] = {"one", "two"};
  auto node = parse_json_value(R"({"a":1,"type":"two"})");
  ASSERT_TRUE(node);
  auto split =
      split_tagged(node_from_json(*node), ReadContext{Flavour::JsonValue}, "type", kinds, "internally tagged enum K");
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->variant, 1u);
  EXPECT_EQ(split->rest->members.size(), 1u);

  auto bad = parse_json_value(R"({"type":"three"})");
  auto r =
      split_tagged(node_from_json(*bad), ReadContext{Flavour::JsonValue}, "type", kinds, "internally tagged enum K");
  ASSERT_FALSE(r);
  // With two choices, the JSON value wording is "`one` or `two`". The buffered YAML check below
  // uses "one of one, two" and reports the integer tag as variant `1`.
  EXPECT_EQ(r.error(), "unknown variant `three`, expected `one` or `two`");

  auto yaml = parse_yaml("type: 1\n");
  ASSERT_TRUE(yaml);
  auto ry = split_tagged(*yaml, ReadContext{Flavour::YamlBuffered}, "type", kinds, "internally tagged enum K");
  ASSERT_FALSE(ry);
  EXPECT_EQ(ry.error().rfind("unknown variant `1`, expected one of one, two", 0), 0u) << ry.error();

  auto missing = parse_json_value(R"({"zz":1})");
  auto rm = split_tagged(node_from_json(*missing), ReadContext{Flavour::JsonValue}, "type", kinds,
                         "internally tagged enum K");
  ASSERT_FALSE(rm);
  // A missing tag key is reported as a missing field even though other keys are present.
  EXPECT_EQ(rm.error(), "missing field `type`");
}

TEST(RecordRead, UntaggedShapesReportTheTypeName) {
  auto value = parse_json_value("[1]");
  ASSERT_TRUE(value);
  // The only alternative here is `as_string`, so the array `[1]` matches none of them, and the
  // error names the given type `Shape`.
  auto r = read_untagged<std::string>(node_from_json(*value), ReadContext{Flavour::JsonValue}, "Shape", {as_string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "data did not match any variant of untagged enum Shape");
}

// ---- writing and schema from the same description ------------------------------

struct Inner {
  std::uint32_t n = 0;
};
// Each member exercises a different write or schema hook. The defaults `index = 7` and `on = true`
// are what `shows_default` reports in the schema.
struct Outer {
  std::string id;
  std::optional<double> cost;
  std::vector<Inner> parts;
  std::uint64_t index = 7;
  std::optional<Json> extra;
  bool on = true;
};

// Declared ahead so that `inner_schema` and the `Wire` specialisation can name it before its
// definition below.
const RecordSpec<Inner>& inner_spec();
Json inner_schema(SchemaGenerator& gen) { return record_schema(inner_spec(), gen); }
// "Inner" is the definition name that appears as `#/definitions/Inner` in `Outer`'s schema.
constexpr NamedSchema kInnerSchema{"Inner", "test::Inner", inner_schema};
}  // namespace
// An explicit specialisation must be declared in `trovant`, the namespace of `Wire`, so the
// anonymous namespace is closed around it.
template <>
struct Wire<Inner> : RecordWire<Inner, inner_spec, kInnerSchema> {};
namespace {

const RecordSpec<Inner>& inner_spec() {
  // No `deny_unknown` is given here, and its schema comes out closed (`additionalProperties:
  // false`). `Outer` sets it to false and its schema has no such key.
  static const RecordSpec<Inner> spec{.name = "Inner", .fields = {field("n", &Inner::n).required()}};
  return spec;
}

// In this spec, `cost` is written scaled by 100 (0.5 becomes 50.0), and `parts` is dropped when
// empty. `index` is read as u64 under the name "usize", and its schema is `uint_schema`, which
// gives format "uint". `shows_default` adds the default-constructed value to the schema.
const RecordSpec<Outer>& outer_spec() {
  static const RecordSpec<Outer> spec{
      .name = "Outer",
      .fields =
          {
              field("id", &Outer::id).required().describe("The id."),
              field("cost", &Outer::cost).write_as([](const double& d) { return OrderedJson(d * 100); }),
              field("parts", &Outer::parts).omit_when([](const std::vector<Inner>& v) { return v.empty(); }),
              field("index", &Outer::index, as_u64("usize")).schema_as(uint_schema).shows_default(),
              field("extra", &Outer::extra).describe("Anything."),
              field("on", &Outer::on).shows_default(),
          },
      .deny_unknown = false,
      .description = "An outer record.",
  };
  return spec;
}

// Fields appear in spec order. An absent optional and an empty `parts` are left out, while an
// empty `id` is still written. The keys of `extra` come out sorted (`a` before `z`) even though
// they were given as `z` first.
TEST(RecordWrite, PresentFieldsInDeclarationOrderThroughTheirHooks) {
  const struct {
    Outer value;
    const char* json;
  } cases[] = {
      {Outer{}, R"({"id":"","index":7,"on":true})"},
      {Outer{"a", 0.5, {{1}, {2}}, 0, Json::parse(R"({"z":1,"a":2})"), false},
       R"({"id":"a","cost":50.0,"parts":[{"n":1},{"n":2}],"index":0,"extra":{"a":2,"z":1},"on":false})"},
      // A present null value is written; only an absent one is left out.
      {Outer{"b", std::nullopt, {}, 1, Json(nullptr), true}, R"({"id":"b","index":1,"extra":null,"on":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_compact(write_record(c.value, outer_spec())), c.json);
}

TEST(RecordWrite, WrittenRecordReadsBack) {
  // `cost` is left absent, so the ×100 write hook plays no part in the round trip.
  const Outer value{"a", std::nullopt, {{3}}, 9, Json::array({1}), false};
  auto back = read_record(node_from_json(Json(write_record(value, outer_spec()))), ReadContext{Flavour::JsonValue},
                          outer_spec());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->id, "a");
  EXPECT_FALSE(back->cost.has_value());
  ASSERT_EQ(back->parts.size(), 1u);
  EXPECT_EQ(back->parts[0].n, 3u);
  EXPECT_EQ(back->index, 9u);
  EXPECT_EQ(back->extra, Json::array({1}));
  EXPECT_FALSE(back->on);
}

// Only `id` is required. The optional double becomes the union type `["number", "null"]`, and
// `extra` carries only its description.
TEST(RecordSchemaFromFields, PropertiesRequiredDefaultsAndReferences) {
  SchemaGenerator gen;
  EXPECT_EQ(record_schema(outer_spec(), gen), Json::parse(R"({
    "type": "object",
    "description": "An outer record.",
    "properties": {
      "id": {"type": "string", "description": "The id."},
      "cost": {"type": ["number", "null"], "format": "double"},
      "parts": {"type": "array", "items": {"$ref": "#/definitions/Inner"}},
      "index": {"type": "integer", "format": "uint", "minimum": 0, "default": 7},
      "extra": {"description": "Anything."},
      "on": {"type": "boolean", "default": true}
    },
    "required": ["id"]
  })"));
  // The nested record is placed once, closed because it refuses unknown keys.
  EXPECT_EQ(gen.definitions(), Json::parse(R"({"Inner": {"type": "object", "additionalProperties": false,
    "properties": {"n": {"type": "integer", "format": "uint32", "minimum": 0}}, "required": ["n"]}})"));
}

TEST(RecordRead, FieldWithoutReaderIsAnErrorNotACrash) {
  // Outer offers no reader of its own, so a record holding one cannot read it.
  struct Holder {
    Outer outer;
  };
  // The lack of a reader for `Outer` shows up as an error at read time, not as a compile failure
  // or a crash.
  static const RecordSpec<Holder> spec{.name = "Holder", .fields = {field("outer", &Holder::outer)}};
  auto r = read_record(node_from_json(Json::parse(R"({"outer":{}})")), ReadContext{Flavour::JsonValue}, spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "field `outer` has no reader");
}

// ---- tagged choices -------------------------------------------------------------

struct Yes {
  bool value = false;
};
struct Count {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> limit;
};
using Choice = std::variant<Yes, Count>;

// This spec does not set `deny_unknown`, so the arm is closed: the stray `x` below is refused, and
// its schema has `additionalProperties: false`.
const RecordSpec<Yes>& yes_spec() {
  static const RecordSpec<Yes> spec{.name = "YesArm", .fields = {field("value", &Yes::value).required()}};
  return spec;
}
const RecordSpec<Count>& count_spec() {
  static const RecordSpec<Count> spec{
      .name = "CountArm",
      .fields = {field("count", &Count::count).required(), field("limit", &Count::limit)},
      .deny_unknown = false};
  return spec;
}
// The tag key is "kind". The arms are listed in the variant's order ("yes" then "count"), and each
// arm spec's name becomes the `title` in the schema.
const TaggedSpec<Choice>& choice_spec() {
  static const TaggedSpec<Choice> spec{
      "Choice", "kind", {Arm<Yes>{"yes", yes_spec}, Arm<Count>{"count", count_spec}}, "A choice."};
  return spec;
}

TEST(RecordTagged, ReadWriteAndSchemaFromOneDescription) {
  // Both the object with the tag anywhere and the two-element `[tag, content]` array read as the
  // same `Count`, variant index 1.
  for (const char* text : {R"({"count":3,"kind":"count"})", R"(["count",3])"}) {
    auto r = read_tagged(node_from_json(Json::parse(text)), ReadContext{Flavour::JsonValue}, choice_spec());
    ASSERT_TRUE(r) << text << ": " << r.error();
    ASSERT_EQ(r->index(), 1u);
    EXPECT_EQ(std::get<Count>(*r).count, 3u);
  }
  auto bad = read_tagged(node_from_json(Json::parse("7")), ReadContext{Flavour::JsonValue}, choice_spec());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: integer `7`, expected internally tagged enum Choice");
  auto closed = read_tagged(node_from_json(Json::parse(R"({"kind":"yes","value":true,"x":1})")),
                            ReadContext{Flavour::JsonValue}, choice_spec());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "unknown field `x`, expected `value`");

  // The tag is written first, then the arm's fields in spec order.
  EXPECT_EQ(json_compact(write_tagged(Choice{Count{2, 5}}, choice_spec())), R"({"kind":"count","count":2,"limit":5})");
  EXPECT_EQ(json_compact(write_tagged(Choice{Yes{true}}, choice_spec())), R"({"kind":"yes","value":true})");

  SchemaGenerator gen;
  EXPECT_EQ(tagged_schema(choice_spec(), gen), Json::parse(R"({
    "description": "A choice.",
    "oneOf": [
      {"title": "YesArm", "type": "object", "additionalProperties": false,
       "properties": {"kind": {"type": "string", "const": "yes"}, "value": {"type": "boolean"}},
       "required": ["kind", "value"]},
      {"title": "CountArm", "type": "object",
       "properties": {"kind": {"type": "string", "const": "count"},
                      "count": {"type": "integer", "format": "uint64", "minimum": 0},
                      "limit": {"type": ["integer", "null"], "format": "uint64", "minimum": 0}},
       "required": ["kind", "count"]}
    ]
  })"));
}

// Each label belongs to its value, not to a position: a spec listed out of
// the enum's order still names every value right, and its schema keeps the
// listed order.
TEST(EnumSpecTest, LabelsFollowTheirValuesAndTheSchemaTheListedOrder) {
  enum class Light { red, amber, green };
  // The entries are deliberately listed out of the enum's order (green, red, amber).
  const EnumSpec<Light> spec{
      "A light.", {{Light::green, "green", "Go."}, {Light::red, "red", "Stop."}, {Light::amber, "amber", "Wait."}}};
  EXPECT_EQ(enum_label(spec, Light::red), "red");
  EXPECT_EQ(enum_label(spec, Light::amber), "amber");
  EXPECT_EQ(enum_label(spec, Light::green), "green");
  EXPECT_EQ(enum_schema(spec),
            named_values_schema("A light.", {{"green", "Go."}, {"red", "Stop."}, {"amber", "Wait."}}));
}

}  // namespace
}  // namespace trovant
