#include "provider/api_judge.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/tempfiles.hpp"
#include "base/text.hpp"
#include "evals/judge.hpp"
#include "provider/program_failure.hpp"

namespace trovant {

namespace {

constexpr std::string_view kAnthropicUrl = "https://api.anthropic.com/v1/messages";
constexpr std::string_view kOpenAiUrl = "https://api.openai.com/v1/chat/completions";
constexpr std::string_view kAnthropicVersion = "2023-06-01";

// curl's exit code for a transfer that ran out of time.
constexpr int kCurlTimedOut = 28;
// Attempts after the first, each after a pause twice the one before.
constexpr int kMaxRetries = 2;
constexpr std::chrono::milliseconds kBasePause{500};

CoreError api_failure(std::string_view message) { return provider_error(kApiJudgeLabel, message); }

// The key as the environment holds it now; absent when unset or not UTF-8.
std::optional<std::string> read_api_key(const std::string& name) {
  // A name with a NUL in it would silently read a different variable.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string key(value);
  if (!is_valid_utf8(key)) return std::nullopt;
  return key;
}

// curl's standard error and the vendor's replies are quoted in messages; a
// ~/.curlrc asking for `verbose`, or a server that repeats the request or the
// key, would put the key there, so it is cut out of every failure of a call.
void redact_key(CoreError& error, const KeySpellings& key) {
  auto* failure = std::get_if<CoreError::ProviderFailure>(&error.v);
  if (failure == nullptr || !key.found_in(failure->message)) return;
  failure->message = key.redact(failure->message);
}

bool retried_kind(const CoreError& error) {
  const auto* failure = error.provider_failure();
  return failure != nullptr && failure->kind &&
         (*failure->kind == ProviderErrorKind::rate_limit || *failure->kind == ProviderErrorKind::overloaded);
}

}  // namespace

std::vector<ApiHeader> api_request_headers(ApiVendor vendor, std::string_view api_key) {
  switch (vendor) {
    case ApiVendor::anthropic:
      return {{"x-api-key", std::string(api_key)},
              {"anthropic-version", std::string(kAnthropicVersion)},
              {"content-type", "application/json"}};
    case ApiVendor::openai:
      return {{"authorization", fmt::format("Bearer {}", api_key)}, {"content-type", "application/json"}};
  }
  return {};
}

std::string escape_curl_value(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (const char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> curl_config_text(std::string_view url, const std::vector<ApiHeader>& headers,
                                     std::uint64_t timeout_secs) {
  if (auto c = first_url_control_char(url)) {
    return std::unexpected(
        api_failure(fmt::format("could not write curl config: the URL holds a control character (U+{:04X})", *c)));
  }
  std::string text = fmt::format("url = \"{}\"\nrequest = \"POST\"\n", escape_curl_value(url));
  for (const auto& header : headers) {
    if (auto c = first_control_char(header.value)) {
      return std::unexpected(api_failure(
          fmt::format("could not write curl config: the value of header `{}` holds a control character (U+{:04X})",
                      header.name, *c)));
    }
    text += fmt::format("header = \"{}: {}\"\n", header.name, escape_curl_value(header.value));
  }
  text += fmt::format("max-time = {}\nsilent\nshow-error\n", timeout_secs);
  return text;
}

ApiJudgeProvider new_api_judge_provider(const ApiJudgeConfig& config, std::unique_ptr<ProviderBackend> inner) {
  ApiJudgeProvider p;
  const bool anthropic = config.vendor == ApiVendor::anthropic;
  p.api_key_env_ = config.api_key_env ? *config.api_key_env
                                      : std::string(anthropic ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY");
  p.url_ = config.base_url ? *config.base_url : std::string(anthropic ? kAnthropicUrl : kOpenAiUrl);
  p.curl_bin_ = config.curl_bin;
  p.timeout_secs_ = config.timeout_secs;
  p.vendor_ = config.vendor;
  p.strict_json_ = config.strict_json;
  p.pause_ = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  p.inner_ = std::move(inner);
  return p;
}

// ---- delegation -------------------------------------------------------------------

Result<AssistantTurn> ApiJudgeProvider::respond(std::string_view platform, std::string_view model,
                                                const SkillRef& skill, Messages messages, Session session) {
  return inner_->respond(platform, model, skill, messages, session);
}

Result<AssistantTurn> ApiJudgeProvider::respond_mocked(std::string_view platform, std::string_view model,
                                                       const SkillRef& skill, Messages messages, Session session,
                                                       std::optional<MockChannel> mocks) {
  return inner_->respond_mocked(platform, model, skill, messages, session, mocks);
}

Result<AssistantTurn> ApiJudgeProvider::respond_streaming_mocked(std::string_view platform, std::string_view model,
                                                                 const SkillRef& skill, Messages messages,
                                                                 Session session, std::optional<MockChannel> mocks,
                                                                 const ToolEventCallback& on_event) {
  return inner_->respond_streaming_mocked(platform, model, skill, messages, session, mocks, on_event);
}

Result<UserPayload> ApiJudgeProvider::user(std::string_view model, std::string_view persona, Messages messages) {
  return api_user(model, persona, messages);
}

Result<JudgePayload> ApiJudgeProvider::judge(std::string_view model, const JudgeRequest& request, Messages messages) {
  return api_judge(model, request, messages);
}

bool ApiJudgeProvider::supports_resume(std::string_view platform) const { return inner_->supports_resume(platform); }

// ---- the vendor call ----------------------------------------------------------------

Result<ApiReply> ApiJudgeProvider::attempt(const std::string& config_text, std::string_view body,
                                           const KeySpellings& key) const {
  // Exclusive, 0600, never a followed link; removed when `file` goes away,
  // and by the signal cleanup while it lives.
  auto file = write_temp_file("judge", ".cfg", config_text, [](TempFileStep, int err) {
    return api_failure(fmt::format("could not write curl config: {}", os_error_text(err)));
  });
  if (!file) return std::unexpected(std::move(file.error()));

  // The key is only in the file: the command line is visible to every user.
  const std::vector<std::string> argv{curl_bin_, "--config", file->path().native(), "--data-binary", "@-"};
  // A failed write of the body ends curl's process group if curl still runs, and
  // reaps it.
  auto output = run_process(argv, body, InputErrorPolicy::fail);
  if (!output) {
    return std::unexpected(program_failure(
        output.error(),
        {.label = kApiJudgeLabel, .program = curl_bin_, .installed = "curl", .input = "request", .runner = "curl"}));
  }
  if (!output->status.success()) {
    // Standard output is not looked at. The key goes before the text is cut,
    // so no part of it can stand at the cut, nor at the end of what was kept.
    const ErrorOutput& err = output->err;
    const std::string message = fmt::format("curl failed ({}): {}", exit_status_text(output->status),
                                            err.excerpt(key.redact(err.kept(), err.cut())));
    if (output->status.exited && output->status.code == kCurlTimedOut) {
      return std::unexpected(provider_error_kind(kApiJudgeLabel, message, ProviderErrorKind::timeout));
    }
    return std::unexpected(api_failure(message));
  }
  const std::string reply = valid_utf8(std::move(output->out));
  file->remove();  // gone before the reply is read
  auto read = read_api_reply(vendor_, reply);
  // A failure quotes the reply cut short, where a key could be cut in two:
  // such a failure is told from the reply without the key.
  if (!read && key.found_in(reply)) {
    if (auto again = read_api_reply(vendor_, key.redact(reply)); !again) return again;
  }
  return read;
}

Result<ApiReply> ApiJudgeProvider::call_model_api(std::string_view model, std::string_view prompt,
                                                  const std::optional<Json>& schema) const {
  auto keyed = call_vendor(model, prompt, schema);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  return std::move(keyed->reply);
}

Result<ApiJudgeProvider::KeyedReply> ApiJudgeProvider::call_vendor(std::string_view model, std::string_view prompt,
                                                                   const std::optional<Json>& schema) const {
  const std::optional<std::string> key = read_api_key(api_key_env_);
  if (!key) {
    return std::unexpected(provider_error_kind(
        kApiJudgeLabel, fmt::format("API key env var `{}` is not set", api_key_env_), ProviderErrorKind::auth));
  }
  // Built once; every attempt sends the same bytes and the same settings.
  const std::string body = build_api_request_body(vendor_, model, prompt, schema);
  const auto config_text = curl_config_text(url_, api_request_headers(vendor_, *key), timeout_secs_);
  if (!config_text) return std::unexpected(config_text.error());

  KeySpellings spellings(*key);
  for (int retries = 0;;) {
    auto reply = attempt(*config_text, body, spellings);
    if (reply) return KeyedReply{std::move(*reply), std::move(spellings)};
    redact_key(reply.error(), spellings);
    if (retries >= kMaxRetries || !retried_kind(reply.error())) return std::unexpected(std::move(reply.error()));
    ++retries;
    pause_(kBasePause * (1 << retries));
  }
}

Result<UserPayload> ApiJudgeProvider::api_user(std::string_view model, std::string_view persona,
                                               Messages messages) const {
  const std::string prompt = simulated_user_prompt(persona, messages);
  auto reply = call_model_api(model, prompt, std::nullopt);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return UserPayload{std::string(trim_ws(reply->text)), false, std::move(reply->usage)};
}

Result<JudgePayload> ApiJudgeProvider::api_judge(std::string_view model, const JudgeRequest& request,
                                                 Messages messages) const {
  const std::string prompt = judge_prompt(request, messages);
  std::optional<Json> schema;
  if (strict_json_) schema = verdict_schema(request.kind);
  auto keyed = call_vendor(model, prompt, schema);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  ApiReply& reply = keyed->reply;
  // The tolerant parse also when the schema was sent: vendors may still wrap it.
  auto verdict = parse_judge_verdict(request.kind, reply.text);
  if (!verdict) {
    // The failure quotes the reply, cut short: it is told again from the
    // reply without the key, so that no piece of it stands at the cut.
    const KeySpellings& key = keyed->key;
    if (key.found_in(reply.text)) verdict = parse_judge_verdict(request.kind, key.redact(reply.text));
    if (!verdict) redact_key(verdict.error(), key);
    if (!verdict) return verdict;
  }
  verdict->usage = std::move(reply.usage);
  return verdict;
}

}  // namespace trovant
