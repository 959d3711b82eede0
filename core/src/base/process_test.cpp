#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/signals.hpp"

namespace trovant {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
  return s;
}

// False once `pid` has ended; a zombie whose parent is gone counts as ended.
// Its state is read once, so that a process reaped meanwhile cannot pass for a
// live one.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// Whether `pid` ends within `limit`: a SIGKILL takes effect soon, not at once.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit && running(pid);
       waited += std::chrono::milliseconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !running(pid);
}

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ignore_sigpipe(); }
};

// ---- Buffered calls: large data both ways, never a deadlock -------------------

TEST_F(ProcessTest, OneMegabyteInAndOutThroughCat) {
  std::string input = pattern_bytes(1 << 20);
  auto r = run_process({"cat"}, input);
  ASSERT_TRUE(r.has_value()) << r.error().os_error;
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_TRUE(r->out == input);
  EXPECT_TRUE(r->err.kept().empty());
  EXPECT_TRUE(r->status.success());
  EXPECT_FALSE(r->stdin_broken());
}

TEST_F(ProcessTest, StderrFloodBeforeReadingInputDoesNotStall) {
  // The child fills stderr far past the pipe buffer before it reads a byte of its
  // input: only draining while writing gets through.
  std::string input = pattern_bytes(1 << 20);
  auto r = run_process(sh("head -c 4000000 /dev/zero | tr '\\0' e >&2; cat; echo end >&2"), input);
  ASSERT_TRUE(r.has_value()) << r.error().os_error;
  // Of stderr only what a message quotes is kept, and the count of the rest.
  EXPECT_EQ(r->err.kept(), std::string(ErrorOutput::kKeep, 'e'));
  EXPECT_EQ(r->err.excerpt(),
            std::string(kExcerptLimit, 'e') + fmt::format(" ... [{} more bytes not shown]", 4000003 - kExcerptLimit));
  EXPECT_TRUE(r->out == input);
  EXPECT_TRUE(r->status.success());
}

TEST_F(ProcessTest, EmptyInputClosesStdinAtOnce) {
  auto r = run_process({"cat"}, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "");
  EXPECT_TRUE(r->status.success());
}

// ---- A child that exits without reading its input ----------------------------

TEST_F(ProcessTest, EarlyExitFailsTheWriteWithEpipeByDefault) {
  std::string input = pattern_bytes(1 << 20);  // more than a pipe holds
  auto r = run_process(sh("echo bye; exit 0"), input);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, ProcessStage::write_input);
  EXPECT_EQ(r.error().os_error, EPIPE);
}

TEST_F(ProcessTest, EarlyExitToleratedKeepsOutputAndStatus) {
  std::string input = pattern_bytes(1 << 20);
  auto r = run_process(sh("echo bye; echo oops >&2; exit 4"), input, InputErrorPolicy::tolerate);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stdin_broken());
  EXPECT_EQ(r->stdin_error, EPIPE);
  EXPECT_EQ(r->out, "bye\n");
  EXPECT_EQ(r->err.kept(), "oops\n");
  EXPECT_TRUE(r->status.exited);
  EXPECT_EQ(r->status.code, 4);
}

TEST_F(ProcessTest, FailedWriteKillsAChildThatKeepsRunning) {
  // The child closes its stdin and would sleep for a long time: the failed write
  // must not wait for it.
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(sh("exec 0<&-; exec sleep 60"), pattern_bytes(1 << 20));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, ProcessStage::write_input);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---- Start failures come back as the exec error ------------------------------

