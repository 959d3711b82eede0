// Test helper: runs a test with a controlled set of TROVANT_ variables and
// restores the process environment afterwards.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace trovant::testing_env {

class ScopedTrovantEnv {
 public:
  // Every TROVANT_ variable present now is removed until the guard goes away.
  ScopedTrovantEnv() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string variable(*entry);
      const auto eq = variable.find('=');
      if (eq == std::string::npos || variable.rfind("TROVANT_", 0) != 0) continue;
      saved_.emplace_back(variable.substr(0, eq), variable.substr(eq + 1));
    }
    for (const auto& [name, value] : saved_) ::unsetenv(name.c_str());
  }
  ScopedTrovantEnv(const ScopedTrovantEnv&) = delete;
  ScopedTrovantEnv& operator=(const ScopedTrovantEnv&) = delete;
  ~ScopedTrovantEnv() {
    for (const auto& name : set_) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<std::string> set_;
};

}  // namespace trovant::testing_env
