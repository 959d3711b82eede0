/*
 * Tests the velorig disk and naming helpers: slugify, history_hash, history_name, shell quoting,
 * the replay command and the default history directory read from the environment. It also runs the
 * mock directory and spy log against real temporary directories. The FakeVelorigTest fixture
 * supplies tmp() and env_, and ScopedEnv sets or unsets variables for each case.
 */
#include "provider/velorig/velorig_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/velorig/velorig_test_util.hpp"

namespace trovant {
namespace {

using ::testing::HasSubstr;
using velorig_test::read_file;
using velorig_test::ScopedEnv;
using velorig_test::write_file;

// Builds a message with the given role and content and an empty third member.
Message msg(Role role, std::string content) { return Message{role, std::move(content), {}}; }

// ---- names --------------------------------------------------------------------------

TEST(VelorigHistory, Slugify) {
  // The non-ASCII bytes at the start leave no leading "-", and each multibyte run in between
  // collapses to a single "-". The first cut case is exactly 10 + 1 + 10 + 1 + 10 = 32 bytes.
  const struct {
    const char* text;
    const char* slug;
  } cases[] = {
      {"Hello, World!", "hello-world"},
      {"claude-code", "claude-code"},
      {"GPT-5.1 (mini)", "gpt-5-1-mini"},
      {"  --lead and trail--  ", "lead-and-trail"},
      {"", "x"},
      {"?!...", "x"},
      {"\xc3\x9cn\xc3\xaf"
       "code caf\xc3\xa9",
       "n-code-caf"},
      // Cut at 32 characters exactly, whole words.
      {"abcdefghij abcdefghij abcdefghij abcdefghij", "abcdefghij-abcdefghij-abcdefghij"},
      // The 32nd character is a "-": it is removed, 31 remain.
      {"abcdefghijklmnopqrstuvwxyz01234 tail", "abcdefghijklmnopqrstuvwxyz01234"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.text), c.slug) << c.text;
}

TEST(VelorigHistory, HashAndNames) {
  // Empty input hashes to the starting value itself.
  EXPECT_EQ(history_hash(""), "84222325");
  EXPECT_EQ(history_hash("abc"), "0541574b");
  EXPECT_EQ(history_hash("Hello, World!"), "cc857c54");

  const std::vector<Message> conversation = {msg(Role::system, "be nice"), msg(Role::user, "Hello, World!"),
                                             msg(Role::assistant, "hi"), msg(Role::user, "second")};
  // The system message and the later user message are ignored. An empty model becomes "default"
  // and "..." becomes "x". Without any user message, as in the third call, the slug is "x" and the
  // hash is that of "".
  EXPECT_EQ(history_name(true, "claude-code", "", conversation), "trovant-claude-code-default-hello-world-cc857c54");
  EXPECT_EQ(history_name(true, "Codex", "...", conversation), "trovant-codex-x-hello-world-cc857c54");
  EXPECT_EQ(history_name(true, "goose", "gpt-4o", {msg(Role::assistant, "only me")}),
            "trovant-goose-gpt-4o-x-84222325");
  EXPECT_EQ(history_name(false, "claude-code", "", conversation), std::nullopt);
}

TEST(VelorigHistory, ShellQuote) {
  const struct {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"/usr/local/bin/velorig", "/usr/local/bin/velorig"},
      {"a+b-c.d/e:f=g@h_i", "a+b-c.d/e:f=g@h_i"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"/opt/my tools/velorig", "'/opt/my tools/velorig'"},
      {"$HOME", "'$HOME'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;
}

TEST(VelorigHistory, ReplayCommand) {
  const std::optional<std::string> name = "trovant-codex-default-x-84222325";
  // A path made only of safe characters stays bare, while paths with spaces are single-quoted; bin
  // and directory are quoted independently.
  EXPECT_EQ(history_command("velorig", "/var/h", name, true),
            "velorig history show trovant-codex-default-x-84222325 --history-dir /var/h");
  EXPECT_EQ(history_command("/opt/my tools/velorig", "/home/a b/state", name, true),
            "'/opt/my tools/velorig' history show trovant-codex-default-x-84222325 --history-dir '/home/a b/state'");
  EXPECT_EQ(history_command("velorig", "/var/h", name, false), std::nullopt);
  EXPECT_EQ(history_command("velorig", "/var/h", std::nullopt, true), std::nullopt);
}

// TMPDIR points to a fake path so the last fallback is predictable. An empty string sets the
// variable to empty, which counts as unset, and nullptr removes it.
TEST(VelorigHistory, DefaultDirectory) {
  const struct {
    const char* trovant;
    const char* xdg;
    const char* home;
    std::string expected;
  } cases[] = {
      {"/h/custom/", "/xdg", "/home/u", "/h/custom/"},
      {"", "/xdg", "/home/u", "/xdg/trovant/velorig-history"},
      {"", "", "/home/u", "/home/u/.local/state/trovant/velorig-history"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state/trovant/velorig-history"},
      {"", "", "", "/tmp-for-test/trovant/velorig-history"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh ScopedEnv.
    ScopedEnv env;
    env.set("TMPDIR", "/tmp-for-test");
    auto put = [&](const char* name, const char* value) {
      if (value) {
        env.set(name, value);
      } else {
        env.unset(name);
      }
    };
    put("TROVANT_HISTORY_DIR", c.trovant);
    put("XDG_STATE_HOME", c.xdg);
    put("HOME", c.home);
    EXPECT_EQ(default_history_dir(), c.expected);
  }
}

// ---- mock files and spy log ---------------------------------------------------------

class VelorigMockFiles : public velorig_test::FakeVelorigTest {};

TEST_F(VelorigMockFiles, DirectoryRulesAndSpyPath) {
  const Json rules = Json::parse(R"({"rules":[{"match":{"tool":"Bash"},"action":"deny","reason":"no"}]})");
  // The counter is read before the call, so this directory should carry n and the next one n + 1.
  const std::uint64_t n = temp_name_counter.load();
  std::filesystem::path dir;
  {
    auto files = write_mock_files(&rules);
    ASSERT_TRUE(files.has_value()) << fmt_core_error(files.error());
    dir = files->dir.path();
    EXPECT_EQ(dir, tmp() / fmt::format("trovant-mocks-{}-{}", ::getpid(), n));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(files->rules_path, dir / "rules.json");
    // The rules are written compactly with keys sorted, so "action" now comes before "match".
    EXPECT_EQ(read_file(*files->rules_path), R"({"rules":[{"action":"deny","match":{"tool":"Bash"},"reason":"no"}]})");
    EXPECT_EQ(files->spy_path, dir / "spy.jsonl");
    EXPECT_FALSE(std::filesystem::exists(files->spy_path));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));

  auto spies_only = write_mock_files(nullptr);
  ASSERT_TRUE(spies_only.has_value());
  EXPECT_EQ(spies_only->dir.path().filename(), fmt::format("trovant-mocks-{}-{}", ::getpid(), n + 1));
  EXPECT_FALSE(spies_only->rules_path.has_value());
  EXPECT_TRUE(std::filesystem::is_empty(spies_only->dir.path()));
}

TEST_F(VelorigMockFiles, MissingTempDirectory) {
  // A TMPDIR that does not exist yields the unusable-temp-dir message, not the generic "could not
  // create mock temp dir".
  env_.set("TMPDIR", (tmp() / "gone").string());
  auto files = write_mock_files(nullptr);
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(
      fmt_core_error(files.error()),
      "could not read " + (tmp() / "gone").string() +
          ": the temporary directory (TMPDIR) is missing or not writable: No such file or directory (os error 2)");
}

TEST_F(VelorigMockFiles, SpyLog) {
  auto files = write_mock_files(nullptr);
  ASSERT_TRUE(files.has_value());
  const auto& spy = files->spy_path;

  // There is no spy log yet, so the result is an empty list rather than an error.
  auto none = read_spy_log(spy);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The blank line between the two records is skipped, and the second record's "rule" is read as
  // 2.
  write_file(spy,
             "{\"event\":{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"}},\"action\":\"allow\"}\n\n"
             "{\"event\":{\"tool_name\":\"Write\"},\"action\":\"deny\",\"rule\":2}\n");
  auto calls = read_spy_log(spy);
  ASSERT_TRUE(calls.has_value()) << fmt_core_error(calls.error());
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].tool, "Bash");
  EXPECT_EQ((*calls)[0].input, Json::parse(R"({"command":"ls"})"));
  EXPECT_EQ((*calls)[1].action, "deny");
  EXPECT_EQ((*calls)[1].rule, 2u);