TEST_F(ProcessTest, StartFailuresReportTheOsError) {
  auto dir = std::filesystem::temp_directory_path() / ("trovant-proc-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Case {
    std::vector<std::string> argv;
    int error;
  } cases[] = {
      {{"trovant-no-such-program-8c1f"}, ENOENT},
      {{(dir / "missing").string()}, ENOENT},
      {{plain.string()}, EACCES},
      {{""}, ENOENT},
      {{}, EINVAL},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.argv, "input");
    ASSERT_FALSE(r.has_value()) << (c.argv.empty() ? "<empty>" : c.argv[0]);
    EXPECT_EQ(r.error().stage, ProcessStage::start);
    EXPECT_EQ(r.error().os_error, c.error) << (c.argv.empty() ? "<empty>" : c.argv[0]);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, ArgumentWithANulIsRefusedBeforeAnythingStarts) {
  // The system would end the argument at the NUL; the program must not run.
  const auto marker = std::filesystem::temp_directory_path() / ("trovant-proc-nul-" + std::to_string(::getpid()));
  const std::vector<std::vector<std::string>> argvs{
      {"/bin/sh", "-c", "touch '" + marker.string() + "'", std::string("a\0b", 3)},
      {std::string("/bin/sh\0x", 9), "-c", "touch '" + marker.string() + "'"},
  };
  for (const auto& argv : argvs) {
    auto r = run_process(argv, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, ProcessStage::start);
    EXPECT_EQ(r.error().os_error, EINVAL);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

TEST_F(ProcessTest, ProgramIsFoundOnPathAndArgumentsPassUnchanged) {
  auto r = run_process({"printf", "[%s]", "a b", "", "$HOME", "*"}, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "[a b][][$HOME][*]");
}

// ---- Exit statuses -----------------------------------------------------------

TEST_F(ProcessTest, ExitCodesAndSignalDeaths) {
  struct Case {
    const char* script;
    bool exited;
    int code;
    int signal;
    const char* text;
  } cases[] = {
      {"exit 0", true, 0, 0, "exit code: 0"},
      {"exit 3", true, 3, 0, "exit code: 3"},
      {"exit 255", true, 255, 0, "exit code: 255"},
      {"kill -TERM $$", false, 0, SIGTERM, "signal: 15 (SIGTERM)"},
      {"kill -KILL $$", false, 0, SIGKILL, "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto r = run_process(sh(c.script), "");
    ASSERT_TRUE(r.has_value()) << c.script;
    EXPECT_EQ(r->status.exited, c.exited) << c.script;
    if (c.exited) {
      EXPECT_EQ(r->status.code, c.code) << c.script;
    } else {
      EXPECT_EQ(r->status.signal, c.signal) << c.script;
    }
    EXPECT_EQ(r->status.success(), c.exited && c.code == 0) << c.script;
    EXPECT_EQ(exit_status_text(r->status), c.text) << c.script;
  }
}

TEST_F(ProcessTest, ExitCodeWithBit31SetIsHexadecimal) {
  EXPECT_EQ(exit_status_text({true, static_cast<int>(3221225477u), 0}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text({true, static_cast<int>(0x80000000u), 0}), "exit code: 0x80000000");
  EXPECT_EQ(exit_status_text({true, 0x7fffffff, 0}), "exit code: 2147483647");
}

// ---- What the child inherits --------------------------------------------------

TEST_F(ProcessTest, ChildGetsDefaultSignalsAndAnEmptyMask) {
  // We ignore SIGPIPE and block SIGUSR1 here; the child must have neither.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto status = run_process({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, "");
  // `yes` writing into a closed pipe must die of SIGPIPE (141 in the shell), not
  // get EPIPE and exit 1.
  auto pipeline = run_process(sh("(yes; echo \"yes=$?\" >&2) | head -n 1 >/dev/null"), "");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(status.has_value());
  EXPECT_THAT(status->out, HasSubstr("SigBlk:\t0000000000000000\n"));
  auto at = status->out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  auto ignored = std::stoull(status->out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status->out;
  ASSERT_TRUE(pipeline.has_value());
  EXPECT_EQ(pipeline->err.kept(), "yes=141\n");
}

TEST_F(ProcessTest, NoDescriptorOfOursLeaksIntoTheChild) {
  // Even a descriptor opened without O_CLOEXEC stays behind. The child's table
  // is read from here, so no lister's own descriptor is counted; a leak stays,
  // while what `sleep` opens for itself at start-up is soon closed again.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto child = Child::spawn({"sleep", "60"});
  ::close(stray);
  ASSERT_TRUE(child.has_value());
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  for (int i = 0; i < 100 && fds != standard; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fds.clear();
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(child->pid()) / "fd")) {
      fds.insert(entry.path().filename().string());
    }
  }
  EXPECT_EQ(fds, standard);
}

TEST_F(ProcessTest, EnvironmentAndWorkingDirectoryAreInherited) {
  ::setenv("TROVANT_PROCESS_TEST_VAR", "inherited value", 1);
  auto r = run_process(sh("printf '%s|' \"$TROVANT_PROCESS_TEST_VAR\"; pwd -P"), "");
  ::unsetenv("TROVANT_PROCESS_TEST_VAR");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "inherited value|" + std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");
}

// ---- RAII: no child outlives its object --------------------------------------

TEST_F(ProcessTest, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  auto start = std::chrono::steady_clock::now();
  {
    auto child = Child::spawn({"sleep", "60"});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    Child moved = std::move(*child);  // the moved-from object must not touch it
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Reaped: it is no child of ours any more, and no zombie holds the pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, WaitAfterKillReportsTheSignalAndRepeats) {
  auto child = Child::spawn({"sleep", "60"});
  ASSERT_TRUE(child.has_value());
  child->kill();
  auto first = child->wait();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->exited);
  EXPECT_EQ(first->signal, SIGKILL);
  auto again = child->wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->signal, SIGKILL);
}

// ---- A child that has exited no longer holds the call ------------------------

// Each script leaves a job (`sleep 60`, unless it says otherwise) running in the
// background with the child's pipes open, its pid appended to a file. Without
// an end to the reading after the child's exit, every call here would last the
// minute.
class LeftBehindTest : public ProcessTest {
 protected:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "trovant-proc-left-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    pids_ = dir_ / "jobs";
  }
  void TearDown() override {
    for (pid_t pid : left_behind()) ::kill(pid, SIGKILL);  // should a test fail
    std::filesystem::remove_all(dir_);
  }
  // A script fragment that starts `job` in the background and notes its pid.
  std::string leave_job(const std::string& job = "sleep 60") const {
    return job + " & echo $! >> '" + pids_.string() + "'; ";
  }
  std::vector<pid_t> left_behind() const {
    std::vector<pid_t> pids;
    std::ifstream in(pids_);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  // The jobs were not ours to end.
  void expect_left_alone(std::size_t count) const {
    // A SIGKILL takes effect soon, not at once: give one the time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto pids = left_behind();
    EXPECT_EQ(pids.size(), count);
    for (pid_t pid : pids) EXPECT_TRUE(running(pid)) << pid;  // a killed job may stay a zombie
  }

  std::filesystem::path dir_;   // private to the test
  std::filesystem::path pids_;  // the jobs' pids, one a line
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::now() - start_; }
};

TEST_F(LeftBehindTest, CallsEndWithAllTheChildWroteOnceItHasExited) {
  // More than a pipe holds, so the end of it is still in the pipe at the exit;
  // a last line without a line feed still reaches the callback.
  auto buffered = run_process(sh(leave_job() + "head -c 300000 /dev/zero | tr '\\0' o; echo err >&2; exit 3"), "");
  std::vector<std::string> lines;
  auto streamed = stream_process(sh(leave_job() + "echo a; echo err >&2; printf b"), "", [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  });
  EXPECT_LT(elapsed(), std::chrono::seconds(10));
  ASSERT_TRUE(buffered.has_value());
  EXPECT_EQ(buffered->out, std::string(300000, 'o'));
  EXPECT_EQ(buffered->err.kept(), "err\n");
  EXPECT_EQ(buffered->status.code, 3);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(streamed->err.kept(), "err\n");
  EXPECT_FALSE(streamed->stopped);
  EXPECT_TRUE(streamed->status.success());
  expect_left_alone(2);
}

TEST_F(LeftBehindTest, InputLeftUnreadByAnExitedChildIsAFailedWrite) {
  // The job holds stdin open without reading: a megabyte can never be written,
  // and no EPIPE would ever come by itself.
  std::string input = pattern_bytes(1 << 20);
  std::string script = "exec 3<&0; " + leave_job("sleep 60 <&3") + "echo bye";
  auto failed = run_process(sh(script), input);
  auto tolerated = run_process(sh(script), input, InputErrorPolicy::tolerate);
  EXPECT_LT(elapsed(), std::chrono::seconds(10));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().stage, ProcessStage::write_input);
  EXPECT_EQ(failed.error().os_error, EPIPE);
  ASSERT_TRUE(tolerated.has_value());
  EXPECT_EQ(tolerated->stdin_error, EPIPE);
  EXPECT_EQ(tolerated->out, "bye\n");
  EXPECT_TRUE(tolerated->status.success());
  expect_left_alone(2);
}

