/*
 * Three independent start-up steps that share no state: loading Qt's Chinese catalog, holding the
 * single-instance mark and copying packaged models. The mark is the mere existence of a shared
 * memory segment, and a system-wide semaphore makes looking for it and creating it one step
 * between processes. The model copy writes under a temporary name beside the target and renames at
 * the end, so the final name appears only with complete content. The overloads without parameters
 * supply the application's own values and pass them on. The QApplication must exist first, since
 * it owns the catalog and the warning box needs it.
 */
#include "sonara_gui/startup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>
#include <QTimer>
#include <QTranslator>

#include <cstdlib>
#include <system_error>

#include "common/userdirs.h"
#include "sonara_engine/utils/weightkit.h"
#include "sonara_gui/utils/log.h"

namespace fs = std::filesystem;

namespace sonara::gui {
namespace {

// The value must be exactly "1"; "true" or "01" leaves the dialogs waiting for a user.
bool auto_accept_dialogs() {
  const char* v = std::getenv("SONARA_GUI_AUTO_ACCEPT_DIALOGS");
  return v != nullptr && std::string(v) == "1";
}

// The error_code overload turns a missing or unreadable path into false where the plain one could
// throw.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Copies a whole tree, symbolic links as what they point to; file times and
// permission bits follow the source.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path dest = to / entry.path().filename();
    if (fs::is_directory(entry.path())) {
      copy_tree(entry.path(), dest);
    } else {
      fs::copy_file(entry.path(), dest, fs::copy_options::overwrite_existing);
      fs::last_write_time(dest, fs::last_write_time(entry.path()));
    }
    // Set after the content is in place: a read-only source directory would otherwise make its
    // copy refuse the files still to be written.
    fs::permissions(dest, fs::status(entry.path()).permissions());
  }
}

}  // namespace

bool install_qt_translations(const QString& dir) {
  // Checked first because the catalog below takes the application object as its parent.
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    logger().warning("没有应用对象, 无法加载 Qt 中文翻译");
    return false;
  }
  const QString folder = dir.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : dir;
  // The application owns the catalog: it stays installed for the whole run.
  auto* catalog = new QTranslator(app);
  if (!catalog->load(QStringLiteral("qt_zh_CN"), folder)) {
    logger().warning("无法加载 Qt 中文翻译 (%s), 标准按钮将显示英文; 请安装 qt6-translations-l10n",
                     folder.toStdString());
    // Deleted by hand, or the unused catalog would stay with its parent until the application
    // object goes away.
    delete catalog;
    return false;
  }
  QCoreApplication::installTranslator(catalog);
  return true;
}

bool install_qt_translations() { return install_qt_translations(QString()); }

std::unique_ptr<QSharedMemory> acquire_instance_mark(const QString& app_id, const QString& shared_mem_id) {
  // Works as a mutex between processes: the count starts at 1, and Open keeps the count of a
  // semaphore that already exists. Without it two instances starting together could both find no
  // segment.
  QSystemSemaphore lock(app_id, 1, QSystemSemaphore::Open);
  lock.acquire();
#ifndef Q_OS_WIN
  {
    // A segment left behind by a crashed instance goes away with the last
    // detach; a live instance stays attached, so its segment survives this.
    QSharedMemory stale(shared_mem_id);
    if (stale.attach()) stale.detach();
  }
#endif
  auto mem = std::make_unique<QSharedMemory>(shared_mem_id);
  bool other_running = false;
  if (mem->attach()) {
    other_running = true;
  } else {
    // One byte is enough, since nothing is stored in it. Creating also attaches, so the mark lasts
    // as long as the returned object.
    mem->create(1);
  }
  // Released only after the attach or create, so the next instance to get the semaphore sees the
  // outcome.
  lock.release();
  // Dropping mem here detaches from the other instance's segment, which stays because that
  // instance is still attached.
  if (other_running) return nullptr;
  return mem;
}

std::unique_ptr<QSharedMemory> ensure_single_instance() {
  auto mem = acquire_instance_mark(QString::fromUtf8(_APP_ID), QString::fromUtf8(_SHARED_MEM_ID));
  if (mem) return mem;
  QMessageBox box(QMessageBox::Warning, QString::fromUtf8("程序已经在运行, app is already running"),
                  QString::fromUtf8("只能同时打开一个程序, only one instance can exist"), QMessageBox::Ok);
  if (auto_accept_dialogs()) {
    // The timer is started before exec because exec blocks; the box's own event loop fires it
    // after 300 ms.
    QTimer::singleShot(300, &box, [&box] { box.accept(); });
  }
  box.exec();
  std::exit(1);
}

