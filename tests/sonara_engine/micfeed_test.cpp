// The capture front over a scripted PortAudio and scripted sources.
#include "sonara_engine/micfeed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/errors.h"
#include "sonara_engine/echograb.h"
#include "sonara_engine/utils/log.h"
#include "support/fakeport.h"
#include "support/speech.h"
#include "support/testutil.h"

namespace sonara {
namespace {

using testing::FakeBlockingStream;
using testing::eventually;
using testing::FakePaPort;
using Clock = std::chrono::steady_clock;

// Packs samples as raw bytes in memory order, two bytes each, which is the form feed takes and
// read_chunk returns. A block of 512 samples becomes 1024 bytes, so fed and delivered blocks can
// be compared with ==.
std::string bytes_of(const std::vector<int16_t>& samples) {
  std::string out(samples.size() * 2, '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// A scripted loopback or system-audio source.
class FakeSource : public CaptureSource {
 public:
  // The count and the requested device are recorded before the scripted error is thrown, so a
  // failed start still shows what the front asked for.
  void start(std::optional<int> device_index) override {
    ++starts;
    started_with = device_index;
    if (!start_error.empty()) throw RuntimeError(start_error);
  }
  // Counts before it may throw, so a test can tell a stop that failed from one that was never
  // tried.
  void stop() override {
    ++stops;
    if (!stop_error.empty()) throw RuntimeError(stop_error);
  }
  void close() override { ++closes; }
  std::optional<AudioChunk> read_chunk(bool block, std::optional<double> timeout) override {
    // An absent timeout is handed on as absent rather than as zero seconds, because the two ask
    // the queue for different waits.
    std::optional<std::chrono::duration<double>> wait;
    if (timeout) wait = std::chrono::duration<double>(*timeout);
    return queue.get(block, wait);
  }
  AudioQueue& audio_queue() override { return queue; }
  std::vector<AudioDeviceInfo> list_devices() override {
    ++listings;
    if (!list_error.empty()) throw RuntimeError(list_error);
    return devices;
  }

  AudioQueue queue;
  // Empty text lets the matching call succeed; other text is thrown as the message. The fields are
  // read at the time of the call, so a test can start a source normally and set stop_error
  // afterwards.
  std::string start_error, stop_error, list_error;
  std::vector<AudioDeviceInfo> devices;
  std::optional<int> started_with;
  int starts = 0, stops = 0, closes = 0, listings = 0;
};

// The arguments the front gave to make_loopback, kept with the source it got back. The shared
// pointer keeps that source alive after the front drops it, so its counters can still be read
// after stop or close.
struct MadeSource {
  int channels;
  int rate;
  std::optional<int> chunk_size;
  std::shared_ptr<FakeSource> source;
};

// Device indexes follow the order of the add_device calls: Built-in Mic is 0, Speakers 1 and USB
// Mic 2. The tests use these numbers literally, so a device added or moved in the constructor
// changes what they expect.
class MicfeedTest : public ::testing::Test {
 protected:
  MicfeedTest() : log(logger()) {
    port = std::make_shared<FakePaPort>();
    mic = port->add_device("Built-in Mic", 2, 0, 44100.0);
    port->add_device("Speakers", 0, 2, 48000.0);
    usb = port->add_device("USB Mic", 1, 0, 16000.0);
    port->st->default_input = mic;
  }

  // The two makers capture this and append to the fixture's vectors, so the fixture must outlive a
  // front that can still call them.
  AudioCaptureSeams seams() {
    AudioCaptureSeams s;
    s.port = port;
    s.make_loopback = [this](int channels, int rate, std::optional<int> chunk) {
      auto src = std::make_shared<FakeSource>();
      // The error is copied when the source is made, which is before the front can call start on
      // it. Setting next_loopback_error later does not change a source that already exists.
      if (!next_loopback_error.empty()) src->start_error = next_loopback_error;
      made_loopback.push_back({channels, rate, chunk, src});
      return src;
    };
    s.make_screencapture = [this] {
      auto src = std::make_shared<FakeSource>();
      made_screen.push_back(src);
      return src;
    };
    return s;
  }

  // Fronts made here share one shape: int16, one channel, 16000 Hz, 512 frames. A block is
  // therefore 512 * 1 * 2 = 1024 bytes, the size used wherever a test feeds or expects a chunk.
  std::unique_ptr<AudioCapture> front(const std::string& type = "microphone") {
    return std::make_unique<AudioCapture>(type, SampleFormat::kInt16, 1, 16000, 512, seams());
  }

  LogCapture log;
  std::shared_ptr<FakePaPort> port;
  int mic = 0, usb = 0;
  std::vector<MadeSource> made_loopback;
  std::vector<std::shared_ptr<FakeSource>> made_screen;
  std::string next_loopback_error;
};

// ---- Listings --------------------------------------------------------------

TEST_F(MicfeedTest, ListsInputDevicesOfTheFirstHostApiWithGlobalIndexes) {
  // Host API 0 holds devices 0..2; host API 1 holds a further input device.
  int jack = port->add_device("JACK in", 2, 0, 48000.0, 1);
  // The extra device has two input channels, so it can be left out of the list solely for
  // belonging to host API 1, not for lacking input.
  port->st->host_apis = {{0, 1, 2}, {jack}};
  auto cap = front();
  for (bool include_loopback : {false, true}) {
    SCOPED_TRACE(include_loopback);
    auto list = cap->list_devices(include_loopback);
    ASSERT_EQ(list.size(), 2u);  // the output-only device and the other API's device are left out
    EXPECT_EQ(list[0].dump(), R"({"index":0,"name":"Built-in Mic","channels":2,"rate":44100.0,"is_loopback":false})");
    EXPECT_EQ(list[1].dump(), R"({"index":2,"name":"USB Mic","channels":1,"rate":16000.0,"is_loopback":false})");
  }
  cap->close();
}

TEST_F(MicfeedTest, ListedIndexIsTheGlobalIndexThatStartOpens) {
  // Host API 0 lists its devices in an order of its own: position 0 is global device 2.
  port->st->host_apis = {{2, 0}, {1}};
  // The front has to turn a position inside the host API into a global index: position 0 becomes 2
  // and position 1 becomes 0. If the position itself were listed, the first entry would read 0 and
  // starting with it would ask for the built-in microphone.
  auto cap = front();
  auto list = cap->list_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["index"], 2);
  EXPECT_EQ(list[0]["name"], "USB Mic");
  cap->start(list[0]["index"].get<int>());
  ASSERT_TRUE(port->stream(0));
  EXPECT_EQ(port->stream(0)->params().device, 2);
  cap->close();
}

TEST_F(MicfeedTest, ListingErrorsPropagate) {
  // Device 0 can still be described; the failure comes at device 2. The listing gives up as a
  // whole with the original text, and neither returns the part already gathered nor logs anything.
  port->st->device_info_errors[2] = "[Errno -9996] Invalid device index";
  auto cap = front();
  try {
    cap->list_devices();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "[Errno -9996] Invalid device index");
  }
  EXPECT_TRUE(log.messages().empty());
  cap->close();
}

TEST_F(MicfeedTest, DefaultMicrophoneRecord) {
  auto cap = front();
  auto def = cap->get_default_microphone_device();
  ASSERT_TRUE(def);
  // The rate is the integer 44100 here, the float 44100.0 in the listing.
  EXPECT_EQ(def->dump(), R"({"index":0,"name":"Built-in Mic","channels":2,"rate":44100,"is_default":true})");

  // Having no default device is an ordinary answer and gives an empty result without a log line; a
  // failing query gives the same empty result but adds a warning carrying the error text.
  port->st->default_input.reset();
  EXPECT_FALSE(cap->get_default_microphone_device());
  EXPECT_TRUE(log.messages().empty());  // no default device: silent

  port->st->default_input_error = "Host error";
  EXPECT_FALSE(cap->get_default_microphone_device());
  EXPECT_EQ(log.messages_at(LogLevel::kWarning), std::vector<std::string>{"获取默认麦克风设备失败: Host error"});
  cap->close();
}

// The free function has no front to own PortAudio, so each call opens and terminates it. The
// second call fails halfway, and the equal counts of two show that the error path terminates as
// well.
TEST_F(MicfeedTest, ModuleDefaultMicrophoneTerminatesItsPortAudio) {
  auto def = get_default_microphone_device_info(port);
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)["name"], "Built-in Mic");
  port->st->default_input_error = "Host error";
  EXPECT_FALSE(get_default_microphone_device_info(port));
  EXPECT_EQ(port->opens(), 2);
  EXPECT_EQ(port->terminates(), 2);
}