TEST_F(LeftBehindTest, AJobThatKeepsWritingHoldsTheCallForASecondAtMost) {
  // The job writes to both pipes more often than the pause that would end the
  // reading after the child's exit. It outlives its reader.
  const std::string trickle = leave_job("(trap '' PIPE; while :; do echo tick; echo tock >&2; sleep 0.1; done)");
  auto buffered = run_process(sh(trickle + "echo done; exit 2"), "");
  std::vector<std::string> lines;
  auto streamed = stream_process(sh(trickle + "echo done"), "", [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  });
  EXPECT_LT(elapsed(), std::chrono::seconds(6));
  ASSERT_TRUE(buffered.has_value());
  EXPECT_THAT(buffered->out, HasSubstr("done\n"));
  EXPECT_EQ(buffered->status.code, 2);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_THAT(lines, testing::Contains("done"));
  EXPECT_TRUE(streamed->status.success());
  expect_left_alone(2);
}

TEST_F(LeftBehindTest, AfterTheExitDataIsReadForASecondAQuietPipeOnlyForThePause) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  // Best of three: a loaded machine can stall a job past the grace or slow a
  // start, but never makes a wrong bound look right.
  auto any_of_three = [](auto&& attempt) {
    for (int i = 0; i < 3; ++i) {
      if (attempt()) return true;
    }
    return false;
  };
  // A job that writes every 50 ms, never pausing as long as the grace: the
  // reading goes on to the limit, far past the grace. It outlives its reader.
  milliseconds trickle_took{0};
  std::size_t ticks = 0;
  const bool read_on = any_of_three([&] {
    const auto start = Clock::now();
    auto trickled =
        run_process(sh(leave_job("(trap '' PIPE; while :; do echo tick; sleep 0.05; done)") + "exit 0"), "");
    trickle_took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (!trickled) return false;
    ticks = 0;
    for (auto at = trickled->out.find("tick\n"); at != std::string::npos; at = trickled->out.find("tick\n", at + 1)) {
      ++ticks;
    }
    return trickle_took >= milliseconds(800) && ticks >= 8;  // 200 ms hold about 4
  });
  EXPECT_TRUE(read_on) << "took " << trickle_took.count() << " ms for " << ticks << " ticks";
  // A silent job: the reading ends after the grace.
  milliseconds quiet_took{0};
  std::string quiet_out;
  const bool stopped_soon = any_of_three([&] {
    const auto start = Clock::now();
    auto quiet = run_process(sh(leave_job() + "echo done"), "");
    quiet_took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    quiet_out = quiet ? quiet->out : "(failed)";
    return quiet_out == "done\n" && quiet_took < milliseconds(800);
  });
  EXPECT_TRUE(stopped_soon) << "took " << quiet_took.count() << " ms, output " << quiet_out;
}

