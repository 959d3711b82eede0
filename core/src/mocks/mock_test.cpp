/*
 * Tests the readers, writers and checks of mock declarations. It reads FieldPredicate, StubSpec
 * and DenySpec from direct YAML nodes and from JSON values, reads whole MockDecl records in both
 * flavours, round-trips values through the writers, and checks the messages of validate_mock_decl
 * in the order the checks run. Parameterised tables pair each source with either the expected
 * value or the exact error text. The YAML position suffix is stripped so one table serves both
 * flavours, while position-bearing messages are checked in separate tests.
 */
#include "mocks/mock.hpp"

#include <regex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "format/yaml.hpp"

namespace trovant {
namespace {

// ---- helpers ------------------------------------------------------------------

NodePtr yaml_node(const std::string& text) {
  // A parse failure counts as a test failure. An empty Node is returned so the test can still run
  // to its end.
  auto r = parse_yaml(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error());
  return r ? *r : std::make_shared<Node>();
}

// Parses JSON text and converts it into the same Node tree the YAML parser yields, so every reader
// is exercised through one input type.
NodePtr json_node(const std::string& text) {
  auto r = parse_json_value(text);
  EXPECT_TRUE(r.has_value()) << text;
  return node_from_json(r ? *r : Json());
}

// Drops the YAML reader's " at line {}, column {}" so tables can state the
// message once; positions are checked separately.
std::string without_position(const std::string& message) {
  // Anchored at the end, so only a trailing position is removed and the message text before it
  // stays intact.
  static const std::regex pos(" at line [0-9]+, column [0-9]+$");
  return std::regex_replace(message, pos, "");
}

template <class T>
std::string outcome(const Read<T>& r) {
  return r ? std::string("ok") : without_position(r.error());
}

// The messages given for a value that matches no alternative of the untagged choice.
const std::string kNoPredicate = "data did not match any variant of untagged enum FieldPredicate";
const std::string kNoStub = "data did not match any variant of untagged enum StubSpec";
const std::string kNoDeny = "data did not match any variant of untagged enum DenySpec";

// The bare-text form, which means exact equality.
FieldPredicate eq(std::string text) { return FieldPredicate{std::move(text)}; }
// The explicit form; absent arguments leave the keys unset.
FieldPredicate spec(std::optional<std::string> equals, std::optional<std::string> contains = {},
                    std::optional<std::string> pattern = {}) {
  return FieldPredicate{FieldPredicateSpec{std::move(equals), std::move(contains), std::move(pattern)}};
}
StubResponse text_item(std::string text) { return StubResponse{std::move(text)}; }
StubResponse full_item(std::string output, std::int32_t code) {
  return StubResponse{StubOutput{std::move(output), code}};
}

// ---- FieldPredicate -------------------------------------------------------------

struct PredicateCase {
  Flavour flavour;
  std::string source;
  std::variant<FieldPredicate, std::string> expected;  // value or error
};

class FieldPredicateRead : public ::testing::TestWithParam<PredicateCase> {};

TEST_P(FieldPredicateRead, ShapeOrFailure) {
  const auto& c = GetParam();
  // Only YamlDirect sources are parsed as YAML; every other flavour in these tables is given JSON
  // text.
  const bool yaml = c.flavour == Flavour::YamlDirect;
  auto r = read_field_predicate(yaml ? yaml_node(c.source) : json_node(c.source), ReadContext{c.flavour});
  if (const auto* want = std::get_if<FieldPredicate>(&c.expected)) {
    ASSERT_TRUE(r.has_value()) << c.source << " -> " << r.error();
    EXPECT_EQ(*r, *want) << c.source;
  } else {
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_EQ(without_position(r.error()), std::get<std::string>(c.expected)) << c.source;
  }
}

// Plain scalars that YAML types as numbers, booleans or null are not strings and fail, while yes
// stays a string. A sequence fills equals, contains, pattern by position, so [a, b] means equals a
// and contains b, and four items fail. The integer key 0 also names the first field, but not
// alongside equals.
INSTANTIATE_TEST_SUITE_P(Yaml, FieldPredicateRead,
                         ::testing::Values(PredicateCase{Flavour::YamlDirect, "git push", eq("git push")},
                                           PredicateCase{Flavour::YamlDirect, "'quoted'", eq("quoted")},
                                           PredicateCase{Flavour::YamlDirect, "''", eq("")},
                                           PredicateCase{Flavour::YamlDirect, "'42'", eq("42")},
                                           PredicateCase{Flavour::YamlDirect, "yes", eq("yes")},
                                           PredicateCase{Flavour::YamlDirect, "42", kNoPredicate},
                                           PredicateCase{Flavour::YamlDirect, "true", kNoPredicate},
                                           PredicateCase{Flavour::YamlDirect, "~", kNoPredicate},
                                           PredicateCase{Flavour::YamlDirect, "{contains: x}", spec({}, "x")},
                                           PredicateCase{Flavour::YamlDirect, "{}", spec({})},
                                           PredicateCase{Flavour::YamlDirect, "[]", spec({})},
                                           PredicateCase{Flavour::YamlDirect, "{equals: ~}", spec({})},
                                           PredicateCase{Flavour::YamlDirect, "[a, b]", spec("a", "b")},
                                           PredicateCase{Flavour::YamlDirect, "[~, ~, 'p+']", spec({}, {}, "p+")},
                                           PredicateCase{Flavour::YamlDirect, "{0: a, pattern: b}", spec("a", {}, "b")},
                                           PredicateCase{Flavour::YamlDirect, "{equals: true}", kNoPredicate},
                                           PredicateCase{Flavour::YamlDirect, "{equals: 'true'}", spec("true")},
                                           PredicateCase{Flavour::YamlDirect, "{regex: x}", kNoPredicate},
                                           PredicateCase{Flavour::YamlDirect, "{equals: a, 0: b}", kNoPredicate},
                                           PredicateCase{Flavour::YamlDirect, "[a, b, c, d]", kNoPredicate}));

// JSON follows the same rules. A bare null is no predicate, a null member counts as absent, an
// array fills up to three fields by position, and the unknown key regex fails.
INSTANTIATE_TEST_SUITE_P(Json, FieldPredicateRead,
                         ::testing::Values(PredicateCase{Flavour::JsonValue, R"("x")", eq("x")},
                                           PredicateCase{Flavour::JsonValue, R"("")", eq("")},
                                           PredicateCase{Flavour::JsonValue, "42", kNoPredicate},
                                           PredicateCase{Flavour::JsonValue, "null", kNoPredicate},
                                           PredicateCase{Flavour::JsonValue, R"({"contains":"x","equals":null})",
                                                         spec({}, "x")},
                                           PredicateCase{Flavour::JsonValue, "{}", spec({})},
                                           PredicateCase{Flavour::JsonValue, R"(["a","b","c"])", spec("a", "b", "c")},
                                           PredicateCase{Flavour::JsonValue, R"({"equals":true})", kNoPredicate},
                                           PredicateCase{Flavour::JsonValue, R"({"regex":"x"})", kNoPredicate},
                                           PredicateCase{Flavour::JsonValue, R"(["a","b","c","d"])", kNoPredicate}));

// A fault raised while buffering the node, such as a non-finite float, keeps its own message
// rather than becoming the no-variant message.
TEST(FieldPredicateRead, BufferingFaultIsReportedUnchanged) {
  auto r = read_field_predicate(yaml_node("[.nan]"), ReadContext{Flavour::YamlDirect});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("non-finite float `.nan` rejected")) << r.error();
}

TEST(FieldPredicateRead, NoVariantMessageCarriesTheValuePositionInYaml) {
  auto r = deserialize_mock_decl_yaml(yaml_node("match:\n  input:\n    command: 42\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kNoPredicate + " at line 3, column 14");
}

// A JSON `where` map must be an object. One bad member fails the whole map with the predicate
// message, and the result compares equal whatever the source's key order.
TEST(PredicateMapRead, JsonNeedsAnObject) {
  const ReadContext json{Flavour::JsonValue};
  EXPECT_EQ(outcome(read_predicate_map(json_node(R"("x")"), json)), "invalid type: string \"x\", expected a map");
  EXPECT_EQ(outcome(read_predicate_map(json_node("null"), json)), "invalid type: null, expected a map");
  EXPECT_EQ(outcome(read_predicate_map(json_node(R"({"a":"x","b":7})"), json)), kNoPredicate);
  auto ok = read_predicate_map(json_node(R"({"b":"x","a":{"contains":"y"}})"), json);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (PredicateMap{{"a", spec({}, "y")}, {"b", eq("x")}}));
}

// Buffered YAML, the flavour of call-eval `where` maps, accepts the quoted '3' but refuses an
// unquoted 3 as a predicate, and refuses a sequence where a map is needed.
TEST(PredicateMapRead, BufferedYamlAsInCallEvals) {
  const ReadContext buffered{Flavour::YamlBuffered};
  auto ok = read_predicate_map(yaml_node("{command: {contains: push}, n: '3'}"), buffered);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (PredicateMap{{"command", spec({}, "push")}, {"n", eq("3")}}));
  EXPECT_EQ(outcome(read_predicate_map(yaml_node("{n: 3}"), buffered)), kNoPredicate);
  EXPECT_EQ(outcome(read_predicate_map(yaml_node("[a]"), buffered)), "invalid type: sequence, expected a map");
}

// ---- StubSpec -------------------------------------------------------------------

struct StubCase {
  Flavour flavour;
  std::string source;
  std::variant<StubSpec, std::string> expected;
};

class StubSpecRead : public ::testing::TestWithParam<StubCase> {};

TEST_P(StubSpecRead, ShapeOrFailure) {
  const auto& c = GetParam();
  const bool yaml = c.flavour == Flavour::YamlDirect;
  auto r = read_stub_spec(yaml ? yaml_node(c.source) : json_node(c.source), ReadContext{c.flavour});
  if (const auto* want = std::get_if<StubSpec>(&c.expected)) {
    ASSERT_TRUE(r.has_value()) << c.source << " -> " << r.error();
    EXPECT_EQ(*r, *want) << c.source;
  } else {
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_EQ(without_position(r.error()), std::get<std::string>(c.expected)) << c.source;
  }
}

using Seq = std::vector<StubResponse>;

// Exit codes must be YAML integers within 32 bits: quoted, 1.5, 2.0, null and 2147483648 all fail,
// as do a missing output and a misspelt key. A two-item sequence whose second item is an integer
// reads as a positional Full, so [a, 3] is output a with code 3. [a] is read as a Full too,
// [{output: a}] stays a one-item sequence, [] an empty one, and [a, 3, b] or [a, ~] fail.
INSTANTIATE_TEST_SUITE_P(
    Yaml, StubSpecRead,
    ::testing::Values(
        StubCase{Flavour::YamlDirect, "ok", StubSpec{"ok"}}, StubCase{Flavour::YamlDirect, "''", StubSpec{""}},
        StubCase{Flavour::YamlDirect, "'7'", StubSpec{"7"}}, StubCase{Flavour::YamlDirect, "7", kNoStub},
        StubCase{Flavour::YamlDirect, "false", kNoStub},
        StubCase{Flavour::YamlDirect, "{output: x}", StubSpec{StubOutput{"x", 0}}},
        StubCase{Flavour::YamlDirect, "{output: x, exit_code: 2}", StubSpec{StubOutput{"x", 2}}},
        StubCase{Flavour::YamlDirect, "{output: x, exit_code: -1}", StubSpec{StubOutput{"x", -1}}},
        StubCase{Flavour::YamlDirect, "{output: x, exit_code: 2147483647}", StubSpec{StubOutput{"x", 2147483647}}},
        StubCase{Flavour::YamlDirect, "{output: x, exit_code: -2147483648}", StubSpec{StubOutput{"x", INT32_MIN}}},
        StubCase{Flavour::YamlDirect, "{output: x, exit_code: '2'}", kNoStub},
        StubCase{Flavour::YamlDirect, "{output: x, exit_code: 1.5}", kNoStub},
        StubCase{Flavour::YamlDirect, "{output: x, exit_code: 2.0}", kNoStub},
        StubCase{Flavour::YamlDirect, "{output: x, exit_code: 2147483648}", kNoStub},
        StubCase{Flavour::YamlDirect, "{output: x, exit_code: ~}", kNoStub},
        StubCase{Flavour::YamlDirect, "{exit_code: 1}", kNoStub},
        StubCase{Flavour::YamlDirect, "{output: x, exit_cod: 1}", kNoStub},
        StubCase{Flavour::YamlDirect, "{output: ~}", kNoStub},
        StubCase{Flavour::YamlDirect, "[a, b]", StubSpec{Seq{text_item("a"), text_item("b")}}},
        StubCase{Flavour::YamlDirect, "[a, {output: b, exit_code: 3}]",
                 StubSpec{Seq{text_item("a"), full_item("b", 3)}}},
        StubCase{Flavour::YamlDirect, "[a]", StubSpec{StubOutput{"a", 0}}},
        StubCase{Flavour::YamlDirect, "['']", StubSpec{StubOutput{"", 0}}},
        StubCase{Flavour::YamlDirect, "[a, 3]", StubSpec{StubOutput{"a", 3}}},
        StubCase{Flavour::YamlDirect, "[{output: a}]", StubSpec{Seq{full_item("a", 0)}}},
        StubCase{Flavour::YamlDirect, "[]", StubSpec{Seq{}}}, StubCase{Flavour::YamlDirect, "[a, 3, b]", kNoStub},
        StubCase{Flavour::YamlDirect, "[a, ~]", kNoStub}));

// The JSON flavour agrees: 2.0 is not an integer, and -2147483649 lies one below the 32-bit range.
INSTANTIATE_TEST_SUITE_P(
    Json, StubSpecRead,
    ::testing::Values(StubCase{Flavour::JsonValue, R"("ok")", StubSpec{"ok"}},
                      StubCase{Flavour::JsonValue, "7", kNoStub},
                      StubCase{Flavour::JsonValue, R"({"output":"x","exit_code":2})", StubSpec{StubOutput{"x", 2}}},
                      StubCase{Flavour::JsonValue, R"({"output":"x","exit_code":2.0})", kNoStub},
                      StubCase{Flavour::JsonValue, R"({"output":"x","exit_code":-2147483649})", kNoStub},
                      StubCase{Flavour::JsonValue, R"(["a",3])", StubSpec{StubOutput{"a", 3}}},
                      StubCase{Flavour::JsonValue, R"(["a",{"output":"b","exit_code":0}])",
                               StubSpec{Seq{text_item("a"), full_item("b", 0)}}},
                      StubCase{Flavour::JsonValue, R"(["a",null])", kNoStub}));

// ---- DenySpec -------------------------------------------------------------------

TEST(DenySpecRead, ShapesFromYamlAndJson) {
  // [m] reads positionally as a DenyMessage. An empty map, two items, an empty list, a number or
  // an extra key match neither alternative.
  const ReadContext yaml{Flavour::YamlDirect};
  const ReadContext json{Flavour::JsonValue};
  struct Case {
    NodePtr node;
    ReadContext ctx;
    std::variant<DenySpec, std::string> expected;
  } cases[] = {
      {yaml_node("no pushing"), yaml, DenySpec{"no pushing"}},
      {yaml_node("''"), yaml, DenySpec{""}},
      {yaml_node("{message: m}"), yaml, DenySpec{DenyMessage{"m"}}},
      {yaml_node("[m]"), yaml, DenySpec{DenyMessage{"m"}}},
      {yaml_node("{}"), yaml, kNoDeny},
      {yaml_node("[a, b]"), yaml, kNoDeny},
      {yaml_node("[]"), yaml, kNoDeny},
      {yaml_node("3"), yaml, kNoDeny},
      {yaml_node("{message: m, extra: 1}"), yaml, kNoDeny},
      {json_node(R"("m")"), json, DenySpec{"m"}},
      {json_node(R"({"message":"m"})"), json, DenySpec{DenyMessage{"m"}}},
      {json_node(R"(["m"])"), json, DenySpec{DenyMessage{"m"}}},
      {json_node("{}"), json, kNoDeny},
      {json_node("3"), json, kNoDeny},
  };
  for (const auto& c : cases) {
    auto r = read_deny_spec(c.node, c.ctx);
    if (const auto* want = std::get_if<DenySpec>(&c.expected)) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *want);
    } else {
      EXPECT_EQ(outcome(r), std::get<std::string>(c.expected));
    }
  }
}

