// Stand-ins for the capture program, one behaviour per build (FAKE_MODE), so the
// bridge's reading, conversion and stopping are tested against real processes.
//   table     a known float sequence (table values, NaN, infinities), then a 6-byte tail; exits 0
//   tail3     one whole block, then a 3-byte tail; exits 0
//   lifeline  a block every 10 ms until standard input is readable or closed; exits 0
//   stubborn  ignores the termination signal and its standard input; never ends by itself
//   flood     1 MiB of lines on standard error before the first block; then as lifeline
//   fail      the start-failure line on standard error; exits 1
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#ifndef FAKE_MODE
#error "FAKE_MODE must name the behaviour"
#endif

namespace {

void write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) _exit(3);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void say(const std::string& line) { write_all(2, line.data(), line.size()); }

void write_floats(const std::vector<float>& v) { write_all(1, v.data(), v.size() * sizeof(float)); }

// True once standard input is readable or closed.
bool lifeline_fired(int timeout_ms) {
  struct pollfd pf = {0, POLLIN, 0};
  return ::poll(&pf, 1, timeout_ms) > 0;
}

void run_lifeline() {
  std::vector<float> block(512, 0.5f);
  for (;;) {
    if (lifeline_fired(10)) _exit(0);
    write_floats(block);
  }
}

}  // namespace

int main() {
  const std::string mode = FAKE_MODE;
  if (mode == "table") {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> block = {1.0f, -1.0f, 0.5f, -0.5f, 0.1f, -0.1f, -0.00001f, 2.0f, -3.0f, nan, inf, -inf};
    block.resize(512, 0.0f);
    block[511] = 0.25f;
    // The block comes in two writes with a pause: the reader must wait for all of it.
    write_all(1, block.data(), 1000);
    ::usleep(50 * 1000);
    write_all(1, reinterpret_cast<const char*>(block.data()) + 1000, 2048 - 1000);
    float tail = -0.25f;
    write_all(1, &tail, 4);
    write_all(1, "\x01\x02", 2);  // a 6-byte tail: one sample and two stray bytes
    return 0;
  }
  if (mode == "tail3") {
    write_floats(std::vector<float>(512, 0.5f));
    write_all(1, "\x01\x02\x03", 3);
    return 0;
  }
  if (mode == "lifeline") {
    say("soundsiphon: 系统音频采集已启动\n");
    run_lifeline();
  }
  if (mode == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
    say("soundsiphon: 系统音频采集已启动\n");
    write_floats(std::vector<float>(512, 0.5f));
    for (;;) ::pause();
  }
  if (mode == "flood") {
    std::string line(99, 'e');
    line += '\n';
    for (int i = 0; i < 10486; ++i) say(line);  // just over 1 MiB
    say("soundsiphon: 系统音频采集已启动\n");
    run_lifeline();
  }
  if (mode == "fail") {
    say("soundsiphon: 启动失败: 测试用的启动失败\n");
    return 1;
  }
  return 2;
}
