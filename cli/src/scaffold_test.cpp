#include "scaffold.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/tempfiles.hpp"
#include "cases/testcase.hpp"
#include "config/config.hpp"

namespace trovant {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string display(const CoreError& error) { return fmt_core_error(error); }

// The starter files as `init` must write them.
const fs::path kGolden = fs::path(TROVANT_SOURCE_DIR) / "tests/fixtures/init";

// The regular files below `dir`, as sorted relative paths.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), dir).generic_string());
  }
  std::ranges::sort(files);
  return files;
}

// Permission bits do not bind root, so this runs the scaffold in a child that
// gives up root first (when it has it). The child enters `dir` before that and
// scaffolds ".", so it needs no access to the directories above. Returns the
// error text the child sent back, or "written".
std::string scaffold_error_unprivileged(const fs::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    if (::chdir(dir.c_str()) != 0) {
      text = "chdir failed";
    } else if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      text = "could not give up root";
    } else {
      auto written = scaffold_project(".");
      text = written ? "written" : display(written.error());
    }
    [[maybe_unused]] const ssize_t sent = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return text;
}

class Scaffold : public testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::create("scaffold-test");
    ASSERT_TRUE(made.has_value());
    tmp_.emplace(std::move(*made));
  }
  fs::path root() const { return tmp_->path(); }
  std::optional<TempDir> tmp_;
};

TEST_F(Scaffold, WritesTheThreeFilesInOrderAndTheyLoad) {
  auto written = scaffold_project(root());
  ASSERT_TRUE(written.has_value()) << display(written.error());
  EXPECT_EQ(*written, (std::vector<fs::path>{root() / "trovant.yaml", root() / "skills/example/SKILL.md",
                                             root() / "cases/example.yaml"}));
  // The written tree is the golden one, byte for byte, and holds nothing else.
  EXPECT_EQ(files_under(root()), files_under(kGolden));
  const struct {
    const char* path;
    long lines;
  } golden[] = {{"trovant.yaml", 15}, {"skills/example/SKILL.md", 12}, {"cases/example.yaml", 17}};
  for (const auto& file : golden) {
    SCOPED_TRACE(file.path);
    const auto text = slurp(root() / file.path);
    EXPECT_EQ(text, slurp(kGolden / file.path));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), file.lines);
    EXPECT_TRUE(text.ends_with('\n'));
    EXPECT_EQ(text.find(" \n"), std::string::npos);  // no trailing blanks
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }

  // The starter case loads as written, against the starter skill.
  auto loaded = load_case_file(root() / "cases/example.yaml");
  ASSERT_TRUE(loaded.has_value()) << display(loaded.error());
  EXPECT_EQ(loaded->name, "example");
  ASSERT_EQ(loaded->evals.size(), 2u);

  // The starter configuration reads as the runner with the promised settings.
  auto config = config_from_yaml(slurp(root() / "trovant.yaml"));
  ASSERT_TRUE(config.has_value()) << config.error();
  ASSERT_NE(config->provider.velorig(), nullptr);
  EXPECT_EQ(config->provider.velorig()->bin, "velorig");
  EXPECT_EQ(config->provider.velorig()->judge_harness, "claude-code");
  EXPECT_EQ(config->platforms, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(config->models, std::vector<std::string>{"sonnet"});
  EXPECT_EQ(config->judge_model, "haiku");
  EXPECT_EQ(config->max_turns, 8u);
}

TEST_F(Scaffold, CreatesAMissingTargetDirectoryWithItsAncestors) {
  const auto target = root() / "a/b/project";
  auto written = scaffold_project(target);
  ASSERT_TRUE(written.has_value()) << display(written.error());
  EXPECT_TRUE(fs::is_regular_file(target / "cases/example.yaml"));
}

// Any one existing target refuses the whole scaffold before anything is written.
TEST_F(Scaffold, RefusesWhenAnyTargetExistsAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reported;
  };
  const Case cases[] = {
      {"case file alone",
       [](const fs::path& d) {
         fs::create_directories(d / "cases");
         std::ofstream(d / "cases/example.yaml") << "x";
       },
       "cases/example.yaml"},
      {"directory named like the config", [](const fs::path& d) { fs::create_directories(d / "trovant.yaml"); },
       "trovant.yaml"},
      {"dangling symbolic link", [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "trovant.yaml"); },
       "trovant.yaml"},
      {"link to a skill file elsewhere",
       [](const fs::path& d) {
         fs::create_directories(d / "skills/example");
         std::ofstream(d / "elsewhere") << "x";
         fs::create_symlink(d / "elsewhere", d / "skills/example/SKILL.md");
       },
       "skills/example/SKILL.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root() / c.name;
    fs::create_directories(dir);
    c.make(dir);
    auto written = scaffold_project(dir);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(display(written.error()), "invalid test definition: refusing to overwrite existing " +
                                            (dir / c.reported).string() + "; run `trovant init` in an empty directory");
    if (std::string(c.reported) != "trovant.yaml") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "trovant.yaml")));
    }
  }
  // The link's target was not touched.
  EXPECT_EQ(slurp(root() / "link to a skill file elsewhere/elsewhere"), "x");
}

TEST_F(Scaffold, WriteFailuresNameThePathAndKeepEarlierFiles) {
  // A file where the skills directory must go: the config is written, then
  // creating "skills/example" fails.
  {
    const auto dir = root() / "blocked";
    fs::create_directories(dir);
    std::ofstream(dir / "skills") << "x";
    auto written = scaffold_project(dir);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(display(written.error()).starts_with("could not read " + (dir / "skills/example").string() + ": "))
        << display(written.error());
    EXPECT_TRUE(fs::is_regular_file(dir / "trovant.yaml"));
  }
  // A read-only target directory: creating the first file fails.
  {
    const auto dir = root() / "readonly";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0555));  // everyone may enter, so the unprivileged child can
    const std::string error = scaffold_error_unprivileged(dir);
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(error, "could not read ./trovant.yaml: Permission denied (os error 13)");
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

}  // namespace
}  // namespace trovant