TEST_F(MicfeedTest, MicrophoneDiagnostic) {
  std::ostringstream out;
  // The ids printed are global indexes: they jump from 0 to 2 because the output-only device 1 is
  // skipped.
  print_microphone_diagnostic(out, port);
  EXPECT_EQ(out.str(),
            "Available devices:\nID: 0, Name: Built-in Mic\nID: 2, Name: USB Mic\n\n默认麦克风: [0] Built-in Mic\n");
  EXPECT_EQ(port->terminates(), 1);
}

TEST_F(MicfeedTest, LoopbackListingUsesATemporarySourceAndClosesIt) {
  AudioDeviceInfo dev = AudioDeviceInfo::object();
  dev["index"] = 3;
  // One listing that succeeds and one that fails: both close their temporary source.
  for (const std::string error : {"", "列出失败"}) {
    SCOPED_TRACE(error);
    made_loopback.clear();
    AudioCaptureSeams s = seams();
    // The fixture's maker is copied out before the member is overwritten. A wrapper that called
    // s.make_loopback itself would recurse without end.
    auto base = s.make_loopback;
    s.make_loopback = [&, base](int ch, int rate, std::optional<int> chunk) {
      // The seam returns the base type, and the cast gives access to the scripted fields. It is
      // valid because the fixture's maker creates nothing but FakeSource, and going through that
      // maker also keeps the source recorded in made_loopback.
      auto src = std::static_pointer_cast<FakeSource>(base(ch, rate, chunk));
      src->devices = {dev};
      src->list_error = error;
      return src;
    };
    AudioCapture cap("microphone", SampleFormat::kInt16, 2, 48000, 1024, s);
    if (error.empty()) {
      EXPECT_EQ(cap.list_loopback_devices(), std::vector<AudioDeviceInfo>{dev});
    } else {
      EXPECT_THROW(cap.list_loopback_devices(), RuntimeError);
    }
    ASSERT_EQ(made_loopback.size(), 1u);
    EXPECT_EQ(made_loopback[0].channels, 2);
    EXPECT_EQ(made_loopback[0].rate, 48000);
    EXPECT_FALSE(made_loopback[0].chunk_size);  // the source's own default
    EXPECT_EQ(made_loopback[0].source->closes, 1);
    cap.close();
  }
}

