/*
 * Byte-level UTF-8 text helpers: trimming and splitting on Unicode White_Space, checking and
 * repairing UTF-8, bounded excerpts, terminal escaping, number formatting and shell quoting. White
 * space is found by comparing bytes against a table, forward at a position (ws_len_at) or backward
 * from an end (ws_len_before). utf8_step classifies the sequence at a position as a well-formed
 * length or a negative invalid-subpart length, and the validating, repairing, excerpting,
 * splitting and escaping loops advance by its result. ascii_run skips plain ASCII eight bytes at a
 * time before utf8_step is needed. TrailingWhiteSpace keeps a few counters across pieces so the
 * end cut of trim_ws is known without holding the text.
 */
#include "base/text.hpp"

#include <string.h>  // GNU strerror_r

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace trovant {

namespace {

using Bytes = std::array<unsigned char, 3>;

// The White_Space characters as UTF-8 byte sequences (a lead byte is never a
// continuation byte, so matching bytes is matching characters).
struct WsSeq {
  // How many leading entries of bytes form the sequence; entries past it are zero and never
  // compared.
  std::size_t len;
  Bytes bytes;
};
// Lead bytes differ between the one-, two- and three-byte entries, so at most one entry matches at
// a given position or before a given end.
constexpr std::array<WsSeq, 25> kWhiteSpace = {{
    {1, {0x09}},
    {1, {0x0A}},
    {1, {0x0B}},
    {1, {0x0C}},
    {1, {0x0D}},
    {1, {0x20}},
    {2, {0xC2, 0x85}},
    {2, {0xC2, 0xA0}},
    {3, {0xE1, 0x9A, 0x80}},
    {3, {0xE2, 0x80, 0x80}},
    {3, {0xE2, 0x80, 0x81}},
    {3, {0xE2, 0x80, 0x82}},
    {3, {0xE2, 0x80, 0x83}},
    {3, {0xE2, 0x80, 0x84}},
    {3, {0xE2, 0x80, 0x85}},
    {3, {0xE2, 0x80, 0x86}},
    {3, {0xE2, 0x80, 0x87}},
    {3, {0xE2, 0x80, 0x88}},
    {3, {0xE2, 0x80, 0x89}},
    {3, {0xE2, 0x80, 0x8A}},
    {3, {0xE2, 0x80, 0xA8}},
    {3, {0xE2, 0x80, 0xA9}},
    {3, {0xE2, 0x80, 0xAF}},
    {3, {0xE2, 0x81, 0x9F}},
    {3, {0xE3, 0x80, 0x80}},
}};

bool matches(std::string_view text, std::size_t at, const WsSeq& ws) {
  // Bounds check first, so a sequence cut off at the end of text never matches.
  if (at + ws.len > text.size()) return false;
  for (std::size_t k = 0; k < ws.len; ++k) {
    if (static_cast<unsigned char>(text[at + k]) != ws.bytes[k]) return false;
  }
  return true;
}

std::size_t ws_len_at(std::string_view text, std::size_t at) {
  for (const auto& ws : kWhiteSpace) {
    if (matches(text, at, ws)) return ws.len;
  }
  return 0;
}

std::size_t ws_len_before(std::string_view text, std::size_t end) {
  for (const auto& ws : kWhiteSpace) {
    // The `ws.len <= end` test keeps `end - ws.len` from wrapping below zero near the start of
    // text.
    if (ws.len <= end && matches(text, end - ws.len, ws)) return ws.len;
  }
  return 0;
}

// Length of the well-formed UTF-8 sequence at `at`, or the length of its
// maximal invalid subpart as a negative number (at least one byte).
// Follows the well-formed byte table of the Unicode standard.
int utf8_step(std::string_view s, std::size_t at) {  // s[at] exists
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if (b0 >= 0xE1 && b0 <= 0xEC) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 >= 0xEE && b0 <= 0xEF) {
    need = 2;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // Bytes 0x80..0xC1 and 0xF5..0xFF never begin a sequence, so one byte alone is the invalid
    // subpart.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // A sequence cut short by the end counts its k present bytes as one invalid subpart:
    // "\xE2\x80" at the end gives -2.
    if (at + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[at + k]);
    // E0 9F fails because E0 needs A0..BF next, so -1 and only the lead byte is replaced.
    if (b < lo || b > hi) return -k;
    lo = 0x80, hi = 0xBF;  // only the second byte has a narrowed range
  }
  return need + 1;
}

}  // namespace

std::string_view trim_ws_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = ws_len_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  return text.substr(begin);
}

