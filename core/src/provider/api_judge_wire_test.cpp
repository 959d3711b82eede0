/*
 * Checks the request bodies byte for byte, the reading of both vendors' replies, how error records
 * and unreadable replies become failures, and the 500-character excerpt bound. failure_of folds
 * any Result<ApiReply> into an Outcome, so table-driven cases can compare kind and message alike.
 * It also checks that each provider failure is labelled "api-judge".
 */
#include "provider/api_judge_wire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "evals/judge.hpp"

namespace trovant {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The failure's kind and message, or "ok:<text>" for a success.
struct Outcome {
  // This is nullopt both for a success and for a failure without a kind; message tells them apart.
  std::optional<ProviderErrorKind> kind;
  std::string message;
};

Outcome failure_of(const Result<ApiReply>& r) {
  // The "ok:" prefix makes an unexpected success show up as a mismatched message rather than an
  // empty one.
  if (r) return {std::nullopt, "ok:" + r->text};
  const auto* f = r.error().provider_failure();
  // A failure of another sort becomes its formatted text, so the comparison that follows fails
  // with something readable.
  if (!f) return {std::nullopt, "not a provider failure: " + fmt_core_error(r.error())};
  // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that returns
  // a value.
  EXPECT_EQ(f->provider, "api-judge");
  return {f->kind, f->message};
}

// ---- request bodies ---------------------------------------------------------------

TEST(ApiRequestBody, AnthropicMembersSortedAndCompact) {
  // Member order in the expected text is alphabetical (max_tokens, messages, model, system), and
  // inner objects are sorted too.
  EXPECT_EQ(build_api_request_body(ApiVendor::anthropic, "claude-x", "Say hi", std::nullopt),
            R"({"max_tokens":1024,"messages":[{"content":"Say hi","role":"user"}],"model":"claude-x",)"
            R"("system":"Follow the user's instructions exactly and respond with only what they ask for."})");
  // The verdict schema's object keys come out sorted, while the required array keeps its own
  // order, value before reason.
  const Json schema = verdict_schema(JudgeKind::boolean);
  EXPECT_EQ(build_api_request_body(ApiVendor::anthropic, "", "p", schema),
            R"({"max_tokens":1024,"messages":[{"content":"p","role":"user"}],"model":"",)"
            R"("output_config":{"format":{"schema":{"additionalProperties":false,)"
            R"("properties":{"reason":{"type":"string"},"value":{"type":"boolean"}},)"
            R"("required":["value","reason"],"type":"object"},"type":"json_schema"}},)"
            R"("system":"Follow the user's instructions exactly and respond with only what they ask for."})");
}

TEST(ApiRequestBody, OpenAiSystemThenUserAndStrictSchemaBlock) {
  // For OpenAI the system text is the first entry of messages, and there is no system member.
  EXPECT_EQ(build_api_request_body(ApiVendor::openai, "gpt-x", "Say hi", std::nullopt),
            R"({"max_tokens":1024,"messages":[{"content":"Follow the user's instructions exactly and )"
            R"(respond with only what they ask for.","role":"system"},{"content":"Say hi","role":"user"}],)"
            R"("model":"gpt-x"})");
  const Json schema = verdict_schema(JudgeKind::numeric);
  // The numeric verdict schema types value as number; the block is strict and named verdict.
  EXPECT_EQ(build_api_request_body(ApiVendor::openai, "m", "p", schema),
            R"({"max_tokens":1024,"messages":[{"content":"Follow the user's instructions exactly and )"
            R"(respond with only what they ask for.","role":"system"},{"content":"p","role":"user"}],)"
            R"("model":"m","response_format":{"json_schema":{"name":"verdict","schema":)"
            R"({"additionalProperties":false,"properties":{"reason":{"type":"string"},)"
            R"("value":{"type":"number"}},"required":["value","reason"],"type":"object"},)"
            R"("strict":true},"type":"json_schema"}})");
}

