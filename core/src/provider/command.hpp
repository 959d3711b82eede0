// The command provider: every call starts the user's provider command anew,
// writes one compact JSON request line on its stdin, closes it, and reads one
// JSON response object from its whole stdout.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "provider/provider.hpp"

namespace trovant {

// The request of one call; each form borrows what it writes.
struct RespondCommandRequest {
  std::string_view platform;
  std::string_view model;
  SkillRef skill;
  Messages messages;
  Session session;
  std::optional<MockChannel> mocks;  // present: the mocks block is written
};
struct UserCommandRequest {
  std::string_view model;
  std::string_view persona;
  Messages messages;
};
struct JudgeCommandRequest {
  std::string_view model;
  const JudgeRequest& request;
  Messages messages;
};
using CommandRequest = std::variant<RespondCommandRequest, UserCommandRequest, JudgeCommandRequest>;

// "respond", "user" or "judge".
std::string_view command_op(const CommandRequest& request);

// The request object as one line of compact JSON, `op` first, then the keys
// in protocol order, without the trailing line feed.
std::string build_command_request(const CommandRequest& request);

class CommandProvider final : public ProviderBackend {
 public:
  const std::vector<std::string>& argv() const { return argv_; }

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
  // A command cannot resume a session, on any platform.
  bool supports_resume(std::string_view platform) const override;

 private:
  friend Result<CommandProvider> new_command_provider(std::vector<std::string> argv);
  explicit CommandProvider(std::vector<std::string> argv) : argv_(std::move(argv)) {}

  // Runs the command with the request line; the decoded, trimmed stdout of a
  // successful exit, or the call's ProviderFailure (labelled with the op).
  Result<std::string> call(const CommandRequest& request) const;

  std::vector<std::string> argv_;
};

// Takes the argument list over (program first). An empty list fails with the
// InvalidDefinition "provider command is empty".
Result<CommandProvider> new_command_provider(std::vector<std::string> argv);

}  // namespace trovant
