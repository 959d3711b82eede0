// `trovant init`: the starter project (a config, an example skill and an
// example case), written only into a place where none of its files exist.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace trovant {

struct ScaffoldFile {
  std::string_view path;  // relative to the target directory, "/" separators
  std::string_view text;
};

// Checks every target first (a symbolic link, even a dangling one, counts as
// existing), then creates each file exclusively, its parent directories as
// needed. Returns the written paths (target directory joined with each
// relative path) in writing order. Prints nothing.
Result<std::vector<std::filesystem::path>> scaffold_project(const std::filesystem::path& dir);

}  // namespace trovant
