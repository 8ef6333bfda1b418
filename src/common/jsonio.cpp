#include "common/jsonio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/textform.h"

namespace sonara {

namespace fs = std::filesystem;

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return value.empty();
  }
  return false;
}

namespace {

// A string value or key, quoted and escaped: quotation mark, backslash and the
// characters below U+0020 only (the short escapes where they exist, else \u00xx
// in lowercase); invalid UTF-8 is replaced by U+FFFD.
void dump_string(std::string& out, const std::string& text) {
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void dump_value(std::string& out, const Json& value, int indent, int level) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // JSON has no spelling for NaN or infinities.
      out += std::isfinite(d) ? py_float_repr(d) : "null";
      return;
    }
    case Json::value_t::string:
      dump_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += value.dump();
      return;
    case Json::value_t::array:
    case Json::value_t::object:
      break;
  }
  const bool is_object = value.is_object();
  const char open = is_object ? '{' : '[';
  const char close = is_object ? '}' : ']';
  if (value.empty()) {
    out += open;
    out += close;
    return;
  }
  const bool pretty = indent >= 0;
  const std::string inner = pretty ? std::string(static_cast<size_t>(indent) * (level + 1), ' ') : "";
  out += open;
  bool first = true;
  auto each = [&](const std::string* key, const Json& item) {
    if (!first) out += ',';
    first = false;
    if (pretty) {
      out += '\n';
      out += inner;
    }
    if (key) {
      dump_string(out, *key);
      out += pretty ? ": " : ":";
    }
    dump_value(out, item, indent, level + 1);
  };
  if (is_object) {
    for (auto it = value.begin(); it != value.end(); ++it) each(&it.key(), it.value());
  } else {
    for (const auto& item : value) each(nullptr, item);
  }
  if (pretty) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * level, ' ');
  }
  out += close;
}

}  // namespace

std::string dump_json(const Json& value, int indent) {
  std::string out;
  dump_value(out, value, indent, 0);
  return out;
}

namespace {

// Builds the value from the same walk the library's own parser makes, with
// one difference: a member is appended to its object directly, and a key seen
// before is found through an index of the object's keys once the object has
// more than a few. The ordered object's own insert compares the key with
// every member before it, so an object of 50,000 keys (a tokenizer's
// vocabulary) took seconds. As with the library's parser, a repeated key keeps
// its first place and takes the last value.
//
// The nesting is checked as each container opens, so no value deeper than the
// limit ever exists (copying or printing one recurses per level). Events come
// in the order of the text, so whichever fault comes first in it (too deep, a
// syntax error, a number beyond double, invalid UTF-8) is the one reported.
class OrderedBuilder {
 public:
  OrderedBuilder(Json& root, int max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  template <class Error>
  bool parse_error(std::size_t, const std::string&, const Error& error) {
    throw error;
  }

 private:
  using Members = Json::object_t::Container;
  // Objects up to this size are searched member by member.
  static constexpr std::size_t kIndexFrom = 16;

  struct Open {
    Json* value;
    std::string key;  // the key of the member that comes next (objects)
    std::unordered_map<std::string, std::size_t> index;
  };

  bool open(Json&& container) {
    // `open_` containers surround the one being opened.
    if (open_.size() >= static_cast<std::size_t>(std::max(max_depth_, 0))) {
      throw JsonDecodeError("JSON 嵌套超过 " + std::to_string(max_depth_) + " 层");
    }
    Json* placed = place(std::move(container));
    open_.push_back(Open{placed, {}, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  // Where the value goes: the root, the end of the open array, or the open
  // object's member under the pending key. The pointers kept for open
  // containers stay valid: a container only grows while it is the innermost.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      auto& items = top.value->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    Members& members = top.value->get_ref<Json::object_t&>();
    if (const std::size_t at = find(top, members); at < members.size()) {
      members[at].second = std::move(value);
      return &members[at].second;
    }
    if (!top.index.empty() || members.size() >= kIndexFrom) {
      if (top.index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
      }
      top.index.emplace(top.key, members.size());
    }
    members.emplace_back(std::move(top.key), std::move(value));
    return &members.back().second;
  }

  // The place of the pending key among the open object's members, or their
  // count when it is new.
  static std::size_t find(const Open& top, const Members& members) {
    if (!top.index.empty()) {
      const auto it = top.index.find(top.key);
      return it == top.index.end() ? members.size() : it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == top.key) return i;
    }
    return members.size();
  }

  Json& root_;
  int max_depth_;
  std::vector<Open> open_;
};

}  // namespace

Json parse_json(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    throw JsonDecodeError("JSON 文档过大: " + std::to_string(text.size()) + " 字节，上限 " +
                          std::to_string(limits.max_bytes) + " 字节");
  }
  // One pass, linear in the text. (The library's parser with a callback,
  // which could check the depth too, rescans the enclosing array at the end
  // of every object.)
  try {
    Json value;
    OrderedBuilder build(value, limits.max_depth);
    Json::sax_parse(text.begin(), text.end(), &build);
    return value;
  } catch (const Json::exception& e) {
    // parse_error, out_of_range (a number beyond double), type_error: all one kind for callers.
    throw JsonDecodeError(e.what(), std::current_exception());
  }
}

std::string read_text_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw FileNotFoundError("文件不存在: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileSystemError("无法读取文件: " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw FileSystemError("无法读取文件: " + path.string());
  return buf.str();
}

Json read_json_file(const fs::path& path, const JsonLimits& limits) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > limits.max_bytes) {
    throw JsonDecodeError("JSON 文件过大: " + path.string() + " (" + std::to_string(size) + " 字节，上限 " +
                          std::to_string(limits.max_bytes) + " 字节)");
  }
  return parse_json(read_text_file(path), limits);
}

