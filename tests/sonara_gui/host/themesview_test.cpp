// The subtitle theme view over a real theme store (a settings file in a temp
// folder) and a real backend owning the floating subtitle window: editing,
// creating, previewing and deleting themes through the view's own controls,
// and a theme written by hand with values out of range. Any QML warning fails
// the test.
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QSignalSpy>
#include <QQuickWindow>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QSGRendererInterface>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sonara_gui/backend.h"
#include "sonara_gui/core/captionpane.h"
#include "sonara_gui/core/captionpane_internal.h"
#include "sonara_gui/core/captionstyles.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/startup.h"
#include "sonara_gui/utils/qtjson.h"
#include "sonara_gui/utils/slotguard.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

using sonara::testing::TempDir;

class ThemesViewTest : public ::testing::Test {
 protected:
  void load(const std::optional<std::string>& toml = std::nullopt) {
    // As the program does: software rendering offscreen, Qt's own Chinese texts.
    static const bool once = [] {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
      return install_qt_translations();
    }();
    ASSERT_TRUE(once) << "Qt's Chinese translations (qt6-translations-l10n) are missing";
    if (toml) sonara::testing::write_file(dir_ / "config.toml", *toml);
    settings_ = std::make_unique<TomlConfigManager>(dir_.path().string(), "config.toml");
    settings_->load_config();
    themes_ = std::make_unique<SubtitleThemeManager>(*settings_);
    BackendSeams seams;
    seams.template_entry = [](const std::string&) { return Json::object(); };
    backend_ = std::make_unique<Backend>(seams);
    backend_->setThemeManager(themes_.get());
    engine_ = std::make_unique<QQmlEngine>();
    QObject::connect(engine_.get(), &QQmlEngine::warnings, [this](const QList<QQmlError>& ws) {
      for (const auto& w : ws) warnings_.push_back(w.toString().toStdString());
    });
    engine_->rootContext()->setContextProperty("SubtitleThemeManager", themes_.get());
    engine_->rootContext()->setContextProperty("Backend", backend_.get());
    engine_->rootContext()->setContextProperty("UserNotices", &user_notices());
    // In a window of the smallest size the main window allows, as the dialog needs one.
    QQmlComponent c(engine_.get());
    c.setData("import QtQuick\nimport QtQuick.Controls\n"
              "ApplicationWindow { width: 900; height: 560; visible: true\n"
              "  ThemesView { anchors.fill: parent; anchors.margins: 12 } }\n",
              QUrl("qrc:/qml/ThemesViewHost.qml"));
    window_.reset(c.create());
    ASSERT_NE(window_, nullptr) << c.errorString().toStdString();
    view_ = window_->findChild<QObject*>("themesView");
    ASSERT_NE(view_, nullptr);
  }

  QObject* control(const char* name) {
    QObject* o = view_->findChild<QObject*>(name);
    EXPECT_NE(o, nullptr) << name;
    return o;
  }
  void click(const char* name) {
    QObject* button = control(name);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->property("enabled").toBool()) << name;
    ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
  }
  void set(const char* name, const char* property, const QVariant& value) {
    QObject* o = control(name);
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(o->setProperty(property, value)) << name;
  }
  QVariant get(const char* name, const char* property) {
    QObject* o = control(name);
    return o ? o->property(property) : QVariant();
  }
  QString theme_id_named(const QString& name) {
    for (const QVariant& t : themes_->getThemeList()) {
      if (t.toMap()["name"].toString() == name) return t.toMap()["id"].toString();
    }
    return {};
  }

  void TearDown() override {
    window_.reset();
    for (const auto& w : warnings_) ADD_FAILURE() << w;
  }

  TempDir dir_;
  std::unique_ptr<TomlConfigManager> settings_;
  std::unique_ptr<SubtitleThemeManager> themes_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QObject> window_;
  QObject* view_ = nullptr;
  std::vector<std::string> warnings_;
};

