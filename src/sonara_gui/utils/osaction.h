// Opening a file or folder with the application the system associates with it
// (a folder opens in the file manager).
//
//   sonara::gui::openfile(task_dir.string());
//
// Linux and the like run "xdg-open <path>", macOS "open <path>", each found on
// PATH and started without a shell, the path as one argument exactly as given;
// the opener inherits the application's standard streams (nothing is
// captured), and the call waits for it to end and ignores its exit status.
// Windows hands the path to the shell's default action. Nothing is logged.
//
// Runs on the caller's thread and blocks it while the opener runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/childproc.h"
#include "common/platform.h"

namespace sonara::gui {

// The Windows shell's default action on a path; throws FileSystemError with the
// system's message when the shell refuses.
using ShellOpen = std::function<void(const std::string& path)>;

struct OsActionSeams {
  ProcessRunner* runner = nullptr;          // system_process_runner() when null
  std::optional<Platform> platform;          // none: build_platform()
  ShellOpen shell_open;                     // used on Windows only
};

// Throws FileNotFoundError when the opener program is not installed or not on
// PATH (its message says so in the user's words; the system's error is its
// cause), and what the shell throws on Windows. A path the opener cannot open
// is reported by the opener on the inherited error stream, not here.
void openfile(const std::string& filepath);
void openfile(const std::string& filepath, const OsActionSeams& seams);

// This process's seams.
OsActionSeams default_os_action_seams();

}  // namespace sonara::gui
