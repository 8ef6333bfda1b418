// The desktop application's program entry.
//
// Order matters: the Qt application object first (the guard may show a box),
// the guard held for the whole run, the packaged-model copy, the settings
// object, then the main window (which makes the managers).
//
// Unattended runs (tests, packaging checks) read a few variables:
//   SONARA_GUI_SCREENSHOT_DIR   save one picture of each view there, then quit
//   SONARA_GUI_STRICT_QML=1     a QML warning ends the program with status 3
//   SONARA_GUI_NO_UPDATE_CHECK=1  skip the delayed silent update check
//   SONARA_GUI_AUTO_ACCEPT_DIALOGS=1  the second-instance box answers itself
//   SONARA_GUI_STALL_LOG=1      watch the GUI thread for the whole run and log
//                               its longest stall at exit
//   SONARA_GUI_QML_FROM_FILES=1 load the QML files from disk (beside the
//                               program, else the source tree), not the
//                               compiled-in copies
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSharedMemory>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_gui/app.h"
#include "sonara_gui/settings.h"
#include "sonara_gui/startup.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/stallwatch.h"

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
  sonara::gui::install_qt_translations();
  std::unique_ptr<QSharedMemory> guard = sonara::gui::ensure_single_instance();
  try {
    sonara::gui::migrate_model_directory();
  } catch (const std::exception& e) {
    log.error("模型资源复制失败: %s", std::string(e.what()));
  }
  sonara::gui::cfg();  // loaded before the window: the theme manager reads it

  sonara::gui::SonaraAppSeams seams;
  if (env_is("SONARA_GUI_NO_UPDATE_CHECK", "1")) seams.update_check_delay.reset();
  // The QML files are compiled in; a developer may load them from disk instead.
  const bool compiled_qml = !env_is("SONARA_GUI_QML_FROM_FILES", "1");
  std::unique_ptr<sonara::gui::SonaraApp> app;
  try {
    app = std::make_unique<sonara::gui::SonaraApp>(compiled_qml, std::move(seams));
  } catch (const std::exception& e) {
    log.error("主窗口创建失败: %s", std::string(e.what()));
    return 2;
  }
  QQuickWindow* window = app->root_window();
  if (window == nullptr) {
    log.error("主界面加载失败");
    return 2;
  }

  // The stall watch starts with the first frame: from then on the interface
  // is there to be used.
  std::unique_ptr<sonara::gui::GuiStallWatch> stalls;
  if (env_is("SONARA_GUI_STALL_LOG", "1")) stalls = std::make_unique<sonara::gui::GuiStallWatch>();
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [&log, &since_start, &stalls] {
    static bool once = false;
    if (once) return;
    once = true;
    log.info("主窗口已显示, %s ms", std::to_string(since_start.elapsed()));
    if (stalls) QTimer::singleShot(0, stalls.get(), [&stalls] { stalls->start(); });
  });
  if (const char* shots = std::getenv("SONARA_GUI_SCREENSHOT_DIR")) {
    const QString dir = QString::fromUtf8(shots);
    QDir().mkpath(dir);
    QTimer::singleShot(500, window, [window, dir] { take_screenshots(window, dir); });
  }
  int rc = QApplication::exec();
  if (stalls) {
    stalls->stop();
    char figure[192];
    std::snprintf(figure, sizeof figure, "%.1f ms (不计等待处理器: %.1f ms; 界面线程自身处理器时间: %.1f ms)",
                  stalls->max_stall_ms(), stalls->max_blocked_ms(), stalls->max_busy_ms());
    log.info("界面线程最长停顿: %s", std::string(figure));
  }
  app.reset();
  if (env_is("SONARA_GUI_STRICT_QML", "1") && g_qml_warnings.load() > 0) {
    std::fprintf(stderr, "%d QML warning(s)\n", g_qml_warnings.load());
    rc = 3;
  }
  return rc;
}
