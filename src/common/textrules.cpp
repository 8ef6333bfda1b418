#include "common/textrules.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace sonara {

namespace {

// The code point at `pos` and the offset after it; an invalid sequence gives
// a negative code point and advances past it.
UChar32 next_code_point(std::string_view text, size_t& pos) {
  UChar32 c;
  int32_t i = static_cast<int32_t>(pos);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<size_t>(i);
  return c;
}

UChar32 prev_code_point(std::string_view text, size_t& end) {
  UChar32 c;
  int32_t i = static_cast<int32_t>(end);
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
  end = static_cast<size_t>(i);
  return c;
}

bool space_at(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

size_t skip_white_space(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t next = pos;
    if (!space_at(next_code_point(text, next))) break;
    pos = next;
  }
  return pos;
}

}  // namespace

bool is_white_space(char32_t code_point) {
  return code_point <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

std::string strip_white_space(std::string_view text) {
  size_t begin = skip_white_space(text, 0);
  size_t end = text.size();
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
      return std::string(text.substr(skip_white_space(text, pos)));
    default:
      return std::string(text);
  }
}

}  // namespace sonara
