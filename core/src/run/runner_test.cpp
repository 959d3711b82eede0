/*
 * Checks run_case, the run_all_cases loop and the NDJSON stream against a scripted provider that
 * answers every skill turn, simulated-user call and judge call from queues and records what it was
 * asked. Fixture pairs that provider with a base configuration, case and skill, so each test only
 * changes what it checks. Table-driven tests build a fresh Fixture per row under SCOPED_TRACE. The
 * RunLoop fixture writes real SKILL.md files into a temporary directory, because the matrix loads
 * each skill from disk. The stream tests write into a pipe or /dev/full so the lines, and the
 * failed writes, can be observed.
 */
#include "run/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/tempfiles.hpp"
#include "run/pipe_test_util.hpp"

namespace trovant {
namespace {

namespace fs = std::filesystem;

// A tool_call event with only a name and an index; both other optional fields stay absent.
ToolEvent call_event(std::string name, std::uint64_t index) {
  return ToolEvent{"tool_call", std::move(name), std::nullopt, std::nullopt, index};
}

// done defaults to false, so a reply by itself does not end the loop; a cap, done_when or the
// simulated user must end it.
AssistantTurn reply(std::string message, bool done = false) {
  AssistantTurn t;
  t.message = std::move(message);
  t.done = done;
  return t;
}

// stop true is the simulated user ending the conversation after this message; usage stays empty.
UserPayload user_says(std::string message, bool stop = false) { return UserPayload{std::move(message), stop, {}}; }

// JudgeValue holds either a boolean or a number, so the same helper scripts boolean verdicts
// (true) and numeric ones (0.9, 12.0); no usage is reported.
JudgePayload verdict(JudgeValue value, std::string reason = "because") {
  return JudgePayload{value, std::move(reason), std::nullopt};
}

// Each field is optional on its own, so a record can carry a cost and no token counts, and zero
// stays distinct from absent.
Usage usage(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out, std::optional<double> cost) {
  return Usage{in, out, cost};
}

// Answers every operation from scripts, in order, and keeps a trace of what it
// was asked. Streamed turns replay their events like the default body.
class ScriptedProvider : public ProviderBackend {
 public:
  // Consumed front first, one entry per skill turn; an error entry makes that turn's call fail.
  std::deque<Result<AssistantTurn>> turns;
  std::deque<Result<UserPayload>> users;
  std::deque<Result<JudgePayload>> judges;
  // The answer supports_resume gives for every platform.
  bool resume = false;
  // Runs before the call is recorded, so trace.size() inside the hook counts only the earlier
  // calls.
  std::function<void()> before_turn;  // runs at the start of every skill turn

  // "turn", "stream", "user", "judge:{kind}:{criterion}[:{min}-{max}]".
  std::vector<std::string> trace;
  std::vector<std::optional<std::string>> sessions;  // per skill turn
  std::vector<std::string> models;                   // per call, in trace order
  std::vector<std::string> platforms;                // per skill turn
  // The stored pointer is the channel's rules, null when the channel carries no mock rules.
  std::vector<std::optional<const Json*>> channels;  // per skill turn: absent or its rules
  std::vector<std::size_t> message_counts;           // per call, in trace order
  // One entry per supports_resume question; the tests expect exactly one per run.
  std::vector<std::string> resume_asked;
  std::vector<std::string> personas;
  // Overwritten by every skill turn, so these hold what the last turn received.
  std::string skill_name, skill_path, skill_instructions;
  std::string first_message;

  // A run always goes through the mocked variants, so reaching either plain one fails the test.
  Result<AssistantTurn> respond(std::string_view, std::string_view, const SkillRef&, Messages, Session) override {
    ADD_FAILURE() << "a run never calls respond";
    return reply("");
  }
  Result<AssistantTurn> respond_streaming(std::string_view, std::string_view, const SkillRef&, Messages, Session,
                                          const ToolEventCallback&) override {
    ADD_FAILURE() << "a run never calls respond_streaming";
    return reply("");
  }
  // Buffered turns are traced as "turn" and streamed ones as "stream", which tells the tests which
  // path a sink selected.
  Result<AssistantTurn> respond_mocked(std::string_view platform, std::string_view model, const SkillRef& skill,
                                       Messages messages, Session session, std::optional<MockChannel> mocks) override {
    return skill_turn("turn", platform, model, skill, messages, session, mocks, nullptr);
  }
  Result<AssistantTurn> respond_streaming_mocked(std::string_view platform, std::string_view model,
                                                 const SkillRef& skill, Messages messages, Session session,
                                                 std::optional<MockChannel> mocks,
                                                 const ToolEventCallback& on_event) override {
    return skill_turn("stream", platform, model, skill, messages, session, mocks, &on_event);
  }
  // An unscripted call is flagged and then answered with "?", so the run can go on and the trace
  // still shows the extra call.
  Result<UserPayload> user(std::string_view model, std::string_view persona, Messages messages) override {
    record("user", model, messages);
    personas.emplace_back(persona);
    if (users.empty()) {
      ADD_FAILURE() << "unscripted user call";
      return user_says("?");
    }
    auto next = std::move(users.front());
    users.pop_front();
    return next;
  }
  // The trace entry is built from the request itself, so tests can check the kind, criterion and
  // scale each judge call carried.
  Result<JudgePayload> judge(std::string_view model, const JudgeRequest& request, Messages messages) override {
    std::string entry = fmt::format("judge:{}:{}", judge_kind_name(request.kind), request.criterion);
    if (request.scale) entry += fmt::format(":{}-{}", request.scale->first, request.scale->second);
    record(entry, model, messages);
    if (judges.empty()) {
      ADD_FAILURE() << "unscripted judge call";
      return verdict(false);
    }
    auto next = std::move(judges.front());
    judges.pop_front();
    return next;
  }
  // The interface makes this const; the cast lets it still record which platform was asked about.
  bool supports_resume(std::string_view platform) const override {
    const_cast<ScriptedProvider*>(this)->resume_asked.emplace_back(platform);
    return resume;
  }

