// The loopback source: device discovery and capture on
// the Windows and macOS paths through a scripted PortAudio, and the real
// answers of this Linux machine.
#include "sonara_engine/echograb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "sonara_engine/utils/log.h"
#include "support/fakeport.h"

namespace sonara {
namespace {

using testing::eventually;
using testing::FakePaPort;
using Clock = std::chrono::steady_clock;

// Chunks are byte strings of 16-bit samples in native order. Copying the bytes avoids reading a
// char buffer through an int16_t pointer, which may break alignment and aliasing rules.
std::vector<int16_t> samples_of(const AudioChunk& chunk) {
  std::vector<int16_t> s(chunk.size() / 2);
  std::memcpy(s.data(), chunk.data(), s.size() * 2);
  return s;
}

std::string bytes_of(const std::vector<int16_t>& samples) { return samples_to_chunk(samples); }

// ---- Discovery ----------------------------------------------------------------

class EchograbTest : public ::testing::Test {
 protected:
  EchograbTest() : log(logger()), port(std::make_shared<FakePaPort>()) {}

  // Forces the platform and the answer of the support check, so the Windows and macOS paths run on
  // this machine. The port is shared with the fixture, so a test can still change devices or
  // inject errors after the capture object has been built.
  LoopbackSeams seams(Platform platform, bool supported = true) {
    LoopbackSeams s;
    s.platform = platform;
    s.port = port;
    s.is_loopback_supported = [supported] { return supported; };
    return s;
  }

  // Builds a record that goes straight into the scripted loopback list. Its index is chosen freely
  // and need not match a position in that list.
  static PaDeviceRecord dev(int index, const std::string& name, int in, double rate) {
    PaDeviceRecord d;
    d.index = index;
    d.name = name;
    d.max_input_channels = in;
    d.default_sample_rate = rate;
    return d;
  }

  LogCapture log;
  std::shared_ptr<FakePaPort> port;
};

// The object is built without seams, so this test holds only on Linux. It also pins the default
// channel count, rate and chunk size.
TEST_F(EchograbTest, LinuxFindsNothingAndSaysNothing) {
  LoopbackCapture cap;  // the real platform word and PortAudio
  EXPECT_EQ(cap.platform(), Platform::kLinux);
  EXPECT_EQ(cap.channels(), 2);
  EXPECT_EQ(cap.rate(), 16000);
  EXPECT_EQ(cap.chunk_size(), 512);
  EXPECT_TRUE(cap.list_devices().empty());
  EXPECT_FALSE(cap.get_default_loopback_device());
  EXPECT_TRUE(list_loopback_devices().empty());
  EXPECT_FALSE(get_default_loopback_device_info());
  EXPECT_TRUE(log.messages().empty());
}

// The flag depends on the name alone, ignoring case: "BLACKHOLE" matches, while "Black Hole" with
// a space does not. Output-only devices are left out, but the others keep their PortAudio index,
// so the list goes from 0 to 2.
TEST_F(EchograbTest, MacosListsEveryInputDeviceAndFlagsBlackHole) {
  port->add_device("MacBook Microphone", 1, 0, 44100.0);
  port->add_device("MacBook Speakers", 0, 2, 48000.0);  // skipped, still counted
  port->add_device("BlackHole 2ch", 2, 2, 48000.0);
  port->add_device("BLACKHOLE 16ch", 16, 16, 44100.0);
  port->add_device("Black Hole", 2, 0, 48000.0);
  LoopbackCapture cap(2, 16000, 512, seams(Platform::kMacos));
  auto list = cap.list_devices();
  std::vector<std::string> dumped;
  // Comparing the dumped text also fixes the order of the keys and that the rate is written as an
  // integer, 44100 and not 44100.0.
  for (const auto& r : list) dumped.push_back(r.dump());
  EXPECT_EQ(dumped, (std::vector<std::string>{
                        R"({"index":0,"name":"MacBook Microphone","channels":1,"rate":44100,"is_loopback":false})",
                        R"({"index":2,"name":"BlackHole 2ch","channels":2,"rate":48000,"is_loopback":true})",
                        R"({"index":3,"name":"BLACKHOLE 16ch","channels":16,"rate":44100,"is_loopback":true})",
                        R"({"index":4,"name":"Black Hole","channels":2,"rate":48000,"is_loopback":false})"}));
  // Two devices carry the flag, and the first in device order is the one taken as the default.
  auto def = cap.get_default_loopback_device();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->dump(), R"({"index":2,"name":"BlackHole 2ch","channels":2,"rate":48000,"is_loopback":true,"is_default":true})");
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(port->opens(), port->terminates());  // each listing releases its PortAudio
}

TEST_F(EchograbTest, MacosWithoutBlackHoleHasNoDefaultLoopbackDevice) {
  // Only a microphone: it is listed, but never offered as the loopback device.
  port->add_device("MacBook Microphone", 1, 0, 44100.0);
  LoopbackCapture cap(2, 16000, 512, seams(Platform::kMacos));
  EXPECT_EQ(cap.list_devices().size(), 1u);
  EXPECT_FALSE(cap.get_default_loopback_device());
  // No input device at all.
  FakePaPort empty;
  LoopbackSeams s = seams(Platform::kMacos);
  s.port = std::make_shared<FakePaPort>();
  LoopbackCapture none(2, 16000, 512, s);
  EXPECT_TRUE(none.list_devices().empty());
  EXPECT_FALSE(none.get_default_loopback_device());
}

TEST_F(EchograbTest, MacosListingFailures) {
  port->add_device("BlackHole 2ch", 2, 2, 48000.0);
  port->add_device("Broken", 2, 0, 48000.0);
  port->add_device("After", 2, 0, 48000.0);
  // The query for index 1 fails, so the walk ends there. Index 0 is kept and "After" at index 2 is
  // never reached.
  port->st->device_info_errors[1] = "device query failed";
  LoopbackCapture cap(2, 16000, 512, seams(Platform::kMacos));
  auto list = cap.list_devices();
  ASSERT_EQ(list.size(), 1u);  // what was gathered before the failure
  EXPECT_EQ(list[0]["name"], "BlackHole 2ch");
  EXPECT_EQ(log.messages_at(LogLevel::kError),
            std::vector<std::string>{"列出 macOS loopback 设备失败: device query failed"});

  log.clear();
  // Now PortAudio itself cannot be opened. That is a different failure with its own message, and
  // it too ends in an empty list and not in an exception.
  port->st->open_missing = true;
  EXPECT_TRUE(cap.list_devices().empty());
  auto errors = log.messages_at(LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("无法列出 macOS loopback 设备"), std::string::npos);
}

TEST_F(EchograbTest, WindowsListingAndDefault) {
  port->st->wasapi_available = true;
  port->st->loopback_devices = {dev(7, "Speakers [Loopback]", 2, 48000.0), dev(9, "HDMI [Loopback]", 8, 44100.0)};
  LoopbackCapture cap(2, 16000, 512, seams(Platform::kWindows));
  auto list = cap.list_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dump(), R"({"index":7,"name":"Speakers [Loopback]","channels":2,"rate":48000,"is_loopback":true})");
  EXPECT_EQ(list[1].dump(), R"({"index":9,"name":"HDMI [Loopback]","channels":8,"rate":44100,"is_loopback":true})");

