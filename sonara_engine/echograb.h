// The loopback source: what the computer plays, taken from a loopback input
// device (Windows: a WASAPI loopback device through PortAudio's loopback
// build; macOS: a BlackHole input device through a PortAudio callback
// stream), converted to 16-bit chunks at `rate` on an unbounded queue. Any
// other platform finds no devices and cannot start.
//
//   sonara::LoopbackCapture cap(1, 16000, 512);
//   cap.start();                        // default loopback device
//   while (auto chunk = cap.read_chunk(true, 0.5)) { ... }
//   cap.close();
//
// Construction opens nothing; PortAudio is reached only by the operation that
// needs it. The platform word, the PortAudio port and the availability check
// can be injected (LoopbackSeams) so the Windows and macOS paths run here with
// fakes.
//
// Threads: start/stop/close/listing from one controlling thread; read_chunk
// from any thread. On Windows a read thread produces chunks; on macOS
// PortAudio's audio thread copies each block into a queue and a conversion
// thread turns the blocks into chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/audioconvert.h"
#include "common/ownedthread.h"
#include "common/platform.h"
#include "sonara_engine/micfeed.h"
#include "sonara_engine/paport.h"

namespace sonara {

// Names shown in the resampling log lines.
inline constexpr const char* POLYPHASE_RESAMPLER_MODULE = "sonara_engine.echograb.PolyphaseResampler";
inline constexpr const char* RESAMPLING_LIBRARY = "PolyphaseResampler";
inline constexpr const char* LINEAR_RESAMPLER_ROUTINE = "resample_linear";

// ---- The loopback source ----

struct LoopbackSeams {
  std::optional<Platform> platform;                // none: build_platform()
  std::shared_ptr<PaPort> port;                    // null: the real PortAudio
  std::function<bool()> is_loopback_supported;     // null: the real check
  std::optional<bool> polyphase_available;         // none: available
};

// Conversion settings of the last start (see start()).
struct LoopbackConversion {
  int device_rate = 0;
  int device_channels = 0;
  bool need_resample = false;
  bool need_remix = false;
  int resample_up = 1;
  int resample_down = 1;
  bool use_polyphase_resample = false;
  std::optional<int> macos_device_index;
};

class LoopbackCapture {
 public:
  explicit LoopbackCapture(int channels = 2, int rate = 16000, int chunk_size = 512, LoopbackSeams seams = {});
  // Releases whatever is still held (stop, listing instance); never throws.
  ~LoopbackCapture();
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;

  int channels() const { return channels_; }
  int rate() const { return rate_; }
  int chunk_size() const { return chunk_size_; }
  Platform platform() const { return platform_; }
  bool is_running() const;
  AudioQueue& audio_queue();
  // Conversion settings; meaningful once a start got that far (the Windows
  // factors once the first chunk has been queued).
  LoopbackConversion conversion() const;

  // ---- Discovery ----
  // Device records: index, name, channels, rate (integer), is_loopback.
  std::vector<AudioDeviceInfo> list_devices();
  // The Windows listing instance, opened on first use; MissingFacilityError
  // when the loopback build is absent.
  std::shared_ptr<PaInstance> _get_portaudio();
  std::vector<AudioDeviceInfo> _list_devices_windows();
  std::vector<AudioDeviceInfo> _list_devices_macos();
  // The default loopback device with "is_default", or none. On macOS only a
  // BlackHole device counts: without one the answer is none, so a loopback
  // capture never falls back to a microphone.
  std::optional<AudioDeviceInfo> get_default_loopback_device();
  bool has_listing_instance() const { return p != nullptr; }

  // ---- Capture ----
  // Throws RuntimeError when this platform cannot capture loopback audio, no
  // device is found or the stream cannot be opened.
  void start(std::optional<int> device_index = std::nullopt);
  // Idempotent. Waits at most 2 s for the Windows read thread.
  void stop();
  std::optional<AudioChunk> read_chunk(bool block = true, std::optional<double> timeout = std::nullopt);
  // stop, then release the listing instance; the instance is released even
  // when stop fails (its error is raised afterwards).
  void close();

  struct State;    // shared with the read thread, the block handler and the conversion thread
  struct ReadRun;  // one run of the Windows read thread

 private:
  void _start_windows(std::optional<int> device_index);
  void _start_macos(std::optional<int> device_index);
  void resample_log_macos();

  const int channels_;
  const int rate_;
  const int chunk_size_;
  const Platform platform_;
  std::shared_ptr<PaPort> port_;
  std::function<bool()> supported_;
  bool polyphase_available_;

  std::shared_ptr<State> s_;                 // is_running, audio_queue, _lock, _stream, conversion
  OwnedThread thread;                        // the Windows read thread (2 s join)
  std::shared_ptr<ReadRun> run_;             // the current or last Windows read run
  OwnedThread convert_thread_;               // the macOS conversion thread
  std::shared_ptr<PaInstance> _portaudio;    // Windows capture instance
  std::shared_ptr<PaInstance> p;             // Windows listing instance
  std::shared_ptr<PaInstance> sd_instance_;  // macOS capture instance
};

// A default LoopbackCapture's listing / default device; the object is closed
// on every way out.
std::vector<AudioDeviceInfo> list_loopback_devices(const LoopbackSeams& seams = {});
std::optional<AudioDeviceInfo> get_default_loopback_device_info(const LoopbackSeams& seams = {});

// The loopback diagnostic: platform, support, default device and every
// loopback device, one line each. `supported` answers the support line.
void print_loopback_diagnostic(std::ostream& out, const LoopbackSeams& seams, bool supported);

}  // namespace sonara
