// The subtitle theme store over any settings text: the store never crashes,
// always ends with a theme in effect, and every colour it hands out is either
// refused by the colour readers or safe to put into a style sheet; every
// stored theme it lists keeps the store's ranges, whatever the file held.
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/jsonio.h"
#include "fuzz_support.h"
#include "sonara_gui/core/captionrules.h"
#include "sonara_gui/core/themebook.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/settingsfile_internal.h"

namespace {

bool style_safe(const std::string& colour) {
  if (colour.empty() || colour[0] != '#') return false;
  for (size_t i = 1; i < colour.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(colour[i]))) return false;
  }
  return true;
}

void check_colours(const sonara::Json& theme) {
  if (theme.contains("font_color") && theme["font_color"].is_string()) {
    const std::string c = theme["font_color"].get<std::string>();
    try {
      if (!style_safe(sonara::gui::checked_font_colour(c))) sonara::fuzz::broken("unsafe text colour accepted: " + c);
    } catch (const sonara::ValueError&) {
    }
  }
  if (theme.contains("background_color") && theme["background_color"].is_string()) {
    try {
      const auto rgb = sonara::gui::parse_background_colour(theme["background_color"].get<std::string>());
      if (rgb.r < 0 || rgb.r > 255 || rgb.g < 0 || rgb.g > 255 || rgb.b < 0 || rgb.b > 255) {
        sonara::fuzz::broken("colour channel out of range");
      }
    } catch (const sonara::ValueError&) {
    }
  }
}

void check_ranges(const sonara::Json& theme) {
  auto within = [&](const char* key, long long low, long long high) {
    if (!theme.contains(key)) return;
    const auto n = sonara::gui::whole_number(theme[key]);
    if (!n || *n < low || *n > high) sonara::fuzz::broken(std::string(key) + " out of range: " + theme[key].dump());
  };
  within("font_size", sonara::gui::THEME_MIN_FONT_SIZE, sonara::gui::THEME_MAX_FONT_SIZE);
  within("font_opacity", sonara::gui::THEME_MIN_PERCENT, sonara::gui::THEME_MAX_PERCENT);
  within("background_opacity", sonara::gui::THEME_MIN_PERCENT, sonara::gui::THEME_MAX_PERCENT);
  if (theme.contains("font_family") &&
      (!theme["font_family"].is_string() || theme["font_family"].get<std::string>().empty())) {
    sonara::fuzz::broken("empty font family handed out");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sonara::Json settings;
  try {
    settings = sonara::gui::parse_settings_text(std::string(sonara::fuzz::as_text(data, size)), 32);
  } catch (const std::exception&) {
    return 0;
  }
  // Memory only: the folder does not exist, so a save fails and is logged.
  sonara::gui::TomlConfigManager store((sonara::fuzz::scratch_dir() / "absent").string());
  for (const auto& [key, value] : settings.items()) store.set_item(key, value);
  int n = 0;
  sonara::gui::ThemeBook book(store, [&n](const std::string&) { return "id" + std::to_string(++n); },
                              sonara::Platform::kLinux);
  const sonara::Json list = book.get_theme_list();
  if (list.empty()) sonara::fuzz::broken("no theme after construction");
  const sonara::Json current = book.get_current_theme();
  if (!current.is_object() || !current.contains("frameless")) sonara::fuzz::broken("no current theme record");
  check_colours(current);
  for (const auto& theme : list) {
    check_colours(theme);
    check_ranges(theme);
    // What a stored theme holds, offered back to the store: refused or kept in range.
    try {
      book.update_theme(theme.value("id", std::string()), theme);
    } catch (const sonara::ValueError&) {
    }
  }
  for (const auto& theme : book.get_theme_list()) check_ranges(theme);
  book.get_overlay_position();
  book.get_current_config();
  return 0;
}
