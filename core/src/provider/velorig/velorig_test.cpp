/*
 * Checks the velorig provider from two sides. The first side is the argument vectors that
 * velorig_arguments and velorig_stream_arguments build. The second is whole calls made through the
 * fixture's fake runner, which is set up with reply, behaviour, spy_log and script. Each call test
 * then compares argv() and recorded() values and the returned turn, verdict or error. The cases
 * cover role and override merging, provider settings, buffered and streamed skill turns, the
 * simulated user and judge, runner and stream failures, and the argument checks that run before
 * any process starts.
 */
#include "provider/velorig/velorig.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "evals/judge.hpp"
#include "provider/velorig/velorig_test_util.hpp"

namespace trovant {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// Builds a message whose third member is left empty, so the cases only need to name a role and its
// text.
Message msg(Role role, std::string content) { return Message{role, std::move(content), {}}; }

// Returns a static placeholder when the error is not a provider failure, so a field expectation
// fails with a readable value instead of dereferencing null.
const CoreError::ProviderFailure& failure_of(const CoreError& error) {
  // Its provider text can never equal a real provider label such as "velorig", so a wrong error
  // kind always shows as a mismatch.
  static const CoreError::ProviderFailure none{"<not a provider failure>", std::nullopt, ""};
  const auto* f = error.provider_failure();
  return f ? *f : none;
}

// The argument vector after "run --compact --events --prompt-file -".
Args buffered(Args rest) {
  // The same five leading arguments that velorig_arguments always starts with, so each case lists
  // only what follows them.
  Args args{"run", "--compact", "--events", "--prompt-file", "-"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Gives every test a provider whose history directory is "/h". That is why the history flags in
// the expected lines read "--history-dir /h". The expectations also rely on 120 being the timeout
// this config leaves in place.
class VelorigTest : public velorig_test::FakeVelorigTest {
 protected:
  void SetUp() override {
    FakeVelorigTest::SetUp();
    VelorigConfig config;
    config.history_dir = "/h";
    provider_ = new_velorig_provider(config);
  }

  VelorigProvider provider_;
  // The first user message, "first question", feeds the history name. The last one, "follow up",
  // is the only text a resumed turn sends.
  const std::vector<Message> conversation_ = {msg(Role::user, "first question"), msg(Role::assistant, "a"),
                                              msg(Role::user, "follow up")};
  // The fields are name, path and instructions, as check_velorig_arguments reads them. "Be brief."
  // therefore appears after "--system".
  const SkillRef skill_{"demo", "/skills/demo", "Be brief."};
};

// ---- command lines ------------------------------------------------------------------

TEST_F(VelorigTest, BufferedCommandLines) {
  // Builds the role with its optional config path first and its argument list second.
  auto role = [](Args args, std::optional<std::string> config = std::nullopt) {
    return VelorigRoleConfig{std::move(config), std::move(args)};
  };
  auto overrides = [](std::optional<std::string> harness, std::optional<std::string> model,
                      std::optional<std::uint64_t> timeout) {
    return RoleOverrides{harness, model, timeout};
  };
  struct Case {
    const char* name;
    std::optional<VelorigRoleConfig> role;
    std::optional<RoleOverrides> overrides;
    std::string_view model;
    Args expected;
  };
  // Each case traces one branch of velorig_arguments. For example, the head
  // {"--model=x","--model","y","--timeout","5","--keep"} with a model override z works as follows.
  // "--model=x" is dropped alone because it holds '='. The bare "--model" also skips "y".
  // "--timeout 5" is kept because no timeout override is set. "--model z" is then appended, and
  // "--no-stream" stays first.
  const Case cases[] = {
      {"no role, empty model", {}, {}, "", buffered({"--no-stream", "--harness", "claude-code", "--timeout", "120"})},
      {"no role ignores overrides",
       {},
       overrides("codex", "m9", 5),
       "m1",
       buffered({"--no-stream", "--harness", "claude-code", "--timeout", "120", "--model", "m1"})},
      {"overridden harness with =, tail kept at the end", role({"--harness=codex", "--model", "m1", "--", "--verbose"}),
       overrides("claude-code", {}, {}), "ignored",
       buffered({"--no-stream", "--model", "m1", "--harness", "claude-code", "--", "--verbose"})},
      {"role's own --no-stream", role({"--no-stream", "--model", "m1"}), overrides({}, "m2", {}), "",
       buffered({"--no-stream", "--model", "m2"})},
      {"empty role args with config", role({}, "/c/velorig.toml"), overrides("h", "m", 30), "",
       buffered({"--no-stream", "--config", "/c/velorig.toml", "--harness", "h", "--model", "m", "--timeout", "30"})},
      {"bare flag drops its value, = form drops alone", role({"--model=x", "--model", "y", "--timeout", "5", "--keep"}),
       overrides({}, "z", {}), "", buffered({"--no-stream", "--timeout", "5", "--keep", "--model", "z"})},
      {"overridden flag right before --", role({"--harness", "--", "--flag"}), overrides("h2", {}, {}), "",
       buffered({"--no-stream", "--harness", "h2", "--", "--flag"})},
      {"empty override model drops and adds nothing", role({"--model", "m1", "--x"}), overrides({}, "", {}), "",
       buffered({"--no-stream", "--x"})},
      {"no overrides keep everything",
       role({"--timeout", "9", "--model", "m1"}),
       {},
       "m0",
       buffered({"--no-stream", "--timeout", "9", "--model", "m1"})},
      {"--no-stream=true and a late --no-stream do not count",
       role({"--no-stream=true", "--", "--no-stream"}),
       {},
       "",
       buffered({"--no-stream", "--no-stream=true", "--", "--no-stream"})},
  };
  // The request holds pointers into the case's role and overrides. These stay valid because cases
  // outlives the loop.
  for (const auto& c : cases) {
    VelorigRunRequest request;
    request.harness = "claude-code";
    request.model = c.model;
    request.role = c.role ? &*c.role : nullptr;
    request.overrides = c.overrides ? &*c.overrides : nullptr;
    EXPECT_EQ(velorig_arguments(provider_, request, nullptr), c.expected) << c.name;
  }

  // A request with a schema puts "--schema" after harness and timeout, and the call flags would
  // follow it. With none of those set, nothing else is added.
  VelorigRunRequest judge;
  judge.harness = "claude-code";
  judge.schema = "/tmp/s.json";
  EXPECT_EQ(velorig_arguments(provider_, judge, nullptr),
            buffered({"--no-stream", "--harness", "claude-code", "--timeout", "120", "--schema", "/tmp/s.json"}));

  // With rules, the written mock files carry both a rules path and a spy path. With nullptr, they
  // carry only the spy path. That is why the two vectors below differ by "--mock-rules".
  const Json rules = Json::parse(R"({"rules":[]})");
  auto with_rules = write_mock_files(&rules);
  auto spies_only = write_mock_files(nullptr);
  ASSERT_TRUE(with_rules && spies_only);
  VelorigRunRequest skill;
  skill.harness = "codex";
  skill.model = "m1";
  skill.system = "instructions";
  skill.resume = "sess";
  skill.history.emplace("/h", "name");
  // Fixes the order in which add_call_flags emits its flags: system, resume, the three history
  // arguments, then mock rules and spy file.
  EXPECT_EQ(velorig_arguments(provider_, skill, &*with_rules), buffered({"--no-stream",
                                                                         "--harness",
                                                                         "codex",
                                                                         "--timeout",
                                                                         "120",
                                                                         "--model",
                                                                         "m1",
                                                                         "--system",
                                                                         "instructions",
                                                                         "--resume",
                                                                         "sess",
                                                                         "--history",
                                                                         "--history-dir",
                                                                         "/h",
                                                                         "--history-name",
                                                                         "name",
                                                                         "--mock-rules",
                                                                         with_rules->rules_path->string(),
                                                                         "--spy-file",
                                                                         with_rules->spy_path.string()}));
  // An empty system string is still a set optional, so "--system" "" remains. Resetting resume and
  // history drops those flags entirely.
  skill.system = "";
  skill.resume.reset();
  skill.history.reset();
  EXPECT_EQ(velorig_arguments(provider_, skill, &*spies_only),
            buffered({"--no-stream", "--harness", "codex", "--timeout", "120", "--model", "m1", "--system", "",
                      "--spy-file", spies_only->spy_path.string()}));
}

TEST_F(VelorigTest, StreamCommandLine) {
  // Instructions are always passed to the stream command line, so "--system" appears even when
  // they are empty. An empty model adds no "--model", and without a history name no history flags
  // appear.
  EXPECT_EQ(velorig_stream_arguments(provider_, "goose", "", "", std::nullopt, std::nullopt, nullptr),
            (Args{"run", "--harness", "goose", "--stream", "--format", "json", "--events", "--timeout", "120",
                  "--prompt-file", "-", "--system", ""}));
  auto files = write_mock_files(nullptr);
  ASSERT_TRUE(files.has_value());
  // In the stream form the history directory comes from the provider, here "/h", not from the
  // request. Mock files without rules add only "--spy-file".
  EXPECT_EQ(velorig_stream_arguments(provider_, "goose", "m1", "Be brief.", "s1", "hist", &*files),
            (Args{"run",
                  "--harness",
                  "goose",
                  "--stream",
                  "--format",
                  "json",
                  "--events",
                  "--timeout",
                  "120",
                  "--prompt-file",
                  "-",
                  "--model",
                  "m1",
                  "--system",
                  "Be brief.",
                  "--resume",
                  "s1",
                  "--history",
                  "--history-dir",
                  "/h",
                  "--history-name",
                  "hist",
                  "--spy-file",
                  files->spy_path.string()}));
}

// ---- provider settings --------------------------------------------------------------

TEST_F(VelorigTest, ProviderFromConfig) {
  // No history directory is set in the config, so the provider takes it from this variable. When
  // the config names one ("relative/dir" below), that value is used as given.
  env_.set("TROVANT_HISTORY_DIR", "/state/hist");
  VelorigConfig config;
  config.bin = "/opt/velorig";
  config.judge_harness = "codex";
  config.timeout_secs = 7;
  config.history = false;
  config.judge = VelorigRoleConfig{"/j.toml", {"--a"}};
  config.role_overrides = {.judge = RoleOverrides{"h", {}, {}}, .simulated_user = RoleOverrides{{}, "m", {}}};
  VelorigProvider p = new_velorig_provider(config);
  EXPECT_EQ(p.bin, "/opt/velorig");
  EXPECT_EQ(p.judge_harness, "codex");
  EXPECT_EQ(p.timeout_secs, 7u);
  EXPECT_FALSE(p.history);
  EXPECT_EQ(p.history_dir, "/state/hist");
  EXPECT_EQ(p.judge_role, config.judge);
  // With no simulated_user role configured, the simulated user falls back to the judge's role.
  EXPECT_EQ(p.simulated_user_role, config.judge);
  EXPECT_EQ(p.role_overrides, config.role_overrides);

  config.simulated_user = VelorigRoleConfig{std::nullopt, {"--u"}};
  config.history_dir = "relative/dir";
  p = new_velorig_provider(config);
  EXPECT_EQ(p.simulated_user_role, config.simulated_user);
  EXPECT_EQ(p.history_dir, "relative/dir");

  // With neither role set, the simulated user has no role at all.
  config.judge.reset();
  config.simulated_user.reset();
  EXPECT_FALSE(new_velorig_provider(config).simulated_user_role.has_value());
}

// Matching is exact: a different case, a trailing space, the empty string and unlisted platforms
// are all refused.
TEST(VelorigResume, Platforms) {
  for (const char* p : {"claude-code", "codex", "copilot", "crush", "cursor", "goose", "opencode", "qwen"}) {
    EXPECT_TRUE(platform_supports_resume(p)) << p;
  }
  for (const char* p : {"Claude-Code", "claude-code ", "gemini", "", "aider"}) {
    EXPECT_FALSE(platform_supports_resume(p)) << p;
  }
  EXPECT_TRUE(new_velorig_provider(VelorigConfig{}).supports_resume("qwen"));
}

// ---- buffered skill turn ------------------------------------------------------------

TEST_F(VelorigTest, ResumedMockedSkillTurn) {
  // The rule allows Read. The spy log holds one matching call, and the reply has text padded with
  // whitespace, a session, usage, two events and a history file.
  const Json rules = Json::parse(R"({"rules":[{"action":"allow","match":{"tool":"Read"}}]})");
  spy_log("{\"event\":{\"tool_name\":\"Read\",\"tool_input\":{\"path\":\"a\"}},\"action\":\"allow\",\"rule\":0}\n");
  reply(R"({"results":[{"status":"ok","text":"\n\n  answer \n","session_id":"s2","usage":{"input_tokens":4},)"
        R"("events":[{"kind":"tool_call","name":"Read"},{"kind":"progress"}]}],"history_file":"/h/x.json"})");

  auto turn = provider_.respond_mocked("claude-code", "m1", skill_, conversation_, "sess-1", MockChannel{&rules});
  ASSERT_TRUE(turn.has_value()) << fmt_core_error(turn.error());

  const std::string dir = recorded("mockdir.path");
  // The history name combines the platform, the model, the first user message and history_hash of
  // that message.
  const std::string name = "trovant-claude-code-m1-first-question-" + history_hash("first question");
  EXPECT_EQ(argv(), buffered({"--no-stream", "--harness",    "claude-code",       "--timeout",  "120",
                              "--model",     "m1",           "--system",          "Be brief.",  "--resume",
                              "sess-1",      "--history",    "--history-dir",     "/h",         "--history-name",
                              name,          "--mock-rules", dir + "/rules.json", "--spy-file", dir + "/spy.jsonl"}));
  // A resumed turn sends only the last user message, not the replayed conversation.
  EXPECT_EQ(recorded("stdin"), "follow up");
  EXPECT_EQ(recorded("rules.seen"), R"({"rules":[{"action":"allow","match":{"tool":"Read"}}]})");
  // The fake runner saw the mock directory with mode 700 and only rules.json in it. Once the call
  // returns the directory no longer exists, because mock_files_for leaves the files owned by the
  // call.
  EXPECT_EQ(recorded("mockdir.mode"), "700\n");
  EXPECT_EQ(recorded("mockdir.list"), "rules.json\n");
  EXPECT_FALSE(std::filesystem::exists(dir));

  // The text is trimmed and the progress event is dropped, leaving only the tool call.
  EXPECT_EQ(turn->message, "answer");
  EXPECT_FALSE(turn->done);
  EXPECT_EQ(turn->session_id, "s2");
  EXPECT_EQ(turn->usage, (Usage{4, std::nullopt, std::nullopt}));
  ASSERT_EQ(turn->events.size(), 1u);
  EXPECT_EQ(turn->events[0].name, "Read");
  ASSERT_TRUE(turn->mock_calls.has_value());
  ASSERT_EQ(turn->mock_calls->size(), 1u);
  EXPECT_EQ((*turn->mock_calls)[0].tool, "Read");
  EXPECT_EQ((*turn->mock_calls)[0].rule, 0u);
  // The history command is built from the history name and the provider's history directory.
  EXPECT_EQ(turn->history_command, "velorig history show " + name + " --history-dir /h");
}

// History is turned off and there is no mock channel. The expectations below therefore lack
// history flags, a mock directory, mock calls and a history command.
TEST_F(VelorigTest, ReplayedSkillTurnWithoutHistoryOrMocks) {
  provider_.history = false;
  reply(R"({"results":[{"status":"ok","stdout":"plain\n"}],"history_file":"/h/x.json"})");
  const SkillRef bare{"", "/s", ""};
  auto turn = provider_.respond("codex", "", bare, conversation_, std::nullopt);
  ASSERT_TRUE(turn.has_value()) << fmt_core_error(turn.error());
  // The bare skill's empty instructions still travel as "--system" "".
  EXPECT_EQ(argv(), buffered({"--no-stream", "--harness", "codex", "--timeout", "120", "--system", ""}));
  // Without a session the prompt replays the whole conversation in order, followed by the
  // instruction to write only the next reply.
  EXPECT_EQ(recorded("stdin"),
            "Conversation so far (most recent last):\nUser: first question\nAssistant: a\nUser: follow up\n\n"
            "Write only the assistant's next reply, following your system instructions. Output the reply text and "
            "nothing else.");
  EXPECT_EQ(turn->message, "plain");
  EXPECT_FALSE(turn->mock_calls.has_value());
  EXPECT_FALSE(turn->history_command.has_value());
  EXPECT_FALSE(was_recorded("mockdir.path"));
}

TEST_F(VelorigTest, ResumedTurnWithoutUserMessageSendsNothing) {
  reply(R"({"results":[{"status":"ok","text":"ok"}]})");
  // The conversation holds only an assistant message, so the resumed turn has no user text to send
  // and stdin stays empty.
  auto turn = provider_.respond_mocked("codex", "", skill_, {msg(Role::assistant, "hello")}, "s", MockChannel{});
  ASSERT_TRUE(turn.has_value()) << fmt_core_error(turn.error());
  EXPECT_EQ(recorded("stdin"), "");
  // Spies only: the spy-log path is passed, no rules file; nothing recorded.
  EXPECT_EQ(recorded("mockdir.list"), "");
  EXPECT_THAT(argv(), ::testing::Not(::testing::Contains("--mock-rules")));
  ASSERT_TRUE(turn->mock_calls.has_value());
  // Spies only: mock_calls is present but empty, which tells it apart from the no-channel case
  // where it is absent.
  EXPECT_TRUE(turn->mock_calls->empty());
  // History on, but the runner reported no history file.
  EXPECT_FALSE(turn->history_command.has_value());
}

// ---- simulated user and judge -------------------------------------------------------

TEST_F(VelorigTest, SimulatedUserUsesTheJudgeRoleWithItsOwnOverrides) {
  // The judge role's head is "--harness codex --model=j", and its tail is "-- --tail". The
  // simulated user's own overrides set model and timeout. The judge's harness override must not
  // leak into this role.
  VelorigConfig config;
  config.judge = VelorigRoleConfig{"/j.toml", {"--harness", "codex", "--model=j", "--", "--tail"}};
  config.role_overrides = {.judge = RoleOverrides{"judge-h", {}, {}},
                           .simulated_user = RoleOverrides{{}, "user-m", 45}};
  provider_ = new_velorig_provider(config);
  reply(R"({"results":[{"status":"ok","text":"\n  I want a refund.  \n","usage":{"cost_usd":0.25}}]})");

  auto payload = provider_.user("ignored-model", "an angry customer", conversation_);
  ASSERT_TRUE(payload.has_value()) << fmt_core_error(payload.error());
  // "--harness codex" survives because harness is not overridden for this role. "--model=j" is
  // dropped and replaced by "--model user-m --timeout 45", and the tail comes last. The
  // "ignored-model" argument has no effect on the role path.
  EXPECT_EQ(argv(), buffered({"--no-stream", "--config", "/j.toml", "--harness", "codex", "--model", "user-m",
                              "--timeout", "45", "--", "--tail"}));
  EXPECT_EQ(recorded("stdin"), simulated_user_prompt("an angry customer", conversation_));
  EXPECT_EQ(payload->message, "I want a refund.");
  EXPECT_FALSE(payload->stop);
  EXPECT_EQ(payload->usage, (Usage{std::nullopt, std::nullopt, 0.25}));
}

TEST_F(VelorigTest, JudgeCall) {
  // The numeric judge asks for a value between 1 and 5. The reply's structured value 4 disagrees
  // with its text value 1 on purpose, to show which one is used.
  const JudgeRequest request{JudgeKind::numeric, "is it polite?", std::make_pair(1.0, 5.0)};
  reply(R"({"results":[{"status":"ok","structured":{"value":4,"reason":"mostly"},"schema_valid":true,)"
        R"("text":"{\"value\": 1, \"reason\": \"text\"}","usage":{"output_tokens":9}}]})");
  // The counter is read before the call so the schema file's name, which holds the pid and this
  // counter value, can be predicted.
  const std::uint64_t n = temp_name_counter.load();
  auto verdict = provider_.judge("jm", request, conversation_);
  ASSERT_TRUE(verdict.has_value()) << fmt_core_error(verdict.error());
  const std::string schema = (tmp() / fmt::format("trovant-schema-{}-{}.json", ::getpid(), n)).string();
  EXPECT_EQ(argv(), buffered({"--no-stream", "--harness", "claude-code", "--timeout", "120", "--model", "jm",
                              "--schema", schema}));
  EXPECT_EQ(recorded("schema.seen"), json_compact(verdict_schema(JudgeKind::numeric)));
  EXPECT_EQ(recorded("stdin"), judge_prompt(request, conversation_));
  EXPECT_EQ(verdict->value, JudgeValue{4.0});
  EXPECT_EQ(verdict->reason, "mostly");
  EXPECT_EQ(verdict->usage, (Usage{std::nullopt, 9, std::nullopt}));
  // The schema file is gone after the call.
  EXPECT_FALSE(std::filesystem::exists(schema));
}

// In each case the verdict must come from the text: when the schema check fails, when the
// structured value has the wrong type, or when there is no structured output at all. A missing
// reason then reads as empty.
TEST_F(VelorigTest, JudgeVerdictSources) {
  const JudgeRequest request{JudgeKind::boolean, "done?", std::nullopt};
  const struct {
    const char* name;
    const char* out;
    int code;
    bool value;
    const char* reason;
  } cases[] = {
      {"schema invalid: the text decides, exit code relaxed",
       R"({"results":[{"status":"ok","structured":{"value":true,"reason":"s"},"schema_valid":false,)"
       R"("text":"Verdict: {\"value\": false, \"reason\": \"t\"}"}]})",
       1, false, "t"},
      {"structured of the wrong type: the text decides",
       R"({"results":[{"status":"ok","structured":{"value":"yes"},"schema_valid":true,)"
       R"("text":"{\"value\": true, \"reason\": \"t\"}"}]})",
       0, true, "t"},
      {"no structured output", R"({"results":[{"status":"ok","stdout":"{\"value\": true}"}]})", 0, true, ""},
  };
  for (const auto& c : cases) {
    reply(c.out, "", c.code);
    auto verdict = provider_.judge("", request, conversation_);
    ASSERT_TRUE(verdict.has_value()) << c.name << ": " << fmt_core_error(verdict.error());
    EXPECT_EQ(verdict->value, JudgeValue{c.value}) << c.name;
    EXPECT_EQ(verdict->reason, c.reason) << c.name;
  }

  // Prose with no JSON verdict fails under the label "velorig:judge".
  reply(R"({"results":[{"status":"ok","text":"I think it is fine."}]})");
  auto unreadable = provider_.judge("", request, conversation_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(failure_of(unreadable.error()).provider, "velorig:judge");
  EXPECT_THAT(failure_of(unreadable.error()).message, StartsWith("judge did not return a usable JSON verdict"));

  // A failed runner still leaves no schema file (checked at tear-down).
  reply(R"({"results":[{"status":"failed","error":"harness crashed"}]})");
  auto failed = provider_.judge("", request, conversation_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failure_of(failed.error()).provider, "velorig:claude-code");
  EXPECT_EQ(failure_of(failed.error()).message, "harness run failed: harness crashed");
}

