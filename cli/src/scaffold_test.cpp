#include "scaffold.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config.hpp"
#include "tempfiles.hpp"
#include "testcase.hpp"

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
  for (const auto& file : scaffold_files()) {
    const auto text = slurp(root() / file.path);
    EXPECT_EQ(text, file.text);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find(" \n"), std::string::npos) << file.path;  // no trailing blanks
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
  EXPECT_EQ(std::count(scaffold_files()[0].text.begin(), scaffold_files()[0].text.end(), '\n'), 15);
  EXPECT_EQ(std::count(scaffold_files()[1].text.begin(), scaffold_files()[1].text.end(), '\n'), 12);
  EXPECT_EQ(std::count(scaffold_files()[2].text.begin(), scaffold_files()[2].text.end(), '\n'), 17);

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
      {"case file alone", [](const fs::path& d) { fs::create_directories(d / "cases"); std::ofstream(d / "cases/example.yaml") << "x"; },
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
    EXPECT_EQ(display(written.error()),
              "invalid test definition: refusing to overwrite existing " + (dir / c.reported).string() +
                  "; run `trovant init` in an empty directory");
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
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  {
    const auto dir = root() / "readonly";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto written = scaffold_project(dir);
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(display(written.error()),
              "could not read " + (dir / "trovant.yaml").string() + ": Permission denied (os error 13)");
  }
}

}  // namespace
}  // namespace trovant