TEST_F(ThemesViewTest, CreateEditPreviewAndDeleteThroughTheEditor) {
  load();
  ASSERT_EQ(themes_->getThemeList().size(), 1);
  // The editor opens on the current theme.
  EXPECT_EQ(get("themeName", "text").toString(), "默认主题");
  EXPECT_EQ(get("themeFontSize", "value").toInt(), 24);
  EXPECT_EQ(get("themeBackgroundOpacity", "value").toInt(), 10);
  EXPECT_FALSE(get("themeDeleteButton", "enabled").toBool());  // the last theme stays

  // A new theme without a name is refused with a notice; nothing is stored.
  click("themeNewButton");
  EXPECT_EQ(get("themeName", "text").toString(), "");
  click("themeSaveButton");
  EXPECT_EQ(user_notices().lastNotice(), "请输入主题名称");
  EXPECT_EQ(themes_->getThemeList().size(), 1);

  // A bad colour is refused by the view as well.
  set("themeName", "text", "大字");
  set("themeFontColor", "text", "yellow");
  click("themeSaveButton");
  EXPECT_TRUE(user_notices().lastNotice().startsWith("文字颜色无法识别: yellow")) << user_notices().lastNotice().toStdString();
  EXPECT_EQ(themes_->getThemeList().size(), 1);

  // The live preview puts the draft into the floating window before it is saved.
  set("themeFontColor", "text", "#FFFF00");
  set("themeFontSize", "value", 40);
  set("themeBackgroundOpacity", "value", 50);
  EXPECT_EQ(backend_->overlay(), nullptr);
  set("themeLivePreview", "checked", true);
  ASSERT_TRUE(QMetaObject::invokeMethod(control("themeLivePreview"), "toggled"));
  SubtitleOverlay* overlay = backend_->overlay();
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_EQ(SubtitleOverlayProbe::font_size(*overlay), 40);
  EXPECT_EQ(SubtitleOverlayProbe::font_color(*overlay), "#FFFF00");
  EXPECT_DOUBLE_EQ(SubtitleOverlayProbe::background_opacity(*overlay), 0.5);
  EXPECT_EQ(SubtitleOverlayProbe::label(*overlay)->text(), "等待字幕中...");
  set("themeFontSize", "value", 44);  // each change reaches the window
  EXPECT_EQ(SubtitleOverlayProbe::font_size(*overlay), 44);
  EXPECT_EQ(themes_->getThemeList().size(), 1);  // a preview stores nothing

  click("themeSaveButton");
  const QString id = theme_id_named("大字");
  ASSERT_FALSE(id.isEmpty());
  const QVariantMap stored = themes_->getTheme(id);
  EXPECT_EQ(stored["font_size"].toInt(), 44);
  EXPECT_EQ(stored["font_color"].toString(), "#FFFF00");
  EXPECT_EQ(stored["background_opacity"].toInt(), 50);
  EXPECT_EQ(get("themeMessage", "text").toString(), "已创建主题: 大字");

  // Turning the preview off gives the window the current theme back.
  set("themeLivePreview", "checked", false);
  ASSERT_TRUE(QMetaObject::invokeMethod(control("themeLivePreview"), "toggled"));
  EXPECT_EQ(SubtitleOverlayProbe::font_size(*overlay), 24);

  // Made current, the window follows; an edit of the current theme too.
  click("themeUseButton");
  EXPECT_EQ(themes_->getCurrentTheme()["id"].toString(), id);
  EXPECT_EQ(SubtitleOverlayProbe::font_size(*overlay), 44);
  set("themeFontSize", "value", 30);
  click("themeSaveButton");
  EXPECT_EQ(get("themeMessage", "text").toString(), "已保存主题: 大字");
  EXPECT_EQ(SubtitleOverlayProbe::font_size(*overlay), 30);

  // Deleting asks first; only the dialog's OK deletes.
  ASSERT_EQ(themes_->getThemeList().size(), 2);
  click("themeDeleteButton");
  QObject* dialog = control("themeDeleteDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->property("visible").toBool());
  // Its standard buttons speak the interface's language.
  std::vector<QString> texts;
  std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
    if (!item) return;
    const QVariant text = item->property("text");
    if (text.isValid() && !text.toString().isEmpty()) texts.push_back(text.toString());
    for (QQuickItem* child : item->childItems()) collect(child);
  };
  collect(dialog->property("footer").value<QQuickItem*>());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "确定"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "取消"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "OK"), texts.end());
  QTest::qWait(300);  // the dialog's opening transition
  auto* window = qobject_cast<QQuickWindow*>(window_.get());
  ASSERT_NE(window, nullptr);
  QDir().mkpath(SONARA_SCREENSHOT_DIR);
  EXPECT_TRUE(window->grabWindow().save(QString(SONARA_SCREENSHOT_DIR) + "/themes-delete-dialog.png"));
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "reject"));
  EXPECT_EQ(themes_->getThemeList().size(), 2);
  click("themeDeleteButton");
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
  EXPECT_EQ(themes_->getThemeList().size(), 1);
  EXPECT_TRUE(theme_id_named("大字").isEmpty());
  EXPECT_EQ(get("themeMessage", "text").toString(), "已删除主题: 大字");
  EXPECT_EQ(get("themeName", "text").toString(), "默认主题");  // the editor moved to what is current now
  EXPECT_EQ(SubtitleOverlayProbe::font_size(*overlay), 24);
}

