// The microphone path for real: a private PulseAudio server whose null-sink
// monitor is the default source, reached by PortAudio through ALSA's pulse
// plugin; a phrase spoken by espeak-ng is played into the sink and must come
// back through AudioCapture as 16 kHz mono 512-sample chunks. Also the rule
// of the PortAudio layer: stop ends a waiting read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "sonara_engine/micfeed.h"
#include "sonara_engine/utils/log.h"
#include "support/pulsebox.h"
#include "support/speech.h"
#include "support/testutil.h"

namespace sonara {
namespace {

using Clock = std::chrono::steady_clock;

double chunk_rms(const AudioChunk& chunk) {
  std::vector<int16_t> s(chunk.size() / 2);
  std::memcpy(s.data(), chunk.data(), s.size() * 2);
  return testing::rms16(s.data(), s.size());
}

struct Heard {
  std::vector<AudioChunk> chunks;
  std::vector<double> rms;
};

// Takes chunks for `seconds` of wall time.
void listen(AudioCapture& cap, double seconds, Heard& heard) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    auto chunk = cap.read_chunk(true, 0.5);
    if (!chunk) continue;
    heard.rms.push_back(chunk_rms(*chunk));
    heard.chunks.push_back(std::move(*chunk));
  }
}

// Plays the phrase while capturing; returns what was heard before (quiet) and during.
void capture_phrase(testing::PulseBox& box, AudioCapture& cap, const std::filesystem::path& wav, Heard& quiet,
                    Heard& speech) {
  // The server takes a moment to start feeding a new recording stream.
  auto first = cap.read_chunk(true, 5.0);
  ASSERT_TRUE(first) << "no audio from the default source within 5 s";
  quiet.rms.push_back(chunk_rms(*first));
  quiet.chunks.push_back(*first);
  listen(cap, 0.3, quiet);
  box.play_file_async(wav.string());
  listen(cap, testing::wav_duration(wav) + 1.0, speech);
  box.wait_playback();
}

void expect_speech(const Heard& quiet, const Heard& speech) {
  ASSERT_FALSE(quiet.chunks.empty());
  ASSERT_GT(speech.chunks.size(), 40u);
  for (const auto& c : speech.chunks) ASSERT_EQ(c.size(), 1024u);  // 512 mono 16-bit samples
  double quiet_peak = *std::max_element(quiet.rms.begin(), quiet.rms.end());
  EXPECT_LT(quiet_peak, 50.0);
  size_t loud = 0;
  for (double r : speech.rms) loud += r > 300.0;
  // The phrase lasts about two seconds: well over half a second of it must be voiced.
  EXPECT_GT(loud, 20u);
  EXPECT_GT(*std::max_element(speech.rms.begin(), speech.rms.end()), 1000.0);
}

class MicfeedPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_speech_wav(dir_ / "phrase.wav", "the quick brown fox jumps over the lazy dog", 48000, 2);
  }
  testing::TempDir dir_;
};

TEST_F(MicfeedPulse, DefaultMicrophoneHearsWhatIsPlayed) {
  SONARA_START_PULSEBOX(box);  // before PortAudio reads the ALSA configuration
  LogCapture log(logger());
  AudioCapture cap("microphone");
  ASSERT_TRUE(cap.get_default_microphone_device()) << "PortAudio sees no default input device";
  cap.start();
  Heard quiet, speech;
  capture_phrase(*box, cap, dir_ / "phrase.wav", quiet, speech);
  cap.stop();
  cap.close();
  expect_speech(quiet, speech);
  EXPECT_TRUE(log.contains("麦克风捕获已启动 (设备: 默认)"));
  EXPECT_TRUE(log.contains("音频捕获已停止"));
  EXPECT_TRUE(log.messages_at(LogLevel::kWarning).empty());
}

TEST_F(MicfeedPulse, ListedPulseDeviceIsTheDeviceOpened) {
  SONARA_START_PULSEBOX(box);
  AudioCapture cap("microphone");
  std::optional<int> pulse;
  for (const auto& d : cap.list_devices()) {
    if (d["name"] == "pulse") pulse = d["index"].get<int>();
  }
  ASSERT_TRUE(pulse) << "no \"pulse\" input device listed";
  cap.start(*pulse);
  Heard quiet, speech;
  capture_phrase(*box, cap, dir_ / "phrase.wav", quiet, speech);
  cap.close();
  expect_speech(quiet, speech);
}

// The blocking-stream rule with the real PortAudio: a stop from another
// thread ends a read that still waits for most of its frames.
TEST_F(MicfeedPulse, StopEndsAWaitingReadOfTheRealStream) {
  SONARA_START_PULSEBOX(box);
  auto pa = real_paport()->open();
  PaStreamParams params;  // the default input: the sink's monitor
  auto stream = pa->open_blocking_input(params);
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto result = outcome->get_future();
  std::thread reader([stream, outcome] {  // owns what it uses, should it have to be left behind
    try {
      stream->read(16000 * 30);  // thirty seconds of audio
      outcome->set_value("returned");
    } catch (const std::exception& e) {
      outcome->set_value(e.what());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the read start waiting
  const auto stopped_at = Clock::now();
  stream->stop();
  const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (ended) {
    reader.join();
  } else {
    reader.detach();
  }
  ASSERT_TRUE(ended) << "the read did not end after stop";
  EXPECT_LT(Clock::now() - stopped_at, std::chrono::seconds(3));
  EXPECT_EQ(result.get(), "[Errno -9983] Stream is stopped");
  stream->close();
  pa->terminate();
}

}  // namespace
}  // namespace sonara