// ---- writing shapes ---------------------------------------------------------------

TEST(MockShapeWrite, FormsAndRoundTrip) {
  // Full stubs and predicate specs are written as maps with sorted keys and only their present
  // keys, so an empty spec is {}. Bare texts are written as plain strings.
  EXPECT_EQ(json_compact(stub_spec_to_value(StubSpec{StubOutput{"x", 0}})), R"({"exit_code":0,"output":"x"})");
  EXPECT_EQ(json_compact(field_predicate_to_value(spec({}, "c"))), R"({"contains":"c"})");
  EXPECT_EQ(json_compact(field_predicate_to_value(spec({}))), "{}");
  EXPECT_EQ(json_compact(field_predicate_to_value(eq("e"))), R"("e")");
  EXPECT_EQ(json_compact(deny_spec_to_value(DenySpec{DenyMessage{"m"}})), R"({"message":"m"})");
  EXPECT_EQ(json_compact(deny_spec_to_value(DenySpec{"m"})), R"("m")");

  const StubSpec seq{Seq{text_item("a"), full_item("b", 0)}};
  EXPECT_EQ(json_compact(stub_spec_to_value(seq)), R"(["a",{"exit_code":0,"output":"b"}])");
  // A one-item sequence read from YAML holds a Full item and reads back as a sequence.
  const StubSpec one{Seq{full_item("a", 4)}};
  // Every stub form, including an empty sequence and a negative code, must read back equal from
  // its written value.
  const StubSpec stubs[] = {seq, one, StubSpec{"t"}, StubSpec{StubOutput{"", -3}}, StubSpec{Seq{}}};
  for (const auto& s : stubs) {
    auto back = read_stub_spec(node_from_json(stub_spec_to_value(s)), ReadContext{Flavour::JsonValue});
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s) << json_compact(stub_spec_to_value(s));
  }
  // Predicates round-trip too, including an empty bare text and a spec with no keys.
  const FieldPredicate preds[] = {eq(""), spec({}), spec("a", "b", "c"), spec({}, {}, "p")};
  for (const auto& p : preds) {
    auto back = read_field_predicate(node_from_json(field_predicate_to_value(p)), ReadContext{Flavour::JsonValue});
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, p);
  }
}

