// Text forms the system's messages and files assume.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sonara {

// Shortest round-trip digits, ".0" on integral values, exponent below 1e-4 and
// from 1e16 ("1e-05", "1e+16"), "inf", "nan".
std::string py_float_repr(double value);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool is_valid_utf8(std::string_view text);

// "True" / "False".
inline const char* py_bool(bool value) { return value ? "True" : "False"; }

// A-Z to a-z, every other byte unchanged: for keywords, header names and
// device names, not for language text (that goes through ICU).
std::string ascii_lower(std::string_view text);

// Without the ASCII white space (space, \t, \n, \v, \f, \r) at either end:
// for keys, file lines and protocol fields, not for language text (ICU).
std::string ascii_trim(std::string_view text);

// Two decimals, half to even on the exact double (0.125 -> 0.12, 0.375 -> 0.38).
double round2(double value);

// The same rounding as text with exactly two decimals ("{x:.2f}": 0.5 -> "0.50").
std::string fixed2(double value);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart), valid text unchanged.
std::string sanitize_utf8(std::string_view text);

// Text from outside (an id, a path, a name, a peer's message) as one line that
// a terminal or a log shows literally: invalid UTF-8 replaced as by
// sanitize_utf8, and every control character (U+0000-U+001F, U+007F-U+009F)
// written as an escape: "\n", "\r", "\t", any other as "\x" and two hex
// digits ("\x1b"); every bidirectional control (U+202A-U+202E,
// U+2066-U+2069), which would reorder what a terminal shows after it, as "\u"
// and four hex digits ("\u202e"). Everything else, backslashes included, is
// unchanged.
//   shown_text("a\x1b[31m\nb\xff") == "a\\x1b[31m\\nb\uFFFD"
std::string shown_text(std::string_view text);

// The first (last) at most `n` bytes of `text`, shortened so that no UTF-8
// sequence is split: for excerpts of outside text in messages.
std::string_view utf8_head(std::string_view text, std::size_t n);
std::string_view utf8_tail(std::string_view text, std::size_t n);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF; a surrogate is
// the caller's to refuse).
void append_utf8(std::string& out, char32_t code_point);

// Plain text of a value as log lines and messages show it.
inline std::string to_text(const std::string& v) { return v; }
inline std::string to_text(std::string_view v) { return std::string(v); }
inline std::string to_text(const char* v) { return v ? v : "None"; }
inline std::string to_text(bool v) { return py_bool(v); }
inline std::string to_text(double v) { return py_float_repr(v); }
inline std::string to_text(float v) { return py_float_repr(v); }
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string to_text(T v) {
  return std::to_string(v);
}

// Replaces each "%s" (and "%d", "%r") of `fmt` in turn with the next argument's
// text; "%%" gives "%". Missing arguments leave the placeholder as is.
std::string percent_format(std::string_view fmt, const std::vector<std::string>& args);

template <typename... Args>
std::string sformat(std::string_view fmt, const Args&... args) {
  return percent_format(fmt, std::vector<std::string>{to_text(args)...});
}

}  // namespace sonara
