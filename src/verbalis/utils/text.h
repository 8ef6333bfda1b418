// Display width of text in terminal columns, and a chunker that cuts a list
// of lines into chunks within a column budget.
//
//   auto chunks = verbalis::split_by_display_width(lines, 4500, 0.5);
//
// Widths: 2 for East Asian Wide and Fullwidth characters, 0 for NUL and
// zero-width characters (combining marks, format characters such as U+200B),
// -1 (non-printable) for the C0 and C1 controls and DEL, 1 otherwise. Bytes
// that are not valid UTF-8 count one column each. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace verbalis {

// The parts of text between "\n" characters: "" gives one empty line, a
// trailing "\n" a trailing empty line.
std::vector<std::string> split_lines(std::string_view text);

// Width of one code point (see above).
int char_display_width(char32_t cp);

// Sum of the widths, or -1 when any character is non-printable; 0 for "".
int get_display_width(std::string_view text);

// Sum of the widths of the printable characters; never negative.
long get_text_width(std::string_view text);

// Chunks of consecutive lines that give back every line once, in order; a
// line is never cut. A line costs its width + 1; a chunk closes when the next
// line would push its cost over max_width. A last chunk narrower than
// max_width * min_ratio (widths without the +1) is merged into the one before.
std::vector<std::vector<std::string>> split_by_display_width(const std::vector<std::string>& texts,
                                                             long max_width = 4500, double min_ratio = 0.5);

}  // namespace verbalis