// ---- Microphone run --------------------------------------------------------

TEST_F(MicfeedTest, StartLogsTheDeviceAndOpensTheConfiguredStream) {
  struct Case {
    std::optional<int> device;
    const char* line;
  } cases[] = {{0, "麦克风捕获已启动 (设备: 0)"}, {std::nullopt, "麦克风捕获已启动 (设备: 默认)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    auto cap = front();
    cap->start(c.device);
    EXPECT_TRUE(cap->is_running());
    // This line comes from the reader thread and may appear after start has returned, so it is
    // waited for rather than checked at once.
    ASSERT_TRUE(eventually([&] { return log.contains("Recording started."); }));
    EXPECT_TRUE(log.contains(c.line));
    cap->close();
  }
  // Stream numbers count over the life of the port, not per front, and the streams stay readable
  // after their fronts are closed. Stream 0 belongs to the first case and stream 1 to the second.
  auto p0 = port->stream(0)->params();
  EXPECT_EQ(p0.device, 0);
  EXPECT_EQ(p0.channels, 1);
  EXPECT_EQ(p0.rate, 16000.0);
  EXPECT_EQ(p0.format, SampleFormat::kInt16);
  EXPECT_EQ(p0.frames_per_buffer, 512u);
  // A missing device index is passed through as missing; it is not turned into the index of the
  // default device.
  EXPECT_FALSE(port->stream(1)->params().device);
}

TEST_F(MicfeedTest, DeliversWhatTheStreamReadsInOrder) {
  // A spoken phrase at 16 kHz mono, cut into 512-frame reads as a device would deliver it.
  testing::TempDir dir;
  testing::make_speech_wav(dir / "hello.wav", "hello from the microphone", 16000, 1);
  auto wav = testing::read_wav16(dir / "hello.wav");
  // With idle silence off, the stream yields just what is fed. Silent blocks would otherwise slip
  // in between the spoken ones and break the comparison by position.
  port->st->idle_silence = false;
  auto cap = front();
  cap->start();
  auto stream = port->stream(0);
  std::vector<std::string> blocks;
  // The condition drops a tail shorter than 512 samples. With 1300 samples, for example, blocks
  // start at 0 and 512, and the last 276 samples are not fed.
  for (size_t i = 0; i + 512 <= wav.samples.size(); i += 512) {
    blocks.push_back(bytes_of({wav.samples.begin() + i, wav.samples.begin() + i + 512}));
    stream->feed(blocks.back());
  }
  // Guards against a recording so short that the order check would prove little: at least 21
  // blocks are needed, which is 10752 samples or about 0.67 seconds.
  ASSERT_GT(blocks.size(), 20u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The time limit turns a lost block into a failed assertion instead of a test that hangs.
    auto chunk = cap->read_chunk(true, 2.0);
    ASSERT_TRUE(chunk) << i;
    ASSERT_EQ(chunk->size(), 1024u);
    ASSERT_EQ(*chunk, blocks[i]) << i;
  }
  stream->idle_silence(std::chrono::milliseconds(5));  // the device goes on, so stop is prompt
  cap->close();
}

TEST_F(MicfeedTest, SecondStartOnlyWarns) {
  auto cap = front();
  cap->start(0);
  ASSERT_TRUE(eventually([&] { return log.contains("Recording started."); }));  // the read thread's own line
  // Cleared after the reader's line has arrived. If that line came later, it would join the
  // warning and break the exact comparison below.
  log.clear();
  cap->start(2);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"音频捕获已在运行中"});
  EXPECT_EQ(port->stream(1), nullptr);  // no second stream
  cap->close();
}

