/*
 * Works out per-user paths, the location of the running program and whether the process counts as
 * packaged. The paths start from user input, the environment or the home directory, and nothing is
 * created on disk. The packaged answer is fixed at build time unless the atomic override, the only
 * state kept here, holds 0 or 1.
 */
#include "common/userdirs.h"

#include "common/userdirs_internal.h"

#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/hostpaths.h"
#include "common/purepath.h"

namespace sonara {

namespace {

// An unset and an empty variable give the same result, so callers need only test for empty.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// -1: no override; 0/1: forced value.
std::atomic<int> g_packaged_override{-1};

}  // namespace

std::filesystem::path absolute_user_path(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string p = expand_user(path);
  fs::path abs = p.empty() ? fs::current_path() : fs::absolute(fs::path(p));
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(abs, ec);
  // The fallback works on the text alone: ".." removes the component before it without following
  // links.
  if (ec) canon = abs.lexically_normal();
  // A trailing separator shows as an empty filename, so "/data/" becomes "/data"; the root has no
  // relative part and is kept.
  if (canon.has_relative_path() && canon.filename().empty()) canon = canon.parent_path();  // no trailing "/"
  return canon;
}

std::string user_data_dir(const std::string& app_name, const std::string& app_author, Platform platform) {
  switch (platform) {
    case Platform::kMacos:
      return pp_join(home_dir(), "Library/Application Support/" + app_name);
    case Platform::kWindows: {
      std::string base = env_or_empty("LOCALAPPDATA");
      if (base.empty()) base = pp_join(home_dir(), "AppData/Local");
      return base + "\\" + app_author + "\\" + app_name;
    }
    case Platform::kLinux:
      break;
  }
  std::string xdg = env_or_empty("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG rules require, so the result does not depend
  // on the current directory.
  if (xdg.empty() || !pp_is_absolute(xdg)) xdg = pp_join(home_dir(), ".local/share");
  return pp_join(xdg, app_name);
}

std::string executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no buffer and size 0 this call only stores the needed length, NUL included, in size.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  // Drops the NUL and anything after it, which std::string would otherwise count as text.
  path.resize(std::strlen(path.c_str()));
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
#elif defined(_WIN32)
  char buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, buf, MAX_PATH);
  return n == 0 ? std::string() : std::string(buf, n);
#else
  char buf[PATH_MAX + 1];
  // readlink writes no terminating NUL, so the string must be built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
#endif
}

bool is_packaged() {
  int forced = g_packaged_override.load();
  // A negative value means no override, and the build setting below decides.
  if (forced >= 0) return forced == 1;
#ifdef SONARA_PACKAGED_BUILD
  return true;
#else
  return false;
#endif
}

void set_packaged_for_testing(bool packaged) { g_packaged_override.store(packaged ? 1 : 0); }
void clear_packaged_override_for_testing() { g_packaged_override.store(-1); }

}  // namespace sonara
