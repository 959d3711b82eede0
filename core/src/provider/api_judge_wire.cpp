/*
 * Builds the JSON request body for a judge call to either vendor's model API, and turns the raw
 * reply into text plus token usage or a classified provider failure. Reply shapes are described by
 * lenient record specs. Each spec is built once as a function-local static and nested through
 * as_record, as_list and as_opt, so the top-level spec reads the whole tree. read_api_reply trims
 * the reply, reads it through the vendor's spec, lets an error record decide first, then extracts
 * text and usage.
 */
#include "provider/api_judge_wire.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace trovant {

namespace {

// How much of an unreadable reply a message quotes, in Unicode scalar values.
constexpr std::size_t kReplyExcerpt = 500;

// ---- reply records ------------------------------------------------------------

// Vendors add members freely; only the listed ones are read.
template <class T>
RecordSpec<T> lenient(std::string_view name, std::vector<Field<T>> fields) {
  // With deny_unknown off, members the spec does not list are skipped instead of failing the read,
  // so extra vendor members such as ids or cache counts pass.
  return RecordSpec<T>{.name = name, .fields = std::move(fields), .deny_unknown = false};
}

template <class T>
ValueReader<T> as_record(const RecordSpec<T>& spec) {
  // The reader holds spec by reference, so the spec must outlive it; every caller here passes one
  // of the function-local statics below, which last until program exit.
  return [&spec](const NodePtr& n, ReadContext c) { return read_record(n, c, spec); };
}

// A token count is an optional u64: null or absent yields nullopt, while negative, fractional or
// exponent numbers make the read fail.
ValueReader<std::optional<std::uint64_t>> as_tokens() { return as_opt(as_u64()); }

const RecordSpec<ApiErrorBody>& api_error_body_spec() {
  // Built on first call and reused; both vendors' response specs nest this one for their error
  // member.
  static const auto spec = lenient<ApiErrorBody>(
      "ApiErrorBody",
      {
          field<ApiErrorBody, std::optional<std::string>>("type", &ApiErrorBody::type, as_opt_string()),
          field<ApiErrorBody, std::optional<std::string>>("message", &ApiErrorBody::message, as_opt_string()),
      });
  return spec;
}

const RecordSpec<AnthropicBlock>& anthropic_block_spec() {
  // The trailing true on type makes it required: a block without it fails the whole reply read,
  // whereas a missing text is just nullopt.
  static const auto spec = lenient<AnthropicBlock>(
      "AnthropicBlock",
      {
          field<AnthropicBlock, std::string>("type", &AnthropicBlock::type, as_string(), true),
          field<AnthropicBlock, std::optional<std::string>>("text", &AnthropicBlock::text, as_opt_string()),
      });
  return spec;
}

const RecordSpec<AnthropicUsage>& anthropic_usage_spec() {
  static const auto spec =
      lenient<AnthropicUsage>("AnthropicUsage", {
                                                    field<AnthropicUsage, std::optional<std::uint64_t>>(
                                                        "input_tokens", &AnthropicUsage::input_tokens, as_tokens()),
                                                    field<AnthropicUsage, std::optional<std::uint64_t>>(
                                                        "output_tokens", &AnthropicUsage::output_tokens, as_tokens()),
                                                });
  return spec;
}

const RecordSpec<AnthropicResponse>& anthropic_response_spec() {
  // The content list reads each element through the nested block spec. Leaving content out gives
  // an empty vector, while content: null is refused. Usage and error are optional records.
  static const auto spec = lenient<AnthropicResponse>(
      "AnthropicResponse",
      {
          field<AnthropicResponse, std::vector<AnthropicBlock>>(
              "content", &AnthropicResponse::content, as_list<AnthropicBlock>(as_record(anthropic_block_spec()))),
          field<AnthropicResponse, std::optional<AnthropicUsage>>(
              "usage", &AnthropicResponse::usage, as_opt<AnthropicUsage>(as_record(anthropic_usage_spec()))),
          field<AnthropicResponse, std::optional<std::string>>("stop_reason", &AnthropicResponse::stop_reason,
                                                               as_opt_string()),
          field<AnthropicResponse, std::optional<ApiErrorBody>>("error", &AnthropicResponse::error,
                                                                as_opt<ApiErrorBody>(as_record(api_error_body_spec()))),
      });
  return spec;
}

const RecordSpec<OpenAiMessage>& openai_message_spec() {
  static const auto spec = lenient<OpenAiMessage>(
      "OpenAiMessage",
      {
          field<OpenAiMessage, std::optional<std::string>>("content", &OpenAiMessage::content, as_opt_string()),
      });
  return spec;
}

const RecordSpec<OpenAiChoice>& openai_choice_spec() {
  // The message is optional, so a choice without one reads fine and is later treated as having no
  // text.
  static const auto spec = lenient<OpenAiChoice>(
      "OpenAiChoice",
      {
          field<OpenAiChoice, std::optional<OpenAiMessage>>("message", &OpenAiChoice::message,
                                                            as_opt<OpenAiMessage>(as_record(openai_message_spec()))),
      });
  return spec;
}

const RecordSpec<OpenAiUsage>& openai_usage_spec() {
  static const auto spec = lenient<OpenAiUsage>(
      "OpenAiUsage",
      {
          field<OpenAiUsage, std::optional<std::uint64_t>>("prompt_tokens", &OpenAiUsage::prompt_tokens, as_tokens()),
          field<OpenAiUsage, std::optional<std::uint64_t>>("completion_tokens", &OpenAiUsage::completion_tokens,
                                                           as_tokens()),
      });
  return spec;
}

const RecordSpec<OpenAiResponse>& openai_response_spec() {
  static const auto spec = lenient<OpenAiResponse>(
      "OpenAiResponse",
      {
          field<OpenAiResponse, std::vector<OpenAiChoice>>("choices", &OpenAiResponse::choices,
                                                           as_list<OpenAiChoice>(as_record(openai_choice_spec()))),
          field<OpenAiResponse, std::optional<OpenAiUsage>>("usage", &OpenAiResponse::usage,
                                                            as_opt<OpenAiUsage>(as_record(openai_usage_spec()))),
          field<OpenAiResponse, std::optional<ApiErrorBody>>("error", &OpenAiResponse::error,
                                                             as_opt<ApiErrorBody>(as_record(api_error_body_spec()))),
      });
  return spec;
}

// ---- helpers ------------------------------------------------------------------

// The first `count` scalar values of valid UTF-8 text (the whole text when shorter).
std::string_view first_chars(std::string_view text, std::size_t count) {
  // Walks whole UTF-8 sequences so the cut never splits a character; for example, "Grüße" with
  // count 3 advances 1, 1 and 2 bytes and yields "Grü".
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    const int len = utf8_sequence_length(text.substr(i));
    // A negative result is used by its magnitude, so the index still advances.
    i += static_cast<std::size_t>(len > 0 ? len : -len);
  }
  // The last sequence length may run past the end of a truncated text, so the cut is clamped to
  // the text size.
  return text.substr(0, std::min(i, text.size()));
}