bool may_begin_white_space(std::string_view bytes) {
  // Only strictly longer entries count, so a complete character such as " " gives false, while
  // "\xE2\x80" (a prefix of E2 80 80) gives true; std::equal reads bytes.size() entries, fewer
  // than ws.len, so it stays inside the array.
  return !bytes.empty() && std::ranges::any_of(kWhiteSpace, [&](const WsSeq& ws) {
    return ws.len > bytes.size() &&
           std::equal(bytes.begin(), bytes.end(), ws.bytes.begin(),
                      [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
  });
}

void TrailingWhiteSpace::feed(std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // One-byte white space is ASCII; the longer sequences end in a
    // continuation byte. No other byte ends white space (the usual case).
    std::size_t run = 0;
    // Any byte that is neither ASCII white space nor a continuation byte leaves run at zero,
    // ending the trailing run.
    if (b == 0x20 || (b >= 0x09 && b <= 0x0D)) {
      run = run_[2] + 1;
    } else if ((b & 0xC0) == 0x80) {
      const char seq[3] = {static_cast<char>(last_[0]), static_cast<char>(last_[1]), c};
      // The current byte is a continuation byte, so a match here is two or three bytes long;
      // run_[3 - n] is the run before the match's lead byte. Feeding "a\xC2\xA0": at A0, n is 2
      // and run_[1] (the run after "a") is 0, so run becomes 2.
      if (const std::size_t n = ws_len_before(std::string_view(seq, 3), 3); n > 1) run = run_[3 - n] + n;
    }
    // Shift the window by one byte so that run_ and last_ again describe the last two bytes and
    // everything fed.
    run_[0] = run_[1];
    run_[1] = run_[2];
    run_[2] = run;
    last_[0] = last_[1];
    last_[1] = b;
  }
}

std::string_view trim_ws(std::string_view text) {
  // After the front is trimmed, the end is walked back one white-space character at a time until a
  // character that is not white space is reached.
  text = trim_ws_start(text);
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t n = ws_len_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(0, end);
}

bool is_blank(std::string_view text) { return trim_ws(text).empty(); }

namespace {

// The first byte of `text` that `picked` takes, if any.
template <class Pick>
std::optional<unsigned char> first_byte(std::string_view text, Pick picked) {
  for (const char c : text) {
    if (const auto b = static_cast<unsigned char>(c); picked(b)) return b;
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned char> first_control_char(std::string_view text) {
  return first_byte(text, [](unsigned char b) { return b < 0x20; });
}

std::optional<unsigned char> first_url_control_char(std::string_view text) {
  return first_byte(text, [](unsigned char b) { return b < 0x20 || b == 0x7F; });
}

std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> words;
  std::size_t word = 0, at = 0;
  while (at < text.size()) {
    if (const std::size_t n = ws_len_at(text, at); n > 0) {
      // word equals at when a white-space run follows another or starts the text, so no empty word
      // is pushed.
      if (at > word) words.emplace_back(text.substr(word, at - word));
      at += n;
      word = at;
    } else {
      // Step over a whole character so a continuation byte is never tested.
      const int step = utf8_step(text, at);
      // An invalid subpart is stepped over like a character and stays part of the current word.
      at += static_cast<std::size_t>(step < 0 ? -step : step);
    }
  }
  // The last word, when text does not end in white space: "  a b" gives "a" and "b".
  if (at > word) words.emplace_back(text.substr(word, at - word));
  return words;
}

// Empty input returns 0, which is neither a length nor an invalid-subpart length.
int utf8_sequence_length(std::string_view bytes) { return bytes.empty() ? 0 : utf8_step(bytes, 0); }

namespace {
// Length of the run of ASCII bytes starting at `i`, eight bytes at a time:
// child output and replies are mostly ASCII, so this is the common path.
std::size_t ascii_run(std::string_view bytes, std::size_t i) {
  const std::size_t start = i;
  while (i + 8 <= bytes.size()) {
    std::uint64_t word;
    // memcpy reads the eight bytes without an aligned load; the mask tests the high bit of each
    // byte.
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i - start;
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    i += ascii_run(bytes, i);
    if (i >= bytes.size()) break;
    const int step = utf8_step(bytes, i);
    if (step < 0) return false;
    i += static_cast<std::size_t>(step);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a lower bound: each replaced subpart of one byte grows into three output bytes.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (const std::size_t run = ascii_run(bytes, i)) {
      out.append(bytes.substr(i, run));
      i += run;
      continue;
    }
    const int step = utf8_step(bytes, i);
    if (step > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(step)));
      i += static_cast<std::size_t>(step);
    } else {
      // U+FFFD in UTF-8.
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

std::string bounded_excerpt(std::string_view bytes, std::size_t limit, std::size_t unseen) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int step = utf8_step(bytes, i);
    const auto taken = static_cast<std::size_t>(step < 0 ? -step : step);
    const std::string_view piece = step < 0 ? kReplacement : bytes.substr(i, taken);
    // A piece that would pass limit is never split, so the cut falls after a whole character; a
    // replacement counts its three bytes. With "abcdefghij" and limit 4, "abcd" is kept.
    if (out.size() + piece.size() > limit) break;
    out.append(piece);
    i += taken;
  }
  if (i < bytes.size() || unseen > 0) {
    out += " ... [";
    // Counts input bytes left, not output bytes: the example above ends " ... [6 more bytes not
    // shown]". The suffix may take the result past limit.
    out += std::to_string(bytes.size() - i + unseen);
    out += " more bytes not shown]";
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    // Counts every byte that is not a continuation byte, which is one per code point in valid
    // UTF-8.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  // Always exactly two lowercase hex digits, so a following digit cannot be read as part of the
  // escape.
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

void append_code_point_escape(std::string& out, char32_t cp) {
  char digits[8];
  std::size_t n = 0;
  do {
    digits[n++] = kHexDigits[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

// The code point of the well-formed sequence of `len` bytes at `at`.
char32_t decode_at(std::string_view s, std::size_t at, int len) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  // The lead byte carries 5, 4 or 3 payload bits for lengths 2, 3 and 4; each continuation adds
  // six. C2 A0: 0x02 << 6 | 0x20 = 0xA0.
  char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  return cp;
}

}  // namespace

char32_t utf8_code_point(std::string_view sequence) {
  // decode_at has no one-byte case, so ASCII is returned directly.
  if (sequence.size() == 1) return static_cast<unsigned char>(sequence[0]);
  return decode_at(sequence, 0, static_cast<int>(sequence.size()));
}

std::string valid_utf8(std::string bytes) {
  // Valid input is returned as the argument itself rather than rebuilt.
  if (is_valid_utf8(bytes)) return bytes;
  return utf8_lossy(bytes);
}

namespace {

bool shown_escaped(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escape_for_terminal(std::string_view text, LineFeeds line_feeds) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const bool kept = b == '\t' || (b == '\n' && line_feeds == LineFeeds::keep);
      // DEL is at or above 0x20 yet is still escaped; tab always passes, line feed only with
      // LineFeeds::keep.
      if ((b < 0x20 && !kept) || b == 0x7F) {
        append_byte_escape(out, b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const int step = utf8_step(text, i);
    if (step < 0) {
      // Each byte of the invalid subpart gets its own "\xNN".
      for (int k = 0; k < -step; ++k) append_byte_escape(out, static_cast<unsigned char>(text[i + k]));
      i += static_cast<std::size_t>(-step);
      continue;
    }
    const auto len = static_cast<std::size_t>(step);
    if (const char32_t cp = decode_at(text, i, step); shown_escaped(cp)) {
      append_code_point_escape(out, cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

namespace {

std::string non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string fmt_number(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // Fixed notation, shortest round trip: at most 309 integer digits, or
  // "0." plus 323 zeros and 17 digits for the smallest subnormal.
  char buf[400];
  // Fixed notation with no precision gives the shortest round-trip digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string fmt_json_double(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest round-trip digits, laid out as JSON writers commonly do:
  // plain decimals while the point stands within 16 digits of the first one
  // (so every whole number up to there keeps ".0"), an exponent beyond.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view raw(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t at = 0;
  // The sign is written first, so digits holds only the mantissa digits.
  if (raw[at] == '-') {
    out += '-';
    ++at;
  }
  const std::size_t e = raw.find('e');
  std::string digits;
  for (std::size_t k = at; k < e; ++k) {
    if (raw[k] != '.') digits += raw[k];
  }
  int exp10 = 0;
  // from_chars does not take a leading '+', so it is stepped over; "e-03" reads as -3.
  std::from_chars(raw.data() + e + 1 + (raw[e + 1] == '+' ? 1 : 0), raw.data() + raw.size(), exp10);
  const int n = static_cast<int>(digits.size());
  // 1234.5 is "1.2345e+03": digits "12345", point 4, giving "1234.5". 7.0 is "7e+00": point 1,
  // giving "7.0". 1e16 has point 17 and takes the exponent branch, "1e16".
  const int point = exp10 + 1;  // digits before the decimal point
  if (point > 0 && point <= 16) {
    if (n <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
  }
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the description, which may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // A null description still yields text.
  std::string out = text != nullptr ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens: it's becomes 'it'\''s'; empty text
      // gives ''.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace trovant
