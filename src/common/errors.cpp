/*
 * Turns exceptions and system error codes into text for the log or the user. An exception pointer
 * is read by rethrowing it, and the chain function repeats that through the causes. File failures
 * get a Chinese phrase from their code, which file_failure_text wraps in a sentence with the path;
 * the download sentence takes its phrase from the caller.
 */
#include "common/errors.h"

#include <cerrno>

#include "common/textform.h"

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
  // Ends at a null cause, at an exception that is not an Error and so carries none, or after 16
  // errors.
  for (int depth = 0; at && depth < 16; ++depth) {
    const std::string text = error_text(at);
    // A message the text already contains is left out: "open failed: no space" with cause "no
    // space" stays as it is.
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

std::string file_failure_cause(const std::error_code& code) {
  using std::errc;
  if (code == errc::not_a_directory) return "路径中有一部分是文件，不是文件夹";
  if (code == errc::filename_too_long) return "文件名或路径过长";
  if (code == errc::permission_denied || code == errc::operation_not_permitted) return "没有访问权限";
  if (code == errc::no_space_on_device) return "磁盘空间不足";
  if (code == errc::read_only_file_system) return "文件系统是只读的";
  if (code == errc::is_a_directory) return "目标位置是一个文件夹";
  if (code == errc::file_exists) return "目标位置已有同名的文件或文件夹";
  if (code == errc::directory_not_empty) return "文件夹不是空的";
  if (code == errc::no_such_file_or_directory) return "文件或文件夹不存在";
  if (code == errc::too_many_symbolic_link_levels) return "符号链接层数过多";
  if (code == errc::cross_device_link) return "不能在不同的磁盘之间移动";
  if (code == errc::too_many_files_open || code == errc::too_many_files_open_in_system) return "打开的文件过多";
  if (code == errc::file_too_large) return "文件超出文件系统允许的大小";
  if (code == errc::io_error) return "磁盘读写出错";
  return "系统错误码 " + std::to_string(code.value());
}

bool write_refused_by_disk(const std::error_code& code) {
  using std::errc;
  // std::errc has no name for an exceeded quota, so EDQUOT is compared by number, and only in the
  // generic category, since another category may use that number differently.
  return code == errc::no_space_on_device || code == errc::file_too_large || code == errc::read_only_file_system ||
         code == errc::permission_denied || code == errc::operation_not_permitted ||
         (code.category() == std::generic_category() && code.value() == EDQUOT);
}

std::string download_write_failure_text(const std::string& cause) {
  return "无法写入下载的文件（" + cause + "），请检查磁盘空间和文件夹权限";
}

std::string file_failure_text(const std::filesystem::filesystem_error& error) {
  std::string text = "文件操作失败：" + file_failure_cause(error.code());
  if (!error.path1().empty()) {
    std::string path = shown_text(error.path1().string());
    // A path too long for the file system is too long for a message: its
    // end names the place.
    constexpr size_t kShown = 120;
    // The limit counts bytes, not characters, and applies to the path as shown_text returns it.
    if (path.size() > kShown) path = "…" + std::string(utf8_tail(path, kShown));
    text += "（" + path + "）";
  }
  return text;
}

}  // namespace sonara