// A failure with no kind, used for unreadable replies, blank text and unmatched error types.
CoreError api_failure(std::string message) { return provider_error(kApiJudgeLabel, message); }

// The failure of a reply that is not a readable response record.
CoreError unreadable_reply(const std::string& fault, std::string_view reply) {
  // The reply quoted is the raw one from before trimming, cut to 500 scalar values, while the
  // reader's own fault text is bounded separately.
  return api_failure(fmt::format("could not parse API response: {}; got: {}", bounded_excerpt(fault),
                                 first_chars(reply, kReplyExcerpt)));
}

// The third Usage member stays empty because neither vendor's usage record supplies it here.
Usage usage_of(const AnthropicUsage& u) { return Usage{u.input_tokens, u.output_tokens, std::nullopt}; }
Usage usage_of(const OpenAiUsage& u) { return Usage{u.prompt_tokens, u.completion_tokens, std::nullopt}; }

}  // namespace

Read<AnthropicResponse> read_anthropic_response(std::string_view text) {
  // The whole text must be one JSON document; anything after it is a read error.
  return read_json_text<AnthropicResponse>(text, as_record(anthropic_response_spec()));
}

Read<OpenAiResponse> read_openai_response(std::string_view text) {
  return read_json_text<OpenAiResponse>(text, as_record(openai_response_spec()));
}

std::string build_api_request_body(ApiVendor vendor, std::string_view model, std::string_view prompt,
                                   const std::optional<Json>& schema) {
  // A generic value keeps its keys sorted at every depth, which is the order
  // the body is written in.
  Json body = Json::object();
  body["model"] = std::string(model);
  // The output cap is fixed at 1024 tokens for both vendors.
  body["max_tokens"] = 1024;
  const Json user = {{"role", "user"}, {"content", std::string(prompt)}};
  switch (vendor) {
    case ApiVendor::anthropic:
      // Anthropic takes the system text as a top-level member, not as a message.
      body["system"] = std::string(kApiJudgeSystemText);
      body["messages"] = Json::array({user});
      // Structured output goes under output_config.format, with the schema wrapped as type
      // json_schema.
      if (schema) body["output_config"] = {{"format", {{"type", "json_schema"}, {"schema", *schema}}}};
      break;
    case ApiVendor::openai:
      // OpenAI gets no top-level system member here, so the system text is the first message and
      // the user prompt follows it.
      body["messages"] = Json::array({Json{{"role", "system"}, {"content", std::string(kApiJudgeSystemText)}}, user});
      if (schema) {
        // The schema is sent strict under the fixed name "verdict".
        body["response_format"] = {{"type", "json_schema"},
                                   {"json_schema", {{"name", "verdict"}, {"strict", true}, {"schema", *schema}}}};
      }
      break;
  }
  // Written compactly, so the body has no line feeds; line feeds and control characters in texts
  // end up as escapes.
  return json_compact(body);
}

