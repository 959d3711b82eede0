/*
 * Tests the judge prompts against fixture files, pins the verdict schema text, and checks verdict
 * parsing three ways: a table of hand-picked replies, deep-nesting limits, and a random comparison
 * against a plain brace-by-brace walk. The prompt tests depend on `conversation()` and the fixture
 * files agreeing byte for byte, so any edit to either needs the other changed too. The parsing
 * tests read the error message through `provider_failure()`, so they also pin the error label and
 * the exact generic wording.
 */
#include "evals/judge.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trovant {
namespace {

// Binary mode keeps line endings as stored, so the comparison is truly byte for byte. A missing
// file is reported but the test goes on with an empty string, which then fails the comparison as
// well.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TROVANT_SOURCE_DIR) + "/tests/fixtures/prompts/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A conversation with a multi-line message, a system message and an assistant
// turn that only produced tool events.
std::vector<Message> conversation() {
  // Each field here shows up in the fixtures, including the tool events and the empty assistant
  // text, so changing any of them means regenerating every fixture built from this conversation.
  return {
      Message{Role::user, "hi, I am Ada", {}},
      Message{Role::assistant,
              "Hello Ada!\nHow can I help?",
              {ToolEvent{"tool_call", "Read", std::nullopt, std::nullopt, 0}}},
      Message{Role::system, "note", {}},
      Message{Role::assistant, "", {ToolEvent{"tool_call", "Bash", Json{{"command", "ls"}}, std::nullopt, 1}}},
  };
}

TEST(JudgePromptTest, MatchesFixturesByteForByte) {
  const std::string criterion = "The assistant greets the user\nby name.";
  // The newline in the criterion is copied into the prompt as is; the fixture expects it
  // unescaped.
  EXPECT_EQ(judge_prompt(JudgeRequest{JudgeKind::boolean, criterion, std::nullopt}, conversation()),
            fixture("judge_boolean.txt"));
  // A boolean question ignores any scale it carries.
  EXPECT_EQ(judge_prompt(JudgeRequest{JudgeKind::boolean, criterion, std::pair{1.0, 5.0}}, conversation()),
            fixture("judge_boolean.txt"));
  // A numeric question with a scale prints its bounds in both the instruction line and the JSON
  // template line.
  EXPECT_EQ(
      judge_prompt(JudgeRequest{JudgeKind::numeric, "Clarity of the answer", std::pair{1.0, 5.0}}, conversation()),
      fixture("judge_numeric_scale.txt"));
  // No scale: asked on 0 to 10; no messages: an empty transcript line.
  EXPECT_EQ(judge_prompt(JudgeRequest{JudgeKind::numeric, " padded ", std::nullopt}, {}),
            fixture("judge_numeric_default_empty.txt"));
  // The persona's own newline is kept as written.
  EXPECT_EQ(simulated_user_prompt("A busy developer.\nAnswers tersely.", conversation()),
            fixture("simulated_user.txt"));
  // Quotes, a backslash and braces are appended with `+=` rather than through a format string, so
  // they reach the prompt unescaped and the braces are not taken as placeholders.
  EXPECT_EQ(simulated_user_prompt("Curious \"student\" \\ {}", {}), fixture("simulated_user_empty.txt"));
}

// The bounds go through `fmt_number`, which must print the shortest decimal that reads back as the
// same double: 0.1 prints as "0.1", and 1000000 prints in full with no exponent.
TEST(JudgePromptTest, ScaleBoundsAreShortestDecimals) {
  const struct {
    double lo, hi;
    const char* line8_part;
    const char* line9;
  } cases[] = {
      {0, 2.5, "on a scale from 0 to 2.5 (inclusive).",
       R"({"value": <number between 0 and 2.5>, "reason": "<one short sentence>"})"},
      {-1, 1000000, "on a scale from -1 to 1000000 (inclusive).",
       R"({"value": <number between -1 and 1000000>, "reason": "<one short sentence>"})"},
      {0.1, 0.3, "on a scale from 0.1 to 0.3 (inclusive).",
       R"({"value": <number between 0.1 and 0.3>, "reason": "<one short sentence>"})"},
  };
  for (const auto& c : cases) {
    const auto prompt = judge_prompt(JudgeRequest{JudgeKind::numeric, "c", std::pair{c.lo, c.hi}}, {});
    EXPECT_NE(prompt.find(c.line8_part), std::string::npos) << prompt;
    // The JSON template is appended last in `judge_prompt`, so the prompt must end with it after
    // one newline.
    EXPECT_TRUE(prompt.ends_with(std::string("\n") + c.line9)) << prompt;
  }
}

// Every call gives the same value, and the kinds differ only in the type of
// "value"; each call is pinned against the text, so neither can drift.
TEST(VerdictSchemaTest, CompactFormPerKind) {
  const struct {
    JudgeKind kind;
    const char* text;
  } cases[] = {
      {JudgeKind::boolean, R"({"additionalProperties":false,"properties":{"reason":{"type":"string"},)"
                           R"("value":{"type":"boolean"}},"required":["value","reason"],"type":"object"})"},
      {JudgeKind::numeric, R"({"additionalProperties":false,"properties":{"reason":{"type":"string"},)"
                           R"("value":{"type":"number"}},"required":["value","reason"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(judge_kind_name(c.kind));
    EXPECT_EQ(json_compact(verdict_schema(c.kind)), c.text);
    // Comparing as a `Json` value, not as text, checks the content regardless of key order.
    EXPECT_EQ(verdict_schema(c.kind), Json::parse(c.text));  // a second call, as a value
  }
}

// ---- verdict parsing ------------------------------------------------------------

struct VerdictCase {
  // Names the case in failure messages.
  const char* what;
  JudgeKind kind;
  std::string text;
  // When empty, the case expects an error, and the next field holds the error message instead of
  // the reason.
  std::optional<JudgeValue> value;  // the verdict, or
  std::string reason_or_error;      // its reason, or the error message
};

// Must match the format string in `parse_verdict_with` word for word; "{}" marks where the excerpt
// goes.
const std::string kGeneric =
    "judge did not return a usable JSON verdict; got: {}. Return an object with a correctly typed `value`.";

// Only the first "{}" is replaced, so a text that itself contains braces is inserted safely after
// it.
std::string generic(const std::string& text) {
  std::string out = kGeneric;
  out.replace(out.find("{}"), 2, text);
  return out;
}

TEST(ParseJudgeVerdictTest, Table) {
  // There is no closing brace anywhere, so no span forms and the generic error quotes the whole
  // text.
  const std::string unclosed = "Verdict: {\"value\": true, \"reason\": \"x\"";
  // Worked cases include these. In "invalid outer span", the outer span fails at "my", but the
  // inner object is still read, because only objects entered before the failing byte are marked
  // refused. In "1e999", the reader rejects the out-of-range number, so the answer is generic
  // rather than a type error. In "the last extraction error wins", both objects are valid JSON, so
  // the later error replaces the earlier one.
  const std::vector<VerdictCase> cases = {
      {"the requested one-line object", JudgeKind::boolean, R"({"value": true, "reason": "greets"})", true, "greets"},
      {"prose and a code fence around it", JudgeKind::boolean,
       "Here you go:\n```json\n{\"value\": false, \"reason\": \"no greeting\"}\n```\nHope that helps {sic}.", false,
       "no greeting"},
      {"reason absent", JudgeKind::boolean, R"({"value": true})", true, ""},
      {"reason not a string", JudgeKind::boolean, R"({"value": true, "reason": 5})", true, ""},
      {"reason null", JudgeKind::boolean, R"({"value": true, "reason": null})", true, ""},
      {"extra members passed over", JudgeKind::boolean, R"({"value": true, "reason": "r", "confidence": 0.9})", true,
       "r"},
      {"two verdicts: the second wins", JudgeKind::boolean,
       R"(First {"value": true, "reason": "a"} then {"value": false, "reason": "b"})", false, "b"},
      {"a later object without value is dropped", JudgeKind::boolean, R"({"value": true, "reason": "a"} {"note": 1})",
       true, "a"},
      {"a later invalid-kind object is dropped", JudgeKind::numeric, R"({"value": 3, "reason": "a"} {"value": "x"})",
       3.0, "a"},
      {"an object quoted in the reason cannot override", JudgeKind::boolean,
       R"({"value": false, "reason": "not like {\"value\": true}"})", false, R"(not like {"value": true})"},
      {"invalid outer span, valid inner verdict", JudgeKind::boolean,
       R"({ my verdict is {"value": true, "reason": "ok"} })", true, "ok"},
      {"closing brace inside a string", JudgeKind::boolean, R"({"value": true, "reason": "a } b"})", true, "a } b"},
      {"escaped quote inside a string", JudgeKind::boolean, R"({"value": true, "reason": "say \"hi\" {"})", true,
       "say \"hi\" {"},
      {"escaped backslash before the closing quote", JudgeKind::boolean, R"({"value": true, "reason": "dir\\"})", true,
       "dir\\"},
      {"a quote in prose before the verdict", JudgeKind::boolean, R"(He said "ok {"value": true, "reason": "r"})", true,
       "r"},
      {"numeric integer", JudgeKind::numeric, R"({"value": 7, "reason": "r"})", 7.0, "r"},
      {"numeric fraction", JudgeKind::numeric, R"({"value": 7.5, "reason": "r"})", 7.5, "r"},
      {"numeric negative", JudgeKind::numeric, R"({"value": -2, "reason": "r"})", -2.0, "r"},
      {"numeric with exponent", JudgeKind::numeric, R"({"value": 1e2})", 100.0, ""},
      {"numeric kind given true", JudgeKind::numeric, R"({"value": true, "reason": "r"})", std::nullopt,
       "numeric judge `value` was not a number: true"},
      {"numeric kind given text", JudgeKind::numeric, R"({"value": "7"})", std::nullopt,
       "numeric judge `value` was not a number: \"7\""},
      {"numeric kind given null", JudgeKind::numeric, R"({"value": null})", std::nullopt,
       "numeric judge `value` was not a number: null"},
      {"boolean kind given 1", JudgeKind::boolean, R"({"value": 1, "reason": "r"})", std::nullopt,
       "boolean judge `value` was not a bool: 1"},
      {"boolean kind given an object", JudgeKind::boolean, R"({"value": {"b": [true, "x"], "a": 1}})", std::nullopt,
       R"(boolean judge `value` was not a bool: {"a":1,"b":[true,"x"]})"},
      {"object without value, nothing else", JudgeKind::boolean, R"(ok {"reason": "r"} bye)", std::nullopt,
       "judge verdict has no `value` field"},
      {"the last extraction error wins", JudgeKind::boolean, R"({"value": 1} {"value": 2})", std::nullopt,
       "boolean judge `value` was not a bool: 2"},
      {"repeated key keeps the last value", JudgeKind::boolean, R"({"value": 1, "value": false})", false, ""},
      {"no braces at all", JudgeKind::boolean, "I think it passes.", std::nullopt, generic("I think it passes.")},
      {"empty answer", JudgeKind::boolean, "", std::nullopt, generic("")},
      {"only brace never closes", JudgeKind::boolean, unclosed, std::nullopt, generic(unclosed)},
      {"no candidate is valid JSON", JudgeKind::boolean, "{value: true} {'value': true}", std::nullopt,
       generic("{value: true} {'value': true}")},
      {"number too large for a double", JudgeKind::numeric, R"({"value": 1e999})", std::nullopt,
       generic(R"({"value": 1e999})")},
      {"trailing comma is invalid JSON", JudgeKind::boolean, R"({"value": true,})", std::nullopt,
       generic(R"({"value": true,})")},
  };
  for (const auto& c : cases) {
    auto got = parse_judge_verdict(c.kind, c.text);
    if (c.value) {
      ASSERT_TRUE(got) << c.what << ": " << fmt_core_error(got.error());
      EXPECT_EQ(got->value, *c.value) << c.what;
      EXPECT_EQ(got->reason, c.reason_or_error) << c.what;
      // Parsing never fills usage; the caller attaches it.
      EXPECT_FALSE(got->usage) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what << " gave a verdict";
    const auto* failure = got.error().provider_failure();
    ASSERT_NE(failure, nullptr) << c.what;
    EXPECT_EQ(failure->provider, "velorig:judge") << c.what;
    // Verdict errors carry the judge label and no failure kind.
    EXPECT_FALSE(failure->kind) << c.what;
    EXPECT_EQ(failure->message, c.reason_or_error) << c.what;
  }
}