// Each of the three call forms must report the same unusable-temp-dir error before any argv is
// recorded. In the invoke code, for example, mock_files_for runs before the command line is built.
TEST_F(VelorigTest, UnusableTempDirIsToldAsThatBeforeTheRunnerStarts) {
  // A missing temporary directory, and one that is a file: no call can write
  // its temporary files, and the failure says so (never that velorig is missing).
  const auto file = rec() / "not-a-directory";
  velorig_test::write_file(file, "x");
  for (const auto& dir : {tmp() / "missing", file}) {
    SCOPED_TRACE(dir.string());
    env_.set("TMPDIR", dir.string());
    // A file in place of the directory gives ENOTDIR, and a missing directory gives ENOENT.
    const std::string expected = fmt_core_error(*unusable_temp_dir_error(dir == file ? ENOTDIR : ENOENT));
    EXPECT_THAT(expected, StartsWith("could not read " + dir.string() + ": the temporary directory (TMPDIR)"));
    auto verdict = provider_.judge("", JudgeRequest{JudgeKind::boolean, "c", std::nullopt}, conversation_);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(fmt_core_error(verdict.error()), expected);
    auto mocked = provider_.respond_mocked("claude-code", "", skill_, conversation_, std::nullopt, MockChannel{});
    ASSERT_FALSE(mocked.has_value());
    EXPECT_EQ(fmt_core_error(mocked.error()), expected);
    auto streamed = provider_.respond_streaming_mocked("claude-code", "", skill_, conversation_, std::nullopt,
                                                       MockChannel{}, [](const ToolEvent&) { return false; });
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(fmt_core_error(streamed.error()), expected);
  }
  EXPECT_FALSE(was_recorded("argv"));
}

