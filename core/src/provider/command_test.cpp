/*
 * Checks the command provider against shell-script fakes placed first on PATH: requests byte for
 * byte, reply parsing, the exact wording of every failure, and children that misbehave. The
 * fixture's reply() writes the stdout, stderr and exit code that the generic fake replays, and
 * received() reads back the request it stored, so each test sets a reply before calling and reads
 * what was sent afterwards. Table tests loop over named cases and attach the name to every
 * assertion. DemoProviderTest runs the built demo provider end to end, with no fake on PATH.
 */
#include "provider/command.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/tempfiles.hpp"
#include "base/text.hpp"

namespace trovant {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A provider failure yields its bare message without the "provider error (op): " prefix; any other
// error is fully formatted.
std::string message_of(const CoreError& error) {
  const auto* failure = error.provider_failure();
  return failure ? failure->message : fmt_core_error(error);
}

// Fake provider commands are small shell scripts in a private directory that
// is put first on PATH. The generic one, `fake-provider`, records its argv and
// stdin and replays scripted stdout, stderr and exit code.
class CommandProviderTest : public ::testing::Test {
 protected:
  // Once for the whole suite, so that the early-close test gets EPIPE back instead of the test
  // process being killed.
  static void SetUpTestSuite() { ignore_sigpipe(); }

  // Each test gets a fresh directory, and PATH is restored in TearDown. When PATH is unset,
  // old_path_ stays empty and the new PATH ends in a bare ':'.
  void SetUp() override {
    auto d = TempDir::create("command-test");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", (dir().string() + ":" + old_path_).c_str(), 1);
    // Reads stdin completely before answering, so the whole request is written before the reply
    // appears.
    script("fake-provider",
           "cat > \"$D/stdin\"\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$D/argv\"\n"
           "cat \"$D/reply.out\"\n"
           "cat \"$D/reply.err\" >&2\n"
           "exit $(cat \"$D/reply.code\")\n");
    // The default is empty stdout with exit 0, so a test that sets no reply sees the "no output"
    // failure.
    reply("", "", 0);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  const std::filesystem::path& dir() const { return dir_->path(); }

  void script(const std::string& name, const std::string& body) {
    const auto path = dir() / name;
    // The directory is baked into every script as D, so a script finds its reply files and record
    // paths whatever its working directory is.
    write_file(path, "#!/bin/sh\nD='" + dir().string() + "'\n" + body);
    ::chmod(path.c_str(), 0700);
  }
  void reply(std::string_view out, std::string_view err = "", int code = 0) {
    write_file(dir() / "reply.out", out);
    write_file(dir() / "reply.err", err);
    write_file(dir() / "reply.code", std::to_string(code));
  }
  std::string received() const { return read_file(dir() / "stdin"); }

  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  CommandProvider provider(std::vector<std::string> argv = {"fake-provider"}) {
    auto p = new_command_provider(std::move(argv));
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }

  // Goes through respond_mocked so that the same helper covers calls both with and without a
  // channel.
  Result<AssistantTurn> respond(std::optional<MockChannel> mocks = std::nullopt) {
    return provider().respond_mocked("claude-code", "sonnet", skill_, messages_, std::nullopt, mocks);
  }

  SkillRef skill_{"greeter", "/skills/greeter", "Greet the user."};
  std::vector<Message> messages_{{Role::user, "Hello", {}}};

 private:
  std::optional<TempDir> dir_;
  std::string old_path_;
};

// ---- construction -----------------------------------------------------------------

TEST_F(CommandProviderTest, EmptyCommandIsAUsageError) {
  // Checks the full formatted text, including the invalid-definition prefix.
  auto p = new_command_provider({});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(fmt_core_error(p.error()), "invalid test definition: provider command is empty");
}

// `$HOME`, `*` and the empty argument arrive exactly as given, which shows no shell expands them.
// With no extra arguments, the loop in the script writes an empty argv file.
TEST_F(CommandProviderTest, ArgumentsPassedUnchangedWithoutAShell) {
  reply(R"({"message":"ok"})");
  auto one = provider({"fake-provider"}).respond("p", "m", skill_, messages_, std::nullopt);
  ASSERT_TRUE(one.has_value()) << fmt_core_error(one.error());
  EXPECT_EQ(read_file(dir() / "argv"), "");

  auto more =
      provider({"fake-provider", "two words", "$HOME", "*", ""}).respond("p", "m", skill_, messages_, std::nullopt);
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(read_file(dir() / "argv"), "two words\n$HOME\n*\n\n");
  EXPECT_FALSE(provider().supports_resume("claude-code"));
}

// ---- requests -----------------------------------------------------------------------

TEST(CommandRequestText, EachOpInProtocolOrder) {
  // Covers non-ASCII text, quotes and an embedded newline. The tool input's keys z, a come out as
  // a, z, because the generic Json value keeps its keys sorted.
  const std::vector<Message> conversation{
      {Role::user, "Grüß dich \"Bob\"\n", {}},
      {Role::assistant, "ok", {ToolEvent{"tool_call", "Bash", Json::parse(R"({"z":1,"a":[true]})"), std::nullopt, 2}}},
  };
  const std::string messages =
      R"([{"role":"user","content":"Grüß dich \"Bob\"\n"},)"
      R"({"role":"assistant","content":"ok","events":[{"kind":"tool_call","name":"Bash","input":{"a":[true],"z":1},"index":2}]}])";
  // Requests borrow their messages, so the empty list must outlive the table.
  const std::vector<Message> none;
  const SkillRef skill{"greeter", "/s/g", "Be kind."};
  // The rule's keys b and a likewise come out sorted in the expected mocks text.
  const Json rules = Json::parse(R"({"rules":[{"tool":"Bash","action":"deny","b":1,"a":2}]})");
  const JudgeRequest boolean{JudgeKind::boolean, "says `hi`", std::nullopt};
  const JudgeRequest numeric{JudgeKind::numeric, "warmth", std::pair{0.0, 10.0}};
  const JudgeRequest fractional{JudgeKind::numeric, "warmth", std::pair{-1.5, 2.25}};
  // An infinite bound is written as `"max":null`, while the finite lower bound keeps its fraction.
  const JudgeRequest unbounded{JudgeKind::numeric, "warmth", std::pair{0.5, std::numeric_limits<double>::infinity()}};