TEST(ParseJudgeVerdictTest, DeepNestingIsAnInvalidCandidateNotACrash) {
  // A verdict whose member nests past the reader's limit is not a candidate.
  const std::string deep = "{\"value\": true, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto got = parse_judge_verdict(JudgeKind::boolean, deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().provider_failure()->message,
            generic(deep.substr(0, 4096) + " ... [" + std::to_string(deep.size() - 4096) + " more bytes not shown]"));

  // Just inside the limit it reads; a level deeper it does not, and the plain
  // verdict after it is given.
  auto nested = [](std::size_t levels) {
    // The outer "{" counts as one level, so `levels` brackets give a span depth of `levels + 1`.
    return "{\"value\": false, \"x\": " + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // 127 brackets give depth 128, which reads. The later `{"value": 1}` is also read and fails as a
  // bool, but a verdict already found wins over any error.
  auto inside = parse_judge_verdict(JudgeKind::boolean, nested(127) + " {\"value\": 1}");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->value, JudgeValue{false});
  // 128 brackets give depth 129, one past the limit, so the span is refused and the plain verdict
  // after it is the only one found.
  auto past = parse_judge_verdict(JudgeKind::boolean, nested(128) + " {\"value\": true}");
  ASSERT_TRUE(past);
  EXPECT_EQ(past->value, JudgeValue{true});

  // Objects nested far past the limit: the innermost ones are still read.
  std::string objects;
  for (int i = 0; i < 50000; ++i) objects += "{\"a\":";
  objects += "{\"value\": true}";
  objects += std::string(50000, '}');
  // Spans deeper than the limit are skipped, so the first span read is the outermost one within
  // the limit. It is valid JSON without `value`, and because braces inside a valid candidate are
  // skipped, the inner true verdict is never read on its own.
  auto innermost = parse_judge_verdict(JudgeKind::boolean, objects);
  ASSERT_FALSE(innermost);
  EXPECT_EQ(innermost.error().provider_failure()->message, "judge verdict has no `value` field");
}

