/*
 * Carries calls from QML to a ThemeBook and its answers back. Incoming Qt values become Json with
 * whole reals turned into integers, the book applies its rules, and the result is converted to Qt
 * types inside guard_slot, which is given the empty result to fall back on. Changes travel the
 * other way through callbacks handed to the book, which emit this object's signals. Font and
 * option queries do not touch the book, and a preview reads the current theme without storing
 * anything.
 */
#include "sonara_gui/core/captionstyles.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <cmath>
#include <exception>

#include "sonara_gui/core/captionpane.h"
#include "sonara_gui/utils/common.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/qtjson.h"
#include "sonara_gui/utils/slotguard.h"

namespace sonara::gui {
namespace {

// QML numbers are reals: a whole one is stored as an integer, so the settings
// file keeps "24" and not "24.0".
Json whole_numbers(Json value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 24.0 becomes 24, while 0.85, NaN and infinities stay as they are. The bound lies just under
    // 2^53, up to which a double holds each integer exactly, and it keeps the cast to long long
    // defined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) return Json(static_cast<long long>(d));
    return value;
  }
  if (value.is_structured()) {
    // The loop runs over values for objects and arrays alike, so keys stay untouched and nested
    // records are converted too.
    for (auto& item : value) item = whole_numbers(item);
  }
  return value;
}

QVariantMap to_map(const Json& record) { return to_qvariant(record).toMap(); }


}  // namespace

SubtitleThemeManager::SubtitleThemeManager(TomlConfigManager& settings, QObject* parent,
                                           ThemeBook::IdGenerator generate_id, std::optional<Platform> platform)
    : QObject(parent) {
  // The callbacks are filled in before the book is built and moved into it. They capture this,
  // which holds because the book is owned by this object and goes with it.
  ThemeBookEvents events;
  events.theme_list_changed = [this] { Q_EMIT themeListChanged(); };
  events.current_theme_changed = [this](const Json& theme) { Q_EMIT currentThemeChanged(to_map(theme)); };
  events.stored_values_adjusted = [](const std::string& message) {
    user_notices().post(QString::fromStdString(message));
  };
  // The qualified name is needed because the parameter generate_id hides the function of the same
  // name.
  if (!generate_id) generate_id = [](const std::string& name) { return sonara::gui::generate_id(name); };
  book_ = std::make_unique<ThemeBook>(settings, std::move(generate_id), platform.value_or(build_platform()),
                                      std::move(events));
}

SubtitleThemeManager::~SubtitleThemeManager() = default;

QVariantList SubtitleThemeManager::getThemeList() {
  return guard_slot("读取主题列表", QVariantList(), [&] { return to_qvariant(book_->get_theme_list()).toList(); });
}

QVariantMap SubtitleThemeManager::getTheme(const QString& theme_id) {
  return guard_slot("读取主题", QVariantMap(), [&] { return to_map(book_->get_theme(theme_id.toStdString())); });
}

QVariantMap SubtitleThemeManager::getCurrentTheme() {
  return guard_slot("读取当前主题", QVariantMap(), [&] { return to_map(book_->get_current_theme()); });
}

void SubtitleThemeManager::setCurrentTheme(const QString& theme_id) {
  guard_slot("切换字幕主题", [&] { book_->set_current_theme(theme_id.toStdString()); });
}

QString SubtitleThemeManager::createTheme(const QVariantMap& theme_data) {
  return guard_slot("创建主题", QString(), [&] {
    return QString::fromStdString(book_->create_theme(whole_numbers(from_qvariant(theme_data))));
  });
}

bool SubtitleThemeManager::updateTheme(const QString& theme_id, const QVariantMap& theme_data) {
  return guard_slot("更新主题", false, [&] {
    return book_->update_theme(theme_id.toStdString(), whole_numbers(from_qvariant(theme_data)));
  });
}

bool SubtitleThemeManager::deleteTheme(const QString& theme_id) {
  return guard_slot("删除主题", false, [&] { return book_->delete_theme(theme_id.toStdString()); });
}

QVariantMap SubtitleThemeManager::getCurrentConfig() {
  return guard_slot("读取字幕设置", QVariantMap(), [&] { return to_map(book_->get_current_config()); });
}

void SubtitleThemeManager::saveCurrentConfig(const QString& key, const QVariant& value) {
  guard_slot("保存字幕设置", [&] {
        // A single value takes the same path as a whole record, so a font size sent as 24.0 is
        // stored as 24.
        book_->save_current_config(key.toStdString(), whole_numbers(from_qvariant(value)));
      });
}

QVariantMap SubtitleThemeManager::getOverlayPosition() {
  return guard_slot("读取字幕位置", QVariantMap(), [&] { return to_map(book_->get_overlay_position()); });
}

void SubtitleThemeManager::saveOverlayPosition(int x, int y) {
  guard_slot("保存字幕位置", [&] { book_->save_overlay_position(x, y); });
}

QStringList SubtitleThemeManager::getSystemFonts() {
  QStringList fonts;
  for (const QString& family : QFontDatabase::families()) {
    // On Windows a family name starting with '@' is the variant of a font for vertical text, which
    // is no use in the picker.
    if (!family.startsWith('@')) fonts.append(family);
  }
  return fonts;
}

QVariantMap SubtitleThemeManager::fontStatus(const QString& family) {
  if (family.isEmpty() || QFontDatabase::hasFamily(family)) return {{"installed", true}, {"shown", family}};
  // What the subtitle window draws with: the stand-in it picks, as the font
  // database resolves it.
  return {{"installed", false}, {"shown", QFontInfo(QFont(shown_font_family(family))).family()}};
}

QVariantList SubtitleThemeManager::getFontSizeOptions() {
  QVariantList out;
  for (int s : font_size_options()) out.append(s);
  return out;
}

void SubtitleThemeManager::previewTheme(const QVariantMap& draft) {
  guard_slot("预览字幕主题", [&] {
    // The draft is laid over a copy of the current theme, so a draft holding only some fields
    // still yields a full record.
    Json record = book_->get_current_theme();
    const Json fields = whole_numbers(from_qvariant(draft));
    if (fields.is_object()) {
      for (const auto& [key, value] : fields.items()) {
        // A draft cannot change which theme the record belongs to, nor the frame and display mode:
        // those three keep the current theme's values.
        if (key != "id" && key != "frameless" && key != "display_mode") record[key] = value;
      }
    }
    Q_EMIT themePreviewed(to_map(check_theme_values(record, book_->platform()).theme));
  });
}

QVariantList SubtitleThemeManager::getOpacityOptions() {
  QVariantList out;
  for (int p : opacity_options()) out.append(p);
  return out;
}

}  // namespace sonara::gui
