// Our thin door to PortAudio: instances, device queries, blocking and callback
// input streams, and the WASAPI loopback extension of the Windows build.
//
//   auto port = sonara::real_paport();
//   auto pa = port->open();                              // Pa_Initialize
//   auto stream = pa->open_blocking_input({std::nullopt, 1, 16000, SampleFormat::kInt16, 512});
//   std::string bytes = stream->read(512);
//   stream->stop(); stream->close(); pa->terminate();   // Pa_Terminate
//
// The capture modules take a PaPort so tests can hand them a fake; only
// program entries and facades pick the real one. PortAudio's own header stays
// in paport.cpp.
//
// Errors: every failing call throws sonara::RuntimeError carrying PortAudio's
// text; a facility that this build cannot load (the WASAPI loopback extension
// outside Windows) throws sonara::MissingFacilityError.
//
// Threads: an instance is used from its owner's thread.
//
// Blocking streams, the one rule every capture module keeps:
//   - one reader thread calls read();
//   - the owner may call stop() from its own thread at any time, also while a
//     read waits: that read then ends with the error "[Errno -9983] Stream is
//     stopped" (this is how a reader whose device may deliver nothing, such
//     as a silent loopback device, is woken);
//   - close() comes after the reader has left; a reader the owner stopped
//     waiting for is left the stream and closes it when its read returns.
// A reader whose device delivers steadily (a microphone) may simply be asked
// to leave and joined before the stream is stopped. The real stream makes
// stop() safe against a waiting read by never waiting inside PortAudio, which
// is not thread-safe.
//
// Callback streams: the handler runs on PortAudio's audio thread. It only
// copies the block into a queue and returns; conversion, logging and anything
// else that may allocate or lock for long happen on the consumer's side. It
// must not throw (the real stream swallows what escapes).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonara {

enum class SampleFormat { kFloat32, kInt32, kInt16, kInt8, kUInt8 };

// Bytes per sample of `format`.
int sample_size(SampleFormat format);

// One PortAudio device as the capture modules see it.
struct PaDeviceRecord {
  int index = -1;  // global PortAudio device index
  std::string name;
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_sample_rate = 0.0;  // Hz, as reported
  int host_api = 0;
};

struct PaStreamParams {
  std::optional<int> device;  // none: PortAudio's default input device
  int channels = 1;
  double rate = 16000.0;  // Hz
  SampleFormat format = SampleFormat::kInt16;
  unsigned long frames_per_buffer = 512;
};

// Status flags of a callback block (PortAudio's paInput*/paOutput* bits).
inline constexpr unsigned long kPaInputUnderflow = 0x1;
inline constexpr unsigned long kPaInputOverflow = 0x2;
inline constexpr unsigned long kPaOutputUnderflow = 0x4;
inline constexpr unsigned long kPaOutputOverflow = 0x8;
inline constexpr unsigned long kPaPrimingOutput = 0x10;

// "input overflow, input underflow" style text of status flags ("" for none).
std::string status_flags_text(unsigned long flags);

// A started blocking input stream.
class PaBlockingStream {
 public:
  virtual ~PaBlockingStream() = default;
  // Waits until `frames` frames are there and returns their bytes
  // (frames × channels × sample size). An input overflow is not an error.
  // A stop() while it waits ends it with the stream's stopped error.
  virtual std::string read(unsigned long frames) = 0;
  // Safe while a read waits (see above).
  virtual void stop() = 0;
  // Releases the stream; later calls do nothing. Never under a pending read.
  virtual void close() = 0;
};

// Called on the audio thread with `frames` interleaved float frames and the
// block's status flags. Copies and returns; must not throw.
using PaBlockHandler = std::function<void(const float* samples, unsigned long frames, unsigned long status_flags)>;

// An opened (not yet started) callback input stream of 32-bit float samples.
class PaCallbackStream {
 public:
  virtual ~PaCallbackStream() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void close() = 0;
};

// One initialised PortAudio. terminate() releases it; later calls do nothing.
class PaInstance {
 public:
  virtual ~PaInstance() = default;
  virtual void terminate() = 0;

  virtual int host_api_device_count(int host_api) = 0;
  // Global device index of the device at `position` in `host_api`'s list.
  virtual int host_api_device_index_to_device_index(int host_api, int position) = 0;
  virtual int device_count() = 0;
  virtual PaDeviceRecord device_info(int device_index) = 0;
  // Default input device, or none when PortAudio has none.
  virtual std::optional<int> default_input_device() = 0;

  // Opens and starts a blocking input stream.
  virtual std::shared_ptr<PaBlockingStream> open_blocking_input(const PaStreamParams& params) = 0;
  // Opens a callback input stream of 32-bit float samples (params.format is ignored).
  virtual std::shared_ptr<PaCallbackStream> open_callback_input(const PaStreamParams& params,
                                                                PaBlockHandler handler) = 0;

  // WASAPI loopback extension (instances from PaPort::open_wasapi_loopback only).
  // Walks the loopback devices in the extension's order; a failure part-way
  // throws after the devices already visited.
  virtual void for_each_loopback_device(const std::function<void(const PaDeviceRecord&)>& visit) = 0;
  // The default WASAPI loopback device, or none when there is none.
  virtual std::optional<PaDeviceRecord> default_wasapi_loopback_device() = 0;

  // Plays mono float samples in [-1, 1] at `rate` Hz on the default output
  // device and returns once they have been played. RuntimeError when there is
  // no output device or the stream fails; an instance without output support
  // throws MissingFacilityError.
  virtual void play_output(const std::vector<float>& samples, double rate);
};

class PaPort {
 public:
  virtual ~PaPort() = default;
  // A new initialised instance (Pa_Initialize).
  virtual std::shared_ptr<PaInstance> open() = 0;
  // An instance of the PortAudio build with the WASAPI loopback extension;
  // MissingFacilityError when this build has none.
  virtual std::shared_ptr<PaInstance> open_wasapi_loopback() = 0;
  // Name used in log lines ("PortAudio").
  virtual std::string library_name() const { return "PortAudio"; }
};

// The PortAudio linked into this program.
std::shared_ptr<PaPort> real_paport();

}  // namespace sonara