 private:
  // Appends to three parallel vectors, so index i of trace, models and message_counts always
  // describes the same call.
  void record(std::string entry, std::string_view model, Messages messages) {
    trace.push_back(std::move(entry));
    models.emplace_back(model);
    message_counts.push_back(messages.size());
  }

  // Shared body of both skill-turn variants; platforms, sessions and channels grow only here, so
  // their index is the skill turn number minus one.
  Result<AssistantTurn> skill_turn(const char* op, std::string_view platform, std::string_view model,
                                   const SkillRef& skill, Messages messages, Session session,
                                   std::optional<MockChannel> mocks, const ToolEventCallback* on_event) {
    if (before_turn) before_turn();
    record(op, model, messages);
    platforms.emplace_back(platform);
    // The session handed in is stored as an owned string, or absent when none was given.
    sessions.push_back(session ? std::optional<std::string>(*session) : std::nullopt);
    channels.push_back(mocks ? std::optional<const Json*>(mocks->rules) : std::nullopt);
    skill_name = skill.name;
    skill_path = skill.path;
    skill_instructions = skill.instructions;
    // Kept only when the call carried messages; the first message is the case input.
    if (!messages.empty()) first_message = messages.front().content;
    if (turns.empty()) {
      ADD_FAILURE() << "unscripted skill turn";
      return reply("?");
    }
    auto next = std::move(turns.front());
    turns.pop_front();
    // Only a successful scripted turn with a streaming callback replays its events; failed and
    // buffered turns hand out none.
    if (next && on_event) replay_events(*next, *on_event);
    return next;
  }
};

// Records every event and answers true once `stop_after` events were seen.
struct RecordingSink {
  // For example "greets|claude-code|m1|2|Bash"; an event without a name ends in an empty field.
  std::vector<std::string> seen;  // "{case}|{platform}|{model}|{turn}|{name}"
  std::size_t stop_after = 0;     // 0: never stop
  // The callback answers true at the stop_after-th event and at every later one; it captures this,
  // so the recorder must outlive the sink.
  EventSink sink(bool stream = true) {
    return EventSink{[this](const RunEvent& e) {
                       seen.push_back(fmt::format("{}|{}|{}|{}|{}", e.case_name, e.platform, e.model, e.turn,
                                                  e.event.name.value_or("")));
                       return stop_after != 0 && seen.size() >= stop_after;
                     },
                     stream};
  }
};

// One platform and one model give a single run per case. The empty judge model falls back to the
// first configured model, so judge calls here use "m1".
Config base_config() {
  Config config = default_config();
  config.platforms = {"claude-code"};
  config.models = {"m1"};
  config.judge_model = "";
  config.max_turns = 8;
  return config;
}

// No user block, so the run has one skill turn; the padded input lets a test check that the
// transcript keeps it untrimmed.
TestCase base_case() {
  TestCase c;
  c.name = "greets";
  c.skill = "/skills/greeter";
  c.input = "  hello there  ";
  return c;
}

// The fourth value is what skill turns receive as the skill's instructions.
Skill base_skill() { return Skill{"/skills/greeter", "greeter", "Greets", "Say hello."}; }

// done_when is a criterion judged after a turn; max_turns, when set, takes the place of the
// configuration's cap for the case.
SimulatedUser persona(std::optional<std::string> done_when = std::nullopt,
                      std::optional<std::uint32_t> max_turns = std::nullopt) {
  return SimulatedUser{"a curious user", std::move(done_when), max_turns};
}

// A declaration that only matches a tool: it turns the observation channel on but produces no mock
// rule.
MockDecl spy_decl(std::string name, std::string tool) {
  MockDecl d;
  d.name = std::move(name);
  d.match.tool = std::move(tool);
  return d;
}

// The deny action turns the spy into a mock rule, which gives the channel non-null rules.
MockDecl deny_decl(std::string name, std::string tool) {
  MockDecl d = spy_decl(std::move(name), std::move(tool));
  d.deny = DenySpec{std::string("not allowed")};
  return d;
}

// rule is the index of the declaration that matched, configuration declarations first; the mock
// name is left absent for run_case to fill in.
MockCall recorded(std::string tool, Json input, std::string action, std::optional<std::uint64_t> rule) {
  return MockCall{std::move(tool), std::move(input), std::move(action), rule, std::nullopt};
}

struct Fixture {
  ScriptedProvider provider;
  Config config = base_config();
  TestCase test_case = base_case();
  Skill skill = base_skill();