// Of the three stops, the first comes before any run and the last after the run has ended. The
// middle one alone reaches the stream, hence one stop and one close.
TEST_F(MicfeedTest, StopWhenIdleDoesNothing) {
  auto cap = front();
  cap->stop();
  cap->start();
  cap->stop();
  log.clear();
  cap->stop();
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(port->stream(0)->stops(), 1);
  EXPECT_EQ(port->stream(0)->closes(), 1);
  cap->close();
}

TEST_F(MicfeedTest, UnknownSourceTypesTakeTheMicrophonePath) {
  // The type is matched exactly and by case, so "LOOPBACK" is not "loopback". Anything unmatched,
  // the empty text included, falls back to the microphone instead of raising an error.
  for (const std::string type : {"Microphone", "", "speaker", "LOOPBACK"}) {
    SCOPED_TRACE(type);
    // Streams of earlier rounds stay in the port's list, so each round compares with the count it
    // found.
    size_t before = port->st->streams.size();
    auto cap = front(type);
    cap->start();
    EXPECT_EQ(port->st->streams.size(), before + 1);
    EXPECT_TRUE(made_loopback.empty());
    EXPECT_TRUE(made_screen.empty());
    EXPECT_EQ(&cap->audio_queue(), &cap->audio_queue());
    cap->close();
  }
}

TEST_F(MicfeedTest, ReadChunkWaits) {
  // The front is never started, so no chunk can arrive and each read ends by its own rule.
  auto cap = front();
  auto t0 = Clock::now();
  EXPECT_FALSE(cap->read_chunk(false));
  // Without waiting: a read that waited would wait for ever, nothing comes.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  t0 = Clock::now();
  EXPECT_FALSE(cap->read_chunk(true, 0.5));
  auto waited = Clock::now() - t0;
  // The lower bound allows 50 ms for timer inaccuracy; the wide upper bound tolerates a busy
  // machine while still ruling out an unlimited wait.
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  cap->close();
}

