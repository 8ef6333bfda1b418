// Paths of the host system: the home directory, a leading "~", the
// executable-file test and PATH-style search.
//
//   auto git = sonara::find_in_search_path(getenv("PATH"), "git");   // as `which`
//   std::string root = sonara::expand_user("~/models");
//
// Reads the environment at each call; callable from any thread (as long as
// nobody changes the environment meanwhile).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonara {

// $HOME when set and not empty, else the account's home directory from the
// user database, else "/".
std::string home_dir();

// "~" and a leading "~/" replaced by home_dir() (no doubled separator when the
// home is "/"); any other text, "~user" included, is returned as it is.
std::string expand_user(const std::string& path);

// A regular file (links followed) that this process may execute.
bool is_executable_file(const std::string& path);

// The first `dir/name` over the directories of `dirs` (separated by
// `separator`, in order) for which `accept` holds (default: an executable
// file). An empty element is the working directory and gives `name` itself;
// an empty list finds nothing.
std::optional<std::string> find_in_search_path(
    std::string_view dirs, const std::string& name,
    const std::function<bool(const std::string&)>& accept = is_executable_file, char separator = ':');

}  // namespace sonara