  // No default from the extension: none, even with devices listed.
  EXPECT_FALSE(cap.get_default_loopback_device());
  port->st->default_loopback = dev(9, "HDMI [Loopback]", 8, 44100.0);
  EXPECT_EQ(cap.get_default_loopback_device()->dump(),
            R"({"index":9,"name":"HDMI [Loopback]","channels":8,"rate":44100,"is_loopback":true,"is_default":true})");
  EXPECT_TRUE(log.messages().empty());
  // The default query fails: the first listed record, without "is_default".
  port->st->default_loopback_error = "default query failed";
  // The fallback returns the listed record as it is. The missing "is_default" lets a caller tell a
  // guess from a real default.
  EXPECT_EQ(cap.get_default_loopback_device()->dump(), list[0].dump());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"获取默认 loopback 设备失败: default query failed"});
  // One listing instance served every query; close releases it.
  EXPECT_EQ(port->st->wasapi_opens, 1);
  EXPECT_TRUE(cap.has_listing_instance());
  log.clear();
  cap.close();
  EXPECT_FALSE(cap.has_listing_instance());
  EXPECT_EQ(port->terminates(), 1);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(EchograbTest, WindowsWalkFailureKeepsWhatWasGathered) {
  port->st->wasapi_available = true;
  port->st->loopback_devices = {dev(1, "A", 2, 48000.0), dev(2, "B", 2, 48000.0), dev(3, "C", 2, 48000.0)};
  // The walk breaks after two of the three devices, and both stay in the result next to the error
  // line.
  port->st->loopback_walk_fail_after = 2;
  LoopbackCapture cap(2, 16000, 512, seams(Platform::kWindows));
  EXPECT_EQ(cap.list_devices().size(), 2u);
  EXPECT_EQ(log.messages_at(LogLevel::kError), std::vector<std::string>{"列出 loopback 设备失败: device walk failed"});
}

