/*
 * Unit tests for the text helpers: white-space trimming and splitting, lossy UTF-8 repair and
 * length, escaping for a terminal, bounded excerpts, number formatting and OS error text. Most
 * tests build a table of inputs with expected outputs and check it in a loop. A SCOPED_TRACE or
 * streamed message names the failing case. The local u8 helper encodes single code points, so
 * tables can list characters by number instead of raw bytes.
 */
#include "base/text.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace trovant {
namespace {

// UTF-8 encoding of one code point (test helper).
std::string u8(char32_t cp) {
  // Picks the byte count from the code point's range: under 0x80 one byte, under 0x800 two, under
  // 0x10000 three, otherwise four. The lead byte carries the length marker and the top bits, and
  // each continuation byte carries six bits under 0x80. For 0x20AC: 0xE0|0x2 = 0xE2, then
  // 0x80|0x02 = 0x82, then 0x80|0x2C = 0xAC.
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(TextTrim, EveryWhiteSpaceCharacterIsTrimmedAtBothEnds) {
  const char32_t white_space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                  0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                  0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t cp : white_space) {
    const std::string ws = u8(cp);
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(cp));
    // Two leading copies check that a whole run is trimmed, not just one character. The copy
    // between a and b must survive, so only the ends are touched.
    EXPECT_EQ(trim_ws(ws + ws + "a" + ws + "b" + ws), "a" + ws + "b");
    // A string of one such character, however many bytes it takes, counts as blank.
    EXPECT_TRUE(is_blank(ws));
  }
}

TEST(TextTrim, OtherCharactersAndInvalidBytesStay) {
  // Format and separator characters without the White_Space property.
  const char32_t not_white_space[] = {0x200B, 0x180E, 0xFEFF, 0x2060, 0x1C, 0x00};
  for (const char32_t cp : not_white_space) {
    const std::string text = cp == 0 ? std::string(1, '\0') : u8(cp);
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(cp));
    // The ASCII spaces around the character go, but the character itself stays, so none of these
    // code points is treated as space.
    EXPECT_EQ(trim_ws(" " + text + " "), text);
    EXPECT_FALSE(is_blank(text));
  }
  // Continuation bytes of a space-like sequence on their own are no space.
  EXPECT_EQ(trim_ws("\xA0 x \x80\x80"), "\xA0 x \x80\x80");
  // A lead byte followed by only one continuation byte, cut short at the start of the text, is not
  // trimmed either.
  EXPECT_EQ(trim_ws("\xE2\x80 x"), "\xE2\x80 x");
  // The empty string counts as blank, and plain ASCII white space trims to nothing.
  EXPECT_TRUE(is_blank(""));
  EXPECT_EQ(trim_ws(" \t\r\n"), "");
}

TEST(TextSplit, WordsBetweenWhiteSpaceRuns) {
  using V = std::vector<std::string>;
  // A run of several spaces is one separator, not a source of empty words.
  EXPECT_EQ(split_ws("python3  provider.py"), (V{"python3", "provider.py"}));
  EXPECT_EQ(split_ws(" \t a\nb\x0B\x0C c\r "), (V{"a", "b", "c"}));
  EXPECT_EQ(split_ws("a" + u8(0x3000) + "b" + u8(0x2029)), (V{"a", "b"}));
  EXPECT_EQ(split_ws("'a b'"), (V{"'a", "b'"}));  // no quoting
  // Input of only white space, or no input, gives no words at all rather than one empty word.
  EXPECT_EQ(split_ws(" \t "), V{});
  EXPECT_EQ(split_ws(""), V{});
  // A multi-byte character whose tail looks like nothing special stays whole.
  EXPECT_EQ(split_ws("\xC3\xA9t\xC3\xA9 x"), (V{"\xC3\xA9t\xC3\xA9", "x"}));
}

// Each case checks three things: the repaired text, that is_valid_utf8 holds exactly when repair
// changed nothing, and that the repaired output is valid. Each maximal invalid subpart becomes one
// replacement, so a truncated four-byte sequence such as F0 9F 98 gives one replacement. A lead
// byte whose next byte can never follow it, as in E0 80 AF, gives one replacement per byte.
TEST(TextUtf8, LossyReplacesEachMaximalSubpart) {
  // The UTF-8 bytes of the replacement character used in the expected outputs.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain é€😀", "plain é€😀"},
      // The standard's worked example.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xED\xA0\x80", r + r + r},          // an encoded surrogate
      {"\xC0\xAF", r + r},                  // overlong
      {"\xE0\x80\xAF", r + r + r},          // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {"x\xE2\x82", "x" + r},      // truncated at the end
      {"\xF0\x9F\x98x", r + "x"},  // truncated before ASCII
      {"\xFF\xFE", r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Validity must agree with repair: the input is valid exactly when the lossy form equals it.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(c.out));
  }
}

TEST(TextUtf8, LengthAndPathDisplay) {
  // Counts code points, not bytes: a, é, € and 😀 take 1+2+3+4 = 10 bytes but count as 4.
  EXPECT_EQ(utf8_length("aé€😀"), 4u);
  EXPECT_EQ(utf8_length(""), 0u);
  // A path byte that is not UTF-8 is shown as the replacement character, so displaying any path
  // gives text.
  EXPECT_EQ(path_display(std::filesystem::path("dir/\xFFname")), "dir/\xEF\xBF\xBDname");
  EXPECT_EQ(path_display(std::filesystem::path("cases/é.yaml")), "cases/é.yaml");
}

