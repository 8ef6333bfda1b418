#include "common/jsonio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/errors.h"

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

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json parse_json(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw JsonDecodeError(e.what());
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

Json read_json_file(const fs::path& path) {
  return parse_json(read_text_file(path));
}

namespace {

std::string temp_name_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  return "." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1)) + ".tmp";
}

[[noreturn]] void throw_fs(const std::string& what, const fs::path& p, int err) {
  throw FileSystemError(what + ": " + p.string() + " (" + std::strerror(err) + ")");
}

}  // namespace

void write_text_atomic(const fs::path& path, const std::string& text) {
  write_text_atomic(path, text, AtomicWriteOptions{});
}

void write_text_atomic(const fs::path& path, const std::string& text, const AtomicWriteOptions& options) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp = dir / temp_name_for(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(options.mode & 0777));
  if (fd < 0) throw_fs("无法写入文件", path, errno);
  // A temporary file left by an earlier crash keeps its old bits through O_TRUNC.
  if (::fchmod(fd, static_cast<mode_t>(options.mode & 0777)) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_fs("无法写入文件", path, err);
  }
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw_fs("无法写入文件", path, err);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  int rc = ::fsync(fd);
  int err = errno;
  if (::close(fd) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0) {
    ::unlink(tmp.c_str());
    throw_fs("无法写入文件", path, err);
  }
  if (options.before_rename) {
    try {
      options.before_rename();
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_fs("无法替换文件", path, err);
  }
}

void write_json_atomic(const fs::path& path, const Json& value) {
  write_text_atomic(path, dump_json(value));
}

}  // namespace sonara
