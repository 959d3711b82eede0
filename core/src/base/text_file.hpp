// Reading whole text files, bounded in size: every file trovant reads goes
// through here, so no input can grow without limit.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"

namespace trovant {

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNotRegularFile = "not a regular file";
// "too large (the limit is {} bytes)".
std::string too_large_text(std::size_t limit);

// Reads `fd` to its end, taking at most `limit` + 1 bytes: one byte more than
// `limit` is refused with a text that says so, so an endless source (a
// device, a pipe that never closes its end) stops at the bound.
std::expected<std::string, IoCause> read_bounded(int fd, std::size_t limit = kMaxTextBytes);

// Reads a whole file as UTF-8 text of at most `limit` bytes; FileRead on
// failure, on a larger file or on invalid UTF-8. Any kind of file is read, so
// a caller may pass a pipe ("/dev/stdin", a FIFO).
Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit = kMaxTextBytes);

// The same for a path that must name a regular file (links followed): any
// other kind is refused before it is opened, so a FIFO with no writer cannot
// hold us and a device is never touched. A directory keeps the system's
// "Is a directory" error.
Result<std::string> read_regular_text_file(const std::filesystem::path& path, std::size_t limit = kMaxTextBytes);

}  // namespace trovant
