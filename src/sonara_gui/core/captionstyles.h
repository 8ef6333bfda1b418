// SubtitleThemeManager: the subtitle theme store offered to QML under the
// context property "SubtitleThemeManager" (a thin layer over ThemeBook,
// themebook.h, which holds the rules).
//
//   SubtitleThemeManager themes(cfg());      // adds the default theme on a first start
//   overlay.set_theme(themes.getCurrentTheme());
//   QObject::connect(&themes, &SubtitleThemeManager::currentThemeChanged, ...);
//
// Records cross as QVariantMap/QVariantList (QVariantMap sorts its keys; the
// order lives on the ThemeBook side). Whole numbers that QML sends as reals are
// stored as integers. A slot never throws: a failure is logged, posted to the
// notices and the slot's empty result returned; a theme whose values leave the
// store's ranges is refused that way. A stored theme written by hand with
// such values is read clamped, and the notices say so once. GUI thread only.
//
// The theme editor previews a theme in the subtitle window before it is
// saved: previewTheme emits themePreviewed with the record the window would
// apply; previewTheme with an empty map goes back to the current theme.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QStringList>
#include <memory>
#include <optional>

#include "common/platform.h"
#include "sonara_gui/core/themebook.h"

namespace sonara::gui {

class TomlConfigManager;

class SubtitleThemeManager : public QObject {
  Q_OBJECT

 public:
  // `generate_id` defaults to the interface's id generator; `platform` to this build's.
  explicit SubtitleThemeManager(TomlConfigManager& settings, QObject* parent = nullptr,
                                ThemeBook::IdGenerator generate_id = {}, std::optional<Platform> platform = {});
  ~SubtitleThemeManager() override;

  // The ordered records behind the slots, for C++ callers.
  ThemeBook& book() { return *book_; }

 Q_SIGNALS:
  void themeListChanged();
  void currentThemeChanged(const QVariantMap& theme);
  void themePreviewed(const QVariantMap& theme);

 public Q_SLOTS:
  QVariantList getThemeList();
  QVariantMap getTheme(const QString& theme_id);
  QVariantMap getCurrentTheme();
  void setCurrentTheme(const QString& theme_id);
  QString createTheme(const QVariantMap& theme_data);
  bool updateTheme(const QString& theme_id, const QVariantMap& theme_data);
  bool deleteTheme(const QString& theme_id);
  QVariantMap getCurrentConfig();
  void saveCurrentConfig(const QString& key, const QVariant& value);
  QVariantMap getOverlayPosition();
  void saveOverlayPosition(int x, int y);
  QStringList getSystemFonts();
  // Whether `family` is installed ("installed") and the family the subtitle
  // text is drawn in with it ("shown": the family itself, or the installed
  // font that stands in for a missing one).
  QVariantMap fontStatus(const QString& family);
  QVariantList getFontSizeOptions();
  QVariantList getOpacityOptions();
  // The current theme with the theme fields of `draft` over it, clamped into
  // the ranges, announced through themePreviewed; nothing is stored.
  void previewTheme(const QVariantMap& draft);

 private:
  std::unique_ptr<ThemeBook> book_;
};

}  // namespace sonara::gui
