// A command-line console writing into a pipe that the test drains.
// Header-only; programs that include it link the engine.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sonara_engine/console.h"

namespace sonara::testing {

// The console writes into a pipe; take() returns what came since the last call.
class CapturedConsole {
 public:
  CapturedConsole() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    console = std::make_unique<cli::Console>(fds_[1], false);
  }
  ~CapturedConsole() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string take() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    out.swap(text_);
    return out;
  }
  std::unique_ptr<cli::Console> console;

 private:
  int fds_[2];
  std::string text_;
};

// The text's lines, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace sonara::testing
