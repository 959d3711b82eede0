#include "base/tempfiles.hpp"

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/signals.hpp"
#include "base/text.hpp"

namespace trovant {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Points TMPDIR at a directory of its own for each test.
class TempFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    root_ = fs::temp_directory_path() / fmt::format("trovant-tempfiles-test-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }
  fs::path name_at(std::uint64_t n, std::string_view purpose, std::string_view suffix = {}) {
    return root_ / fmt::format("trovant-{}-{}-{}{}", purpose, ::getpid(), n, suffix);
  }

  fs::path root_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(TempFilesTest, SystemTempDirFollowsTmpdir) {
  EXPECT_EQ(system_temp_dir(), root_);
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(system_temp_dir(), fs::path("/tmp"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(system_temp_dir(), fs::path("/tmp"));
}

TEST_F(TempFilesTest, DirIsPrivateNamedByTheCounterAndRemovedWithItsTree) {
  std::uint64_t n = temp_name_counter.load();
  fs::path path;
  {
    auto dir = TempDir::create("mocks");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    path = dir->path();
    EXPECT_EQ(path, name_at(n, "mocks"));
    EXPECT_EQ(temp_name_counter.load(), n + 1);
    EXPECT_EQ(mode_of(path), 0700u);
    fs::create_directories(path / "decl-0" / "1");
    std::ofstream(path / "rules.json") << "{}";
    fs::create_symlink(root_, path / "link-out");  // removal must not follow it
    TempDir moved = std::move(*dir);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(root_));
}

TEST_F(TempFilesTest, TakenNamesAreSkippedNeverReused) {
  // A file, a directory and a dangling link hold the next three names; the
  // directory and the file each take the first free counter value after them.
  std::uint64_t n = temp_name_counter.load();
  std::ofstream(name_at(n, "mocks")) << "stale";
  fs::create_directory(name_at(n + 1, "mocks"));
  fs::create_symlink(root_ / "nowhere", name_at(n + 2, "mocks"));
  auto dir = TempDir::create("mocks");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->path(), name_at(n + 3, "mocks"));
  EXPECT_EQ(read_file(name_at(n, "mocks")), "stale");

  fs::path target = root_ / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, name_at(n + 4, "judge", ".cfg"));
  auto file = TempFile::create("judge", ".cfg");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->path(), name_at(n + 5, "judge", ".cfg"));
  ASSERT_TRUE(file->write_all("secret").has_value());
  EXPECT_EQ(read_file(target), "keep");
}

TEST_F(TempFilesTest, FileIsPrivateWrittenAndRemoved) {
  std::uint64_t n = temp_name_counter.load();
  fs::path path;
  {
    auto file = TempFile::create("schema", ".json");
    ASSERT_TRUE(file.has_value()) << file.error();
    path = file->path();
    EXPECT_EQ(path, name_at(n, "schema", ".json"));
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(file->write_all("{\"a\":").has_value());
    ASSERT_TRUE(file->write_all("1}").has_value());
    ASSERT_TRUE(file->close().has_value());
    EXPECT_FALSE(file->write_all("more").has_value());
    EXPECT_EQ(read_file(path), "{\"a\":1}");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempFilesTest, WrittenFileHoldsTheDataAndFailuresNameTheirStep) {
  std::vector<std::pair<TempFileStep, int>> calls;
  auto failure = [&](TempFileStep step, int err) {
    calls.emplace_back(step, err);
    return invalid_definition("failed");
  };
  fs::path path;
  {
    auto file = write_temp_file("schema", ".json", "{\"a\":1}", failure);
    ASSERT_TRUE(file.has_value()) << fmt_core_error(file.error());
    path = file->path();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_file(path), "{\"a\":1}");
    EXPECT_FALSE(file->write_all("more").has_value()) << "left open";
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(calls.empty());

  // Every name it may try is taken: a failure of the caller's, at creation.
  const std::uint64_t n = temp_name_counter.load();
  for (std::uint64_t i = 0; i < 100; ++i) std::ofstream(name_at(n + i, "judge", ".cfg")) << "taken";
  EXPECT_FALSE(write_temp_file("judge", ".cfg", "x", failure).has_value());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::pair(TempFileStep::create, EEXIST));

  // A write past the file size limit fails (EFBIG), and the file goes away.
  const auto before = std::distance(fs::directory_iterator(root_), fs::directory_iterator());
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit tiny = old_limit;
  tiny.rlim_cur = 4;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  auto big = write_temp_file("judge", ".cfg", "more than four bytes", failure);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(big.has_value());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::pair(TempFileStep::write, EFBIG));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), before);

  // An unusable directory is told as that, never in the caller's words.
  ::setenv("TMPDIR", (root_ / "missing").c_str(), 1);
  auto missing = write_temp_file("judge", ".cfg", "x", failure);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt_core_error(missing.error()), fmt_core_error(*unusable_temp_dir_error(ENOENT)));
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(TempFilesTest, NewFileIsNeverWrittenOverNorThroughALink) {
  const fs::path target = root_ / "target";
  std::ofstream(target) << "keep";
  const struct {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& to);
  } taken[] = {
      {"file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "old"; }},
      {"link to a file", [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); }},
      {"dangling link", [](const fs::path& at, const fs::path& to) { fs::create_symlink(to.string() + "-new", at); }},
  };
  for (const auto& c : taken) {
    const fs::path at = root_ / c.name;
    c.make(at, target);
    auto done = write_new_file(at, "new", 0600);
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error(), EEXIST) << c.name;
  }
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_EQ(read_file(root_ / "file"), "old");
  EXPECT_FALSE(fs::exists(target.string() + "-new"));

  // A free name gets all of the data, its mode less the umask.
  const mode_t old_mask = ::umask(027);
  auto done = write_new_file(root_ / "free", std::string(100000, 'x'), 0666);
  ::umask(old_mask);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(root_ / "free"), std::string(100000, 'x'));
  EXPECT_EQ(mode_of(root_ / "free"), 0640u);
}