  const struct {
    const char* name;
    CommandRequest request;
    std::string expected;
  } cases[] = {
      {"respond", RespondCommandRequest{"claude-code", "", skill, conversation, std::nullopt, std::nullopt},
       R"({"op":"respond","platform":"claude-code","model":"","skill":{"name":"greeter","path":"/s/g","instructions":"Be kind."},"messages":)" +
           messages + "}"},
      {"respond with session and rules", RespondCommandRequest{"p", "m", skill, none, "sess-9", MockChannel{&rules}},
       R"({"op":"respond","platform":"p","model":"m","skill":{"name":"greeter","path":"/s/g","instructions":"Be kind."},"messages":[],"session":"sess-9","mocks":{"rules":{"rules":[{"a":2,"action":"deny","b":1,"tool":"Bash"}]}}})"},
      {"respond with spies only", RespondCommandRequest{"p", "m", skill, none, std::nullopt, MockChannel{}},
       R"({"op":"respond","platform":"p","model":"m","skill":{"name":"greeter","path":"/s/g","instructions":"Be kind."},"messages":[],"mocks":{"rules":null}})"},
      {"user", UserCommandRequest{"haiku", "a busy doctor", conversation},
       R"({"op":"user","model":"haiku","persona":"a busy doctor","messages":)" + messages + "}"},
      {"boolean judge", JudgeCommandRequest{"", boolean, none},
       R"({"op":"judge","model":"","kind":"boolean","criterion":"says `hi`","messages":[]})"},
      {"numeric judge", JudgeCommandRequest{"haiku", numeric, none},
       R"({"op":"judge","model":"haiku","kind":"numeric","criterion":"warmth","min":0.0,"max":10.0,"messages":[]})"},
      {"fractional scale", JudgeCommandRequest{"haiku", fractional, none},
       R"({"op":"judge","model":"haiku","kind":"numeric","criterion":"warmth","min":-1.5,"max":2.25,"messages":[]})"},
      {"non-finite bound", JudgeCommandRequest{"haiku", unbounded, none},
       R"({"op":"judge","model":"haiku","kind":"numeric","criterion":"warmth","min":0.5,"max":null,"messages":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_command_request(c.request), c.expected) << c.name;
  }
}

TEST_F(CommandProviderTest, RequestIsOneLineFollowedByOneLineFeed) {
  reply(R"({"message":"ok"})");
  // The embedded newline must come out escaped, so the count below sees only the terminating line
  // feed.
  messages_.push_back({Role::assistant, "line one\nline two", {}});
  auto r = provider().respond("claude-code", "sonnet", skill_, messages_, "sess-1");
  ASSERT_TRUE(r.has_value());
  const CommandRequest expected =
      RespondCommandRequest{"claude-code", "sonnet", skill_, messages_, "sess-1", std::nullopt};
  const std::string sent = received();
  EXPECT_EQ(sent, build_command_request(expected) + "\n");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), 1);
}

