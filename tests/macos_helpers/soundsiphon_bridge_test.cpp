// The engine's system-audio source driving the real capture program against a
// private PulseAudio server.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_checks.h"
#include "common/logcore.h"
#include "sonara_engine/sckbridge.h"
#include "sonara_engine/utils/log.h"
#include "support/pulsebox.h"
#include "support/speech.h"
#include "support/testutil.h"

namespace sonara {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScopedEnv;
using testing::TempDir;

using testing::eventually;
using testing::samples16;

// Drives ScreenCaptureAudioSource end to end: the environment decides which program it launches,
// the captured log tells when capture has begun or the program has exited, and chunks are then
// pulled without blocking. Both capture tests set the program path before start() and wait for a
// log line before going on, because they take no result from start() itself. The lookup test
// launches nothing and runs with an empty PATH.
TEST(SoundsiphonBridge, ADevelopmentBuildFindsItsOwnProgram) {
  ScopedEnv env("SONARA_SOUNDSIPHON_PATH", std::nullopt);
  ScopedEnv path("PATH", "");
  auto found = _find_helper();
  ASSERT_TRUE(found);
  EXPECT_EQ(std::filesystem::canonical(*found), std::filesystem::canonical(SOUNDSIPHON_PROGRAM));
}

TEST(SoundsiphonBridge, SpeechPlayedOnTheSystemArrivesAs16BitChunks) {
  SONARA_START_PULSEBOX(box);
  TempDir dir;
  auto wav = dir / "phrase.wav";
  testing::make_speech_wav(wav, "Subtitles for what the computer plays", 16000, 1);
  auto source = testing::read_wav16(wav);
  auto source_rms = testing::window_rms(source.samples);

  ScopedEnv env("SONARA_SOUNDSIPHON_PATH", SOUNDSIPHON_PROGRAM);
  ScreenCaptureAudioSource src;
  LogCapture cap(logger());
  src.start();
  ASSERT_TRUE(eventually([&] { return cap.contains("soundsiphon: 系统音频采集已启动"); }, 10s));
  box->play_file(wav.string());
  // Gives the tail of the phrase time to come through before the non-blocking reads below.
  std::this_thread::sleep_for(300ms);

  // The sink's monitor never pauses: take what has come so far.
  std::vector<int16_t> all;
  size_t chunks = 0;
  while (auto chunk = src.read_chunk(false)) {
    EXPECT_EQ(chunk->size(), 1024u);  // whole blocks while the program runs
    auto s = samples16(*chunk);
    all.insert(all.end(), s.begin(), s.end());
    ++chunks;
  }
  // Eleven chunks of 512 samples are 5632 samples, about 0.35 s at 16 kHz.
  ASSERT_GT(chunks, 10u);
  // Taken while the program runs, so that the probe after stop() has a process to ask about.
  pid_t pid = *src.child_pid();
  auto t0 = Clock::now();
  src.stop();
  EXPECT_LT(Clock::now() - t0, 2s);
  errno = 0;
  // Signal 0 delivers nothing and only tests for existence. An exited but unreaped child would
  // still be found, so ESRCH shows that stop() also reaped it.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(cap.messages_at(LogLevel::kWarning).empty());

  testing::expect_same_speech(source_rms, testing::window_rms(all));
}

TEST(SoundsiphonBridge, AStartFailureOfTheProgramIsLoggedWithItsStatus) {
  TempDir dir;
  ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "no-server").string());
  ScopedEnv env("SONARA_SOUNDSIPHON_PATH", SOUNDSIPHON_PROGRAM);
  ScreenCaptureAudioSource src;
  LogCapture cap(logger());
  src.start();
  ASSERT_TRUE(eventually([&] { return cap.contains("soundsiphon 已退出 (退出状态: 1)"); }, 10s));
  auto warnings = cap.messages_at(LogLevel::kWarning);
  // A starts-with test: the description after the prefix is left open.
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.rfind("soundsiphon: 启动失败: ", 0) == 0;
  }));
  EXPECT_EQ(src.read_chunk(false), std::nullopt);
  src.stop();
}

}  // namespace
}  // namespace sonara
