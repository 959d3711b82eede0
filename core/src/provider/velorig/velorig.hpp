// The velorig provider: every skill turn, simulated-user turn and judge call
// is one run of the external harness runner `velorig`, started anew per call.
// A buffered call writes the prompt on the runner's stdin and reads one result
// envelope from its stdout; a streamed skill turn reads one JSON object per
// line while the runner works and can end it, with what it started in its
// process group, when the caller asks to stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "provider/provider.hpp"
#include "provider/velorig/velorig_envelope.hpp"
#include "provider/velorig/velorig_files.hpp"

namespace trovant {

// The parameters of one buffered runner call; borrowed for the call.
struct VelorigRunRequest {
  std::string_view harness;                     // also names the call in "velorig:{}" failure labels
  std::string_view model;                       // empty: the runner's default
  std::string_view prompt;                      // written to the runner's stdin
  std::optional<std::filesystem::path> schema;  // verdict JSON Schema file (judge calls)
  const VelorigRoleConfig* role = nullptr;      // role pass-through (user and judge calls)
  const RoleOverrides* overrides = nullptr;     // settings forced on the role
  std::optional<std::string_view> system;
  const SkillRef* skill = nullptr;  // the skill whose instructions are `system`, to name it
  std::optional<std::string_view> resume;
  std::optional<MockChannel> mocks;
  std::optional<std::pair<std::filesystem::path, std::string>> history;  // directory, history name
};

class VelorigProvider final : public ProviderBackend {
 public:
  std::string bin;
  std::string judge_harness;
  std::filesystem::path history_dir;
  std::optional<VelorigRoleConfig> judge_role;           // the config's `judge`
  std::optional<VelorigRoleConfig> simulated_user_role;  // `simulated_user`, else `judge`
  RoleOverridePair role_overrides{};                     // the judge's, then the simulated user's
  std::uint64_t timeout_secs = 120;
  bool history = true;

  Result<AssistantTurn> respond(std::string_view platform, std::string_view model, const SkillRef& skill,
                                Messages messages, Session session) override;
  Result<AssistantTurn> respond_streaming(std::string_view platform, std::string_view model, const SkillRef& skill,
                                          Messages messages, Session session,
                                          const ToolEventCallback& on_event) override;
  Result<AssistantTurn> respond_mocked(std::string_view platform, std::string_view model, const SkillRef& skill,
                                       Messages messages, Session session, std::optional<MockChannel> mocks) override;
  Result<AssistantTurn> respond_streaming_mocked(std::string_view platform, std::string_view model,
                                                 const SkillRef& skill, Messages messages, Session session,
                                                 std::optional<MockChannel> mocks,
                                                 const ToolEventCallback& on_event) override;
  Result<UserPayload> user(std::string_view model, std::string_view persona, Messages messages) override;
  Result<JudgePayload> judge(std::string_view model, const JudgeRequest& request, Messages messages) override;
  bool supports_resume(std::string_view platform) const override;
};

// Copies the settings; the history directory is the configured one (unchanged)
// or default_history_dir(). Cannot fail.
VelorigProvider new_velorig_provider(const VelorigConfig& config);

// True exactly for the platforms whose harness sessions can be resumed.
bool platform_supports_resume(std::string_view platform);

// "Conversation so far (most recent last):\n{lines}\n\nWrite only ..."
std::string replay_prompt(const std::vector<Message>& messages);
// With a session to resume: the last user message (empty when none);
// otherwise the replay prompt of the whole conversation.
std::string skill_turn_prompt(const std::vector<Message>& messages, Session session);

// The arguments after the program for a buffered call; `mock_files` when the
// request has a mock channel (written beforehand).
std::vector<std::string> velorig_arguments(const VelorigProvider& provider, const VelorigRunRequest& request,
                                           const MockFiles* mock_files);

// The arguments after the program for a streamed skill turn.
std::vector<std::string> velorig_stream_arguments(const VelorigProvider& provider, std::string_view platform,
                                                  std::string_view model, std::string_view instructions,
                                                  Session session, const std::optional<std::string>& history_name,
                                                  const MockFiles* mock_files);

// Fails, before the runner starts, when an argument after the program holds a
// NUL, which would cut it short (the program is a checked setting), or when an argument after the program is
// longer than the system passes (max_argument_size): an InvalidDefinition that
// names the skill and its SKILL.md, or its size, when it is the instructions
// of `skill` (the value of `--system`), else the setting or the argument.
Status check_velorig_arguments(const std::vector<std::string>& argv, const SkillRef* skill);

// One buffered call: mock files, runner, prompt on stdin, outcome; the mock
// files are removed before it returns.
Result<VelorigRunOutput> run_velorig(const VelorigProvider& provider, const VelorigRunRequest& request);

// The skill turn of a run's outcome, for both call forms: the reply trimmed, and
// the history command when the runner wrote the named history file.
AssistantTurn skill_turn_of(const VelorigProvider& provider, VelorigRunOutput out,
                            const std::optional<std::string>& history_name);

}  // namespace trovant