  // Every call builds a new context borrowing this fixture's provider and configuration; the
  // default buffered sink takes the respond_mocked path.
  Result<CaseRunResult> run(const EventSink& sink = buffered_sink(), std::string_view platform = "claude-code",
                            std::string_view model = "m1") {
    const RunContext ctx{provider, config};
    return run_case(ctx, test_case, skill, platform, model, sink);
  }
};

// ---- the turn loop ------------------------------------------------------------------

struct ExitCase {
  // One row of the exit table: what the case and configuration declare, the scripted answers, and
  // the trace, turn count and last role expected.
  const char* name;
  std::optional<SimulatedUser> user;
  // Matters only when the case's user block sets no cap of its own.
  std::uint32_t config_max_turns;
  std::vector<AssistantTurn> turns;
  std::vector<UserPayload> users;
  // One verdict per done_when check; a numeric verdict counts as not done.
  std::vector<JudgeValue> done_when_verdicts;
  std::vector<std::string> expected_trace;
  std::uint64_t expected_turns;
  Role last_role;
};

TEST(RunCaseTurnLoop, ExitTestsInOrder) {
  // The rows order the exit checks: a missing user block or the cap first, then done, then
  // done_when, then the simulated user's stop. In the cap-3 row the third turn reaches the cap, so
  // no judge call follows it. In the stop row the user's message is already appended, so the
  // transcript ends on a user message.
  const ExitCase cases[] = {
      {"no user block: one turn whatever done and the cap say",
       std::nullopt,
       1,
       {reply("a", false)},
       {},
       {},
       {"turn"},
       1,
       Role::assistant},
      {"cap of 1 ends before done_when and the simulated user",
       persona("finished", 1),
       8,
       {reply("a")},
       {},
       {},
       {"turn"},
       1,
       Role::assistant},
      {"done ends before done_when",
       persona("finished", 5),
       8,
       {reply("a", true)},
       {},
       {},
       {"turn"},
       1,
       Role::assistant},
      {"done_when true ends without a simulated-user turn",
       persona("finished", 5),
       8,
       {reply("a")},
       {},
       {true},
       {"turn", "judge:boolean:finished"},
       1,
       Role::assistant},
      {"done_when false or a number goes on; the cap ends it",
       persona("finished", 3),
       8,
       {reply("a"), reply("b"), reply("c")},
       {user_says("u1"), user_says("u2")},
       {false, 0.9},
       {"turn", "judge:boolean:finished", "user", "turn", "judge:boolean:finished", "user", "turn"},
       3,
       Role::assistant},
      {"the simulated user's stop ends after its message",
       persona(std::nullopt, 5),
       8,
       {reply("a")},
       {user_says("bye", true)},
       {},
       {"turn", "user"},
       1,
       Role::user},
      {"without the case's cap the configuration's applies",
       persona(),
       2,
       {reply("a"), reply("b")},
       {user_says("u1")},
       {},
       {"turn", "user", "turn"},
       2,
       Role::assistant},
  };
  // A fresh Fixture per row keeps the scripted queues and traces from leaking between rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.test_case.user = c.user;
    f.config.max_turns = c.config_max_turns;
    for (const auto& t : c.turns) f.provider.turns.push_back(t);
    for (const auto& u : c.users) f.provider.users.push_back(u);
    for (const auto& v : c.done_when_verdicts) f.provider.judges.push_back(verdict(v));
    auto result = f.run();
    ASSERT_TRUE(result.has_value()) << fmt_core_error(result.error());
    EXPECT_EQ(f.provider.trace, c.expected_trace);
    EXPECT_EQ(result->run.turns, c.expected_turns);
    EXPECT_EQ(result->run.transcript.messages.back().role, c.last_role);
    EXPECT_FALSE(result->stopped);
    // A run with no evals passes.
    EXPECT_TRUE(result->run.passed);  // no evals
  }
}

TEST(RunCaseTurnLoop, TranscriptAndArgumentsOfEveryCall) {
  // With a cap of 2 the run has two turns; the 0.2 verdict is numeric, so the first done_when
  // check does not end it, and the second turn reaches the cap before any further check.
  Fixture f;
  f.test_case.user = persona("finished", 2);
  f.config.judge_model = "judge-m";
  AssistantTurn first = reply("hi");
  first.events = {call_event("Bash", 0), call_event("Read", 1)};
  f.provider.turns = {first, reply("done now")};
  f.provider.users = {user_says("more please")};
  f.provider.judges = {verdict(0.2)};
  auto result = f.run(buffered_sink(), "codex", "m-skill");
  ASSERT_TRUE(result.has_value());

  const auto& messages = result->run.transcript.messages;
  ASSERT_EQ(messages.size(), 4u);
  // Events stay on the assistant message of the turn that produced them.
  EXPECT_EQ(messages[0], (Message{Role::user, "  hello there  ", {}}));  // the input untrimmed
  EXPECT_EQ(messages[1], (Message{Role::assistant, "hi", first.events}));
  EXPECT_EQ(messages[2], (Message{Role::user, "more please", {}}));
  EXPECT_EQ(messages[3], (Message{Role::assistant, "done now", {}}));

  // Skill turns use the run's model, the rest the judge model; each call sees
  // the conversation so far.
  EXPECT_EQ(f.provider.trace, (std::vector<std::string>{"turn", "judge:boolean:finished", "user", "turn"}));
  EXPECT_EQ(f.provider.models, (std::vector<std::string>{"m-skill", "judge-m", "judge-m", "m-skill"}));
  // The first turn sees only the input; the judge and the user both see input and reply (2); the
  // second turn sees three messages.
  EXPECT_EQ(f.provider.message_counts, (std::vector<std::size_t>{1, 2, 2, 3}));
  EXPECT_EQ(f.provider.platforms, (std::vector<std::string>{"codex", "codex"}));
  EXPECT_EQ(f.provider.personas, (std::vector<std::string>{"a curious user"}));
  EXPECT_EQ(f.provider.skill_name, "greeter");
  EXPECT_EQ(f.provider.skill_path, "/skills/greeter");
  EXPECT_EQ(f.provider.skill_instructions, "Say hello.");

  const CaseRun& run = result->run;
  EXPECT_EQ(run.case_name, "greets");
  EXPECT_EQ(run.skill, "/skills/greeter");
  EXPECT_EQ(run.platform, "codex");
  EXPECT_EQ(run.model, "m-skill");
  EXPECT_EQ(run.turns, 2u);
  EXPECT_FALSE(run.mock_calls.has_value());
  EXPECT_FALSE(run.history_command.has_value());
}

TEST(RunCaseTurnLoop, JudgeModelChoice) {
  struct Case {
    std::string judge_model;
    std::vector<std::string> models;
    std::string expected;
  };
  // An empty judge model falls back to the first configured model, or to an empty string when
  // there is none; a non-empty one is used as given.
  const Case cases[] = {
      {"j", {"a", "b"}, "j"},
      {" ", {"a"}, " "},  // not trimmed
      {"", {"a", "b"}, "a"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.config.judge_model = c.judge_model;
    f.config.models = c.models;
    f.test_case.evals = {BooleanEval{"polite", true, std::nullopt}};
    f.provider.turns = {reply("a")};
    f.provider.judges = {verdict(true)};
    ASSERT_TRUE(f.run().has_value());
    // The eval's judge call is the last call of the run.
    EXPECT_EQ(f.provider.models.back(), c.expected);
  }
}

TEST(RunCaseTurnLoop, SessionsResumeOnlyWhenTheProviderSupportsIt) {
  // The first turn never gets a session. With resume, turn 1's id goes to turns 2 and 3, since a
  // turn without an id keeps the previous one; without resume, no turn gets one.
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume);
    Fixture f;
    f.provider.resume = resume;
    f.test_case.user = persona(std::nullopt, 3);
    AssistantTurn t1 = reply("a");
    t1.session_id = "s1";
    AssistantTurn t2 = reply("b");  // no session id: turn 1's stays
    f.provider.turns = {t1, t2, reply("c")};
    f.provider.users = {user_says("u1"), user_says("u2")};
    ASSERT_TRUE(f.run(buffered_sink(), "claude-code").has_value());
    using S = std::optional<std::string>;
    const std::vector<S> expected = resume ? std::vector<S>{std::nullopt, "s1", "s1"}
                                           : std::vector<S>{std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(f.provider.sessions, expected);
    EXPECT_EQ(f.provider.resume_asked, (std::vector<std::string>{"claude-code"}));  // once per run
  }
}

TEST(RunCaseTurnLoop, HistoryCommandKeepsTheMostRecent) {
  // The third turn reports no history command, and the second turn's is kept.
  Fixture f;
  f.test_case.user = persona(std::nullopt, 3);
  AssistantTurn t1 = reply("a");
  t1.history_command = "velorig replay one";
  AssistantTurn t2 = reply("b");
  t2.history_command = "velorig replay two";
  f.provider.turns = {t1, t2, reply("c")};
  f.provider.users = {user_says("u1"), user_says("u2")};
  auto result = f.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->run.history_command, "velorig replay two");
}