  // A bad line after a good one fails the whole read.
  write_file(spy, "{\"event\":{},\"action\":\"allow\"}\nnot json\n");
  auto bad_line = read_spy_log(spy);
  ASSERT_FALSE(bad_line.has_value());
  EXPECT_THAT(bad_line.error().provider_failure()->message, HasSubstr("invalid spy-log line: "));
  EXPECT_THAT(bad_line.error().provider_failure()->message, HasSubstr("; got: not json"));

  // Invalid UTF-8 is reported as a read failure with the path, not as a bad line.
  write_file(spy, "{\"event\":{},\"action\":\"allow\xff\"}\n");
  auto not_utf8 = read_spy_log(spy);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().provider_failure()->message,
            fmt::format("could not read spy log `{}`: stream did not contain valid UTF-8", spy.string()));

  // Replacing the log with a directory forces a read error other than "not found", and that error
  // is reported with the "velorig" label.
  std::filesystem::remove(spy);
  std::filesystem::create_directory(spy);
  auto unreadable = read_spy_log(spy);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().provider_failure()->message,
            fmt::format("could not read spy log `{}`: Is a directory (os error 21)", spy.string()));
  EXPECT_EQ(unreadable.error().provider_failure()->provider, "velorig");
}

}  // namespace
}  // namespace trovant
