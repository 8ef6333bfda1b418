/*
 * Turns settings values and window measurements into what the subtitle window applies: checked
 * colours, a style sheet, the label text, sizes and positions. Bad colour text throws a
 * ValueError, while numbers out of range are clamped. The two step functions return nothing when
 * clamping leaves the value as it was, so a caller can tell that there is nothing to apply. No
 * function changes shared state.
 */
#include "sonara_gui/core/captionrules.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/errors.h"

namespace sonara::gui {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

[[noreturn]] void refuse_hex(const std::string& piece) {
  throw ValueError("invalid literal for int() with base 16: '" + piece + "'");
}

int hex_value(const std::string& piece) {
  // The digits are checked first because std::stoi by itself would accept a sign, leading spaces
  // or trailing text.
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_hex)) refuse_hex(piece);
  return std::stoi(piece, nullptr, 16);
}

}  // namespace

Rgb parse_background_colour(const std::string& colour) {
  // Text that is empty or all '#' makes the search return npos; the min turns that into an empty
  // rest, which ends in a ValueError below.
  std::string rest = colour.substr(std::min(colour.find_first_not_of('#'), colour.size()));
  if (rest.size() == 3 && std::all_of(rest.begin(), rest.end(), is_hex)) {
    rest = {rest[0], rest[0], rest[1], rest[1], rest[2], rest[2]};
  }
  // A position past the end gives an empty piece, which hex_value refuses: "#4040" fails on its
  // third pair, while "#40404" reads as 64, 64, 4.
  auto pair_at = [&](size_t pos) { return pos < rest.size() ? rest.substr(pos, 2) : std::string(); };
  return Rgb{hex_value(pair_at(0)), hex_value(pair_at(2)), hex_value(pair_at(4))};
}

std::string checked_font_colour(const std::string& colour) {
  // The empty case is kept apart because substr(1) on an empty string throws std::out_of_range.
  const std::string digits = colour.empty() ? colour : colour.substr(1);
  const bool ok = !colour.empty() && colour[0] == '#' &&
                  (digits.size() == 3 || digits.size() == 6 || digits.size() == 8) &&
                  std::all_of(digits.begin(), digits.end(), is_hex);
  if (!ok) refuse_hex(colour);
  return colour;
}

double clamp_opacity(double opacity) {
  // std::clamp would hand NaN through, and opacity_alpha would then cast it to int, which is
  // undefined.
  if (std::isnan(opacity)) return 1.0;
  return std::clamp(opacity, 0.0, 1.0);
}

int opacity_alpha(double opacity) { return static_cast<int>(clamp_opacity(opacity) * 255); }

double opacity_from_transparency(double percent) {
  if (std::isnan(percent)) percent = DEFAULT_TRANSPARENCY_PERCENT;
  return 1.0 - std::clamp(percent, 0.0, 100.0) / 100.0;
}

int clamp_font_size(long long points) {
  // Clamped as long long before the cast, so a huge value cannot wrap into the range.
  return static_cast<int>(std::clamp<long long>(points, MIN_FONT_SIZE, MAX_FONT_SIZE));
}

std::string rgba_text(const Rgb& c, int alpha) {
  return "rgba(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ", " +
         std::to_string(alpha) + ")";
}

std::string label_style_sheet(const std::string& font_colour, const Rgb& background, int alpha, bool frameless) {
  return "color: " + font_colour + "; background-color: " + rgba_text(background, alpha) +
         (frameless ? ";" : "; padding: 0 8px;");
}

int mode_index(const std::string& mode) {
  if (mode == MODE_SOURCE) return 0;
  if (mode == MODE_TARGET) return 1;
  return 2;
}

const char* mode_at(int index) {
  if (index == 0) return MODE_SOURCE;
  if (index == 1) return MODE_TARGET;
  return MODE_BILINGUAL;
}

bool is_display_mode(const std::string& mode) {
  return mode == MODE_SOURCE || mode == MODE_TARGET || mode == MODE_BILINGUAL;
}

std::string display_text(const std::string& mode, const std::string& original, const std::string& translated) {
  if (mode == MODE_SOURCE) return original;
  if (mode == MODE_TARGET) return translated;
  if (!original.empty() && !translated.empty()) return original + "\n" + translated;
  if (!original.empty()) return original;
  return translated;
}

int fitted_height(int label_height, bool frameless) {
  const int toolbar_height = frameless ? 0 : 40;
  // A 30 pixel label gives 70 without a frame, raised to 80, and 110 with one.
  return std::max(label_height + 40 + toolbar_height, DEFAULT_HEIGHT);
}

Point center_bottom(int screen_width, int screen_height, int window_width, int window_height) {
  return Point{floor_div(screen_width - window_width, 2), screen_height - window_height - BOTTOM_MARGIN};
}

Point kept_inside(const Box& area, Point wanted, int window_width, int window_height) {
  auto fit = [](int start, int size, int area_start, int area_size) {
    // The max comes last so that the near edge wins. In an area 0 to 1920, a window 800 wide
    // wanted at 1500 lands at 1120; one 2000 wide gets -80 from the min and then 0.
    return std::max(std::min(start, area_start + area_size - size), area_start);
  };
  return Point{fit(wanted.x, window_width, area.x, area.width), fit(wanted.y, window_height, area.y, area.height)};
}

std::optional<WidthStep> width_step(int x, int width, int delta) {
  const int new_width = std::max(std::min(width + delta, MAX_WINDOW_WIDTH), MIN_WINDOW_WIDTH);
  if (new_width == width) return std::nullopt;
  // Half the growth goes to the left: x 560 and width 800 with delta 100 become x 510 and width
  // 900.
  const int new_x = std::max(x - floor_div(new_width - width, 2), 0);
  return WidthStep{new_x, new_width};
}

std::optional<int> font_step(int size, int delta) {
  const int next = std::max(std::min(size + delta, WHEEL_MAX_FONT_SIZE), WHEEL_MIN_FONT_SIZE);
  if (next == size) return std::nullopt;
  return next;
}

const std::string& shortcut_tips() {
  static const std::string tips =
      "快捷键提示:\n0 - 切换有框/无框模式\n1/2/3 - 原文/译文/双语\n-/= - 减小/增大宽度\n滚轮 - 调整字体大小\nESC - 关闭小窗";
  return tips;
}

}  // namespace sonara::gui
