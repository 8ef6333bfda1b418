/*
 * Paths for the engine's files are resolved against a mutex-guarded base directory, or against the
 * per-user data directory when packaged. The base is empty until the program entry sets it, so
 * that must happen before unpackaged path lookups.
 */
#include "sonara_engine/utils/dirhelpers.h"

#include <filesystem>
#include <mutex>

#include "common/errors.h"
#include "common/purepath.h"
#include "common/userdirs.h"
#include "sonara_engine/utils/common.h"

namespace sonara {

namespace fs = std::filesystem;

namespace {

std::mutex g_basedir_mu;
std::string g_basedir;  // guarded by g_basedir_mu

std::string ensure_dir(const std::string& sub) {
  std::string path = is_packaged() ? pp_join(_user_data_base(), sub) : pp_join(get_basedir(), sub);
  std::error_code ec;
  // Follows symbolic links, so a link to a directory is accepted.
  auto st = fs::status(path, ec);
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) {
      throw FileSystemError("路径已存在但不是目录: " + path);
    }
    return path;
  }
  fs::create_directories(path, ec);
  // An error is ignored if the directory exists by now, for instance because another process
  // created it meanwhile.
  if (ec && !fs::is_directory(path)) {
    throw FileSystemError("无法创建目录: " + path + " (" + file_failure_cause(ec) + ")");
  }
  return path;
}

}  // namespace

void set_basedir(const std::string& base_file) {
  std::string parent = pp_parent(base_file);
  std::lock_guard<std::mutex> lock(g_basedir_mu);
  g_basedir = parent;
}

std::string get_basedir() {
  std::lock_guard<std::mutex> lock(g_basedir_mu);
  return g_basedir;
}

std::string get_file(const std::string& path) { return pp_join(get_basedir(), path); }

std::string _user_data_base() { return user_data_dir(APP_NAME, APP_AUTHOR); }

std::string get_data_dir() { return ensure_dir(DATA_DIR); }

std::string get_output_dir() { return ensure_dir(OUTPUT_DIR); }

void set_basedir_from_executable() {
  std::string exe = executable_path();
  // If the executable's path is unknown, the earlier base is kept.
  if (!exe.empty()) set_basedir(exe);
}

}  // namespace sonara
