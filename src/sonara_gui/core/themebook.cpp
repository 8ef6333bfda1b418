/*
 * Keeps the subtitle themes and the subtitle window's current settings as two objects in the
 * settings, and holds theme values to their ranges both on the way in and on the way out. Values a
 * caller wants stored pass refuse_bad_values, which throws; values already stored pass usable,
 * which adjusts a copy and reports it. Both rest on check_theme_values. A change edits a copy of
 * the object and sets it back before the listeners are told, because they are handed, or may read,
 * the state now in the settings.
 */
#include "sonara_gui/core/themebook.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "sonara_gui/core/captionrules.h"
#include "sonara_gui/core/recordtable.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/common.h"
#include "sonara_gui/utils/log.h"

namespace sonara::gui {
namespace {

constexpr const char* kThemeKey = "subtitle.theme";
constexpr const char* kCurrentKey = "subtitle.current";
// The fields taken over from a caller's data; other keys in it are dropped. A new theme field has
// to be listed here as well, or create_theme and update_theme would ignore it.
constexpr const char* kThemeFields[] = {"name",         "font_family",      "font_size",         "font_color",
                                        "font_opacity", "background_color", "background_opacity"};
// Bounds the calls new_id makes to the id generator, so that one which keeps giving unusable ids
// ends in an error and not in an endless loop.
constexpr int kIdAttempts = 64;

// The separator is left out while `out` is still empty: "a" and "b" joined with "; " give "a; b".
std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

// Text comes back without quotes and other values as their JSON form, so a stored 12 reads "12".
// Names, ids and bad values can thus go into a message whatever their type.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A theme's name for log lines: its name, or its id when it has none.
std::string display_name(const Json& theme, const std::string& id) {
  if (theme.is_object() && theme.contains("name")) return text_of(theme["name"]);
  return id;
}

// A theme that a caller asks to store must keep the ranges.
void refuse_bad_values(const Json& theme_data, Platform platform) {
  // Data that is no object has nothing to check: create_theme turns it away for want of a name,
  // and update_theme copies nothing from it.
  if (!theme_data.is_object()) return;
  Json fields = Json::object();
  for (const char* field : kThemeFields) {
    if (theme_data.contains(field)) fields[field] = theme_data[field];
  }
  // The adjusted copy is left unused: a caller's bad value is refused, not clamped, so that the
  // user learns of it.
  const CheckedTheme checked = check_theme_values(fields, platform);
  if (!checked.problems.empty()) throw ValueError("字幕主题的值无效: " + join(checked.problems, "; "));
}

// Two themes under one name cannot be told apart in the list, so a new name,
// or a changed one, must be free. Themes stored under a shared name before
// that rule keep working: saving one under the name it has is no clash.
void refuse_taken_name(const Json& stored, const std::string& name, const std::string& own_id) {
  if (!own_id.empty()) {
    auto own = stored.find(own_id);
    if (own != stored.end() && own->is_object() && own->contains("name") && text_of((*own)["name"]) == name) return;
  }
  if (record_name_taken(stored, name, own_id)) throw ValueError("主题名称已存在: " + name);
}

Json entry_of(const std::string& id, const Json& theme) {
  Json entry = Json::object();
  entry["id"] = id;
  for (const auto& [key, value] : theme.items()) entry[key] = value;
  return entry;
}

}  // namespace

// 24 and 24.0 both give 24, while 24.5 and "24" give none. The bound of 1e15 keeps the cast within
// long long and below the size at which a double starts to skip whole numbers.
std::optional<long long> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return static_cast<long long>(d);
  }
  return std::nullopt;
}