std::string join_text_blocks(const std::vector<AnthropicBlock>& blocks) {
  std::string out;
  for (const auto& block : blocks) {
    // The type must equal "text" exactly; blocks of other types, other case or with stray spaces
    // add nothing, and neither do text blocks without text.
    if (block.type == "text" && block.text) out += *block.text;
  }
  return out;
}

CoreError classify_api_error(const ApiErrorBody& body) {
  // The server's own words, so bounded like any quoted output.
  const std::string message = body.message ? bounded_excerpt(*body.message) : std::string("API returned an error");
  // One table serves both vendors' type names; comparison is exact and case-sensitive, so
  // "RATE_LIMIT_ERROR" or a type with a trailing space matches nothing.
  static constexpr std::pair<std::string_view, ProviderErrorKind> kKinds[] = {
      {"authentication_error", ProviderErrorKind::auth},
      {"invalid_api_key", ProviderErrorKind::auth},
      {"permission_error", ProviderErrorKind::auth},
      {"rate_limit_error", ProviderErrorKind::rate_limit},
      {"rate_limit_exceeded", ProviderErrorKind::rate_limit},
      {"not_found_error", ProviderErrorKind::model_not_found},
      {"billing_error", ProviderErrorKind::quota},
      {"insufficient_quota", ProviderErrorKind::quota},
      {"overloaded_error", ProviderErrorKind::overloaded},
      {"api_error", ProviderErrorKind::overloaded},
      {"server_error", ProviderErrorKind::overloaded},
      {"service_unavailable", ProviderErrorKind::overloaded},
  };
  if (body.type) {
    for (const auto& [type, kind] : kKinds) {
      if (*body.type == type) return provider_error_kind(kApiJudgeLabel, message, kind);
    }
  }
  // An absent or unmatched type still fails, with the message but no kind.
  return api_failure(message);
}

Result<ApiReply> read_api_reply(ApiVendor vendor, std::string_view reply) {
  // Only the read uses the trimmed text; failure messages quote the reply as received.
  const std::string_view trimmed = trim_ws(reply);
  std::string text;
  std::optional<Usage> usage;
  switch (vendor) {
    case ApiVendor::anthropic: {
      auto response = read_anthropic_response(trimmed);
      if (!response) return std::unexpected(unreadable_reply(response.error(), reply));
      // An error record decides alone, whatever else came with it.
      if (response->error) return std::unexpected(classify_api_error(*response->error));
      text = join_text_blocks(response->content);
      // Text of only white space counts as none. The stop reason is shown debug-quoted inside
      // Some(...), or as None when absent; e.g. stop_reason "max_tokens" gives judge returned no
      // text (stop_reason: Some("max_tokens")).
      if (is_blank(text)) {
        const std::string stop = response->stop_reason
                                     ? fmt::format("Some({})", debug_quote(bounded_excerpt(*response->stop_reason)))
                                     : std::string("None");
        return std::unexpected(api_failure(fmt::format("judge returned no text (stop_reason: {})", stop)));
      }
      // Usage is set only when the record is present; an empty usage object still gives a Usage
      // with both counts empty.
      if (response->usage) usage = usage_of(*response->usage);
      break;
    }
    case ApiVendor::openai: {
      auto response = read_openai_response(trimmed);
      if (!response) return std::unexpected(unreadable_reply(response.error(), reply));
      if (response->error) return std::unexpected(classify_api_error(*response->error));
      // Only the first choice counts.
      if (!response->choices.empty() && response->choices.front().message &&
          response->choices.front().message->content) {
        text = *response->choices.front().message->content;
      }
      // Unlike the Anthropic path, no stop reason is reported. A null first message or content
      // lands here even when later choices have text.
      if (is_blank(text)) return std::unexpected(api_failure("judge returned no text"));
      if (response->usage) usage = usage_of(*response->usage);
      break;
    }
  }
  // The text goes back untrimmed, so leading and trailing spaces of the model's answer are kept.
  return ApiReply{std::move(usage), std::move(text)};
}

}  // namespace trovant
