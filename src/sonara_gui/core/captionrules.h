// The subtitle window's rules that need no Qt: colour reading, the label's
// style sheet, the text shown per display mode, clamping, fitting and the
// width and font steps. SubtitleOverlay (captionpane.h) applies them.
//
//   Rgb bg = parse_background_colour("#404040");           // throws ValueError
//   std::string sheet = label_style_sheet("#FFFFFF", bg, opacity_alpha(0.85), true);
//
// Colours reach a style sheet only through these functions, so a settings value
// can never add its own style rules. Stateless; any thread.
#pragma once

#include <optional>
#include <string>

namespace sonara::gui {

inline constexpr int DEFAULT_WIDTH = 800;
inline constexpr int DEFAULT_HEIGHT = 80;  // also the least fitted height
inline constexpr int BOTTOM_MARGIN = 50;   // pixels above the screen's bottom edge

inline constexpr int MIN_WINDOW_WIDTH = 400;
inline constexpr int MAX_WINDOW_WIDTH = 1600;
inline constexpr int WIDTH_STEP = 100;
inline constexpr int WHEEL_MIN_FONT_SIZE = 12;  // points
inline constexpr int WHEEL_MAX_FONT_SIZE = 72;
inline constexpr int FONT_SIZE_STEP = 2;
// Range a theme or caller may ask for (the theme editor offers 10 to 100).
inline constexpr int MIN_FONT_SIZE = 10;
inline constexpr int MAX_FONT_SIZE = 100;
inline constexpr int DEFAULT_TRANSPARENCY_PERCENT = 15;

// Shown while there is no subtitle (before the first, after a task ended).
inline constexpr const char* WAITING_HINT = "等待字幕中...";
// How long the shortcut help stays up after a right click.
inline constexpr int TIPS_SHOW_MS = 10000;
// A move the window system carries ends this long after its last step (the
// window system keeps the button's release to itself).
inline constexpr int MOVE_END_IDLE_MS = 400;

inline constexpr const char* MODE_SOURCE = "source";
inline constexpr const char* MODE_TARGET = "target";
inline constexpr const char* MODE_BILINGUAL = "bilingual";

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  bool operator==(const Rgb&) const = default;
};

// The background colour: leading '#' removed, then either the short form of
// three hex digits ("#FFF" is "#FFFFFF") or three pairs read as hex, a last pair
// cut short read as far as it goes and anything after the sixth character
// ignored ("#40404080" is 64, 64, 64). Throws ValueError
// "invalid literal for int() with base 16: '<pair>'" for an empty or non-hex pair.
Rgb parse_background_colour(const std::string& colour);

// The text colour as it may stand in a style sheet: '#' and 3, 6 or 8 hex
// digits, returned unchanged. Anything else throws the ValueError above.
std::string checked_font_colour(const std::string& colour);

// Opacity clamped to 0 .. 1 (NaN counts as opaque).
double clamp_opacity(double opacity);
// Alpha of a clamped opacity: opacity × 255, truncated (0.85 gives 216).
int opacity_alpha(double opacity);
// Opacity of a transparency percentage, the percentage clamped to 0 .. 100.
double opacity_from_transparency(double percent);
// Font size clamped to MIN_FONT_SIZE .. MAX_FONT_SIZE.
int clamp_font_size(long long points);

// "rgba(64, 64, 64, 216)".
std::string rgba_text(const Rgb& colour, int alpha);
// The label's style sheet; `font_colour` must come from checked_font_colour.
std::string label_style_sheet(const std::string& font_colour, const Rgb& background, int alpha, bool frameless);

// Selector index of a mode: 0 source, 1 target, 2 bilingual and any other text.
int mode_index(const std::string& mode);
// The mode at a selector index (0, 1, 2; anything else is bilingual).
const char* mode_at(int index);
bool is_display_mode(const std::string& mode);

// The label text for a mode and the last pair of texts.
std::string display_text(const std::string& mode, const std::string& original, const std::string& translated);

// Window height that fits a label of `label_height` pixels.
int fitted_height(int label_height, bool frameless);

// Top-left corner that centres a window horizontally BOTTOM_MARGIN above the
// bottom of a screen taken to start at (0, 0).
struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};
Point center_bottom(int screen_width, int screen_height, int window_width, int window_height);

// A rectangle in screen pixels.
struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
// The top-left corner nearest to `wanted` at which a window of the given
// size (its frame included) lies inside `area`: one that would cross the
// bottom edge moves up (the window grows upward), one past the right edge
// moves left; the top and left edges win when the window is larger than the
// area.
Point kept_inside(const Box& area, Point wanted, int window_width, int window_height);

// One width step: the new left edge and width, keeping the centre where the
// screen's left edge allows; nothing when the clamped width does not change.
struct WidthStep {
  int x = 0;
  int width = 0;
};
std::optional<WidthStep> width_step(int x, int width, int delta);

// One font step clamped to the wheel's range; nothing when the size stays.
std::optional<int> font_step(int size, int delta);

// The six-line shortcut help shown on a right click.
const std::string& shortcut_tips();

// Python-style floor division, as the window's geometry rules use it.
inline int floor_div(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace sonara::gui