// The mock directory takes counter value n. The judge's schema file uses n+1, so the next mock
// directory gets n+2.
TEST_F(VelorigTest, TempNamesShareOneCounter) {
  reply(R"({"results":[{"status":"ok","text":"{\"value\": true}"}]})");
  const std::uint64_t n = temp_name_counter.load();
  ASSERT_TRUE(provider_.respond_mocked("codex", "", skill_, conversation_, std::nullopt, MockChannel{}));
  const std::string first = recorded("mockdir.path");
  ASSERT_TRUE(provider_.judge("", JudgeRequest{JudgeKind::boolean, "c", std::nullopt}, conversation_));
  ASSERT_TRUE(provider_.respond_mocked("codex", "", skill_, conversation_, std::nullopt, MockChannel{}));
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(first, (tmp() / fmt::format("trovant-mocks-{}-{}", pid, n)).string());
  EXPECT_EQ(recorded("mockdir.path"), (tmp() / fmt::format("trovant-mocks-{}-{}", pid, n + 2)).string());
}

// ---- runner failures ----------------------------------------------------------------

TEST_F(VelorigTest, RunnerFailures) {
  const Json rules = Json::parse(R"({"rules":[]})");
  auto turn = [&] {
    return provider_.respond_mocked("claude-code", "", skill_, conversation_, std::nullopt, MockChannel{&rules});
  };

  // A failed result with a failure kind and exit code 1 keeps the kind. The message joins the exit
  // code and the runner's error.
  reply(R"({"results":[{"status":"failed","error":"rate limited","failure_kind":"rate_limit"}]})", "", 1);
  auto limited = turn();
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(failure_of(limited.error()).provider, "velorig:claude-code");
  EXPECT_EQ(failure_of(limited.error()).kind, ProviderErrorKind::rate_limit);
  EXPECT_EQ(failure_of(limited.error()).message, "velorig exited with exit code: 1; rate limited");

  // Empty stdout cannot be parsed. The trimmed stderr is appended to the parse error.
  reply("", "velorig: unknown harness\n", 2);
  auto empty = turn();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(failure_of(empty.error()).provider, "velorig");
  EXPECT_THAT(failure_of(empty.error()).message, StartsWith("could not parse velorig output: "));
  EXPECT_THAT(failure_of(empty.error()).message, ::testing::EndsWith("; stderr: velorig: unknown harness"));

  reply(R"({"results":[{"status":"ok","text":"partial")", "");
  auto partial = turn();
  ASSERT_FALSE(partial.has_value());
  EXPECT_THAT(failure_of(partial.error()).message, StartsWith("could not parse velorig output: "));

  // A flood of stderr neither stalls the call nor gets lost: its head is quoted.
  reply("");
  // A stderr of 1,000,000 bytes is quoted as its first 4096 bytes plus a count of the rest:
  // 1,000,000 − 4096 = 995,904.
  behaviour("head -c 1000000 /dev/zero | tr '\\0' x >&2\nexit 1\n");
  auto flood = turn();
  ASSERT_FALSE(flood.has_value());
  EXPECT_THAT(failure_of(flood.error()).message, StartsWith("could not parse velorig output: "));
  EXPECT_THAT(failure_of(flood.error()).message,
              ::testing::EndsWith("; stderr: " + std::string(4096, 'x') + " ... [995904 more bytes not shown]"));

  behaviour("");
  // An unreadable spy log fails the turn even though the runner reported success.
  spy_log("not a spy line\n");
  reply(R"({"results":[{"status":"ok","text":"fine"}]})");
  auto bad_spy = turn();
  ASSERT_FALSE(bad_spy.has_value());
  EXPECT_EQ(failure_of(bad_spy.error()).provider, "velorig");
  EXPECT_THAT(failure_of(bad_spy.error()).message, StartsWith("invalid spy-log line: "));
}

