// The terminal console of the command line: colour markup
// ("[bold red]…[/bold red]") turned into terminal colours (plain text when the
// output is not a terminal), boxed tables laid out by display width (East
// Asian wide characters take two columns) and wrapped to the terminal, and
// whole writes, so that lines printed from two threads interleave only line
// by line.
//
//   Console console(STDOUT_FILENO);
//   console.print("[bold green]" + escape_markup(outside_text) + "[/bold green]");
//
// Texts that come from outside (recognised text, device names, task ids, error
// messages) are escaped with escape_markup before they are put into markup.
#pragma once

#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonara::cli {

// `text` with every "[" escaped, so the console shows it as it is.
std::string escape_markup(std::string_view text);

// Markup to terminal text: styles bold, dim, italic, underline, red, green,
// yellow, blue, magenta, cyan and white, combined by spaces ("[bold green]");
// "[/…]" closes the last open tag ("[/]" too); "\[" is a literal "[". A tag
// that is not made of known style words is text ("[zh]", "[OK]"). Without
// colour only the visible text remains.
std::string render_markup(std::string_view markup, bool color);

struct TableColumn {
  std::string header;
  std::string style;           // markup style words of the cells ("cyan"), "" for none
  bool right_aligned = false;
};

// Cells are plain text (no markup).
struct Table {
  std::string title;
  std::vector<TableColumn> columns;
  std::vector<std::vector<std::string>> rows;
  void add_row(std::vector<std::string> cells) { rows.push_back(std::move(cells)); }
};

// A boxed table: the title centred above, bold headers, cells padded by their
// display width in terminal columns (East Asian wide characters take two).
// With `max_width`, the widest columns are narrowed and their cells wrapped
// until a line fits.
std::string render_table(const Table& table, bool color, std::optional<int> max_width = std::nullopt);

// The one console of the command line. Thread-safe: each call writes whole.
class Console {
 public:
  // `color` none: colour when `fd` is a terminal, NO_COLOR is unset and TERM
  // is not "dumb".
  explicit Console(int fd = 1, std::optional<bool> color = std::nullopt);

  // Prints markup followed by a line break.
  void print(std::string_view markup = "");
  void print_table(const Table& table);
  // Prints the prompt (markup, no line break) and reads one line from `in`,
  // without its line break; none at the end of the input.
  std::optional<std::string> input(std::string_view prompt, std::istream& in);
  // Bytes as they are (the terminal bell).
  void write_raw(std::string_view bytes);

  bool color() const { return color_; }
  // Terminal columns when the output is a terminal (or COLUMNS says so).
  std::optional<int> width() const;

 private:
  void write_locked(std::string_view bytes);

  int fd_;
  bool color_;
  std::mutex mu_;  // serialises writes
};

// At most the first `count` characters of `text` (UTF-8 sequences; a stray
// byte counts as one).
std::string first_characters(std::string_view text, size_t count);

// Writes every byte to `fd` (retrying after signals); stops quietly on an
// error, as a console that lost its terminal has nowhere to report it.
void write_all(int fd, std::string_view bytes);

}  // namespace sonara::cli