TEST_F(MicfeedTest, LeftoverChunksAreReadableAfterStopButNotDeliveredToTheNextRun) {
  port->st->idle_silence = false;
  auto cap = front();
  cap->start();
  port->stream(0)->feed(std::string(1024, 'a'));
  port->stream(0)->feed(std::string(1024, 'b'));
  // Both blocks must be in the queue before the stop, since the reader may leave without taking a
  // block that is still waiting in the stream.
  ASSERT_TRUE(eventually([&] { return cap->audio_queue().size() == 2; }));
  // The reader is now waiting in a read that nothing would answer. Turning silence on lets that
  // read return, so the stop does not run into its two-second limit.
  port->stream(0)->idle_silence(std::chrono::milliseconds(5));
  cap->stop();
  // Still there after the stop (with perhaps one block read while stopping).
  EXPECT_EQ(*cap->read_chunk(false), std::string(1024, 'a'));
  EXPECT_GE(cap->audio_queue().size(), 1u);

  cap->start();
  port->stream(1)->feed(std::string(1024, 'n'));
  auto first = cap->read_chunk(true, 2.0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::string(1024, 'n'));  // the earlier run's chunk 'b' is gone
  port->stream(1)->idle_silence(std::chrono::milliseconds(5));
  cap->close();
  // No warning means that both the stop and the close found the reader gone in time.
  EXPECT_TRUE(log.messages_at(LogLevel::kWarning).empty());
}

TEST_F(MicfeedTest, FailedStartIsLoggedRaisedAndLeavesTheFrontStartable) {
  auto cap = front();
  try {
    // No device has index 42, so opening the stream fails. The front logs the error and also
    // throws it on, and must come out of the attempt with no stream and not running.
    cap->start(42);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "[Errno -9996] Invalid device");
  }
  EXPECT_EQ(log.messages_at(LogLevel::kError),
            std::vector<std::string>{"启动麦克风捕获失败: [Errno -9996] Invalid device"});
  EXPECT_FALSE(cap->is_running());
  EXPECT_FALSE(cap->holds_stream());
  // A stop after a failed start has nothing to undo and must not get in the way of the next start.
  cap->stop();
  cap->start(usb);
  EXPECT_TRUE(cap->is_running());
  cap->close();
}

TEST_F(MicfeedTest, ReadErrorEndsTheLoopUntilStop) {
  port->st->idle_silence = false;
  auto cap = front();
  cap->start();
  EXPECT_EQ(cap->read_failure(), std::nullopt);
  port->stream(0)->feed_error("[Errno -9981] Input overflowed badly");
  ASSERT_TRUE(eventually([&] { return log.contains("Recording stopped."); }));
  EXPECT_TRUE(log.contains("Error reading audio stream: [Errno -9981] Input overflowed badly"));
  // The reader ending by itself does not end the run. The front stays running until stop is
  // called, which is why the start below is refused with the usual warning.
  EXPECT_TRUE(cap->is_running());
  // The owner learns why no more chunks come.
  EXPECT_EQ(cap->read_failure(), "[Errno -9981] Input overflowed badly");
  log.clear();
  cap->start();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"音频捕获已在运行中"});
  cap->stop();
  EXPECT_TRUE(log.contains("音频捕获已停止"));
  // The stream is closed by stop even though the reader had already left its loop.
  EXPECT_EQ(port->stream(0)->closes(), 1);
  cap->start();
  EXPECT_TRUE(cap->is_running());
  EXPECT_NE(port->stream(1), nullptr);
  EXPECT_EQ(cap->read_failure(), std::nullopt);  // a new run reads afresh
  cap->close();
}

TEST_F(MicfeedTest, StopLetsTheReaderLeaveBeforeStoppingAndClosingTheStream) {
  auto cap = front();
  cap->start();
  auto stream = port->stream(0);
  ASSERT_TRUE(eventually([&] { return cap->audio_queue().size() >= 3; }));
  for (int round = 0; round < 20; ++round) {
    // Many stops land while the reader waits inside a read.
    cap->stop();
    EXPECT_FALSE(stream->stopped_during_read());
    EXPECT_FALSE(stream->closed_during_read());
    EXPECT_EQ(stream->stops(), 1);
    EXPECT_EQ(stream->closes(), 1);
    // The reader has left by the time stop returns, so this size must hold. The short sleep gives
    // a stray reader time to add a chunk and be noticed.
    size_t after_stop = cap->audio_queue().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(cap->audio_queue().size(), after_stop);  // nothing more comes
    cap->start();
    // Stream 0 was opened before the loop, so round 0 continues with stream 1, and so on up to
    // stream 20, which the final close ends.
    stream = port->stream(static_cast<size_t>(round + 1));
    // Waiting for the first read makes sure that the next stop meets a reader at work rather than
    // a thread that has not begun.
    ASSERT_TRUE(eventually([&] { return stream->reads() >= 1; }));
  }
  cap->close();
  EXPECT_EQ(log.messages_at(LogLevel::kWarning).size(), 0u);
}