TEST_F(VelorigTest, MissingRunner) {
  // A binary that cannot be started gives the "is velorig installed and on PATH?" failure with no
  // error kind. The streamed form ends up in the same program_failure, because process_error
  // passes only collect and too_large failures on as stream errors.
  provider_.bin = "velorig-not-installed";
  auto turn = provider_.respond("claude-code", "", skill_, conversation_, std::nullopt);
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(failure_of(turn.error()).provider, "velorig");
  EXPECT_FALSE(failure_of(turn.error()).kind.has_value());
  EXPECT_EQ(failure_of(turn.error()).message,
            "could not run `velorig-not-installed`: No such file or directory (os error 2). Is velorig installed "
            "and on PATH?");

  auto streamed = provider_.respond_streaming_mocked("claude-code", "", skill_, conversation_, std::nullopt,
                                                     MockChannel{}, [](const ToolEvent&) { return false; });
  ASSERT_FALSE(streamed.has_value());
  EXPECT_THAT(failure_of(streamed.error()).message, StartsWith("could not run `velorig-not-installed`: "));
}

TEST_F(VelorigTest, ArgumentWithANulIsNamedBeforeTheRunnerStarts) {
  // The system would cut the argument at the NUL: the harness would test
  // another skill than the one on disk.
  const std::string nul("before\0after", 12);
  const SkillRef skill{"cut", "/skills/cut", nul};
  const std::string skill_message =
      "invalid test definition: skill `cut` cannot be handed to velorig: its instructions in "
      "`/skills/cut/SKILL.md` hold a NUL character, which no program argument can carry";
  // The error names the skill and its SKILL.md path, because the offending argument follows
  // "--system" and equals the skill's instructions.
  auto buffered = provider_.respond_mocked("claude-code", "", skill, conversation_, std::nullopt, MockChannel{});
  auto streamed = provider_.respond_streaming_mocked("claude-code", "", skill, conversation_, std::nullopt,
                                                     MockChannel{}, [](const ToolEvent&) { return false; });
  for (const auto& turn : {buffered, streamed}) {
    ASSERT_FALSE(turn.has_value());
    EXPECT_EQ(fmt_core_error(turn.error()), skill_message);
  }
  // A value from elsewhere, such as a session id the runner gave, by its flag.
  auto session = provider_.respond_mocked("claude-code", "", skill_, conversation_, nul, MockChannel{});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(fmt_core_error(session.error()),
            "invalid test definition: the velorig argument given to `--resume` holds a NUL character, which no "
            "program argument can carry");
  EXPECT_FALSE(was_recorded("argv"));
}

