/*
 * Pins down, mostly by table, the exact text that the number, formatting and UTF-8 helpers return.
 * Numbers and booleans follow Python's forms. Malformed UTF-8 is replaced by one helper, reported
 * by another and, in text meant for display, replaced while control characters are escaped.
 */
#include "common/textform.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sonara {
namespace {

TEST(TextForm, FloatReprMatchesPython) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain notation holds from 0.0001 up to just below 1e16. Outside that the exponent form takes
  // over with at least two exponent digits, so 1.5e-7 becomes 1.5e-07. Whole values keep their
  // ".0".
  const Case cases[] = {
      {8.0, "8.0"},       {23.99, "23.99"},   {0.1, "0.1"},          {1e-05, "1e-05"},
      {0.0001, "0.0001"}, {1e16, "1e+16"},    {1234567.0, "1234567.0"}, {-2.5, "-2.5"},
      {0.0, "0.0"},       {3.0, "3.0"},       {1.5e-7, "1.5e-07"},   {123456789012345.6, "123456789012345.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(py_float_repr(c.in), c.want);
  }
  EXPECT_EQ(py_float_repr(std::nan("")), "nan");
}

TEST(TextForm, AsciiLowerLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("BlackHole 2ch"), "blackhole 2ch");
  EXPECT_EQ(ascii_lower("Content-TYPE"), "content-type");
  EXPECT_EQ(ascii_lower("ÄÖ 麦克风 Z@["), "ÄÖ 麦克风 z@[");  // UTF-8 bytes and neighbours of A-Z unchanged
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(TextForm, AsciiTrimTakesOnlyAsciiBlanksFromTheEnds) {
  EXPECT_EQ(ascii_trim(" \t\r\n\v\f key = v \f\v\n"), "key = v");
  EXPECT_EQ(ascii_trim("a"), "a");
  EXPECT_EQ(ascii_trim(" \t \n"), "");
  EXPECT_EQ(ascii_trim(""), "");
  // Full-width and no-break spaces are language text: left for the ICU rules.
  EXPECT_EQ(ascii_trim("\u3000你好 \u00a0"), "\u3000你好 \u00a0");
}

TEST(TextForm, Round2IsHalfToEvenOnTheExactDouble) {
  // 0.125, 0.375 and 3.125 are exact in binary and so true ties, which go to the even last digit:
  // 12, 38 and 312 hundredths.
  EXPECT_DOUBLE_EQ(round2(0.125), 0.12);
  EXPECT_DOUBLE_EQ(round2(0.375), 0.38);
  EXPECT_DOUBLE_EQ(round2(3.125), 3.12);
  EXPECT_DOUBLE_EQ(round2(2.675), 2.67);  // 2.675 is stored just below the half
  EXPECT_DOUBLE_EQ(round2(8.0), 8.0);
  // The text form pads to two decimals and breaks ties the same way.
  EXPECT_EQ(fixed2(0.5), "0.50");
  EXPECT_EQ(fixed2(1.234), "1.23");
  EXPECT_EQ(fixed2(0.125), "0.12");
}

TEST(TextForm, PercentFormatSubstitutesInOrder) {
  EXPECT_EQ(sformat("a %s b %s", "x", 3), "a x b 3");
  EXPECT_EQ(sformat("flag=%s mem=%sGB", true, 8.0), "flag=True mem=8.0GB");
  EXPECT_EQ(sformat("100%% of %s", std::string("y")), "100% of y");
  // Too few arguments is no error: the placeholder left over stays in the text.
  EXPECT_EQ(sformat("missing %s %s", "one"), "missing one %s");
}

TEST(TextForm, InvalidUtf8IsReplacedAndValidTextKept) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // U+FFFD, the replacement character, as UTF-8 bytes.
  const std::string R = "\xEF\xBF\xBD";
  // A sequence that began well and was cut gives one replacement, so E5 AD becomes a single R. C0
  // can never lead and A0 may not follow ED, so those bytes fail one by one: two for C0 AF, three
  // for ED A0 80.
  const Case cases[] = {
      {"ascii and CJK", "ok 字幕 \xF0\x9F\x8E\xA7", "ok 字幕 \xF0\x9F\x8E\xA7"},
      {"cut multibyte at the end", "ab\xE5\xAD", "ab" + R},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"overlong and surrogate", "\xC0\xAF|\xED\xA0\x80", R + R + "|" + R + R + R},
      {"invalid lead", "\xFF", R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_utf8(c.in), c.want);
  }
}