// MockChannel{} carries no rules, so it produces the one null the protocol writes.
TEST_F(CommandProviderTest, MocksBlockOnlyFromMockedCallsWithTheChannelOn) {
  reply(R"({"message":"ok","mock_calls":[]})");
  ASSERT_TRUE(respond(std::nullopt).has_value());
  EXPECT_THAT(received(), Not(HasSubstr("\"mocks\"")));
  ASSERT_TRUE(respond(MockChannel{}).has_value());
  EXPECT_THAT(received(), EndsWith(R"("mocks":{"rules":null}})"
                                   "\n"));
}

// ---- replies ---------------------------------------------------------------------------

TEST_F(CommandProviderTest, RespondReplyShapes) {
  // Each case replays one stdout and compares every field. history_command is never read from a
  // command reply, so it stays empty in every case.
  const struct {
    const char* name;
    const char* out;
    AssistantTurn expected;
  } cases[] = {
      {"everything",
       R"({"message":" hi ","done":true,"session_id":"s1","usage":{"input_tokens":3,"cost_usd":1},)"
       R"("events":[{"kind":"tool_result","output":"x"},{"kind":"thinking","index":4}],)"
       R"("mock_calls":[{"tool":"Bash","action":"deny","rule":0}]})",
       AssistantTurn{" hi ",
                     true,
                     "s1",
                     Usage{3, std::nullopt, 1.0},
                     {ToolEvent{"tool_result", std::nullopt, std::nullopt, "x", 0},
                      ToolEvent{"thinking", std::nullopt, std::nullopt, std::nullopt, 4}},
                     std::vector<MockCall>{MockCall{"Bash", std::nullopt, "deny", 0, std::nullopt}},
                     std::nullopt}},
      {"spread over lines with blanks around", "\n\n  {\n  \"message\": \"a\",\n  \"done\": false\n}\n\n  \n",
       AssistantTurn{"a"}},
      {"nulls read as absent", R"({"message":"","session_id":null,"usage":null,"events":null,"mock_calls":null})",
       AssistantTurn{""}},
      {"unknown keys passed over", R"({"extra":{"deep":[1,{"x":null}]},"message":"m","more":[[]]})",
       AssistantTurn{"m"}},
      {"mock calls kept without a channel", R"({"message":"m","mock_calls":[]})",
       AssistantTurn{"m", false, std::nullopt, std::nullopt, {}, std::vector<MockCall>{}, std::nullopt}},
  };
  for (const auto& c : cases) {
    reply(c.out);
    auto r = respond();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << fmt_core_error(r.error());
    EXPECT_EQ(r->message, c.expected.message) << c.name;
    EXPECT_EQ(r->done, c.expected.done) << c.name;
    EXPECT_EQ(r->session_id, c.expected.session_id) << c.name;
    EXPECT_EQ(r->usage, c.expected.usage) << c.name;
    EXPECT_EQ(r->events, c.expected.events) << c.name;
    EXPECT_EQ(r->mock_calls, c.expected.mock_calls) << c.name;
    EXPECT_FALSE(r->history_command.has_value()) << c.name;
  }
}