// A size or a name the store cannot take is refused with a notice; the editor
// keeps what was typed, and nothing is stored.
TEST_F(ThemesViewTest, ASizeOutOfRangeAndATakenNameAreRefusedNotChanged) {
  load();
  const QString id = theme_id_named("默认主题");
  set("themeFontSize", "value", 1000);
  EXPECT_EQ(get("themeFontSize", "value").toInt(), 1000);  // not cut to 100
  click("themeSaveButton");
  EXPECT_TRUE(user_notices().lastNotice().contains("字号 1000 超出范围 10–100"))
      << user_notices().lastNotice().toStdString();
  EXPECT_EQ(themes_->getTheme(id)["font_size"].toInt(), 24);
  EXPECT_EQ(get("themeFontSize", "value").toInt(), 1000);
  EXPECT_EQ(get("themeMessage", "text").toString(), "");

  // A second theme under the same name.
  set("themeFontSize", "value", 30);
  click("themeSaveAsButton");
  EXPECT_EQ(user_notices().lastNotice(), "创建主题失败: 主题名称已存在: 默认主题");
  EXPECT_EQ(themes_->getThemeList().size(), 1);

  // A new one under its own name, then renamed to the first one's.
  set("themeName", "text", "大字");
  click("themeSaveAsButton");
  ASSERT_EQ(themes_->getThemeList().size(), 2);
  set("themeName", "text", "默认主题");
  click("themeSaveButton");
  EXPECT_EQ(user_notices().lastNotice(), "更新主题失败: 主题名称已存在: 默认主题");
  EXPECT_EQ(themes_->getTheme(theme_id_named("大字"))["name"].toString(), "大字");
  // Saving a theme under its own name is no clash.
  set("themeName", "text", "大字");
  set("themeFontSize", "value", 40);
  click("themeSaveButton");
  EXPECT_EQ(get("themeMessage", "text").toString(), "已保存主题: 大字");
}

// Two themes stored under one name by an earlier version: each is picked in
// the list, edited and saved under the name it has; renaming one to another
// theme's name is still refused.
TEST_F(ThemesViewTest, ThemesStoredUnderOneNameAreEditedAndSaved) {
  load(R"([subtitle.theme.night1]
name = "夜间"
font_size = 24
[subtitle.theme.night2]
name = "夜间"
font_size = 30
[subtitle.theme.day]
name = "白天"
font_size = 20
)");
  auto* list = qobject_cast<QQuickItem*>(control("themeList"));
  ASSERT_NE(list, nullptr);
  auto pick = [&](int row) {
    list->setProperty("currentIndex", row);
    QQuickItem* item = list->property("currentItem").value<QQuickItem*>();
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(item, "clicked"));
  };
  struct Case {
    int row;
    const char* id;
    int size;
  };
  for (const Case& c : {Case{0, "night1", 40}, Case{1, "night2", 50}}) {
    SCOPED_TRACE(c.id);
    pick(c.row);
    EXPECT_EQ(get("themeName", "text").toString(), "夜间");
    set("themeFontSize", "value", c.size);
    click("themeSaveButton");
    EXPECT_EQ(get("themeMessage", "text").toString(), "已保存主题: 夜间");
    EXPECT_EQ(themes_->getTheme(c.id)["font_size"].toInt(), c.size);
    EXPECT_EQ(themes_->getTheme(c.id)["name"].toString(), "夜间");
  }
  // Renamed to the other theme's name: refused, nothing stored.
  pick(2);
  set("themeName", "text", "夜间");
  set("themeFontSize", "value", 60);
  click("themeSaveButton");
  EXPECT_EQ(user_notices().lastNotice(), "更新主题失败: 主题名称已存在: 夜间");
  EXPECT_EQ(themes_->getTheme("day")["name"].toString(), "白天");
  EXPECT_EQ(themes_->getTheme("day")["font_size"].toInt(), 20);
}

