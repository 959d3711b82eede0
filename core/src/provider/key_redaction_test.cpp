/*
 * Checks KeySpellings against a table of texts, each with the text it should become once redacted,
 * and then checks that an empty key leaves text alone. Each case builds its own KeySpellings from
 * its key, calls redact with its cut flag and, for texts that were not cut, checks that found_in
 * agrees with redact.
 */
#include "provider/key_redaction.hpp"

#include <string>

#include <gtest/gtest.h>

namespace trovant {
namespace {

// sk-1/"q\é😀: a slash, a quote and a backslash (each with its own escapes),
// a two-byte character and one beyond U+FFFF (a surrogate pair in JSON).
const std::string kKey = "sk-1/\"q\\\xC3\xA9\xF0\x9F\x98\x80";

TEST(KeySpellings, EveryEncoderSpellingIsRedactedAndNothingElse) {
  const struct {
    const char* name;
    std::string text;
    std::string redacted;
    // Defaults let most cases give only name, text and expected result.
    bool cut = false;
    // Only the trailing-backslash case replaces kKey, with "sk-9\\".
    std::string key = kKey;
  } cases[] = {
      {"as given", "key " + kKey + " end", "key [redacted] end"},
      {"as the curl configuration holds it", R"(header = "x: sk-1/\"q\\)" + std::string("\xC3\xA9\xF0\x9F\x98\x80\""),
       R"(header = "x: [redacted]")"},
      {"JSON escapes of every character", R"(sk\u002d1\/\"q\\\u00e9\ud83d\ude00)", "[redacted]"},
      {"JSON escapes in upper case, mixed with plain characters",
       R"(\u0073k-1\u002F\u0022q\u005C\u00E9)" + std::string("\xF0\x9F\x98\x80"), "[redacted]"},
      {"the curl configuration's form, JSON-encoded", R"({"line":"sk-1\/\\\"q\\\\\u00e9\uD83D\uDE00"})",
       R"({"line":"[redacted]"})"},
      {"two copies side by side", kKey + kKey, "[redacted][redacted]"},
      {"one character differs", "sk-1/\"q\\e", "sk-1/\"q\\e"},
      {"only the start of it", "sk-1/\"q", "sk-1/\"q"},
      {"the start of it at the end of a text that was cut", R"(tail sk-1\/\"q\\\u00)", "tail [redacted]", true},
      {"a text cut between two of its characters", R"(tail sk-1\/\"q)", "tail [redacted]", true},
      {"a cut text that does not end in it", "tail sk-2", "tail sk-2", true},
      // A trailing backslash is `\` as given, `\\` JSON-escaped: the longer one goes.
      {"spellings from one place ending at two places", R"(key sk-9\\ end)", "key [redacted] end", false, "sk-9\\"},
  };
  for (const auto& c : cases) {
    const KeySpellings key(c.key);
    EXPECT_EQ(key.redact(c.text, c.cut), c.redacted) << c.name;
    // found_in has no cut mode, so cut cases are skipped: "tail sk-1\/\"q" is redacted only
    // because the text counts as cut.
    if (!c.cut) {
      // A text that redact leaves unchanged must hold no spelling, so the inequality serves as the
      // expected answer.
      EXPECT_EQ(key.found_in(c.text), c.redacted != c.text) << c.name;
    }
  }
}

TEST(KeySpellings, AnEmptyKeyIsNeverFound) {
  // With no characters, chars_ is empty and both methods return before any matching.
  const KeySpellings key("");
  EXPECT_FALSE(key.found_in("anything"));
  EXPECT_EQ(key.redact("anything", true), "anything");
}

}  // namespace
}  // namespace trovant