// The walk exactly as described, brace by brace, for comparison with the
// table-driven scan on random answers.
Result<JudgePayload> reference_parse(JudgeKind kind, std::string_view text) {
  // Unlike the fast scan, this walk counts only braces (not brackets), has no depth pre-check, no
  // quick object check and no refused marks. Agreement shows those shortcuts change no outcome.
  std::size_t skip = 0;
  std::optional<JudgePayload> verdict;
  std::optional<CoreError> error;
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (text[p] != '{' || p < skip) continue;
    std::size_t depth = 0, end = std::string_view::npos;
    bool in_string = false, escaped = false;
    // Scans forward from each "{" separately, which is quadratic on many braces, and acceptable
    // only for the short random texts here.
    for (std::size_t i = p; i < text.size() && end == std::string_view::npos; ++i) {
      const char c = text[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        end = i;
      }
    }
    if (end == std::string_view::npos) continue;
    auto value = parse_json_value(text.substr(p, end - p + 1));
    // An invalid candidate leaves `skip` unchanged, so braces inside it are still tried.
    if (!value) continue;
    skip = end + 1;
    auto payload = verdict_from_value(kind, *value);
    if (payload) {
      verdict = std::move(*payload);
    } else {
      error = std::move(payload.error());
    }
  }
  if (verdict) return std::move(*verdict);
  if (error) return std::unexpected(std::move(*error));
  // Parsing an empty reply yields the generic error in the right structure; the caller compares
  // its message against `generic(text)` instead.
  return parse_judge_verdict(kind, "");  // the generic error; its text is checked apart
}