// Works on a copy and notes one problem for each value it has to replace. Missing fields stay
// missing, so a partial theme can be checked as it is.
CheckedTheme check_theme_values(const Json& theme, Platform platform) {
  CheckedTheme out{theme.is_object() ? theme : Json::object(), {}};
  const Json defaults = default_theme(platform);
  Json& t = out.theme;
  auto number = [&](const char* key, const char* label, int low, int high) {
    if (!t.contains(key)) return;
    const std::optional<long long> n = whole_number(t[key]);
    if (!n) {
      out.problems.push_back(std::string(label) + " " + text_of(t[key]) + " 不是整数");
      // Without a whole number there is no nearer limit to move to, so the default steps in; a
      // number out of range is clamped below instead.
      t[key] = defaults[key];
    } else if (*n < low || *n > high) {
      out.problems.push_back(std::string(label) + " " + std::to_string(*n) + " 超出范围 " + std::to_string(low) +
                             "–" + std::to_string(high));
      t[key] = std::clamp<long long>(*n, low, high);
    } else {
      // Stores the value as an integer, so 24.0 becomes 24 without counting as a problem.
      t[key] = *n;
    }
  };
  auto colour = [&](const char* key, const char* label, bool background) {
    if (!t.contains(key)) return;
    bool ok = t[key].is_string();
    if (ok) {
      // The parsers are called for their exception alone: what they return is dropped, and an
      // accepted colour keeps the spelling it came with.
      try {
        if (background) {
          parse_background_colour(t[key].get<std::string>());
        } else {
          checked_font_colour(t[key].get<std::string>());
        }
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok) {
      out.problems.push_back(std::string(label) + " " + text_of(t[key]) + " 无法识别 (应为 #RRGGBB)");
      t[key] = defaults[key];
    }
  };
  if (t.contains("font_family") && (!t["font_family"].is_string() || t["font_family"].get<std::string>().empty())) {
    out.problems.push_back("字体为空");
    t["font_family"] = defaults["font_family"];
  }
  number("font_size", "字号", THEME_MIN_FONT_SIZE, THEME_MAX_FONT_SIZE);
  colour("font_color", "文字颜色", false);
  number("font_opacity", "文字透明度", THEME_MIN_PERCENT, THEME_MAX_PERCENT);
  colour("background_color", "背景颜色", true);
  number("background_opacity", "背景透明度", THEME_MIN_PERCENT, THEME_MAX_PERCENT);
  return out;
}

const char* default_font(Platform platform) {
  return platform == Platform::kMacos ? ".AppleSystemUIFont" : "Microsoft YaHei";
}

// Also the base that create_theme fills in and the source of the replacements in
// check_theme_values, so the values here have to lie within the ranges checked there.
Json default_theme(Platform platform) {
  Json t = Json::object();
  t["name"] = "默认主题";
  t["font_family"] = default_font(platform);
  t["font_size"] = 24;
  t["font_color"] = "#FFFFFF";
  t["font_opacity"] = 0;
  t["background_color"] = "#404040";
  t["background_opacity"] = 10;
  return t;
}

// get_current_theme reads an empty theme_id as "the first theme listed" and a font_size of 0 as
// "the theme's own size".
Json default_current() {
  Json c = Json::object();
  c["theme_id"] = "";
  c["font_size"] = 0;
  c["frameless"] = true;
  c["display_mode"] = "bilingual";
  c["position_x"] = 0;
  c["position_y"] = 0;
  c["enabled"] = false;
  return c;
}

// Both ends are included: 10, 12 and so on up to 100, which makes 46 sizes.
std::vector<int> font_size_options() {
  std::vector<int> sizes;
  for (int s = 10; s <= 100; s += 2) sizes.push_back(s);
  return sizes;
}

std::vector<int> opacity_options() {
  std::vector<int> steps;
  for (int p = 0; p <= 100; p += 10) steps.push_back(p);
  return steps;
}

ThemeBook::ThemeBook(TomlConfigManager& settings, IdGenerator generate_id, Platform platform, ThemeBookEvents events)
    : settings_(settings), generate_id_(std::move(generate_id)), platform_(platform), events_(std::move(events)) {
  // Runs in the body because it needs the settings, the id generator and the platform in place. It
  // may write the settings file, and throws when no usable id comes up.
  ensure_default_theme();
}

// Gives a copy, so an edit counts once the object is set back. A missing key yields an empty
// object silently; a value of another type is logged.
Json ThemeBook::themes() const {
  Json stored = settings_.get(kThemeKey, Json::object());
  if (stored.is_object()) return stored;
  logger().warning("字幕主题设置无法读取, 使用默认主题: %s", kThemeKey);
  return Json::object();
}

// The fallback is the caller's choice: the defaults where fields are shown or written back, an
// empty object where a missing theme_id must match no theme.
Json ThemeBook::current_or(const Json& fallback) const {
  Json stored = settings_.get(kCurrentKey, fallback);
  if (stored.is_object()) return stored;
  logger().warning("字幕窗口设置无法读取, 使用默认设置: %s", kCurrentKey);
  return fallback;
}

// The settings can judge the change only once it is in them, so the old value is kept first and
// put back on a refusal. A key that was absent before is erased again, not left behind as an empty
// table.
void ThemeBook::store_themes(const Json& stored) {
  const std::optional<Json> before = settings_.get_item(kThemeKey);
  settings_.set_item(kThemeKey, stored);
  const std::string refusal = settings_.save_refusal();
  if (refusal.empty()) return;
  // Themes the settings file could not read back are not kept in memory.
  if (before) {
    settings_.set_item(kThemeKey, *before);
  } else {
    settings_.erase_item(kThemeKey);
  }
  throw ValueError(refusal);
}

std::string ThemeBook::new_id(const std::string& name, const Json& stored) const {
  // The id names a table of its own in the settings file: it must be one key
  // part and must not replace a stored theme.
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    std::string id = generate_id_(name);
    if (!id.empty() && id.find('.') == std::string::npos && !stored.contains(id)) return id;
  }
  throw RuntimeError("无法生成主题 ID: " + name);
}

