/*
 * Implements the velorig backend: each operation fills a VelorigRunRequest, hands it to
 * run_velorig and maps the run's output to that operation's result. Plain respond calls pass no
 * mock channel to their mocked forms. A skill turn's prompt is either the whole conversation
 * replayed or, when resuming a session, only the newest user message, and a history name, when one
 * is given, adds a history directory and name to the request. Simulated-user and judge calls run
 * on the judge harness with their role config and overrides. The judge also writes a temporary
 * verdict schema and prefers a schema-valid structured verdict over parsing the reply text.
 */
#include "provider/velorig/velorig.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/tempfiles.hpp"
#include "base/text.hpp"
#include "evals/judge.hpp"

namespace trovant {

namespace {

// Replies are trimmed here because VelorigRunOutput keeps the runner's text untrimmed.
std::string trimmed(std::string_view text) { return std::string(trim_ws(text)); }

}  // namespace

VelorigProvider new_velorig_provider(const VelorigConfig& config) {
  VelorigProvider p;
  p.bin = config.bin;
  p.judge_harness = config.judge_harness;
  p.history_dir = config.history_dir ? std::filesystem::path(*config.history_dir) : default_history_dir();
  p.judge_role = config.judge;
  // With no simulated_user setting, the simulated user runs with the judge's role config.
  p.simulated_user_role = config.simulated_user ? config.simulated_user : config.judge;
  p.role_overrides = config.role_overrides;
  p.timeout_secs = config.timeout_secs;
  p.history = config.history;
  return p;
}

bool platform_supports_resume(std::string_view platform) {
  // Exact, case-sensitive match against this fixed list; any other name, empty included, cannot
  // resume.
  static constexpr std::array<std::string_view, 8> kResumable{"claude-code", "codex", "copilot",  "crush",
                                                              "cursor",      "goose", "opencode", "qwen"};
  return std::ranges::find(kResumable, platform) != kResumable.end();
}

std::string replay_prompt(const std::vector<Message>& messages) {
  // An empty conversation leaves an empty block between the heading and the instruction.
  return fmt::format(
      "Conversation so far (most recent last):\n{}\n\nWrite only the assistant's next reply, following your system "
      "instructions. Output the reply text and nothing else.",
      fmt::join(render_conversation_lines(messages), "\n"));
}

std::string skill_turn_prompt(const std::vector<Message>& messages, Session session) {
  // Without a session the harness starts fresh, so the whole conversation has to be replayed.
  if (!session) return replay_prompt(messages);
  // The resumed session holds the conversation already; only the new message goes.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Scanning from the newest message returns the latest user message and skips any assistant
    // messages after it.
    if (it->role == Role::user) return it->content;
  }
  // A conversation with no user message sends an empty prompt.
  return {};
}

Result<AssistantTurn> VelorigProvider::respond(std::string_view platform, std::string_view model, const SkillRef& skill,
                                               Messages messages, Session session) {
  // No mock channel, so the buffered skill turn has one path for both the plain and the mocked
  // call.
  return respond_mocked(platform, model, skill, messages, session, std::nullopt);
}

Result<AssistantTurn> VelorigProvider::respond_streaming(std::string_view platform, std::string_view model,
                                                         const SkillRef& skill, Messages messages, Session session,
                                                         const ToolEventCallback& on_event) {
  return respond_streaming_mocked(platform, model, skill, messages, session, std::nullopt, on_event);
}

