// The capture program on its own: its pipes, status lines and exit statuses,
// against a private PulseAudio server whose default sink plays real speech.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_checks.h"
#include "common/childproc.h"
#include "support/pulsebox.h"
#include "support/speech.h"
#include "support/testutil.h"

namespace sonara {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Launches the real program and checks its output, status lines and exit status while the test
// plays sound or ends the run. Siphon owns the child; its callback adds status lines under a mutex
// and wakes wait_line(), which holds back playback, closing and signals until capture has begun.
// After the exit, lines() gives the complete list for comparison.
constexpr const char* kStarted = "soundsiphon: 系统音频采集已启动";

// The program as a child, its status lines collected as they come.
class Siphon {
 public:
  explicit Siphon(ChildStream stdin_mode = ChildStream::kPipe,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
    SpawnOptions o;
    o.argv = {SOUNDSIPHON_PROGRAM};
    o.stdin_mode = stdin_mode;
    o.env_add = std::move(env);
    // The callback captures this, so a Siphon has to stay where it was built; its mutex member
    // already rules out copying and moving.
    o.stderr_lines = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
    child_ = ChildProcess::spawn(std::move(o));
  }

  ChildProcess& child() { return *child_; }

  // Checks the lines already collected before sleeping, so a line that came before the call counts
  // too. False once the limit has passed.
  bool wait_line(const std::string& line, std::chrono::seconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::vector<std::string> lines() {
    child_->wait_stderr_drained(5s);
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  // Declared last and so destroyed first, while the mutex, the condition variable and the list
  // used by its callback still exist.
  std::unique_ptr<ChildProcess> child_;
};

// Copies the bytes in host order, which avoids reading floats through a misaligned pointer. An
// incomplete last sample is dropped: 10 bytes give 2 floats.
std::vector<float> as_floats(const std::string& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

TEST(Soundsiphon, WritesWhatTheDefaultSinkPlaysAsFloat32Mono16k) {
  SONARA_START_PULSEBOX(box);
  TempDir dir;
  auto wav = dir / "phrase.wav";
  testing::make_speech_wav(wav, "The quick brown fox jumps over the lazy dog", 16000, 1);
  auto source = testing::read_wav16(wav);
  auto source_rms = testing::window_rms(source.samples);

  Siphon siphon;
  ASSERT_TRUE(siphon.wait_line(kStarted)) << "started line missing";
  std::string captured;
  // Empties the pipe during playback, since a full pipe would block the program's writes. The
  // string belongs to this thread until the join.
  std::thread reader([&] { captured = siphon.child().read_stdout_all(); });
  box->play_file(wav.string());
  std::this_thread::sleep_for(300ms);  // the last fragments of the phrase
  siphon.child().close_stdin();        // the lifeline
  auto status = siphon.child().wait_for(5s);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // thread terminates the process.
  reader.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->returncode(), 0);
  EXPECT_EQ(siphon.lines(), std::vector<std::string>{kStarted});

  ASSERT_EQ(captured.size() % 4, 0u);
  auto samples = as_floats(captured);
  ASSERT_GT(samples.size(), source.samples.size() / 2);
  std::vector<int16_t> as16;
  for (float x : samples) {
    ASSERT_TRUE(std::isfinite(x));
    ASSERT_LE(std::fabs(x), 1.0f);
    // The check above keeps the result within 16 bits: 1.0 gives 32767, -1.0 gives -32767 and 0.5
    // gives 16384.
    as16.push_back(static_cast<int16_t>(std::lround(x * 32767.0f)));
  }
  testing::expect_same_speech(source_rms, testing::window_rms(as16));
}

TEST(Soundsiphon, LifelineEndsItWithStatusZero) {
  SONARA_START_PULSEBOX(box);
  struct Case {
    const char* name;
    ChildStream stdin_mode;
    bool write_byte;
  } cases[] = {{"standard input at its end from the start", ChildStream::kNull, false},
               {"one byte written", ChildStream::kPipe, true},
               {"standard input closed", ChildStream::kPipe, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Siphon siphon(c.stdin_mode);
    // The null case has no pipe to write to or close, so it goes straight to the exit.
    if (c.stdin_mode == ChildStream::kPipe) {
      ASSERT_TRUE(siphon.wait_line(kStarted));
      if (c.write_byte) {
        // The pipe stays open here, so the byte itself has to end the program, not the end of
        // input.
        ASSERT_TRUE(siphon.child().write_stdin("x"));
      } else {
        siphon.child().close_stdin();
      }
    }
    auto status = siphon.child().wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->returncode(), 0);
    EXPECT_EQ(siphon.lines(), std::vector<std::string>{kStarted});
  }
}

TEST(Soundsiphon, SignalsKeepTheirDefaultActions) {
  SONARA_START_PULSEBOX(box);
  TempDir dir;
  auto wav = dir / "phrase.wav";
  testing::make_speech_wav(wav, "Signals end the program", 16000, 1);
  {
    Siphon siphon;
    ASSERT_TRUE(siphon.wait_line(kStarted));
    siphon.child().terminate();
    auto status = siphon.child().wait_for(3s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->signaled);
    EXPECT_EQ(status->code, SIGTERM);
  }
  {
    // The reader of standard output goes away: the next write ends the program.
    Siphon siphon;
    ASSERT_TRUE(siphon.wait_line(kStarted));
    siphon.child().close_stdout();
    // Played in the background so that the exit can be awaited during the phrase; the playback is
    // then waited for before an assertion can leave the test.
    box->play_file_async(wav.string());
    auto status = siphon.child().wait_for(10s);
    box->wait_playback();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->signaled);
    EXPECT_EQ(status->code, SIGPIPE);
  }
}

TEST(Soundsiphon, NoAudioServerGivesTheStartFailureLine) {
  TempDir dir;
  Siphon siphon(ChildStream::kPipe, {{"PULSE_SERVER", "unix:" + (dir / "no-server").string()}});
  EXPECT_EQ(siphon.child().read_stdout_all(), "");
  auto status = siphon.child().wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->returncode(), 1);
  auto lines = siphon.lines();
  // Has to stop the test on failure, because the first line is indexed next.
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "soundsiphon: 启动失败: ";
  // substr shortens itself on a line shorter than the prefix, so a wrong line fails the comparison
  // instead of throwing.
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  EXPECT_GT(lines[0].size(), prefix.size());  // the server library's description follows
}

}  // namespace
}  // namespace sonara