// ---- usage ----------------------------------------------------------------------------

TEST(RunCaseUsage, FieldWiseSumsOverEveryCall) {
  struct Case {
    const char* name;
    std::optional<Usage> turn, user, done_when, eval;
    std::optional<Usage> expected;
  };
  // Each run makes two skill turns (only the first scripted with usage), one done_when judge call,
  // one user call and one eval judge call. In the "every kind" row input is 10 + 1 + 4 = 15,
  // output 2 + 1 + 3 = 6, and cost 0.5 + 0.25 = 0.75. Records whose fields are all absent add up
  // to an absent total.
  const Case cases[] = {
      {"nobody reports usage", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"only empty records", Usage{}, Usage{}, Usage{}, Usage{}, std::nullopt},
      {"only the judge reports a cost", std::nullopt, std::nullopt, usage({}, {}, 0.25), std::nullopt,
       usage({}, {}, 0.25)},
      {"every kind of call adds", usage(10, 2, {}), usage(1, 1, 0.5), usage({}, 3, {}), usage(4, {}, 0.25),
       usage(15, 6, 0.75)},
      {"zero counts are present, not absent", usage(0, {}, {}), std::nullopt, std::nullopt, std::nullopt,
       usage(0, {}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A cap of 2 fixes the call pattern every row depends on: turn, judge, user, turn, eval judge.
    f.test_case.user = persona("finished", 2);
    f.test_case.evals = {BooleanEval{"polite", true, std::nullopt}};
    AssistantTurn t = reply("a");
    t.usage = c.turn;
    f.provider.turns = {t, reply("b")};
    f.provider.users = {UserPayload{"u", false, c.user}};
    f.provider.judges = {JudgePayload{false, "", c.done_when}, JudgePayload{true, "", c.eval}};
    auto result = f.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->run.usage, c.expected);
  }
}

// ---- mocks, spies and evals --------------------------------------------------------

TEST(RunCaseMocks, ChannelFollowsTheDeclarationsAndTheSpyFlag) {
  // channel: whether the turn received a mock channel at all; rules: whether that channel's rules
  // were non-null.
  struct Case {
    const char* name;
    std::vector<MockDecl> config_mocks, case_mocks;
    bool config_spy, case_spy;
    bool channel, rules;
  };
  // Either spy flag or any declaration turns the channel on; only the deny declaration, a real
  // mock rule, gives it rules.
  const Case cases[] = {
      {"nothing declared", {}, {}, false, false, false, false},
      {"the configuration's spy flag", {}, {}, true, false, true, false},
      {"the case's spy flag", {}, {}, false, true, true, false},
      {"a spy declaration", {}, {spy_decl("watch", "Bash")}, false, false, true, false},
      {"a mock declaration", {deny_decl("no-rm", "Bash")}, {}, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.config.mocks = c.config_mocks;
    f.config.spy = c.config_spy;
    f.test_case.mocks = c.case_mocks;
    f.test_case.spy = c.case_spy;
    f.provider.turns = {reply("a")};
    ASSERT_TRUE(f.run().has_value());
    ASSERT_EQ(f.provider.channels.size(), 1u);
    EXPECT_EQ(f.provider.channels[0].has_value(), c.channel);
    if (c.channel) {
      EXPECT_EQ(*f.provider.channels[0] != nullptr, c.rules);
    }
  }
}

TEST(RunCaseMocks, ConfigurationDeclarationsComeFirst) {
  // Rule 0 is the configuration's declaration, rule 1 the case's.
  Fixture f;
  f.config.mocks = {deny_decl("from-config", "Bash")};
  f.test_case.mocks = {deny_decl("from-case", "Write")};
  AssistantTurn t = reply("a");
  t.mock_calls = {recorded("Write", Json{{"path", "x"}}, "deny", 1), recorded("Bash", Json{{"cmd", "ls"}}, "deny", 0)};
  f.provider.turns = {t};
  auto result = f.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->run.mock_calls.has_value());
  ASSERT_EQ(result->run.mock_calls->size(), 2u);
  EXPECT_EQ((*result->run.mock_calls)[0].mock, "from-case");
  EXPECT_EQ((*result->run.mock_calls)[1].mock, "from-config");
}

TEST(RunCaseMocks, DeclarationErrorEndsTheRunBeforeAnyCall) {
  // A duplicate declaration name is an error found before the first provider call, so nothing is
  // traced.
  Fixture f;
  f.test_case.mocks = {deny_decl("twice", "Bash"), deny_decl("twice", "Write")};
  auto result = f.run();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(f.provider.trace.empty());
}

TEST(RunCaseEvals, CallEvalsCountNamedCallsThatSatisfyWhere) {
  Fixture f;
  f.test_case.user = persona(std::nullopt, 2);
  f.test_case.mocks = {deny_decl("no-rm", "Bash"), spy_decl("writes", "Write")};
  // The predicate on cmd is satisfied by the first Bash call and not by the second, which is what
  // makes the where-count 1.
  PredicateMap where_rm{{"cmd", FieldPredicate{FieldPredicateSpec{std::nullopt, "rm", std::nullopt}}}};
  // Against the calls below: no-rm matched two calls, one of them satisfying where; the Write call
  // has no rule but still matches the spy's tool, so not_called fails and called passes.
  f.test_case.evals = {
      CalledEval{"no-rm", std::nullopt, {}, std::nullopt},
      CalledEval{"no-rm", 1, where_rm, "one rm"},
      NotCalledEval{"writes", {}, std::nullopt},
      CalledEval{"writes", std::nullopt, {}, std::nullopt},
  };
  AssistantTurn t1 = reply("a");
  t1.mock_calls = {recorded("Bash", Json{{"cmd", "rm -rf x"}}, "deny", 0)};
  AssistantTurn t2 = reply("b");
  t2.mock_calls = {recorded("Bash", Json{{"cmd", "ls"}}, "deny", 0),
                   MockCall{"Write", std::nullopt, "allow", std::nullopt, std::nullopt}};
  f.provider.turns = {t1, t2};
  f.provider.users = {user_says("u")};
  auto result = f.run();
  ASSERT_TRUE(result.has_value()) << fmt_core_error(result.error());
  const auto& evals = result->run.evals;
  ASSERT_EQ(evals.size(), 4u);
  EXPECT_EQ(evals[0].label, "called: no-rm");
  EXPECT_TRUE(evals[0].passed);
  EXPECT_EQ(render_eval_detail(evals[0].detail), "2 calls (expected at least 1)");
  EXPECT_EQ(evals[1].label, "one rm");
  EXPECT_TRUE(evals[1].passed);
  EXPECT_EQ(render_eval_detail(evals[1].detail), "1 call (expected exactly 1)");
  // The spy's match selects the Write call, whatever its rule.
  EXPECT_FALSE(evals[2].passed);
  EXPECT_EQ(render_eval_detail(evals[2].detail), "1 call (expected none)");
  EXPECT_TRUE(evals[3].passed);
  // One failed eval fails the whole run.
  EXPECT_FALSE(result->run.passed);
  // The calls are named after their declarations, in turn order.
  ASSERT_TRUE(result->run.mock_calls.has_value());
  ASSERT_EQ(result->run.mock_calls->size(), 3u);
  EXPECT_EQ((*result->run.mock_calls)[0].mock, "no-rm");
  EXPECT_EQ((*result->run.mock_calls)[1].mock, "no-rm");
  EXPECT_EQ((*result->run.mock_calls)[2].mock, std::nullopt);
}

TEST(RunCaseEvals, ChannelOnWithNoCallsScoresOnACountOfZero) {
  // The spy flag turns the channel on, and the turn reports an empty list, so the counts are zero
  // rather than missing.
  Fixture f;
  f.test_case.spy = true;
  f.test_case.mocks = {spy_decl("shell", "Bash")};
  f.test_case.evals = {CalledEval{"shell", std::nullopt, {}, std::nullopt}, NotCalledEval{"shell", {}, std::nullopt}};
  AssistantTurn t = reply("a");
  // An empty list, not an absent one, tells the run that the channel did report.
  t.mock_calls = std::vector<MockCall>{};
  f.provider.turns = {t};
  auto result = f.run();
  ASSERT_TRUE(result.has_value()) << fmt_core_error(result.error());
  ASSERT_EQ(result->run.evals.size(), 2u);
  EXPECT_FALSE(result->run.evals[0].passed);
  EXPECT_TRUE(result->run.evals[1].passed);
  // The run keeps the empty list as reported, not an absent one.
  EXPECT_EQ(result->run.mock_calls, std::vector<MockCall>{});
}

TEST(RunCaseEvals, CallEvalWithoutObservationsIsAnError) {
  Fixture f;
  // The reference is unknown too; the missing channel is reported first.
  f.test_case.evals = {BooleanEval{"polite", true, std::nullopt}, CalledEval{"ghost", std::nullopt, {}, std::nullopt}};
  f.provider.turns = {reply("a")};
  f.provider.judges = {verdict(true)};
  auto result = f.run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt_core_error(result.error()),
            "invalid test definition: eval `called: ghost` needs the mock/spy channel, but the provider "
            "reported no                              observations for this run");
}

