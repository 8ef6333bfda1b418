/*
 * Turns doubles into text, fills percent placeholders, and repairs, cuts and escapes UTF-8.
 * sanitize_utf8 is the one validating decoder: is_valid_utf8 compares its output with the input,
 * and shown_text runs it first so that its own loop meets only well-formed sequences. round2
 * parses what fixed2 prints, so the number and the text agree. The functions keep no state between
 * calls.
 */
#include "common/textform.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sonara {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // UTF-8 lead and continuation bytes lie outside A-Z, so multi-byte characters pass through
    // whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const size_t begin = text.find_first_not_of(kBlank);
  // An all-blank text must leave here: substr would throw on a begin of npos.
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(kBlank) - begin + 1));
}

std::string py_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // -0.0 compares equal to 0.0, so only the sign bit tells them apart.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char digits[64];
  // Shortest round-trip in scientific form gives the digits and the exponent.
  auto res = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific);
  std::string sci(digits, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  // atoi takes the sign and the leading zero: "e-05" gives -5.
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string ds;
  for (char c : mant) {
    if (c != '.') ds.push_back(c);
  }
  std::string out;
  // The digits keep one place before the point: 1.5e-7 has digits "15" and exponent -7, giving
  // "1.5e-07".
  if (exp < -4 || exp >= 16) {
    out = ds.substr(0, 1);
    if (ds.size() > 1) out += "." + ds.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    // 0.00012 has digits "12" and exponent -4, so three zeros go between the point and the digits.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + ds;
  } else {
    // The exponent plus one is the number of integer digits. 1234.5 (exponent 3) splits after four
    // digits; 1500 has only the digits "15", so it is padded with two zeros and gets ".0".
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (ds.size() <= int_len) {
      out = ds + std::string(int_len - ds.size(), '0') + ".0";
    } else {
      out = ds.substr(0, int_len) + "." + ds.substr(int_len);
    }
  }
  return neg ? "-" + out : out;
}

std::string fixed2(double value) {
  // Room for the largest double: a sign, 309 integer digits, the point, two decimals and the NUL
  // make 314.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

double round2(double value) {
  if (!std::isfinite(value)) return value;
  return std::strtod(fixed2(value).c_str(), nullptr);
}

std::string percent_format(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '%' && i + 1 < fmt.size()) {
      char d = fmt[i + 1];
      if (d == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      // With no argument left the test fails, so the "%" is copied below and its letter on the
      // next pass. A "%" at the very end of the format is copied the same way.
      if ((d == 's' || d == 'd' || d == 'r') && next < args.size()) {
        // Argument text goes straight to the output and is not scanned, so a "%s" inside an
        // argument stays literal.
        out += args[next++];
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string sanitize_utf8(std::string_view text) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After E0 a lower second byte would be an overlong form; after ED a higher one would encode
      // a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // After F0 a lower second byte would be overlong; after F4 a higher one would pass U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte, C0, C1 or F5-FF cannot start a sequence, so it is replaced alone.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char b = p[i + k];
      const bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(text.substr(i, len));
    } else {
      out += kReplacement;
    }
    // k counts the lead and the accepted bytes, so the byte that broke the sequence is read again
    // as a possible start. E2 82 41 gives one U+FFFD and then "A". k is at least 1, so the loop
    // always advances.
    i += k;
  }
  return out;
}

// The sanitised text is always valid, so it equals the input exactly when the input was valid; a
// genuine U+FFFD in the input passes.
bool is_valid_utf8(std::string_view text) { return sanitize_utf8(text) == text; }

// Picks the shortest form by range, six bits to each continuation byte: U+20AC becomes E2 82 AC.
// The range is not checked here.
void append_utf8(std::string& out, char32_t code_point) {
  const auto cp = static_cast<uint32_t>(code_point);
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
}

// text[n] is the first byte left out. While it is a continuation byte the cut would split a
// character, so it moves back: one byte of "é" (C3 A9) gives an empty view.
std::string_view utf8_head(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Mirror of utf8_head: the start moves forward past continuation bytes, so a character cut in two
// is dropped and the result may be shorter than n.
std::string_view utf8_tail(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t from = text.size() - n;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

namespace {

// The second and third bytes of a UTF-8 sequence led by 0xE2 that encode a
// bidirectional control: U+202A-U+202E (E2 80 AA-AE) or U+2066-U+2069 (E2 81 A6-A9).
bool is_bidi_control(unsigned char b1, unsigned char b2) {
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

}  // namespace

std::string shown_text(std::string_view text) {
  const std::string valid = sanitize_utf8(text);
  std::string out;
  out.reserve(valid.size());
  // Takes codes up to 0x9F, so two hex digits are enough.
  auto escape = [&out](unsigned code) {
    switch (code) {
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[code >> 4];
        out += kHex[code & 0xF];
      }
    }
  };
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // For a C2 lead the second byte equals the code point, so C2 9B is shown as "\x9b". The
      // increment consumes that byte.
      escape(static_cast<unsigned char>(valid[++i]));  // a C1 control (U+0080-U+009F)
    } else if (c == 0xE2 && i + 2 < valid.size() && is_bidi_control(static_cast<unsigned char>(valid[i + 1]),
                                                                   static_cast<unsigned char>(valid[i + 2]))) {
      // An embedding, override or isolate would reorder what follows it on the line.
      const unsigned code = 0x2000u | ((valid[i + 1] & 0x3Fu) << 6) | (valid[i + 2] & 0x3Fu);
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u";
      // Four nibbles, highest first: E2 80 AE gives 0x202E and prints as 202e.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace sonara
