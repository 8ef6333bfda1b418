// Where the engine lives and keeps its files.
//
// The base directory is the directory of the program's entry (set once at start
// by the program entry); data and output directories sit under it in a run from
// the development tree, and under the per-user application-data directory in
// the packaged application.
//
// _basedir is written once at start and read from any thread afterwards.
#pragma once

#include <string>

namespace sonara {

// Stores the parent directory of `base_file` (pathlib rules: "/opt/app/main" ->
// "/opt/app", "main" -> ".", "/" -> "/").
void set_basedir(const std::string& base_file);
std::string get_basedir();

// _basedir joined with `path`; an absolute path replaces the base.
std::string get_file(const std::string& path);

// The program entry's first step: the base directory from the executable's own
// location.
void set_basedir_from_executable();

// The per-user application-data directory for APP_NAME/APP_AUTHOR; not created.
std::string _user_data_base();

// The data and output directories, created on demand. Throws FileSystemError when
// they cannot be created or when something that is not a directory is in the way.
std::string get_data_dir();
std::string get_output_dir();

}  // namespace sonara