// Outside text echoed in a message or a log line stays on its line and
// cannot steer the terminal.
TEST(TextForm, ShownTextEscapesControlsAndReplacesInvalidBytes) {
  struct Case {
    const char* name;
    // A std::string so that an input can hold a NUL, with the length 5 passed explicitly in that
    // case. Some literals are split because a hex escape would swallow a following hex digit, as
    // the 2 after \x9B.
    std::string in;
    // Escapes here are visible characters: \\x1b is a backslash, an x and two digits. Backslashes
    // already in the input are not doubled, so the form is for reading, not for decoding.
    std::string want;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain, CJK and emoji unchanged", "20250304_0506_abc123 字幕 \xF0\x9F\x8E\xA7", "20250304_0506_abc123 字幕 \xF0\x9F\x8E\xA7"},
      {"colour sequence", "\x1b[31mX", "\\x1b[31mX"},
      {"line breaks and tab", "a\nb\r\tc", "a\\nb\\r\\tc"},
      {"NUL, bell, DEL", std::string("a\0b\a\x7f", 5), "a\\x00b\\x07\\x7f"},
      {"C1 controls (CSI, NEL)", "\xC2\x9B" "2J\xC2\x85", "\\x9b2J\\x85"},
      {"first printable past C1", "\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},
      {"invalid bytes", "a\xFF\xE5\xAD", "a" + R + R},
      {"backslash kept", "C:\\dir\\x1b", "C:\\dir\\x1b"},
      {"empty", "", ""},
      // Bidirectional embeddings, overrides and isolates reorder what follows.
      {"LRE", "a\xE2\x80\xAA" "b", "a\\u202ab"},
      {"RLE", "\xE2\x80\xAB", "\\u202b"},
      {"PDF", "\xE2\x80\xAC", "\\u202c"},
      {"LRO", "\xE2\x80\xAD", "\\u202d"},
      {"RLO in a file name", "report\xE2\x80\xAE" "fdp.exe", "report\\u202efdp.exe"},
      {"LRI", "\xE2\x81\xA6", "\\u2066"},
      {"RLI", "\xE2\x81\xA7", "\\u2067"},
      {"FSI", "\xE2\x81\xA8", "\\u2068"},
      {"PDI at the end", "id\xE2\x81\xA9", "id\\u2069"},
      {"neighbours kept (LRM, RLM, narrow no-break space, word joiner, invisible times)",
       "\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAF\xE2\x81\xA0\xE2\x81\xA2\xE2\x80\xA9",
       "\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAF\xE2\x81\xA0\xE2\x81\xA2\xE2\x80\xA9"},
      {"a cut sequence stays replaced", "a\xE2\x80", "a" + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_text(c.in), c.want);
  }
}

}  // namespace
TEST(TextFormTest, Utf8Validity) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // F4 90 80 80 would decode to 0x110000, one past the last code point, ED A0 80 to the surrogate
  // U+D800, and C0 AF to a slash that needs only one byte.
  const Case cases[] = {
      {"ascii", "plain", true},          {"chinese", "中文", true},
      {"four bytes", "\xF0\x9F\x98\x80", true}, {"empty", "", true},
      {"bare continuation", "\x80", false}, {"truncated", "\xE4\xB8", false},
      {"overlong", "\xC0\xAF", false},   {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false}, {"bad lead", "\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace sonara