// The sample holds one line at the largest size in a fixed height: the
// buttons below it do not move as the size grows, and a sample that wraps
// scrolls inside.
TEST_F(ThemesViewTest, TheSampleKeepsItsHeightAndShowsTheLargestSizeWhole) {
  load();
  auto* window = qobject_cast<QQuickWindow*>(window_.get());
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  auto* save = qobject_cast<QQuickItem*>(control("themeSaveButton"));
  auto* sample = qobject_cast<QQuickItem*>(control("themeSample"));
  auto* scroll = qobject_cast<QQuickItem*>(control("themeSampleScroll"));
  auto* text = qobject_cast<QQuickItem*>(control("themeSampleText"));
  ASSERT_TRUE(save && sample && scroll && text);
  QDir().mkpath(SONARA_SCREENSHOT_DIR);
  std::optional<double> button_y, sample_height;
  for (int size : {24, 72, 100}) {
    SCOPED_TRACE(size);
    set("themeFontSize", "value", size);
    QTest::qWait(50);
    const double y = save->mapToScene(QPointF(0, 0)).y();
    if (!button_y) button_y = y, sample_height = sample->height();
    EXPECT_DOUBLE_EQ(y, *button_y);
    EXPECT_DOUBLE_EQ(sample->height(), *sample_height);
    // One line of the sample fits the visible area whole.
    const int lines = text->property("lineCount").toInt();
    ASSERT_GT(lines, 0);
    EXPECT_LE(text->property("contentHeight").toDouble() / lines, scroll->height());
    EXPECT_TRUE(window->grabWindow().save(QString(SONARA_SCREENSHOT_DIR) + "/themes-sample-" +
                                          QString::number(size) + ".png"));
  }
  // At the largest size the wrapped sample scrolls, and says so: its scroll
  // bar stays up and a note tells that more follows, until the end is in view.
  EXPECT_GT(scroll->property("contentHeight").toDouble(), scroll->height());
  auto* bar = qobject_cast<QQuickItem*>(control("themeSampleScrollBar"));
  auto* more = qobject_cast<QQuickItem*>(control("themeSampleMore"));
  ASSERT_TRUE(bar && more);
  auto handle_shown = [&] {
    auto* handle = bar->property("contentItem").value<QQuickItem*>();
    return bar->isVisible() && handle != nullptr && handle->isVisible() && handle->opacity() > 0.5;
  };
  EXPECT_TRUE(handle_shown());
  EXPECT_LT(bar->property("size").toDouble(), 1.0);
  EXPECT_TRUE(more->isVisible());
  EXPECT_EQ(more->property("text").toString(), "示例未显示完整，滚动查看其余部分 ▾");
  // Scrolled with its bar to the end: the last line is in view, the note goes.
  for (int i = 0; i < 20 && !scroll->property("atYEnd").toBool(); ++i) {
    ASSERT_TRUE(QMetaObject::invokeMethod(bar, "increase"));
  }
  EXPECT_TRUE(scroll->property("atYEnd").toBool());
  QTest::qWait(50);
  EXPECT_FALSE(more->isVisible());
  EXPECT_TRUE(window->grabWindow().save(QString(SONARA_SCREENSHOT_DIR) + "/themes-sample-100-scrolled.png"));
  // Back to a size that fits: no bar, no note.
  set("themeFontSize", "value", 24);
  QTest::qWait(50);
  EXPECT_FALSE(more->isVisible());
  QTest::qWait(800);  // the bar's fade
  EXPECT_FALSE(handle_shown());
}