TEST_F(VelorigTest, ArgumentTooLongForTheSystemIsNamedBeforeTheRunnerStarts) {
  // The system refuses one argument of max_argument_size() bytes or more (its
  // NUL counted); the skill's instructions go as one, `--system`.
  const std::size_t limit = max_argument_size();
  // check_velorig_arguments passes any argument shorter than the limit. limit − 1 bytes fits,
  // while limit bytes is refused.
  const std::string fits(limit - 1, 'i'), too_long(limit, 'i');
  auto buffered = [&](const SkillRef& skill, Session session = std::nullopt) {
    return provider_.respond_mocked("claude-code", "", skill, conversation_, session, MockChannel{});
  };
  auto streamed = [&](const SkillRef& skill) {
    return provider_.respond_streaming_mocked("claude-code", "", skill, conversation_, std::nullopt, MockChannel{},
                                              [](const ToolEvent&) { return false; });
  };
  // The size and the limit are equal here, so the message shows the limit twice.
  const std::string skill_message = fmt::format(
      "invalid test definition: skill `big` is too large for velorig: its instructions are {} bytes, passed as "
      "one command-line argument, and the system takes at most {} bytes in one (its terminating NUL included)",
      limit, limit);
  const SkillRef big{"big", "/skills/big", too_long};
  for (auto turn : {buffered(big), streamed(big)}) {
    ASSERT_FALSE(turn.has_value());
    EXPECT_EQ(fmt_core_error(turn.error()), skill_message);
  }
  // A skill without a name is named by its path; any other argument by its flag.
  auto unnamed = buffered(SkillRef{"", "/skills/big", too_long});
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_THAT(fmt_core_error(unnamed.error()), HasSubstr("skill at `/skills/big` is too large for velorig"));
  auto session = buffered(skill_, too_long);
  ASSERT_FALSE(session.has_value());
  EXPECT_THAT(
      fmt_core_error(session.error()),
      StartsWith(fmt::format("invalid test definition: the velorig argument given to `--resume` is {} bytes", limit)));
  EXPECT_FALSE(was_recorded("argv"));

  // One byte less is passed.
  reply(R"({"results":[{"status":"ok","text":"fine"}]})");
  const SkillRef largest{"big", "/skills/big", fits};
  // The argument one byte under the limit reaches the runner unchanged.
  ASSERT_TRUE(buffered(largest).has_value());
  EXPECT_THAT(argv(), testing::Contains(fits));
}

