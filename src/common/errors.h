// Error kinds shared by every package. Each carries the user-facing message
// exactly as it is shown (often Chinese) and an optional cause.
//
// Callers branch on the kind (only a FileNotFoundError leads to an install),
// and some classifiers match substrings of the message, so texts are contract.
#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sonara {

enum class ErrorKind {
  kValue,
  kType,
  kKey,
  kFileNotFound,
  kFileSystem,
  kJsonDecode,
  kRuntime,
  kMissingFacility,  // a dependency or facility that cannot be loaded
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, std::exception_ptr cause = nullptr);
  ErrorKind kind() const noexcept { return kind_; }
  // The error this one was raised from, or null.
  std::exception_ptr cause() const noexcept { return cause_; }

 private:
  ErrorKind kind_;
  std::exception_ptr cause_;
};

#define SONARA_ERROR_KIND(Name, Kind)                                                   \
  class Name : public Error {                                                           \
   public:                                                                              \
    explicit Name(const std::string& message, std::exception_ptr cause = nullptr)       \
        : Error(ErrorKind::Kind, message, cause) {}                                     \
  };

SONARA_ERROR_KIND(ValueError, kValue)
SONARA_ERROR_KIND(TypeError, kType)
SONARA_ERROR_KIND(KeyError, kKey)
SONARA_ERROR_KIND(FileNotFoundError, kFileNotFound)
SONARA_ERROR_KIND(FileSystemError, kFileSystem)
SONARA_ERROR_KIND(JsonDecodeError, kJsonDecode)
SONARA_ERROR_KIND(RuntimeError, kRuntime)
SONARA_ERROR_KIND(MissingFacilityError, kMissingFacility)

#undef SONARA_ERROR_KIND

// The message of any exception: what() for std::exception, a fixed text otherwise.
// Use inside catch (...) blocks: error_text(std::current_exception()).
std::string error_text(const std::exception_ptr& error);

// The messages of an error and of the errors it was raised from, outermost
// first, joined by " <- ": the whole technical chain, for the log.
std::string error_chain_text(const std::exception_ptr& error);

// Why a file-system operation failed, as a Chinese phrase for a message the
// user reads ("路径中有一部分是文件，不是文件夹", "文件名或路径过长",
// "磁盘空间不足", ...; "系统错误码 <n>" for the rare rest).
std::string file_failure_cause(const std::error_code& code);

// Whether a file-system failure is the disk or its folder refusing a write:
// no space, a quota or file size limit, a read-only file system, no
// permission.
bool write_refused_by_disk(const std::error_code& code);

// The one sentence for a download that the disk or its folder refused:
// "无法写入下载的文件（<cause>），请检查磁盘空间和文件夹权限", `cause` as
// file_failure_cause gives it.
std::string download_write_failure_text(const std::string& cause);

// One Chinese sentence for a failed std::filesystem operation: "文件操作失败：
// <cause>（<path>）", the path shown escaped and, when long, by its last
// part. The library's own text (what()) belongs in the log, through the
// error's cause.
std::string file_failure_text(const std::filesystem::filesystem_error& error);

}  // namespace sonara