TEST_F(EchograbTest, WindowsWithoutTheLoopbackFacility) {
  LoopbackCapture cap(2, 16000, 512, seams(Platform::kWindows));
  // wasapi_available was not set, so opening the listing instance throws here. The public queries
  // below catch the same failure and turn it into a log line and an empty result.
  EXPECT_THROW(cap._get_portaudio(), MissingFacilityError);
  EXPECT_FALSE(cap.has_listing_instance());
  EXPECT_TRUE(cap.list_devices().empty());
  ASSERT_EQ(log.messages_at(LogLevel::kError).size(), 1u);
  EXPECT_NE(log.messages_at(LogLevel::kError)[0].find("无法列出 loopback 设备"), std::string::npos);
  log.clear();
  // The default query fails first and logs the warning, then falls back to the listing, which
  // fails as well and logs the one error. That is why both levels are checked.
  EXPECT_FALSE(cap.get_default_loopback_device());
  auto warnings = log.messages_at(LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("获取默认 loopback 设备失败: ", 0), 0u);
  EXPECT_EQ(log.messages_at(LogLevel::kError).size(), 1u);
}

TEST_F(EchograbTest, ModuleFunctionsCloseTheirObject) {
  port->st->wasapi_available = true;
  port->st->loopback_devices = {dev(4, "Speakers [Loopback]", 2, 48000.0)};
  port->st->default_loopback = dev(4, "Speakers [Loopback]", 2, 48000.0);
  EXPECT_EQ(list_loopback_devices(seams(Platform::kWindows)).size(), 1u);
  EXPECT_TRUE(get_default_loopback_device_info(seams(Platform::kWindows)));
  EXPECT_EQ(port->st->wasapi_opens, 2);
  EXPECT_EQ(port->terminates(), 2);
}

TEST_F(EchograbTest, Diagnostic) {
  port->add_device("MacBook Microphone", 1, 0, 44100.0);
  port->add_device("BlackHole 2ch", 2, 2, 48000.0);
  std::ostringstream out;
  // The support flag is passed in and only printed. The listing shows each input device, including
  // the microphone, while the default line names just the BlackHole one.
  print_loopback_diagnostic(out, seams(Platform::kMacos), true);
  EXPECT_EQ(out.str(),
            "当前平台: macos\n内录支持: True\n\n默认 loopback 设备: [1] BlackHole 2ch\n\n可用的 loopback 设备:\n"
            "  [0] MacBook Microphone (1ch, 44100Hz)\n  [1] BlackHole 2ch (2ch, 48000Hz)\n");
  std::ostringstream linux_out;
  print_loopback_diagnostic(linux_out, seams(Platform::kLinux), false);
  EXPECT_EQ(linux_out.str(),
            "当前平台: linux\n内录支持: False\n\n未找到默认 loopback 设备\n\n可用的 loopback 设备:\n  (无可用设备)\n");
}

// ---- Capture: common ----------------------------------------------------------

TEST_F(EchograbTest, StartRefusals) {
  {
    LoopbackCapture cap(1, 16000, 512);  // the real check on this Linux machine
    try {
      cap.start();
      FAIL() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "当前平台 (linux) 不支持内录功能。\nmacOS 需要安装 BlackHole: brew install blackhole-2ch");
    }
    EXPECT_FALSE(cap.is_running());
  }
  // The support check is forced to pass here, so start() goes on to choose a capture path and
  // finds none for Linux. The different message shows which of the two checks refused.
  LoopbackCapture other(1, 16000, 512, seams(Platform::kLinux, true));
  try {
    other.start(0);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "平台 linux 不支持内录");
  }
}

TEST_F(EchograbTest, ReadChunkWaitsAndIdleStopAndCloseAreSilent) {
  LoopbackCapture cap(1, 16000, 512, seams(Platform::kLinux));
  auto t0 = Clock::now();
  EXPECT_FALSE(cap.read_chunk(false));
  // Without waiting: a read that waited would wait for ever, nothing comes.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  t0 = Clock::now();
  // The lower limit is 90 ms for a wait of 100 ms, to leave some room for timer granularity.
  EXPECT_FALSE(cap.read_chunk(true, 0.1));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
  cap.stop();
  cap.close();
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(port->terminates(), 0);
}

// ---- Capture: Windows -----------------------------------------------------------

class EchograbWindows : public EchograbTest {
 protected:
  // With idle_silence off, a read stays pending until the test feeds something, which the stop
  // tests depend on. Three microphones come first, so the loopback devices start at index 3 and
  // cannot be confused with their place in the loopback list or with a zero default.
  EchograbWindows() {
    port->st->wasapi_available = true;
    port->st->idle_silence = false;
    for (int i = 0; i < 3; ++i) port->add_device("Mic " + std::to_string(i), 1, 0, 16000.0);
    stereo48 = port->add_device("Speakers [Loopback]", 2, 0, 48000.0);
    stereo16 = port->add_device("Headset [Loopback]", 2, 0, 16000.0);
    mono44 = port->add_device("Line [Loopback]", 1, 0, 44100.0);
    // The default is a copy of the 48 kHz stereo record, so a start without a device index must
    // open stereo48.
    port->st->default_loopback = port->st->devices[stereo48];
  }
  int stereo48 = 0, stereo16 = 0, mono44 = 0;
};