// The default theme's font is missing here: beside the field the editor says
// so and names the font that draws the text instead, the one the sample and
// the subtitle window use. An installed font needs no word, and the line the
// note takes stays, so nothing below it moves.
TEST_F(ThemesViewTest, AMissingFontIsNamedWithTheFontThatDrawsInstead) {
  ASSERT_FALSE(QFontDatabase::hasFamily("Microsoft YaHei"));
  ASSERT_TRUE(QFontDatabase::hasFamily("Noto Sans CJK SC"));
  load();
  auto* window = qobject_cast<QQuickWindow*>(window_.get());
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  auto* note = qobject_cast<QQuickItem*>(control("themeFontNote"));
  auto* text = qobject_cast<QQuickItem*>(control("themeSampleText"));
  auto* save = qobject_cast<QQuickItem*>(control("themeSaveButton"));
  ASSERT_TRUE(note && text && save);
  EXPECT_EQ(get("themeFont", "editText").toString(), "Microsoft YaHei");
  EXPECT_EQ(note->property("text").toString(), "未安装字体“Microsoft YaHei”，字幕以“Noto Sans CJK SC”显示");
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(text->property("font").value<QFont>().family(), "Noto Sans CJK SC");
  // The same font draws the floating window's text.
  backend_->showSubtitleWindow();
  ASSERT_NE(backend_->overlay(), nullptr);
  EXPECT_EQ(QFontInfo(SubtitleOverlayProbe::label(*backend_->overlay())->font()).family(), "Noto Sans CJK SC");
  QDir().mkpath(SONARA_SCREENSHOT_DIR);
  EXPECT_TRUE(window->grabWindow().save(QString(SONARA_SCREENSHOT_DIR) + "/themes-font-missing.png"));
  const double save_y = save->mapToScene(QPointF(0, 0)).y();

  struct Case {
    const char* family;
    const char* note;
    const char* drawn;
  };
  const Case cases[] = {
      {"DejaVu Sans", "", "DejaVu Sans"},
      {"Noto Sans CJK SC", "", "Noto Sans CJK SC"},
      {"No Such Font", "未安装字体“No Such Font”，字幕以“Noto Sans CJK SC”显示", "Noto Sans CJK SC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    set("themeFont", "editText", c.family);
    QTest::qWait(20);
    EXPECT_EQ(note->property("text").toString(), c.note);
    EXPECT_EQ(text->property("font").value<QFont>().family(), c.drawn);
    EXPECT_DOUBLE_EQ(save->mapToScene(QPointF(0, 0)).y(), save_y);
  }
}

// A theme written by hand with opacity 250 and size 999: the window never gets
// those values, the user is told once what was adjusted, and the editor shows
// the adjusted values to save.
TEST_F(ThemesViewTest, HandWrittenValuesOutOfRangeAreClampedWithANotice) {
  load(R"([subtitle.theme.hand]
name = "手写"
font_family = "Noto Sans CJK SC"
font_size = 999
font_color = "#FFFFFF"
font_opacity = 0
background_color = "#404040"
background_opacity = 250

[subtitle.current]
theme_id = "hand"
font_size = 0
frameless = true
display_mode = "bilingual"
position_x = 0
position_y = 0
enabled = false
)");
  QSignalSpy notices(&user_notices(), &UserNotices::noticePosted);
  EXPECT_EQ(get("themeFontSize", "value").toInt(), 100);
  EXPECT_EQ(get("themeBackgroundOpacity", "value").toInt(), 100);
  const QString notice = user_notices().lastNotice();
  EXPECT_TRUE(notice.contains("字幕主题“手写”")) << notice.toStdString();
  EXPECT_TRUE(notice.contains("字号 999 超出范围 10–100")) << notice.toStdString();
  EXPECT_TRUE(notice.contains("背景透明度 250 超出范围 0–100")) << notice.toStdString();

  backend_->showSubtitleWindow();
  SubtitleOverlay* overlay = backend_->overlay();
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(SubtitleOverlayProbe::font_size(*overlay), 100);
  EXPECT_DOUBLE_EQ(SubtitleOverlayProbe::background_opacity(*overlay), 0.0);
  // Reading the theme again does not repeat the notice.
  themes_->getThemeList();
  themes_->getCurrentTheme();
  EXPECT_EQ(notices.count(), 0) << "the notice came before the spy, once";

  // Saved from the editor, the theme holds values in range and no notice follows.
  set("themeBackgroundOpacity", "value", 20);
  click("themeSaveButton");
  EXPECT_EQ(themes_->getTheme("hand")["font_size"].toInt(), 100);
  EXPECT_EQ(themes_->getTheme("hand")["background_opacity"].toInt(), 20);
  EXPECT_EQ(notices.count(), 0);
}

}  // namespace
}  // namespace sonara::gui
