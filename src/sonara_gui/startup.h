// What the desktop application's host does before the main window exists: load
// Qt's own Chinese texts, keep a second instance from starting, and copy the
// packaged speech models into the per-user model area on the first start of a
// packaged build.
//
//   QApplication qt_app(argc, argv);
//   sonara::gui::install_qt_translations();              // dialog buttons read 确定 / 取消
//   auto guard = sonara::gui::ensure_single_instance();   // held for the whole run
//   sonara::gui::migrate_model_directory();
//
// Both run on the start-up thread before the event loop; not thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

class QSharedMemory;
class QString;

namespace sonara::gui {

// Installs Qt's own translations of its standard buttons and dialogs into the
// running application, in the interface's language (simplified Chinese): the
// "qt_zh_CN" catalog and the module catalogs it names, read from `dir`, or
// from Qt's translations folder when `dir` is empty. Returns false, with a
// warning in the log, when there is no application object or the catalog
// cannot be read (Qt's English texts stay).
bool install_qt_translations(const QString& dir);
bool install_qt_translations();

inline constexpr const char* _APP_ID = "sonara_gui_application";
inline constexpr const char* _SHARED_MEM_ID = "sonara_gui_shared_memory";

// Takes the running-instance mark under the given keys. Returns the segment
// this instance now holds (nullptr's opposite: the host keeps it alive), or
// nullptr when another live instance holds it. A segment left by a crashed
// instance is cleared first, so it never blocks a start.
std::unique_ptr<QSharedMemory> acquire_instance_mark(const QString& app_id, const QString& shared_mem_id);

// The guard under the application's own keys. When another instance runs it
// shows the warning box and ends the process with status 1; it never returns
// nullptr. The box is answered at once when SONARA_GUI_AUTO_ACCEPT_DIALOGS=1
// (unattended runs).
std::unique_ptr<QSharedMemory> ensure_single_instance();

// Where the packaged models come from and go to.
struct ModelCopyPaths {
  std::filesystem::path executable_dir;  // logged when nothing is packaged
  std::filesystem::path source_root;     // the packaged resource directory
  std::filesystem::path target_catalog;  // the per-user "model_catalog.json"
};

// The packaged resource directory for an executable directory: "Resources"
// beside a macOS bundle's "MacOS" directory, otherwise the directory itself.
std::filesystem::path packaged_source_root(const std::filesystem::path& executable_dir);

// Copies "model" and "model_catalog.json" from the source root into the
// target root, never replacing a target that is there. The model directory is
// copied into a staging folder and renamed into place only when complete, so a
// failed copy leaves no half-filled model directory and is retried on the
// next start. Returns true when this call copied the directory, the catalog or
// both. Errors of each step are logged and do not stop the other step.
bool migrate_model_directory(const ModelCopyPaths& paths);

// The host's call: does nothing in a development run; otherwise the paths
// from the running executable and the engine's model catalog path.
bool migrate_model_directory();

}  // namespace sonara::gui
