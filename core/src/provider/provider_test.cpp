/*
 * Tests the default respond_streaming body of ProviderBackend through a backend whose respond
 * returns a scripted turn or error and records the platform, model and session it was given. A
 * table of cases checks how many events reach the callback for each stop point, that they arrive
 * in index order, and that the returned turn still holds every event. A second test checks that a
 * failing respond comes back unchanged with no callback run.
 */
#include "provider/provider.hpp"

#include <gtest/gtest.h>

namespace trovant {
namespace {

ToolEvent event(std::uint64_t index) { return ToolEvent{"tool_call", "Bash", std::nullopt, std::nullopt, index}; }

// Answers `respond` with a scripted turn or error; the rest is never called.
class ScriptedBackend : public ProviderBackend {
 public:
  // Each call returns a copy of the scripted reply, so one instance can answer more than once.
  explicit ScriptedBackend(Result<AssistantTurn> reply) : reply_(std::move(reply)) {}
  // The default streaming body must call respond exactly once per turn; every case checks this.
  int respond_calls = 0;
  std::string seen_platform, seen_model;
  // Stays absent when respond gets no session, which tells a missing session apart from an empty
  // one.
  std::optional<std::string> seen_session;

  Result<AssistantTurn> respond(std::string_view platform, std::string_view model, const SkillRef&, Messages,
                                Session session) override {
    ++respond_calls;
    seen_platform = platform;
    seen_model = model;
    if (session) seen_session = std::string(*session);
    return reply_;
  }
  Result<AssistantTurn> respond_mocked(std::string_view, std::string_view, const SkillRef&, Messages, Session,
                                       std::optional<MockChannel>) override {
    // Reaching a mocked operation fails the test, since the default streaming body may only go
    // through respond.
    ADD_FAILURE() << "not called by the default body";
    return reply_;
  }
  Result<AssistantTurn> respond_streaming_mocked(std::string_view, std::string_view, const SkillRef&, Messages, Session,
                                                 std::optional<MockChannel>, const ToolEventCallback&) override {
    ADD_FAILURE() << "not called by the default body";
    return reply_;
  }
  Result<UserPayload> user(std::string_view, std::string_view, Messages) override { return UserPayload{}; }
  Result<JudgePayload> judge(std::string_view, const JudgeRequest&, Messages) override { return JudgePayload{}; }
  bool supports_resume(std::string_view) const override { return false; }

 private:
  Result<AssistantTurn> reply_;
};

struct StreamCase {
  const char* name;
  std::size_t events;
  int stop_at;  // 1-based call that answers true; 0: never
  // Equals stop_at when the stop falls within the events, else the event count.
  int expected_calls;
};

TEST(ProviderDefaultStreaming, ReplaysEventsUntilStopAndKeepsTheWholeTurn) {
  // For "stop at the second of five", the callback answers true when two indices have been seen,
  // so the replay ends after index 1 while the turn keeps all five events.
  const StreamCase cases[] = {
      {"no events", 0, 0, 0},
      {"stop at the first of three", 3, 1, 1},
      {"stop at the second of five", 5, 2, 2},
      {"never stopped", 4, 0, 4},
  };
  for (const auto& c : cases) {
    AssistantTurn turn;
    turn.message = "reply";
    for (std::size_t i = 0; i < c.events; ++i) turn.events.push_back(event(i));
    ScriptedBackend backend(turn);
    std::vector<std::uint64_t> seen;
    const std::vector<Message> messages{{Role::user, "hi", {}}};
    // "sess-1" becomes the optional string_view Session and must reach respond unchanged.
    auto r = backend.respond_streaming("claude-code", "sonnet", SkillRef{"s", "/p", "do"}, messages, "sess-1",
                                       [&](const ToolEvent& e) {
                                         seen.push_back(e.index);
                                         // With stop_at 0 the size is never 0 after a push, so the
                                         // callback never asks to stop.
                                         return static_cast<int>(seen.size()) == c.stop_at;
                                       });
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(static_cast<int>(seen.size()), c.expected_calls) << c.name;
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i) << c.name;
    // A stop only ends the replay; the returned turn is not cut short.
    EXPECT_EQ(r->events.size(), c.events) << c.name;
    EXPECT_EQ(r->message, "reply");
    EXPECT_EQ(backend.respond_calls, 1);
    EXPECT_EQ(backend.seen_platform, "claude-code");
    EXPECT_EQ(backend.seen_model, "sonnet");
    EXPECT_EQ(backend.seen_session, "sess-1");
  }
}

TEST(ProviderDefaultStreaming, ErrorReturnedUnchangedWithoutEvents) {
  ScriptedBackend backend(std::unexpected(provider_error("respond", "boom")));
  int calls = 0;
  // The empty braces bind a temporary empty message list, which lives until the call returns.
  auto r = backend.respond_streaming("p", "m", SkillRef{}, {}, std::nullopt, [&](const ToolEvent&) {
    ++calls;
    return false;
  });
  ASSERT_FALSE(r.has_value());
  // The label given to provider_error appears in parentheses in the formatted text.
  EXPECT_EQ(fmt_core_error(r.error()), "provider error (respond): boom");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace trovant