TEST(ParseJudgeVerdictTest, AgreesWithTheDirectWalkOnRandomAnswers) {
  // "{" and "}" appear twice to weight the draw toward braces. Two 70-bracket pieces reach 140
  // levels, past the depth limit, and "1e999" is out of range for a double.
  const std::vector<std::string> pieces = {
      "{",
      "}",
      "{",
      "}",
      "\"",
      "\\",
      "[",
      "]",
      " ",
      ",",
      ":",
      "x",
      "1",
      "1e999",
      R"("value")",
      R"("value": true)",
      R"("value": 2)",
      R"("reason": "r")",
      R"("value": false, "reason": "a}b")",
      std::string(70, '['),
      std::string(70, ']'),
      R"({"value": true})",
      "\\\"",
      R"({"a":[1,)",
      R"({"a":)",
      R"("\u00e9")",
      R"("\x")",
      "]}",
      "\n",
  };
  // A fixed seed keeps every round reproducible.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // At most 23 pieces, so no text exceeds 23 × 70 = 1610 bytes, well under the 4096-byte excerpt
    // bound; the generic message therefore quotes the whole text.
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    for (JudgeKind kind : {JudgeKind::boolean, JudgeKind::numeric}) {
      auto fast = parse_judge_verdict(kind, text);
      auto slow = reference_parse(kind, text);
      ASSERT_EQ(fast.has_value(), slow.has_value()) << text;
      if (fast) {
        EXPECT_EQ(fast->value, slow->value) << text;
        EXPECT_EQ(fast->reason, slow->reason) << text;
        continue;
      }
      const auto& fast_message = fast.error().provider_failure()->message;
      const auto& slow_message = slow.error().provider_failure()->message;
      // The reference's generic message quotes an empty reply, so the fast one is checked against
      // its own text instead.
      if (slow_message.starts_with("judge did not return")) {
        EXPECT_EQ(fast_message, generic(text)) << text;
      } else {
        EXPECT_EQ(fast_message, slow_message) << text;
      }
    }
  }
}

