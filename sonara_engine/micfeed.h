// The capture front: one door through which the engine gets sound, whatever
// the source (a microphone, a loopback device, the system's audio output
// through the capture program). Every source delivers AudioChunks of 16-bit
// PCM on a queue (16 kHz mono with the defaults).
//
//   sonara::AudioCapture cap("microphone");     // initialises PortAudio
//   cap.start();                                // default input device
//   while (auto chunk = cap.read_chunk(true, 0.5)) { ... }
//   cap.stop();
//   cap.close();                                // terminates PortAudio
//
// The loopback and system-audio sources are created only when a start (or a
// loopback listing) needs them. PortAudio and both sources can be injected
// (AudioCaptureSeams) so tests run every path with fakes.
//
// Threads: construction, start, stop, close and the listings from one
// controlling thread at a time; read_chunk from any thread, also while the
// source runs. The microphone source reads on its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "common/blockingqueue.h"
#include "common/jsonio.h"
#include "common/ownedthread.h"
#include "sonara_engine/paport.h"

namespace sonara {

// "microphone", "loopback" or "screencapture". Compared exactly; any other
// word takes the microphone path.
using AudioSourceType = std::string;

// Bytes of signed 16-bit little-endian PCM frames (interleaved when there is
// more than one channel); a whole number of frames, length varies by source.
using AudioChunk = std::string;

// Unbounded FIFO of chunks; safe between one producer and any consumers.
using AudioQueue = BlockingQueue<AudioChunk>;

// A device record: "index", "name", "channels", "rate", and "is_loopback" in
// listings or "is_default" in default-device answers, in that key order.
using AudioDeviceInfo = Json;

// What the front needs of a loopback or system-audio source object.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual void start(std::optional<int> device_index) = 0;
  virtual void stop() = 0;
  // Releases the source after a failed start (the system-audio source, which
  // has no close of its own, stops).
  virtual void close() = 0;
  virtual std::optional<AudioChunk> read_chunk(bool block, std::optional<double> timeout) = 0;
  virtual AudioQueue& audio_queue() = 0;
  // Loopback sources list their devices; others have none.
  virtual std::vector<AudioDeviceInfo> list_devices() { return {}; }
};

struct AudioCaptureSeams {
  std::shared_ptr<PaPort> port;  // null: the real PortAudio
  // The loopback source for a run (chunk_size given) or for a listing
  // (chunk_size none: the source's own default). Null: LoopbackCapture.
  std::function<std::shared_ptr<CaptureSource>(int channels, int rate, std::optional<int> chunk_size)> make_loopback;
  // The system-audio source. Null: ScreenCaptureAudioSource.
  std::function<std::shared_ptr<CaptureSource>()> make_screencapture;
};

// Runs `fn` and then closes `obj`, also when `fn` fails: then the error of
// `fn` is the one raised, and one from closing is dropped.
template <typename Closable, typename Fn>
auto call_then_close(Closable& obj, Fn&& fn) -> decltype(fn()) {
  struct CloseOnError {
    Closable& obj;
    bool armed = true;
    ~CloseOnError() {
      if (!armed) return;
      try {
        obj.close();
      } catch (...) {
      }
    }
  } guard{obj};
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
    guard.armed = false;
    obj.close();
  } else {
    auto out = fn();
    guard.armed = false;
    obj.close();
    return out;
  }
}

class AudioCapture {
 public:
  // Initialises PortAudio (its error propagates); opens no device.
  explicit AudioCapture(AudioSourceType source_type = "microphone", SampleFormat format = SampleFormat::kInt16,
                        int channels = 1, int rate = 16000, int chunk_size = 512, AudioCaptureSeams seams = {});
  // Closes the front if close() was not called; never throws.
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  const AudioSourceType& source_type() const { return source_type_; }
  SampleFormat format() const { return format_; }
  int channels() const { return channels_; }
  int rate() const { return rate_; }
  int chunk_size() const { return chunk_size_; }
  bool is_running() const { return is_running_.load(); }

  // The queue the current source fills: the held loopback or system-audio
  // source's queue for those kinds, else the front's own. The reference is
  // valid while that source is held.
  AudioQueue& audio_queue();

