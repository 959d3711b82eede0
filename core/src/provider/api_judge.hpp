// The API judge: a wrapper around the run's provider that answers simulated-
// user turns and judge verdicts itself, with one request to a vendor's model
// API through `curl` (tried again on rate limits and overload), and hands
// every skill turn to the provider it wraps.
//
// The API key is read from the environment at every call and only ever
// travels in a private per-attempt curl configuration file (0600, created
// exclusively, removed on every path and by the cleanup on a signal); it is
// never on a command line, in a message or in a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "provider/api_judge_wire.hpp"
#include "provider/key_redaction.hpp"
#include "provider/provider.hpp"

namespace trovant {

// One request header, in the order it is sent.
struct ApiHeader {
  std::string_view name;
  std::string value;
};

// The vendor's headers, the key among them.
std::vector<ApiHeader> api_request_headers(ApiVendor vendor, std::string_view api_key);

// A value for a quoted curl configuration setting: backslashes doubled, then
// double quotation marks escaped.
std::string escape_curl_value(std::string_view value);

// The text of one attempt's curl configuration file: url, request, the headers,
// max-time, silent, show-error, one per line. A URL or header value holding a
// control character (below U+0020) could end its line and start a directive of
// its own, so it is refused: the failure is the call's "could not write curl
// config: ..." and names the setting, never the value.
Result<std::string> curl_config_text(std::string_view url, const std::vector<ApiHeader>& headers,
                                     std::uint64_t timeout_secs);

// How the provider waits between attempts; replaceable so tests need not sleep.
using PauseFn = std::function<void(std::chrono::milliseconds)>;

class ApiJudgeProvider final : public ProviderBackend {
 public:
  ApiJudgeProvider(ApiJudgeProvider&&) noexcept = default;
  ApiJudgeProvider& operator=(ApiJudgeProvider&&) noexcept = default;

  const std::string& api_key_env() const { return api_key_env_; }
  const std::string& url() const { return url_; }
  const std::string& curl_bin() const { return curl_bin_; }
  std::uint64_t timeout_secs() const { return timeout_secs_; }
  ApiVendor vendor() const { return vendor_; }
  bool strict_json() const { return strict_json_; }
  ProviderBackend& inner() const { return *inner_; }

  // Replaces the pause between attempts (a real sleep by default).
  void set_pause(PauseFn pause) { pause_ = std::move(pause); }

  // Skill turns go to the wrapped provider unchanged; respond_streaming is
  // the default body over this provider's own respond.
  Result<AssistantTurn> respond(std::string_view platform, std::string_view model, const SkillRef& skill,
                                Messages messages, Session session) override;
  Result<AssistantTurn> respond_mocked(std::string_view platform, std::string_view model, const SkillRef& skill,
                                       Messages messages, Session session, std::optional<MockChannel> mocks) override;
  Result<AssistantTurn> respond_streaming_mocked(std::string_view platform, std::string_view model,
                                                 const SkillRef& skill, Messages messages, Session session,
                                                 std::optional<MockChannel> mocks,
                                                 const ToolEventCallback& on_event) override;
  Result<UserPayload> user(std::string_view model, std::string_view persona, Messages messages) override;
  Result<JudgePayload> judge(std::string_view model, const JudgeRequest& request, Messages messages) override;
  bool supports_resume(std::string_view platform) const override;

  // One request to the vendor: at most three attempts, the second and third
  // only after a rate-limit or overload answer, after pauses of 1 s and 2 s.
  // A failure message that would quote the key, in any spelling
  // (KeySpellings), has it replaced by "[redacted]".
  Result<ApiReply> call_model_api(std::string_view model, std::string_view prompt,
                                  const std::optional<Json>& schema) const;
  // The simulated user's next message: the reply text, trimmed.
  Result<UserPayload> api_user(std::string_view model, std::string_view persona, Messages messages) const;
  // A verdict read tolerantly from the reply text; the verdict schema is sent
  // only with `strict_json`.
  Result<JudgePayload> api_judge(std::string_view model, const JudgeRequest& request, Messages messages) const;

 private:
  friend ApiJudgeProvider new_api_judge_provider(const ApiJudgeConfig& config, std::unique_ptr<ProviderBackend> inner);
  ApiJudgeProvider() = default;

  // One attempt: configuration file, curl, reply. The file is gone before the
  // reply is read, and on every failure. Text quoted in a failure has every
  // spelling of the key replaced first.
  Result<ApiReply> attempt(const std::string& config_text, std::string_view body, const KeySpellings& key) const;

  // call_model_api, with the spellings of the key it sent.
  struct KeyedReply {
    ApiReply reply;
    KeySpellings key;
  };
  Result<KeyedReply> call_vendor(std::string_view model, std::string_view prompt,
                                 const std::optional<Json>& schema) const;

  std::string api_key_env_;
  std::string url_;
  std::string curl_bin_;
  std::uint64_t timeout_secs_ = 60;
  ApiVendor vendor_ = ApiVendor::anthropic;
  bool strict_json_ = true;
  PauseFn pause_;
  // Declared last so that it is released first.
  std::unique_ptr<ProviderBackend> inner_;
};

// Never fails: the configuration's own checks ran before. Takes `inner` over.
ApiJudgeProvider new_api_judge_provider(const ApiJudgeConfig& config, std::unique_ptr<ProviderBackend> inner);

}  // namespace trovant
