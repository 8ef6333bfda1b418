// The desktop application's program entry.
//
// Order matters: the Qt application object first (the guard may show a box),
// the guard held for the whole run, the packaged-model copy, the settings
// object, then the managers and the main window.
//
// Unattended runs (tests, packaging checks) read a few variables:
//   SONARA_GUI_SCREENSHOT_DIR   save one picture of each view there, then quit
//   SONARA_GUI_STRICT_QML=1     a QML warning ends the program with status 3
//   SONARA_GUI_NO_UPDATE_CHECK=1  skip the delayed silent update check
//   SONARA_GUI_AUTO_ACCEPT_DIALOGS=1  the second-instance box answers itself
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSharedMemory>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_gui/core/captionstyles.h"
#include "sonara_gui/core/patchwatch.h"
#include "sonara_gui/settings.h"
#include "sonara_gui/startup.h"
#include "sonara_gui/utils/log.h"

namespace {

std::atomic<int> g_qml_warnings{0};
QtMessageHandler g_previous_handler = nullptr;

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == value;
}

// Counts warnings that come from QML files, then passes every message on.
void message_handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  const bool from_qml = (ctx.file != nullptr && QString::fromUtf8(ctx.file).endsWith(".qml")) ||
                        msg.contains(".qml") || (ctx.category != nullptr && QByteArray(ctx.category).startsWith("qml"));
  if (type >= QtWarningMsg && from_qml) ++g_qml_warnings;
  if (g_previous_handler) g_previous_handler(type, ctx, msg);
}

// Selects each view in turn and saves a picture of the window, then quits.
void take_screenshots(QQuickWindow* window, const QString& dir, int index = 0) {
  QObject* tabs = window->findChild<QObject*>("viewTabs");
  const int count = tabs ? tabs->property("count").toInt() : 0;
  if (index >= count) {
    QApplication::quit();
    return;
  }
  tabs->setProperty("currentIndex", index);
  QTimer::singleShot(300, window, [window, dir, index, tabs] {
    const QString name = tabs->property("currentName").toString();
    window->grabWindow().save(QDir(dir).filePath(QString("view-%1-%2.png").arg(index).arg(name)));
    take_screenshots(window, dir, index + 1);
  });
}

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer since_start;
  since_start.start();
  g_previous_handler = qInstallMessageHandler(message_handler);
  sonara::set_basedir_from_executable();
  sonara::gui::setup_interface_logging();
  auto& log = sonara::gui::logger();

  QApplication qt_app(argc, argv);
  QApplication::setApplicationName("Sonara");
  QQuickStyle::setStyle("Fusion");
  std::unique_ptr<QSharedMemory> guard = sonara::gui::ensure_single_instance();
  try {
    sonara::gui::migrate_model_directory();
  } catch (const std::exception& e) {
    log.error("模型资源复制失败: %s", std::string(e.what()));
  }
  sonara::gui::TomlConfigManager& settings = sonara::gui::cfg();

  QQmlApplicationEngine engine;
  auto* themes = new sonara::gui::SubtitleThemeManager(settings, &engine);
  auto* updates = new sonara::gui::UpdateManager(&engine);
  QQmlContext* ctx = engine.rootContext();
  // Managers that this build does not offer yet are null: their views say so.
  const QVariant absent = QVariant::fromValue<QObject*>(nullptr);
  ctx->setContextProperty("Backend", absent);
  ctx->setContextProperty("TemplateManager", absent);
  ctx->setContextProperty("TranslatorManager", absent);
  ctx->setContextProperty("ModelManager", absent);
  ctx->setContextProperty("TaskListManager", absent);
  ctx->setContextProperty("UpdateManager", updates);
  ctx->setContextProperty("SubtitleThemeManager", themes);
  engine.load(QUrl("qrc:/qml/main.qml"));
  if (engine.rootObjects().isEmpty()) {
    log.error("主界面加载失败");
    return 2;
  }
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (window == nullptr) return 2;

  QObject::connect(window, &QQuickWindow::frameSwapped, window, [&log, &since_start] {
    static bool once = false;
    if (once) return;
    once = true;
    log.info("主窗口已显示, %s ms", std::to_string(since_start.elapsed()));
  });
  if (!env_is("SONARA_GUI_NO_UPDATE_CHECK", "1")) {
    QTimer::singleShot(1500, updates, [updates] { updates->checkForUpdates(true); });
  }
  if (const char* shots = std::getenv("SONARA_GUI_SCREENSHOT_DIR")) {
    const QString dir = QString::fromUtf8(shots);
    QDir().mkpath(dir);
    QTimer::singleShot(500, window, [window, dir] { take_screenshots(window, dir); });
  }
  const int rc = QApplication::exec();
  if (env_is("SONARA_GUI_STRICT_QML", "1") && g_qml_warnings.load() > 0) {
    std::fprintf(stderr, "%d QML warning(s)\n", g_qml_warnings.load());
    return 3;
  }
  return rc;
}