TEST_F(EchograbWindows, StereoDeviceAt48kGivesMono16kChunks) {
  LoopbackCapture cap(1, 16000, 512, seams(Platform::kWindows));
  cap.start();
  auto stream = port->stream(0);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->params().device, stereo48);
  EXPECT_EQ(stream->params().channels, 2);
  EXPECT_EQ(stream->params().rate, 48000.0);
  EXPECT_EQ(stream->params().format, SampleFormat::kInt16);
  EXPECT_EQ(stream->params().frames_per_buffer, 512u);
  // 1024 samples are 512 stereo frames, mixed down to 512 mono samples. At 16000/48000 = 1/3 these
  // become 170.67, which the polyphase path rounds up to 171. Sample 85 lies in the middle, away
  // from the filter's edges, so the constant 1000 should come through nearly unchanged.
  std::vector<int16_t> frames(1024, 1000);  // 512 stereo frames
  stream->feed(bytes_of(frames));
  auto chunk = cap.read_chunk(true, 2.0);
  ASSERT_TRUE(chunk);
  auto s = samples_of(*chunk);
  EXPECT_EQ(s.size(), 171u);
  EXPECT_NEAR(s[85], 1000, 2);
  auto c = cap.conversion();
  EXPECT_EQ(c.device_rate, 48000);
  EXPECT_EQ(c.device_channels, 2);
  EXPECT_TRUE(c.need_resample);
  EXPECT_TRUE(c.need_remix);
  EXPECT_EQ(c.resample_up, 1);
  EXPECT_EQ(c.resample_down, 3);
  EXPECT_TRUE(c.use_polyphase_resample);
  cap.stop();
  // The read thread's lines interleave with the starting thread's: compare in order per thread.
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 2),
            (std::vector<std::string>{"使用 loopback 设备: Speakers [Loopback]", "设备参数: 2ch, 48000Hz"}));
  // The starting thread and the read thread each write one of these two lines, and either may come
  // first. Sorting makes the comparison independent of that.
  std::vector<std::string> middle(messages.begin() + 2, messages.begin() + 4);
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (std::vector<std::string>{"Windows loopback 捕获已启动", "重采样: 48000Hz -> 16000Hz (up=1, down=3)"}));
  // The second read was pending when stop stopped the stream: it does not count.
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 4, messages.end()),
            (std::vector<std::string>{"正在停止内录捕获...", "Windows loopback 录制循环结束 (共处理 1 个块)",
                                      "内录捕获已停止"}));
  EXPECT_EQ(stream->closes(), 1);
  EXPECT_FALSE(cap.is_running());
}

TEST_F(EchograbWindows, TwoChannelsAtTheDeviceRatePassUnchanged) {
  LoopbackCapture cap(2, 16000, 512, seams(Platform::kWindows));
  cap.start(stereo16);
  std::vector<int16_t> frames(1024);
  // Values run from -9000 to 1023 * 31 - 9000 = 22713, inside the 16-bit range, and neighbouring
  // samples differ. Swapped channels, a mixdown or a change of scale would therefore show in the
  // byte comparison.
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<int16_t>(i * 31 - 9000);
  port->stream(0)->feed(bytes_of(frames));
  auto chunk = cap.read_chunk(true, 2.0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, bytes_of(frames));
  EXPECT_FALSE(cap.conversion().need_remix);
  cap.stop();
}

TEST_F(EchograbWindows, SecondStartWarnsAndQueuedChunksSurviveStop) {
  LoopbackCapture cap(1, 16000, 512, seams(Platform::kWindows));
  cap.start(stereo16);
  log.clear();
  cap.start(stereo16);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"内录捕获已在运行中"});
  // The refused second start must not open another stream beside the one that is running.
  EXPECT_EQ(port->st->streams.size(), 1u);
  port->stream(0)->feed(std::string(2048, '\0'));
  // The chunk has to be in the queue before stop() is called; otherwise the read thread might be
  // told to leave before it has passed the block on.
  ASSERT_TRUE(eventually([&] { return cap.audio_queue().size() == 1; }));
  cap.stop();
  EXPECT_TRUE(cap.read_chunk(false));
}

