// The console: markup, tables laid out by display width, whole writes.
#include "sonara_engine/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/capturedconsole.h"
#include "verbalis/utils/text.h"

using namespace sonara::cli;
using sonara::testing::CapturedConsole;
using sonara::testing::lines_of;

namespace {

// Every case is rendered with colour off and on, so a dropped tag and a bracket kept as text are
// checked in both modes.
TEST(ConsoleMarkup, StylesBecomeColoursOrVanishAndOtherBracketsStay) {
  struct Case {
    const char* name;
    std::string markup;
    std::string plain;
    // Each style change restates the whole style after a reset: closing cyan inside bold gives
    // 0;1, which brings bold back, and closing the last style gives a bare 0.
    std::string colored;
  };
  const Case cases[] = {
      {"style", "[bold red]错误[/bold red]", "错误", "\x1b[0;1;31m错误\x1b[0m"},
      {"short close", "[green]ok[/] tail", "ok tail", "\x1b[0;32mok\x1b[0m tail"},
      {"nested", "[bold]a[cyan]b[/cyan]c[/bold]", "abc", "\x1b[0;1ma\x1b[0;1;36mb\x1b[0;1mc\x1b[0m"},
      {"label stays", "[zh] 你好 [OK] [3]", "[zh] 你好 [OK] [3]", "[zh] 你好 [OK] [3]"},
      {"escaped tag", "\\[bold] x", "[bold] x", "[bold] x"},
      {"unclosed bracket", "a [b", "a [b", "a [b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_markup(c.markup, false), c.plain);
    EXPECT_EQ(render_markup(c.markup, true), c.colored);
  }
  // Escaped outside text is shown as it is, whatever it holds.
  for (std::string raw : {"[bold]注入[/bold]", "\\[x]", "[/]", "path\\to\\[red]"}) {
    SCOPED_TRACE(raw);
    // Two of the inputs already hold a backslash before a bracket, so escaping has to keep that
    // backslash as well as the bracket.
    EXPECT_EQ(render_markup("[red]" + escape_markup(raw) + "[/red]", false), raw);
  }
}

TEST(ConsoleTable, ColumnsLineUpByDisplayWidthAndWrapToTheTerminal) {
  Table t;
  t.title = "保存的任务";
  t.columns = {{"任务ID", "cyan"}, {"时长(秒)", "", true}, {"说明", ""}};
  t.add_row({"20250304_0506_abc123", "12.3", "中文说明和 English words mixed together"});
  // Nine fullwidth letters take 18 columns, so padding by bytes or by characters would break the
  // frame.
  t.add_row({"x", "0.0", "ｆｕｌｌｗｉｄｔｈ"});
  // No width leaves the table unbounded; at 40 columns the 20-column task id leaves too little
  // room for the long cell, which must wrap.
  for (std::optional<int> width : {std::optional<int>(), std::optional<int>(40)}) {
    SCOPED_TRACE(width ? *width : 0);
    const std::vector<std::string> lines = lines_of(render_table(t, false, width));
    ASSERT_GE(lines.size(), 6u);
    const long frame = verbalis::get_text_width(lines[1]);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(verbalis::get_text_width(lines[i]), frame) << lines[i];
    if (width) {
      EXPECT_LE(frame, *width);
    }
    const std::string all = render_table(t, false, width);
    EXPECT_NE(all.find("任务ID"), std::string::npos);
    EXPECT_NE(all.find("  12.3 "), std::string::npos);  // right-aligned under "时长(秒)"
  }
  // Wrapped, every word of the long cell is still there.
  const std::string narrow = render_table(t, false, 40);
  // Words are looked up singly because a wrap may fall between any two of them.
  for (const char* word : {"English", "words", "mixed", "together"}) EXPECT_NE(narrow.find(word), std::string::npos);
}

TEST(Console, TwoThreadsNeverSplitALine) {
  CapturedConsole cap;
  std::string got;
  // Only this thread touches the collected text until it is joined; the last take then picks up
  // whatever was printed after its 400 rounds.
  auto drain = std::thread([&] {
    for (int i = 0; i < 400; ++i) {
      got += cap.take();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto writer = [&](char c) {
    for (int i = 0; i < 200; ++i) cap.console->print(std::string(300, c));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  drain.join();
  got += cap.take();
  const auto lines = lines_of(got);
  ASSERT_EQ(lines.size(), 400u);
  // The count of 400 (2 writers of 200 lines) could survive two lines mixing, so each line must
  // also be 300 copies of one letter.
  for (const auto& l : lines) EXPECT_TRUE(l == std::string(300, 'a') || l == std::string(300, 'b'));
}

}  // namespace