TEST(ApiRequestBody, TextsUseJsonEscapesAndTheBodyHasNoLineFeed) {
  for (ApiVendor vendor : {ApiVendor::anthropic, ApiVendor::openai}) {
    const std::string body =
        build_api_request_body(vendor, "m\"1\\", "line \"one\"\nline\ttwo\x01 Grüße", std::nullopt);
    // The line feed in the prompt must be written as an escape, never raw.
    EXPECT_EQ(body.find('\n'), std::string::npos);
    EXPECT_THAT(body, HasSubstr(R"("content":"line \"one\"\nline\ttwo\u0001 Grüße")"));
    EXPECT_THAT(body, HasSubstr(R"("model":"m\"1\\")"));
    // Reading the body back restores the model name exactly.
    EXPECT_EQ(parse_json_value(body).value()["model"], "m\"1\\");
  }
}

// ---- reading replies ----------------------------------------------------------------

TEST(ApiReplyReading, AnthropicTextJoinedFromTextBlocksWithUsage) {
  // Surrounding line feeds and spaces are trimmed before the read. Of the seven blocks only two
  // count, "Hel" and "lo". The thinking block has no text, tool_use, Text and "text " have the
  // wrong type, and one text block has no text. The extra usage member and id are ignored.
  const auto r =
      read_api_reply(ApiVendor::anthropic,
                     "\n\n  {\"content\":[{\"type\":\"thinking\"},{\"type\":\"text\",\"text\":\"Hel\"},"
                     "{\"type\":\"tool_use\",\"text\":\"X\"},{\"type\":\"Text\",\"text\":\"Y\"},"
                     "{\"type\":\"text \",\"text\":\"Z\"},{\"type\":\"text\"},{\"type\":\"text\",\"text\":\"lo\"}],"
                     "\"usage\":{\"input_tokens\":12,\"output_tokens\":3,\"cache_read_input_tokens\":9},"
                     "\"stop_reason\":\"end_turn\",\"id\":\"msg_1\"}\n");
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  EXPECT_EQ(r->text, "Hello");
  // The third Usage member stays empty.
  EXPECT_EQ(r->usage, (Usage{12, 3, std::nullopt}));
}

TEST(ApiReplyReading, OpenAiTextFromFirstChoiceOnly) {
  // The second choice's "second" is never looked at, and the spaces around yes survive.
  const auto r = read_api_reply(
      ApiVendor::openai,
      R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"  yes  "}},)"
      R"({"message":{"content":"second"}}],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})");
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  EXPECT_EQ(r->text, "  yes  ");  // untrimmed
  EXPECT_EQ(r->usage, (Usage{7, 2, std::nullopt}));
}

