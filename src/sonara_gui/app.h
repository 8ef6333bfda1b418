// SonaraApp: the desktop application's main window. Constructing it wires the
// interface together: the backend and the six managers, the backend's task
// events to the task list, all of them offered to QML, the QML interface
// loaded, icon and title set, the caches the first views need filled on the
// "CachePreloader" thread, and a silent update check 1500 ms later.
//
//   QApplication qt_app(argc, argv);
//   auto guard = ensure_single_instance();
//   migrate_model_directory();
//   cfg();                                  // the settings, before the window
//   SonaraApp window(/*use_compiled_resources=*/true);
//   return QApplication::exec();
//
// Loading this module sets up the engine's logging once, verbose at level
// debug (the first set-up in the process wins).
//
// Construction, the timer and destruction run on the GUI thread. The preload
// thread calls the backend, the model manager and the task list directly; they
// take such calls from any thread. The window owns its objects for its whole
// life; its destructor stops the preload (waiting a bounded time) before the
// QML interface and then the objects go.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ownedthread.h"
#include "common/platform.h"
#include "sonara_gui/utils/windowbase.h"

namespace sonara::gui {

// What the window is made of; each part may be replaced in tests.
struct SonaraAppSeams {
  // Each makes one of the window's objects, without a Qt parent; empty: the
  // real class. A factory that makes nothing fails the construction.
  using Factory = std::function<std::unique_ptr<QObject>()>;
  Factory make_backend;
  Factory make_template_manager;
  Factory make_translator_manager;
  Factory make_model_manager;
  Factory make_task_list_manager;
  Factory make_update_manager;
  Factory make_subtitle_theme_manager;
  // Offered to QML as "UserNotices" after the seven, for the message bar;
  // null: user_notices().
  QObject* notices = nullptr;

  std::optional<Platform> platform;  // none: this build's
  // The resource functions; empty: the facade over default_resource_locator().
  std::function<void(bool packaged)> set_packaged_mode;
  std::function<QString(const QString& name)> get_qml_path;
  std::function<QString(const QString& name, bool for_qml)> get_resource_path;
  std::string version;                   // GUI_VERSION when empty
  // The silent update check after construction; none: no check (unattended runs).
  std::optional<std::chrono::milliseconds> update_check_delay = std::chrono::milliseconds(1500);
  // How long the destructor waits for a preload that is still running.
  std::chrono::duration<double> preload_join_bound{5.0};
};

class SonaraApp : public WindowBase {
  Q_OBJECT

 public:
  // The QML names of the seven objects, in the order they are offered.
  static const std::vector<const char*>& context_property_names();

  explicit SonaraApp(bool use_compiled_resources = false);
  // Throws what a construction step throws; the later steps do not happen.
  SonaraApp(bool use_compiled_resources, SonaraAppSeams seams);
  ~SonaraApp() override;

  QObject* backend() const { return backend_.get(); }
  QObject* template_manager() const { return template_manager_.get(); }
  QObject* glossdesk() const { return glossdesk_.get(); }
  QObject* model_manager() const { return model_manager_.get(); }
  QObject* jobroster() const { return jobroster_.get(); }
  QObject* patchwatch() const { return patchwatch_.get(); }
  QObject* captionstyles() const { return captionstyles_.get(); }

  // Waits up to `bound` for the preload thread to end; true when it has.
  bool wait_for_preload(std::chrono::duration<double> bound);

 private:
  // The constructor proper, once the seams are complete.
  SonaraApp(bool use_compiled_resources, SonaraAppSeams seams, int);

  void _start_cache_preload();
  // The preload thread's body: the steps in order, stopping at the first
  // error or when the window asks it to stop.
  static void _preload(ThreadControl& control, QObject* backend, QObject* model_manager, QObject* jobroster);

  SonaraAppSeams seams_;
  std::unique_ptr<QObject> backend_;
  std::unique_ptr<QObject> template_manager_;
  std::unique_ptr<QObject> glossdesk_;
  std::unique_ptr<QObject> model_manager_;
  std::unique_ptr<QObject> jobroster_;
  std::unique_ptr<QObject> patchwatch_;
  std::unique_ptr<QObject> captionstyles_;
  OwnedThread preloader_;
};

}  // namespace sonara::gui