TEST_F(EchograbWindows, StartFailures) {
  {
    // Two ways of having no device: no default to fall back on, and then an explicit index that
    // names nothing.
    port->st->default_loopback.reset();
    LoopbackCapture cap(1, 16000, 512, seams(Platform::kWindows));
    try {
      cap.start();
      FAIL() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "未找到可用的 loopback 设备");
    }
    EXPECT_FALSE(cap.is_running());
    EXPECT_THROW(cap.start(99), RuntimeError);  // a device index that does not exist
  }
  EXPECT_EQ(port->opens(), port->terminates());  // nothing left open by the failed starts
  port->st->stream_open_error = "[Errno -9998] Invalid number of channels";
  LoopbackCapture cap(1, 16000, 512, seams(Platform::kWindows));
  // Counted just before the failing start, so the later check covers exactly the instance that
  // this start opened.
  int before = port->terminates();
  try {
    cap.start(stereo48);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "启动 loopback 捕获失败: [Errno -9998] Invalid number of channels");
  }
  EXPECT_FALSE(cap.is_running());
  EXPECT_EQ(port->terminates(), before + 1);  // the capture instance is released
}

TEST_F(EchograbWindows, ReadErrorEndsTheThreadAndStopStillReleases) {
  LoopbackCapture cap(1, 16000, 512, seams(Platform::kWindows));
  cap.start(stereo48);
  auto stream = port->stream(0);
  stream->feed_error("[Errno -9999] device unplugged");
  // Waits for the thread's last line, so the checks below see the state after it has left. The
  // count is 0 because the failing read delivered no block.
  ASSERT_TRUE(eventually([&] { return log.contains("Windows loopback 录制循环结束 (共处理 0 个块)"); }));
  EXPECT_EQ(log.messages_at(LogLevel::kError),
            std::vector<std::string>{"读取 loopback 音频失败: [Errno -9999] device unplugged"});
  // The read thread has ended, but the capture still counts as running until stop() is called. A
  // caller has to call stop() to get the stream and the PortAudio instance released.
  EXPECT_TRUE(cap.is_running());
  EXPECT_FALSE(cap.read_chunk(true, 0.05));
  int before = port->terminates();
  cap.stop();
  EXPECT_EQ(stream->closes(), 1);
  EXPECT_EQ(port->terminates(), before + 1);
  EXPECT_TRUE(log.contains("内录捕获已停止"));
}

TEST_F(EchograbWindows, ConversionErrorEndsTheThreadWithItsLine) {
  // A two-frame read at 48 kHz yields no sample at 16 kHz on the linear path:
  // the error is logged by the read thread and goes no further.
  LoopbackSeams s = seams(Platform::kWindows);
  s.polyphase_available = false;
  LoopbackCapture cap(1, 16000, 512, s);
  cap.start(stereo48);
  // Eight bytes are two stereo frames of 16 bits. The read itself succeeds and is counted, hence 1
  // block in the closing line, and only the conversion after it fails: 2 * 16000 / 48000 is less
  // than one sample.
  port->stream(0)->feed(std::string(8, '\x01'));
  ASSERT_TRUE(eventually([&] { return log.contains("Windows loopback 录制循环结束 (共处理 1 个块)"); }));
  auto errors = log.messages_at(LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("读取 loopback 音频失败: ", 0), 0u);
  EXPECT_TRUE(cap.is_running());
  cap.stop();
  EXPECT_TRUE(log.contains("内录捕获已停止"));
}

TEST_F(EchograbWindows, StopUnblocksAPendingReadWithoutAnErrorLine) {
  LoopbackCapture cap(1, 16000, 512, seams(Platform::kWindows));
  cap.start(stereo48);
  auto stream = port->stream(0);
  // Makes sure the read is really pending. If stop() came before the first read, nothing would be
  // unblocked and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return stream->reads() == 1; }));  // waiting: the computer is silent
  cap.stop();
  // Stopping the stream breaks off the pending read. The thread has to see this as the normal end
  // of a run and not log it as a read error.
  EXPECT_TRUE(log.messages_at(LogLevel::kError).empty());
  EXPECT_TRUE(log.contains("内录捕获已停止"));
}

