#include "common/errors.h"

namespace sonara {

Error::Error(ErrorKind kind, const std::string& message, std::exception_ptr cause)
    : std::runtime_error(message), kind_(kind), cause_(std::move(cause)) {}

std::string error_text(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace sonara
