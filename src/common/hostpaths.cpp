/*
 * Locates the home directory through the environment or the user database, and programs by trying
 * directories in order. expand_user builds on home_dir, while find_in_search_path only joins
 * strings and leaves the test of each candidate to accept. No state is kept between calls.
 */
#include "common/hostpaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/purepath.h"

namespace sonara {

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  // What the shell would use: the account's entry (getpwuid_r keeps this thread-safe).
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest, hence the fallback. The strings of pw point
  // into buf, so buf must live until the result is copied.
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

std::string expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;
  std::string home = home_dir();
  if (path.size() == 1) return home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // With "/" as home, "~/models" becomes "/models", not "//models".
  if (home == "/") home.clear();
  return home + path.substr(1);
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  // Directories can pass X_OK too, so S_ISREG keeps them out.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_in_search_path(std::string_view dirs, const std::string& name,
                                               const std::function<bool(const std::string&)>& accept,
                                               char separator) {
  if (dirs.empty()) return std::nullopt;
  size_t start = 0;
  // The <= admits an empty last element: for "/bin:" (size 5), start reaches 5 and name itself is
  // tried.
  while (start <= dirs.size()) {
    size_t end = dirs.find(separator, start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string dir(dirs.substr(start, end - start));
    const std::string candidate = dir.empty() ? name : pp_join(dir, name);
    if (accept(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace sonara
