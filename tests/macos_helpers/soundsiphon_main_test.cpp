// The capture program's own logic, run as a real process with a scripted
// capture source: status lines, exit statuses and whole-buffer writes.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/childproc.h"

namespace sonara {
namespace {

using namespace std::chrono_literals;

// Runs the program with a scripted source and checks its output, status lines and exit status.
// start() picks the script through FAKE_CAPTURE_MODE and installs a callback that shares one mutex
// and one list with the returned SiphonRun, so the run can be moved while lines arrive. lines()
// waits for standard error to drain, which is why the tests call it after the program has exited.
struct SiphonRun {
  std::unique_ptr<ChildProcess> child;
  std::vector<std::string> lines() {
    child->wait_stderr_drained(5s);
    std::lock_guard<std::mutex> lock(*mu);
    return *collected;
  }
  // Held by shared pointer because the callback keeps its own copies: the mutex and the list
  // outlive this struct if the callback does.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> collected = std::make_shared<std::vector<std::string>>();
};

SiphonRun start(const std::string& mode, ChildStream stdin_mode = ChildStream::kPipe) {
  SiphonRun run;
  SpawnOptions o;
  o.argv = {SOUNDSIPHON_FAKESOURCE};
  o.env_add = {{"FAKE_CAPTURE_MODE", mode}};
  o.stdin_mode = stdin_mode;
  auto mu = run.mu;
  auto collected = run.collected;
  o.stderr_lines = [mu, collected](const std::string& line) {
    std::lock_guard<std::mutex> lock(*mu);
    collected->push_back(line);
  };
  run.child = ChildProcess::spawn(std::move(o));
  return run;
}

TEST(SoundsiphonMain, StartProblemsGiveTheirLineAndStatusOne) {
  // The first two scripts throw inside start(), so no started line appears. The error script
  // returns from start() and reports 100 ms later, so its started line comes first.
  struct Case {
    const char* mode;
    std::vector<std::string> lines;
  } cases[] = {
      {"nodisplay", {"错误：找不到可用显示器"}},
      {"startfail", {"soundsiphon: 启动失败: capture permission refused"}},
      {"error", {"soundsiphon: 系统音频采集已启动", "soundsiphon: 采集出错: stream gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SiphonRun run = start(c.mode);
    // Reads to the end of the output, so it also waits for the program to close it.
    EXPECT_EQ(run.child->read_stdout_all(), "");
    auto status = run.child->wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->returncode(), 1);
    EXPECT_EQ(run.lines(), c.lines);
  }
}

TEST(SoundsiphonMain, StartedCaptureEndsWithStatusZeroOnItsLifeline) {
  // An empty mode matches no script, so no buffer and no error arrives; the null standard input is
  // at its end at once and stops the program.
  SiphonRun run = start("", ChildStream::kNull);
  auto status = run.child->wait_for(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->returncode(), 0);
  EXPECT_EQ(run.lines(), std::vector<std::string>{"soundsiphon: 系统音频采集已启动"});
}

TEST(SoundsiphonMain, BuffersFromSeveralThreadsNeverInterleave) {
  constexpr size_t kBuffer = 65536;  // above PIPE_BUF: the kernel alone would not keep it whole
  SiphonRun run = start("concurrent");
  // A slow reader keeps the pipe full, so the writers wait for room mid-buffer:
  // that is when unguarded writes would interleave.
  std::string out;
  while (out.size() < 4 * 20 * kBuffer) {
    std::string part = run.child->read_stdout_some(4096);
    // An empty part means the output has ended early; without this check the loop would spin
    // forever.
    ASSERT_FALSE(part.empty());
    out += part;
    std::this_thread::sleep_for(100us);
  }
  ASSERT_EQ(out.size(), 4 * 20 * kBuffer);
  std::map<float, int> whole;
  for (size_t off = 0; off < out.size(); off += kBuffer) {
    std::vector<float> v(kBuffer / 4);
    std::memcpy(v.data(), out.data() + off, kBuffer);
    // Exact comparison works because 1.0 to 4.0 are exact floats and the bytes are copied, never
    // computed.
    bool uniform = std::all_of(v.begin(), v.end(), [&](float x) { return x == v.front(); });
    ASSERT_TRUE(uniform) << "buffer at byte " << off << " is mixed";
    ++whole[v.front()];
  }
  EXPECT_EQ(whole, (std::map<float, int>{{1.0f, 20}, {2.0f, 20}, {3.0f, 20}, {4.0f, 20}}));
  run.child->close_stdin();
  auto status = run.child->wait_for(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->returncode(), 0);
}

}  // namespace
}  // namespace sonara
