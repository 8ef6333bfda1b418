// Where the process lives and where per-user files go.
#pragma once

#include <filesystem>
#include <string>

#include "common/platform.h"

namespace sonara {

// A user-given path made usable: a leading "~" (alone or before "/") becomes
// the home directory (expand_user), the result is absolute (an empty text is
// the current directory) with symbolic links and ".." resolved as far as it
// exists, and no trailing separator. Never throws for a path that cannot be
// resolved: it is then only normalised.
std::filesystem::path absolute_user_path(const std::string& path);

// The platform's per-user application-data directory for an application
// (computed only, never created):
//   Linux:   $XDG_DATA_HOME/<app>, else ~/.local/share/<app>
//   macOS:   ~/Library/Application Support/<app>
//   Windows: %LOCALAPPDATA%\<author>\<app>
std::string user_data_dir(const std::string& app_name, const std::string& app_author,
                          Platform platform = build_platform());

// Absolute path of the running executable ("" when it cannot be read).
std::string executable_path();

// Whether the process runs as the packaged application. One flag for the whole
// process: the build setting SONARA_PACKAGED (tests may override it, see
// userdirs_internal.h).
bool is_packaged();

}  // namespace sonara
