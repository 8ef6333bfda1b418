// soundsiphon: writes the computer's system audio to standard output as raw
// float32 little-endian mono samples at 16 kHz until standard input becomes
// readable or closes (the parent's lifeline).
//
// Standard error carries the status lines:
//   "soundsiphon: 系统音频采集已启动"          capture runs
//   "错误：找不到可用显示器"                    nothing to capture (exit 1)
//   "soundsiphon: 启动失败: <description>"     the start failed (exit 1)
//   "soundsiphon: 采集出错: <description>"     capture stopped with an error (exit 1)
// Exit 0 when the lifeline fires. The termination and broken-pipe signals keep
// their default actions: either ends the program at once.
//
// The platform's capture sits behind capturesource.h; nothing here differs by
// platform.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "capturesource.h"

namespace {

void write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        // The reader has gone, but the capture thread may block signals (the
        // libpulse loop thread blocks them all): hand the broken-pipe signal to
        // the process, whose main thread takes its default action.
        ::kill(::getpid(), SIGPIPE);
        ::sleep(5);
      }
      ::_exit(1);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void status_line(const std::string& line) {
  std::string text = line + "\n";
  write_all(STDERR_FILENO, text.data(), text.size());
}

// Every ending is immediate: nothing is cleaned up, capture threads may still run.
[[noreturn]] void finish(int status) { ::_exit(status); }

// Writes each buffer whole, one writer at a time, so that buffers delivered
// from more than one thread can never interleave on the pipe.
class StdoutSink : public soundsiphon::CaptureSink {
 public:
  void on_samples(const void* data, size_t bytes) override {
    if (!data || bytes == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    write_all(STDOUT_FILENO, data, bytes);
  }
  [[noreturn]] void on_error(const std::string& description) override {
    status_line("soundsiphon: 采集出错: " + description);
    finish(1);
  }

 private:
  std::mutex mu_;
};

// Blocks until standard input is readable, at its end or closed. Never reads it.
void wait_for_lifeline() {
  for (;;) {
    struct pollfd pf = {STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&pf, 1, -1);
    if (r > 0) return;  // POLLIN, POLLHUP, POLLERR or POLLNVAL (no stdin at all)
    if (r < 0 && errno != EINTR) return;
  }
}

void start_sequence(soundsiphon::CaptureSource* source, StdoutSink* sink) {
  try {
    source->start(*sink);
  } catch (const soundsiphon::NoCaptureTarget&) {
    status_line("错误：找不到可用显示器");
    finish(1);
  } catch (const std::exception& e) {
    status_line(std::string("soundsiphon: 启动失败: ") + e.what());
    finish(1);
  } catch (...) {
    status_line("soundsiphon: 启动失败: unknown error");
    finish(1);
  }
  status_line("soundsiphon: 系统音频采集已启动");
  wait_for_lifeline();
  finish(0);
}

}  // namespace

int main() {
  // The contract promises the default actions, whatever the parent left us.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);

  // Both live for the whole process and are never released.
  static StdoutSink sink;
  soundsiphon::CaptureSource* source = nullptr;
  try {
    source = soundsiphon::make_capture_source().release();
  } catch (const std::exception& e) {
    status_line(std::string("soundsiphon: 启动失败: ") + e.what());
    finish(1);
  }
  std::thread(start_sequence, source, &sink).detach();
  source->run_main_loop();
}