TEST(ApiReplyReading, UsagePresenceFollowsTheReply) {
  // No usage member at all leaves usage absent.
  const auto none = read_api_reply(ApiVendor::openai, R"({"choices":[{"message":{"content":"a"}}]})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->usage.has_value());
  // An empty usage object still yields a Usage, with every member empty.
  const auto empty = read_api_reply(ApiVendor::anthropic, R"({"content":[{"type":"text","text":"a"}],"usage":{}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->usage, Usage{});
  // Member order does not matter, and a null count reads as absent.
  const auto partial =
      read_api_reply(ApiVendor::anthropic,
                     R"({"content":[{"type":"text","text":"a"}],"usage":{"output_tokens":4,"input_tokens":null}})");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->usage, (Usage{std::nullopt, 4, std::nullopt}));
  // The positional form of a record is taken as well.
  const auto positional = read_api_reply(ApiVendor::anthropic, R"([[["text","hi"]],[1,2]])");
  ASSERT_TRUE(positional.has_value()) << fmt_core_error(positional.error());
  EXPECT_EQ(positional->text, "hi");
  EXPECT_EQ(positional->usage, (Usage{1, 2, std::nullopt}));
}

// One reply and the failure it must produce; kind is nullopt for failures that are not classified.
struct FailureCase {
  const char* name;
  ApiVendor vendor;
  std::string reply;
  std::optional<ProviderErrorKind> kind;
  std::string message;  // exact, or a prefix when `prefix` is set
  bool prefix = false;
};

TEST(ApiReplyReading, ClassifiedFailures) {
  using K = ProviderErrorKind;
  // Blank text gives a kindless failure, and an Anthropic stop reason is debug-quoted with its
  // quote, backslash and line feed escaped. An error record wins even over real text. An unknown
  // or differently cased type keeps its message but gets no kind. Read errors are checked only by
  // prefix, because the reader's own wording follows it.
  const FailureCase cases[] = {
      {"anthropic no text, no stop reason", ApiVendor::anthropic, "{}", std::nullopt,
       "judge returned no text (stop_reason: None)"},
      {"anthropic blank text with stop reason", ApiVendor::anthropic,
       "{\"content\":[{\"type\":\"text\",\"text\":\" \\n \"}],\"stop_reason\":\"max\\\"tok\\\\\\n\"}", std::nullopt,
       R"(judge returned no text (stop_reason: Some("max\"tok\\\n")))"},
      {"openai empty choices", ApiVendor::openai, R"({"choices":[]})", std::nullopt, "judge returned no text"},
      {"openai first choice null content", ApiVendor::openai,
       R"({"choices":[{"message":{"content":null}},{"message":{"content":"late"}}]})", std::nullopt,
       "judge returned no text"},
      {"openai first choice without message", ApiVendor::openai, R"({"choices":[{}]})", std::nullopt,
       "judge returned no text"},
      {"error wins over text", ApiVendor::anthropic,
       R"({"type":"error","content":[{"type":"text","text":"hi"}],"error":{"type":"overloaded_error","message":"Overloaded"}})",
       K::overloaded, "Overloaded"},
      {"openai error record", ApiVendor::openai,
       R"({"error":{"message":"Rate limit reached","type":"rate_limit_exceeded","code":null}})", K::rate_limit,
       "Rate limit reached"},
      {"empty error record", ApiVendor::openai, R"({"error":{}})", std::nullopt, "API returned an error"},
      {"error with empty message", ApiVendor::anthropic, R"({"error":{"type":"invalid_api_key","message":""}})",
       K::auth, ""},
      {"error type in capitals", ApiVendor::anthropic, R"({"error":{"type":"RATE_LIMIT_ERROR","message":"m"}})",
       std::nullopt, "m"},
      {"block without type", ApiVendor::anthropic, R"({"content":[{"text":"hi"}]})", std::nullopt,
       "could not parse API response: missing field `type`", true},
      {"duplicate member", ApiVendor::openai, R"({"choices":[],"choices":[]})", std::nullopt,
       "could not parse API response: duplicate field `choices`", true},
      {"null list", ApiVendor::anthropic, R"({"content":null})", std::nullopt,
       "could not parse API response: invalid type: null, expected a sequence", true},
      {"content as parts", ApiVendor::openai, R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})",
       std::nullopt, "could not parse API response: invalid type", true},
      {"negative tokens", ApiVendor::anthropic, R"({"content":[],"usage":{"input_tokens":-1}})", std::nullopt,
       "could not parse API response: ", true},
      {"fractional tokens", ApiVendor::anthropic, R"({"content":[],"usage":{"input_tokens":2.5}})", std::nullopt,
       "could not parse API response: ", true},
      {"whole float tokens", ApiVendor::openai, R"({"usage":{"prompt_tokens":2.0}})", std::nullopt,
       "could not parse API response: ", true},
      {"exponent tokens", ApiVendor::openai, R"({"usage":{"prompt_tokens":1e2}})", std::nullopt,
       "could not parse API response: ", true},
      {"trailing document", ApiVendor::openai, "{} {}", std::nullopt, "could not parse API response: ", true},
  };
  for (const auto& c : cases) {
    // Names the failing case in each assertion message.
    SCOPED_TRACE(c.name);
    const Outcome o = failure_of(read_api_reply(c.vendor, c.reply));
    EXPECT_EQ(o.kind, c.kind);
    if (c.prefix) {
      EXPECT_THAT(o.message, StartsWith(c.message));
      // Every prefix-case reply is under 500 characters, so the excerpt must be the whole raw
      // reply.
      EXPECT_THAT(o.message, testing::EndsWith("; got: " + c.reply));
    } else {
      EXPECT_EQ(o.message, c.message);
    }
  }
}

