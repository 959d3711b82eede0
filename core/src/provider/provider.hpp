// The provider interface: every model call of a run goes through one
// ProviderBackend. Tests put a scripted fake behind this seam.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "evals/judge.hpp"
#include "format/json.hpp"
#include "mocks/mock_calls.hpp"
#include "transcript/conversation.hpp"
#include "transcript/usage.hpp"

namespace trovant {

// The skill under test, borrowed for one call.
struct SkillRef {
  std::string_view name;          // frontmatter `name`, empty when absent
  std::string_view path;          // the skill directory as text (invalid UTF-8 replaced)
  std::string_view instructions;  // the body after the frontmatter, trimmed
};

// The mock/spy channel of one run, passed as std::optional: absent means the
// channel is off, present means the run has declarations or spying is on.
struct MockChannel {
  // The run's rules document ({"rules": [...]}), borrowed for the call; null
  // when no declaration is a mock (spies only, or only the spy setting).
  const Json* rules = nullptr;
};

// The result of one skill turn; owned by the caller.
struct AssistantTurn {
  std::string message;
  bool done = false;
  std::optional<std::string> session_id;
  std::optional<Usage> usage;  // absent: the provider reported none
  std::vector<ToolEvent> events;
  // Absent: the channel reported nothing; present and empty: it saw no call.
  std::optional<std::vector<MockCall>> mock_calls;
  std::optional<std::string> history_command;
};

// The result of a simulated-user turn.
struct UserPayload {
  std::string message;
  bool stop = false;
  std::optional<Usage> usage;
};

// Called once per tool event of a streamed turn, on the calling thread;
// answering true asks for a stop. Borrowed for one call.
using ToolEventCallback = std::function<bool(const ToolEvent&)>;

// The conversation so far, oldest first, borrowed for one call.
using Messages = const std::vector<Message>&;
// The harness session to resume, when there is one.
using Session = std::optional<std::string_view>;

// The seven operations, in this order. Every failure is a CoreError (mostly a
// ProviderFailure with the implementation's label); supports_resume cannot fail.
class ProviderBackend {
 public:
  virtual ~ProviderBackend() = default;

  virtual Result<AssistantTurn> respond(std::string_view platform, std::string_view model, const SkillRef& skill,
                                        Messages messages, Session session) = 0;
  // Default body: the turn of `respond`, its events replayed to `on_event`
  // until it answers true; the turn comes back whole either way.
  virtual Result<AssistantTurn> respond_streaming(std::string_view platform, std::string_view model,
                                                  const SkillRef& skill, Messages messages, Session session,
                                                  const ToolEventCallback& on_event);
  virtual Result<AssistantTurn> respond_mocked(std::string_view platform, std::string_view model, const SkillRef& skill,
                                               Messages messages, Session session,
                                               std::optional<MockChannel> mocks) = 0;
  virtual Result<AssistantTurn> respond_streaming_mocked(std::string_view platform, std::string_view model,
                                                         const SkillRef& skill, Messages messages, Session session,
                                                         std::optional<MockChannel> mocks,
                                                         const ToolEventCallback& on_event) = 0;
  virtual Result<UserPayload> user(std::string_view model, std::string_view persona, Messages messages) = 0;
  virtual Result<JudgePayload> judge(std::string_view model, const JudgeRequest& request, Messages messages) = 0;
  virtual bool supports_resume(std::string_view platform) const = 0;
};

// Replays a finished turn's events to `on_event` in order, stopping after the
// first call that answers true.
void replay_events(const AssistantTurn& turn, const ToolEventCallback& on_event);

}  // namespace trovant
