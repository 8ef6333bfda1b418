/*
 * Turns a relative resource name into a location, either a file under one of the search roots or a
 * copy compiled into the program. Both look-ups refuse an unsuitable name first, then consult the
 * packaged flag, the disk and the compiled-in resources. They part at the end: the QML look-up
 * still gives a URL when nothing was found, the asset look-up an empty text. The roots are fixed
 * at construction, so the atomic flag is the one thing that changes later.
 */
#include "sonara_gui/utils/resource.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUrl>

#include <utility>

namespace sonara::gui {

namespace {

// A usable relative name: not empty, not absolute, no "..", no backslash.
bool is_plain_relative(const QString& name) {
  if (name.isEmpty() || name.startsWith('/') || name.startsWith(':') || name.contains('\\')) return false;
  // Whole parts are compared, so "a/../b" is refused while "a..b/c" passes.
  for (const QString& part : name.split('/')) {
    if (part == "..") return false;
  }
  return true;
}

bool compiled_in(const QString& name) {
  const QFileInfo info(":/" + name);
  return info.exists() && info.isFile();
}

}  // namespace

ResourceLocator::ResourceLocator(std::vector<std::filesystem::path> file_roots) : file_roots_(std::move(file_roots)) {}

void ResourceLocator::set_packaged_mode(bool packaged) { packaged_.store(packaged); }

QString ResourceLocator::find_file(const QString& name) const {
  for (const auto& root : file_roots_) {
    const QFileInfo info(QString::fromStdString((root / name.toStdString()).string()));
    if (info.exists() && info.isFile()) return info.absoluteFilePath();
  }
  return {};
}

QString ResourceLocator::get_qml_path(const QString& name) const {
  if (!is_plain_relative(name)) return {};
  // Packaged mode does not check that the resource exists; a wrong name shows up when the engine
  // loads it.
  if (packaged_mode()) return "qrc:/" + name;
  if (const QString file = find_file(name); !file.isEmpty()) return QUrl::fromLocalFile(file).toString();
  if (compiled_in(name)) return "qrc:/" + name;
  if (file_roots_.empty()) return "qrc:/" + name;
  const auto missing = file_roots_.front() / name.toStdString();
  return QUrl::fromLocalFile(QString::fromStdString(missing.string())).toString();
}

QString ResourceLocator::get_resource_path(const QString& name, bool for_qml) const {
  if (!is_plain_relative(name)) return {};
  if (!packaged_mode()) {
    if (const QString file = find_file(name); !file.isEmpty()) {
      return for_qml ? QUrl::fromLocalFile(file).toString() : file;
    }
  }
  if (compiled_in(name)) return for_qml ? "qrc:/" + name : ":/" + name;
  return {};
}

ResourceLocator& default_resource_locator() {
  // Built once and never deleted, so the reference stays valid during shutdown. The first call
  // fixes the roots: made before the application object exists, it leaves out the program's folder
  // for good.
  static ResourceLocator* locator = [] {
    std::vector<std::filesystem::path> roots;
    if (QCoreApplication::instance() != nullptr) {
      roots.emplace_back(QCoreApplication::applicationDirPath().toStdString());
    }
#ifdef SONARA_GUI_RESOURCE_SOURCE_DIR
    roots.emplace_back(SONARA_GUI_RESOURCE_SOURCE_DIR);
#endif
    return new ResourceLocator(std::move(roots));
  }();
  return *locator;
}

void set_packaged_mode(bool packaged) { default_resource_locator().set_packaged_mode(packaged); }
QString get_qml_path(const QString& name) { return default_resource_locator().get_qml_path(name); }
QString get_resource_path(const QString& name, bool for_qml) {
  return default_resource_locator().get_resource_path(name, for_qml);
}

}  // namespace sonara::gui