// Missing usage fields become nullopt. A usage given as the array [1,2,0.5] reads positionally as
// input tokens, output tokens and cost.
TEST_F(CommandProviderTest, UserAndJudgeReplyShapes) {
  reply(R"({"message":"","usage":{"output_tokens":2}})");
  auto u = provider().user("haiku", "persona", messages_);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->message, "");
  EXPECT_FALSE(u->stop);
  EXPECT_EQ(u->usage, (Usage{std::nullopt, 2, std::nullopt}));

  reply(R"({"message":" bye ","stop":true})");
  u = provider().user("haiku", "persona", messages_);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->message, " bye ");
  EXPECT_TRUE(u->stop);

  const JudgeRequest boolean{JudgeKind::boolean, "c", std::nullopt};
  reply(R"({"value":7})");
  auto j = provider().judge("haiku", boolean, messages_);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->value, JudgeValue(7.0));  // the kind is compared by the scoring, not here
  EXPECT_EQ(j->reason, "");

  reply(R"({"reason":"fits","value":false,"usage":[1,2,0.5]})");
  j = provider().judge("haiku", boolean, messages_);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->value, JudgeValue(false));
  EXPECT_EQ(j->reason, "fits");
  EXPECT_EQ(j->usage, (Usage{1, 2, 0.5}));
}

// Every failure of a call: the op's label, no failure class, the exact message.
TEST_F(CommandProviderTest, ReplyFailures) {
  // Notes on these cases: stderr is trimmed before it is quoted, and a nonzero exit fails even
  // when stdout holds a valid reply. The long cases show the 4096-byte cut, where 5000 trimmed
  // bytes leave "904 more" and 4097 leave "1 more". Nesting deeper than the reader allows fails at
  // the column the reader reports.
  const struct {
    const char* name;
    std::string out;
    std::string err;
    int code;
    std::string message;  // exact, or a prefix when `prefix`
    bool prefix = false;
  } cases[] = {
      {"exit 1 after a valid reply", R"({"message":"ok"})", "  something broke \n\n", 1,
       "provider exited with exit code: 1: something broke"},
      {"exit 1 with nothing on stderr", "", "", 1, "provider exited with exit code: 1: "},
      {"stderr is decoded lossily", "", "bad \xff byte", 4, "provider exited with exit code: 4: bad \uFFFD byte"},
      {"no output", "", "", 0, "provider produced no output (expected one JSON response object)"},
      {"white space only", " \n\t\u00A0\u3000\n", "", 0,
       "provider produced no output (expected one JSON response object)"},
      {"not JSON", "hello", "", 0,
       "provider response was not valid JSON for `respond`: expected value at line 1 column 1; got: hello", true},
      {"two objects", "{\"message\":\"a\"}\n{\"message\":\"b\"}\n", "", 0,
       "provider response was not valid JSON for `respond`: trailing characters at line 2 column 1; got: "
       "{\"message\":\"a\"}\n{\"message\":\"b\"}"},
      {"invalid UTF-8 shows replaced", "\xfe{}", "", 0, "provider response was not valid JSON for `respond`: ", true},
      {"a string", R"("hi")", "", 0,
       "provider response was not valid JSON for `respond`: invalid type: string \"hi\", expected struct "
       "RespondPayload",
       true},
      {"no message", R"({"done":true})", "", 0,
       "provider response was not valid JSON for `respond`: missing field `message`", true},
      {"message twice", R"({"message":"a","message":"b"})", "", 0,
       "provider response was not valid JSON for `respond`: duplicate field `message`", true},
      {"null done", R"({"message":"a","done":null})", "", 0,
       "provider response was not valid JSON for `respond`: invalid type: null, expected a boolean", true},
      {"event without kind", R"({"message":"a","events":[{"name":"Bash"}]})", "", 0,
       "provider response was not valid JSON for `respond`: missing field `kind`", true},
      {"mock call without action", R"({"message":"a","mock_calls":[{"tool":"Bash"}]})", "", 0,
       "provider response was not valid JSON for `respond`: missing field `action`", true},
      {"too deep", std::string(5000, '[') + std::string(5000, ']'), "", 0,
       "provider response was not valid JSON for `respond`: recursion limit exceeded at line 1 column 129", true},
      // Quoted output is trimmed first, then cut.
      {"long output quotes its head", "\n " + std::string(5000, 'h') + " \n", "", 0,
       "provider response was not valid JSON for `respond`: expected value at line 1 column 1; got: " +
           std::string(4096, 'h') + " ... [904 more bytes not shown]"},
      {"long stderr quotes its head", "", "\n" + std::string(4097, 'e') + "\n", 3,
       "provider exited with exit code: 3: " + std::string(4096, 'e') + " ... [1 more bytes not shown]"},
  };
  for (const auto& c : cases) {
    reply(c.out, c.err, c.code);
    auto r = respond();
    ASSERT_FALSE(r.has_value()) << c.name;
    const auto* f = r.error().provider_failure();
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->provider, "respond") << c.name;
    EXPECT_FALSE(f->kind.has_value()) << c.name;
    if (c.prefix) {
      EXPECT_THAT(f->message, StartsWith(c.message)) << c.name;
    } else {
      EXPECT_EQ(f->message, c.message) << c.name;
    }
  }
  // The invalid byte shows up as U+FFFD in the quoted reply.
  reply("\xfe{}");
  EXPECT_THAT(message_of(respond().error()), EndsWith("; got: \uFFFD{}"));
  // The reader's own description quotes the reply too, and is cut alike.
  reply("\"" + std::string(1 << 20, 's') + "\"");
  EXPECT_LT(message_of(respond().error()).size(), 2 * kExcerptLimit + 200);
}