TEST(ApiReplyReading, UnreadableReplyQuotesTheFirst500CharactersAsReceived) {
  // The loop adds ü until there are at least 2000 bytes: 21 ASCII bytes plus 990 ü, which is 2001
  // bytes and 1011 characters.
  std::string html = "<!DOCTYPE html><html>";
  while (html.size() < 2000) html += "ü";  // two bytes, one character each
  const Outcome o = failure_of(read_api_reply(ApiVendor::anthropic, html));
  // 7 is the length of "; got: ", so quoted starts right after it.
  const std::string::size_type got = o.message.find("; got: ");
  ASSERT_NE(got, std::string::npos) << o.message;
  EXPECT_THAT(o.message, StartsWith("could not parse API response: "));
  const std::string quoted = o.message.substr(got + 7);
  // The 500 characters are the 21 ASCII ones plus 479 ü at two bytes each, 979 bytes in all, cut
  // on a character boundary.
  EXPECT_EQ(quoted, html.substr(0, 21 + 2 * 479));

  // Nothing at all, or only white space (quoted untrimmed).
  const Outcome empty = failure_of(read_api_reply(ApiVendor::openai, ""));
  EXPECT_THAT(empty.message, StartsWith("could not parse API response: "));
  EXPECT_THAT(empty.message, testing::EndsWith("; got: "));
  EXPECT_FALSE(empty.kind.has_value());
  // The reply is quoted untrimmed, so the space and line feed follow "; got: ".
  const Outcome blank = failure_of(read_api_reply(ApiVendor::openai, " \n"));
  EXPECT_THAT(blank.message, testing::EndsWith("; got:  \n"));
}

TEST(ApiErrorClassification, EveryTypeOfTheTable) {
  using K = ProviderErrorKind;
  // Besides every table entry, three near misses get no kind: an unknown type, a trailing space
  // and the empty string.
  const std::pair<const char*, std::optional<K>> table[] = {
      {"authentication_error", K::auth},
      {"invalid_api_key", K::auth},
      {"permission_error", K::auth},
      {"rate_limit_error", K::rate_limit},
      {"rate_limit_exceeded", K::rate_limit},
      {"not_found_error", K::model_not_found},
      {"billing_error", K::quota},
      {"insufficient_quota", K::quota},
      {"overloaded_error", K::overloaded},
      {"api_error", K::overloaded},
      {"server_error", K::overloaded},
      {"service_unavailable", K::overloaded},
      {"invalid_request_error", std::nullopt},
      {"rate_limit_error ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, kind] : table) {
    SCOPED_TRACE(type);
    const CoreError e = classify_api_error(ApiErrorBody{type, "boom"});
    ASSERT_TRUE(e.is_provider_failure());
    EXPECT_EQ(e.provider_failure()->provider, "api-judge");
    EXPECT_EQ(e.provider_failure()->kind, kind);
    // A short message passes through bounded_excerpt unchanged.
    EXPECT_EQ(e.provider_failure()->message, "boom");
  }
  // With neither type nor message, the failure carries the fixed fallback text and no kind.
  const CoreError bare = classify_api_error(ApiErrorBody{});
  EXPECT_EQ(fmt_core_error(bare), "provider error (api-judge): API returned an error");
  EXPECT_FALSE(bare.provider_failure()->kind.has_value());
}

TEST(ApiReplyRecords, NullsAndUnknownMembers) {
  // Nulls in optional members read as absent, and unknown members such as citations and model are
  // skipped.
  const auto a = read_anthropic_response(
      R"({"content":[{"type":"text","text":null,"citations":[]}],"usage":null,"stop_reason":null,"error":null,"model":"x"})");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_FALSE(a->content.front().text.has_value());
  EXPECT_FALSE(a->usage || a->stop_reason || a->error);
  const auto o = read_openai_response(R"({"choices":[{"message":null}],"usage":null,"error":null})");
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_FALSE(o->choices.front().message.has_value());
  // A null list is refused rather than read as empty.
  EXPECT_FALSE(read_openai_response(R"({"choices":null})").has_value());
}

}  // namespace
}  // namespace trovant