TEST(VerdictFromValueTest, ReadsObjectsOnly) {
  // The largest uint64, 2^64 − 1, rounds to the double 2^64; the expected literal rounds to the
  // same double.
  auto ok = verdict_from_value(JudgeKind::numeric, Json{{"value", 18446744073709551615ull}, {"reason", "r"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value, JudgeValue{18446744073709551615.0});
  auto negative = verdict_from_value(JudgeKind::numeric, Json{{"value", -3}});
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->value, JudgeValue{-3.0});
  // An array, a bool and null are not objects, so each gets the missing-`value` error and never a
  // type error.
  for (const Json& not_object : {Json::array({true}), Json(true), Json()}) {
    auto got = verdict_from_value(JudgeKind::boolean, not_object);
    ASSERT_FALSE(got);
    EXPECT_EQ(fmt_core_error(got.error()), "provider error (velorig:judge): judge verdict has no `value` field");
  }
}

TEST(ReadJudgeValueTest, BooleanFirstThenAnyNumber) {
  auto read = [](std::string_view text) -> Read<JudgeValue> {
    auto node = parse_json_node(text);
    if (!node) return std::unexpected(node.error());
    return read_judge_value(*node, ReadContext{Flavour::JsonValue});
  };
  // A bool is tried first, then any of the three number kinds, each converted to double.
  EXPECT_EQ(*read("true"), JudgeValue{true});
  EXPECT_EQ(*read("3"), JudgeValue{3.0});
  EXPECT_EQ(*read("-4"), JudgeValue{-4.0});
  EXPECT_EQ(*read("0.5"), JudgeValue{0.5});
  // A numeric string, null, an array and an object all fall through to the no-variant error.
  for (const char* refused : {R"("0.5")", "null", "[1]", R"({"value":1})"}) {
    auto got = read(refused);
    ASSERT_FALSE(got) << refused;
    EXPECT_EQ(got.error(), "data did not match any variant of untagged enum JudgeValue") << refused;
  }
  // Read straight from a reply's text, the message carries the position.
  auto node = parse_json_node("\"x\"");
  ASSERT_TRUE(node);
  // The `JsonText` flavour appends the node's line and column to the message.
  EXPECT_EQ(read_judge_value(*node, ReadContext{Flavour::JsonText}).error(),
            "data did not match any variant of untagged enum JudgeValue at line 1 column 1");
}

}  // namespace
}  // namespace trovant
