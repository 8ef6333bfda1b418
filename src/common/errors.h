// Error kinds shared by every package. Each carries the user-facing message
// exactly as it is shown (often Chinese) and an optional cause.
//
// Callers branch on the kind (only a FileNotFoundError leads to an install),
// and some classifiers match substrings of the message, so texts are contract.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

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

}  // namespace sonara