TEST_F(VelorigTest, RunnerThatClosesItsInput) {
  // The script records its pid, closes its stdin and sleeps. Writing a 1 MiB prompt to it then
  // fails with a broken pipe.
  script("velorig-deaf", "echo $$ > \"$R/pid\"\nexec 0<&-\nsleep 30\n");
  provider_.bin = "velorig-deaf";
  const std::vector<Message> long_conversation = {msg(Role::user, std::string(1 << 20, 'q'))};
  const auto start = std::chrono::steady_clock::now();
  auto turn = provider_.respond_mocked("codex", "", skill_, long_conversation, std::nullopt, MockChannel{});
  // Finishing well under the script's 30 seconds shows the failure ended the runner rather than
  // waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(failure_of(turn.error()).message, "could not write prompt: Broken pipe (os error 32)");
  // Killed and reaped, not left running.
  const pid_t pid = std::stoi(recorded("pid"));
  // ESRCH from a zero signal means the process was reaped, not left running.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // One that answers "ok" and exits has not answered the prompt it never read,
  // buffered or streamed.
  script("velorig-deaf", R"(exec 0<&-
case " $* " in
  *' --stream '*) echo '{"type":"result","report":{"results":[{"status":"ok","text":"hi"}]}}' ;;
  *) echo '{"results":[{"status":"ok","text":"hi"}]}' ;;
