#include "common/fileread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace sonara {

namespace fs = std::filesystem;

namespace {

std::exception_ptr system_cause(int err, const fs::path& path) {
  return std::make_exception_ptr(std::system_error(err, std::generic_category(), path.string()));
}

[[noreturn]] void throw_unreadable(const fs::path& path, int err) {
  throw FileSystemError("无法读取文件: " + path.string(), system_cause(err, path));
}

[[noreturn]] void throw_unopened(const fs::path& path, int err) {
  if (err == ENOENT || err == ENOTDIR) throw FileNotFoundError("文件不存在: " + path.string());
  // A socket, or a device without its driver.
  if (err == ENXIO) throw NotRegularFileError(path, system_cause(err, path));
  throw_unreadable(path, err);
}

}  // namespace

NotRegularFileError::NotRegularFileError(const fs::path& path, std::exception_ptr cause)
    : FileSystemError("无法读取文件: " + path.string() + " (不是普通文件，请删除它或换成普通文件)", std::move(cause)) {}

FileTooLongError::FileTooLongError(const fs::path& path, uintmax_t size, size_t max_bytes)
    : FileSystemError("文件过大: " + path.string() + " (" + std::to_string(size) + " 字节，上限 " +
                      std::to_string(max_bytes) + " 字节)"),
      size_(size),
      max_bytes_(max_bytes) {}

RegularFile::RegularFile(int fd, fs::path path, uintmax_t size) : fd_(fd), path_(std::move(path)), size_(size) {}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

uintmax_t RegularFile::current_size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw_unreadable(path_, errno);
  return static_cast<uintmax_t>(st.st_size);
}

size_t RegularFile::read_some(char* into, size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd_, into, count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw_unreadable(path_, errno);
  }
}

size_t RegularFile::read_at(uint64_t offset, char* into, size_t count) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd_, into + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_unreadable(path_, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

int RegularFile::release() noexcept { return std::exchange(fd_, -1); }

RegularFile open_regular_file(const fs::path& path) {
  // The path is looked at first, so that a device or a FIFO is not even
  // opened (an open wakes a writer waiting at a FIFO's other end); the
  // descriptor is looked at again, as the path may change meanwhile.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) throw_unopened(path, errno);
  if (!S_ISREG(named.st_mode)) throw NotRegularFileError(path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_unopened(path, errno);
  RegularFile file(fd, path, 0);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) throw_unreadable(path, errno);
  if (!S_ISREG(opened.st_mode)) throw NotRegularFileError(path);
  // Reads of a regular file wait for the disk as they always do.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_unreadable(path, errno);
  file.size_ = static_cast<uintmax_t>(opened.st_size);
  return file;
}

bool is_non_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

std::string read_text_file(const fs::path& path, size_t max_bytes) {
  RegularFile file = open_regular_file(path);
  if (file.size() > max_bytes) throw FileTooLongError(path, file.size(), max_bytes);
  // One byte past the cap tells a longer file; nothing past it is read.
  const size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  // Read into one buffer of the file's size; a file that grows meanwhile is
  // read on, up to the limit.
  std::string text(static_cast<size_t>(file.size()), '\0');
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got >= limit) break;
      text.resize(std::min(limit, got + std::max<size_t>(got / 2, size_t{64} << 10)));
    }
    const size_t n = file.read_some(text.data() + got, text.size() - got);
    if (n == 0) break;
    got += n;
  }
  text.resize(got);
  if (got > max_bytes) throw FileTooLongError(path, std::max<uintmax_t>(file.current_size(), got), max_bytes);
  return text;
}

}  // namespace sonara
