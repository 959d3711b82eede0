// What the API judge says on the wire to a vendor's model API (the Anthropic
// Messages API, the OpenAI Chat Completions API) and how it reads the answer.
// Only the members named here are sent or read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "format/json.hpp"
#include "format/record.hpp"
#include "transcript/usage.hpp"

namespace trovant {

// Label of every failure the API judge raises itself.
inline constexpr std::string_view kApiJudgeLabel = "api-judge";

// The one system text, for simulated-user and judge calls and both vendors.
inline constexpr std::string_view kApiJudgeSystemText =
    "Follow the user's instructions exactly and respond with only what they ask for.";

// ---- reply records ------------------------------------------------------------
// Unlisted members are passed over, a repeated member is refused, null counts
// as absent for optional members (a null list is refused), token counts are
// u64 integers, and an array of the values in field order stands for an object.

struct ApiErrorBody {
  std::optional<std::string> type;
  std::optional<std::string> message;
};

struct AnthropicBlock {
  std::string type;  // required
  std::optional<std::string> text;
};

struct AnthropicUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
};

struct AnthropicResponse {
  std::vector<AnthropicBlock> content;  // absent: empty
  std::optional<AnthropicUsage> usage;
  std::optional<std::string> stop_reason;
  std::optional<ApiErrorBody> error;
};

struct OpenAiMessage {
  std::optional<std::string> content;
};

struct OpenAiChoice {
  std::optional<OpenAiMessage> message;
};

struct OpenAiUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

struct OpenAiResponse {
  std::vector<OpenAiChoice> choices;  // absent: empty
  std::optional<OpenAiUsage> usage;
  std::optional<ApiErrorBody> error;
};

// One JSON document (nothing after it) into the vendor's record; errors are the
// JSON reader's descriptions.
Read<AnthropicResponse> read_anthropic_response(std::string_view text);
Read<OpenAiResponse> read_openai_response(std::string_view text);

// What a successfully read reply yields.
struct ApiReply {
  std::optional<Usage> usage;  // absent when the reply had no usage record
  std::string text;            // untrimmed, never blank
};

// ---- operations ---------------------------------------------------------------

// The request body as compact JSON, keys sorted at every depth. `schema` (the
// verdict schema) adds the vendor's structured-output block. Our JSON writer
// has no failure of its own (invalid UTF-8 is replaced), so neither has this.
std::string build_api_request_body(ApiVendor vendor, std::string_view model, std::string_view prompt,
                                   const std::optional<Json>& schema);

// Reads curl's decoded standard output: the reply text and usage, or the
// classified failure (an error record, an unreadable reply, no text).
Result<ApiReply> read_api_reply(ApiVendor vendor, std::string_view reply);

// The texts of the blocks typed exactly "text", joined without separator.
std::string join_text_blocks(const std::vector<AnthropicBlock>& blocks);

// A vendor error record as a ProviderFailure; the kind comes from `type`.
CoreError classify_api_error(const ApiErrorBody& body);

}  // namespace trovant
