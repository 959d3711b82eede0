/*
 * Tests the YAML reader end to end: the node tree it builds, the reader's refusals, each resource
 * limit at its exact count, the field rules for text, booleans and u32, the typing of scalars by
 * their own form, and conversion to JSON. Small helpers turn one text into a tree, an error string
 * or the value of a single key, and the limit tests build large inputs with repeat, nested_flow,
 * alias_bomb and alias_chain. with() changes one limit at a time. Expected errors are compared
 * whole, including the position suffix, so any change to a message's wording or position shows up
 * here.
 */
#include "format/yaml.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace trovant {
namespace {

// Message bodies shared by the tables below. Each case appends its own " at line …, column …"
// suffix, so these hold only the text before the position.
const std::string kDupHint = " (duplicate keys are not allowed by configured policy)";
const std::string kMultiDocs =
    "multiple YAML documents detected; a single document is expected, so remove the extra `---` section";
const std::string kMerge = "YAML merge keys are not allowed by configured policy";
const std::string kNullText =
    "cannot deserialize null into string; write a value, or quote it (\"\") for an empty or null-like text";
const std::string kTagged = "cannot deserialize tagged scalar into string";
const std::string kStrict = "invalid boolean (strict mode expects true/false)";

// Records a test failure with the first 200 bytes of the input when parsing fails. It then returns
// nullptr, so callers must ASSERT_TRUE on the result before dereferencing it.
NodePtr parse_ok(const std::string& text) {
  auto r = parse_yaml(text);
  EXPECT_TRUE(r.has_value()) << text.substr(0, 200) << " -> " << r.error();
  return r ? *r : nullptr;
}

// Success is returned as the "<parsed>" sentinel, so passing and failing inputs can sit in one
// table and be checked with a single EXPECT_EQ. The default argument is a default-built
// YamlLimits, the same limits parse_yaml(text) uses.
std::string parse_error(const std::string& text, const YamlLimits& limits = {}) {
  auto r = parse_yaml(text, limits);
  if (r) return "<parsed>";
  return r.error();
}

// The value of the single key `v` of a one-line document "v: {value}".
NodePtr value_of(const std::string& value) {
  // Because of the "v: " prefix, a non-empty value starts at column 4. That is why the scalar
  // error tables expect column 4, and column 3 for an empty value.
  auto root = parse_ok("v: " + value);
  if (!root || root->kind != NodeKind::Map || root->members.size() != 1) {
    ADD_FAILURE() << "not a one-key mapping: " << value;
    // Returns an empty default node instead of null, so the caller's dereference after the
    // recorded failure does not crash the test binary.
    return std::make_shared<Node>();
  }
  return root->members[0].second;
}

// Linear search by key text that returns the first match. Keys are compared as written, so "1" and
// 1 would both match "1".
const Node& member(const Node& map, std::string_view key) {
  for (const auto& [k, v] : map.members) {
    if (k->text == key) return *v;
  }
  ADD_FAILURE() << "no key " << key;
  // A missing key yields this shared static node, so the returned reference stays valid after the
  // failure is recorded.
  static Node none;
  return none;
}

// ---- the tree -----------------------------------------------------------------

TEST(YamlTree, KeepsTextStyleTagPositionAndOrder) {
  auto root = parse_ok(
      "zeta: plain\n"
      "alpha: 'single'\n"
      "mid: \"double\"\n"
      "lit: |\n  line\n"
      "fold: >\n  a\n  b\n"
      "num: !!int 12\n"
      "bang: ! 12\n"
      "mine: !local x\n"
      "list: [a, b]\n");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->kind, NodeKind::Map);
  std::vector<std::string> keys;
  for (const auto& [k, v] : root->members) keys.push_back(k->text);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "lit", "fold", "num", "bang", "mine", "list"}));

  const Node& zeta = member(*root, "zeta");
  EXPECT_EQ(zeta.kind, NodeKind::Scalar);
  EXPECT_EQ(zeta.text, "plain");
  EXPECT_EQ(zeta.style, ScalarStyle::Plain);
  // "zeta: " is six characters, so the value starts at column 7. Lines and columns are both
  // 1-based.
  EXPECT_EQ(zeta.pos.line, 1u);
  EXPECT_EQ(zeta.pos.column, 7u);
  EXPECT_EQ(member(*root, "alpha").style, ScalarStyle::SingleQuoted);
  EXPECT_EQ(member(*root, "mid").style, ScalarStyle::DoubleQuoted);
  EXPECT_EQ(member(*root, "lit").style, ScalarStyle::Literal);
  // Literal style keeps the final line break, and folded style joins its two lines with a space.
  // Both keep the trailing newline.
  EXPECT_EQ(member(*root, "lit").text, "line\n");
  EXPECT_EQ(member(*root, "fold").style, ScalarStyle::Folded);
  EXPECT_EQ(member(*root, "fold").text, "a b\n");
  EXPECT_EQ(member(*root, "num").tag, "tag:yaml.org,2002:int");
  // The non-specific "!" tag resolves to the core str tag. A local tag such as !local is kept
  // exactly as written.
  EXPECT_EQ(member(*root, "bang").tag, "tag:yaml.org,2002:str");
  EXPECT_EQ(member(*root, "mine").tag, "!local");
  const Node& list = member(*root, "list");
  ASSERT_EQ(list.kind, NodeKind::Seq);
  ASSERT_EQ(list.items.size(), 2u);
  // The sequence node's position is its opening bracket. In "list: [a, b]" the bracket is at
  // column 7 and b is at column 11.
  EXPECT_EQ(list.pos.line, 12u);
  EXPECT_EQ(list.pos.column, 7u);
  EXPECT_EQ(list.items[1]->pos.column, 11u);
}