TEST_F(EchograbWindows, StopErrorsAreWarnings) {
  port->st->terminate_error = "terminate broke";
  LoopbackCapture cap(1, 16000, 512, seams(Platform::kWindows));
  cap.start(stereo48);
  port->stream(0)->fail_stop("stop broke");
  port->stream(0)->fail_close("close broke");
  port->stream(0)->feed(std::string(2048, '\0'));
  ASSERT_TRUE(eventually([&] { return cap.audio_queue().size() == 1; }));
  // The failed stop cannot unblock the pending read; a block arriving after
  // the stop attempt does, and the reader then sees it should leave.
  auto stream = port->stream(0);
  // Runs beside stop(), which blocks the test thread while it waits for the reader. It holds its
  // own shared pointer to the stream and feeds only after the stop attempt has been counted, so
  // the block cannot be taken by an earlier read.
  std::thread late_block([stream] {
    if (eventually([&] { return stream->stops() >= 1; })) stream->feed(std::string(2048, '\0'));
  });
  cap.stop();
  late_block.join();
  // The order shows the release sequence: stop the stream, close it, then terminate PortAudio. A
  // failure in one step is logged and the next step is still tried.
  EXPECT_EQ(log.messages_at(LogLevel::kWarning),
            (std::vector<std::string>{"stop_stream 时出错（可忽略）: stop broke", "关闭 stream 时出错（可忽略）: close broke",
                                      "terminate PortAudio 时出错（可忽略）: terminate broke"}));
  EXPECT_TRUE(log.contains("内录捕获已停止"));
}

TEST_F(EchograbWindows, ReaderStuckInAReadIsAbandonedAfterTwoSeconds) {
  LoopbackCapture cap(1, 16000, 512, seams(Platform::kWindows));
  cap.start(stereo48);
  auto stream = port->stream(0);
  stream->feed_hang();
  // The reader must be inside the hanging call before stop() runs, or it could leave normally and
  // the two-second limit would not be reached.
  ASSERT_TRUE(stream->wait_hanging(std::chrono::milliseconds(2000)));
  int before = port->terminates();
  auto t0 = Clock::now();
  cap.stop();
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1900));
  EXPECT_EQ(log.messages_at(LogLevel::kWarning), std::vector<std::string>{"录制线程未能在 2 秒内退出，跳过资源释放"});
  EXPECT_FALSE(log.contains("内录捕获已停止"));
  // The stream and its instance may not be freed while another thread is still inside a read on
  // them, so stop() leaves both alone.
  EXPECT_EQ(stream->closes(), 0);
  EXPECT_EQ(port->terminates(), before);
  EXPECT_FALSE(cap.is_running());
  // A new run starts while the old reader is still stuck.
  cap.start(stereo48);
  auto next = port->stream(1);
  ASSERT_TRUE(next);
  // When the read finally returns, the old thread releases its stream and
  // instance and leaves: the new run is not its own.
  stream->release();
  ASSERT_TRUE(eventually([&] { return stream->closes() == 1 && port->terminates() == before + 1; }));
  // Closing happened only after the hanging read had returned. The read count of 1 next to it
  // shows that the old thread did not start another read, although a new run was active by then.
  EXPECT_FALSE(stream->closed_during_read());
  EXPECT_EQ(stream->reads(), 1);
  // 2048 bytes are 512 stereo frames, so a chunk of 171 samples proves that the new run converts
  // as usual and was not disturbed by the old thread's clean-up.
  next->feed(std::string(2048, '\x01'));
  auto chunk = cap.read_chunk(true, 2.0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size() / 2, 171u);
  log.clear();
  auto t0_next = Clock::now();
  cap.stop();
  // Well under the two-second limit for joining a reader, so stop() waited for the new thread and
  // not for the old one.
  EXPECT_LT(Clock::now() - t0_next, std::chrono::milliseconds(1500));  // its own reader ended at once
  EXPECT_TRUE(log.messages_at(LogLevel::kWarning).empty());
  EXPECT_TRUE(log.contains("内录捕获已停止"));
  EXPECT_EQ(next->closes(), 1);
  // One release by the old thread for its own instance and one by this stop() for the new run.
  EXPECT_EQ(port->terminates(), before + 2);
}

// ---- Capture: macOS -----------------------------------------------------------

class EchograbMacos : public EchograbTest {
 protected:
  // The microphone comes first at index 0, so a default search that simply took the first input
  // device would be caught. The BlackHole devices differ in rate and channels to reach different
  // conversions.
  EchograbMacos() {
    mic = port->add_device("MacBook Microphone", 1, 0, 44100.0);
    blackhole = port->add_device("BlackHole 2ch", 2, 2, 48000.0);
    bh16 = port->add_device("BlackHole 16k", 1, 1, 16000.0);
    bh44 = port->add_device("BlackHole 44k", 2, 2, 44100.0);
  }
  int mic = 0, blackhole = 0, bh16 = 0, bh44 = 0;
};