Result<AssistantTurn> VelorigProvider::respond_mocked(std::string_view platform, std::string_view model,
                                                      const SkillRef& skill, Messages messages, Session session,
                                                      std::optional<MockChannel> mocks) {
  const std::string prompt = skill_turn_prompt(messages, session);
  // When history_name yields no name, the request carries no history pair and the turn gets no
  // history command.
  const auto name = history_name(history, platform, model, messages);

  VelorigRunRequest request;
  request.harness = platform;
  request.model = model;
  request.prompt = prompt;
  request.system = skill.instructions;
  // The pointer refers to the caller's SkillRef and holds only for this call; it lets argument
  // checks name the skill.
  request.skill = &skill;
  request.resume = session;
  request.mocks = mocks;
  if (name) request.history.emplace(history_dir, *name);

  // Any run failure, including argument checks, is returned as is.
  auto out = run_velorig(*this, request);
  if (!out) return std::unexpected(std::move(out.error()));

  return skill_turn_of(*this, std::move(*out), name);
}

AssistantTurn skill_turn_of(const VelorigProvider& provider, VelorigRunOutput out,
                            const std::optional<std::string>& history_name) {
  AssistantTurn turn;
  turn.message = trimmed(out.text);
  turn.session_id = std::move(out.session_id);
  turn.usage = std::move(out.usage);
  turn.events = std::move(out.events);
  turn.mock_calls = std::move(out.mock_calls);
  // The command depends on the runner reporting a history file, not only on a name having been
  // asked for.
  turn.history_command =
      history_command(provider.bin, provider.history_dir, history_name, out.history_file.has_value());
  return turn;
}

Result<UserPayload> VelorigProvider::user(std::string_view model, std::string_view persona, Messages messages) {
  const std::string prompt = simulated_user_prompt(persona, messages);
  VelorigRunRequest request;
  request.harness = judge_harness;
  request.model = model;
  request.prompt = prompt;
  // A null role sends no role settings for this call.
  request.role = simulated_user_role ? &*simulated_user_role : nullptr;
  // Handed over always; they only act on a call with a role block.
  request.overrides = &role_overrides.simulated_user;

  auto out = run_velorig(*this, request);
  if (!out) return std::unexpected(std::move(out.error()));
  // This operation always answers stop as false.
  return UserPayload{trimmed(out->text), false, std::move(out->usage)};
}

Result<JudgePayload> VelorigProvider::judge(std::string_view model, const JudgeRequest& judge_request,
                                            Messages messages) {
  const std::string prompt = judge_prompt(judge_request, messages);

  // Created exclusively and removed when this call returns, on every path.
  auto schema = write_temp_file(
      "schema", ".json", json_compact(verdict_schema(judge_request.kind)), [](TempFileStep step, int err) {
        return provider_error(kVerdictErrorLabel,
                              fmt::format("could not {} verdict schema: {}",
                                          step == TempFileStep::create ? "create" : "write", os_error_text(err)));
      });
  if (!schema) return std::unexpected(std::move(schema.error()));

  VelorigRunRequest request;
  request.harness = judge_harness;
  request.model = model;
  request.prompt = prompt;
  // The temporary file lives until this function returns, so it exists for the whole runner call.
  request.schema = schema->path();
  request.role = judge_role ? &*judge_role : nullptr;
  request.overrides = &role_overrides.judge;

  auto out = run_velorig(*this, request);
  if (!out) return std::unexpected(std::move(out.error()));

  std::optional<JudgePayload> verdict;
  // schema_valid must be present and true; absent or false goes straight to reading the text.
  if (out->structured && out->schema_valid == true) {
    // A structured verdict of the wrong shape falls back to reading the text.
    if (auto v = verdict_from_value(judge_request.kind, *out->structured)) verdict = std::move(*v);
  }
  if (!verdict) {
    auto parsed = parse_judge_verdict(judge_request.kind, out->text);
    // When the text does not parse as a verdict either, that parse error is the call's result.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    verdict = std::move(*parsed);
  }
  // The run's usage replaces whatever usage the verdict carried, absent included.
  verdict->usage = std::move(out->usage);
  return std::move(*verdict);
}

// Same answer as platform_supports_resume, so it never fails.
bool VelorigProvider::supports_resume(std::string_view platform) const { return platform_supports_resume(platform); }

}  // namespace trovant
