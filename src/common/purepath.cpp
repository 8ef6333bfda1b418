/*
 * Handles '/'-separated paths purely as text, without asking the file system. Joining, parent and
 * name all work on the normalised form, in which ".." stays an ordinary component. Two further
 * checks judge whether a name or relative path has an acceptable shape.
 */
#include "common/purepath.h"

#include <vector>

namespace sonara {

namespace {

std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      // Empty and "." components are dropped, so "a//./b/" gives "a" and "b".
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty() && cur != ".") parts.push_back(cur);
  return parts;
}

}  // namespace

bool pp_is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string pp_normalize(const std::string& path) {
  auto parts = split_components(path);
  std::string out = pp_is_absolute(path) ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Nothing is left of "" or "./", which become "."; "/" keeps its root.
  if (out.empty()) return ".";
  return out;
}

std::string pp_join(const std::string& base, const std::string& rest) {
  if (pp_is_absolute(rest)) return pp_normalize(rest);
  // Joining an empty base with "/" would turn "a" into the absolute "/a".
  if (base.empty()) return pp_normalize(rest);
  if (rest.empty()) return pp_normalize(base);
  return pp_normalize(base + "/" + rest);
}

std::string pp_parent(const std::string& path) {
  std::string norm = pp_normalize(path);
  if (norm == "/" || norm == ".") return norm;
  auto pos = norm.rfind('/');
  if (pos == std::string::npos) return ".";
  // The parent of "/a" is the root, where the substring would be empty.
  if (pos == 0) return "/";
  return norm.substr(0, pos);
}

std::string pp_name(const std::string& path) {
  std::string norm = pp_normalize(path);
  if (norm == "/" || norm == ".") return "";
  auto pos = norm.rfind('/');
  return pos == std::string::npos ? norm : norm.substr(pos + 1);
}

bool is_single_component(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Backslash is refused as a separator too, and a NUL would cut the name short in C calls.
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

bool is_safe_relpath(const std::string& relpath) {
  if (relpath.empty() || pp_is_absolute(relpath) || relpath[0] == '\\') return false;
  if (relpath.size() >= 2 && relpath[1] == ':') return false;  // a Windows drive
  std::string cur;
  bool any = false;
  for (size_t i = 0; i <= relpath.size(); ++i) {
    // The extra turn supplies a closing separator, so the last component is checked too: "a/.." is
    // refused there.
    char c = i < relpath.size() ? relpath[i] : '/';
    if (c == '\0') return false;
    if (c == '/' || c == '\\') {
      // Compares the whole component, so "a..b" passes.
      if (cur == "..") return false;
      if (!cur.empty() && cur != ".") any = true;
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Requires one real component, so "./" is refused.
  return any;
}

}  // namespace sonara