TEST_F(LeftBehindTest, AStopAfterTheChildHasExitedLeavesItsJobAlone) {
  // The callback asks to stop only once the child is a zombie: what it left
  // running is not ours to end, and the child's own status stands.
  pid_t child = 0;
  auto r = stream_process(sh(leave_job() + "echo $$; echo last; exit 5"), "", [&](std::string_view line) {
    if (child == 0) {
      child = std::stoi(std::string(line));
      return false;
    }
    (void)ends_within(child, std::chrono::seconds(5));  // a zombie, not yet reaped
    return true;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stopped);
  EXPECT_TRUE(r->status.exited);
  EXPECT_EQ(r->status.code, 5);
  expect_left_alone(1);
}

// ---- What a call keeps of a child's output -------------------------------------

TEST(ErrorOutput, QuotesStderrAsTheWholeOfItWouldBeQuoted) {
  // Whatever the reads' sizes, the excerpt is that of all the bytes, while no
  // more than a few pages are kept.
  constexpr std::size_t keep = ErrorOutput::kKeep;
  const std::string wide = "\xE3\x80\x80";  // U+3000, white space
  auto times = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"short, trimmed", "  \t oops \n"},
      {"nothing", ""},
      {"only white space, far past what is kept", times(" \n", keep) + times(wide, keep)},
      {"white space at the front, far past what is kept", times(wide, keep) + "message " + std::string(keep, 'x')},
      {"past what is kept, ending in white space", std::string(keep + 10, 'x') + "end" + times(wide, 5000) + " \n"},
      {"a wide space across the end of what is kept", std::string(keep - 1, 'x') + wide + "rest"},
      {"a wide space across the end of what is kept, then only white space", std::string(keep - 2, 'x') + wide + "\n"},
      {"white space from within what is kept to the end", std::string(keep - 4, 'x') + std::string(100, ' ') + "\n"},
      {"a wide space that ends what is kept, then text", std::string(keep - 3, 'x') + wide + " \xC2\xA0z"},
      {"invalid bytes past what is kept", std::string(keep, 'x') + "\xE3\x80 \xFF\xC2"},
      {"a long line far past what is kept", std::string(5 * keep, 'y') + "\n"},
  };
  // Every character of white space that trim_ws knows, past what is kept:
  // within the text and ending it.
  const char* const every_white_space[] = {
      "\t",           "\n",           "\v",           "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  for (const std::string ws : every_white_space) {
    std::string name = "white space";
    for (const char c : ws) name += fmt::format(" {:02x}", static_cast<unsigned char>(c));
    cases.push_back({name, std::string(keep + 10, 'x') + ws + "end" + ws + ws});
  }
  for (const auto& c : cases) {
    for (const std::size_t read : {std::size_t{1}, std::size_t{2}, std::size_t{4093}, c.text.size() + 1}) {
      ErrorOutput err;
      for (std::size_t at = 0; at < c.text.size(); at += read) err.append(std::string_view(c.text).substr(at, read));
      EXPECT_EQ(err.excerpt(), bounded_excerpt(trim_ws(c.text))) << c.name << ", reads of " << read;
      EXPECT_LE(err.kept().size(), keep) << c.name;
    }
  }
}