TEST_F(TempFilesTest, ExplicitRemoveIsImmediateAndIdempotent) {
  auto file = TempFile::create("judge", ".cfg");
  auto dir = TempDir::create("mocks");
  ASSERT_TRUE(file.has_value() && dir.has_value());
  fs::path fp = file->path(), dp = dir->path();
  file->remove();
  dir->remove();
  EXPECT_FALSE(fs::exists(fp));
  EXPECT_FALSE(fs::exists(dp));
  // The paths are no longer ours: what appears there later stays.
  std::ofstream(fp) << "new";
  fs::create_directory(dp);
  file->remove();
  dir->remove();
  EXPECT_EQ(read_file(fp), "new");
  EXPECT_TRUE(fs::is_directory(dp));
}

TEST_F(TempFilesTest, CreateWithTakesNamesFromTheCaller) {
  int calls = 0;
  fs::create_directory(root_ / "custom-0");
  auto dir = TempDir::create_with([&] { return fmt::format("custom-{}", calls++); });
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->path(), root_ / "custom-1");
}

TEST_F(TempFilesTest, CreationFailureReportsTheOsError) {
  ::setenv("TMPDIR", (root_ / "missing").c_str(), 1);
  auto dir = TempDir::create("mocks");
  auto file = TempFile::create("judge", ".cfg");
  ASSERT_FALSE(dir.has_value());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(dir.error(), ENOENT);
  EXPECT_EQ(file.error(), ENOENT);
}

