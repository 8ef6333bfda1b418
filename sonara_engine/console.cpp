/*
 * Turns style markup into terminal escape sequences, lays out boxed tables and writes both to a
 * file descriptor. Console::print passes its text through render_markup, while print_table uses
 * render_table, which wraps, pads and styles cells and reuses render_markup for the colours.
 * Rendering a line or table happens before the mutex is taken, and the finished bytes then go out
 * under that one lock, so output from several threads does not mix inside a call. Widths are
 * counted in terminal columns, not bytes, so wide characters keep the table borders aligned.
 */
#include "sonara_engine/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <istream>

#include "common/textform.h"
#include "verbalis/utils/text.h"

namespace sonara::cli {

namespace {

// ---- markup --------------------------------------------------------------------

int style_code(std::string_view word) {
  static const std::pair<const char*, int> kCodes[] = {
      {"bold", 1},  {"dim", 2},    {"italic", 3},  {"underline", 4}, {"red", 31},   {"green", 32},
      {"yellow", 33}, {"blue", 34}, {"magenta", 35}, {"cyan", 36},    {"white", 37},
  };
  for (const auto& [name, code] : kCodes) {
    if (word == name) return code;
  }
  return -1;
}

// The codes of a tag's style words, or none when a word is no style.
std::optional<std::vector<int>> tag_codes(std::string_view tag) {
  std::vector<int> codes;
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') ++i;
    size_t j = i;
    while (j < tag.size() && tag[j] != ' ') ++j;
    if (j > i) {
      const int c = style_code(tag.substr(i, j - i));
      // One unknown word rejects the whole tag, so render_markup prints text such as "[3]" as it
      // stands.
      if (c < 0) return std::nullopt;
      codes.push_back(c);
    }
    i = j;
  }
  // An empty or all-space tag is no style either; "[]" stays visible.
  if (codes.empty()) return std::nullopt;
  return codes;
}

// Accepts "/" alone or "/" before known styles. The name is not compared with the style being
// closed: render_markup pops the innermost one either way.
bool closing_tag(std::string_view tag) {
  if (tag.empty() || tag[0] != '/') return false;
  return tag.size() == 1 || tag_codes(tag.substr(1)).has_value();
}

// Starts from a reset and lists all open styles again, because closing one style must leave the
// outer ones on. With bold and red open this gives "0;1;31"; after red closes, "0;1".
std::string sgr(const std::vector<std::vector<int>>& stack) {
  std::string out = "\x1b[0";
  for (const auto& codes : stack) {
    for (int c : codes) out += ";" + std::to_string(c);
  }
  return out + "m";
}

// ---- display width -------------------------------------------------------------

// The text's characters (UTF-8 sequences; a stray byte alone).
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i + 1;
    if (static_cast<unsigned char>(text[i]) >= 0xC0) {
      while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    }
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

int width_of(std::string_view text) { return static_cast<int>(verbalis::get_text_width(text)); }

// Cuts `text` into lines of at most `width` columns, at spaces where possible.
std::vector<std::string> wrap(const std::string& text, int width) {
  std::vector<std::string> lines;
  if (width <= 0 || width_of(text) <= width) return {text};
  std::string line;
  int line_w = 0;
  size_t last_space = std::string::npos;  // byte offset in `line` after a space
  for (std::string_view ch : characters(text)) {
    const int w = width_of(ch);
    // The check for a non-empty line lets a character wider than the whole column take a line of
    // its own instead of first pushing an empty one.
    if (line_w + w > width && !line.empty()) {
      // Breaks after the last space and carries the begun word over: "hello world" at width 7
      // overflows at "o" with "hello w" held, so "hello" is pushed and "w" starts the next line.
      if (ch != " " && last_space != std::string::npos && last_space < line.size()) {
        std::string rest = line.substr(last_space);
        line.erase(last_space);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
        line = rest;
        line_w = width_of(line);
      } else {
        lines.push_back(line);
        line.clear();
        line_w = 0;
      }
      // The offset belonged to the line just pushed and would point at the wrong place in the new
      // one.
      last_space = std::string::npos;
      // A space that falls on the break is dropped, so the next line does not begin with it.
      if (ch == " ") continue;
    }
    line += ch;
    line_w += w;
    if (ch == " ") last_space = line.size();
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

std::string pad(const std::string& text, int width, bool right) {
  const int fill = std::max(0, width - width_of(text));
  return right ? std::string(fill, ' ') + text : text + std::string(fill, ' ');
}

std::string styled(const std::string& plain_text_value, const std::string& style, bool color) {
  if (!color || style.empty()) return plain_text_value;
  // Escaping first keeps brackets in a cell from being read as tags.
  return render_markup("[" + style + "]" + escape_markup(plain_text_value) + "[/]", true);
}

}  // namespace

// Continues after a partial write and retries when a signal interrupts; on another error the
// remaining bytes are dropped without a report.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Counts whole UTF-8 sequences, so the cut does not split a multi-byte character.
std::string first_characters(std::string_view text, size_t count) {
  std::string out;
  size_t n = 0;
  for (std::string_view ch : characters(text)) {
    if (n++ == count) break;
    out += ch;
  }
  return out;
}

// ---- console -------------------------------------------------------------------

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[') out += '\\';
    out += c;
  }
  return out;
}

// Without colour the tags are still parsed and removed, only no escape sequences are emitted. A
// bracket that is unclosed or holds no known style is copied literally.
std::string render_markup(std::string_view markup, bool color) {
  std::string out;
  std::vector<std::vector<int>> stack;
  size_t i = 0;
  while (i < markup.size()) {
    const char c = markup[i];
    if (c == '\\' && i + 1 < markup.size() && markup[i + 1] == '[') {
      out += '[';
      i += 2;
      continue;
    }
    if (c == '[') {
      const size_t end = markup.find(']', i + 1);
      if (end != std::string_view::npos) {
        const std::string_view tag = markup.substr(i + 1, end - i - 1);
        if (closing_tag(tag)) {
          // A closing tag with nothing open is swallowed, not printed.
          if (!stack.empty()) stack.pop_back();
          if (color) out += sgr(stack);
          i = end + 1;
          continue;
        }
        if (auto codes = tag_codes(tag)) {
          stack.push_back(*codes);
          if (color) out += sgr(stack);
          i = end + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  // Resets styles left open so they do not run into later output.
  if (color && !stack.empty()) out += "\x1b[0m";
  return out;
}

std::string render_table(const Table& table, bool color, std::optional<int> max_width) {
  const size_t ncol = table.columns.size();
  if (ncol == 0) return "";
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : table.rows) {
    // Short rows are filled with empty cells, and cells beyond the last column are ignored.
    std::vector<std::string> cells(ncol);
    for (size_t c = 0; c < ncol && c < row.size(); ++c) cells[c] = shown_text(row[c]);  // one line, nothing the terminal acts on
    rows.push_back(std::move(cells));
  }
  std::vector<int> widths(ncol), floor_w(ncol);
  for (size_t c = 0; c < ncol; ++c) {
    widths[c] = width_of(table.columns[c].header);
    // The narrowest a column may be shrunk to: its header width held between 4 and 12.
    floor_w[c] = std::max(4, std::min(widths[c], 12));
    for (const auto& r : rows) widths[c] = std::max(widths[c], width_of(r[c]));
  }
  // Each column costs its width plus "│ " and " "; the line one more "│".
  auto line_width = [&] {
    int w = 1;
    for (int x : widths) w += x + 3;
    return w;
  };
  if (max_width) {
    // Takes one column of width at a time from whichever column exceeds its floor most. Widths 30
    // and 10 with floors of 4 make a 47-column line; a limit of 40 brings the first down to 23.
    while (line_width() > *max_width) {
      size_t widest = 0;
      for (size_t c = 1; c < ncol; ++c) {
        if (widths[c] - floor_w[c] > widths[widest] - floor_w[widest]) widest = c;
      }
      // All columns are at their floors, so the table stays wider than the limit rather than
      // looping forever.
      if (widths[widest] <= floor_w[widest]) break;
      --widths[widest];
    }
  }

  auto border = [&](const char* left, const char* mid, const char* right, const char* fill) {
    std::string s = left;
    for (size_t c = 0; c < ncol; ++c) {
      // The fill is a multi-byte character, hence repeated appending; the extra 2 covers the
      // blanks on both sides of a cell.
      for (int k = 0; k < widths[c] + 2; ++k) s += fill;
      s += c + 1 < ncol ? mid : right;
    }
    return s + "\n";
  };
  auto body_line = [&](const std::vector<std::string>& cells, bool header, const char* sep) {
    std::vector<std::vector<std::string>> wrapped(ncol);
    size_t height = 1;
    for (size_t c = 0; c < ncol; ++c) {
      wrapped[c] = wrap(cells[c], widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    std::string s;
    for (size_t line = 0; line < height; ++line) {
      s += sep;
      for (size_t c = 0; c < ncol; ++c) {
        const std::string piece = line < wrapped[c].size() ? wrapped[c][line] : "";
        // Padding comes before styling, since escape sequences would otherwise be counted as
        // width.
        const std::string padded = pad(piece, widths[c], table.columns[c].right_aligned);
        s += " " + styled(padded, header ? "bold" : table.columns[c].style, color) + " " + sep;
      }
      s += "\n";
    }
    return s;
  };

  std::string out;
  // Measured after shrinking, so the title is centred over the table as drawn.
  const int total = line_width();
  if (!table.title.empty()) {
    const int tw = width_of(table.title);
    const int left = std::max(0, (total - tw) / 2);
    out += std::string(left, ' ') + styled(table.title, "italic", color) + "\n";
  }
  std::vector<std::string> headers;
  for (const auto& col : table.columns) headers.push_back(col.header);
  out += border("┏", "┳", "┓", "━");
  out += body_line(headers, true, "┃");
  out += border("┡", "╇", "┩", "━");
  for (const auto& r : rows) out += body_line(r, false, "│");
  out += border("└", "┴", "┘", "─");
  out.pop_back();  // the print adds the last line break
  return out;
}

// An explicit choice wins. Otherwise colour needs a terminal, a TERM other than "dumb", and
// NO_COLOR unset or empty.
Console::Console(int fd, std::optional<bool> color) : fd_(fd) {
  if (color) {
    color_ = *color;
  } else {
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    color_ = ::isatty(fd) == 1 && !(no_color && *no_color) && !(term && std::string_view(term) == "dumb");
  }
}

// Takes no lock itself; the caller must already hold mu_.
void Console::write_locked(std::string_view bytes) { write_all(fd_, bytes); }

void Console::print(std::string_view markup) {
  std::string line = render_markup(markup, color_);
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  write_locked(line);
}

void Console::print_table(const Table& table) {
  std::string text = render_table(table, color_, width());
  text += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  write_locked(text);
}

std::optional<std::string> Console::input(std::string_view prompt, std::istream& in) {
  {
    // The lock covers the prompt alone, so other threads can keep printing while this one waits
    // for an answer.
    std::lock_guard<std::mutex> lock(mu_);
    write_locked(render_markup(prompt, color_));
  }
  std::string line;
  // End of input gives none, which callers can tell apart from an empty answer.
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void Console::write_raw(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  write_locked(bytes);
}

std::optional<int> Console::width() const {
  struct winsize ws {};
  // A terminal that reports zero columns falls through to COLUMNS, which also applies when output
  // is not a terminal. Text that atoi reads as zero or less is ignored, and with no width found
  // tables are not shrunk.
  if (::isatty(fd_) == 1 && ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* cols = std::getenv("COLUMNS")) {
    const int n = std::atoi(cols);
    if (n > 0) return n;
  }
  return std::nullopt;
}

}  // namespace sonara::cli