esac
)");
  auto buffered = provider_.respond_mocked("codex", "", skill_, long_conversation, std::nullopt, MockChannel{});
  auto streamed = provider_.respond_streaming_mocked("codex", "", skill_, long_conversation, std::nullopt,
                                                     MockChannel{}, [](const ToolEvent&) { return false; });
  for (const auto* answered : {&buffered, &streamed}) {
    ASSERT_FALSE(answered->has_value()) << answered->value().message;
    EXPECT_EQ(failure_of(answered->error()).message, "could not write prompt: Broken pipe (os error 32)");
  }
}

// ---- streamed skill turn -------------------------------------------------------------

std::string event_line(std::string_view kind, std::string_view name) {
  // The doubled braces are fmt escapes for literal JSON braces.
  return fmt::format(R"({{"type":"event","event":{{"kind":"{}","name":"{}"}}}})", kind, name);
}

// Shell lines that print each line with printf.
std::string print_lines(const std::vector<std::string>& lines) {
  std::string out;
  // Each line is shell-quoted, so JSON and blank lines print exactly as given.
  for (const auto& l : lines) out += "printf '%s\\n' " + shell_quote(l) + "\n";
  return out;
}

TEST_F(VelorigTest, StreamedTurn) {
  const Json rules = Json::parse(R"({"rules":[]})");
  spy_log("{\"event\":{\"tool_name\":\"Bash\"},\"action\":\"allow\"}\n");
  const std::string long_output(20000, 'o');
  // The on_line callback skips each of these lines without complaint. The blank line is skipped.
  // The non-JSON text does not parse. A numeric type is not a string. "telemetry" is neither event
  // nor result. The thinking kind fails is_tool_event_kind. An event line without an event member
  // gives member() a null. An array is not an object.
  behaviour(print_lines({
                event_line("tool_call", "Bash"),
                "",
                "not json at all",
                R"({"type":1})",
                R"({"type":"telemetry","event":{"kind":"tool_call"}})",
                event_line("thinking", "hidden"),
                R"({"type":"event"})",
                R"(["type","event"])",
            }) +
            "printf '  %s  \\r\\n' " + shell_quote(event_line("tool_result", "Bash")) + "\n" +
            print_lines({
                fmt::format(R"({{"type":"event","event":{{"kind":"tool_result","name":"Long","output":"{}"}}}})",
                            long_output),
                R"({"type":"result","report":{"results":[{"status":"ok","text":" first "}]}})",
                R"({"type":"result","report":{"results":[{"status":"ok","text":"\n done \n","session_id":"s9",)"
                R"("usage":{"input_tokens":2}}],"history_file":"h"}})",
                R"({"type":"result","report":{"no_results":true}})",
            }) +
            "printf '%s' '{\"type\":\"event\",\"event\":{\"kind\":\"tool_call\",\"name\":\"Last\"}}'\n"
            "echo 'runner noise' >&2\nexit 3\n");

  std::vector<std::string> seen;
  auto turn = provider_.respond_streaming_mocked("goose", "m1", skill_, conversation_, std::nullopt,
                                                 MockChannel{&rules}, [&](const ToolEvent& e) {
                                                   seen.push_back(e.kind + ":" + e.name.value_or(""));
                                                   return false;
                                                 });
  ASSERT_TRUE(turn.has_value()) << fmt_core_error(turn.error());

  const std::string dir = recorded("mockdir.path");
  const std::string name = "trovant-goose-m1-first-question-" + history_hash("first question");
  EXPECT_EQ(argv(), (Args{"run",
                          "--harness",
                          "goose",
                          "--stream",
                          "--format",
                          "json",
                          "--events",
                          "--timeout",
                          "120",
                          "--prompt-file",
                          "-",
                          "--model",
                          "m1",
                          "--system",
                          "Be brief.",
                          "--history",
                          "--history-dir",
                          "/h",
                          "--history-name",
                          name,
                          "--mock-rules",
                          dir + "/rules.json",
                          "--spy-file",
                          dir + "/spy.jsonl"}));
  EXPECT_EQ(recorded("stdin"), replay_prompt(conversation_));
  // Only the four tool events reached the callback, in order, and the 20,000-byte output survived
  // whole.
  EXPECT_THAT(seen, ElementsAre("tool_call:Bash", "tool_result:Bash", "tool_result:Long", "tool_call:Last"));
  ASSERT_EQ(turn->events.size(), 4u);
  EXPECT_EQ(turn->events[2].output, long_output);
  EXPECT_EQ(turn->message, "done");
  EXPECT_EQ(turn->session_id, "s9");
  EXPECT_EQ(turn->usage, (Usage{2, std::nullopt, std::nullopt}));
  ASSERT_TRUE(turn->mock_calls.has_value());
  ASSERT_EQ(turn->mock_calls->size(), 1u);
  EXPECT_EQ((*turn->mock_calls)[0].tool, "Bash");
  EXPECT_EQ(turn->history_command, "velorig history show " + name + " --history-dir /h");
}