TEST_F(MicfeedTest, StopErrorsAreWarningsAndStopCompletes) {
  auto cap = front();
  cap->start();
  // Both steps are made to fail to show that they are independent: the error from stopping the
  // stream does not prevent the close, and neither error reaches the caller.
  port->stream(0)->fail_stop("stop broke");
  port->stream(0)->fail_close("close broke");
  cap->stop();
  EXPECT_EQ(log.messages_at(LogLevel::kWarning),
            (std::vector<std::string>{"stop_stream 时出错（可忽略）: stop broke", "关闭 stream 时出错（可忽略）: close broke"}));
  EXPECT_TRUE(log.contains("音频捕获已停止"));
  EXPECT_FALSE(cap->holds_stream());
  EXPECT_FALSE(cap->is_running());
  cap->close();
}

TEST_F(MicfeedTest, ReaderStuckInAReadIsLeftAfterTwoSecondsAndReleasesEverythingLater) {
  port->st->idle_silence = false;
  auto cap = front();
  cap->start();
  auto stream = port->stream(0);
  stream->feed_hang();
  // The stop must come while the reader is inside the hanging read; an earlier stop could let it
  // leave normally, and nothing would be tested.
  ASSERT_TRUE(stream->wait_hanging(std::chrono::milliseconds(2000)));
  auto t0 = Clock::now();
  cap->stop();
  auto waited = Clock::now() - t0;
  // The front waits two seconds for the reader. The bounds allow 100 ms below that and 1.5 seconds
  // above it for scheduling.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(3500));
  EXPECT_EQ(log.messages_at(LogLevel::kWarning), std::vector<std::string>{"录制线程未能在 2 秒内退出"});
  EXPECT_TRUE(log.contains("音频捕获已停止"));
  EXPECT_FALSE(cap->holds_stream());
  EXPECT_EQ(stream->stops(), 0);  // not under the pending read
  EXPECT_EQ(stream->closes(), 0);
  cap->close();
  EXPECT_EQ(port->terminates(), 0);  // PortAudio stays while the read may run
  // The front is destroyed while its reader is still in the read. Whatever the reader uses
  // afterwards, the stream and PortAudio included, must therefore be shared with it and not belong
  // to the front alone.
  cap.reset();
  stream->release();
  // Once the read returns, the reader left behind does the cleanup that stop and close had put
  // off: it closes the stream and then PortAudio can be terminated.
  ASSERT_TRUE(eventually([&] { return stream->closes() == 1 && port->terminates() == 1; }));
  EXPECT_FALSE(stream->closed_during_read());
  EXPECT_TRUE(log.contains("Recording stopped."));
}

TEST_F(MicfeedTest, AReaderLeftBehindFeedsNothingIntoTheNextRun) {
  port->st->idle_silence = false;
  auto cap = front();
  cap->start();
  auto stream = port->stream(0);
  stream->feed_hang();
  ASSERT_TRUE(stream->wait_hanging(std::chrono::milliseconds(2000)));
  cap->stop();
  ASSERT_TRUE(log.contains("录制线程未能在 2 秒内退出"));
  cap->start();
  auto next = port->stream(1);
  ASSERT_TRUE(next);
  stream->release();  // the old read returns a block of silence during the new run
  // The old stream's close marks the end of the old reader. If its late block were going to reach
  // the front's queue, it would be there by now, so the empty read that follows is conclusive.
  ASSERT_TRUE(eventually([&] { return stream->closes() == 1; }));
  EXPECT_FALSE(cap->read_chunk(true, 0.1));
  next->feed(std::string(1024, 'n'));
  auto chunk = cap->read_chunk(true, 2.0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, std::string(1024, 'n'));
  next->idle_silence(std::chrono::milliseconds(5));
  cap->close();
  EXPECT_EQ(port->terminates(), 1);
}

TEST_F(MicfeedTest, CloseStopsAndTerminates) {
  {
    auto cap = front();
    // Closing a front that never ran terminates PortAudio but logs no stop line, since there was
    // no run to end.
    cap->close();
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(port->terminates(), 1);
  }
  auto cap = front();
  cap->start();
  log.clear();
  cap->close();
  EXPECT_TRUE(log.contains("音频捕获已停止"));
  // The port is shared by both fronts in this test, so its count has reached two.
  EXPECT_EQ(port->terminates(), 2);
}

