/*
 * Tests the API judge provider, mostly against `fake-curl`, a shell script placed first on PATH.
 * For each call it records its arguments, a copy of the configuration file and that file's mode,
 * and its standard input, all numbered from 1, then replays a scripted reply. TMPDIR points at a
 * private directory, so TearDown can check that no temporary file outlives a call and that no argv
 * holds the key. A replaced pause function records the retry delays instead of sleeping. Later
 * tests fork a child to check signal cleanup, then run the real curl against a loopback HTTP stub
 * served from a second thread.
 */
#include "provider/api_judge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/signals.hpp"
#include "base/tempfiles.hpp"
#include "base/text.hpp"
#include "evals/judge.hpp"

namespace trovant {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The fixture sets this variable and config() names it as api_key_env, so most tests never touch
// the vendors' default variables.
constexpr const char* kKeyVar = "TROVANT_API_JUDGE_TEST_KEY";
// The key holds both a double quote and a backslash, so escaping shows in the config text and
// redaction must match escaped spellings; every "sk-test" or "sk-" absence check below relies on
// this prefix.
constexpr const char* kKey = "sk-test-\"quoted\\key\"";

// A missing file gives an empty string, because the failed stream copies nothing; calls() relies
// on this to read zero before curl has run.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates, so rewriting a reply replaces the whole previous script entry rather than appending
// to it.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Splits on line feeds and drops them; a trailing line feed adds no empty last element, which
// keeps argv(n) at exactly one entry per argument.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Returns a sentinel instead of dereferencing null, so an error of another kind fails the
// assertions on message or kind readably rather than crashing the test.
const CoreError::ProviderFailure& failure(const CoreError& error) {
  static const CoreError::ProviderFailure none{"<not a provider failure>", std::nullopt, ""};
  const auto* f = error.provider_failure();
  return f ? *f : none;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is read before the new one is set; nullopt means unset, so the destructor also
  // unsets a variable that was absent before.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // setenv with overwrite 1 replaces any value, including one set by an enclosing ScopedEnv for
  // the same name.
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The test's own private directory. Not a TempDir: a forked child that gets a
// signal removes every TempDir registered in its memory, this one included.
class ScratchDir {
 public:
  // mkdtemp rewrites the XXXXXX suffix in place; on failure path_ stays empty, which SetUp asserts
  // against before using the directory.
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "api-judge-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The wrapped provider: records which operation was called with what, and
// answers from a script.
class FakeInner final : public ProviderBackend {
 public:
  // One line per delegated call, with its arguments formatted in, so ElementsAre checks both the
  // order of calls and what was forwarded.
  std::vector<std::string> calls;
  AssistantTurn turn;

  Result<AssistantTurn> respond(std::string_view platform, std::string_view model, const SkillRef& skill,
                                Messages messages, Session session) override {
    // An absent session prints as "-", and the message count shows that the whole conversation was
    // passed.
    calls.push_back(
        fmt::format("respond {} {} {} {} {}", platform, model, skill.name, messages.size(), session.value_or("-")));
    return turn;
  }
  Result<AssistantTurn> respond_mocked(std::string_view platform, std::string_view model, const SkillRef& skill,
                                       Messages messages, Session session, std::optional<MockChannel> mocks) override {
    // "rules" means the channel carries a rules pointer, "spy" an empty channel, "off" no channel
    // at all.
    calls.push_back(fmt::format("respond_mocked {} {} {} {} {} {}", platform, model, skill.name, messages.size(),
                                session.value_or("-"), mocks ? (mocks->rules ? "rules" : "spy") : "off"));
    return turn;
  }
  Result<AssistantTurn> respond_streaming_mocked(std::string_view platform, std::string_view model,
                                                 const SkillRef& skill, Messages messages, Session session,
                                                 std::optional<MockChannel> mocks,
                                                 const ToolEventCallback& on_event) override {
    calls.push_back(fmt::format("respond_streaming_mocked {} {} {} {} {} {}", platform, model, skill.name,
                                messages.size(), session.value_or("-"), mocks ? "on" : "off"));
    // Replays every scripted event and ignores the callback's answer, so the streaming test's
    // counter reaches the full event count of 2.
    for (const auto& e : turn.events) on_event(e);
    return turn;
  }
  // user and judge answer "inner", so a judge-side call that wrongly reached the wrapped provider
  // would show; the tests expect calls to stay empty.
  Result<UserPayload> user(std::string_view, std::string_view, Messages) override {
    calls.push_back("user");
    return UserPayload{"inner", false, std::nullopt};
  }
  Result<JudgePayload> judge(std::string_view, const JudgeRequest&, Messages) override {
    calls.push_back("judge");
    return JudgePayload{true, "inner", std::nullopt};
  }
  // Only "resumable" is resumable, so the two delegation checks tell a forwarded answer from a
  // constant.
  bool supports_resume(std::string_view platform) const override { return platform == "resumable"; }
};

// A scripted reply of the fake curl: standard output, standard error, exit code.
struct CurlReply {
  std::string out;
  std::string err;
  // Zero is success for curl; a nonzero code makes attempt read standard error and ignore standard
  // output.
  int code = 0;
};

// The text goes through json_quote, so any text, the key's quote included, becomes a valid record;
// the default usage reads back as Usage{10, 2}.
std::string anthropic_text(std::string_view text, std::string_view usage = R"({"input_tokens":10,"output_tokens":2})") {
  return fmt::format(R"({{"type":"message","content":[{{"type":"text","text":{}}}],"usage":{}}})", json_quote(text),
                     usage);
}
// Type and message are inserted unescaped, so callers pass text that is already valid inside a
// JSON string, such as the key in its escaped spelling.
std::string anthropic_error(std::string_view type, std::string_view message) {
  return fmt::format(R"({{"type":"error","error":{{"type":"{}","message":"{}"}}}})", type, message);
}
// Usage is fixed at 5 prompt and 1 completion tokens, which several tests expect as Usage{5, 1}.
std::string openai_text(std::string_view text) {
  return fmt::format(R"({{"choices":[{{"message":{{"role":"assistant","content":{}}}}}],)"
                     R"("usage":{{"prompt_tokens":5,"completion_tokens":1}}}})",
                     json_quote(text));
}
std::string openai_error(std::string_view type, std::string_view message) {
  return fmt::format(R"({{"error":{{"message":"{}","type":"{}","param":null,"code":null}}}})", message, type);
}

// A private directory first on PATH holds `fake-curl`, which records its argv,
// a copy and the mode of the configuration file as it was at call time, and
// its stdin, per call (numbered from 1), and replays reply.N (or reply). TMPDIR
// points at a private directory, so every temporary file can be accounted for.
class ApiJudgeTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a curl that closes its standard input makes the body write fail with
  // EPIPE instead of killing the test process; the deaf-curl test depends on this.
  static void SetUpTestSuite() { ignore_sigpipe(); }

  void SetUp() override {
    // Each test gets a fresh scratch directory; an empty path means mkdtemp failed and nothing
    // below could work.
    dir_.emplace();
    ASSERT_FALSE(dir().empty());
    fs::create_directory(tmp());
    // Prepending the scratch directory makes the bare name "fake-curl" resolve there; the empty
    // fallback covers an unset PATH.
    path_.emplace("PATH", dir().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    // write_temp_file creates the config under TMPDIR, so every file an attempt makes lands in
    // tmp(), where TearDown looks for leftovers.
    tmpdir_.emplace("TMPDIR", tmp().string());
    // Sets the fixture key for every test; a test that needs another value nests a ScopedEnv of
    // its own.
    key_.emplace(kKeyVar, kKey);
    // $2 is the config path because argv is --config PATH --data-binary @-. Reading all of
    // standard input lets the body write finish; reply.N is used when reply.N.code exists, else
    // reply.
    script("fake-curl",
           "n=$(( $(cat \"$D/count\" 2>/dev/null || echo 0) + 1 ))\n"
           "echo \"$n\" > \"$D/count\"\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$D/argv.$n\"\n"
           "cp \"$2\" \"$D/cfg.$n\"\n"
           "stat -c %a \"$2\" > \"$D/mode.$n\"\n"
           "cat > \"$D/stdin.$n\"\n"
           "r=\"$D/reply.$n\"; [ -e \"$r.code\" ] || r=\"$D/reply\"\n"
           "cat \"$r.out\"; cat \"$r.err\" >&2\n"
           "exit \"$(cat \"$r.code\")\"\n");
    // A successful default reply, so tests that never script one still get the text "ok".
    reply(CurlReply{anthropic_text("ok")});
  }

  // TearDown runs after failing tests too, so these checks hold for every outcome a test produces.
  void TearDown() override {
    // No call leaves a temporary file behind, whatever its outcome.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp())) left.push_back(e.path().filename().string());
    // A key file left behind by any path, including a failure, would show here by name.
    EXPECT_THAT(left, testing::IsEmpty());
    // The key is never on curl's command line.
    for (int n = 1; n <= calls(); ++n) EXPECT_THAT(argv(n), testing::Each(Not(HasSubstr("sk-test"))));
  }

  // Tests read dir() while dir_ is engaged; it is set in SetUp and lives until the fixture is
  // destroyed.
  const fs::path& dir() const { return dir_->path(); }
  fs::path tmp() const { return dir() / "tmp"; }

  // The script's first lines set D to the scratch directory in single quotes; mode 0700 lets only
  // the owner run it.
  void script(const std::string& name, const std::string& body) {
    const auto path = dir() / name;
    write_file(path, "#!/bin/sh\nD='" + dir().string() + "'\n" + body);
    ::chmod(path.c_str(), 0700);
  }
  // One reply is three files, stem.out, stem.err and stem.code, which fake-curl cats in that order
  // before exiting with the code.
  void write_reply(const std::string& stem, const CurlReply& r) {
    write_file(dir() / (stem + ".out"), r.out);
    write_file(dir() / (stem + ".err"), r.err);
    write_file(dir() / (stem + ".code"), std::to_string(r.code));
  }
  // The reply of every call.
  void reply(const CurlReply& r) { write_reply("reply", r); }
  // The replies of the first calls, in order; later calls get `reply`.
  void replies(const std::vector<CurlReply>& rs) {
    for (std::size_t i = 0; i < rs.size(); ++i) write_reply(fmt::format("reply.{}", i + 1), rs[i]);
  }

  // The count file holds a number and a line feed; stoi stops at the line feed, and a missing file
  // counts as no calls.
  int calls() const {
    const std::string c = read_file(dir() / "count");
    return c.empty() ? 0 : std::stoi(c);
  }
  std::vector<std::string> argv(int n) const { return lines_of(read_file(dir() / fmt::format("argv.{}", n))); }
  std::string cfg(int n) const { return read_file(dir() / fmt::format("cfg.{}", n)); }
  std::string mode(int n) const { return read_file(dir() / fmt::format("mode.{}", n)); }
  std::string sent(int n) const { return read_file(dir() / fmt::format("stdin.{}", n)); }

  // The .invalid host is never resolved, because fake-curl makes no request; timeout 7 makes
  // max-time visible in the config text.
  ApiJudgeConfig config(ApiVendor vendor = ApiVendor::anthropic) const {
    ApiJudgeConfig c;
    c.vendor = vendor;
    c.api_key_env = kKeyVar;
    c.base_url = "http://judge.invalid/v1/messages";
    c.curl_bin = "fake-curl";
    c.timeout_secs = 7;
    return c;
  }
  // inner_ is a raw pointer to the FakeInner the provider owns, valid only while that provider
  // lives. pauses_ accumulates over every provider built in one test.
  ApiJudgeProvider provider(const ApiJudgeConfig& c) {
    auto inner = std::make_unique<FakeInner>();
    inner_ = inner.get();
    auto p = new_api_judge_provider(c, std::move(inner));
    p.set_pause([this](std::chrono::milliseconds ms) { pauses_.push_back(ms.count()); });
    return p;
  }
  ApiJudgeProvider provider() { return provider(config()); }

  // A fixed model and prompt with no schema; tests compare sent() against the body built from
  // these same values.
  Result<ApiReply> call(ApiJudgeProvider& p) { return p.call_model_api("judge-model", "Say hi", std::nullopt); }

  // Two messages, so FakeInner records a message count of 2.
  std::vector<Message> conversation_{{Role::user, "Hello", {}}, {Role::assistant, "Hi there!", {}}};
  std::vector<long> pauses_;
  FakeInner* inner_ = nullptr;

 private:
  // Declared before the environment guards, so those are restored first and the scratch directory
  // is removed last.
  std::optional<ScratchDir> dir_;
  std::optional<ScopedEnv> path_, tmpdir_, key_;
};

// ---- construction ----------------------------------------------------------------------

TEST_F(ApiJudgeTest, ConstructionDefaultsByVendor) {
  // No vendor-specific fields are set. The provider copies curl_bin, timeout_secs and strict_json
  // straight from the config, so "curl", 60 and true below are the config's own defaults.
  ApiJudgeConfig a;
  a.vendor = ApiVendor::anthropic;
  auto pa = provider(a);
  EXPECT_EQ(pa.api_key_env(), "ANTHROPIC_API_KEY");
  EXPECT_EQ(pa.url(), "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(pa.curl_bin(), "curl");
  EXPECT_EQ(pa.timeout_secs(), 60u);
  EXPECT_TRUE(pa.strict_json());

  ApiJudgeConfig o;
  o.vendor = ApiVendor::openai;
  // The variable name is kept as given, spaces included; nothing trims or checks it.
  o.api_key_env = " MY KEY ";         // taken as it is
  o.base_url = "http://127.0.0.1:9";  // verbatim, no path added
  o.strict_json = false;
  o.timeout_secs = 3;
  auto po = provider(o);
  EXPECT_EQ(po.api_key_env(), " MY KEY ");
  EXPECT_EQ(po.url(), "http://127.0.0.1:9");
  EXPECT_EQ(po.vendor(), ApiVendor::openai);
  EXPECT_EQ(po.timeout_secs(), 3u);
  EXPECT_FALSE(po.strict_json());

  ApiJudgeConfig od;
  od.vendor = ApiVendor::openai;
  auto pod = provider(od);
  EXPECT_EQ(pod.api_key_env(), "OPENAI_API_KEY");
  EXPECT_EQ(pod.url(), "https://api.openai.com/v1/chat/completions");
}

// ---- configuration file and command line ----------------------------------------------

TEST(CurlConfigText, SettingsInOrderWithEscapedValues) {
  // Escaping traced: the URL part a"b\c becomes a\"b\\c, and the key k"e\y becomes k\"e\\y inside
  // the quoted header value.
  auto text = curl_config_text("http://h/a\"b\\c", api_request_headers(ApiVendor::anthropic, "k\"e\\y"), 60);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "url = \"http://h/a\\\"b\\\\c\"\n"
            "request = \"POST\"\n"
            "header = \"x-api-key: k\\\"e\\\\y\"\n"
            "header = \"anthropic-version: 2023-06-01\"\n"
            "header = \"content-type: application/json\"\n"
            "max-time = 60\n"
            "silent\n"
            "show-error\n");
  // An empty key is not refused: the header keeps "Bearer " with its trailing space.
  auto openai = curl_config_text("u", api_request_headers(ApiVendor::openai, ""), 1);
  ASSERT_TRUE(openai.has_value());
  EXPECT_EQ(*openai,
            "url = \"u\"\nrequest = \"POST\"\nheader = \"authorization: Bearer \"\n"
            "header = \"content-type: application/json\"\nmax-time = 1\nsilent\nshow-error\n");
}

TEST(CurlConfigText, ControlCharactersCannotStartADirective) {
  // A line feed in the key would otherwise end the header line and let the
  // rest of the value become a curl directive of its own.
  for (const char* key : {"sk-test\nurl = \"http://evil\"", "sk-test\rx", "sk-test\tx", "sk-test\x1f"}) {
    auto text = curl_config_text("http://h", api_request_headers(ApiVendor::openai, key), 5);
    ASSERT_FALSE(text.has_value());
    const auto& f = failure(text.error());
    EXPECT_EQ(f.provider, "api-judge");
    // No kind is set, so call_vendor's retry check treats this failure as final.
    EXPECT_FALSE(f.kind.has_value());
    EXPECT_THAT(
        f.message,
        StartsWith("could not write curl config: the value of header `authorization` holds a control character"));
    EXPECT_THAT(f.message, Not(HasSubstr("sk-test")));  // the key is never quoted
  }
  // A line feed in the URL is reported by its code point, U+000A, not by the URL's text.
  auto url = curl_config_text("http://h/\n-o /etc/x", {}, 5);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(failure(url.error()).message, "could not write curl config: the URL holds a control character (U+000A)");
  // curl refuses DEL in a URL, as the configuration check does.
  auto del = curl_config_text("http://h/\x7f", {}, 5);
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(failure(del.error()).message, "could not write curl config: the URL holds a control character (U+007F)");
  // Non-ASCII text is no control character, C1 controls included.
  EXPECT_TRUE(curl_config_text("http://h/ü\u0085", api_request_headers(ApiVendor::openai, "ключ"), 5).has_value());
}

// Checks the whole path of one attempt: the file's name and mode, its removal afterwards, the
// config text, and the body on standard input.
TEST_F(ApiJudgeTest, AttemptWritesPrivateConfigAndPassesOnlyItsPath) {
  auto p = provider();
  auto r = call(p);
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  EXPECT_EQ(r->text, "ok");
  EXPECT_EQ(r->usage, (Usage{10, 2, std::nullopt}));
  ASSERT_EQ(calls(), 1);

  const auto args = argv(1);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--config");
  // The temporary name carries the "trovant-judge" prefix and the process id, under the TMPDIR set
  // up by the fixture.
  EXPECT_THAT(args[1], StartsWith((tmp() / fmt::format("trovant-judge-{}-", ::getpid())).string()));
  EXPECT_THAT(args[1], testing::EndsWith(".cfg"));
  EXPECT_EQ(args[2], "--data-binary");
  EXPECT_EQ(args[3], "@-");
  // The file is gone once the call returns, because attempt removes it before it reads the reply.
  EXPECT_FALSE(fs::exists(args[1]));  // removed after the attempt
  // stat -c %a prints the octal mode, so "600" means only the owner could read the key while curl
  // ran.
  EXPECT_EQ(mode(1), "600\n");
  EXPECT_EQ(cfg(1),
            "url = \"http://judge.invalid/v1/messages\"\n"
            "request = \"POST\"\n"
            "header = \"x-api-key: sk-test-\\\"quoted\\\\key\\\"\"\n"
            "header = \"anthropic-version: 2023-06-01\"\n"
            "header = \"content-type: application/json\"\n"
            "max-time = 7\n"
            "silent\n"
            "show-error\n");
  // The body goes only on standard input, as --data-binary @- asks.
  EXPECT_EQ(sent(1), build_api_request_body(ApiVendor::anthropic, "judge-model", "Say hi", std::nullopt));
}

TEST_F(ApiJudgeTest, AReplyThatIsNotUtf8IsReadLossily) {
  // A lone Latin-1 byte and a truncated 4-byte sequence each become one U+FFFD, whose UTF-8 form
  // is EF BF BD.
  reply(CurlReply{std::string(R"({"type":"message","content":[{"type":"text","text":"caf)") + "\xE9 \xF0\x9F" +
                  R"("}]})"});
  auto p = provider();
  auto r = call(p);
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  EXPECT_EQ(r->text, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST_F(ApiJudgeTest, OpenAiKeyFromItsDefaultVariableAndAnEmptyKeyIsSent) {
  // Set but empty is not missing: getenv returns non-null, so the empty key passes read_api_key
  // and is sent as "Bearer ".
  ScopedEnv openai("OPENAI_API_KEY", "");
  auto c = config(ApiVendor::openai);
  // Clearing api_key_env makes the provider use the vendor's default variable name.
  c.api_key_env.reset();
  reply(CurlReply{openai_text("fine")});
  auto p = provider(c);
  auto r = call(p);
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  EXPECT_EQ(r->text, "fine");
  EXPECT_EQ(r->usage, (Usage{5, 1, std::nullopt}));
  EXPECT_THAT(lines_of(cfg(1)), testing::Contains("header = \"authorization: Bearer \""));
  EXPECT_EQ(sent(1), build_api_request_body(ApiVendor::openai, "judge-model", "Say hi", std::nullopt));
}

// ---- failures and retries ---------------------------------------------------------------

TEST_F(ApiJudgeTest, MissingOrNonUnicodeKeyFailsBeforeAnythingHappens) {
  // Unset and non-UTF-8 values get the same "is not set" auth failure, which is returned before
  // any file is written or curl runs.
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{"\xff\xfe"}}) {
    ScopedEnv key(kKeyVar, value);
    auto p = provider();
    auto r = call(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_core_error(r.error()),
              "provider error (api-judge): API key env var `TROVANT_API_JUDGE_TEST_KEY` is not set");
    EXPECT_EQ(failure(r.error()).kind, ProviderErrorKind::auth);
  }
  // Zero calls and no pauses: call_vendor returns before the retry loop starts.
  EXPECT_EQ(calls(), 0);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ApiJudgeTest, KeyWithALineFeedIsRefusedWithoutNamingIt) {
  // A line feed at the end of the key fails in curl_config_text, before any attempt; the message
  // names x-api-key and leaves the key out.
  ScopedEnv key(kKeyVar, "sk-test-secret\n");
  auto p = provider();
  auto r = call(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(failure(r.error()).message,
            "could not write curl config: the value of header `x-api-key` holds a control character (U+000A)");
  EXPECT_EQ(calls(), 0);
}

// A curl that cannot start fails through program_failure, with an install hint and no kind, so the
// call is not retried.
TEST_F(ApiJudgeTest, CurlMissingFailsOnceWithTheInstallHint) {
  auto c = config();
  c.curl_bin = "trovant-no-such-curl";
  auto p = provider(c);
  auto r = call(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(failure(r.error()).message,
            "could not run `trovant-no-such-curl`: No such file or directory (os error 2). "
            "Is curl installed and on PATH?");
  EXPECT_FALSE(failure(r.error()).kind.has_value());
  EXPECT_TRUE(pauses_.empty());
}

// A missing TMPDIR fails before curl starts; the message names the directory and TMPDIR rather
// than a config file.
TEST_F(ApiJudgeTest, UnusableTempDirIsToldAsThatAndCurlNeverStarts) {
  const fs::path missing = dir() / "missing";
  ScopedEnv tmpdir("TMPDIR", missing.string());
  auto p = provider();
  auto r = call(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_core_error(r.error()), "could not read " + missing.string() +
                                           ": the temporary directory (TMPDIR) is missing or not writable: "
                                           "No such file or directory (os error 2)");
  EXPECT_EQ(calls(), 0);
}

TEST_F(ApiJudgeTest, KeyQuotedByCurlOrTheServerIsRedactedFromMessages) {
  // The key as the curl configuration file holds it: backslash and quotes escaped.
  const std::string escaped = R"(sk-test-\"quoted\\key\")";
  ASSERT_EQ(escape_curl_value(kKey), escaped);
  // Traced: the a's fill kExcerptLimit minus 6 bytes, the key becomes [redacted] (10 bytes), the
  // excerpt keeps "[redac", and the 4 bytes "ted]" are counted as not shown. Redacting before the
  // cut is what keeps any part of the key out.
  const std::string cut_at_excerpt = std::string(kExcerptLimit - 6, 'a') + kKey + "\n";
  // Copies of the key in JSON escapes, each far longer than what replaces it,
  // until one runs past what is kept of curl's stderr: the end of that shows.
  std::string units;
  for (const char c : std::string_view(kKey)) units += fmt::format("\\u{:04x}", static_cast<int>(c));
  const std::size_t copies = ErrorOutput::kKeep / units.size() + 1;
  std::string past_kept, past_kept_redacted;
  for (std::size_t i = 0; i < copies; ++i) {
    past_kept += units;
    past_kept_redacted += "[redacted]";
  }
  // The count of unshown bytes is measured on the original text, so it is unaffected by redaction
  // shrinking each copy.
  const std::size_t unkept = past_kept.size() - ErrorOutput::kKeep;
  // tail marks a case whose message starts with parser wording not fixed here, so only its end is
  // compared.
  const struct {
    const char* name;
    CurlReply reply;
    std::string message;  // exact, or its end when `tail`
    bool tail = false;
  } cases[] = {
      {"every copy in curl's stderr, in both forms",
       {"", fmt::format("> header = \"x-api-key: {}\"\n> x-api-key: {}\ncurl: (22) bad key {}", escaped, kKey, kKey),
        22},
       "curl failed (exit code: 22): > header = \"x-api-key: [redacted]\"\n> x-api-key: [redacted]\n"
       "curl: (22) bad key [redacted]"},
      {"unreadable reply",
       {fmt::format("<html>bad key {} or {}</html>", kKey, escaped)},
       "; got: <html>bad key [redacted] or [redacted]</html>",
       true},
      {"error record, JSON-escaped",
       {anthropic_error("authentication_error", "bad key " + escaped)},
       "bad key [redacted]"},
      // The message is quoted decoded: the key as given.
      {"error record, the key's characters in JSON escapes",
       {anthropic_error("authentication_error", R"(invalid x-api-key: sk\u002dtest-\"quoted\\key\")")},
       "invalid x-api-key: [redacted]"},
      {"unreadable reply, JSON-escaped by the server",
       {R"(<html>bad key sk\u002Dtest-\"quoted\\key\" or sk-test-\u0022quoted\u005ckey\u0022</html>)"},
       "; got: <html>bad key [redacted] or [redacted]</html>",
       true},
      // Where a message quotes the text cut short, no piece of the key stands at the cut.
      {"curl's stderr cut inside the key",
       {"", cut_at_excerpt, 22},
       std::string(kExcerptLimit - 6, 'a') + "[redac ... [4 more bytes not shown]",
       true},
      {"reply cut inside the key", {std::string(495, 'b') + kKey}, "; got: " + std::string(495, 'b') + "[reda", true},
      {"curl's stderr kept up to inside the key",
       {"", past_kept + "\n", 22},
       fmt::format("curl failed (exit code: 22): {} ... [{} more bytes not shown]", past_kept_redacted, unkept)},
      // The key's quote, echoed unescaped, breaks the reply; without the key it
      // reads, so the failure is the first reading's, quoting the key in full.
      {"reply broken by the key echoed unescaped",
       {std::string(R"({"type":"message","content":[{"type":"text","text":"your key is )") + kKey + R"("}]})"},
       R"(; got: {"type":"message","content":[{"type":"text","text":"your key is [redacted]"}]})",
       true},
  };
  // Each case writes its reply and builds a new provider; count keeps rising across cases, which
  // only matters to TearDown's argv check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(c.reply);
    auto p = provider();
    auto r = call(p);
    ASSERT_FALSE(r.has_value());
    const std::string& message = failure(r.error()).message;
    if (c.tail) {
      EXPECT_THAT(message, testing::EndsWith(c.message));
    } else {
      EXPECT_EQ(message, c.message);
    }
    // Whatever the form, no failure message keeps the key's "sk-" start.
    EXPECT_THAT(message, Not(HasSubstr("sk-")));
  }
}

// replies holds one reply per attempt, and the last one is also written as the default so that it
// repeats.
struct FailureCase {
  const char* name;
  ApiVendor vendor;
  std::vector<CurlReply> replies;  // one per attempt; the last one repeats
  std::optional<ProviderErrorKind> kind;
  std::string message;
  int attempts;
  std::vector<long> pauses;
};

// Only rate_limit and overloaded are retried. Pauses are 500 ms times 1 << retries: 1000 ms, then
// 2000 ms; after the third failure retries equals kMaxRetries (2) and the error is returned.
TEST_F(ApiJudgeTest, ClassifiedFailuresWithExactlyTheAllowedRetries) {
  using K = ProviderErrorKind;
  // Cases cover curl exit codes, vendor error records mapped to kinds, replies that do not parse,
  // and excerpt limits; for example 5000 bytes of stderr show 4096 and report 904 more.
  const FailureCase cases[] = {
      {"curl time-out",
       ApiVendor::anthropic,
       {{"", "curl: (28) Operation timed out after 7001 milliseconds with 0 bytes received\n", 28}},
       K::timeout,
       "curl failed (exit code: 28): curl: (28) Operation timed out after 7001 milliseconds with 0 bytes received",
       1,
       {}},
      {"curl cannot resolve",
       ApiVendor::openai,
       {{"{\"choices\":[]}", "  curl: (6) Could not resolve host: judge.invalid \n", 6}},
       std::nullopt,
       "curl failed (exit code: 6): curl: (6) Could not resolve host: judge.invalid",
       1,
       {}},
      {"anthropic authentication error",
       ApiVendor::anthropic,
       {{anthropic_error("authentication_error", "invalid x-api-key")}},
       K::auth,
       "invalid x-api-key",
       1,
       {}},
      {"openai quota error",
       ApiVendor::openai,
       {{openai_error("insufficient_quota", "You exceeded your current quota")}},
       K::quota,
       "You exceeded your current quota",
       1,
       {}},
      {"anthropic model not found",
       ApiVendor::anthropic,
       {{anthropic_error("not_found_error", "model: nope")}},
       K::model_not_found,
       "model: nope",
       1,
       {}},
      {"three rate limits",
       ApiVendor::anthropic,
       {{anthropic_error("rate_limit_error", "first")},
        {anthropic_error("rate_limit_error", "second")},
        {anthropic_error("rate_limit_error", "third")}},
       K::rate_limit,
       "third",
       3,
       {1000, 2000}},
      {"openai overloaded throughout",
       ApiVendor::openai,
       {{openai_error("server_error", "busy")}},
       K::overloaded,
       "busy",
       3,
       {1000, 2000}},
      {"rate limit then not JSON",
       ApiVendor::anthropic,
       {{anthropic_error("rate_limit_error", "slow down")}, {"<html>502 Bad Gateway</html>"}},
       std::nullopt,
       "could not parse API response: expected value at line 1 column 1; got: <html>502 Bad Gateway</html>",
       2,
       {1000}},
      // Read lossily: what the failure quotes is text.
      {"reply not UTF-8",
       ApiVendor::anthropic,
       {{"<html>\xff bad</html>"}},
       std::nullopt,
       "could not parse API response: expected value at line 1 column 1; got: <html>\xEF\xBF\xBD bad</html>",
       1,
       {}},
      {"reply without text",
       ApiVendor::openai,
       {{R"({"choices":[{"message":{"content":"  "}}]})"}},
       std::nullopt,
       "judge returned no text",
       1,
       {}},
      // What curl or the server says is quoted up to a bounded excerpt.
      {"long curl error",
       ApiVendor::openai,
       {{"", std::string(5000, 'e') + "\n", 6}},
       std::nullopt,
       "curl failed (exit code: 6): " + std::string(4096, 'e') + " ... [904 more bytes not shown]",
       1,
       {}},
      {"long error record",
       ApiVendor::anthropic,
       {{anthropic_error("permission_error", std::string(5000, 'm'))}},
       K::auth,
       std::string(4096, 'm') + " ... [904 more bytes not shown]",
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing count and reply.1 to reply.3 restarts numbering at 1, so an earlier case's scripted
    // replies cannot reach a later case.
    fs::remove(dir() / "count");
    for (int n = 1; n <= 3; ++n) {
      for (const char* ext : {".out", ".err", ".code"}) fs::remove(dir() / fmt::format("reply.{}{}", n, ext));
    }
    replies(c.replies);
    // The last scripted reply becomes the default, which covers every attempt beyond the scripted
    // ones.
    reply(c.replies.back());
    pauses_.clear();
    // A new provider per case, with the vendor that decides how the reply is read.
    auto p = provider(config(c.vendor));
    auto r = call(p);
    ASSERT_FALSE(r.has_value());
    const auto& f = failure(r.error());
    EXPECT_EQ(f.provider, "api-judge");
    EXPECT_EQ(f.kind, c.kind);
    // Parse failures are compared by prefix and by the quoted tail, because the position wording
    // between them comes from the JSON library.
    if (c.message.starts_with("could not parse")) {
      EXPECT_THAT(f.message, StartsWith("could not parse API response: "));
      EXPECT_THAT(f.message, testing::EndsWith(c.message.substr(c.message.find("; got: "))));
    } else {
      EXPECT_EQ(f.message, c.message);
    }
    // Replies are read lossily, so even a message quoting broken bytes is valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(f.message)) << f.message;
    EXPECT_EQ(calls(), c.attempts);
    EXPECT_EQ(pauses_, c.pauses);
    EXPECT_THAT(f.message, Not(HasSubstr("sk-test")));
  }
}

// Two retriable answers, then success. Each attempt writes a new config file under a new name,
// while the config text and the body are built once and sent unchanged.
TEST_F(ApiJudgeTest, RateLimitAndOverloadThenSuccessTakesThreeAttemptsWithNewFiles) {
  replies({{anthropic_error("rate_limit_error", "429 Too Many Requests")},
           {anthropic_error("overloaded_error", "529 Overloaded")},
           {anthropic_text("third time", R"({"input_tokens":30,"output_tokens":3})")}});
  auto p = provider();
  auto r = call(p);
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  EXPECT_EQ(r->text, "third time");
  EXPECT_EQ(r->usage, (Usage{30, 3, std::nullopt}));
  ASSERT_EQ(calls(), 3);
  EXPECT_EQ(pauses_, (std::vector<long>{1000, 2000}));
  // Three configuration files under three counter values, the same body each time.
  EXPECT_NE(argv(1)[1], argv(2)[1]);
  EXPECT_NE(argv(2)[1], argv(3)[1]);
  EXPECT_NE(argv(1)[1], argv(3)[1]);
  // Identical config text across attempts shows that curl_config_text ran once, before the loop.
  EXPECT_EQ(cfg(1), cfg(3));
  EXPECT_EQ(sent(1), sent(2));
  EXPECT_EQ(sent(2), sent(3));
}

// No set_pause here, so the first retry really sleeps 500 ms times 2 = 1000 ms; one overload, then
// the default success, makes exactly two calls.
TEST_F(ApiJudgeTest, DefaultPauseReallyWaits) {
  // The pause a provider gets from its construction is a real sleep.
  replies({{anthropic_error("overloaded_error", "busy")}});
  auto inner = std::make_unique<FakeInner>();
  auto p = new_api_judge_provider(config(), std::move(inner));
  const auto start = std::chrono::steady_clock::now();
  auto r = p.call_model_api("m", "p", std::nullopt);
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(calls(), 2);
}

// ---- user and judge ------------------------------------------------------------------------

TEST_F(ApiJudgeTest, UserTrimsTheReplyAndNeverStops) {
  // With only input_tokens in the usage record, the missing fields come back as nullopt.
  reply(CurlReply{anthropic_text("  \n Thanks, that works. \n", R"({"input_tokens":4})")});
  auto p = provider();
  auto u = p.user("sim-model", "A terse engineer.", conversation_);
  ASSERT_TRUE(u.has_value()) << fmt_core_error(u.error());
  EXPECT_EQ(u->message, "Thanks, that works.");
  // api_user sets stop to false on every reply; only the trimmed text varies.
  EXPECT_FALSE(u->stop);
  EXPECT_EQ(u->usage, (Usage{4, std::nullopt, std::nullopt}));
  // The simulated-user prompt as the one user message, no schema.
  EXPECT_EQ(sent(1), build_api_request_body(ApiVendor::anthropic, "sim-model",
                                            simulated_user_prompt("A terse engineer.", conversation_), std::nullopt));
  // No judge-side call reaches the wrapped provider.
  EXPECT_TRUE(inner_->calls.empty());
}

TEST_F(ApiJudgeTest, JudgeSendsTheVerdictSchemaOnlyWithStrictJson) {
  // A numeric judge with the range 0 to 10; with strict_json on by default, its verdict schema
  // goes in the body.
  const JudgeRequest numeric{JudgeKind::numeric, "helpfulness", std::pair{0.0, 10.0}};
  reply(CurlReply{openai_text(R"({"value": 7.5, "reason": "clear"})")});
  auto strict = provider(config(ApiVendor::openai));
  auto v = strict.judge("jm", numeric, conversation_);
  ASSERT_TRUE(v.has_value()) << fmt_core_error(v.error());
  EXPECT_EQ(v->value, JudgeValue{7.5});
  EXPECT_EQ(v->reason, "clear");
  EXPECT_EQ(v->usage, (Usage{5, 1, std::nullopt}));
  EXPECT_EQ(sent(1), build_api_request_body(ApiVendor::openai, "jm", judge_prompt(numeric, conversation_),
                                            verdict_schema(JudgeKind::numeric)));
  // With strict_json the openai body carries response_format with strict set, right after the
  // model field.
  EXPECT_THAT(sent(1), HasSubstr(R"("model":"jm","response_format":)"));
  EXPECT_THAT(sent(1), HasSubstr(R"("strict":true)"));

  // Without strict_json: no schema, and a verdict wrapped in prose still reads.
  auto c = config(ApiVendor::openai);
  c.strict_json = false;
  // Without a schema the tolerant parse still finds the JSON verdict inside the surrounding prose.
  reply(CurlReply{openai_text("Sure. {\"value\": true, \"reason\": \"greets\"} Hope that helps.")});
  auto lenient = provider(c);
  const JudgeRequest boolean{JudgeKind::boolean, "greets the user", std::nullopt};
  auto b = lenient.judge("jm", boolean, conversation_);
  ASSERT_TRUE(b.has_value()) << fmt_core_error(b.error());
  EXPECT_EQ(b->value, JudgeValue{true});
  EXPECT_EQ(b->reason, "greets");
  // The second provider's call is number 2, because count runs on across providers in one test.
  EXPECT_THAT(sent(2), Not(HasSubstr("response_format")));
  EXPECT_EQ(sent(2),
            build_api_request_body(ApiVendor::openai, "jm", judge_prompt(boolean, conversation_), std::nullopt));
}

// deaf-curl closes standard input and still prints a valid verdict; the body of more than 1 MiB
// overfills the pipe, the write fails with EPIPE, and InputErrorPolicy::fail makes that the call's
// failure.
TEST_F(ApiJudgeTest, ABodyCurlLeavesUnreadFailsTheCallThoughAVerdictComes) {
  // More than a pipe holds, which curl closes unread before it answers.
  script("deaf-curl", "exec 0<&-\ncat \"$D/reply.out\"\n");
  reply(CurlReply{anthropic_text(R"({"value": true, "reason": "fine"})")});
  auto c = config();
  c.curl_bin = "deaf-curl";
  auto p = provider(c);
  const std::vector<Message> long_conversation{{Role::user, "Hello", {}},
                                               {Role::assistant, std::string(1 << 20, 'a'), {}}};
  auto v = p.judge("jm", JudgeRequest{JudgeKind::boolean, "greets", std::nullopt}, long_conversation);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(failure(v.error()).provider, "api-judge");
  EXPECT_EQ(failure(v.error()).message, "could not write request: Broken pipe (os error 32)");
}

TEST_F(ApiJudgeTest, JudgeWithoutAVerdictFailsWithTheVerdictLabel) {
  // A reply with no JSON verdict fails in parse_judge_verdict, whose label is "velorig:judge"
  // rather than api-judge. It has no kind, so exactly one call is made.
  reply(CurlReply{anthropic_text("I think it was fine.")});
  auto p = provider();
  // An empty model name is sent as it is; nothing on this path refuses it.
  auto v = p.judge("", JudgeRequest{JudgeKind::boolean, "ok?", std::nullopt}, conversation_);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(failure(v.error()).provider, "velorig:judge");
  EXPECT_FALSE(failure(v.error()).kind.has_value());
  EXPECT_THAT(failure(v.error()).message, StartsWith("judge did not return a usable JSON verdict"));
  EXPECT_EQ(calls(), 1);
  // A verdict of the wrong type is that parse's failure too.
  reply(CurlReply{anthropic_text(R"({"value": 3, "reason": "x"})")});
  auto wrong = p.judge("", JudgeRequest{JudgeKind::boolean, "ok?", std::nullopt}, conversation_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(failure(wrong.error()).provider, "velorig:judge");
}

// In each case the text reaches parse_judge_verdict as the reply text; the wrong-type case shows
// the key quoted inside a JSON string in the error.
TEST_F(ApiJudgeTest, AVerdictFailureNeverQuotesTheKey) {
  // A reply with no usable verdict is quoted, also cut short: the key, in any
  // spelling, goes first. The failure keeps its verdict label.
  const std::string json_spelled = R"(sk\u002dtest-\"quoted\\key\")";
  // Same arithmetic as before: the filler leaves 6 bytes of the excerpt for "[redac", and the
  // remaining 4 are reported as not shown.
  const std::string filler(kExcerptLimit - 6, 'c');
  const struct {
    const char* name;
    std::string text;
    std::string quoted;
  } cases[] = {
      {"as given", std::string("your key is ") + kKey, "your key is [redacted]"},
      {"JSON escapes", "your key is " + json_spelled, "your key is [redacted]"},
      {"cut inside the key", filler + kKey, filler + "[redac ... [4 more bytes not shown]"},
      {"in a value of the wrong type", std::string(R"({"value": ")") + kKey + R"("})",
       "boolean judge `value` was not a bool: \"[redacted]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(CurlReply{anthropic_text(c.text)});
    auto p = provider();
    auto v = p.judge("", JudgeRequest{JudgeKind::boolean, "ok?", std::nullopt}, conversation_);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(failure(v.error()).provider, "velorig:judge");
    EXPECT_THAT(failure(v.error()).message, HasSubstr(c.quoted));
    EXPECT_THAT(failure(v.error()).message, Not(HasSubstr("sk")));
  }
}

// Key "100000.0": the reply holds 1e5, but the error writes the value as 100000.0. Only redact_key
// on the finished error catches that spelling; the second text also holds the key, so the re-read
// runs first.
TEST_F(ApiJudgeTest, AVerdictFailureIsRedactedAsItIsWrittenAnew) {
  // The failure writes the value anew (1e5 as 100000.0): a spelling of this key
  // that the reply never held, whether or not the verdict was read again
  // without the key the reply did hold.
  ScopedEnv key(kKeyVar, "100000.0");
  for (const char* text : {R"({"value": 1e5})", R"({"value": 1e5, "reason": "100000.0"})"}) {
    SCOPED_TRACE(text);
    reply(CurlReply{anthropic_text(text)});
    auto p = provider();
    auto v = p.judge("", JudgeRequest{JudgeKind::boolean, "ok?", std::nullopt}, conversation_);
    ASSERT_FALSE(v.has_value());
    EXPECT_THAT(failure(v.error()).message, HasSubstr("boolean judge `value` was not a bool: [redacted]"));
    EXPECT_THAT(failure(v.error()).message, Not(HasSubstr("100000")));
  }
}

// ---- delegation -----------------------------------------------------------------------------

TEST_F(ApiJudgeTest, SkillTurnsAndResumeGoToTheWrappedProvider) {
  // Each form of skill turn is forwarded with its own arguments; none of them runs curl.
  auto p = provider();
  inner_->turn.message = "from inner";
  inner_->turn.events = {ToolEvent{"tool_call", "Bash", std::nullopt, std::nullopt, 0},
                         ToolEvent{"tool_result", "Bash", std::nullopt, "ok", 1}};
  const SkillRef skill{"greeter", "/s", "Be kind."};
  const Json rules = Json::parse(R"({"rules":[]})");

  auto a = p.respond("claude-code", "m1", skill, conversation_, std::string_view("sess"));
  // MockChannel with a rules pointer records "rules"; the empty MockChannel in the next call
  // records only "on".
  auto b = p.respond_mocked("claude-code", "m2", skill, conversation_, std::nullopt, MockChannel{&rules});
  int seen = 0;
  auto c = p.respond_streaming_mocked("codex", "m3", skill, conversation_, std::nullopt, MockChannel{},
                                      [&](const ToolEvent&) { return ++seen, false; });
  // respond_streaming is the default body over the wrapper's own respond.
  int streamed = 0;
  // respond_streaming reaches the inner respond, as the fourth record shows, not
  // respond_streaming_mocked; streamed being 1 is the default body's doing, since its callback
  // always returns true.
  auto d = p.respond_streaming("claude-code", "m4", skill, conversation_, std::nullopt,
                               [&](const ToolEvent&) { return ++streamed, true; });
  for (auto* t : {&a, &b, &c, &d}) {
    ASSERT_TRUE(t->has_value());
    EXPECT_EQ((*t)->message, "from inner");
    EXPECT_EQ((*t)->events.size(), 2u);
  }
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(streamed, 1);
  EXPECT_THAT(inner_->calls,
              ElementsAre("respond claude-code m1 greeter 2 sess", "respond_mocked claude-code m2 greeter 2 - rules",
                          "respond_streaming_mocked codex m3 greeter 2 - on", "respond claude-code m4 greeter 2 -"));
  EXPECT_TRUE(p.supports_resume("resumable"));
  EXPECT_FALSE(p.supports_resume("other"));
  // Zero curl calls: every one of these went to the wrapped provider.
  EXPECT_EQ(calls(), 0);
}

// Tracked sets a flag in its destructor, so the wrapper going out of scope must destroy the
// provider it owns.
TEST_F(ApiJudgeTest, ReleasingTheWrapperReleasesTheWrappedProvider) {
  struct Tracked final : ProviderBackend {
    bool* released;
    explicit Tracked(bool* r) : released(r) {}
    ~Tracked() override { *released = true; }
    Result<AssistantTurn> respond(std::string_view, std::string_view, const SkillRef&, Messages, Session) override {
      return AssistantTurn{};
    }
    Result<AssistantTurn> respond_mocked(std::string_view, std::string_view, const SkillRef&, Messages, Session,
                                         std::optional<MockChannel>) override {
      return AssistantTurn{};
    }
    Result<AssistantTurn> respond_streaming_mocked(std::string_view, std::string_view, const SkillRef&, Messages,
                                                   Session, std::optional<MockChannel>,
                                                   const ToolEventCallback&) override {
      return AssistantTurn{};
    }
    Result<UserPayload> user(std::string_view, std::string_view, Messages) override { return UserPayload{}; }
    Result<JudgePayload> judge(std::string_view, const JudgeRequest&, Messages) override {
      return JudgePayload{true, "", std::nullopt};
    }
    bool supports_resume(std::string_view) const override { return false; }
  };
  bool released = false;
  {
    auto p = new_api_judge_provider(config(), std::make_unique<Tracked>(&released));
    EXPECT_FALSE(released);
  }
  EXPECT_TRUE(released);
}

// ---- signals -----------------------------------------------------------------------------

TEST_F(ApiJudgeTest, SigtermWhileCurlRunsRemovesTheKeyFile) {
  // A forked child makes the call; its curl reports the configuration path and
  // waits (until its parent is gone, at most ten seconds). SIGTERM to the child
  // must remove the file that holds the key.
  script("slow-curl",
         "printf '%s' \"$2\" > \"$D/ready.tmp\"; mv \"$D/ready.tmp\" \"$D/ready\"\n"
         "i=0; while kill -0 \"$PPID\" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n");
  auto c = config();
  c.curl_bin = "slow-curl";
  // The child makes the call and ends with _exit, skipping gtest's teardown and exit handlers; the
  // parent only observes.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without the cleanup handlers, SIGTERM would end the child with the key file still on disk.
    install_cleanup_signal_handlers();
    auto p = new_api_judge_provider(c, std::make_unique<FakeInner>());
    (void)p.call_model_api("m", "p", std::nullopt);
    ::_exit(0);
  }
  const fs::path ready = dir() / "ready";
  // Polls up to 200 times 50 ms, 10 s; slow-curl writes ready.tmp and renames it, so a partial
  // path is never read.
  for (int i = 0; i < 200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(ready));
  const fs::path key_file = read_file(ready);
  EXPECT_TRUE(fs::exists(key_file));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child must still end by SIGTERM, so the cleanup is the handler's, not an exit path's.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(fs::exists(key_file));
}

// ---- the real curl against a loopback HTTP stub ------------------------------------------

// One request as it arrived.
struct HttpRequest {
  // The request line without its CR; headers keep their case and arrival order.
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // Case-insensitive match; every value is returned, so a duplicated header shows as two elements.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        out.push_back(v);
      }
    }
    return out;
  }
};

// A small HTTP server on 127.0.0.1 and an ephemeral port. It answers one
// connection per scripted response, in order, then stops; it also stops by
// itself after a deadline. A response with `hang` set is never answered.
class LoopbackHttpStub {
 public:
  // hang makes the stub read and never answer, which lets curl's max-time expire.
  struct Response {
    int status = 200;
    std::string body;
    bool hang = false;
  };

  // Port 0 lets the kernel pick a free port; if socket, bind or listen fails, port_ stays 0 and no
  // thread starts, which tests assert against.
  explicit LoopbackHttpStub(std::vector<Response> responses) : responses_(std::move(responses)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once port_ is known and the socket listens.
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the join, so a serve loop still waiting in poll sees it within 50 ms.
  ~LoopbackHttpStub() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  int port() const { return port_; }
  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Bounds how long serve can wait, so the destructor's join cannot hang when curl never connects.
  static constexpr auto kDeadline = 20s;

  bool timed_out() const { return stop_ || std::chrono::steady_clock::now() > deadline_; }

  // Waits for `fd` to become readable, in short steps so that a stop is seen.
  bool wait_readable(int fd) const {
    // Short 50 ms polls let a stop or the deadline end the wait.
    while (!timed_out()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  // One accept per scripted response, in order, across every call in the test; after the last one
  // the thread ends.
  void serve() {
    for (const auto& response : responses_) {
      if (!wait_readable(fd_)) return;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      handle(conn, response);
      ::close(conn);
    }
  }

  // Reads until the blank line, parses the headers, answers Expect, reads the body up to
  // Content-Length, records the request, then answers.
  void handle(int conn, const Response& response) {
    std::string data;
    char buf[4096];
    auto fill = [&]() {
      if (!wait_readable(conn)) return false;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t end;
    // Headers end at the first CRLF CRLF; a closed connection or timeout before that drops the
    // request unrecorded.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    HttpRequest request;
    std::size_t length = 0;
    std::stringstream head(data.substr(0, end));
    std::getline(head, request.request_line);
    if (!request.request_line.empty() && request.request_line.back() == '\r') request.request_line.pop_back();
    for (std::string line; std::getline(head, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      // Only leading spaces are removed from a value; trailing text is kept as sent.
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    // A missing Content-Length means a length of 0, so the body is whatever arrived with the
    // headers.
    if (auto v = request.values("content-length"); !v.empty()) length = std::stoul(v.front());
    // Answering 100 Continue lets a curl that sent Expect send its body without waiting.
    if (auto v = request.values("expect"); !v.empty()) {
      const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!::write(conn, cont.data(), cont.size());
    }
    // Drops the head and its 4-byte terminator, leaving whatever part of the body arrived with it.
    data.erase(0, end + 4);
    while (data.size() < length) {
      if (!fill()) break;
    }
    // The request is recorded before answering, so a hung request still counts in requests().
    request.body = data;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (response.hang) {
      // Hold the connection until the client gives up.
      while (fill()) {
      }
      return;
    }
    // Connection: close with an exact Content-Length lets curl finish reading without waiting for
    // more.
    const std::string out = fmt::format(
        "HTTP/1.1 {} Stub\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        response.status, response.body.size(), response.body);
    (void)!::write(conn, out.data(), out.size());
  }

  std::vector<Response> responses_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test thread while serve reads it on its own
  // thread.
  std::atomic<bool> stop_{false};
  // The deadline counts from construction, not from the first connection.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kDeadline;
  std::thread thread_;
  // Guards requests_, which serve appends to while the test thread copies it.
  std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

class ApiJudgeRealCurlTest : public ApiJudgeTest {
 protected:
  void SetUp() override {
    ApiJudgeTest::SetUp();
    // Tests are skipped where curl is not at the fixed path; the base SetUp has already run, so
    // TearDown's checks still apply.
    if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl at " << kCurl;
    // The loopback stub must be reached directly, whatever proxy the machine uses.
    for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) proxies_.emplace_back(var);
    no_proxy_.emplace("NO_PROXY", "127.0.0.1");
    // curl reads the user's defaults (a `fail` there changes every answer); the
    // tests see only a home of their own, empty unless a test writes one.
    const fs::path home = dir() / "home";
    fs::create_directory(home);
    // HOME, CURL_HOME and XDG_CONFIG_HOME all point at an empty directory, so no user .curlrc
    // changes curl's behaviour unless a test writes one.
    for (const char* var : {"HOME", "CURL_HOME", "XDG_CONFIG_HOME"}) homes_.emplace_back(var, home.string());
  }
  fs::path home() const { return dir() / "home"; }
  ApiJudgeConfig real_config(ApiVendor vendor, int port, std::string_view path) const {
    auto c = config(vendor);
    c.curl_bin = kCurl;
    c.base_url = fmt::format("http://127.0.0.1:{}{}", port, path);
    return c;
  }
  // The real binary by absolute path, so PATH with fake-curl first cannot shadow it.
  static constexpr const char* kCurl = "/usr/bin/curl";

 private:
  // Wraps ScopedEnv so that emplace_back(name) unsets the variable.
  struct Unset {
    explicit Unset(const char* name) : env(name, std::nullopt) {}
    ScopedEnv env;
  };
  // std::list because ScopedEnv can be neither copied nor moved, and a list never relocates its
  // elements.
  std::list<Unset> proxies_;
  std::optional<ScopedEnv> no_proxy_;
  std::list<ScopedEnv> homes_;
};

// A loopback port that is bound but never listened on: a connection to it is
// refused, and while this lives no other test can take the port.
class RefusingPort {
 public:
  // Bound but never listening: a connection is refused (curl exit 7), and the bound port cannot be
  // taken by another test.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A 429 rate-limit record is retried after 1000 ms; both requests carry the same headers and body,
// verdict schema included, since strict_json defaults to true.
TEST_F(ApiJudgeRealCurlTest, AnthropicRequestArrivesWithHeadersAndBodyAndA429IsRetried) {
  LoopbackHttpStub stub({{429, anthropic_error("rate_limit_error", "Number of request tokens has exceeded your limit")},
                         {200, anthropic_text(R"({"value": true, "reason": "it greets"})")}});
  ASSERT_NE(stub.port(), 0);
  auto p = provider(real_config(ApiVendor::anthropic, stub.port(), "/v1/messages"));
  const JudgeRequest request{JudgeKind::boolean, "greets the user", std::nullopt};
  auto v = p.judge("claude-test", request, conversation_);
  ASSERT_TRUE(v.has_value()) << fmt_core_error(v.error());
  EXPECT_EQ(v->value, JudgeValue{true});
  EXPECT_EQ(v->reason, "it greets");
  EXPECT_EQ(v->usage, (Usage{10, 2, std::nullopt}));
  EXPECT_EQ(pauses_, (std::vector<long>{1000}));

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string body = build_api_request_body(
      ApiVendor::anthropic, "claude-test", judge_prompt(request, conversation_), verdict_schema(JudgeKind::boolean));
  for (const auto& r : requests) {
    EXPECT_EQ(r.request_line, "POST /v1/messages HTTP/1.1");
    // The server receives the raw key, so curl undid the escaping that the config file holds.
    EXPECT_THAT(r.values("x-api-key"), ElementsAre(kKey));
    EXPECT_THAT(r.values("anthropic-version"), ElementsAre("2023-06-01"));
    EXPECT_THAT(r.values("content-type"), ElementsAre("application/json"));
    EXPECT_THAT(r.values("authorization"), testing::IsEmpty());
    EXPECT_EQ(r.body, body);
  }
}

// The stub answers the two user() calls in order: first success, then a 401 error record.
TEST_F(ApiJudgeRealCurlTest, OpenAiRequestArrivesWithBearerKeyAndAnErrorBodyIsClassified) {
  LoopbackHttpStub stub({{200, openai_text("  I'd like the refund, please.  ")},
                         {401, openai_error("invalid_api_key", "Incorrect API key provided")}});
  ASSERT_NE(stub.port(), 0);
  // The path and query of base_url reach the server unchanged.
  auto p = provider(real_config(ApiVendor::openai, stub.port(), "/custom/chat?x=1"));
  auto u = p.user("gpt-test", "An impatient customer.", conversation_);
  ASSERT_TRUE(u.has_value()) << fmt_core_error(u.error());
  EXPECT_EQ(u->message, "I'd like the refund, please.");
  EXPECT_EQ(u->usage, (Usage{5, 1, std::nullopt}));

  auto bad = p.user("gpt-test", "An impatient customer.", conversation_);
  ASSERT_FALSE(bad.has_value());
  // The auth error comes from the error record, not the HTTP status, and auth is not retried, so
  // pauses stays empty.
  EXPECT_EQ(failure(bad.error()).kind, ProviderErrorKind::auth);
  EXPECT_EQ(failure(bad.error()).message, "Incorrect API key provided");
  EXPECT_TRUE(pauses_.empty());

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests.front();
  EXPECT_EQ(r.request_line, "POST /custom/chat?x=1 HTTP/1.1");
  EXPECT_THAT(r.values("authorization"), ElementsAre(std::string("Bearer ") + kKey));
  EXPECT_THAT(r.values("content-type"), ElementsAre("application/json"));
  EXPECT_THAT(r.values("x-api-key"), testing::IsEmpty());
  EXPECT_EQ(r.body,
            build_api_request_body(ApiVendor::openai, "gpt-test",
                                   simulated_user_prompt("An impatient customer.", conversation_), std::nullopt));
}

// The .curlrc turns on verbose, which prints request headers, key included, on standard error, and
// fail, which makes HTTP 500 exit code 22; the quoted stderr must show the key redacted.
TEST_F(ApiJudgeRealCurlTest, VerboseCurlrcCannotLeakTheKeyIntoTheMessage) {
  // A user's curl defaults are read by curl itself; with `verbose` it prints the
  // request headers on standard error, which a failure quotes.
  write_file(home() / ".curlrc", "verbose\nfail\n");
  LoopbackHttpStub stub({{500, anthropic_error("api_error", "Internal server error")}});
  ASSERT_NE(stub.port(), 0);
  auto p = provider(real_config(ApiVendor::anthropic, stub.port(), "/v1/messages"));
  auto r = call(p);
  ASSERT_FALSE(r.has_value());
  const auto& f = failure(r.error());
  EXPECT_THAT(f.message, StartsWith("curl failed (exit code: 22): "));
  EXPECT_THAT(f.message, HasSubstr("x-api-key: [redacted]"));
  EXPECT_THAT(f.message, Not(HasSubstr("sk-test")));
  // A curl failure without exit code 28 has no kind, so it is not retried.
  EXPECT_FALSE(f.kind.has_value());
}

// A 1 s max-time against a stub that never answers ends in curl exit 28, which becomes the timeout
// kind; that kind is not retried, so one request arrives.
TEST_F(ApiJudgeRealCurlTest, TimeLimitEndsTheAttemptAsATimeout) {
  LoopbackHttpStub stub({{200, "", true}});
  ASSERT_NE(stub.port(), 0);
  auto c = real_config(ApiVendor::anthropic, stub.port(), "/v1/messages");
  c.timeout_secs = 1;
  auto p = provider(c);
  auto r = call(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(failure(r.error()).kind, ProviderErrorKind::timeout);
  EXPECT_THAT(failure(r.error()).message, StartsWith("curl failed (exit code: 28): curl: (28) "));
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_TRUE(pauses_.empty());
}

// A refused connection is curl exit 7: a plain curl failure, with no kind and no retry.
TEST_F(ApiJudgeRealCurlTest, NothingListeningIsACurlFailureWithoutKind) {
  RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  auto p = provider(real_config(ApiVendor::openai, closed.port(), "/v1/chat/completions"));
  auto r = call(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(failure(r.error()).kind.has_value());
  EXPECT_THAT(failure(r.error()).message, StartsWith("curl failed (exit code: 7): curl: (7) "));
}

}  // namespace
}  // namespace trovant