TEST_F(TempFilesTest, UnusableTempDirErrorNamesTheDirectory) {
  // Failures that say the directory itself is unusable are told as that;
  // others (a full disk, no descriptors left) stay with their caller.
  for (int err : {ENOENT, ENOTDIR, EACCES, EPERM, EROFS}) {
    auto e = unusable_temp_dir_error(err);
    ASSERT_TRUE(e.has_value()) << err;
    EXPECT_EQ(fmt_core_error(*e), fmt::format("could not read {}: the temporary directory (TMPDIR) is missing or "
                                              "not writable: {}",
                                              root_.string(), os_error_text(err)));
  }
  for (int err : {ENOSPC, EMFILE, EEXIST}) EXPECT_FALSE(unusable_temp_dir_error(err).has_value()) << err;
  // Without TMPDIR the default directory is named, and no variable.
  ::unsetenv("TMPDIR");
  EXPECT_EQ(fmt_core_error(*unusable_temp_dir_error(ENOENT)),
            "could not read /tmp: the temporary directory is missing or not writable: " + os_error_text(ENOENT));
}

// Reads what a forked child reported through `fd` until it closes it.
std::string read_report(int fd) {
  std::string text;
  char buf[4096];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(r));
  ::close(fd);
  return text;
}

TEST_F(TempFilesTest, EachCleanupSignalRemovesLivePathsAndEndsTheProcess) {
  // A forked child makes a key file and a mocks tree twenty levels deep with a
  // link out of it, reports their paths and waits. Each signal must remove both
  // (not following the link), spare a file made where an already removed object
  // lived, and still end the child by that signal.
  fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "keep") << "keep";
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      struct rlimit no_core {};
      ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump one
      install_cleanup_signal_handlers();
      auto gone = TempFile::create("gone");
      auto file = TempFile::create("judge", ".cfg");
      auto dir = TempDir::create("mocks");
      if (!gone || !file || !dir) ::_exit(10);
      fs::path reused = gone->path();
      gone->remove();
      std::ofstream(reused) << "not ours";
      if (!file->write_all("x-api-key: secret")) ::_exit(11);
      fs::path deep = dir->path();
      for (int level = 0; level < 20; ++level) {
        deep /= fmt::format("d{}", level);
        std::error_code ec;
        fs::create_directory(deep, ec);
        std::ofstream(deep / "spy.jsonl") << "{}";
      }
      std::error_code ec;
      fs::create_directory_symlink(outside, deep / "link-out", ec);
      std::string line =
          fmt::format("{}\n{}\n{}\n{}\n", reused.string(), file->path().string(), dir->path().string(), deep.string());
      if (::write(report[1], line.data(), line.size()) < 0) ::_exit(12);
      ::close(report[1]);
      for (;;) ::pause();
    }
    ::close(report[1]);
    std::vector<fs::path> paths;
    std::istringstream lines(read_report(report[0]));
    for (std::string l; std::getline(lines, l);) paths.emplace_back(l);
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_TRUE(fs::exists(paths[1]));
    EXPECT_TRUE(fs::exists(paths[3] / "spy.jsonl"));

    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(read_file(paths[0]), "not ours");
    EXPECT_FALSE(fs::exists(paths[1]));
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths[2])));
    EXPECT_EQ(read_file(outside / "keep"), "keep");
    fs::remove(paths[0]);
  }
}

TEST_F(TempFilesTest, ASignalAtAnyMomentOfCreationLeavesNothing) {
  // A forked child creates and removes temporary files and directories in a
  // tight loop and gets SIGTERM at a random moment; whatever it was doing,
  // nothing may stay behind. A window between creating a path and registering
  // it for the cleanup shows up here within a few hundred rounds.
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      install_cleanup_signal_handlers();
      ::close(ready[1]);
      for (;;) {
        auto file = TempFile::create("judge", ".cfg");
        auto dir = TempDir::create("mocks");
        if (!file || !dir) ::_exit(10);
      }
    }
    ::close(ready[1]);
    read_report(ready[0]);  // the handlers are in place
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::string left;
    for (const auto& entry : fs::directory_iterator(root_)) left += entry.path().filename().string() + " ";
    ASSERT_EQ(left, "") << "round " << round;
  }
}

TEST_F(TempFilesTest, IgnoredSignalStaysIgnored) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGINT, SIG_IGN);
    install_cleanup_signal_handlers();
    struct sigaction sa {};
    ::sigaction(SIGINT, nullptr, &sa);
    ::_exit(sa.sa_handler == SIG_IGN ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace trovant