// Both directory names must match: "X.app/Contents/MacOS" gives "X.app/Contents/Resources", while
// "tools/MacOS" comes back unchanged.
fs::path packaged_source_root(const fs::path& executable_dir) {
  if (executable_dir.filename() == "MacOS" && executable_dir.parent_path().filename() == "Contents") {
    return executable_dir.parent_path() / "Resources";
  }
  return executable_dir;
}

bool migrate_model_directory(const ModelCopyPaths& paths) {
  Logger& log = logger();
  const fs::path src_models = paths.source_root / "model";
  const fs::path src_catalog = paths.source_root / "model_catalog.json";
  const bool have_models = is_dir(src_models);
  const bool have_catalog = is_file(src_catalog);
  if (!have_models && !have_catalog) {
    log.info("启动目录下未发现 model 或 model_catalog.json，跳过资源复制: %s", paths.executable_dir.string());
    return false;
  }
  // The models go beside the catalog: a target catalog of "data/model_catalog.json" puts them in
  // "data/model".
  const fs::path target_root = paths.target_catalog.parent_path();
  const fs::path target_models = target_root / "model";
  fs::create_directories(target_root);

  std::size_t items = 0;
  bool copied = false;
  if (!have_models) {
    log.info("启动目录下未发现 model 目录，跳过目录复制: %s", src_models.string());
  } else {
    // Kept inside the target root so that the rename is on one file system and moves no file
    // contents.
    const fs::path staging = target_root / ".model.staging";
    try {
      // A file standing there makes the directory listing throw: an error.
      if (fs::exists(target_models) && fs::directory_iterator(target_models) != fs::directory_iterator()) {
        log.info("目标模型目录已存在且非空，跳过目录复制: %s", target_models.string());
      } else {
        log.info("检测到模型目录需要复制: %s -> %s", src_models.string(), target_models.string());
        // Counts top-level entries only, for the closing log line; a subfolder is one item
        // whatever it holds.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(src_models)) ++items;
        // A staging folder left by an interrupted earlier copy starts over.
        fs::remove_all(staging);
        copy_tree(src_models, staging);
        // The non-recursive remove throws if the folder has been filled since the check above, so
        // its files are kept and the step ends as an error.
        if (fs::exists(target_models)) fs::remove(target_models);  // empty directory only
        fs::rename(staging, target_models);
        log.info("已复制模型目录: %s -> %s", src_models.string(), target_models.string());
        copied = true;
      }
    } catch (const std::exception& e) {
      std::error_code ec;
      // The error_code overload keeps a failing cleanup from throwing out of the handler, which
      // would also skip the catalog step.
      fs::remove_all(staging, ec);
      log.error("复制模型目录失败: %s -> %s, 错误: %s", src_models.string(), target_models.string(),
                std::string(e.what()));
    }
  }

  if (!have_catalog) {
    log.info("启动目录下未发现 model_catalog.json，跳过文件复制: %s", src_catalog.string());
  } else {
    const fs::path tmp = paths.target_catalog.string() + ".tmp";
    try {
      if (fs::exists(paths.target_catalog)) {
        log.info("目标模型目录文件已存在，跳过复制: %s", paths.target_catalog.string());
      } else {
        // Overwriting lets a ".tmp" file left by an interrupted run be replaced.
        fs::copy_file(src_catalog, tmp, fs::copy_options::overwrite_existing);
        // Time and permissions are set before the rename, so the catalog has them from the moment
        // it appears under its final name.
        fs::last_write_time(tmp, fs::last_write_time(src_catalog));
        fs::permissions(tmp, fs::status(src_catalog).permissions());
        fs::rename(tmp, paths.target_catalog);
        log.info("已复制模型目录文件: %s -> %s", src_catalog.string(), paths.target_catalog.string());
        copied = true;
      }
    } catch (const std::exception& e) {
      std::error_code ec;
      fs::remove(tmp, ec);
      log.error("复制模型目录文件失败: %s -> %s, 错误: %s", src_catalog.string(), paths.target_catalog.string(),
                std::string(e.what()));
    }
  }

  if (!copied) return false;
  log.info("模型资源复制完成，共复制 %s 个模型目录项目", std::to_string(items));
  return true;
}

bool migrate_model_directory() {
  if (!sonara::is_packaged()) return false;
  ModelCopyPaths paths;
  paths.executable_dir = fs::path(sonara::executable_path()).parent_path();
  paths.source_root = packaged_source_root(paths.executable_dir);
  // The target path is asked for only when there is something to copy.
  if (!is_dir(paths.source_root / "model") && !is_file(paths.source_root / "model_catalog.json")) {
    logger().info("启动目录下未发现 model 或 model_catalog.json，跳过资源复制: %s", paths.executable_dir.string());
    return false;
  }
  paths.target_catalog = sonara::weightkit::get_model_catalog_path();
  return migrate_model_directory(paths);
}

}  // namespace sonara::gui