TEST_F(VelorigTest, StreamedEventsArriveWhileTheRunnerWorks) {
  // The runner waits for the callback's mark before it finishes: only events
  // handed over line by line let it answer "live".
  behaviour(print_lines({event_line("tool_call", "Read")}) +
            "i=0\nwhile [ ! -f \"$R/ack\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
            "if [ -f \"$R/ack\" ]; then t=live; else t=late; fi\n"
            "printf '{\"type\":\"result\",\"report\":{\"results\":[{\"status\":\"ok\",\"text\":\"%s\"}]}}\\n' $t\n"
            "exit 0\n");
  auto turn = provider_.respond_streaming("goose", "", skill_, conversation_, std::nullopt, [&](const ToolEvent&) {
    velorig_test::write_file(rec() / "ack", "");
    return false;
  });
  ASSERT_TRUE(turn.has_value()) << fmt_core_error(turn.error());
  EXPECT_EQ(turn->message, "live");
  EXPECT_FALSE(turn->mock_calls.has_value());
}

TEST_F(VelorigTest, StopKillsTheRunner) {
  spy_log("{\"event\":{\"tool_name\":\"Bash\"},\"action\":\"allow\"}\n");
  // The sequence is a call, an early result line, and three more events. The runner then sleeps 30
  // s, so the stop must end it.
  behaviour(
      print_lines({event_line("tool_call", "A"),
                   R"({"type":"result","report":{"results":[{"status":"ok","text":"early"}],"history_file":"h"}})",
                   event_line("tool_result", "A"), event_line("tool_call", "B"), event_line("tool_result", "B")}) +
      "exec sleep 30\n");
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  // The callback asks to stop on the third event. on_line then returns true, and the stopped turn
  // keeps only the three events seen so far.
  auto turn = provider_.respond_streaming_mocked("claude-code", "", skill_, conversation_, "s1", MockChannel{},
                                                 [&](const ToolEvent&) { return ++calls == 3; });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(turn.has_value()) << fmt_core_error(turn.error());
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(turn->events.size(), 3u);
  EXPECT_EQ(turn->events[2].name, "B");
  EXPECT_EQ(turn->message, "");
  // Even though a report and a spy log exist, the stop path skips stream_outcome and read_spy_log.
  // That leaves no message, session, usage, mock calls or history command.
  EXPECT_FALSE(turn->session_id || turn->usage || turn->mock_calls || turn->history_command);
  const pid_t pid = std::stoi(recorded("pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(VelorigTest, StreamFailures) {
  auto never_stop = [](const ToolEvent&) { return false; };
  auto run = [&] {
    return provider_.respond_streaming_mocked("opencode", "", skill_, conversation_, std::nullopt, MockChannel{},
                                              never_stop);
  };

  // A tool event followed by exit 1 with no result line fails as "no result". The stderr it quotes
  // is trimmed.
  behaviour(print_lines({event_line("tool_call", "A")}) + "echo ' model not found ' >&2\nexit 1\n");
  auto no_result = run();
  ASSERT_FALSE(no_result.has_value());
  EXPECT_EQ(failure_of(no_result.error()).provider, "velorig");
  EXPECT_EQ(failure_of(no_result.error()).message, "velorig stream produced no result; stderr: model not found");

  // The first result in the report has failed, so the turn fails with that result's kind and
  // error, even though a later result is ok.
  behaviour(print_lines({R"({"type":"result","report":{"results":[{"status":"failed","error":"e1",)"
                         R"("failure_kind":"model_not_found"},{"status":"ok","text":"t"}]}})"}) +
            "exit 0\n");
  auto failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failure_of(failed.error()).provider, "velorig:opencode");
  EXPECT_EQ(failure_of(failed.error()).kind, ProviderErrorKind::model_not_found);
  EXPECT_EQ(failure_of(failed.error()).message, "harness run failed: e1");

  // A line that is not UTF-8 ends the turn at once; the runner is killed.
  behaviour("printf '{\"type\":\"event\",\"event\":{\"kind\":\"tool_call\",\"name\":\"\\377\"}}\\n'\nexec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  auto not_utf8 = run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(failure_of(not_utf8.error()).provider, "velorig");
  EXPECT_EQ(failure_of(not_utf8.error()).message, "could not read stream: stream did not contain valid UTF-8");
  const pid_t pid = std::stoi(recorded("pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(VelorigTest, StreamWithoutEventLinesTakesTheReportEvents) {
  // With no event lines in the stream, the turn's events come from the report. The status entry is
  // dropped, leaving two.
  behaviour(
      print_lines({R"({"type":"result","report":{"results":[{"status":"ok","text":"t","events":[)"
                   R"({"kind":"tool_call","name":"X"},{"kind":"status"},{"kind":"tool_result","name":"X"}]}]}})"}) +
      "exit 0\n");
  int calls = 0;
  auto turn = provider_.respond_streaming("goose", "", skill_, conversation_, std::nullopt,
                                          [&](const ToolEvent&) { return ++calls > 0; });
  ASSERT_TRUE(turn.has_value()) << fmt_core_error(turn.error());
  // Report events never pass through on_line, so the callback is never called, and its wish to
  // stop never applies.
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(turn->events.size(), 2u);
  EXPECT_EQ(turn->events[1].kind, "tool_result");
}

}  // namespace
}  // namespace trovant
