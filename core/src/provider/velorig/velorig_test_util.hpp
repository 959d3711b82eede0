// Test support for the velorig provider: environment guards and a fake
// `velorig` runner (a shell script first on PATH) that records what it got and
// replays scripted output.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/tempfiles.hpp"

namespace trovant::velorig_test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets and unsets variables, restoring each one's first-seen value at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The fake runner records, in rec/: argv (NUL-separated), stdin, pid, the
// rules and schema files it was handed (rules.seen, schema.seen), the mode,
// listing and path of the mock directory (mockdir.*). It copies rec/spy to the
// spy-log path when present, sources rec/script when present (which may print
// and exit itself), then prints rec/out and rec/err and exits with rec/code.
//
// Every test runs with TMPDIR set to a private tmp/ that must be empty again
// when the test ends: no temporary file or directory may be left behind.
class FakeVelorigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ignore_sigpipe(); }

  void SetUp() override {
    auto base = TempDir::create("velorig-test");
    ASSERT_TRUE(base.has_value());
    base_.emplace(std::move(*base));
    for (const char* d : {"bin", "rec", "tmp"}) std::filesystem::create_directory(base_->path() / d);
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.set("TMPDIR", tmp().string());
    script("velorig",
           "printf '%s\\0' \"$@\" > \"$R/argv\"\n"
           "echo $$ > \"$R/pid\"\n"
           "cat > \"$R/stdin\"\n"
           "prev=\n"
           "for a in \"$@\"; do\n"
           "  case \"$prev\" in\n"
           "    --mock-rules) cp \"$a\" \"$R/rules.seen\" ;;\n"
           "    --schema) cp \"$a\" \"$R/schema.seen\" ;;\n"
           "    --spy-file) d=$(dirname \"$a\")\n"
           "      stat -c %a \"$d\" > \"$R/mockdir.mode\"; ls -A \"$d\" > \"$R/mockdir.list\"\n"
           "      printf '%s' \"$d\" > \"$R/mockdir.path\"\n"
           "      if [ -f \"$R/spy\" ]; then cp \"$R/spy\" \"$a\"; fi ;;\n"
           "  esac\n"
           "  prev=$a\n"
           "done\n"
           "if [ -f \"$R/script\" ]; then . \"$R/script\"; fi\n"
           "cat \"$R/out\"\n"
           "cat \"$R/err\" >&2\n"
           "exit $(cat \"$R/code\")\n");
    reply("", "", 0);
  }

  void TearDown() override {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp())) left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << "temporary files left behind: " << ::testing::PrintToString(left);
  }

  std::filesystem::path bin() const { return base_->path() / "bin"; }
  std::filesystem::path rec() const { return base_->path() / "rec"; }
  std::filesystem::path tmp() const { return base_->path() / "tmp"; }

  // A script in bin/ with $R set to the record directory.
  void script(const std::string& name, const std::string& body) {
    const auto path = bin() / name;
    write_file(path, "#!/bin/sh\nR='" + rec().string() + "'\n" + body);
    ::chmod(path.c_str(), 0700);
  }
  void reply(std::string_view out, std::string_view err = "", int code = 0) {
    write_file(rec() / "out", out);
    write_file(rec() / "err", err);
    write_file(rec() / "code", std::to_string(code));
  }
  // Shell lines the fake runs before its scripted reply.
  void behaviour(std::string_view shell) { write_file(rec() / "script", shell); }
  void spy_log(std::string_view text) { write_file(rec() / "spy", text); }

  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    const std::string raw = read_file(rec() / "argv");
    std::size_t start = 0;
    for (std::size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1) {
      out.push_back(raw.substr(start, nul - start));
    }
    return out;
  }
  std::string recorded(const std::string& name) const { return read_file(rec() / name); }
  bool was_recorded(const std::string& name) const { return std::filesystem::exists(rec() / name); }

  ScopedEnv env_;

 private:
  std::optional<TempDir> base_;
};

}  // namespace trovant::velorig_test