TEST_F(MicfeedTest, DestructorClosesAFrontNobodyClosed) {
  {
    auto cap = front();
    cap->start();
  }
  EXPECT_EQ(port->terminates(), 1);
  EXPECT_EQ(port->stream(0)->closes(), 1);
}

// The constructor itself starts PortAudio, so the error leaves front() directly and there is no
// half-built object to close.
TEST_F(MicfeedTest, ConstructionFailsWhenPortAudioCannotStart) {
  port->st->open_error = "[Errno -9999] Unanticipated host error";
  EXPECT_THROW(front(), RuntimeError);
}

// ---- Loopback and system-audio sources through the front -------------------

TEST_F(MicfeedTest, LoopbackRunThroughTheFront) {
  struct Case {
    std::optional<int> device;
    const char* line;
  } cases[] = {{0, "系统内录捕获已启动 (设备: 0)"}, {std::nullopt, "系统内录捕获已启动 (设备: 默认)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    made_loopback.clear();
    log.clear();
    auto cap = front("loopback");
    EXPECT_EQ(&cap->audio_queue(), &cap->audio_queue());
    // Remembers the front's own queue. During a run audio_queue refers to the source's queue
    // instead, so a reference taken before start does not see the run's chunks.
    AudioQueue* own = &cap->audio_queue();
    cap->start(c.device);
    ASSERT_EQ(made_loopback.size(), 1u);
    auto src = made_loopback[0].source;
    EXPECT_EQ(made_loopback[0].channels, 1);  // the front's channels, not the source's default 2
    EXPECT_EQ(made_loopback[0].rate, 16000);
    EXPECT_EQ(made_loopback[0].chunk_size, 512);
    EXPECT_EQ(src->started_with, c.device);
    // The whole log is this one line. A source delivers into its own queue, so the front starts no
    // reader thread and "Recording started." does not appear.
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
    EXPECT_EQ(&cap->audio_queue(), &src->queue);
    src->queue.put("chunk-1");
    src->queue.put("chunk-2");
    EXPECT_EQ(*cap->read_chunk(true, 1.0), "chunk-1");
    cap->stop();
    EXPECT_EQ(src->stops, 1);
    EXPECT_EQ(src->closes, 0);
    EXPECT_FALSE(cap->holds_loopback_source());
    // Back on the front's own empty queue: the dropped source's chunk is not delivered.
    EXPECT_EQ(&cap->audio_queue(), own);
    EXPECT_FALSE(cap->read_chunk(true, 0.05));
    cap->close();
  }
}

TEST_F(MicfeedTest, FailedLoopbackStartLeavesTheSourceHeldUntilClose) {
  next_loopback_error = "当前平台 (linux) 不支持内录功能。\nmacOS 需要安装 BlackHole: brew install blackhole-2ch";
  auto cap = front("loopback");
  try {
    cap->start();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.what(), next_loopback_error);
  }
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(cap->is_running());
  // The source was stored before its start failed, and the front keeps it until the next start or
  // close releases it. Since the front is not running, the stop in between leaves it alone.
  EXPECT_TRUE(cap->holds_loopback_source());
  cap->stop();
  EXPECT_TRUE(log.messages().empty());
  // A new start replaces the held object, releasing the old one.
  EXPECT_THROW(cap->start(), RuntimeError);
  ASSERT_EQ(made_loopback.size(), 2u);
  EXPECT_EQ(made_loopback[0].source->closes, 1);
  cap->close();
  EXPECT_EQ(made_loopback[1].source->closes, 1);
  EXPECT_FALSE(cap->holds_loopback_source());
  EXPECT_EQ(port->terminates(), 1);
}