TEST_F(LeftBehindTest, StdoutPastTheBoundEndsTheCallAndTheChildsGroup) {
  // Exactly the bound is taken whole.
  auto at_bound = run_process(sh(fmt::format("head -c {} /dev/zero", kMaxOutputBytes)), "");
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_EQ(at_bound->out.size(), kMaxOutputBytes);
  // The child writes without end, and has started a job that would outlive it.
  auto endless = run_process(sh(leave_job() + "yes"), "");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().stage, ProcessStage::too_large);
  const auto jobs = left_behind();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(ends_within(jobs.front(), std::chrono::seconds(2)));
}

TEST_F(ProcessTest, StreamedLinePastTheBoundEndsTheCall) {
  std::size_t lines = 0;
  auto count = [&](std::string_view) {
    ++lines;
    return false;
  };
  // Many lines make more than the bound together: each is taken.
  const std::size_t many_lines = kMaxOutputBytes / 11 + 1;
  auto many = stream_process(sh(fmt::format("yes 0123456789 | head -c {}", 11 * many_lines)), "", count);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(lines, many_lines);
  // A line of exactly the bound, its line feed not counted, is taken whole.
  std::size_t longest = 0;
  auto at_bound = stream_process(sh(fmt::format("head -c {} /dev/zero; echo; echo next", kMaxOutputBytes)), "",
                                 [&](std::string_view line) {
                                   longest = std::max(longest, line.size());
                                   return false;
                                 });
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_EQ(longest, kMaxOutputBytes);
  // One line past the bound, with its line feed still to come, is not.
  lines = 0;
  auto one = stream_process(sh(fmt::format("echo first; head -c {} /dev/zero; echo", kMaxOutputBytes + 1)), "", count);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().stage, ProcessStage::too_large);
  EXPECT_EQ(lines, 1u);
}

