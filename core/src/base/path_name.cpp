/*
 * Splits a path's native text into components that keep byte offsets, then answers file name,
 * stem, extension and parent by slicing the original text. Separators and spelling in the kept
 * part therefore survive unchanged. Separate helpers follow symbolic links and turn any error into
 * false. A directory listing filters entries with a caller's predicate and sorts them by name.
 */
#include "base/path_name.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace trovant {

namespace {

enum class Part { Root, CurDir, ParentDir, Normal };

struct Component {
  Part part;
  // Half-open byte range [begin, end) into the string that was split.
  std::size_t begin, end;  // bytes of the original text
};

// A leading '/' becomes Root, empty names from repeated or trailing separators are dropped, and
// ".." is always kept. For example, "a//./b/" yields Normal [0,1) and Normal [5,6); the inner "."
// is dropped because components already exist.
std::vector<Component> components(std::string_view s) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back({Part::Root, 0, 1});
    i = 1;
  }
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view name = s.substr(i, j - i);
    if (name.empty()) {
      // Repeated separators.
    } else if (name == ".") {
      // Only a leading "." of a relative path counts.
      if (out.empty()) out.push_back({Part::CurDir, i, j});
    } else if (name == "..") {
      out.push_back({Part::ParentDir, i, j});
    } else {
      out.push_back({Part::Normal, i, j});
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> path_file_name(const std::filesystem::path& path) {
  const std::string& s = path.native();
  auto comps = components(s);
  // Only a Normal last component is a name: "/", ".", "a/.." and "" give nothing, while "a/b/"
  // gives "b".
  if (comps.empty() || comps.back().part != Part::Normal) return std::nullopt;
  return s.substr(comps.back().begin, comps.back().end - comps.back().begin);
}

std::optional<std::string> path_file_stem(const std::filesystem::path& path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  // A dot at index 0 marks a hidden name, so ".bashrc" is its own stem; "a.tar.gz" gives "a.tar".
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  // "file." gives an empty extension, not nullopt, while ".bashrc" gives none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path) {
  const std::string& s = path.native();
  auto comps = components(s);
  // A lone root and an empty path have no parent. A single relative name such as "a" gives an
  // empty path.
  if (comps.empty() || comps.back().part == Part::Root) return std::nullopt;
  comps.pop_back();
  if (comps.empty()) return std::filesystem::path();
  // The cut ends at the last remaining component, so "/a" gives "/", "a/b/" gives "a" and "./a"
  // gives ".".
  return std::filesystem::path(s.substr(0, comps.back().end));
}

bool is_regular_file_followed(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload turns failures into false instead of throwing. This check follows
  // links, unlike the lstat used by the scaffold.
  return std::filesystem::is_regular_file(path, ec);
}

bool is_directory_followed(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool exists_followed(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path& dir,
                                                   const std::function<bool(const std::filesystem::path&)>& keep,
                                                   std::error_code& error) {
  std::vector<std::filesystem::path> kept;
  // A failure to open the directory is reported through `error`, and an empty list is returned.
  std::filesystem::directory_iterator it(dir, error);
  if (error) return kept;
  std::error_code ec;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // An error while advancing ends the listing with what was gathered so far; it is not copied
    // into `error`.
    if (ec) break;
    // Each entry is rebuilt as dir plus its name, so the caller's spelling of dir is kept.
    std::filesystem::path entry = dir / it->path().filename();
    if (keep(entry)) kept.push_back(std::move(entry));
  }
  // The sort compares raw file-name bytes, so it is case-sensitive and independent of locale.
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
  return kept;
}

}  // namespace trovant
