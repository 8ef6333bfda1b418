/*
 * Pins down how wide text counts in terminal columns and how lines are grouped into chunks by that
 * width. The splitter charges a line its text width plus one and fills chunks in order up to a
 * budget; a small last chunk may then be merged into the one before it.
 */
#include "verbalis/utils/text.h"

#include <gtest/gtest.h>

namespace verbalis {
namespace {

using Chunks = std::vector<std::vector<std::string>>;

std::string latin(int n) { return std::string(static_cast<size_t>(n), 'a'); }
std::string cjk(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "字";
  return s;
}

TEST(TextWidth, CharactersCountTheirColumns) {
  struct Case {
    const char* name;
    std::string text;
    int display;
    long text_width;
  };
  // The two functions differ on control characters: get_display_width gives -1 for the whole
  // string, while get_text_width counts them as 0 and goes on, so "a\tb" is -1 and 2. NUL is the
  // exception, counting 0 in both, and its row passes a length because the literal would otherwise
  // end there.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"latin", "abc", 3, 3},
      {"cjk", "你好", 4, 4},
      {"tab inside", "a\tb", -1, 2},
      {"newline", "a\n", -1, 1},
      {"del and c1", "a\x7f\xc2\x85", -1, 1},
      {"nul counts nothing", std::string("a\0b", 3), 2, 2},
      {"combining accent", "e\xcc\x81", 1, 1},
      {"zero width space", "a\xe2\x80\x8b" "b", 2, 2},
      {"fullwidth letters", "\xef\xbc\xa1\xef\xbc\xa2", 4, 4},
      {"hangul", "한국", 4, 4},
      {"mixed", "Hi 你好!", 8, 8},
      {"invalid utf-8 byte", "a\xff", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_display_width(c.text), c.display);
    EXPECT_EQ(get_text_width(c.text), c.text_width);
  }
}

TEST(SplitByDisplayWidth, ChunksFollowTheBudgetAndTheTailRule) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    long max_width;
    double ratio;
    std::vector<size_t> sizes;  // lines per chunk
  };
  // Rows follow from cost = width + 1. Widths 3, 4, 2 cost 4 + 5 = 9, and 3 more would pass 10, so
  // the last line starts a chunk; its cost 3 is below 10 * 0.5 and it is merged back, even though
  // the total of 12 exceeds the budget. With a last width of 5 the tail costs 6 and stays apart.
  const Case cases[] = {
      {"empty list", {}, 10, 0.5, {}},
      {"3,4,2 merge into one", {latin(3), latin(4), latin(2)}, 10, 0.5, {3}},
      {"3,4,5 keep the tail", {latin(3), latin(4), latin(5)}, 10, 0.5, {2, 1}},
      {"cost exactly the budget fits", {latin(4), latin(4)}, 10, 0.5, {2}},
      {"wide line then short merges", {latin(12), latin(1)}, 10, 0.5, {2}},
      {"cjk 2,2,5", {cjk(2), cjk(2), cjk(5)}, 10, 0.5, {2, 1}},
      {"twelve empty lines", std::vector<std::string>(12, ""), 10, 0.5, {12}},
      {"ratio 0 never merges", std::vector<std::string>(5, latin(4)), 10, 0.0, {2, 2, 1}},
      {"single wide line", {latin(500)}, 10, 0.5, {1}},
      {"wide line in the middle stands alone", {latin(2), latin(30), latin(6), latin(1)}, 10, 0.5, {1, 1, 2}},
      {"zero budget", {latin(1), latin(1)}, 0, 0.5, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Chunks chunks = split_by_display_width(c.lines, c.max_width, c.ratio);
    std::vector<size_t> sizes;
    std::vector<std::string> flat;
    for (const auto& ch : chunks) {
      sizes.push_back(ch.size());
      flat.insert(flat.end(), ch.begin(), ch.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(flat, c.lines);  // every line once, in order, whole
  }
}

TEST(SplitByDisplayWidth, MixedWidthChunksStayWithinBudget) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back(i % 3 == 0 ? cjk(7 + i % 5) : latin(5 + i % 11) + " " + cjk(i % 4));
  // Ratio 0 turns off the tail merge, which could exceed the budget. The widest line generated is
  // 22 columns, costing 23, so no line is too wide for a chunk of 60 by itself.
  const auto chunks = split_by_display_width(lines, 60, 0.0);
  size_t total = 0;
  for (const auto& ch : chunks) {
    long cost = 0;
    for (const auto& l : ch) cost += get_text_width(l) + 1;
    EXPECT_LE(cost, 60);
    total += ch.size();
  }
  EXPECT_EQ(total, lines.size());
}

}  // namespace
}  // namespace verbalis