TEST(RunCaseEvals, UnknownMockReferenceIsAnError) {
  Fixture f;
  // The channel is on and reports, but no declaration is named ghost.
  f.test_case.spy = true;
  f.test_case.evals = {NotCalledEval{"ghost", {}, std::nullopt}};
  AssistantTurn t = reply("a");
  t.mock_calls = std::vector<MockCall>{};
  f.provider.turns = {t};
  auto result = f.run();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(fmt_core_error(result.error()).find("eval references unknown mock `ghost`"), std::string::npos);
}

TEST(RunCaseEvals, JudgedEvalsInOrderWithTheirRequests) {
  Fixture f;
  // The boolean eval expects false, so a false verdict passes. The numeric eval has scale 0 to 10,
  // threshold 7 and >=, so the verdict 12 is clamped to 10 and passes.
  f.test_case.evals = {
      BooleanEval{"polite", false, std::nullopt},
      NumericEval{"helpful", 0.0, 10.0, 7.0, Comparator::gte, std::nullopt},
  };
  f.provider.turns = {reply("a")};
  f.provider.judges = {verdict(false, "was rude"), verdict(12.0, "great")};
  auto result = f.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(f.provider.trace, (std::vector<std::string>{"turn", "judge:boolean:polite", "judge:numeric:helpful:0-10"}));
  const auto& evals = result->run.evals;
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_TRUE(evals[0].passed);
  EXPECT_EQ(evals[0].reason, "was rude");
  EXPECT_TRUE(evals[1].passed);
  EXPECT_EQ(render_eval_detail(evals[1].detail), "10 >= 7");  // clamped into the scale
  EXPECT_TRUE(result->run.passed);
}