// ---- A child ended before its exit takes its process group with it ------------

// Each script leaves a job in the child's process group, as above; here the
// child does not exit on its own.
class GroupTest : public LeftBehindTest {
 protected:
  // The job's pid once the script has noted it (0 if it never does).
  pid_t job() const {
    for (int i = 0; i < 250; ++i) {
      if (auto pids = left_behind(); !pids.empty()) return pids.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
};

TEST_F(GroupTest, EveryWayOfEndingARunningChildEndsItsGroup) {
  // Past the bound the group is ended even after the child's exit: this child
  // writes exactly the bound and exits, and its job adds a byte once the child
  // is a zombie.
  const std::string add_a_byte =
      // Watched without a fork: the byte must come within the grace.
      leave_job(
          "(while read -r s </proc/$$/stat; do case \"${s#*) }\" in Z*) break;; esac; done; printf x; "
          "exec sleep 30)") +
      fmt::format("head -c {} /dev/zero", kMaxOutputBytes);
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"a stop asked by the line callback",
       [&] {
         auto r = stream_process(sh(leave_job() + "echo go; exec sleep 30"), "", [](std::string_view) { return true; });
         ASSERT_TRUE(r.has_value());
         EXPECT_TRUE(r->stopped);
         EXPECT_EQ(r->status.signal, SIGKILL);
       }},
      {"a failed write while the child runs",
       [&] {
         auto r = run_process(sh(leave_job() + "exec 0<&-; exec sleep 30"), pattern_bytes(1 << 20));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().stage, ProcessStage::write_input);
         EXPECT_EQ(r.error().os_error, EPIPE);
       }},
      {"a running child that goes away",
       [&] {
         auto child = Child::spawn(sh(leave_job() + "exec sleep 30"));
         ASSERT_TRUE(child.has_value());
         ASSERT_GT(job(), 0);
       }},
      {"a streamed line past the bound after the child's exit",
       [&] {
         auto r = stream_process(sh(add_a_byte), "", [](std::string_view) { return false; });
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().stage, ProcessStage::too_large);
       }},
      {"buffered output past the bound after the child's exit",
       [&] {
         auto r = run_process(sh(add_a_byte), "");
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().stage, ProcessStage::too_large);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    const pid_t pid = job();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ends_within(pid, std::chrono::seconds(5)));
    ::kill(pid, SIGKILL);  // should the test fail
    std::filesystem::remove(pids_);
  }
}

// ---- A cleanup signal ends the running child ----------------------------------