TEST_F(MicfeedTest, RealLoopbackSourceRefusesOnLinux) {
  // make_loopback is left unset, which makes the front build the real source.
  AudioCaptureSeams s;
  s.port = port;  // the front's own PortAudio; the loopback source is the real one
  AudioCapture cap("loopback", SampleFormat::kInt16, 1, 16000, 512, s);
  try {
    cap.start();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "当前平台 (linux) 不支持内录功能。\nmacOS 需要安装 BlackHole: brew install blackhole-2ch");
  }
  EXPECT_FALSE(cap.is_running());
  EXPECT_TRUE(cap.holds_loopback_source());
  // The real source refuses to start here, but asking it for devices gives an empty list instead
  // of an error.
  EXPECT_TRUE(cap.list_loopback_devices().empty());
  cap.close();
  EXPECT_FALSE(cap.holds_loopback_source());
}

TEST_F(MicfeedTest, SourceStopErrorPropagatesAndCloseStillTerminates) {
  {
    auto cap = front("loopback");
    cap->start(1);
    made_loopback[0].source->stop_error = "stop failed";
    log.clear();
    // The error leaves stop before the source is dropped and before the stop line is logged, so
    // the front still holds the source afterwards.
    EXPECT_THROW(cap->stop(), RuntimeError);
    EXPECT_FALSE(log.contains("音频捕获已停止"));
    EXPECT_TRUE(cap->holds_loopback_source());  // not dropped
    // stop_error is still set, yet this close does not throw: the failed stop had already ended
    // the run, so the source is not asked to stop a second time.
    cap->close();
    EXPECT_EQ(made_loopback[0].source->closes, 1);
  }
  // close's own stop fails: the source is still closed and PortAudio terminated.
  auto cap = front("loopback");
  cap->start(1);
  // Index 1, because the source from the block above is still first in the vector.
  made_loopback[1].source->stop_error = "stop failed";
  try {
    cap->close();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "stop failed");
  }
  EXPECT_EQ(made_loopback[1].source->closes, 1);
  // One for each front: an error on the way does not keep PortAudio from being terminated.
  EXPECT_EQ(port->terminates(), 2);
}

TEST_F(MicfeedTest, ScreenCaptureRunThroughTheFront) {
  auto cap = front("screencapture");
  cap->start(7);
  ASSERT_EQ(made_screen.size(), 1u);
  EXPECT_EQ(made_screen[0]->started_with, 7);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"macOS ScreenCaptureKit 内录已启动"});
  made_screen[0]->queue.put("pcm");
  EXPECT_EQ(*cap->read_chunk(), "pcm");
  cap->close();
  EXPECT_EQ(made_screen[0]->stops, 1);
  EXPECT_FALSE(cap->holds_screencapture_source());
}

TEST_F(MicfeedTest, ScreenCaptureProgramFeedsTheFront) {
  // A stand-in capture program: known float32 samples on its standard output,
  // then it waits for its lifeline (standard input) to close.
  testing::TempDir dir;
  // 1024 mono samples make exactly two blocks of 512 frames, which is what the loop below reads.
  std::vector<float> samples(1024);
  // The values scale by 32768: -0.25 becomes -8192 and 0.5 becomes 16384. Both blocks begin at an
  // even sample, 0 and 512, so each starts with the negative value.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2 ? 0.5f : -0.25f);
  std::string raw(samples.size() * 4, '\0');
  std::memcpy(raw.data(), samples.data(), raw.size());
  testing::write_file(dir / "samples.f32", raw);
  testing::write_file(dir / "soundsiphon", "#!/bin/sh\ncat '" + (dir / "samples.f32").string() + "'\ncat > /dev/null\n");
  ASSERT_EQ(::chmod((dir / "soundsiphon").c_str(), 0755), 0);
  // Points the helper lookup at the script. It has to be set before start, which launches the
  // program.
  testing::ScopedEnv env("SONARA_SOUNDSIPHON_PATH", (dir / "soundsiphon").string());

  AudioCaptureSeams s;
  s.port = port;
  AudioCapture cap("screencapture", SampleFormat::kInt16, 1, 16000, 512, s);
  cap.start();
  EXPECT_TRUE(log.contains("macOS ScreenCaptureKit 内录已启动"));
  for (int block = 0; block < 2; ++block) {
    auto chunk = cap.read_chunk(true, 5.0);
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->size(), 1024u);
    int16_t first[2];
    std::memcpy(first, chunk->data(), 4);
    EXPECT_EQ(first[0], -8192);
    EXPECT_EQ(first[1], 16384);
  }
  cap.close();
  EXPECT_FALSE(cap.holds_screencapture_source());
}

}  // namespace
}  // namespace sonara
