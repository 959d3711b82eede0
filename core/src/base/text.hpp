// Text helpers shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovant {

// The most bytes one text may hold: a file read whole, and what the YAML
// reader takes of all scalars, of all comments and of anchored content.
inline constexpr std::size_t kMaxTextBytes = std::size_t{64} << 20;

// Unicode White_Space trimming (not isspace): U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
std::string_view trim_ws(std::string_view text);
// trim_ws at the front only.
std::string_view trim_ws_start(std::string_view text);
// Whether non-empty `bytes` are the first bytes, not all, of a character of
// white space (a text read in pieces may stop inside one).
bool may_begin_white_space(std::string_view bytes);

// How many bytes trim_ws would cut from the end of a text that arrives piece
// by piece, without holding the text: a few counters, fed byte by byte.
class TrailingWhiteSpace {
 public:
  void feed(std::string_view bytes);
  std::size_t size() const { return run_[2]; }

 private:
  // The trailing run with the last two bytes left out, with the last byte left
  // out, and of everything fed; the last two bytes (a character of white space
  // is at most three bytes long).
  std::size_t run_[3] = {0, 0, 0};
  unsigned char last_[2] = {0, 0};
};
bool is_blank(std::string_view text);
// The first C0 control character (a byte below 0x20) of `text`, if any: none
// can stand in a value of curl's configuration file.
std::optional<unsigned char> first_control_char(std::string_view text);
// The first ASCII control character (a byte below 0x20, or DEL) of `text`, if
// any: none can stand in a URL. curl refuses DEL there, and takes the C1
// controls (U+0080 to U+009F) as they are.
std::optional<unsigned char> first_url_control_char(std::string_view text);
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
// The code point of `sequence`, one well-formed UTF-8 sequence.
char32_t utf8_code_point(std::string_view sequence);
// `bytes` as utf8_lossy gives them, without a copy when they are valid.
std::string valid_utf8(std::string bytes);
// Number of Unicode code points of valid UTF-8.
std::size_t utf8_length(std::string_view text);

// Text from a child (its output, or what it reported) quoted in a message: up
// to `limit` bytes of it. Shorter text comes back decoded as utf8_lossy does,
// so valid UTF-8 unchanged byte for byte; longer text is cut after the last
// whole character that fits and followed by " ... [N more bytes not shown]",
// N counting the bytes of `bytes` left out, and `unseen` more: bytes that
// followed `bytes` but were never kept. Only the part shown is read.
inline constexpr std::size_t kExcerptLimit = 4096;
std::string bounded_excerpt(std::string_view bytes, std::size_t limit = kExcerptLimit, std::size_t unseen = 0);

// Path display form: the native bytes with invalid UTF-8 replaced.
std::string path_display(const std::filesystem::path& path);

// Whether escape_for_terminal keeps line feeds: escaped in a value placed
// inside one line of ours, kept in a message that may span lines.
enum class LineFeeds : std::uint8_t { escape, keep };

// Text from outside (replies, verdicts, provider output, names from files)
// as it may be shown on a terminal, where it must not move the cursor, clear
// the screen, set the title or reorder what follows it. C0 controls other
// than tab (and line feed when kept) and DEL are shown by their byte, ESC as
// "\x1b"; C1 controls and the bidirectional embeddings, overrides and
// isolates (U+202A-U+202E, U+2066-U+2069) by their code point, "\u{9b}",
// "\u{202e}"; each byte of invalid UTF-8 by its value, "\xff". A byte takes
// exactly two hex digits and braces close a code point, so the text after an
// escape never reads as part of it. Everything else keeps its bytes.
std::string escape_for_terminal(std::string_view text, LineFeeds line_feeds = LineFeeds::escape);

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
