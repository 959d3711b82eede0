// Text helpers shared by every module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace trovant {

// Unicode White_Space trimming (not isspace): U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
std::string_view trim_ws(std::string_view text);
bool is_blank(std::string_view text);
// The words of `text` between runs of White_Space characters; no quoting, no
// empty words (a blank text gives none).
std::vector<std::string> split_ws(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// At the front of non-empty `bytes`: the length of a well-formed UTF-8
// sequence, or minus the length of the maximal invalid subpart (the bytes
// that one U+FFFD replaces).
int utf8_sequence_length(std::string_view bytes);
// Each maximal invalid subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Number of Unicode code points of valid UTF-8.
std::size_t utf8_length(std::string_view text);

// Text from a child (its output, or what it reported) quoted in a message: up
// to `limit` bytes of it. Shorter text comes back decoded as utf8_lossy does,
// so valid UTF-8 unchanged byte for byte; longer text is cut after the last
// whole character that fits and followed by " ... [N more bytes not shown]",
// N counting the bytes of `bytes` left out. Only the part shown is read.
inline constexpr std::size_t kExcerptLimit = 4096;
std::string bounded_excerpt(std::string_view bytes, std::size_t limit = kExcerptLimit);

// Path display form: the native bytes with invalid UTF-8 replaced.
std::string path_display(const std::filesystem::path& path);

// Shortest decimal text that reads back as the same double, without
// exponent, without a fraction when whole: 10, 2.5, 0.1, 1000000.
std::string fmt_number(double value);
// Shortest round-trip form for JSON output: a whole double keeps ".0" (7.0);
// exponent forms as the JSON writer prints them.
std::string fmt_json_double(double value);

// One word for /bin/sh: single quotes, each ' written as '\''.
std::string shell_single_quote(std::string_view text);

// "{} (os error {})" with the system's description of errno `err`.
std::string os_error_text(int err);

}  // namespace trovant