TEST_F(EchograbMacos, BlocksAreMixedScaledResampledAndQueued) {
  LoopbackCapture cap(1, 16000, 512, seams(Platform::kMacos));
  cap.start();  // the BlackHole device by default
  auto stream = port->callback_stream(0);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->started);
  EXPECT_EQ(stream->params().device, blackhole);
  EXPECT_EQ(stream->params().channels, 2);
  EXPECT_EQ(stream->params().rate, 48000.0);
  EXPECT_EQ(stream->params().frames_per_buffer, 512u);
  EXPECT_EQ(cap.conversion().macos_device_index, blackhole);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "使用 macOS loopback 设备: [1] BlackHole 2ch", "设备参数: 2ch, 48000Hz",
                                "重采样: 48000Hz -> 16000Hz (sonara_engine.echograb.PolyphaseResampler)",
                                "macOS PortAudio loopback 捕获已启动"}));
  // Both channels hold 0.25, so the mixdown keeps that value. Scaled to 16 bits it is 0.25 * 32767
  // = 8191.75, and the tolerance of 3 leaves room for rounding and the filter.
  std::vector<float> block(1024, 0.25f);
  stream->deliver(block);
  stream->deliver(block, kPaInputOverflow);  // flagged blocks are still kept
  // Converted off the audio thread: the chunks come soon after, not at once.
  for (int i = 0; i < 2; ++i) {
    auto chunk = cap.read_chunk(true, 5.0);
    ASSERT_TRUE(chunk);
    auto s = samples_of(*chunk);
    ASSERT_EQ(s.size(), 171u);
    EXPECT_NEAR(s[85], 8191, 3);
  }
  EXPECT_TRUE(log.contains("PortAudio 状态: input overflow"));  // logged before its chunk was queued
  cap.stop();
  EXPECT_EQ(stream->stops, 1);
  EXPECT_EQ(stream->closes, 1);
  // PortAudio may still have a callback under way when the run ends, so a late block must not
  // reach the queue.
  stream->deliver(block);  // after stop: dropped
  EXPECT_FALSE(cap.read_chunk(false));
  EXPECT_TRUE(log.contains("内录捕获已停止"));
  EXPECT_EQ(port->opens(), port->terminates());
}

TEST_F(EchograbMacos, NoBlackHoleMeansNoCaptureRatherThanTheMicrophone) {
  LoopbackSeams s = seams(Platform::kMacos);
  s.port = std::make_shared<FakePaPort>();
  auto only_mic = std::static_pointer_cast<FakePaPort>(s.port);
  only_mic->add_device("MacBook Microphone", 1, 0, 44100.0);
  LoopbackCapture cap(1, 16000, 512, s);
  try {
    cap.start();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "未找到 BlackHole 设备。请先安装: brew install blackhole-2ch");
  }
  // No stream was opened at all. Falling back to the microphone would record the room in place of
  // the computer's sound.
  EXPECT_EQ(only_mic->callback_stream(0), nullptr);
  EXPECT_FALSE(cap.is_running());
  EXPECT_EQ(only_mic->opens(), only_mic->terminates());
}

TEST_F(EchograbMacos, StreamFailures) {
  {
    port->st->stream_open_error = "[Errno -9997] Invalid sample rate";
    LoopbackCapture cap(1, 16000, 512, seams(Platform::kMacos));
    try {
      cap.start(blackhole);
      FAIL() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "启动 macOS loopback 捕获失败: [Errno -9997] Invalid sample rate");
    }
    EXPECT_FALSE(cap.is_running());
    // The port is shared with the second capture below, which must be able to open its stream.
    port->st->stream_open_error.clear();
  }
  LoopbackCapture cap(1, 16000, 512, seams(Platform::kMacos));
  cap.start(blackhole);
  auto stream = port->callback_stream(0);
  stream->stop_error = "stop broke";
  log.clear();
  cap.stop();
  EXPECT_EQ(log.messages_at(LogLevel::kWarning), std::vector<std::string>{"停止 macOS loopback 流时出错（可忽略）: stop broke"});
  EXPECT_EQ(stream->closes, 0);  // closing is skipped when stopping failed
  EXPECT_TRUE(log.contains("内录捕获已停止"));
  // Even when the stream could not be stopped, the PortAudio instance is released, for this run
  // and for the failed start above.
  EXPECT_EQ(port->opens(), port->terminates());
}

