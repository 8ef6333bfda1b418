/*
 * Checks by table the text rules that need Unicode knowledge: trimming, joining pieces,
 * lower-casing, counting and removing a list marker. They work on code points rather than bytes.
 * Invalid UTF-8 does not make them fail, but the outcome differs: trimming and joining keep the
 * bytes, lower-casing puts U+FFFD in their place, and counting takes each stray byte as one.
 */
#include "common/textrules.h"

#include <gtest/gtest.h>

namespace sonara {
namespace {

TEST(TextRules, StripRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", "  hello \t\n", "hello"},
      {"ideographic space", "\u3000\u3000你好\u3000", "你好"},
      {"no-break and line separator", "\u00A0a b\u2028", "a b"},
      {"next line and em space", "\u0085\u2003x\u2003", "x"},
      {"inner space stays", " a \u3000 b ", "a \u3000 b"},
      {"only spaces", " \u3000\t", ""},
      {"empty", "", ""},
      {"zero width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"invalid bytes are kept", " \xff a \xfe ", "\xff a \xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_white_space(c.in), c.want);
    // is_blank has to agree with stripping: true exactly when nothing is left, the empty string
    // included.
    EXPECT_EQ(is_blank(c.in), c.want.empty());
  }
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
  // One past the last code point is answered with false, not with an error.
  EXPECT_FALSE(is_white_space(0x110000));
}

TEST(TextRules, JoinedPiecesKeepWordsApartOnlyWhereTheScriptDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::string want;
  };
  // A blank is added only if the seam has none and both sides belong to scripts that part words
  // with blanks. One Chinese side is enough to leave it out, as in OK and 好的, while Hangul keeps
  // it. Closing punctuation on the right or an opening bracket on the left also suppresses it.
  // Empty pieces are dropped before seams are judged, so "a", "", "b" gets a single blank.
  const Case cases[] = {
      {"latin words", {"hello", "world"}, "hello world"},
      {"pieces with their own blank", {" Hello", " world."}, " Hello world."},
      {"blank at the end of the left piece", {"Hello ", "world"}, "Hello world"},
      {"ideographic space at the seam", {"你好\u3000", "世界"}, "你好\u3000世界"},
      {"chinese", {"你好", "世界"}, "你好世界"},
      {"chinese punctuation", {"你好。", "今天很好，", "谢谢"}, "你好。今天很好，谢谢"},
      {"japanese kana", {"こんにちは", "カタカナ"}, "こんにちはカタカナ"},
      {"thai", {"สวัสดี", "ครับ"}, "สวัสดีครับ"},
      {"hangul keeps blanks", {"안녕하세요", "반갑습니다"}, "안녕하세요 반갑습니다"},
      {"chinese then latin", {"我们用", "Python"}, "我们用Python"},
      {"latin then chinese", {"OK", "好的"}, "OK好的"},
      {"closing punctuation", {"hello", ", world", "."}, "hello, world."},
      {"opening punctuation", {"(", "see", "above", ")"}, "(see above)"},
      {"digits", {"2024", "年"}, "2024年"},
      {"empty pieces skipped", {"", "a", "", "b", ""}, "a b"},
      {"nothing", {}, ""},
      {"invalid bytes count as letters", {"a\xff", "b"}, "a\xff b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_text_pieces(c.in), c.want);
  }
}

TEST(TextRules, LowerUsesTheFullMapping) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Lower-casing has to see the whole string: a capital sigma becomes a different letter at the
  // end of a word than inside it. The result can also grow, as U+0130 turns from two bytes into
  // three.
  const Case cases[] = {
      {"ascii", "THANK YOU.", "thank you."},
      {"latin accents", "ÀÉÎ", "àéî"},
      {"dotted capital I expands", "\u0130", "i\u0307"},
      {"final sigma", "ΟΔΟΣ", "οδος"},
      {"cjk unchanged", "谢谢 OK", "谢谢 ok"},
      {"full-width letters", "ＡＢＣ", "ａｂｃ"},
      {"invalid byte replaced", "A\xff" "B", "a\uFFFD" "b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode_lower(c.in), c.want);
  }
}

TEST(TextRules, LengthCountsCodePoints) {
  EXPECT_EQ(code_point_length(""), 0u);
  EXPECT_EQ(code_point_length("。"), 1u);
  EXPECT_EQ(code_point_length("你好"), 2u);
  EXPECT_EQ(code_point_length("- a"), 3u);
  // The emoji takes four bytes but counts once.
  EXPECT_EQ(code_point_length("😀a"), 2u);
  EXPECT_EQ(code_point_length("\xff\xfe"), 2u);
}

TEST(TextRules, ListMarkerGoesOnceWithTheWhiteSpaceAfterIt) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Only the very first code point is tested, and once: "- -" loses its first hyphen and the
  // blank, leaving "-". A leading blank hides the marker, so text has to be trimmed beforehand if
  // an indented marker should go. The white space removed after it includes U+3000.
  const Case cases[] = {
      {"hyphen", "- Yeah!", "Yeah!"},
      {"en dash", "\u2013 a", "a"},
      {"em dash alone", "\u2014", ""},
      {"bullet with spaces", "\u2022 \u3000 Okay.", "Okay."},
      {"middle dot", "\u00B7x", "x"},
      {"only the first marker", "- -", "-"},
      {"two markers", "--a", "-a"},
      {"marker not at start", " - a", " - a"},
      {"other dash kept", "\u2012 a", "\u2012 a"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_list_marker(c.in), c.want);
  }
}

}  // namespace
}  // namespace sonara
