// The subtitle themes and the subtitle window's current settings, kept in the
// settings file under "subtitle.theme" (id → theme, in file order) and
// "subtitle.current". SubtitleThemeManager (captionstyles.h) offers it to QML.
//
//   ThemeBook book(cfg(), generate_id, build_platform(), events);  // adds the default theme on a first start
//   std::string id = book.create_theme({{"name", "大字"}, {"font_size", 40}});
//   book.set_current_theme(id);              // events.current_theme_changed(...)
//
// Holds no data of its own: every call reads the settings afresh, every change
// is written back and saved within the call, every record returned is a copy.
// A stored value that is not the table it should be is read as missing (with a
// warning), so the built-in default theme stands in. Not thread-safe: call it
// from one thread (the GUI thread); events run inside the call that causes them.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/jsonio.h"
#include "common/platform.h"

namespace sonara::gui {

class TomlConfigManager;

// ".AppleSystemUIFont" on macOS, "Microsoft YaHei" elsewhere.
const char* default_font(Platform platform);
// name, font_family, font_size, font_color, font_opacity, background_color,
// background_opacity, in this order (opacities are transparency percentages).
Json default_theme(Platform platform);
// theme_id, font_size (override, 0 = none), frameless, display_mode,
// position_x, position_y, enabled.
Json default_current();

// The ranges a theme's values must keep.
inline constexpr int THEME_MIN_FONT_SIZE = 10;
inline constexpr int THEME_MAX_FONT_SIZE = 100;
inline constexpr int THEME_MIN_PERCENT = 0;  // transparency percentages
inline constexpr int THEME_MAX_PERCENT = 100;

// A whole number held as an integer or a whole real; none otherwise.
std::optional<long long> whole_number(const Json& value);

// A theme's values held against the store's ranges: `theme` is the record
// with every number out of range clamped into it and every value that cannot
// be used (not a number, an unreadable colour, an empty font) replaced by the
// default theme's; `problems` says in the interface's words what was wrong,
// one entry per field ("字号 999 超出范围 10–100"). Keys other than the
// theme's fields are kept as they are.
struct CheckedTheme {
  Json theme;
  std::vector<std::string> problems;
};
CheckedTheme check_theme_values(const Json& theme, Platform platform);

struct ThemeBookEvents {
  std::function<void()> theme_list_changed;
  std::function<void(const Json& overlay_theme)> current_theme_changed;
  // A stored theme (written by hand) held values out of the ranges: they were
  // read clamped. Called once per theme and set of problems, with a message
  // for the user.
  std::function<void(const std::string& message)> stored_values_adjusted;
};

class ThemeBook {
 public:
  using IdGenerator = std::function<std::string(const std::string& name)>;

  // Stores the default theme and points the current settings at it when the
  // settings hold no theme.
  ThemeBook(TomlConfigManager& settings, IdGenerator generate_id, Platform platform, ThemeBookEvents events = {});

  Platform platform() const { return platform_; }
  Json get_theme_list() const;                         // [{id, fields...}, ...]
  Json get_theme(const std::string& theme_id) const;  // {} when not stored or empty
  Json get_current_theme() const;                      // the record the subtitle window applies
  void set_current_theme(const std::string& theme_id);
  // Both refuse values out of the ranges (check_theme_values), a name
  // another theme has, and a theme too large for the settings file, with a
  // ValueError naming them, before anything is stored.
  std::string create_theme(const Json& theme_data);  // "" when refused for a missing name
  bool update_theme(const std::string& theme_id, const Json& theme_data);
  bool delete_theme(const std::string& theme_id);
  Json get_current_config() const;
  void save_current_config(const std::string& key, const Json& value);  // throws ValueError for null
  Json get_overlay_position() const;                                    // {x, y}
  void save_overlay_position(long long x, long long y);

 private:
  Json themes() const;                 // an object; {} when missing or unreadable
  Json current_or(const Json& fallback) const;  // an object; fallback when missing or unreadable
  std::string new_id(const std::string& name, const Json& stored) const;
  void ensure_default_theme();
  // Puts `stored` in memory as the theme table, unless the settings file's
  // reader would refuse the settings with it: then the table stays as it was
  // and ValueError says why.
  void store_themes(const Json& stored);
  // A stored theme as it may be used: values clamped, the problems reported once.
  Json usable(const std::string& id, const Json& theme) const;

  TomlConfigManager& settings_;
  IdGenerator generate_id_;
  Platform platform_;
  ThemeBookEvents events_;
  mutable std::set<std::string> reported_;  // problems already reported, per theme
};

// The sorted font-size and transparency choices of the theme editor.
std::vector<int> font_size_options();  // 10, 12, ..., 100
std::vector<int> opacity_options();    // 0, 10, ..., 100

}  // namespace sonara::gui