TEST(TextTerminal, ControlsAndBidiControlsAreEscapedTheRestKeepsItsBytes) {
  struct Case {
    std::string in;
    std::string out;  // line feeds escaped
  };
  const Case cases[] = {
      {"plain text, \\x1b and tabs\tstay", "plain text, \\x1b and tabs\tstay"},
      {"\x1b[2J\nPASS  forged", "\\x1b[2J\\x0aPASS  forged"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {std::string("a\0b\r\x1f\x7f", 6), "a\\x00b\\x0d\\x1f\\x7f"},
      // C1 controls by code point, the raw bytes of invalid UTF-8 by value.
      {u8(0x9B) + "2J" + u8(0x85) + u8(0x80), "\\u{9b}2J\\u{85}\\u{80}"},
      {"\x9b\xff" + u8(0x9F).substr(0, 1) + "x", "\\x9b\\xff\\xc2x"},
      {"\xe2\x80", "\\xe2\\x80"},
      // Every embedding, override and isolate; their neighbours stay.
      {u8(0x202A) + u8(0x202B) + u8(0x202C) + u8(0x202D) + u8(0x202E), "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {u8(0x2066) + u8(0x2067) + u8(0x2068) + u8(0x2069), "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"txt" + u8(0x202E) + "exe.pdf", "txt\\u{202e}exe.pdf"},
      {u8(0xA0) + u8(0x200F) + u8(0x2029) + u8(0x202F) + u8(0x2065) + u8(0x206A) + "é€😀",
       u8(0xA0) + u8(0x200F) + u8(0x2029) + u8(0x202F) + u8(0x2065) + u8(0x206A) + "é€😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escape_for_terminal(c.in), c.out);
  }
  // Kept line feeds are the only difference of the message form.
  EXPECT_EQ(escape_for_terminal("one\ntwo\r\n\x1b[K", LineFeeds::keep), "one\ntwo\\x0d\n\\x1b[K");
  EXPECT_EQ(escape_for_terminal("", LineFeeds::keep), "");
}

// Text within the limit comes back whole, with invalid bytes replaced. Longer text is cut back to
// a character boundary and gets a suffix counting the input bytes dropped. For "abcdef€xyz", 12
// bytes with limit 8, the euro sign would end at byte 9, so the cut falls at 6 and 12 - 6 = 6
// bytes are reported. When the euro ends at exactly 8, it is kept and 11 - 8 = 3 are reported.
TEST(TextExcerpt, ShortTextWholeLongTextCutOnACharacterWithTheCountLeftOut) {
  const std::string r = "\xEF\xBF\xBD";
  const std::string euro = u8(0x20AC);  // three bytes
  struct Case {
    const char* label;
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"empty", "", 8, ""},
      {"exactly the limit", "abcdefgh", 8, "abcdefgh"},
      {"one byte over", "abcdefghi", 8, "abcdefgh ... [1 more bytes not shown]"},
      // Never half a character: the euro sign that would straddle the cut goes whole.
      {"cut before a character", "abcdef" + euro + "xyz", 8, "abcdef ... [6 more bytes not shown]"},
      {"character ends at the limit", "abcde" + euro + "xyz", 8, "abcde" + euro + " ... [3 more bytes not shown]"},
      // Invalid bytes are shown replaced; the count is of the bytes given.
      {"short invalid", "a\xFF" + euro, 8, "a" + r + euro},
      {"replacement over the limit", "abcdefg\xFF", 8, "abcdefg ... [1 more bytes not shown]"},
  };
  // The "short invalid" case shows the limit applies to input bytes: 5 input bytes fit, although
  // the replacement makes the output 7 bytes.
  for (const auto& c : cases) EXPECT_EQ(bounded_excerpt(c.in, c.limit), c.out) << c.label;

  // The default limit: 4 KiB of a large output, whatever follows it.
  const std::string big(10 << 20, 'x');
  // 10 << 20 is 10485760 bytes; keeping the default 4096 leaves 10481664 to report.
  EXPECT_EQ(bounded_excerpt(big), std::string(4096, 'x') + " ... [10481664 more bytes not shown]");
  // Text of exactly the default limit comes back without a suffix.
  EXPECT_EQ(bounded_excerpt(std::string(4096, 'y')), std::string(4096, 'y'));
}

// Output is always plain decimal, with no exponent even for 1e21 or 1e-7. The digits are the
// shortest that read back to the same double, so 0.30000000000000004 keeps all of them, and
// negative zero keeps its sign.
TEST(TextNumbers, FmtNumberIsShortestWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {10, "10"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1000000, "1000000"},
      {-3, "-3"},
      {-0.5, "-0.5"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_number(c.value), c.text);
  // The largest double, about 1.8e308, has 309 integer digits when written without an exponent.
  EXPECT_EQ(fmt_number(std::numeric_limits<double>::max()).size(), 309u);
  // The smallest subnormal, about 4.9e-324, shortest-round-trips to a single digit 5 after a long
  // run of zeros, so only the start and the final digit are checked.
  const std::string tiny = fmt_number(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.back(), '5');
}

// Integral values get ".0" so the number stays a float in JSON. Decimal form is used from 1e-5 up
// to 1e15, and exponent form, with no plus sign and no padding, outside that. NaN and both
// infinities become null, since JSON has no literal for them.
TEST(TextNumbers, FmtJsonDoubleKeepsAFractionOrExponent) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {7, "7.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {123456, "123456.0"},
      {100000, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {0.0001, "0.0001"},
      {0.00005, "0.00005"},
      {1e-6, "1e-6"},
      {1234.5e20, "1.2345e23"},
      {1e20, "1e20"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e300"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_json_double(c.value), c.text);
}

TEST(TextOsError, DescriptionThenNumber) {
  // The C library's description is followed by the raw errno value, 2 and 13 as numbered on Linux.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace trovant