// ---- MockDecl from YAML -------------------------------------------------------------

const std::string kDeclNames = "one of name, match, stub, deny, rewrite";

// An empty document, ~ and Null all read as null and report the missing `match`. The quoted 'null'
// is a string and fails as not a mapping. Field names are case-sensitive, so Stub is unknown.
TEST(MockDeclYaml, Failures) {
  struct Case {
    std::string source;
    std::string message;
  } cases[] = {
      {"", "missing field `match`"},
      {"~", "missing field `match`"},
      {"Null", "missing field `match`"},
      {"{}", "missing field `match`"},
      {"'null'", "expected mapping start"},
      {"[a]", "expected mapping start"},
      {"plain", "expected mapping start"},
      {"Stub: x\nmatch: {tool: a}", "unknown field `Stub`, expected " + kDeclNames},
      {"stub: x\nother: 1", "unknown field `other`, expected " + kDeclNames},
      {"match: {tool: a, tool_name: b}", "unknown field `tool_name`, expected one of tool, contains, pattern, input"},
      {"match: x", "expected mapping start"},
      {"match: {input: x}", "expected mapping start"},
      {"match: {input: {a: 1}}", kNoPredicate},
      {"match: {tool: a}\nstub: 5", kNoStub},
      {"match: {tool: a}\ndeny: {}", kNoDeny},
      {"match: {tool: [a]}", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(deserialize_mock_decl_yaml(yaml_node(c.source))), c.message) << c.source;
  }
}

