/*
 * Trims, joins, lower-cases and counts UTF-8 text by Unicode rules, through ICU. Apart from
 * unicode_lower, which converts the whole text, the functions that take UTF-8 step through it with
 * next_code_point or prev_code_point, which move a byte offset and return a negative value for
 * malformed bytes. space_at counts that value as not blank, so trimming stops at malformed bytes
 * and keeps them.
 */
#include "common/textrules.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

namespace sonara {

namespace {

// The code point at `pos` and the offset after it; an invalid sequence gives
// a negative code point and advances past it.
UChar32 next_code_point(std::string_view text, size_t& pos) {
  UChar32 c;
  // ICU offsets are int32_t, which limits the text to less than 2 GiB. pos must be below
  // text.size(), because U8_NEXT reads a byte before it checks the length.
  int32_t i = static_cast<int32_t>(pos);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<size_t>(i);
  return c;
}

UChar32 prev_code_point(std::string_view text, size_t& end) {
  UChar32 c;
  int32_t i = static_cast<int32_t>(end);
  // end must be above 0, since U8_PREV reads the byte before it.
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
  end = static_cast<size_t>(i);
  return c;
}

bool space_at(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

size_t skip_white_space(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    // Decodes on a copy, so pos still marks the start of the first character that is not blank.
    size_t next = pos;
    if (!space_at(next_code_point(text, next))) break;
    pos = next;
  }
  return pos;
}

// A character of writing that puts no blanks between words.
bool unspaced_script(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  if (U_FAILURE(status)) return false;
  switch (script) {
    case USCRIPT_HANGUL:
      return false;
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_BOPOMOFO:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      break;
  }
  // CJK punctuation, full-width forms, the prolonged sound mark and the like
  // carry the Common script; they are told by their width.
  const int width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  // For example "。" (U+3002) is wide and Common, so no blank goes beside it.
  return (width == U_EA_WIDE || width == U_EA_FULLWIDTH) && !u_isalnum(c) && script == USCRIPT_COMMON;
}

bool closes(UChar32 c) {
  const int8_t type = u_charType(c);
  // The binary property adds marks such as "." and "!", whose general category is neither closing
  // nor final.
  return type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION ||
         u_hasBinaryProperty(c, UCHAR_TERMINAL_PUNCTUATION);
}

bool opens(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION;
}

}  // namespace

std::string join_text_pieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    if (!out.empty()) {
      size_t end = out.size();
      // out ends with the last non-empty piece, so skipped empty pieces do not affect the seam.
      const UChar32 left = prev_code_point(out, end);
      size_t pos = 0;
      const UChar32 right = next_code_point(piece, pos);
      // An invalid byte sequence counts as a letter of a spaced script.
      const bool seam_blank = space_at(left) || space_at(right);
      // Opening marks count only on the left and closing marks only on the right: "(" and "a" give
      // "(a", while "a" and "(" give "a (". The sign tests keep the error value out of the ICU
      // property lookups.
      const bool no_blank = (left >= 0 && (unspaced_script(left) || opens(left))) ||
                            (right >= 0 && (unspaced_script(right) || closes(right)));
      if (!seam_blank && !no_blank) out += ' ';
    }
    out += piece;
  }
  return out;
}

bool is_white_space(char32_t code_point) {
  // The range test comes first because the cast to the signed UChar32 could turn a huge value
  // negative.
  return code_point <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

std::string strip_white_space(std::string_view text) {
  size_t begin = skip_white_space(text, 0);
  size_t end = text.size();
  // For an all-blank text begin already equals the size, so the loop is skipped and the result is
  // empty.
  while (end > begin) {
    size_t prev = end;
    if (!space_at(prev_code_point(text, prev))) break;
    end = prev;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return skip_white_space(text, 0) == text.size(); }

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on every machine; Turkish rules would turn "I" into
  // a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

size_t code_point_length(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
  return n;
}

std::string strip_list_marker(std::string_view text) {
  if (text.empty()) return {};
  size_t pos = 0;
  switch (next_code_point(text, pos)) {
    case U'-':
    case U'\u2013':  // en dash
    case U'\u2014':  // em dash
    case U'\u2022':  // bullet
    case U'\u00B7':  // middle dot
      // pos is already past the marker, whatever its byte length. No white space has to follow it,
      // so "-5" gives "5".
      return std::string(text.substr(skip_white_space(text, pos)));
    default:
      return std::string(text);
  }
}

}  // namespace sonara
