// Cutting the API key out of text quoted from curl or the vendor.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace trovant {

// What stands in a text where the key was.
inline constexpr std::string_view kRedacted = "[redacted]";

// Every way text from curl or a server can spell the key: as given; escaped as
// the curl configuration file holds it (`\"`, `\\`); or as a JSON encoder may
// write any of its characters, `\/`, `\"`, `\\`, `\u002d`, a surrogate pair for
// one beyond U+FFFF, hex digits in either case, in any mix, the two forms
// nested. An empty key is never found.
class KeySpellings {
 public:
  // `key` is valid UTF-8, as the key read from the environment is.
  explicit KeySpellings(std::string_view key);

  bool found_in(std::string_view text) const;
  // `text` with each spelling replaced by kRedacted (the longest where two
  // start at the same place). With `cut`, the text stops where more followed
  // it, so a spelling begun at its very end is replaced too.
  std::string redact(std::string_view text, bool cut = false) const;

 private:
  // One spelling of one character: its bytes, and which of them are hex
  // digits that may come in either case.
  struct Spelling {
    std::string bytes;
    std::string hex;  // '1' where bytes[i] is such a digit
  };
  // The length of the longest spelling of the key at `at`, 0 for none; with
  // `cut`, one that runs into the end of `text` counts up to there.
  std::size_t match_at(std::string_view text, std::size_t at, bool cut) const;
  static std::vector<Spelling> json_forms(std::string_view utf8);

  std::vector<std::vector<Spelling>> chars_;  // the spellings of each character
  std::array<bool, 256> first_{};             // the bytes a spelling can start with
};

}  // namespace trovant
