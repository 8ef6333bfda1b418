// Reading files from disk: only regular files, and never more than the
// reader's cap.
//
//   std::string text = sonara::read_text_file(path, MAX_SCRIPT_BYTES);
//   sonara::RegularFile f = sonara::open_regular_file(path);  // for a reader of its own
//
// A file the system reads may be something else by the time it reads it: a
// link to /dev/zero feeds a reader without end, a FIFO blocks it for good.
// Every reader opens its file through open_regular_file: the open never
// waits (a FIFO without a writer cannot hold it), what was opened is looked
// at (the descriptor, not the path, so nothing is swapped in between) and
// whatever is not a regular file (a FIFO, a device, a socket, a folder) is
// refused with NotRegularFileError, "无法读取文件: <path> (不是普通文件，请删除
// 它或换成普通文件)". A link to a regular file is read as that file.
//
// Not thread-safe per RegularFile; the functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/errors.h"

namespace sonara {

// What stands at a path the system reads is no regular file. A
// FileSystemError for every caller that branches on the kind; told apart by
// one that must not move such a thing aside as it would an unreadable file.
class NotRegularFileError : public FileSystemError {
 public:
  explicit NotRegularFileError(const std::filesystem::path& path, std::exception_ptr cause = nullptr);
};

// A file longer than its reader's cap: "文件过大: <path> (<size> 字节，上限
// <max_bytes> 字节)". Readers with a message of their own for it take the
// figures from here.
class FileTooLongError : public FileSystemError {
 public:
  FileTooLongError(const std::filesystem::path& path, uintmax_t size, size_t max_bytes);
  // The file's size as far as it was seen: more than max_bytes.
  uintmax_t size() const noexcept { return size_; }
  size_t max_bytes() const noexcept { return max_bytes_; }

 private:
  uintmax_t size_;
  size_t max_bytes_;
};

// A regular file open for reading; closed when it goes.
class RegularFile {
 public:
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // The size when it was opened.
  uintmax_t size() const noexcept { return size_; }
  // The size now (a file may grow while it is read).
  uintmax_t current_size() const;

  // Reads up to `count` bytes at the current offset; 0 at the end of the
  // file. Throws FileSystemError "无法读取文件: <path>".
  size_t read_some(char* into, size_t count);
  // Reads `count` bytes from `offset` on, fewer only where the file ends
  // first; the current offset stays as it is. Throws as read_some does.
  size_t read_at(uint64_t offset, char* into, size_t count);

  // Hands the descriptor over to a library that closes it itself
  // (sf_open_fd, zip_fdopen); this object then holds none.
  int release() noexcept;

 private:
  friend RegularFile open_regular_file(const std::filesystem::path& path);
  RegularFile(int fd, std::filesystem::path path, uintmax_t size);

  int fd_ = -1;
  std::filesystem::path path_;
  uintmax_t size_ = 0;
};

// Opens `path` (following links) for reading, without blocking, and keeps it
// only when it is a regular file. Throws FileNotFoundError "文件不存在: <path>"
// when nothing is there, NotRegularFileError when it is no regular file, and
// FileSystemError "无法读取文件: <path>" when it cannot be opened.
RegularFile open_regular_file(const std::filesystem::path& path);

// Whether something stands at `path` (links followed) that is no regular
// file: a FIFO, a device, a socket, a folder. What a reader would refuse with
// NotRegularFileError, for a caller that must not hand it on (to a library
// that opens the path itself) or move it aside.
bool is_non_regular_file(const std::filesystem::path& path);

// Reads the whole regular file `path` when it holds at most `max_bytes`
// bytes; never reads more than max_bytes + 1 of it, however it grows. Throws
// as open_regular_file does, FileTooLongError for a longer file and
// FileSystemError "无法读取文件: <path>" when a read fails.
std::string read_text_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace sonara