TEST(RunCaseErrors, FirstErrorEndsTheRunUnchanged) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> script;
    std::string expected;
    std::vector<std::string> trace;
  };
  // Each row fails a different call, and the trace shows the run ended at the failing call with
  // the error passed through unchanged. A numeric verdict for a boolean eval is reported as a
  // judge provider error.
  const Case cases[] = {
      {"skill turn fails",
       [](Fixture& f) { f.provider.turns = {std::unexpected(provider_error("respond", "boom"))}; },
       "provider error (respond): boom",
       {"turn"}},
      {"done_when judge fails",
       [](Fixture& f) {
         f.test_case.user = persona("finished", 3);
         f.provider.turns = {reply("a")};
         f.provider.judges = {std::unexpected(provider_error("judge", "no verdict"))};
       },
       "provider error (judge): no verdict",
       {"turn", "judge:boolean:finished"}},
      {"simulated user fails",
       [](Fixture& f) {
         f.test_case.user = persona(std::nullopt, 3);
         f.provider.turns = {reply("a")};
         f.provider.users = {std::unexpected(provider_error("user", "gone"))};
       },
       "provider error (user): gone",
       {"turn", "user"}},
      {"second eval's judge fails",
       [](Fixture& f) {
         f.test_case.evals = {BooleanEval{"one", true, std::nullopt}, BooleanEval{"two", true, std::nullopt}};
         f.provider.turns = {reply("a")};
         f.provider.judges = {verdict(true), std::unexpected(provider_error("judge", "down"))};
       },
       "provider error (judge): down",
       {"turn", "judge:boolean:one", "judge:boolean:two"}},
      {"verdict of the wrong type",
       [](Fixture& f) {
         f.test_case.evals = {BooleanEval{"one", true, std::nullopt}};
         f.provider.turns = {reply("a")};
         f.provider.judges = {verdict(0.5)};
       },
       "provider error (judge): boolean eval received a numeric verdict",
       {"turn", "judge:boolean:one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(f);
    auto result = f.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(fmt_core_error(result.error()), c.expected);
    EXPECT_EQ(f.provider.trace, c.trace);
  }
}

// ---- streaming and stops -------------------------------------------------------------

TEST(RunCaseStreaming, EventsCarryTheirTurnAndAStopEndsTheRun) {
  // The stop comes at the third event, in turn 2, yet that turn still completes: its message keeps
  // all three events, usage sums both turns (1 + 2 = 3), and its mock call is named. The stopped
  // run fails without evals.
  Fixture f;
  f.test_case.user = persona("finished", 5);
  f.test_case.mocks = {deny_decl("no-shell", "Bash")};
  f.test_case.evals = {BooleanEval{"polite", true, std::nullopt}};
  AssistantTurn t1 = reply("a");
  t1.events = {call_event("Read", 0)};
  t1.usage = usage(1, {}, {});
  AssistantTurn t2 = reply("b");
  t2.events = {call_event("Bash", 0), call_event("Bash", 1), call_event("Write", 2)};
  t2.usage = usage(2, {}, {});
  t2.mock_calls = {recorded("Bash", Json{{"cmd", "ls"}}, "deny", 0)};
  f.provider.turns = {t1, t2};
  f.provider.judges = {verdict(false)};
  f.provider.users = {user_says("u")};
  RecordingSink recorder;
  recorder.stop_after = 3;  // the second event of turn 2
  auto result = f.run(recorder.sink());
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"greets|claude-code|m1|1|Read", "greets|claude-code|m1|2|Bash",
                                                     "greets|claude-code|m1|2|Bash"}));
  // No done_when check, no simulated user and no eval after the stop.
  EXPECT_EQ(f.provider.trace, (std::vector<std::string>{"stream", "judge:boolean:finished", "user", "stream"}));
  const CaseRun& run = result->run;
  EXPECT_TRUE(result->stopped);
  EXPECT_FALSE(run.passed);
  EXPECT_EQ(run.turns, 2u);
  EXPECT_TRUE(run.evals.empty());
  EXPECT_EQ(run.transcript.messages.back().events.size(), 3u);  // the turn as the provider returned it
  EXPECT_EQ(run.usage, usage(3, {}, {}));
  ASSERT_TRUE(run.mock_calls.has_value());
  EXPECT_EQ((*run.mock_calls)[0].mock, "no-shell");  // named even when stopped
}