namespace {

[[noreturn]] void throw_fs(const std::string& what, const fs::path& p, int err) {
  throw FileSystemError(what + ": " + p.string() + " (" + std::strerror(err) + ")");
}

}  // namespace

fs::path temp_path_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return dir / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1)) + ".tmp");
}

void write_text_atomic(const fs::path& path, const std::string& text) {
  write_text_atomic(path, text, AtomicWriteOptions{});
}

namespace {

// Whether `name` is a temp_path_beside name of `target`.
bool is_temp_name_of(std::string_view name, std::string_view target) {
  if (name.size() < target.size() + 2 || name[0] != '.' || name.substr(1, target.size()) != target) return false;
  std::string_view rest = name.substr(1 + target.size());
  constexpr std::string_view kTail = ".tmp";
  if (rest.size() < kTail.size() || rest.substr(rest.size() - kTail.size()) != kTail) return false;
  rest.remove_suffix(kTail.size());
  // ".<pid>.<n>"
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 10 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (rest.empty() || rest[0] != '.') return false;
  rest.remove_prefix(1);
  const size_t dot = rest.find('.');
  return dot != std::string_view::npos && digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
}

// Removes `path` when it is a regular file that nobody holds locked; its size
// when removed. The lock alone decides: the process number in the name may
// since have been given to another program, or to this one.
std::optional<uintmax_t> remove_if_unheld(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<uintmax_t> removed;
  struct stat held {};
  struct stat named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
      ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
      ::unlink(path.c_str()) == 0) {
    removed = static_cast<uintmax_t>(held.st_size);
  }
  ::close(fd);
  return removed;
}

}  // namespace

int open_temp_beside(const fs::path& target, fs::path& tmp, int flags, unsigned mode) {
  // Every rewrite of a file first clears what killed writers of that file
  // left beside it.
  const std::string name = target.filename().string();
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  remove_dead_temporaries(dir, {name});

  // A name can be taken by what a killed process of the same number left:
  // the next number is tried.
  for (int attempt = 0; attempt < 64; ++attempt) {
    tmp = temp_path_beside(target);
    const int fd = ::open(tmp.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // A file system without locks: no cleaner can take the lock either, so
    // nothing removes the file.
    if (rc != 0) return fd;
    // Between its creation and the lock a cleaner may have found the file
    // unlocked and removed it: then its name no longer names it, and a fresh
    // one is made.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(tmp.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

RemovedTemporaries remove_dead_temporaries(const fs::path& dir, std::initializer_list<std::string_view> targets) {
  RemovedTemporaries out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view target : targets) {
      if (!is_temp_name_of(name, target)) continue;
      if (auto bytes = remove_if_unheld(it->path())) {
        out.paths.push_back(it->path());
        out.bytes += *bytes;
      }
      break;
    }
  }
  return out;
}

void write_text_atomic(const fs::path& path, const std::string& text, const AtomicWriteOptions& options) {
  fs::path tmp;
  // Locked from its creation until it was renamed or removed: a temporary left
  // unlocked is a dead writer's.
  int fd = open_temp_beside(path, tmp, O_WRONLY, options.mode);
  if (fd < 0) throw_fs("无法写入文件", path, errno);
  auto abandon = [&] {
    ::unlink(tmp.c_str());
    ::close(fd);
  };
  if (::fchmod(fd, static_cast<mode_t>(options.mode & 0777)) != 0) {
    int err = errno;
    abandon();
    throw_fs("无法写入文件", path, err);
  }
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      abandon();
      throw_fs("无法写入文件", path, err);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    abandon();
    throw_fs("无法写入文件", path, err);
  }
  if (options.before_rename) {
    try {
      options.before_rename();
    } catch (...) {
      abandon();
      throw;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    abandon();
    throw_fs("无法替换文件", path, err);
  }
  // The content is on disk under its name; closing only drops the lock.
  ::close(fd);
}

void write_json_atomic(const fs::path& path, const Json& value) {
  write_text_atomic(path, dump_json(value));
}

}  // namespace sonara