// Duplicate keys are refused by parse_yaml itself. A NaN nested anywhere inside `rewrite` is
// refused while the record is read.
TEST(MockDeclYaml, RefusedByTheReaderBeforeTheRecord) {
  auto dup = parse_yaml("match:\n  tool: a\n  tool: b\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().starts_with("duplicate mapping key: ")) << dup.error();
  auto nan = deserialize_mock_decl_yaml(yaml_node("match: {tool: a}\nrewrite: {a: [1, .nan]}"));
  ASSERT_FALSE(nan.has_value());
  EXPECT_TRUE(nan.error().starts_with("non-finite float `.nan` rejected")) << nan.error();
}

TEST(MockDeclYaml, UnknownKeyIsReportedBeforeMissingMatchWithPosition) {
  auto r = deserialize_mock_decl_yaml(yaml_node("name: a\nwhat: 1\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unknown field `what`, expected " + kDeclNames + " at line 2, column 1");
}

TEST(MockDeclYaml, Accepted) {
  // Only a tool, so the declaration is a spy.
  auto spy = deserialize_mock_decl_yaml(yaml_node("match: {tool: Bash}"));
  ASSERT_TRUE(spy.has_value());
  EXPECT_EQ(*spy, (MockDecl{{}, MockMatch{"Bash", {}, {}, {}}, {}, {}, {}}));
  EXPECT_TRUE(spy->is_spy());

  // Empty plain values are absent, empty quoted ones present and empty.
  auto blank =
      deserialize_mock_decl_yaml(yaml_node("name:\nmatch: {tool: , contains: ''}\nstub: ~\ndeny: null\nrewrite:"));
  ASSERT_TRUE(blank.has_value()) << blank.error();
  EXPECT_EQ(*blank, (MockDecl{{}, MockMatch{{}, "", {}, {}}, {}, {}, {}}));

  // `match:` with no value reads as an empty MockMatch, not as a missing field. The quoted empty
  // name is kept as present.
  auto empty_match = deserialize_mock_decl_yaml(yaml_node("match:\nname: ''"));
  ASSERT_TRUE(empty_match.has_value());
  EXPECT_EQ(*empty_match, (MockDecl{"", MockMatch{}, {}, {}, {}}));

  // A null `input` reads as an empty map.
  auto null_input = deserialize_mock_match_yaml(yaml_node("{tool: t, input: ~}"));
  ASSERT_TRUE(null_input.has_value());
  EXPECT_TRUE(null_input->input.empty());

  auto full =
      deserialize_mock_decl_yaml(yaml_node("name: push\n"
                                           "match:\n"
                                           "  tool: Bash\n"
                                           "  contains: git\n"
                                           "  pattern: 'push( --force)?'\n"
                                           "  input:\n"
                                           "    command: {contains: push}\n"
                                           "    cwd: /repo\n"
                                           "deny: no pushing\n"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(
      *full,
      (MockDecl{"push",
                MockMatch{"Bash", "git", "push( --force)?", {{"command", spec({}, "push")}, {"cwd", eq("/repo")}}},
                {},
                DenySpec{"no pushing"},
                {}}));

  // Anchors and aliases resolve: the tool takes the value anchored at the name.
  auto alias = deserialize_mock_decl_yaml(yaml_node("name: &n shared\nmatch: {tool: *n}"));
  ASSERT_TRUE(alias.has_value()) << alias.error();
  EXPECT_EQ(alias->match.tool, "shared");
}

// YAML scalars become JSON types by YAML rules: True is a boolean, yes stays a string, a quoted 1
// stays a string, ~ becomes null. Objects come out with sorted keys.
TEST(MockDeclYaml, RewriteBecomesAGenericValue) {
  auto r =
      deserialize_mock_decl_yaml(yaml_node("match: {tool: Read}\n"
                                           "rewrite:\n"
                                           "  z: {b: 'quoted 1', a: 1}\n"
                                           "  flag: True\n"
                                           "  word: yes\n"
                                           "  neg: -3\n"
                                           "  f: 2.5\n"
                                           "  list: [x, ~]\n"));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->rewrite.has_value());
  EXPECT_EQ(json_compact(*r->rewrite),
            R"({"f":2.5,"flag":true,"list":["x",null],"neg":-3,"word":"yes","z":{"a":1,"b":"quoted 1"}})");
  // The reader accepts a rewrite that is not an object; validate_mock_decl is what refuses it.
  auto quoted = deserialize_mock_decl_yaml(yaml_node("match: {tool: Read}\nrewrite: 'text'"));
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(*quoted->rewrite, Json("text"));
}

// The second item, ~, fails with a missing `match` reported at its own position, so the third item
// is never read.
TEST(MockDeclYaml, ListOfDeclarationsStopsAtTheFirstFault) {
  const ReadContext yaml{Flavour::YamlDirect};
  auto ok = read_mock_decl_list(yaml_node("- match: {tool: a}\n- match: {tool: b}\n  stub: x\n"), yaml);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].stub, StubSpec{"x"});
  auto bad = read_mock_decl_list(yaml_node("- match: {tool: a}\n- ~\n- bad: 1\n"), yaml);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "missing field `match` at line 2, column 3");
}

