/*
 * Checks the caption helpers as plain value functions: colour parsing, opacity and size limits,
 * style sheet text, the text shown per mode, and window placement and resizing. Most tests walk a
 * table of inputs and expected results, with SCOPED_TRACE naming the row that failed. The tests
 * share no state, so they can run in any order. Refused colours must throw ValueError with an
 * exact message, while out-of-range numbers are pulled to a limit instead.
 */
#include "sonara_gui/core/captionrules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/errors.h"

namespace sonara::gui {
namespace {

// Leading hashes are dropped, then the first three pairs are read as hex and whatever follows is
// not looked at, so "#123456; color: red" gives 0x12, 0x34, 0x56 = 18, 52, 86. In the short form
// each digit is doubled: "#a1c" becomes aa, 11, cc = 170, 17, 204.
TEST(CaptionColourTest, BackgroundColoursReadAsThreePairs) {
  struct Case {
    const char* in;
    Rgb want;
  };
  const Case cases[] = {
      {"#404040", {64, 64, 64}},   {"404040", {64, 64, 64}},      {"##0A0b0C", {10, 11, 12}},
      {"#40404080", {64, 64, 64}},  // a fourth pair is ignored
      {"#10203", {16, 32, 3}},      // a short last pair reads as far as it goes
      {"#FFF", {255, 255, 255}},    // the short form
      {"#a1c", {170, 17, 204}},     {"#123456; color: red", {18, 52, 86}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_background_colour(c.in), c.want);
  }
}

// The message quotes the first pair that cannot be read, not the whole input. "#FFFF" yields FF,
// FF and then an empty third pair, hence the empty quotes. A blank or a sign inside a pair is
// refused too, and "red" fails on its first pair "re".
TEST(CaptionColourTest, UnreadableBackgroundsAreRefused) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"", "invalid literal for int() with base 16: ''"},
      {"#FFFF", "invalid literal for int() with base 16: ''"},
      {"#GG0000", "invalid literal for int() with base 16: 'GG'"},
      {"#12 456", "invalid literal for int() with base 16: ' 4'"},
      {"#-10000", "invalid literal for int() with base 16: '-1'"},
      {"red", "invalid literal for int() with base 16: 're'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      parse_background_colour(c.in);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Stricter than the background parser: one hash followed by exactly 3, 6 or 8 hex digits, returned
// unchanged with its letter case. The string goes into a style sheet as it stands, so trailing
// text is refused here rather than ignored, and the message quotes the whole input.
TEST(CaptionColourTest, FontColoursNeverCarryStyleRules) {
  for (const char* ok : {"#FFF", "#ffffff", "#80FFFFFF", "#0a0B0c"}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(checked_font_colour(ok), ok);
  }
  for (const char* bad : {"", "#", "FFFFFF", "#FFFF", "#FFFFF", "white", "#FFF; background-image: url(/x)",
                          "#FFFFFF}QWidget{color:red", "##FFFFFF", "#GGGGGG"}) {
    SCOPED_TRACE(bad);
    try {
      checked_font_colour(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid literal for int() with base 16: '") + bad + "'");
    }
  }
}

TEST(CaptionStyleTest, OpacityAndSizesAreClamped) {
  // The product with 255 is cut, not rounded: 0.85 * 255 = 216.75 gives 216. NaN counts as fully
  // opaque.
  const std::pair<double, int> alphas[] = {{0.85, 216}, {0.5, 127}, {1.0, 255}, {1.3, 255},
                                           {-0.2, 0},   {0.0, 0},   {NAN, 255}};
  for (const auto& [opacity, alpha] : alphas) {
    SCOPED_TRACE(opacity);
    EXPECT_EQ(opacity_alpha(opacity), alpha);
  }
  // The percentage is transparency, so the result is 1 - percent / 100 within 0 to 1. NaN gives
  // 0.85, the same as 15 percent.
  const std::pair<double, double> transparencies[] = {{15, 0.85}, {10, 0.9}, {0, 1.0},  {100, 0.0},
                                                      {150, 0.0}, {-20, 1.0}, {NAN, 0.85}};
  for (const auto& [percent, opacity] : transparencies) {
    SCOPED_TRACE(percent);
    EXPECT_DOUBLE_EQ(opacity_from_transparency(percent), opacity);
  }
  EXPECT_EQ(clamp_font_size(24), 24);
  EXPECT_EQ(clamp_font_size(0), 10);
  EXPECT_EQ(clamp_font_size(-5), 10);
  EXPECT_EQ(clamp_font_size(100), 100);
  // An argument beyond the range of a 32-bit int must still end at the upper limit.
  EXPECT_EQ(clamp_font_size(100000000000LL), 100);
}

// The final argument only decides whether the side padding is appended; the colours are written
// the same way in both cases.
TEST(CaptionStyleTest, LabelStyleSheets) {
  EXPECT_EQ(label_style_sheet("#FFFFFF", {64, 64, 64}, 216, true),
            "color: #FFFFFF; background-color: rgba(64, 64, 64, 216);");
  EXPECT_EQ(label_style_sheet("#FFFFFF", {64, 64, 64}, 216, false),
            "color: #FFFFFF; background-color: rgba(64, 64, 64, 216); padding: 0 8px;");
}

// Only bilingual display falls back to whichever text is present, and it adds the line break only
// when both are. Source and target show nothing when their own text is empty. An unknown or empty
// mode behaves as bilingual.
TEST(CaptionTextTest, TextShownPerMode) {
  struct Case {
    const char* mode;
    const char* original;
    const char* translated;
    const char* want;
  };
  const Case cases[] = {
      {"source", "hello", "你好", "hello"},       {"source", "", "你好", ""},
      {"target", "hello", "你好", "你好"},        {"target", "hello", "", ""},
      {"bilingual", "hello", "你好", "hello\n你好"}, {"bilingual", "hello", "", "hello"},
      {"bilingual", "", "你好", "你好"},          {"bilingual", "", "", ""},
      {"other", "hello", "你好", "hello\n你好"},     {"", "", "你好", "你好"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.original + "/" + c.translated);
    EXPECT_EQ(display_text(c.mode, c.original, c.translated), c.want);
  }
}

TEST(CaptionTextTest, ModeIndices) {
  const std::pair<const char*, int> cases[] = {
      {"source", 0}, {"target", 1}, {"bilingual", 2}, {"", 2}, {"Source", 2}, {"双语", 2}};
  for (const auto& [mode, index] : cases) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(mode_index(mode), index);
    // Index 2 is also the fallback for unknown names, so the index alone cannot tell whether a
    // mode is valid. Names match exactly: "Source" gets index 2 but is no display mode.
    EXPECT_EQ(is_display_mode(mode), index < 2 || std::string(mode) == "bilingual");
  }
  EXPECT_STREQ(mode_at(0), "source");
  EXPECT_STREQ(mode_at(1), "target");
  EXPECT_STREQ(mode_at(2), "bilingual");
}

TEST(CaptionGeometryTest, FitPlacementAndSteps) {
  // The expected heights fit the text height plus 40 when the flag is true or 80 when false, with
  // a floor of 80: 30 + 40 = 70 becomes 80, while 30 + 80 = 110 stands.
  EXPECT_EQ(fitted_height(30, true), 80);
  EXPECT_EQ(fitted_height(30, false), 110);
  EXPECT_EQ(fitted_height(100, true), 140);
  EXPECT_EQ(fitted_height(0, false), 80);

  // x is half the spare width, (1920 - 800) / 2 = 560, and y leaves 50 below the window: 1080 - 80
  // - 50 = 950.
  EXPECT_EQ(center_bottom(1920, 1080, 800, 80), (Point{560, 950}));
  EXPECT_EQ(center_bottom(1920, 1080, 801, 80), (Point{559, 950}));
  EXPECT_EQ(center_bottom(300, 200, 401, 80), (Point{-51, 70}));  // rounds towards minus infinity

  struct Keep {
    const char* name;
    Box area;
    Point wanted;
    int width, height;
    Point want;
  };
  const Box hd{0, 0, 1920, 1080};
  // A window past the right or bottom edge is moved back by the overlap, and the top left corner
  // wins when it cannot fit. Limits count from the area's own origin: on the second screen the
  // bottom is 24 + 720 = 744, so a height of 120 puts y at 624.
  const Keep keeps[] = {
      {"inside stays", hd, {560, 950}, 800, 80, {560, 950}},
      {"grows upward at the bottom edge", hd, {560, 950}, 800, 200, {560, 880}},
      {"touching the bottom edge", hd, {560, 880}, 800, 200, {560, 880}},
      {"past the right edge", hd, {1500, 100}, 800, 80, {1120, 100}},
      {"above and left of the area", hd, {-40, -10}, 800, 80, {0, 0}},
      {"taller than the area keeps its top", hd, {0, 500}, 800, 1200, {0, 0}},
      {"second screen with a panel", {1920, 24, 1366, 720}, {2000, 700}, 800, 120, {2000, 624}},
  };
  for (const auto& k : keeps) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(kept_inside(k.area, k.wanted, k.width, k.height), k.want);
  }

  struct Step {
    int x, width, delta;
    std::optional<std::pair<int, int>> want;  // x, width
  };
  // Width stays within 400 to 1600 and x moves by half of the change actually made, which keeps
  // the centre in place: 1550 + 100 stops at 1600, so x goes from 100 to 75. x never drops below
  // 0, and a step that leaves the width unchanged gives nullopt.
  const Step steps[] = {
      {560, 800, -100, {{610, 700}}}, {560, 800, 100, {{510, 900}}}, {20, 800, 100, {{0, 900}}},
      {100, 1550, 100, {{75, 1600}}}, {100, 1600, 100, std::nullopt}, {100, 400, -100, std::nullopt},
      {100, 450, -100, {{125, 400}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.x) + "/" + std::to_string(s.width) + "/" + std::to_string(s.delta));
    const auto got = width_step(s.x, s.width, s.delta);
    // Fatal on purpose: past this point both optionals are set or both are empty, so reading
    // *s.want below is valid.
    ASSERT_EQ(got.has_value(), s.want.has_value());
    if (got) {
      EXPECT_EQ(std::make_pair(got->x, got->width), *s.want);
    }
  }

  // Steps keep to 12 to 72, narrower than the 10 to 100 of clamp_font_size. The clamped result is
  // compared with the starting size, so 72 + 2 gives nullopt, while a size already outside jumps
  // to the nearest limit whichever way the step goes: 10 - 2 gives 12.
  EXPECT_EQ(font_step(24, 2), 26);
  EXPECT_EQ(font_step(72, 2), std::nullopt);
  EXPECT_EQ(font_step(12, -2), std::nullopt);
  EXPECT_EQ(font_step(100, 2), 72);
  EXPECT_EQ(font_step(100, -2), 72);
  EXPECT_EQ(font_step(10, 2), 12);
  EXPECT_EQ(font_step(10, -2), 12);
}

TEST(CaptionTextTest, ShortcutHelpIsSixLines) {
  EXPECT_EQ(shortcut_tips(),
            "快捷键提示:\n0 - 切换有框/无框模式\n1/2/3 - 原文/译文/双语\n-/= - 减小/增大宽度\n"
            "滚轮 - 调整字体大小\nESC - 关闭小窗");
}

}  // namespace
}  // namespace sonara::gui
