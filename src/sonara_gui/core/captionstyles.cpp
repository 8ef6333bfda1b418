#include "sonara_gui/core/captionstyles.h"

#include <QFontDatabase>
#include <cmath>
#include <exception>

#include "sonara_gui/utils/common.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/qtjson.h"

namespace sonara::gui {
namespace {

// QML numbers are reals: a whole one is stored as an integer, so the settings
// file keeps "24" and not "24.0".
Json whole_numbers(Json value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) return Json(static_cast<long long>(d));
    return value;
  }
  if (value.is_structured()) {
    for (auto& item : value) item = whole_numbers(item);
  }
  return value;
}

QVariantMap to_map(const Json& record) { return to_qvariant(record).toMap(); }

template <typename Fn, typename Fallback>
auto guarded(const char* slot, Fn&& fn, Fallback fallback) -> decltype(fallback) {
  try {
    return fn();
  } catch (const std::exception& e) {
    logger().error("%s 失败: %s", slot, std::string(e.what()));
  }
  return fallback;
}

}  // namespace

SubtitleThemeManager::SubtitleThemeManager(TomlConfigManager& settings, QObject* parent,
                                           ThemeBook::IdGenerator generate_id, std::optional<Platform> platform)
    : QObject(parent) {
  ThemeBookEvents events;
  events.theme_list_changed = [this] { Q_EMIT themeListChanged(); };
  events.current_theme_changed = [this](const Json& theme) { Q_EMIT currentThemeChanged(to_map(theme)); };
  if (!generate_id) generate_id = [](const std::string& name) { return sonara::gui::generate_id(name); };
  book_ = std::make_unique<ThemeBook>(settings, std::move(generate_id), platform.value_or(build_platform()),
                                      std::move(events));
}

SubtitleThemeManager::~SubtitleThemeManager() = default;

QVariantList SubtitleThemeManager::getThemeList() {
  return guarded("getThemeList", [&] { return to_qvariant(book_->get_theme_list()).toList(); }, QVariantList());
}

QVariantMap SubtitleThemeManager::getTheme(const QString& theme_id) {
  return guarded("getTheme", [&] { return to_map(book_->get_theme(theme_id.toStdString())); }, QVariantMap());
}

QVariantMap SubtitleThemeManager::getCurrentTheme() {
  return guarded("getCurrentTheme", [&] { return to_map(book_->get_current_theme()); }, QVariantMap());
}

void SubtitleThemeManager::setCurrentTheme(const QString& theme_id) {
  guarded("setCurrentTheme", [&] { book_->set_current_theme(theme_id.toStdString()); return 0; }, 0);
}

QString SubtitleThemeManager::createTheme(const QVariantMap& theme_data) {
  return guarded(
      "createTheme",
      [&] { return QString::fromStdString(book_->create_theme(whole_numbers(from_qvariant(theme_data)))); },
      QString());
}

bool SubtitleThemeManager::updateTheme(const QString& theme_id, const QVariantMap& theme_data) {
  return guarded(
      "updateTheme",
      [&] { return book_->update_theme(theme_id.toStdString(), whole_numbers(from_qvariant(theme_data))); }, false);
}

bool SubtitleThemeManager::deleteTheme(const QString& theme_id) {
  return guarded("deleteTheme", [&] { return book_->delete_theme(theme_id.toStdString()); }, false);
}

QVariantMap SubtitleThemeManager::getCurrentConfig() {
  return guarded("getCurrentConfig", [&] { return to_map(book_->get_current_config()); }, QVariantMap());
}

void SubtitleThemeManager::saveCurrentConfig(const QString& key, const QVariant& value) {
  guarded(
      "saveCurrentConfig",
      [&] {
        book_->save_current_config(key.toStdString(), whole_numbers(from_qvariant(value)));
        return 0;
      },
      0);
}

QVariantMap SubtitleThemeManager::getOverlayPosition() {
  return guarded("getOverlayPosition", [&] { return to_map(book_->get_overlay_position()); }, QVariantMap());
}

void SubtitleThemeManager::saveOverlayPosition(int x, int y) {
  guarded("saveOverlayPosition", [&] { book_->save_overlay_position(x, y); return 0; }, 0);
}

QStringList SubtitleThemeManager::getSystemFonts() {
  QStringList fonts;
  for (const QString& family : QFontDatabase::families()) {
    if (!family.startsWith('@')) fonts.append(family);
  }
  return fonts;
}

QVariantList SubtitleThemeManager::getFontSizeOptions() {
  QVariantList out;
  for (int s : font_size_options()) out.append(s);
  return out;
}

QVariantList SubtitleThemeManager::getOpacityOptions() {
  QVariantList out;
  for (int p : opacity_options()) out.append(p);
  return out;
}

}  // namespace sonara::gui
