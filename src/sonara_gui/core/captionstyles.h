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
// stored as integers. A slot never throws: a failure is logged and the slot's
// empty result returned. GUI thread only.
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
  QVariantList getFontSizeOptions();
  QVariantList getOpacityOptions();

 private:
  std::unique_ptr<ThemeBook> book_;
};

}  // namespace sonara::gui
