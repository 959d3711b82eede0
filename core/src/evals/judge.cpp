#include "evals/judge.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace trovant {

namespace {

std::string transcript_text(const std::vector<Message>& messages) {
  std::string out;
  bool first = true;
  for (const auto& line : render_conversation_lines(messages)) {
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

CoreError verdict_error(std::string message) { return provider_error(kVerdictErrorLabel, message); }

// The balanced-brace spans of an answer. A span starts at a "{" read outside
// any string and ends at the "}" that brings the depth back to zero; strings
// (with backslash escapes) hide their braces. The span of every "{" is needed,
// and each is scanned as if it started fresh, so naive scanning is quadratic
// on replies with thousands of braces. Instead the spans are found right to
// left, and a scan jumps over each string and each inner span it meets by
// table lookup.
//
// Each span also gets the deepest nesting of "{" and "[" outside strings. For
// valid JSON that is exactly the reader's nesting, so a span deeper than the
// reader's limit is refused without reading it: deeply nested replies cost
// nothing per level.
template <class Index>
class BraceSpans {
 public:
  static constexpr Index kNone = std::numeric_limits<Index>::max();
  static constexpr std::uint8_t kTooDeep = kJsonNestingLimit + 1;

  explicit BraceSpans(std::string_view text) : text_(text), close_(text.size(), kNone), depth_(text.size(), 0) {
    const std::size_t n = text.size();
    // next_special_[i]: the first of { } [ ] " at or after i.
    // string_end_[i]: inside a string at i, the position of its closing quote.
    next_special_.assign(n + 2, kNone);
    string_end_.assign(n + 2, kNone);
    for (std::size_t i = n; i-- > 0;) {
      const char c = text[i];
      const bool special = c == '{' || c == '}' || c == '[' || c == ']' || c == '"';
      next_special_[i] = special ? static_cast<Index>(i) : next_special_[i + 1];
      if (c == '"') {
        string_end_[i] = static_cast<Index>(i);
      } else if (c == '\\') {
        string_end_[i] = string_end_[i + 2];
      } else {
        string_end_[i] = string_end_[i + 1];
      }
    }
    for (std::size_t i = n; i-- > 0;) {
      if (text[i] == '{') scan(i);
    }
  }

  // The position of the "}" that closes the span opened at `open`, if any.
  std::optional<std::size_t> close(std::size_t open) const {
    if (close_[open] == kNone) return std::nullopt;
    return close_[open];
  }

  // Whether the span at `open` nests deeper than the JSON reader accepts.
  bool too_deep(std::size_t open) const { return depth_[open] >= kTooDeep; }

 private:
  // Every span opened after `open` is known already.
  void scan(std::size_t open) {
    long long level = 1;  // the "{" at open
    long long deepest = 1;
    std::size_t i = open + 1;
    for (;;) {
      const Index j = next_special_[i];
      if (j == kNone) return;  // never closes
      switch (text_[j]) {
        case '}':
          close_[open] = j;
          depth_[open] = static_cast<std::uint8_t>(std::min<long long>(deepest, kTooDeep));
          return;
        case '{':
          if (close_[j] == kNone) return;  // an inner span that never closes
          deepest = std::max(deepest, level + depth_[j]);
          i = static_cast<std::size_t>(close_[j]) + 1;
          break;
        case '[':
          deepest = std::max(deepest, ++level);
          i = static_cast<std::size_t>(j) + 1;
          break;
        case ']':
          --level;
          i = static_cast<std::size_t>(j) + 1;
          break;
        default: {  // '"'
          const Index end = string_end_[static_cast<std::size_t>(j) + 1];
          if (end == kNone) return;
          i = static_cast<std::size_t>(end) + 1;
        }
      }
    }
  }

  std::string_view text_;
  std::vector<Index> close_;
  std::vector<std::uint8_t> depth_;  // saturated at kTooDeep
  std::vector<Index> next_special_;
  std::vector<Index> string_end_;
};

// A JSON object can only go on with white space and then '"' or '}'; other
// spans are refused without starting the reader (its verdict would be the same).
bool may_be_object(std::string_view candidate) {
  for (std::size_t i = 1; i < candidate.size(); ++i) {
    const char c = candidate[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '"' || c == '}';
  }
  return false;
}

// After the reader refused the candidate at `open` at byte `failed`: every
// object it had entered before that byte and that is still open there is read
// the same way on its own and fails at the same byte. Marking those spares
// re-reading nested invalid candidates (up to the nesting limit each) from the
// start. The walk follows the reader's tokens, as the text up to `failed` is
// valid JSON so far.
template <class Index>
void mark_failing_inner(const BraceSpans<Index>& spans, std::string_view text, std::size_t open, std::size_t failed,
                        std::vector<bool>& refused) {
  bool in_string = false;
  for (std::size_t i = open + 1; i < failed && i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      const auto close = spans.close(i);
      if (close && *close >= failed) refused[i] = true;
    }
  }
}

template <class Index>
Result<JudgePayload> parse_verdict_with(JudgeKind kind, std::string_view text) {
  const BraceSpans<Index> spans(text);
  std::vector<bool> refused(text.size(), false);
  std::size_t skip = 0;
  std::optional<JudgePayload> verdict;
  std::optional<CoreError> last_error;
  for (std::size_t p = text.find('{'); p != std::string_view::npos; p = text.find('{', p + 1)) {
    if (p < skip || refused[p]) continue;
    const auto close = spans.close(p);
    if (!close || spans.too_deep(p)) continue;
    const std::string_view candidate = text.substr(p, *close - p + 1);
    if (!may_be_object(candidate)) continue;
    auto value = parse_json_value_located(candidate);
    if (!value) {
      // Within the nesting limit the reader cannot fail for depth; should it
      // ever, nothing is concluded about the inner objects.
      if (!value.error().message.starts_with("recursion limit exceeded")) {
        mark_failing_inner(spans, text, p, p + value.error().offset, refused);
      }
      continue;
    }
    // Braces inside a valid candidate are never visited: an object quoted in
    // a reason cannot override the verdict around it.
    skip = *close + 1;
    auto payload = verdict_from_value(kind, *value);
    if (payload) {
      verdict = std::move(*payload);
    } else {
      last_error = std::move(payload.error());
    }
  }
  if (verdict) return std::move(*verdict);
  if (last_error) return std::unexpected(std::move(*last_error));
  return std::unexpected(verdict_error(fmt::format(
      "judge did not return a usable JSON verdict; got: {}. Return an object with a correctly typed `value`.",
      bounded_excerpt(text))));
}

}  // namespace

std::string_view judge_kind_name(JudgeKind kind) { return kind == JudgeKind::numeric ? "numeric" : "boolean"; }

std::string simulated_user_prompt(std::string_view persona, const std::vector<Message>& messages) {
  std::string out = "You are role-playing the USER in a conversation with an AI assistant. Stay in character:\n\n";
  out += persona;
  out += "\n\nConversation so far (most recent last):\n";
  out += transcript_text(messages);
  out += "\n\nWrite only the user's next message. Output the message text and nothing else.";
  return out;
}

std::string judge_prompt(const JudgeRequest& request, const std::vector<Message>& messages) {
  std::string out = "You are a strict, careful evaluator of an AI assistant's behavior.\n\nCriterion: ";
  out += request.criterion;
  out += "\n\nTranscript:\n";
  out += transcript_text(messages);
  out += "\n\n";
  if (request.kind == JudgeKind::boolean) {
    out +=
        "Decide whether the criterion is satisfied. Respond with ONLY a single-line JSON object and nothing else:\n"
        R"({"value": true or false, "reason": "<one short sentence>"})";
    return out;
  }
  const auto [lo, hi] = request.scale.value_or(std::pair{0.0, 10.0});
  const std::string min = fmt_number(lo);
  const std::string max = fmt_number(hi);
  out += fmt::format(
      "Score how well the criterion is satisfied on a scale from {0} to {1} (inclusive). Respond with ONLY a "
      "single-line JSON object and nothing else:\n"
      R"({{"value": <number between {0} and {1}>, "reason": "<one short sentence>"}})",
      min, max);
  return out;
}

Json verdict_schema(JudgeKind kind) {
  return Json{
      {"type", "object"},
      {"properties",
       {{"value", {{"type", kind == JudgeKind::numeric ? "number" : "boolean"}}}, {"reason", {{"type", "string"}}}}},
      {"required", Json::array({"value", "reason"})},
      {"additionalProperties", false},
  };
}

Result<JudgePayload> verdict_from_value(JudgeKind kind, const Json& object) {
  std::string reason;
  if (object.is_object()) {
    auto r = object.find("reason");
    if (r != object.end() && r->is_string()) reason = r->get<std::string>();
  }
  if (!object.is_object() || !object.contains("value")) {
    return std::unexpected(verdict_error("judge verdict has no `value` field"));
  }
  const Json& value = object.at("value");
  JudgeValue decided;
  if (kind == JudgeKind::numeric) {
    if (value.is_number_float()) {
      decided = value.get<double>();
    } else if (value.is_number_unsigned()) {
      decided = static_cast<double>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
      decided = static_cast<double>(value.get<std::int64_t>());
    } else {
      return std::unexpected(verdict_error(
          fmt::format("numeric judge `value` was not a number: {}", bounded_excerpt(json_compact(value)))));
    }
  } else {
    if (!value.is_boolean()) {
      return std::unexpected(
          verdict_error(fmt::format("boolean judge `value` was not a bool: {}", bounded_excerpt(json_compact(value)))));
    }
    decided = value.get<bool>();
  }
  return JudgePayload{decided, std::move(reason), std::nullopt};
}

Result<JudgePayload> parse_judge_verdict(JudgeKind kind, std::string_view text) {
  // Narrow positions halve the tables for every reply under 4 GiB.
  if (text.size() < std::numeric_limits<std::uint32_t>::max() - 2) {
    return parse_verdict_with<std::uint32_t>(kind, text);
  }
  return parse_verdict_with<std::size_t>(kind, text);
}

Read<JudgeValue> read_judge_value(const NodePtr& node, ReadContext ctx) {
  auto t = typed(node, ctx);
  if (!t) return std::unexpected(std::move(t.error()));
  const Node& n = **t;
  switch (n.kind) {
    case NodeKind::Bool: return JudgeValue{n.boolean};
    case NodeKind::UInt: return JudgeValue{static_cast<double>(n.u)};
    case NodeKind::Int: return JudgeValue{static_cast<double>(n.i)};
    case NodeKind::Float: return JudgeValue{n.d};
    default: return std::unexpected(no_variant_matched("JudgeValue", n, ctx));
  }
}

}  // namespace trovant
