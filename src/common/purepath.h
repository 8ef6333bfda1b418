// Pure path helpers with Python pathlib semantics on POSIX text paths, where
// std::filesystem differs ("a//b" kept, ".." resolved, "a/b/" parent is "a/b").
// Nothing here touches the file system.
#pragma once

#include <string>

namespace sonara {

// Collapses repeated separators, drops "." components and a trailing separator;
// keeps "..". "" gives ".".
std::string pp_normalize(const std::string& path);

// pathlib join: an absolute `rest` replaces `base`; an empty base gives `rest`.
std::string pp_join(const std::string& base, const std::string& rest);

// pathlib parent: "/opt/app/main" -> "/opt/app", "main" -> ".", "/" -> "/",
// "/opt/app/" -> "/opt".
std::string pp_parent(const std::string& path);

// Last component of the normalised path ("" for "/" and ".").
std::string pp_name(const std::string& path);

bool pp_is_absolute(const std::string& path);

// One path component that names an entry inside a folder: not empty, not "." or
// "..", no separator, no NUL.
bool is_single_component(const std::string& name);

// A relative path that stays inside its folder: not empty, not absolute, no ".."
// component, no NUL, no backslash drive or separator tricks.
bool is_safe_relpath(const std::string& relpath);

}  // namespace sonara
