// Names taken from a path by its components, as users read them: trailing
// separators and "." components do not count, ".." is no name, and the
// extension is what follows the last dot unless that dot starts the name.
// std::filesystem answers differently for "dir/", "dir/." and ".yaml".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace trovant {

// The final component when it is a normal name; none for "", ".", "..", a
// path ending in "..", or a root.
std::optional<std::string> path_file_name(const std::filesystem::path& path);
// The file name without its extension ("login.flow.yaml" -> "login.flow",
// ".yaml" -> ".yaml", "a." -> "a").
std::optional<std::string> path_file_stem(const std::filesystem::path& path);
// The part after the last dot of the file name; none without a dot or when
// the only dot is the first character.
std::optional<std::string> path_extension(const std::filesystem::path& path);
// The path without its final component, as written (relative stays relative);
// empty for a single component; none for a root or an empty path.
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path);

// Kind tests that follow symbolic links and treat any error as "no".
bool is_regular_file_followed(const std::filesystem::path& path);
bool is_directory_followed(const std::filesystem::path& path);
// Whether anything of any kind is there (a FIFO or a device too).
bool exists_followed(const std::filesystem::path& path);

// The entries of `dir` (not recursive) joined to it, kept when `keep` says so,
// sorted by name byte by byte (upper case before lower case). A failure to
// open the directory is returned in `error`; an unreadable rest of the
// listing is passed over.
std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path& dir,
                                                   const std::function<bool(const std::filesystem::path&)>& keep,
                                                   std::error_code& error);

}  // namespace trovant