void ThemeBook::ensure_default_theme() {
  Json stored = themes();
  // Entries that are no theme (a hand-edited file) are skipped when listed:
  // with no theme left to show, the default one is added beside them, which
  // stay as they are.
  if (std::any_of(stored.begin(), stored.end(), [](const Json& theme) { return theme.is_object(); })) return;
  const std::string id = new_id("默认主题", stored);
  stored[id] = default_theme(platform_);
  settings_.set_item(kThemeKey, stored);
  // The window settings start over with the new theme: no theme was left to show, so a stored
  // theme_id could not point to one.
  Json current = default_current();
  current["theme_id"] = id;
  settings_.set_item(kCurrentKey, current);
  settings_.save_config();
  logger().info("创建默认字幕主题: %s", id);
}

// The stored theme stays as it is; the adjusted copy serves the reader until the user saves the
// theme with valid values.
Json ThemeBook::usable(const std::string& id, const Json& theme) const {
  CheckedTheme checked = check_theme_values(theme, platform_);
  if (checked.problems.empty()) return theme;
  const std::string message = "字幕主题“" + display_name(theme, id) + "”中有无效的值, 已按允许范围调整: " +
                              join(checked.problems, "; ") + "。请在字幕主题页修改并保存该主题";
  // Themes are read again and again, so a message is reported the first time it is seen. The key
  // holds the id and the text: a different bad value in the same theme is reported anew.
  if (reported_.insert(id + "\n" + message).second) {
    logger().warning("%s", message);
    if (events_.stored_values_adjusted) events_.stored_values_adjusted(message);
  }
  return checked.theme;
}

// Keeps the stored order, which decides the theme get_current_theme takes when none is chosen.
Json ThemeBook::get_theme_list() const {
  Json list = Json::array();
  const Json stored = themes();
  for (const auto& [id, theme] : stored.items()) {
    if (!theme.is_object()) {
      logger().warning("字幕主题无法读取, 已跳过: %s", id);
      continue;
    }
    list.push_back(entry_of(id, usable(id, theme)));
  }
  return list;
}

// A missing entry, one that is no theme and an empty one all give {}; without the last test an
// empty theme would come back as a lone id.
Json ThemeBook::get_theme(const std::string& theme_id) const {
  const Json stored = themes();
  auto it = stored.find(theme_id);
  if (it == stored.end() || !it->is_object() || it->empty()) return Json::object();
  return entry_of(theme_id, usable(theme_id, *it));
}

Json ThemeBook::get_current_theme() const {
  const Json current = current_or(default_current());
  const std::string theme_id = current.contains("theme_id") ? text_of(current["theme_id"]) : "";
  Json result;
  if (!theme_id.empty()) {
    result = get_theme(theme_id);
  } else {
    const Json list = get_theme_list();
    result = list.empty() ? default_theme(platform_) : list[0];
  }
  // A positive size in the window settings overrides the theme's: with a theme size of 24, a
  // stored 30 gives 30 and a stored 0 leaves 24. This touches the result, not the stored theme.
  if (current.contains("font_size") && current["font_size"].is_number() && current["font_size"].get<double>() > 0) {
    result["font_size"] = current["font_size"];
  }
  // Window settings stored without these keys still give a complete result.
  result["frameless"] = current.contains("frameless") ? current["frameless"] : Json(true);
  result["display_mode"] = current.contains("display_mode") ? current["display_mode"] : Json("bilingual");
  return result;
}

void ThemeBook::set_current_theme(const std::string& theme_id) {
  const Json stored = themes();
  if (!stored.contains(theme_id)) return;
  Json current = current_or(default_current());
  current["theme_id"] = theme_id;
  // Drops the size override, which would otherwise carry over from the previous theme and hide the
  // new one's own size.
  current["font_size"] = 0;
  settings_.set_item(kCurrentKey, current);
  settings_.save_config();
  if (events_.current_theme_changed) events_.current_theme_changed(get_current_theme());
  logger().info("切换字幕主题: %s", display_name(stored[theme_id], theme_id));
}

