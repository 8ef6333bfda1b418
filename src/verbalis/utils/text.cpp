/*
 * Measures text in display columns and groups lines into chunks by that measure. for_each_width
 * decodes UTF-8 and hands each character's width to a callback, which stops the walk by returning
 * false. get_display_width gives up with -1 at a control character, while get_text_width skips it,
 * and split_by_display_width relies on the latter.
 */
#include "verbalis/utils/text.h"

#include <utf8proc.h>

namespace verbalis {

namespace {

// Calls f(width) for each character of text; invalid bytes count as width 1.
template <typename F>
void for_each_width(std::string_view text, F&& f) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    if (*p < 0x80) {  // ASCII fast path
      if (!f(char_display_width(*p))) return;
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid byte: one column, as a replacement character would take
      if (!f(1)) return;
      ++p;
      --left;
      continue;
    }
    if (!f(char_display_width(static_cast<char32_t>(cp)))) return;
    p += n;
    left -= n;
  }
}

}  // namespace

// Gives one line more than there are line breaks: "a\n" becomes "a" and "", and empty text one
// empty line, so joining with "\n" restores the input.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

int char_display_width(char32_t cp) {
  if (cp == 0) return 0;
  // Control characters report -1 so that callers can tell them from zero-width ones.
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return -1;
  if (cp < 0x7f) return 1;
  const auto c = static_cast<utf8proc_int32_t>(cp);
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
      return 0;
    default:
      break;
  }
  if (cp >= 0x1160 && cp <= 0x11ff) return 0;  // Hangul medial vowels and final consonants join the syllable
  int w = utf8proc_charwidth(c);
  if (w >= 2) return 2;
  return 1;  // unassigned, private-use and other printable characters take one column
}

int get_display_width(std::string_view text) {
  long total = 0;
  bool printable = true;
  for_each_width(text, [&](int w) {
    if (w < 0) {
      printable = false;
      return false;
    }
    total += w;
    return true;
  });
  if (!printable) return -1;
  return static_cast<int>(total);
}

long get_text_width(std::string_view text) {
  long total = 0;
  for_each_width(text, [&](int w) {
    if (w > 0) total += w;
    return true;
  });
  return total;
}

std::vector<std::vector<std::string>> split_by_display_width(const std::vector<std::string>& texts, long max_width,
                                                             double min_ratio) {
  std::vector<std::vector<std::string>> chunks;
  if (texts.empty()) return chunks;
  std::vector<std::string> current;
  long current_width = 0;
  for (const auto& line : texts) {
    const long w = get_text_width(line);
    // The extra 1 counts a separator per line. With max_width 10 and three lines of width 4, two
    // fill 5 + 5 = 10 and the third starts a new chunk. A line wider than the limit is kept whole.
    if (current_width + w + 1 > max_width && !current.empty()) {
      chunks.push_back(std::move(current));
      current.clear();
      current_width = 0;
    }
    current.push_back(line);
    current_width += w + 1;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  if (chunks.size() >= 2) {
    long last_width = 0;
    for (const auto& line : chunks.back()) last_width += get_text_width(line);
    // A short tail joins the chunk before it, which may then exceed max_width: at limit 10 and
    // ratio 0.5, a tail of width 4 is merged, one of 5 stays.
    if (static_cast<double>(last_width) < static_cast<double>(max_width) * min_ratio) {
      auto tail = std::move(chunks.back());
      chunks.pop_back();
      auto& before = chunks.back();
      for (auto& line : tail) before.push_back(std::move(line));
    }
  }
  return chunks;
}

}  // namespace verbalis
