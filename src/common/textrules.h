// Unicode text rules shared by recognition, translation and task code: white
// space trimming, lower-casing, length in characters and the leading list
// marker of a line.
//
//   std::string t = sonara::strip_white_space("\u3000 你好 \n");   // "你好"
//   sonara::unicode_lower("ÀB") == "àb";
//   sonara::code_point_length("你好") == 2;
//
// Texts are UTF-8. White space is every character with the Unicode White_Space
// property (space, tab, line and paragraph breaks, U+00A0, U+3000, ...). An
// invalid byte sequence is never white space and counts as one character;
// lower-casing replaces it with U+FFFD.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonara {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// `text` without leading and trailing white space.
std::string strip_white_space(std::string_view text);

// True when `text` is empty or holds white space only.
bool is_blank(std::string_view text);

// The full Unicode lower-case mapping of every character, context included
// (a final capital sigma becomes ς); characters without case stay.
std::string unicode_lower(std::string_view text);

// Number of Unicode code points.
size_t code_point_length(std::string_view text);

// Joins pieces of recognised text in order, putting one blank (U+0020)
// between two neighbours only where words would otherwise run together: not
// where either side already has white space at the seam, not next to a
// character of a script written without blanks between words (Han, kana,
// Bopomofo, Thai, Lao, Khmer, Myanmar, full-width forms and CJK punctuation;
// Hangul is written with blanks and gets them), not before closing or
// sentence punctuation and not after opening punctuation. Empty pieces are
// skipped. Nothing is trimmed.
//   join_text_pieces({"hello", "world."}) == "hello world."
//   join_text_pieces({" Hello", " world"}) == " Hello world"
//   join_text_pieces({"你好", "世界"}) == "你好世界"
std::string join_text_pieces(const std::vector<std::string>& pieces);

// Removes one leading list marker and the white space after it: hyphen-minus,
// en dash, em dash, bullet or middle dot at the very start of `text`. Only the
// first marker goes ("- - a" gives "- a"); text without one is returned as is.
std::string strip_list_marker(std::string_view text);

}  // namespace sonara