// Returns the new id, or "" when the name is missing or empty. A bad value or a taken name throws
// ValueError, and both are checked before anything is stored.
std::string ThemeBook::create_theme(const Json& theme_data) {
  const Json name = theme_data.is_object() && theme_data.contains("name") ? theme_data["name"] : Json();
  if (is_empty(name)) {
    logger().error("创建主题失败: 缺少名称");
    return "";
  }
  const std::string name_text = text_of(name);
  refuse_bad_values(theme_data, platform_);
  Json stored = themes();
  refuse_taken_name(stored, name_text, "");
  const std::string id = new_id(name_text, stored);
  // Starting from the default fills what the caller left out: data with just a name gives size 24
  // and #FFFFFF text on #404040.
  Json theme = default_theme(platform_);
  for (const char* field : kThemeFields) {
    if (theme_data.contains(field)) theme[field] = theme_data[field];
  }
  stored[id] = theme;
  store_themes(stored);
  settings_.save_config();
  if (events_.theme_list_changed) events_.theme_list_changed();
  logger().info("创建字幕主题: %s (ID: %s)", name_text, id);
  return id;
}

// Fields the caller does not send keep their stored values, and the name is checked just when it
// is sent. An unknown id returns false, while bad values, a taken name or a refusal by the
// settings throw.
bool ThemeBook::update_theme(const std::string& theme_id, const Json& theme_data) {
  Json stored = themes();
  if (!stored.contains(theme_id)) {
    logger().error("更新主题失败: 主题不存在 %s", theme_id);
    return false;
  }
  refuse_bad_values(theme_data, platform_);
  if (theme_data.is_object() && theme_data.contains("name")) {
    refuse_taken_name(stored, text_of(theme_data["name"]), theme_id);
  }
  // A reference into the local copy: the edits below reach the settings through store_themes.
  Json& theme = stored[theme_id];
  if (!theme.is_object()) theme = Json::object();
  if (theme_data.is_object()) {
    for (const char* field : kThemeFields) {
      if (theme_data.contains(field)) theme[field] = theme_data[field];
    }
  }
  store_themes(stored);
  settings_.save_config();
  const Json current = current_or(Json::object());
  // The contains test has to come first, because [] on a const object needs the key to be there.
  if (current.contains("theme_id") && current["theme_id"] == theme_id && events_.current_theme_changed) {
    events_.current_theme_changed(get_current_theme());
  }
  if (events_.theme_list_changed) events_.theme_list_changed();
  logger().info("更新字幕主题: %s", theme_id);
  return true;
}

bool ThemeBook::delete_theme(const std::string& theme_id) {
  Json stored = themes();
  // Entries that are no theme (a hand-edited file) are no theme to keep.
  auto is_theme = [](const Json& entry) { return entry.is_object(); };
  if (std::count_if(stored.begin(), stored.end(), is_theme) <= 1) {
    logger().error("删除主题失败: 至少保留一个主题");
    return false;
  }
  if (!stored.contains(theme_id)) {
    logger().error("删除主题失败: 主题不存在 %s", theme_id);
    return false;
  }
  // Read before the erase, for the log line at the end.
  const std::string name = display_name(stored[theme_id], theme_id);
  stored.erase(theme_id);
  settings_.set_item(kThemeKey, stored);
  Json current = current_or(Json::object());
  if (current.contains("theme_id") && current["theme_id"] == theme_id) {
    // The first remaining theme in stored order takes over. The count above required at least two,
    // so one is left to find, and entries that are no theme are passed over.
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      if (is_theme(*it)) {
        current["theme_id"] = it.key();
        break;
      }
    }
    current["font_size"] = 0;
    settings_.set_item(kCurrentKey, current);
    // get_current_theme reads the settings, so both objects have to be set before this call; the
    // file write can follow.
    if (events_.current_theme_changed) events_.current_theme_changed(get_current_theme());
  }
  settings_.save_config();
  if (events_.theme_list_changed) events_.theme_list_changed();
  logger().info("删除字幕主题: %s", name);
  return true;
}

Json ThemeBook::get_current_config() const { return current_or(default_current()); }

// The whole object is read, changed and set back. If none was stored, the defaults are written
// along with the one key.
void ThemeBook::save_current_config(const std::string& key, const Json& value) {
  Json current = current_or(default_current());
  current[key] = value;
  settings_.set_item(kCurrentKey, current);  // refuses null before anything changes
  settings_.save_config();
}

// Each coordinate falls back to 0 on its own, so a stored x is kept even when y is missing.
Json ThemeBook::get_overlay_position() const {
  const Json current = current_or(default_current());
  Json pos = Json::object();
  pos["x"] = current.contains("position_x") ? current["position_x"] : Json(0);
  pos["y"] = current.contains("position_y") ? current["position_y"] : Json(0);
  return pos;
}

// Both coordinates go in with one set_item and one save, so x and y stay a pair.
void ThemeBook::save_overlay_position(long long x, long long y) {
  Json current = current_or(default_current());
  current["position_x"] = x;
  current["position_y"] = y;
  settings_.set_item(kCurrentKey, current);
  settings_.save_config();
}

}  // namespace sonara::gui
