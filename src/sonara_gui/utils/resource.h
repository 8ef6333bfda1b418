// Where the interface's QML files and assets come from: the resources compiled
// into the program (":/qml/main.qml") or files on disk, beside the program or
// in the source tree, so a developer can edit QML without a rebuild.
//
//   sonara::gui::set_packaged_mode(true);                 // compiled-in resources
//   engine.load(sonara::gui::get_qml_path("qml/main.qml"));  // "qrc:/qml/main.qml"
//   QString icon = sonara::gui::get_resource_path("assets/icons/app.png", false);
//   if (!icon.isEmpty()) ...                              // empty: no such asset
//
// Names are relative ("qml/main.qml"); a name that is absolute or climbs out
// with ".." finds nothing. The free functions are a facade over
// default_resource_locator(); tests build their own ResourceLocator.
// Thread-safe.
#pragma once

#include <QString>

#include <atomic>
#include <filesystem>
#include <vector>

namespace sonara::gui {

class ResourceLocator {
 public:
  // `file_roots`: the folders searched, in order, when not in packaged mode.
  explicit ResourceLocator(std::vector<std::filesystem::path> file_roots);

  // True: later look-ups use the compiled-in resources only.
  void set_packaged_mode(bool packaged);
  bool packaged_mode() const { return packaged_.load(); }

  // What a QML engine's load takes: "qrc:/<name>" in packaged mode, else the
  // file URL of the first root holding the file. When no root holds it, the
  // compiled-in copy when there is one, else the file URL under the first root
  // (the load then fails and says which file it missed).
  QString get_qml_path(const QString& name) const;

  // The asset's location, or an empty text when there is none. `for_qml`: a
  // URL text ("qrc:/...", "file:///...") for QML; otherwise a path Qt's file
  // classes open (":/..." for a compiled-in asset, an absolute file path).
  // Outside packaged mode a file on disk wins over the compiled-in copy.
  QString get_resource_path(const QString& name, bool for_qml) const;

 private:
  QString find_file(const QString& name) const;

  std::vector<std::filesystem::path> file_roots_;
  std::atomic<bool> packaged_{false};
};

// Beside the program first, then the interface's source tree of this build.
ResourceLocator& default_resource_locator();

void set_packaged_mode(bool packaged);
QString get_qml_path(const QString& name);
QString get_resource_path(const QString& name, bool for_qml = false);

}  // namespace sonara::gui
