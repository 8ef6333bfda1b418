// Where the process lives and where per-user files go.
#pragma once

#include <string>

namespace sonara {

// The platform's per-user application-data directory for an application
// (computed only, never created):
//   Linux:   $XDG_DATA_HOME/<app>, else ~/.local/share/<app>
//   macOS:   ~/Library/Application Support/<app>
//   Windows: %LOCALAPPDATA%\<author>\<app>
std::string user_data_dir(const std::string& app_name, const std::string& app_author);

// Absolute path of the running executable ("" when it cannot be read).
std::string executable_path();

// Whether the process runs as the packaged application. One flag for the whole
// process: the build setting SONARA_PACKAGED (tests may override it, see
// userdirs_internal.h).
bool is_packaged();

}  // namespace sonara