TEST(YamlTree, EmptyTextsGiveANullNode) {
  // Each of these texts has no content: nothing at all, a comment only, a bare start marker, a
  // byte order mark alone, or an explicit start followed by an end marker.
  for (std::string text : {"", "# only a comment\n", "---\n", "\xEF\xBB\xBF", "---\n...\n"}) {
    auto root = parse_ok(text);
    ASSERT_TRUE(root) << text;
    EXPECT_EQ(root->kind, NodeKind::Scalar) << text;
    EXPECT_TRUE(yaml_is_null(*root)) << text;
  }
}

TEST(YamlTree, AliasSharesTheAnchoredNode) {
  auto root = parse_ok("base: &b {x: 1, y: [2, 3]}\ncopy: *b\ntext: &t hello\nagain: *t\n");
  ASSERT_TRUE(root);
  // Pointer equality shows the alias shares the anchored node itself rather than a copy, for both
  // a collection and a scalar.
  EXPECT_EQ(root->members[0].second.get(), root->members[1].second.get());
  EXPECT_EQ(root->members[2].second.get(), root->members[3].second.get());
  EXPECT_EQ(*yaml_text(*root->members[3].second), "hello");
}

TEST(YamlTree, AliasRefersToTheLatestDefinition) {
  // An anchor name may be defined again. Each alias resolves to the definition in force at the
  // point where the alias appears.
  auto root = parse_ok("a: &x one\nb: *x\nc: &x two\nd: *x\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->members[1].second->text, "one");
  EXPECT_EQ(root->members[3].second->text, "two");
}

TEST(YamlTree, ByteOrderMarkIsSkippedAndColumnsCountCharacters) {
  auto root = parse_ok("\xEF\xBB\xBFk: v\n\xC3\xA9\xE2\x82\xAC: x\n");
  ASSERT_TRUE(root);
  // The leading byte order mark does not shift columns, so the first key still starts at column 1.
  EXPECT_EQ(root->members[0].first->pos.column, 1u);
  EXPECT_EQ(root->members[1].second->pos.line, 2u);
  // Columns count characters, not bytes. The two-byte and three-byte UTF-8 sequences in the key
  // count one column each, which puts the value after ": " at column 5 rather than 8.
  EXPECT_EQ(root->members[1].second->pos.column, 5u);
}

// ---- reader settings ---------------------------------------------------------------

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(YamlSettings, RefusalsCarryMessageAndPosition) {
  // Each case pairs a text with its whole expected message, or with "<parsed>". The position
  // reported is that of the offending token: the extra `---`, the repeated key rather than its
  // first occurrence, or the alias inside its own anchored node. Keys compare by text after quotes
  // are removed, so 1 and "1" collide. An alias used as a key collides through the anchored
  // scalar's text, while an anchor placed only on a value adds no key. A plain << or a !!merge tag
  // is refused as a merge key.
  const ErrorCase cases[] = {
      // one document per text
      {"a: 1\n---\nb: 2\n", kMultiDocs + " at line 2, column 1"},
      {"---\na: 1\n---\n", kMultiDocs + " at line 3, column 1"},
      {"a: 1\n...\n---\na: 1\n", kMultiDocs + " at line 3, column 1"},
      // repeated keys, at any depth, compared by text
      {"input: a\nskill: b\ninput: c\n", "duplicate mapping key: input" + kDupHint + " at line 3, column 1"},
      {"user:\n  persona: p\n  persona: q\n", "duplicate mapping key: persona" + kDupHint + " at line 3, column 3"},
      {"- {a: 1, b: 2, a: 3}\n", "duplicate mapping key: a" + kDupHint + " at line 1, column 16"},
      {"1: a\n\"1\": b\n", "duplicate mapping key: 1" + kDupHint + " at line 2, column 1"},
      {"k: &k name\nname: 1\n", "<parsed>"},
      {"a: &k name\nname: 1\n*k : 2\n", "duplicate mapping key: name" + kDupHint + " at line 3, column 1"},
      // merge keys
      {"base: &b {x: 1}\nother:\n  <<: *b\n", kMerge + " at line 3, column 3"},
      {"!!merge x: 1\n", kMerge + " at line 1, column 1"},
      {"a: 1\n<<: {b: 2}\n", kMerge + " at line 2, column 1"},
      // keys that are not scalars
      {"? [a, b]\n: 1\n", "mapping keys must be scalars: a sequence cannot be a key at line 1, column 3"},
      {"{a: 1}: 2\n", "mapping keys must be scalars: a mapping cannot be a key at line 1, column 1"},
      {"s: &s [1]\n*s : 2\n", "mapping keys must be scalars: a sequence cannot be a key at line 2, column 1"},
      // aliases
      {"a: *nowhere\n", "unknown anchor `nowhere` referenced by an alias at line 1, column 4"},
      {"a: &r [1, *r]\n", "alias `*r` refers to a node that contains it at line 1, column 11"},
      // not well-formed
      {"a: 1\nb: 2\n c: 3\n", "mapping values are not allowed in this context at line 3, column 3"},
      {"a:\n  - x\n  y: 1\n", "did not find expected '-' indicator at line 3, column 3"},
      {"a: [1, 2\n", "did not find expected ',' or ']' at line 2, column 1"},
      {"a: \"open\n", "found unexpected end of stream at line 2, column 1"},
      {"a: !x!y 1\n", "found undefined tag handle at line 1, column 4"},
      {"key: @x\n", "found character that cannot start any token at line 1, column 6"},
      // not UTF-8, control characters
      {"a: b\nc: \xFF\n", "invalid leading UTF-8 octet at line 2, column 4"},
      {"a: \xC3\xA9\xC3", "incomplete UTF-8 octet sequence at line 1, column 5"},
      {"a: \xC3\xA9\xC3\n", "invalid trailing UTF-8 octet at line 1, column 6"},
      {"a: \xC0\x80\n", "invalid length of a UTF-8 sequence at line 1, column 4"},
      {"a: \xED\xA0\x80\n", "invalid Unicode character at line 1, column 4"},
      {std::string("a: b\x00 c\n", 8), "control characters are not allowed at line 1, column 5"},
      {"\xFF\xFE"
       "a\x00:\x00",
       "invalid leading UTF-8 octet at line 1, column 1"},
  };
  // Every case runs with the default limits. The input is streamed on failure so a failing row can
  // be identified.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// Only a plain, untagged << acts as a merge key. The same text quoted or tagged !!str is read as
// an ordinary key.
TEST(YamlSettings, QuotedMergeKeyIsAnOrdinaryKey) {
  for (std::string text : {"\"<<\": 1\n", "'<<': 1\n", "!!str <<: 1\n"}) {
    auto root = parse_ok(text);
    ASSERT_TRUE(root) << text;
    EXPECT_EQ(root->members[0].first->text, "<<");
  }
}

TEST(YamlSettings, KeysDifferingInFormAreDistinct) {
  // Compared by text: null and ~ are two keys, as are 1 and 01.
  auto root = parse_ok("null: a\n~: b\n1: c\n01: d\n'': e\n");
  ASSERT_TRUE(root);
  // Five members means none of the pairs collided, including the empty quoted key.
  EXPECT_EQ(root->members.size(), 5u);
}

// ---- resource limits ---------------------------------------------------------------

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  // Reserves the space up front so that building multi-megabyte inputs does not reallocate
  // repeatedly.
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Depth d gives d opening brackets followed by d closing ones, all on one line, so the d-th
// bracket sits at column d.
std::string nested_flow(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }

// Each anchor repeats the previous one `fan` times: the classic alias bomb.
std::string alias_bomb(int levels, int fan) {
  // Level 0 holds one scalar, and each later level lists `fan` aliases of the level before it. For
  // example, alias_bomb(3, 2) gives "a0: &a0 [lol]", "a1: &a1 [*a0, *a0]" and "a2: &a2 [*a1,
  // *a1]", so level i stands for fan^i scalars.
  std::string doc = "a0: &a0 [lol]\n";
  for (int i = 1; i < levels; ++i) {
    doc += fmt::format("a{}: &a{} [", i, i);
    // The separator is written before every alias except the first.
    for (int j = 0; j < fan; ++j) doc += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    doc += "]\n";
  }
  return doc;
}

// A chain where each anchor holds an alias of the previous one.
std::string alias_chain(int links) {
  std::string doc = "l0: &l0 [x]\n";
  for (int i = 1; i <= links; ++i) doc += fmt::format("l{}: &l{} [*l{}]\n", i, i, i - 1);
  return doc;
}

struct LimitCase {
  const char* name;
  YamlLimits limits;
  std::string text;
  std::string error;
};

// Takes a pointer to a member, so a table row can set exactly one limit while every other limit
// keeps its default value.
YamlLimits with(auto member, std::uint64_t value) {
  YamlLimits l;
  l.*member = value;
  return l;
}

TEST(YamlLimits, EachLimitIsEnforcedWithItsCount) {
  // Recording counts each anchored node's events: [1, 2] is four, so two anchors give 8. A nested
  // anchor records its events again, 5+3. Each alias replays its anchor's events, so two aliases
  // of a four-event anchor give 8, overflowing at the second alias in column 9. An anchor that
  // holds aliases records what they replayed, so *b replays 10 events on top of the 8, giving 18.
  // The ratio check applies once aliases reach ratio_min_aliases and is reported at the document
  // end: 11 aliases for one anchor exceeds 10, while exactly 10 passes.
  const LimitCase cases[] = {
      // events: start/end of document, mapping, sequence, every scalar, alias and comment
      {"events ok", with(&YamlLimits::events, 6), "a: b\n", "<parsed>"},
      {"events", with(&YamlLimits::events, 5), "a: b\n", "budget breached: parser events 6 > 5 at line 2, column 1"},
      {"comments are events", with(&YamlLimits::events, 6), "# hi\na: b\n",
       "budget breached: parser events 7 > 6 at line 3, column 1"},
      {"aliases", with(&YamlLimits::aliases, 2), "a: &a x\nb: [*a, *a, *a]\n",
       "budget breached: aliases 3 > 2 at line 2, column 13"},
      {"anchors", with(&YamlLimits::anchors, 2), "a: &a x\nb: &b y\nc: &c [z]\n",
       "budget breached: anchors 3 > 2 at line 3, column 4"},
      {"depth ok", with(&YamlLimits::depth, 3), "a: [[x]]\n", "<parsed>"},
      {"depth", with(&YamlLimits::depth, 3), "a: [[[x]]]\n",
       "budget breached: nesting depth 4 > 3 at line 1, column 6"},
      {"nodes", with(&YamlLimits::nodes, 4), "a: [b, c]\n", "budget breached: nodes 5 > 4 at line 1, column 8"},
      {"aliases are nodes", with(&YamlLimits::nodes, 4), "a: &x b\nc: *x\n",
       "budget breached: nodes 5 > 4 at line 2, column 4"},
      {"scalar bytes", with(&YamlLimits::scalar_bytes, 10), "abc: defg\nhij: k\n",
       "budget breached: scalar bytes 11 > 10 at line 2, column 6"},
      {"comment bytes", with(&YamlLimits::comment_bytes, 8), "a: 1 # 1234\n# 56789\nb: 2\n",
       "budget breached: comment bytes 11 > 8 at line 2, column 1"},
      {"comment in block scalar header", with(&YamlLimits::comment_bytes, 3), "a: |  # 12345\n  # not one\n",
       "budget breached: comment bytes 6 > 3 at line 1, column 7"},
      {"comment inside flow", with(&YamlLimits::comment_bytes, 3), "a: [1, # 12345\n  2]\n",
       "budget breached: comment bytes 6 > 3 at line 1, column 8"},
      {"no comment in scalars", with(&YamlLimits::comment_bytes, 0), "a: 'x # y'\nb: c#d\nc: |\n  # text\n",
       "<parsed>"},
      {"recorded events", with(&YamlLimits::recorded_events, 6), "a: &a [1, 2]\nb: &b [3, 4]\n",
       "budget breached: recorded anchor events 8 > 6 at line 2, column 4"},
      {"nested anchors record again", with(&YamlLimits::recorded_events, 6), "a: &a [&b [1]]\n",
       "budget breached: recorded anchor events 8 > 6 at line 1, column 4"},
      {"recorded bytes", with(&YamlLimits::recorded_bytes, 5), "a: &a [abc, def]\n",
       "budget breached: recorded anchor bytes 6 > 5 at line 1, column 4"},
      {"replayed events ok", with(&YamlLimits::replayed_events, 8), "a: &a [1, 2]\nb: [*a, *a]\n", "<parsed>"},
      {"replayed events", with(&YamlLimits::replayed_events, 7), "a: &a [1, 2]\nb: [*a, *a]\n",
       "alias replay limit exceeded: total_replayed_events=8 > 7 at line 2, column 9"},
      {"replayed events grow through aliases", with(&YamlLimits::replayed_events, 9),
       "a: &a [1, 2]\nb: &b [*a, *a]\nc: *b\n",
       "alias replay limit exceeded: total_replayed_events=18 > 9 at line 3, column 4"},
      {"replay depth", with(&YamlLimits::replay_depth, 1), "a: &a [1]\nb: &b [*a]\nc: &c [*b]\n",
       "alias replay stack depth exceeded: depth=2 > 1 at line 3, column 8"},
      {"ratio", with(&YamlLimits::ratio_min_aliases, 3), "a: &a x\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n",
       "budget breached: aliases per anchor: 11 aliases for 1 anchors (more than 10 per anchor) at line 3, column 1"},
      {"ratio ok", with(&YamlLimits::ratio_min_aliases, 3), "a: &a x\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n",
       "<parsed>"},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, since several rows share the same input text.
    auto got = parse_error(c.text, c.limits);
    EXPECT_EQ(got, c.error) << c.name;
  }
}

TEST(YamlLimits, DepthOf64PassesAnd65Fails) {
  // Sequences alone fill the depth here: 64 brackets is depth 64 exactly. The 65th bracket fails
  // at column 65, and in block form the 65th "- " starts at column 2·64+1 = 129.
  EXPECT_EQ(parse_error(nested_flow(64)), "<parsed>");
  EXPECT_EQ(parse_error(nested_flow(65)), "budget breached: nesting depth 65 > 64 at line 1, column 65");
  EXPECT_EQ(parse_error(repeat("- ", 65) + "x\n"), "budget breached: nesting depth 65 > 64 at line 1, column 129");
}

TEST(YamlLimits, DeepNestingIsRefusedAtOnce) {
  // Ten million open brackets: refused at the 65th, without reading the rest.
  const std::string doc(10'000'000, '[');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(parse_error(doc), "budget breached: nesting depth 65 > 64 at line 1, column 65");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(YamlLimits, DefaultLimitsAtTheirEdges) {
  // nodes: the mapping, its key, the sequence and its scalars
  auto nodes_doc = [](std::size_t scalars) { return "k: [" + repeat("1,", scalars) + "]\n"; };
  // The count is the scalars plus three (mapping, key and sequence). So 249,997 scalars make
  // exactly 250,000 nodes and one more makes 250,001. A trailing comma in the flow sequence is
  // accepted.
  EXPECT_EQ(parse_error(nodes_doc(249'997)), "<parsed>");
  EXPECT_EQ(parse_error(nodes_doc(249'998)).substr(0, 43), "budget breached: nodes 250001 > 250000 at l");

  // aliases: one anchor repeated 50,001 times
  EXPECT_EQ(parse_error("a: &a x\nb: [" + repeat("*a,", 50'001) + "]\n").substr(0, 45),
            "budget breached: aliases 50001 > 50000 at lin");

  // anchors
  EXPECT_EQ(parse_error("- [" + repeat("&a x,", 50'001) + "]\n").substr(0, 45),
            "budget breached: anchors 50001 > 50000 at lin");

  // events: comments count, and are cheap to write
  const std::string comments = repeat("#\n", 1'000'000);
  EXPECT_EQ(parse_error(comments + "a: b\n"),
            "budget breached: parser events 1000001 > 1000000 at line 1000001, column 1");
  // Reaches the limit exactly: 999,994 comments plus the six events of "a: b" make 1,000,000.
  EXPECT_EQ(parse_error(repeat("#\n", 999'994) + "a: b\n"), "<parsed>");

  // recorded content: nested anchors over 200,000 scalars record them again
  // each; the fifth (200,010 events) goes over
  std::string recorded = "a: &a1 [&a2 [&a3 [&a4 [&a5 [&a6 [" + repeat("1,", 200'000) + "]]]]]]\n";
  // Counting from the innermost sequence outward: &a6 records 200,002 events (start, 200,000
  // scalars, end), and each outer anchor adds two more. The running total goes 200,002, 400,006,
  // 600,012, 800,020, and then 1,000,030 after &a2.
  EXPECT_EQ(parse_error(recorded).substr(0, 58), "budget breached: recorded anchor events 1000030 > 1000000 ");

  // aliases per anchor: 100 aliases of one anchor fail, 99 pass
  EXPECT_EQ(parse_error("a: &a x\nb: [" + repeat("*a,", 99) + "]\n"), "<parsed>");
  // With 99 aliases the count stays below ratio_min_aliases (100), so the ratio is not checked. At
  // 100 aliases for a single anchor, the ratio is 100, which exceeds 10.
  EXPECT_EQ(
      parse_error("a: &a x\nb: [" + repeat("*a,", 100) + "]\n"),
      "budget breached: aliases per anchor: 100 aliases for 1 anchors (more than 10 per anchor) at line 3, column 1");
}

TEST(YamlLimits, ReplayArithmeticAtDefaults) {
  // 1,001 aliases of an anchor of 999 events replay 999,999: allowed; one
  // more alias goes over.
  std::string anchor = "a: &a [" + repeat("1,", 997) + "]\n";
  // The anchor holds 997 scalars plus the start and end of its sequence, 999 events in all. 1,001
  // aliases replay 999,999 events, and 1,002 aliases replay 1,000,998.
  auto doc = [&](int aliases) {
    std::string d = anchor;
    // The extra anchors keep the aliases-per-anchor ratio near one. Without them the ratio check
    // would refuse the document before the replay total is tested.
    for (int i = 0; i < aliases; ++i) d += fmt::format("k{}: &k{} x\n", i, i);
    d += "b: [" + repeat("*a,", aliases) + "]\n";
    return d;
  };
  EXPECT_EQ(parse_error(doc(1001)), "<parsed>");
  EXPECT_EQ(parse_error(doc(1002)).substr(0, 71),
            "alias replay limit exceeded: total_replayed_events=1000998 > 1000000 at");
  // Replay depth: a chain of 64 aliases-in-aliases passes, 65 fails.
  EXPECT_EQ(parse_error(alias_chain(64)), "<parsed>");
  EXPECT_EQ(parse_error(alias_chain(65)), "alias replay stack depth exceeded: depth=65 > 64 at line 66, column 12");
}

TEST(YamlLimits, BillionLaughsFailsFast) {
  // Every level multiplies the replay total by the fan, so the default replay budget is crossed a
  // few levels in. The time bound shows that the refusal comes before any full expansion.
  const std::string bomb = alias_bomb(10, 10);  // would expand to ~10^10 events
  const auto start = std::chrono::steady_clock::now();
  const std::string err = parse_error(bomb);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(err.starts_with("alias replay limit exceeded: total_replayed_events=")) << err;

  // A wider, deeper bomb written as a single line costs no more.
  const std::string wide = alias_bomb(40, 40);
  const auto start2 = std::chrono::steady_clock::now();
  EXPECT_TRUE(parse_error(wide).starts_with("alias replay limit exceeded")) << parse_error(wide);
  EXPECT_LT(std::chrono::steady_clock::now() - start2, std::chrono::seconds(5));
}

TEST(YamlLimits, AFewMegabytesParseQuickly) {
  std::string doc;
  // Each case adds nine nodes (key, mapping, name key and value, tags key, sequence, three items)
  // and about a dozen events including its comment. 25,000 cases come to roughly 225,000 nodes and
  // 300,000 events, which stays within the defaults while filling several megabytes.
  for (int i = 0; i < 25'000; ++i) {
    doc += fmt::format(
        "case{}:\n  name: \"case number {} with a longer description to read, as real cases have\"\n  tags: [alpha, "
        "beta, {}]\n"
        "  # note {}\n",
        i, i, i, i);
  }
  // Confirms the generated input really is a few megabytes, so the timing means what the test's
  // name says.
  ASSERT_GT(doc.size(), 3'000'000u);
  const auto start = std::chrono::steady_clock::now();
  auto root = parse_ok(doc);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->members.size(), 25'000u);
  auto json = yaml_to_json(*root);
  ASSERT_TRUE(json);
  // The plain 77 in the tags list types to an unsigned integer, so it compares equal to the number
  // 77, not the string "77".
  EXPECT_EQ((*json)["case77"]["tags"][2], 77);
  // Generous: this guards against a blow-up, not a speed (benchmarks measure that).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// ---- scalar rules -----------------------------------------------------------------

TEST(YamlScalars, NullNodes) {
  // A value is null when it is empty, ~, "null" in any letter case, or tagged !!null whatever its
  // text. Quoting, !!str or the non-specific "!" keep the text as a string, and empty collections
  // are not null.
  const std::pair<std::string, bool> cases[] = {
      {"", true},          {"~", true},        {"null", true},    {"Null", true},  {"NULL", true}, {"nULl", true},
      {"!!null ''", true}, {"!!null x", true}, {"'null'", false}, {"\"\"", false}, {"''", false},  {"!!str ~", false},
      {"! null", false},   {"nil", false},     {"none", false},   {"[]", false},   {"{}", false},  {"0", false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(yaml_is_null(*value_of(value)), expected) << value;
}

TEST(YamlScalars, Text) {
  // Plain numbers and booleans stay as written, a custom tag or "!" still yields the text, and a
  // trailing comment is not part of the value. The literal block ends with the document and no
  // line break, so its text is "a\nb".
  const std::pair<std::string, std::string> ok[] = {
      {"12", "12"},       {"true", "true"}, {"'quoted'", "quoted"}, {"\"\"", ""},
      {"'null'", "null"}, {"!!str 5", "5"}, {"! yes", "yes"},       {"|\n  a\n  b", "a\nb"},
      {"!custom x", "x"}, {"0x10", "0x10"}, {".nan", ".nan"},       {"a # comment", "a"},
  };
  for (const auto& [value, text] : ok) {
    auto r = yaml_text(*value_of(value));
    ASSERT_TRUE(r) << value << ": " << r.error();
    EXPECT_EQ(*r, text) << value;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"", kNullText + " at line 1, column 3"},
      {"~", kNullText + " at line 1, column 4"},
      {"!!null x", kNullText + " at line 1, column 4"},
      {"!!int 42", kTagged + " at line 1, column 4"},
      {"!!bool true", kTagged + " at line 1, column 4"},
      {"!!float '1.5'", kTagged + " at line 1, column 4"},
      {"[a]", "invalid type: sequence, expected a string at line 1, column 4"},
      {"{a: 1}", "invalid type: map, expected a string at line 1, column 4"},
  };
  for (const auto& [value, error] : bad) {
    auto r = yaml_text(*value_of(value));
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error(), error) << value;
  }
}

TEST(YamlScalars, Boolean) {
  // true and false match in any letter case, including quoted forms with surrounding spaces and
  // forms under !!bool or a custom tag.
  const std::pair<std::string, bool> ok[] = {
      {"true", true},     {"false", false},     {"TRUE", true},          {"False", false},       {"tRuE", true},
      {"'false'", false}, {"\" true \"", true}, {"!!bool FALSE", false}, {"!custom true", true},
  };
  for (const auto& [value, expected] : ok) {
    auto r = yaml_bool(*value_of(value));
    ASSERT_TRUE(r) << value << ": " << r.error();
    EXPECT_EQ(*r, expected) << value;
  }
  // Other boolean words and null forms get the strict-mode message, even under !!bool. A scalar
  // that carries any other core tag gets only "invalid boolean".
  const std::pair<std::string, std::string> bad[] = {
      {"yes", kStrict},
      {"no", kStrict},
      {"on", kStrict},
      {"off", kStrict},
      {"y", kStrict},
      {"n", kStrict},
      {"1", kStrict},
      {"", kStrict},
      {"~", kStrict},
      {"truth", kStrict},
      {"!!bool yes", kStrict},
      {"!!int 1", "invalid boolean"},
      {"!!float 1", "invalid boolean"},
      {"!!null ~", "invalid boolean"},
      {"!!str true", "invalid boolean"},
      {"!!seq x", "invalid boolean"},
      {"!!map x", "invalid boolean"},
      {"[true]", "invalid type: sequence, expected a boolean"},
      {"{a: 1}", "invalid type: map, expected a boolean"},
  };
  for (const auto& [value, error] : bad) {
    auto r = yaml_bool(*value_of(value));
    ASSERT_FALSE(r) << value;
    // The position rule comes from value_of: an empty value reports column 3, and any other value
    // reports column 4.
    const std::size_t column = value.empty() ? 3 : 4;
    EXPECT_EQ(r.error(), fmt::format("{} at line 1, column {}", error, column)) << value;
  }
}

TEST(YamlScalars, UnsignedThirtyTwo) {
  // Accepted forms: an optional plus sign, hex, octal or binary prefixes in either letter case,
  // single underscores between digits, quoted text with surrounding spaces, and !!int. 2^32−1 is
  // accepted in both decimal and hex.
  const std::pair<std::string, std::uint32_t> ok[] = {
      {"0", 0},         {"5", 5},
      {"+5", 5},        {"0x10", 16},
      {"0X1f", 31},     {"0o17", 15},
      {"0O7", 7},       {"0b101", 5},
      {"0B1", 1},       {"1_000", 1000},
      {"0x_", 0},       {"'7'", 7},
      {"\" 42 \"", 42}, {"4294967295", 4294967295u},
      {"!!int 9", 9},   {"0xFFFF_FFFF", 4294967295u},
  };
  for (const auto& [value, expected] : ok) {
    auto r = yaml_u32(*value_of(value));
    if (value == "0x_") {
      EXPECT_FALSE(r) << value;  // no digits between prefix and underscore
      continue;
    }
    ASSERT_TRUE(r) << value << ": " << r.error();
    EXPECT_EQ(*r, expected) << value;
  }
  // Every one of these refusals gives the same message: any minus sign (even -0), leading zeros,
  // values above 2^32−1, misplaced or doubled underscores, a prefix with no digits, digits outside
  // the base, and other core tags.
  for (std::string value : {"-1",        "-0",         "2.5",           "1e3",      "007",
                            "00",        "4294967296", "0x1_0000_0000", "_1",       "1_",
                            "1__0",      "0x",         "0b2",           "0o8",      "abc",
                            "",          "~",          "++1",           "+-1",      "1 2",
                            "!!float 1", "!!bool 1",   "!!str 1",       "!!null 1", "99999999999999999999999"}) {
    auto r = yaml_u32(*value_of(value));
    ASSERT_FALSE(r) << value;
    const std::size_t column = value.empty() ? 3 : 4;
    EXPECT_EQ(r.error(), fmt::format("invalid u32 at line 1, column {}", column)) << value;
  }
  EXPECT_EQ(yaml_u32(*value_of("[1]")).error(), "invalid type: sequence, expected u32 at line 1, column 4");
  EXPECT_EQ(yaml_u32(*value_of("{a: 1}")).error(), "invalid type: map, expected u32 at line 1, column 4");
}

// A compact description of a typed node, for tables.
std::string describe(const Node& n) {
  // Untyped scalars print as "scalar" and mappings print only as "map". Sequences recurse, so the
  // bytes of a decoded !!binary scalar appear in the text.
  switch (n.kind) {
    case NodeKind::Null: return "null";
    case NodeKind::Bool: return n.boolean ? "bool true" : "bool false";
    case NodeKind::UInt: return fmt::format("uint {}", n.u);
    case NodeKind::Int: return fmt::format("int {}", n.i);
    case NodeKind::Float: return fmt::format("float {}", n.d);
    case NodeKind::String: return fmt::format("string {}", n.text);
    case NodeKind::Scalar: return "scalar";
    case NodeKind::Seq: {
      std::string out = "seq";
      for (const auto& i : n.items) out += " " + describe(*i);
      return out;
    }
    case NodeKind::Map: return "map";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "?";
}

TEST(YamlScalars, TypedByOwnForm) {
  // Rows worth noting: 007 is a float, because leading zeros are not an integer form. A value past
  // the 64-bit unsigned range becomes a float. 1e-999 underflows to zero and is accepted because
  // zero is finite. Under a custom tag a plain 12 is still typed by its form, while a quoted one
  // stays a string. !!int applies even to quoted text.
  const std::pair<std::string, std::string> cases[] = {
      // null
      {"", "null"},
      {"~", "null"},
      {"NuLL", "null"},
      {"!!null ''", "null"},
      // booleans: only true and false, any letter case
      {"True", "bool true"},
      {"FALSE", "bool false"},
      {"yes", "string yes"},
      {"off", "string off"},
      // integers
      {"12", "uint 12"},
      {"+12", "uint 12"},
      {"-3", "int -3"},
      {"0", "uint 0"},
      {"0x1F", "uint 31"},
      {"0o17", "uint 15"},
      {"0b11", "uint 3"},
      {"1_000", "uint 1000"},
      {"-0x10", "int -16"},
      {"18446744073709551615", "uint 18446744073709551615"},
      {"-9223372036854775808", "int -9223372036854775808"},
      // floats; an integer too large for 64 bits becomes a float
      {"2.5", "float 2.5"},
      {"-1.5e3", "float -1500"},
      {".5", "float 0.5"},
      {"5.", "float 5"},
      {"1e3", "float 1000"},
      {"007", "float 7"},
      {"18446744073709551616", "float 1.8446744073709552e+19"},
      {"1e-999", "float 0"},
      // text
      {"1__0", "string 1__0"},
      {"0x", "string 0x"},
      {"inf", "string inf"},
      {"nan", "string nan"},
      {"1.2.3", "string 1.2.3"},
      {"hello", "string hello"},
      {"[x]", "seq"},
      // quoted and block scalars are text
      {"'12'", "string 12"},
      {"\"true\"", "string true"},
      {"'~'", "string ~"},
      {"'.inf'", "string .inf"},
      {"|-\n  12", "string 12"},
      // explicit core tags give their kind; "!" and unknown tags
      {"!!int '12'", "uint 12"},
      {"!!float 7", "float 7"},
      {"!!bool 'TRUE'", "bool true"},
      {"!!str 12", "string 12"},
      {"! 12", "string 12"},
      {"!custom 12", "uint 12"},
      {"!custom '12'", "string 12"},
      {"!!binary aGk=", "seq uint 104 uint 105"},
  };
  for (const auto& [value, expected] : cases) {
    NodePtr node = value_of(value);
    // A flow sequence is not a scalar. Its row is only checked to be labelled "seq", and
    // pass-through is covered by TypedLeavesOtherNodesAlone.
    if (node->kind == NodeKind::Seq) {
      EXPECT_EQ(expected, "seq") << value;
      continue;
    }
    auto r = yaml_typed_scalar(node);
    ASSERT_TRUE(r) << value << ": " << r.error();
    EXPECT_EQ(describe(**r), expected) << value;
    // The typed node keeps the source position, so later errors raised from it can still cite
    // where it was written.
    EXPECT_EQ((*r)->pos.line, node->pos.line);
    EXPECT_EQ((*r)->pos.column, node->pos.column);
  }
}

TEST(YamlScalars, TypedRefusals) {
  // Non-finite values, whether written as .nan or .inf in any letter case or as a literal that
  // overflows a double, are refused with the setting named. A tag whose text does not fit it names
  // the tag. Base64 is refused for a character outside its alphabet or for a length that is not a
  // full group.
  const std::string setting = " rejected; setting reject_non_finite_floats at line 1, column 4";
  const std::pair<std::string, std::string> cases[] = {
      {".nan", "non-finite float `.nan`" + setting},
      {".NaN", "non-finite float `.NaN`" + setting},
      {".inf", "non-finite float `.inf`" + setting},
      {"-.Inf", "non-finite float `-.Inf`" + setting},
      {"+.INF", "non-finite float `+.INF`" + setting},
      {"1e999", "non-finite float `1e999`" + setting},
      {"-1e400", "non-finite float `-1e400`" + setting},
      {"!!float .inf", "non-finite float `.inf`" + setting},
      {"!!int 1.5", "invalid value `1.5` for tag !!int at line 1, column 4"},
      {"!!bool yes", "invalid value `yes` for tag !!bool at line 1, column 4"},
      {"!!null x", "invalid value `x` for tag !!null at line 1, column 4"},
      {"!!map x", "invalid value `x` for tag !!map at line 1, column 4"},
      {"!!binary a$b=", "invalid base64 in !!binary scalar at line 1, column 4"},
      {"!!binary abc", "invalid base64 in !!binary scalar at line 1, column 4"},
  };
  for (const auto& [value, error] : cases) {
    auto r = yaml_typed_scalar(value_of(value));
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error(), error) << value;
  }
}

TEST(YamlScalars, TypedLeavesOtherNodesAlone) {
  NodePtr seq = value_of("[1, 2]");
  auto r = yaml_typed_scalar(seq);
  ASSERT_TRUE(r);
  // The same pointer comes back, so no copy of the subtree is made.
  EXPECT_EQ(r->get(), seq.get());
}

// ---- generic values -------------------------------------------------------------------

TEST(YamlJson, ConvertsWholeSubtrees) {
  // Covers each JSON kind: keys 12 and ~ stay text as written, yes stays a string, and the alias
  // expands into its own copy of the anchored mapping.
  auto root = parse_ok(
      "s: text\n"
      "q: '12'\n"
      "n: ~\n"
      "b: True\n"
      "y: yes\n"
      "i: -3\n"
      "u: 0x10\n"
      "f: 2.5\n"
      "list: [1, two, {k: v}]\n"
      "12: number key\n"
      "~: tilde key\n"
      "anchor: &a {x: [1, 2]}\n"
      "alias: *a\n");
  ASSERT_TRUE(root);
  auto json = yaml_to_json(*root);
  ASSERT_TRUE(json) << json.error();
  const auto expected = nlohmann::json::parse(R"({
    "s": "text", "q": "12", "n": null, "b": true, "y": "yes", "i": -3, "u": 16, "f": 2.5,
    "list": [1, "two", {"k": "v"}], "12": "number key", "~": "tilde key",
    "anchor": {"x": [1, 2]}, "alias": {"x": [1, 2]}
  })");
  EXPECT_EQ(*json, expected);
  // Signedness follows the typing: -3 is a signed integer, 0x10 is unsigned and 2.5 is a float.
  EXPECT_TRUE((*json)["i"].is_number_integer() && !(*json)["i"].is_number_unsigned());
  EXPECT_TRUE((*json)["u"].is_number_unsigned());
  EXPECT_TRUE((*json)["f"].is_number_float());
}

TEST(YamlJson, NonFiniteDeepInsideIsRefusedWithItsPosition) {
  auto root = parse_ok("a:\n  b: [1, .nan]\n");
  ASSERT_TRUE(root);
  auto json = yaml_to_json(*root);
  ASSERT_FALSE(json);
  // Conversion stops at the first non-finite value at any depth and reports that value's position.
  // In "  b: [1, .nan]" the .nan sits at column 10.
  EXPECT_EQ(json.error(), "non-finite float `.nan` rejected; setting reject_non_finite_floats at line 2, column 10");
}

TEST(YamlJson, AliasesExpandWithinTheReplayBudget) {
  // The largest bomb the budget admits still converts, to the expected size.
  auto root = parse_ok(alias_bomb(5, 10));
  ASSERT_TRUE(root);
  // The last member is a4, whose value expands through four levels of aliases to 10^4 scalars.
  auto json = yaml_to_json(*root->members.back().second);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->size(), 10u);
  // Four indexes descend through a3, a2, a1 and a0. The final [0] reaches the single scalar in a0.
  EXPECT_EQ((*json)[9][9][9][9][0], "lol");
}

}  // namespace
}  // namespace trovant