TEST_F(ProcessTest, CleanupSignalEndsTheChildAndItsGroupInBoundedTime) {
  // A forked process with the cleanup handlers runs a child that ignores SIGTERM,
  // as does the job it started in the background. SIGTERM to the process must
  // still end both (SIGKILL follows the signal passed on), and the process must
  // die of SIGTERM, soon.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    install_cleanup_signal_handlers();
    (void)stream_process(sh("trap '' TERM; sleep 60 & echo $$ $!; sleep 60"), "", [&](std::string_view line) {
      std::string text = std::string(line) + "\n";
      return ::write(report[1], text.data(), text.size()) < 0;
    });
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  pid_t child = 0, job = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &child, &job), 2) << line;

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(ends_within(child, std::chrono::seconds(5)));
  EXPECT_TRUE(ends_within(job, std::chrono::seconds(5)));
  for (pid_t p : {child, job}) ::kill(p, SIGKILL);  // should the test fail
}

// ---- Streamed calls ------------------------------------------------------------

TEST_F(ProcessTest, StreamDeliversLinesAsWritten) {
  // CRLF endings lose the CR, blank lines count, a last line without a line feed
  // still comes, a line far longer than the read buffer arrives whole.
  std::string longline(20000, 'x');
  std::string input = "one\r\ntwo\n\n" + longline + "\nlast";
  std::vector<std::string> lines;
  auto r = stream_process({"cat"}, input, [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->stopped);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", longline, "last"}));
}

TEST_F(ProcessTest, StreamCallbackRunsWhileTheChildStillRuns) {
  // The child waits for a file that the callback creates on the first line: the
  // call only ends if lines are delivered before the end of output.
  auto flag = std::filesystem::temp_directory_path() / ("trovant-proc-flag-" + std::to_string(::getpid()));
  std::filesystem::remove(flag);
  std::vector<std::string> lines;
  auto r = stream_process(sh("echo first; i=0; while [ ! -e '" + flag.string() +
                             "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; echo \"second $i\""),
                          "", [&](std::string_view line) {
                            lines.emplace_back(line);
                            std::ofstream(flag) << "x";
                            return false;
                          });
  std::filesystem::remove(flag);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_NE(lines[1], "second 100");
}

TEST_F(ProcessTest, StreamStopKillsAChildThatWouldSleepOn) {
  auto start = std::chrono::steady_clock::now();
  int calls = 0;
  // A stop that does not end the child waits for it: it lives past the bound,
  // not for ever.
  auto r = stream_process(sh("printf 'a\\nb\\nc\\n'; echo note >&2; exec sleep 15"), "", [&](std::string_view line) {
    ++calls;
    return line == "b";
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(r->status.exited);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ProcessTest, StreamStopDoesNotWaitForAGrandchildHoldingThePipes) {
  // `sleep` is the shell's child and keeps stdout and stderr open after the
  // shell is killed.
  auto start = std::chrono::steady_clock::now();
  auto r = stream_process(sh("echo go; sleep 6; echo never"), "", [](std::string_view) { return true; });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ProcessTest, StreamDrainsStderrAndWritesLargeInput) {
  std::string input = pattern_bytes(1 << 20) + "\n";
  std::size_t bytes = 0, count = 0;
  auto r = stream_process(sh("head -c 3000000 /dev/zero >&2; cat"), input, [&](std::string_view line) {
    bytes += line.size() + 1;
    ++count;
    return false;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->err.kept().size(), ErrorOutput::kKeep);
  EXPECT_TRUE(r->err.cut());
  EXPECT_EQ(bytes, input.size());
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(r->status.success());
}

TEST_F(ProcessTest, StreamEarlyExitFailsTheWriteUnlessTolerated) {
  std::string input = pattern_bytes(1 << 20);
  auto failed = stream_process(sh("echo x"), input, [](std::string_view) { return false; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().stage, ProcessStage::write_input);
  EXPECT_EQ(failed.error().os_error, EPIPE);

  std::vector<std::string> lines;
  auto tolerated = stream_process(
      sh("echo x"), input,
      [&](std::string_view line) {
        lines.emplace_back(line);
        return false;
      },
      InputErrorPolicy::tolerate);
  ASSERT_TRUE(tolerated.has_value());
  EXPECT_EQ(tolerated->stdin_error, EPIPE);
  EXPECT_EQ(lines, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace trovant