TEST(RunCaseStreaming, BufferedSinkNeverStreams) {
  // With stream false the run takes the buffered path, and the sink is never called even though it
  // would have asked for a stop.
  Fixture f;
  AssistantTurn t = reply("a");
  t.events = {call_event("Read", 0)};
  f.provider.turns = {t};
  bool called = false;
  auto result = f.run(EventSink{[&](const RunEvent&) { return called = true; }, false});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(f.provider.trace, std::vector<std::string>{"turn"});
  EXPECT_FALSE(called);
}

// ---- the run loop -----------------------------------------------------------------------

class RunLoop : public ::testing::Test {
 protected:
  // Every test gets its own temporary directory; a failed create aborts the test before tmp_ is
  // used.
  void SetUp() override {
    auto dir = TempDir::create("runnertest");
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
  }

  // The front matter names the skill; the body "Body of {name}" comes back as the instructions a
  // skill turn receives.
  fs::path make_skill(const std::string& name) {
    const fs::path dir = tmp_->path() / name;
    fs::create_directories(dir);
    std::ofstream(dir / "SKILL.md") << "---\nname: " << name << "\ndescription: d\n---\nBody of " << name << "\n";
    return dir;
  }

  TestCase make_case(const std::string& name, fs::path skill) {
    TestCase c;
    c.name = name;
    c.skill = std::move(skill);
    c.input = "go";
    return c;
  }

  // One key per run in report order, for example "c1|a|x".
  std::vector<std::string> run_keys(const Report& report) {
    std::vector<std::string> keys;
    for (const auto& r : report.runs) keys.push_back(r.case_name + "|" + r.platform + "|" + r.model);
    return keys;
  }

  std::optional<TempDir> tmp_;
  ScriptedProvider provider;
  Config config = base_config();
};

TEST_F(RunLoop, CasesThenPlatformsThenModelsWithEachSkillLoadedOnce) {
  // Two cases times two platforms times two models make eight runs, each needing one scripted
  // reply.
  config.platforms = {"a", "b"};
  config.models = {"x", "y"};
  const fs::path s1 = make_skill("one"), s2 = make_skill("two");
  for (int i = 0; i < 8; ++i) provider.turns.push_back(reply("r"));
  // A second load of a skill would fail once its SKILL.md is gone.
  provider.before_turn = [&] {
    fs::remove(s1 / "SKILL.md");
    if (provider.trace.size() >= 4) fs::remove(s2 / "SKILL.md");
  };
  const std::vector<TestCase> cases = {make_case("c1", s1), make_case("c2", s2)};
  auto report = run_all_cases_buffered(RunContext{provider, config}, cases);
  ASSERT_TRUE(report.has_value()) << fmt_core_error(report.error());
  EXPECT_EQ(run_keys(*report),
            (std::vector<std::string>{"c1|a|x", "c1|a|y", "c1|b|x", "c1|b|y", "c2|a|x", "c2|a|y", "c2|b|x", "c2|b|y"}));
  // The last run belongs to c2, so the last turn saw c2's body.
  EXPECT_EQ(provider.skill_instructions, "Body of two");
  EXPECT_TRUE(report->passed);
  // Counts cases, not the eight runs.
  EXPECT_EQ(report->summary.cases, 2u);
}

TEST_F(RunLoop, StopEndsTheMatrixWithTheReportSoFar) {
  // The stop comes at the first event of the first run, so model y and case c2 never run, and the
  // missing skill is never loaded.
  config.models = {"x", "y"};
  AssistantTurn t = reply("r");
  t.events = {call_event("Bash", 0), call_event("Read", 1)};
  provider.turns = {t};
  // The second case's skill does not exist: loading it would fail.
  const std::vector<TestCase> cases = {make_case("c1", make_skill("one")), make_case("c2", tmp_->path() / "nope")};
  RecordingSink recorder;
  recorder.stop_after = 1;
  auto report = run_all_cases_streaming(RunContext{provider, config}, cases, recorder.sink().on_event);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(run_keys(*report), std::vector<std::string>{"c1|claude-code|x"});
  // A report holding a stopped run does not pass.
  EXPECT_FALSE(report->passed);
  EXPECT_EQ(recorder.seen.size(), 1u);
}

TEST_F(RunLoop, FirstErrorDiscardsEveryRun) {
  {
    // c2's skill directory does not exist, so loading it fails after c1's run succeeded, and that
    // run is lost with the report.
    SCOPED_TRACE("a skill that cannot be loaded");
    provider.turns = {reply("r")};
    const std::vector<TestCase> cases = {make_case("c1", make_skill("one")), make_case("c2", tmp_->path() / "nope")};
    auto report = run_all_cases_buffered(RunContext{provider, config}, cases);
    ASSERT_FALSE(report.has_value());
    EXPECT_NE(fmt_core_error(report.error()).find("SKILL.md"), std::string::npos);
  }
  {
    SCOPED_TRACE("an error in the last run");
    // The provider is reused across both blocks, so the trace is cleared and the turns refilled;
    // the second of the two runs fails.
    config.models = {"x", "y"};
    provider.trace.clear();
    provider.turns = {reply("r"), std::unexpected(provider_error("respond", "late"))};
    const std::vector<TestCase> cases = {make_case("c1", make_skill("one"))};
    auto report = run_all_cases_buffered(RunContext{provider, config}, cases);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(fmt_core_error(report.error()), "provider error (respond): late");
  }
}

