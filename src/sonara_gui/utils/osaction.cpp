/*
 * Chooses how to open a path from the platform in the seams: the shell function on Windows, an
 * opener program run through a ProcessRunner elsewhere. Unset seams fall back to the real system,
 * so a caller can replace just one of them.
 */
#include "sonara_gui/utils/osaction.h"

#include "common/errors.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace sonara::gui {

namespace {

// Outside Windows builds this throws, which is what a kWindows seam without its own shell_open
// gets there.
void system_shell_open(const std::string& path) {
#ifdef _WIN32
  // The length -1 makes the count include the terminator, so "abc" needs 4 units.
  int wide_len = ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(wide_len > 0 ? wide_len : 1), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), wide_len);
  auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, nullptr, wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32; the handle type is historical.
  if (rc <= 32) {
    // Read before any other call can overwrite the thread's last error.
    DWORD err = ::GetLastError();
    char* msg = nullptr;
    ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, err, 0, reinterpret_cast<LPSTR>(&msg), 0, nullptr);
    std::string text = msg ? msg : "unknown error";
    // The system allocated this buffer, so it is freed with LocalFree once text holds a copy.
    if (msg) ::LocalFree(msg);
    throw FileSystemError("[WinError " + std::to_string(err) + "] " + text + ": '" + path + "'");
  }
#else
  throw MissingFacilityError("the Windows shell is not available on this system: '" + path + "'");
#endif
}

}  // namespace

OsActionSeams default_os_action_seams() {
  OsActionSeams seams;
  seams.runner = &system_process_runner();
  seams.shell_open = system_shell_open;
  return seams;
}

void openfile(const std::string& filepath) { openfile(filepath, default_os_action_seams()); }

void openfile(const std::string& filepath, const OsActionSeams& seams) {
  const Platform platform = seams.platform.value_or(build_platform());
  if (platform == Platform::kWindows) {
    (seams.shell_open ? seams.shell_open : ShellOpen(system_shell_open))(filepath);
    return;
  }
  const bool macos = platform == Platform::kMacos;
  const std::string opener = macos ? "open" : "xdg-open";
  ProcessRunner& runner = seams.runner ? *seams.runner : system_process_runner();
  RunOptions options;
  options.search_path = true;
  // The opener writes to the application's own streams, as do the programs it
  // starts; its status is not ours to judge.
  options.inherit_streams = true;
  try {
    runner.run({opener, filepath}, options);
  } catch (const FileNotFoundError&) {
    // Replaces the runner's error with a message for the user, naming the program that was looked
    // for.
    throw FileNotFoundError(macos ? "找不到系统程序 open，无法打开文件或文件夹"
                                  : "没有安装文件打开程序 (xdg-open)，无法打开文件或文件夹。请安装 xdg-utils 后重试",
                            std::current_exception());
  }
}

}  // namespace sonara::gui