  // Input devices of PortAudio's first host API. "index" is the global
  // PortAudio device index, the one start() opens. `include_loopback` is
  // accepted and not consulted.
  std::vector<AudioDeviceInfo> list_devices(bool include_loopback = false);
  // The loopback listing of a temporary loopback source made with this
  // front's channels and rate.
  std::vector<AudioDeviceInfo> list_loopback_devices();
  // The default input device with "is_default", or none (no default device;
  // other failures are logged).
  std::optional<AudioDeviceInfo> get_default_microphone_device();

  // Starts the source on `device_index` (none: its default device). A
  // running front only logs a warning. Raises what the source's start raises.
  void start(std::optional<int> device_index = std::nullopt);
  // Idempotent; waits at most 2 s for the microphone read thread.
  void stop();
  // The next chunk, or none when nothing came: block=false does not wait;
  // timeout is the longest wait in seconds (none: no limit).
  std::optional<AudioChunk> read_chunk(bool block = true, std::optional<double> timeout = std::nullopt);
  // The read error that ended the microphone read thread of the current run
  // (the run delivers no more chunks), or none while it reads.
  std::optional<std::string> read_failure() const;
  // stop, release any source still held, terminate PortAudio. PortAudio is
  // terminated even when stop fails; stop's error is raised afterwards.
  void close();

  // For tests and diagnostics.
  bool holds_loopback_source() const;
  bool holds_screencapture_source() const;
  bool holds_stream() const { return stream != nullptr; }

  struct MicRun;  // what one run of the read thread holds

  // Set once by a read thread whose read failed; read by the controlling thread.
  class ReadFailure {
   public:
    void set(std::string text) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!text_) text_ = std::move(text);
    }
    std::optional<std::string> get() const {
      std::lock_guard<std::mutex> lock(mu_);
      return text_;
    }

   private:
    mutable std::mutex mu_;
    std::optional<std::string> text_;  // guarded by mu_
  };

 private:
  void _start_microphone(std::optional<int> device_index);
  void _start_loopback(std::optional<int> device_index);
  void _start_screencapture(std::optional<int> device_index);
  void microphone_teardown();
  // Closes what `slot` holds (left by a failed start), holds a new source
  // from `make` at once and starts it.
  void start_source(std::shared_ptr<CaptureSource>& slot,
                    const std::function<std::shared_ptr<CaptureSource>()>& make, std::optional<int> device_index);
  // Stops the source in `slot`, then drops it (not when its stop fails).
  void stop_source(std::shared_ptr<CaptureSource>& slot);
  std::shared_ptr<CaptureSource> held_source() const;

  const AudioSourceType source_type_;
  const SampleFormat format_;
  const int channels_;
  const int rate_;
  const int chunk_size_;
  AudioCaptureSeams seams_;

  std::shared_ptr<PaInstance> p;                 // PortAudio, from construction to close
  std::shared_ptr<PaBlockingStream> stream;      // the microphone stream while it runs
  std::atomic<bool> is_running_{false};
  std::shared_ptr<AudioQueue> _audio_queue;      // the microphone queue (shared with the read thread)
  std::shared_ptr<ReadFailure> read_failure_;    // the current microphone run's (shared with its thread)
  OwnedThread thread;                            // the microphone read thread (2 s join)
  mutable std::mutex sources_mu_;                // guards the two source pointers against read_chunk
  std::shared_ptr<CaptureSource> _echograb;      // guarded by sources_mu_
  std::shared_ptr<CaptureSource> _screencapture_source;  // guarded by sources_mu_
  bool closed_ = false;
};

// The default microphone through a temporary front (closed on every way out).
std::optional<AudioDeviceInfo> get_default_microphone_device_info(std::shared_ptr<PaPort> port = nullptr);

// The microphone diagnostic: "Available devices:", one "ID: {index}, Name:
// {name}" line per device, then the default microphone.
void print_microphone_diagnostic(std::ostream& out, std::shared_ptr<PaPort> port = nullptr);

}  // namespace sonara