// The op label and the "for `op`" wording follow the called op, not respond.
TEST_F(CommandProviderTest, UserAndJudgeFailuresCarryTheirOp) {
  const JudgeRequest numeric{JudgeKind::numeric, "c", std::pair{0.0, 10.0}};
  reply(R"({"message":"m","stop":null})");
  auto u = provider().user("m", "p", messages_);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().provider_failure()->provider, "user");
  EXPECT_THAT(u.error().provider_failure()->message,
              StartsWith("provider response was not valid JSON for `user`: invalid type: null, expected a boolean"));

  reply(R"({"value":"yes"})");
  auto j = provider().judge("m", numeric, messages_);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().provider_failure()->provider, "judge");
  EXPECT_THAT(j.error().provider_failure()->message,
              StartsWith("provider response was not valid JSON for `judge`: data did not match any variant of "
                         "untagged enum JudgeValue"));

  // A bare number where an object is expected fails the record type check.
  reply("7");
  j = provider().judge("m", numeric, messages_);
  ASSERT_FALSE(j.has_value());
  EXPECT_THAT(message_of(j.error()), HasSubstr("invalid type: integer `7`, expected struct JudgePayload"));

  reply(R"({"value":true,"reason":null})");
  j = provider().judge("m", numeric, messages_);
  ASSERT_FALSE(j.has_value());
  EXPECT_THAT(message_of(j.error()), HasSubstr("invalid type: null, expected a string"));

  // The full formatted error puts the op in parentheses ahead of the exit text.
  reply("", "", 2);
  u = provider().user("m", "p", messages_);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(fmt_core_error(u.error()), "provider error (user): provider exited with exit code: 2: ");
}

// A missing list and a null list are refused alike, while an empty list passes with a channel that
// has rules.
TEST_F(CommandProviderTest, IgnoredMocksBlockFails) {
  const char* const ignored =
      "the provider ignored the request's `mocks` block (no `mock_calls` in its response); it does not support "
      "tool mocking/spying";
  const Json rules = Json::parse(R"({"rules":[]})");
  for (const char* out : {R"({"message":"m"})", R"({"message":"m","mock_calls":null})"}) {
    reply(out);
    auto r = respond(MockChannel{&rules});
    ASSERT_FALSE(r.has_value()) << out;
    EXPECT_EQ(fmt_core_error(r.error()), std::string("provider error (respond): ") + ignored);
  }
  reply(R"({"message":"m","mock_calls":[]})");
  auto r = respond(MockChannel{&rules});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->mock_calls, std::vector<MockCall>{});
}