// ---- MockDecl from JSON values -------------------------------------------------------

const std::string kDeclNamesJson = "one of `name`, `match`, `stub`, `deny`, `rewrite`";

// Records may also be JSON arrays filled by position as name, match, stub, deny, rewrite. A
// MockDecl array holds at most five elements and a MockMatch array at most four; one more fails
// with "expected fewer elements in array".
TEST(MockDeclJson, Failures) {
  struct Case {
    std::string source;
    std::string message;
  } cases[] = {
      {"null", "invalid type: null, expected struct MockDecl"},
      {"5", "invalid type: integer `5`, expected struct MockDecl"},
      {R"("x")", "invalid type: string \"x\", expected struct MockDecl"},
      {"{}", "missing field `match`"},
      {R"({"match":null})", "invalid type: null, expected struct MockMatch"},
      {R"({"match":true})", "invalid type: boolean `true`, expected struct MockMatch"},
      {R"({"match":{"tool":"a"},"Stub":"x"})", "unknown field `Stub`, expected " + kDeclNamesJson},
      // Members are taken in key order: `a` sorts before `name`.
      {R"({"name":3,"a":1,"match":{}})", "unknown field `a`, expected " + kDeclNamesJson},
      {R"({"name":3,"match":{}})", "invalid type: integer `3`, expected a string"},
      {R"({"match":{"tool":false}})", "invalid type: boolean `false`, expected a string"},
      {R"({"match":{"regex":"x"}})", "unknown field `regex`, expected one of `tool`, `contains`, `pattern`, `input`"},
      {R"({"match":{"input":null}})", "invalid type: null, expected a map"},
      {R"({"match":{"input":"x"}})", "invalid type: string \"x\", expected a map"},
      {R"({"match":{"input":{"a":1}}})", kNoPredicate},
      {R"({"match":{},"stub":1})", kNoStub},
      {R"({"match":{},"deny":[]})", kNoDeny},
      {"[]", "invalid length 1, expected struct MockDecl with 5 elements"},
      {R"(["n"])", "invalid length 1, expected struct MockDecl with 5 elements"},
      {R"(["n",{},null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"({"match":[null,null,null,{},5]})", "invalid length 5, expected fewer elements in array"},
      {R"({"match":[null,null,null,null]})", "invalid type: null, expected a map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(mock_decl_from_value(Json::parse(c.source))), c.message) << c.source;
  }
}

// Explicit nulls count as absent. In [null,["t"],"out",null,{"a":1}] the match comes from a
// one-element array naming tool t, and {"match":[]} yields an all-empty declaration.
TEST(MockDeclJson, Accepted) {
  struct Case {
    std::string source;
    MockDecl expected;
  } cases[] = {
      {R"({"match":{"tool":"Bash"}})", MockDecl{{}, MockMatch{"Bash", {}, {}, {}}, {}, {}, {}}},
      {R"({"name":null,"match":{"tool":null,"contains":"c"},"stub":null,"deny":null,"rewrite":null})",
       MockDecl{{}, MockMatch{{}, "c", {}, {}}, {}, {}, {}}},
      {R"(["n",{"tool":"t"}])", MockDecl{"n", MockMatch{"t", {}, {}, {}}, {}, {}, {}}},
      {R"([null,["t"],"out",null,{"a":1}])",
       MockDecl{{}, MockMatch{"t", {}, {}, {}}, StubSpec{"out"}, {}, Json{{"a", 1}}}},
      {R"({"match":[null,"c"]})", MockDecl{{}, MockMatch{{}, "c", {}, {}}, {}, {}, {}}},
      {R"({"match":[]})", MockDecl{}},
      {R"({"match":[null,null,null,{"f":"x"}]})", MockDecl{{}, MockMatch{{}, {}, {}, {{"f", eq("x")}}}, {}, {}, {}}},
      {R"({"match":{"tool":"a"},"deny":{"message":"m"},"rewrite":[1]})",
       MockDecl{{}, MockMatch{"a", {}, {}, {}}, {}, DenySpec{DenyMessage{"m"}}, Json::array({1})}},
  };
  for (const auto& c : cases) {
    auto r = mock_decl_from_value(Json::parse(c.source));
    ASSERT_TRUE(r.has_value()) << c.source << " -> " << r.error();
    EXPECT_EQ(*r, c.expected) << c.source;
  }
}

// A one-element array fills only `tool`. A number is no MockMatch at all.
TEST(MockDeclJson, MatchFromValueArrayForms) {
  auto one = mock_match_from_value(Json::parse(R"(["t"])"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (MockMatch{"t", {}, {}, {}}));
  EXPECT_EQ(outcome(mock_match_from_value(Json::parse(R"(["a","b","c",{},{}])"))),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(outcome(mock_match_from_value(Json::parse("7"))), "invalid type: integer `7`, expected struct MockMatch");
}

// ---- writing and round trips ----------------------------------------------------------

TEST(MockDeclWrite, OnlyPresentMembersInSortedOrder) {
  // Absent members are left out and present ones appear in sorted order. An empty rewrite object
  // still counts as present.
  const MockDecl spy{{}, MockMatch{"Bash", {}, {}, {}}, {}, {}, {}};
  EXPECT_EQ(json_compact(mock_decl_to_value(spy)), R"({"match":{"tool":"Bash"}})");
  const MockDecl all{"n", MockMatch{"t", "c", "p", {{"f", eq("x")}}}, StubSpec{"s"}, DenySpec{"d"}, Json::object()};
  EXPECT_EQ(
      json_compact(mock_decl_to_value(all)),
      R"({"deny":"d","match":{"contains":"c","input":{"f":"x"},"pattern":"p","tool":"t"},"name":"n","rewrite":{},"stub":"s"})");
}

// Covers an empty name with an empty match, a spec with no keys, a one-item sequence and a rewrite
// holding null. Each must survive both the written value and its compact text.
TEST(MockDeclWrite, RoundTripThroughJsonValue) {
  const MockDecl decls[] = {
      MockDecl{{}, MockMatch{"Bash", {}, {}, {}}, {}, {}, {}},
      MockDecl{"", MockMatch{}, {}, {}, {}},
      MockDecl{"seq",
               MockMatch{{}, "git", "p+", {{"a", spec({})}, {"b", eq("")}}},
               StubSpec{Seq{text_item("one"), full_item("two", 2)}},
               {},
               {}},
      MockDecl{"one", MockMatch{"t", {}, {}, {}}, StubSpec{Seq{full_item("x", 0)}}, {}, {}},
      MockDecl{
          {}, MockMatch{"t", {}, {}, {}}, StubSpec{StubOutput{"", 1}}, DenySpec{DenyMessage{""}}, Json{{"k", nullptr}}},
  };
  for (const auto& d : decls) {
    const Json value = mock_decl_to_value(d);
    auto back = mock_decl_from_value(value);
    ASSERT_TRUE(back.has_value()) << json_compact(value) << " -> " << back.error();
    EXPECT_EQ(*back, d) << json_compact(value);
    // The text of the written value reads back the same way too.
    auto again = mock_decl_from_value(Json::parse(json_compact(value)));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, d);
  }
}

// ---- checks -------------------------------------------------------------------

MockDecl decl_from(const std::string& yaml) {
  auto r = deserialize_mock_decl_yaml(yaml_node(yaml));
  EXPECT_TRUE(r.has_value()) << yaml << " -> " << (r ? "" : r.error());
  return r ? *r : MockDecl{};
}

// Validates with the fixed context "mock `m`" and gives "ok" or the formatted message.
std::string check(const MockDecl& decl) {
  auto st = validate_mock_decl("mock `m`", decl);
  if (st) return "ok";
  return fmt_core_error(st.error());
}

// Each case reports only its first failing check. An empty `contains` is reported even though `(`
// is also a bad pattern, so the emptiness checks on criteria come before regex compilation. Input
// fields are checked in key order, so a's bad regex wins over b's empty spec. "response 1" in the
// sequence case is the second item, since responses count from 0.
TEST(MockDeclCheck, ChecksInTheirOrder) {
  const std::string p = "invalid test definition: mock `m`: ";
  struct Case {
    std::string yaml;
    std::string message;
  } cases[] = {
      {"name: ''\nmatch:", p + "`name` must not be empty"},
      {"match: {tool: ''}", p + "empty `match.tool` would match everything"},
      {"match: {tool: ' '}", "ok"},
      {"match: {contains: '', pattern: '('}", p + "empty `match.contains` would match everything"},
      {"match: {tool: a, pattern: ''}", p + "empty `match.pattern` would match everything"},
      {"match: {input: {a: {}}}", p + "`input.a` needs one of `equals`/`contains`/`pattern`"},
      {"match: {input: {b: {}, a: {pattern: '('}}}", "regex-a"},
      {"match: {input: {a: ''}}", "ok"},
      {"match: {input: {a: {equals: ''}}}", "ok"},
      {"match: {input: {a: {contains: ''}}}", p + "empty `contains`/`pattern` in `input.a` would match everything"},
      {"match: {input: {a: {pattern: '', contains: x}}}",
       p + "empty `contains`/`pattern` in `input.a` would match everything"},
      {"match:", p + "`match` needs at least one of `tool`, `contains`, `pattern`, or `input`"},
      {"match: {input: {}}", p + "`match` needs at least one of `tool`, `contains`, `pattern`, or `input`"},
      {"match: {tool: a}\nstub: ''\ndeny: x",
       p + "declare at most one of `stub`/`deny`/`rewrite` (omit all three for a spy)"},
      {"match: {tool: a}\nrewrite: {}\ndeny: x",
       p + "declare at most one of `stub`/`deny`/`rewrite` (omit all three for a spy)"},
      {"match: {tool: a}\nrewrite: 'x'", p + "`rewrite` must be a JSON object (the substituted tool arguments)"},
      {"match: {tool: a}\nrewrite: 3", p + "`rewrite` must be a JSON object (the substituted tool arguments)"},
      {"match: {tool: a}\nrewrite: true", p + "`rewrite` must be a JSON object (the substituted tool arguments)"},
      {"match: {tool: a}\nrewrite: [a]", p + "`rewrite` must be a JSON object (the substituted tool arguments)"},
      {"match: {tool: a}\nrewrite: {}", "ok"},
      {"match: {tool: a}\nstub: ''", p + "`stub` output must not be empty (use `deny` to block a call)"},
      {"match: {tool: a}\nstub: {output: ''}", "ok"},
      {"match: {tool: a}\nstub: []", p + "a `stub` sequence needs at least one response"},
      {"match: {tool: a}\nstub: [x, '', '']", p + "`stub` response 1 must not be empty (use `deny` to block a call)"},
      {"match: {tool: a}\nstub: [x, {output: ''}]", "ok"},
      {"match: {tool: a}\ndeny: ''", "ok"},
      {"match: {tool: a}", "ok"},
  };
  for (const auto& c : cases) {
    const std::string got = check(decl_from(c.yaml));
    // The marker "regex-a" stands for a prefix check, because the regex engine's own text follows
    // the prefix.
    if (c.message == "regex-a") {
      EXPECT_TRUE(got.starts_with(p + "`input.a.pattern` is not a valid regex: ")) << got;
    } else {
      EXPECT_EQ(got, c.message) << c.yaml;
    }
  }
}

// A lookahead and a doubled quantifier are refused just like a syntax error. The compiled regex
// matches unanchored, as PartialMatch inside "xxabcxx" shows.
TEST(MockDeclCheck, RegexFaultsComeFromTheEngine) {
  const std::string p = "invalid test definition: mock `m`: `match.pattern` is not a valid regex: ";
  for (const char* pattern : {"(", "(?=x)y", "a**"}) {
    MockDecl d{{}, MockMatch{{}, {}, pattern, {}}, {}, {}, {}};
    const std::string got = check(d);
    EXPECT_TRUE(got.starts_with(p)) << got;
    EXPECT_GT(got.size(), p.size()) << "the engine's own text follows";
  }
  EXPECT_EQ(check(MockDecl{{}, MockMatch{{}, {}, "git push( --force)?", {}}, {}, {}, {}}), "ok");
  auto re = compile_checked_regex("a(b)c", "ctx");
  ASSERT_TRUE(re.has_value());
  EXPECT_TRUE(re2::RE2::PartialMatch("xxabcxx", **re));
}

// An empty map passes. With several faults the first in key order is reported: a is fine, b has an
// empty contains, and z, which has no keys, is never reached. The error is an InvalidDefinition
// carrying the eval context.
TEST(PredicateMapCheck, EvalContextAndKeyOrder) {
  EXPECT_TRUE(validate_predicate_map("eval `e`", {}).has_value());
  const PredicateMap where{{"z", spec({})}, {"b", spec({}, "")}, {"a", eq("")}};
  auto st = validate_predicate_map("eval `e`", where);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(fmt_core_error(st.error()),
            "invalid test definition: eval `e`: empty `contains`/`pattern` in `input.b` would match everything");
  EXPECT_TRUE(std::holds_alternative<CoreError::InvalidDefinition>(st.error().v));
}

}  // namespace
}  // namespace trovant