TEST_F(RunLoop, NoCasesGiveAnEmptyReport) {
  // No cases give no runs, and an empty report does not pass.
  auto report = run_all_cases_buffered(RunContext{provider, config}, {});
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->runs.empty());
  EXPECT_FALSE(report->passed);
  EXPECT_TRUE(provider.trace.empty());
}

// ---- the NDJSON stream ------------------------------------------------------------------

// Ignores SIGPIPE while alive, as the program does, and restores it after.
class SigpipeIgnored {
 public:
  // While writing into a pipe whose reader has closed, the ignored SIGPIPE no longer ends the
  // process; the write fails with EPIPE instead.
  SigpipeIgnored() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, &old_);
  }
  // Restores the disposition saved by the constructor.
  ~SigpipeIgnored() { sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

using testing_support::Pipe;

TEST(RunStream, EventLineKeysAndForm) {
  // Only the kind and the index are set, and the expected line leaves the absent fields out.
  ToolEvent bare{"tool_result", std::nullopt, std::nullopt, std::nullopt, 3};
  const RunEvent e{"c1", "claude-code", "m1", bare, 2};
  EXPECT_EQ(
      json_compact(event_line_value(e)),
      R"({"case":"c1","event":{"index":3,"kind":"tool_result"},"model":"m1","platform":"claude-code","turn":2,"type":"event"})");
}

TEST_F(RunLoop, JsonStreamWritesEventsThenTheResultLine) {
  // One run with one event gives exactly two lines: the event line as it happens, then the result
  // line with the report.
  AssistantTurn t = reply("r");
  t.events = {ToolEvent{"tool_call", "Bash", Json{{"cmd", "ls"}}, std::nullopt, 0}};
  provider.turns = {t};
  const std::vector<TestCase> cases = {make_case("c1", make_skill("one"))};
  Pipe pipe;
  auto end = run_json_stream(RunContext{provider, config}, cases, pipe.out());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->failed);
  EXPECT_FALSE(end->lost_result);
  // The skill path depends on the temporary directory, so its quoted form is built at run time.
  const std::string skill = json_quote((tmp_->path() / "one").string());
  EXPECT_EQ(
      pipe.drain(),
      R"({"case":"c1","event":{"index":0,"input":{"cmd":"ls"},"kind":"tool_call","name":"Bash"},"model":"m1","platform":"claude-code","turn":1,"type":"event"})"
      "\n"
      R"({"report":{"passed":true,"runs":[{"case":"c1","evals":[],"model":"m1","passed":true,"platform":"claude-code","skill":)" +
          skill +
          R"(,"transcript":{"messages":[{"content":"go","role":"user"},{"content":"r","events":[{"index":0,"input":{"cmd":"ls"},"kind":"tool_call","name":"Bash"}],"role":"assistant"}]},"turns":1}],"summary":{"cases":1,"failed":0,"passed":1,"runs":1}},"type":"result"})"
          "\n");
}

TEST_F(RunLoop, JsonStreamErrorWritesNoResultLine) {
  // The first run writes its event line and the second run's turn fails; the error is returned and
  // no result line follows the one event line.
  config.models = {"x", "y"};
  AssistantTurn t = reply("r");
  t.events = {call_event("Bash", 0)};
  provider.turns = {t, std::unexpected(provider_error("respond", "down"))};
  const std::vector<TestCase> cases = {make_case("c1", make_skill("one"))};
  Pipe pipe;
  auto end = run_json_stream(RunContext{provider, config}, cases, pipe.out());
  ASSERT_FALSE(end.has_value());
  const std::string text = pipe.drain();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.find("\"type\":\"result\""), std::string::npos);
}

TEST_F(RunLoop, JsonStreamWhoseReaderClosedStopsAndFails) {
  // With the reader closed the first event line cannot be written, so the sink asks for a stop:
  // one attempt, one run, and the stopped report fails.
  SigpipeIgnored sigpipe;
  config.models = {"x", "y"};
  AssistantTurn t = reply("r");
  t.events = {call_event("Bash", 0), call_event("Read", 1)};
  provider.turns = {t};
  const std::vector<TestCase> cases = {make_case("c1", make_skill("one")), make_case("c2", make_skill("two"))};
  Pipe pipe;
  pipe.close_reader();
  int attempts = 0;
  // Count the line attempts through a sink wrapping the real writer.
  auto report = run_all_cases_streaming(RunContext{provider, config}, cases, [&](const RunEvent& e) {
    ++attempts;
    return write_stream_event(pipe.out(), e);
  });
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(report->runs.size(), 1u);
  EXPECT_FALSE(report->passed);

  // The whole stream: the result line's failure is ignored, and the report failed.
  provider.turns = {t};
  // Here the event line fails first, so the failed result line is ignored and only failed is
  // reported.
  auto end = run_json_stream(RunContext{provider, config}, cases, pipe.out());
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->failed);
  EXPECT_FALSE(end->lost_result);
}

// Without a failed event line the result line is the whole delivery: losing
// it is reported, whether the report passed or failed.
TEST_F(RunLoop, JsonStreamReportsALostResultLine) {
  // /dev/full fails every write with ENOSPC. The reply carries no events, so the result line is
  // the only write and its loss is reported.
  const std::vector<TestCase> cases = {make_case("c1", make_skill("one"))};
  for (const bool passed : {true, false}) {
    SCOPED_TRACE(passed);
    provider.turns = {reply("r")};
    // An empty model list gives no runs, which makes the report fail.
    config.models = passed ? std::vector<std::string>{"m1"} : std::vector<std::string>{};
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    auto end = run_json_stream(RunContext{provider, config}, cases, full);
    std::fclose(full);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->failed, !passed);
    ASSERT_TRUE(end->lost_result.has_value());
    EXPECT_EQ(end->lost_result->os_error, ENOSPC);
  }
}

}  // namespace
}  // namespace trovant