TEST_F(CommandProviderTest, StreamingReplaysEventsAfterTheReply) {
  reply(R"({"message":"m","mock_calls":[],"events":[)"
        R"({"kind":"tool_call","index":0},{"kind":"tool_result","index":1},{"kind":"x","index":2},)"
        R"({"kind":"tool_call","index":3},{"kind":"tool_result","index":4}]})");
  std::vector<std::uint64_t> seen;
  // Returning true after the second event stops the replay, yet the turn still holds all five
  // events.
  auto r = provider().respond_streaming_mocked("p", "m", skill_, messages_, std::nullopt, MockChannel{},
                                               [&](const ToolEvent& e) {
                                                 seen.push_back(e.index);
                                                 return seen.size() == 2;
                                               });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(r->events.size(), 5u);

  seen.clear();
  // The plain streaming call sends no mocks block and passes every event to the callback.
  auto plain = provider().respond_streaming("p", "m", skill_, messages_, std::nullopt, [&](const ToolEvent& e) {
    seen.push_back(e.index);
    return false;
  });
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_THAT(received(), Not(HasSubstr("\"mocks\"")));

  // When the call fails, the callback is never run.
  reply("", "", 1);
  int calls = 0;
  auto failed = provider().respond_streaming_mocked("p", "m", skill_, messages_, std::nullopt, std::nullopt,
                                                    [&](const ToolEvent&) { return ++calls, false; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(calls, 0);
}

// ---- misbehaving commands: an error of the call, no crash, no child left -----------

TEST_F(CommandProviderTest, CommandNotInstalled) {
  // Both a name that is not on PATH and an empty program name are reported as ENOENT.
  for (const char* program : {"trovant-no-such-provider", ""}) {
    auto r = provider({program}).judge("m", JudgeRequest{}, messages_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_core_error(r.error()),
              fmt::format("provider error (judge): could not run provider `{}`: {}. Is it installed and on PATH?",
                          program, os_error_text(ENOENT)));
  }
  script("not-executable", "");
  ::chmod((dir() / "not-executable").c_str(), 0600);
  auto r = provider({(dir() / "not-executable").string()}).user("m", "p", messages_);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(message_of(r.error()), HasSubstr(os_error_text(EACCES)));
}

TEST_F(CommandProviderTest, CommandClosingItsInputEarlyIsAWriteError) {
  // The command closes stdin at once and would then run for a minute; the
  // request is far larger than a pipe holds, so the write must fail.
  script("closes-input", "echo $$ > \"$D/pid\"\nexec 0<&-\nexec sleep 60\n");
  // A 2 MiB request is far larger than a pipe buffer holds, so the write blocks until the child
  // closes its stdin and then fails with EPIPE.
  messages_.push_back({Role::assistant, std::string(2 << 20, 'x'), {}});
  const auto start = std::chrono::steady_clock::now();
  auto r = provider({"closes-input"}).respond("p", "m", skill_, messages_, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_core_error(r.error()), "provider error (respond): could not write request: " + os_error_text(EPIPE));
  // Well under the 60-second sleep, which shows the child was ended rather than waited for.
  // kill(pid, 0) failing with ESRCH shows that it was also reaped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  const pid_t pid = std::stoi(read_file(dir() / "pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(CommandProviderTest, MegabytesOnStderr) {
  // Written before the request is read: only draining both pipes together gets through.
  script("chatty",
         "head -c 6000000 /dev/zero | tr '\\0' e >&2\n"
         "cat > /dev/null\n"
         "echo '{\"message\":\"fine\"}'\n"
         "exit $(cat \"$D/reply.code\")\n");
  // A 1 MiB request plus 6,000,000 bytes of stderr written before any input is read: reading the
  // pipes one after the other would deadlock.
  messages_.push_back({Role::assistant, std::string(1 << 20, 'y'), {}});
  auto ok = provider({"chatty"}).respond("p", "m", skill_, messages_, std::nullopt);
  ASSERT_TRUE(ok.has_value()) << fmt_core_error(ok.error());
  EXPECT_EQ(ok->message, "fine");

  // Only the exit code changes here, because the script reads it from the reply file.
  reply("", "", 5);
  auto failed = provider({"chatty"}).respond("p", "m", skill_, messages_, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  const std::string message = message_of(failed.error());
  // 6000000 minus the 4096 bytes shown leaves 5995904 not shown.
  EXPECT_EQ(message,
            "provider exited with exit code: 5: " + std::string(4096, 'e') + " ... [5995904 more bytes not shown]");
}

TEST_F(CommandProviderTest, KilledBySignal) {
  // The script reads its input first, so the failure comes from the signal and not from the write.
  script("dies", "cat > /dev/null\nkill -9 $$\n");
  auto r = provider({"dies"}).respond("p", "m", skill_, messages_, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(message_of(r.error()), "provider exited with signal: 9 (SIGKILL): ");
}

TEST_F(CommandProviderTest, LargeReplyPasses) {
  const std::string big(3 << 20, 'z');
  // A 3 MiB message together with 1 MiB of stderr still succeeds when the exit status is 0.
  reply(R"({"message":")" + big + R"("})", std::string(1 << 20, 'w'));
  auto r = respond();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message.size(), big.size());
}

// ---- the demo provider, end to end ------------------------------------------------------

class DemoProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ignore_sigpipe(); }
  CommandProvider demo() {
    // TROVANT_BINARY_DIR comes from the build, so the demo runs without any PATH change.
    auto p = new_command_provider({std::string(TROVANT_BINARY_DIR) + "/trovant-fake-provider"});
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
};

// The demo answers with the text after "fake-reply:" in the instructions and returns no events,
// usage or mock calls; without such a line its reply contains "not a model".
TEST_F(DemoProviderTest, RespondsWithTheFakeReplyLine) {
  const std::string instructions =
      "# Example greeter\n\nGreet the user.\n\n<!-- Offline demo only: trovant-fake-provider replies with this "
      "line so you can\n     try `trovant run` without a real provider. A real model ignores it.\n     "
      "fake-reply: Hello, Dr. Marlow! Your appointment is confirmed. -->";
  const std::vector<Message> messages{{Role::user, "Greet Dr. Marlow.", {}}};
  auto r = demo().respond("claude-code", "sonnet", SkillRef{"example", "/s", instructions}, messages, std::nullopt);
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  EXPECT_EQ(r->message, "Hello, Dr. Marlow! Your appointment is confirmed.");
  EXPECT_FALSE(r->done);
  EXPECT_TRUE(r->events.empty());
  EXPECT_FALSE(r->mock_calls.has_value());
  EXPECT_FALSE(r->usage.has_value());

  auto plain = demo().respond("claude-code", "sonnet", SkillRef{"x", "/s", "Be brief."}, messages, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_THAT(plain->message, HasSubstr("not a model"));
}

// With either channel form, the demo reports an empty list, which passes the ignored-mocks check.
TEST_F(DemoProviderTest, ReportsNoCallsWhenTheChannelIsOn) {
  const Json rules = Json::parse(R"({"rules":[{"action":"deny"}]})");
  for (MockChannel channel : {MockChannel{}, MockChannel{&rules}}) {
    auto r = demo().respond_mocked("claude-code", "", SkillRef{}, {}, std::nullopt, channel);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_EQ(r->mock_calls, std::vector<MockCall>{});
  }
}

// The demo user always asks to stop, with a non-empty message.
TEST_F(DemoProviderTest, UserEndsTheConversation) {
  auto r = demo().user("", "a patient", {{Role::user, "hi", {}}, {Role::assistant, "hello", {}}});
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  EXPECT_TRUE(r->stop);
  EXPECT_FALSE(r->message.empty());
}

// Per these cases: a boolean is true only when every backquoted term of the criterion appears in
// the last assistant message, and true when there are none. A numeric judge gives the scale's max
// for an answered conversation and its min for a blank reply.
TEST_F(DemoProviderTest, JudgesByItsDemoRule) {
  const std::vector<Message> greeted{
      {Role::user, "Greet `Dr. Marlow`", {}},
      {Role::assistant, "Hello, Dr. Marlow!", {}},
      {Role::user, "thanks", {}},
  };
  const std::vector<Message> unanswered{{Role::user, "hi", {}}, {Role::assistant, " \n", {}}};
  const struct {
    const char* name;
    JudgeRequest request;
    const std::vector<Message>* messages;
    JudgeValue expected;
  } cases[] = {
      {"every term present", {JudgeKind::boolean, "greets `Dr. Marlow` by `Marlow`", std::nullopt}, &greeted, true},
      {"a term missing", {JudgeKind::boolean, "greets `Dr. Marlow` and `Ms. Lee`", std::nullopt}, &greeted, false},
      {"terms are looked for in the last assistant message only",
       {JudgeKind::boolean, "mentions `thanks`", std::nullopt},
       &greeted,
       false},
      {"no terms", {JudgeKind::boolean, "is polite", std::nullopt}, &greeted, true},
      {"numeric, answered", {JudgeKind::numeric, "warmth", std::pair{0.0, 10.0}}, &greeted, 10.0},
      {"numeric, blank reply", {JudgeKind::numeric, "warmth", std::pair{1.0, 5.0}}, &unanswered, 1.0},
  };
  for (const auto& c : cases) {
    auto r = demo().judge("haiku", c.request, *c.messages);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << fmt_core_error(r.error());
    EXPECT_EQ(r->value, c.expected) << c.name;
    EXPECT_THAT(r->reason, HasSubstr("demo rule")) << c.name;
  }
}

}  // namespace
}  // namespace trovant
