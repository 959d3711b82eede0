#include "provider/key_redaction.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"

namespace trovant {

namespace {

// `\uXXXX` for each UTF-16 unit of `cp`.
std::string json_unit_escapes(char32_t cp) {
  if (cp < 0x10000) return fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  const char32_t v = cp - 0x10000;
  return fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                     static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
}

}  // namespace

// How a JSON encoder may write the character `utf8`: as it is, with a short
// escape where one exists for it, or by its code units.
std::vector<KeySpellings::Spelling> KeySpellings::json_forms(std::string_view utf8) {
  std::vector<Spelling> forms{{std::string(utf8), std::string(utf8.size(), '0')}};
  if (utf8 == "\"" || utf8 == "\\" || utf8 == "/") forms.push_back({"\\" + std::string(utf8), "00"});
  std::string escaped = json_unit_escapes(utf8_code_point(utf8));
  std::string hex(escaped.size(), '0');
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(escaped[i])) && escaped[i] != 'u') hex[i] = '1';
  }
  forms.push_back({std::move(escaped), std::move(hex)});
  return forms;
}

KeySpellings::KeySpellings(std::string_view key) {
  for (std::size_t i = 0; i < key.size();) {
    const int step = utf8_sequence_length(key.substr(i));
    const auto len = static_cast<std::size_t>(step < 0 ? -step : step);
    const std::string_view ch = key.substr(i, len);
    std::vector<Spelling> spellings = json_forms(ch);
    // The curl configuration writes `"` and `\` after a backslash, and a JSON
    // encoder may have written that line in turn.
    if (ch == "\"" || ch == "\\") {
      for (const auto& slash : json_forms("\\")) {
        for (const auto& form : json_forms(ch)) spellings.push_back({slash.bytes + form.bytes, slash.hex + form.hex});
      }
    }
    chars_.push_back(std::move(spellings));
    i += len;
  }
  if (!chars_.empty()) {
    for (const auto& s : chars_.front()) first_[static_cast<unsigned char>(s.bytes[0])] = true;
  }
}

std::size_t KeySpellings::match_at(std::string_view text, std::size_t at, bool cut) const {
  // Every place the spellings so far can end; a character's spellings may
  // overlap (`\\` is one backslash, or the start of an escaped one), so all
  // are followed.
  std::vector<std::size_t> ends{at}, next;
  for (const auto& spellings : chars_) {
    next.clear();
    for (const std::size_t from : ends) {
      for (const auto& s : spellings) {
        std::size_t k = 0;
        for (; k < s.bytes.size() && from + k < text.size(); ++k) {
          const char t = text[from + k];
          const bool same = s.hex[k] == '1' ? std::tolower(static_cast<unsigned char>(t)) == s.bytes[k]
                                            : t == s.bytes[k];
          if (!same) break;
        }
        if (k == s.bytes.size()) {
          next.push_back(from + k);
        } else if (from + k == text.size() && cut) {
          return text.size() - at;  // the rest of the key was not kept
        }
      }
    }
    if (next.empty()) return 0;
    std::ranges::sort(next);
    next.erase(std::ranges::unique(next).begin(), next.end());
    std::swap(ends, next);
  }
  return ends.back() - at;
}

bool KeySpellings::found_in(std::string_view text) const {
  if (chars_.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (first_[static_cast<unsigned char>(text[i])] && match_at(text, i, false) > 0) return true;
  }
  return false;
}

std::string KeySpellings::redact(std::string_view text, bool cut) const {
  if (chars_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = first_[static_cast<unsigned char>(text[i])] ? match_at(text, i, cut) : 0;
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out += kRedacted;
    i += n;
    copied = i;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace trovant
