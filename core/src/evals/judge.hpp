// What is asked of a judge model and how its answer is read: the judge and
// simulated-user prompts, the verdict schema, and the tolerant reading of a
// verdict out of free model text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "format/json.hpp"
#include "format/node.hpp"
#include "format/record.hpp"
#include "transcript/conversation.hpp"
#include "transcript/usage.hpp"

namespace trovant {

enum class JudgeKind : std::uint8_t { boolean, numeric };

// "boolean" or "numeric".
std::string_view judge_kind_name(JudgeKind kind);

// One judge question. The criterion is borrowed from the eval or the case,
// which outlive the request.
struct JudgeRequest {
  JudgeKind kind = JudgeKind::boolean;
  std::string_view criterion;
  std::optional<std::pair<double, double>> scale;  // (min, max), inclusive
};

// A judge's decision: a boolean or a number.
using JudgeValue = std::variant<bool, double>;

struct JudgePayload {
  JudgeValue value;
  std::string reason;
  std::optional<Usage> usage;
};

// ---- prompts ------------------------------------------------------------------
std::string simulated_user_prompt(std::string_view persona, const std::vector<Message>& messages);
std::string judge_prompt(const JudgeRequest& request, const std::vector<Message>& messages);
// The JSON Schema a verdict object satisfies (keys sorted as every generic value).
Json verdict_schema(JudgeKind kind);

// ---- verdicts -----------------------------------------------------------------
// Label of every error met while reading a verdict, whichever provider asked.
inline constexpr std::string_view kVerdictErrorLabel = "velorig:judge";

// Reads a verdict from one JSON object: a `value` of the asked kind and an
// optional text `reason` (anything else reads as an empty reason).
Result<JudgePayload> verdict_from_value(JudgeKind kind, const Json& object);
// Finds the JSON objects in a free-text answer; the last usable verdict wins.
Result<JudgePayload> parse_judge_verdict(JudgeKind kind, std::string_view text);
// A `JudgeValue` as a field reader: a boolean first, else any number; else
// "data did not match any variant of untagged enum JudgeValue".
Read<JudgeValue> read_judge_value(const NodePtr& node, ReadContext ctx);

}  // namespace trovant
