// The one capture interface of the program `soundsiphon`. The program's main
// (soundsiphon.cpp) knows only this; each platform gives one implementation and
// make_capture_source(): ScreenCaptureKit on Apple platforms (sckcapture.mm),
// the default sink's monitor through libpulse elsewhere (pulsecapture.cpp).
//
// Contract of every source: float32 little-endian mono samples at 16 000 Hz,
// handed over exactly as captured (no conversion, no buffering), one buffer at a
// time.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace soundsiphon {

// start() found nothing to capture (on macOS: no display).
class NoCaptureTarget : public std::runtime_error {
 public:
  NoCaptureTarget() : std::runtime_error("no capture target") {}
};

// start() failed; what() is the platform's description of the error.
class StartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a source delivers. Called on a thread of the source's choosing.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // One captured buffer of `bytes` bytes; never called with an empty buffer.
  virtual void on_samples(const void* data, size_t bytes) = 0;
  // Capture stopped with an error after it had started; does not return.
  [[noreturn]] virtual void on_error(const std::string& description) = 0;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Starts capturing into `sink` and returns once capture runs (samples may
  // already flow). Called once, off the main thread. Throws NoCaptureTarget or
  // StartFailure. The sink outlives the source.
  virtual void start(CaptureSink& sink) = 0;
  // Runs the main thread's platform loop; never returns.
  [[noreturn]] virtual void run_main_loop() = 0;
};

std::unique_ptr<CaptureSource> make_capture_source();

}  // namespace soundsiphon
