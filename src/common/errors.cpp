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

std::string error_chain_text(const std::exception_ptr& error) {
  std::string out;
  std::exception_ptr at = error;
  for (int depth = 0; at && depth < 16; ++depth) {
    const std::string text = error_text(at);
    if (!out.empty() && out.find(text) == std::string::npos) out += " <- " + text;
    if (out.empty()) out = text;
    try {
      std::rethrow_exception(at);
    } catch (const Error& e) {
      at = e.cause();
    } catch (...) {
      at = nullptr;
    }
  }
  return out;
}

}  // namespace sonara