TEST_F(EchograbMacos, BadBlocksAreLoggedAndConversionGoesOn) {
  LoopbackSeams s = seams(Platform::kMacos);
  s.polyphase_available = false;
  LoopbackCapture cap(1, 16000, 512, s);
  cap.start(blackhole);
  auto stream = port->callback_stream(0);
  // Two frames at 48 kHz give no sample at 16 kHz on the linear path.
  EXPECT_NO_THROW(stream->deliver({0.1f, 0.1f, 0.2f, 0.2f}));
  // Conversion runs on a thread of its own, so the error line appears some time after deliver()
  // has returned. Waiting for it also makes sure the bad block is finished before the queue is
  // checked.
  ASSERT_TRUE(eventually([&] { return log.messages_at(LogLevel::kError).size() == 1u; }));
  EXPECT_FALSE(cap.read_chunk(false));
  // NaN samples become silence, and the conversion thread carried on.
  std::vector<float> nan_block(1024, std::numeric_limits<float>::quiet_NaN());
  // Converting NaN to an integer is undefined in C++, so these samples have to be replaced before
  // the scaling to 16 bits. That a chunk arrives also proves the conversion thread outlived the
  // failed block.
  stream->deliver(nan_block);
  auto chunk = cap.read_chunk(true, 5.0);
  ASSERT_TRUE(chunk);
  for (int16_t v : samples_of(*chunk)) ASSERT_EQ(v, 0);
  cap.stop();
}

// ---- Capture: both platforms ---------------------------------------------------

// One block of 512 device frames, whatever the platform path, becomes one chunk
// whose length follows from the device rate and the resampler in use.
class EchograbBothPlatforms : public EchograbTest {
 protected:
  // Each name contains both "BlackHole" and "[Loopback]", so the same device list serves either
  // platform. The 16 kHz device is mono, which leaves neither a mixdown nor a rate change to do.
  EchograbBothPlatforms() {
    port->st->wasapi_available = true;
    port->st->idle_silence = false;
    at48 = port->add_device("BlackHole 48k [Loopback]", 2, 2, 48000.0);
    at44 = port->add_device("BlackHole 44k [Loopback]", 2, 2, 44100.0);
    at16 = port->add_device("BlackHole 16k [Loopback]", 1, 1, 16000.0);
  }
  int at48 = 0, at44 = 0, at16 = 0;
};

// 512 frames at 48 kHz make 170.67 samples at 16 kHz, and at 44.1 kHz they make 185.76. The
// polyphase path rounds up to 171 and 186, the linear one cuts to 170 and 185. Whoever stores or
// times chunks must not assume a fixed length of 512.
TEST_F(EchograbBothPlatforms, ChunkLengthsByDeviceRateAndResampler) {
  const std::string windows_linear = "PolyphaseResampler 未安装，使用线性插值重采样 (resample_linear)";
  const std::string macos_linear = "PolyphaseResampler 未安装，使用 resample_linear 线性插值重采样";
  struct Case {
    const char* name;
    Platform platform;
    int device;
    bool polyphase;
    size_t want;
    std::string warning;  // "" when none
  } const cases[] = {
      {"windows 48k polyphase", Platform::kWindows, at48, true, 171, ""},
      {"windows 48k linear", Platform::kWindows, at48, false, 170, windows_linear},
      {"windows 44.1k polyphase", Platform::kWindows, at44, true, 186, ""},
      {"windows 44.1k linear", Platform::kWindows, at44, false, 185, windows_linear},
      {"windows 16k unresampled", Platform::kWindows, at16, true, 512, ""},
      {"macos 48k polyphase", Platform::kMacos, at48, true, 171, ""},
      {"macos 48k linear", Platform::kMacos, at48, false, 170, macos_linear},
      {"macos 44.1k polyphase", Platform::kMacos, at44, true, 186, ""},
      {"macos 44.1k linear", Platform::kMacos, at44, false, 185, macos_linear},
      {"macos 16k as is", Platform::kMacos, at16, true, 512, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    LoopbackSeams s = seams(c.platform);
    s.polyphase_available = c.polyphase;
    LoopbackCapture cap(1, 16000, 512, s);
    cap.start(c.device);
    if (c.platform == Platform::kWindows) {
      // The port keeps the streams of earlier cases, so the one just opened is the last in the
      // list. The same holds for the callback streams.
      auto stream = port->stream(port->st->streams.size() - 1);
      // 512 frames of two bytes for each channel. The channel count comes from the opened stream,
      // so the block stays at 512 frames for both the mono and the stereo devices.
      stream->feed(std::string(512 * 2 * stream->params().channels, '\x01'));
    } else {
      auto stream = port->callback_stream(port->st->callback_streams.size() - 1);
      stream->deliver(std::vector<float>(512 * stream->params().channels, 0.1f));
    }
    auto chunk = cap.read_chunk(true, 5.0);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size() / 2, c.want);
    cap.stop();
    bool resample_line = false;
    for (const auto& m : log.messages()) resample_line = resample_line || m.find("重采样") != std::string::npos;
    // Only the 16 kHz devices give 512 samples, so the wanted length also tells whether a log line
    // about resampling is expected.
    EXPECT_EQ(resample_line, c.want != 512);
    const auto warnings = log.messages_at(LogLevel::kWarning);
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

}  // namespace
}  // namespace sonara
