// A scripted capture source for the program's own logic (status lines, exit
// statuses, serial writing), linked with the real soundsiphon main in place of
// the platform's source. FAKE_CAPTURE_MODE picks the script:
//   nodisplay   start finds nothing to capture
//   startfail   start fails with a description
//   error       capture starts, then stops with an error
//   concurrent  four threads deliver 20 buffers of 64 KiB each at once, every
//               buffer filled with its thread's number (1.0 to 4.0)
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capturesource.h"

namespace soundsiphon {
namespace {

class FakeCapture : public CaptureSource {
 public:
  void start(CaptureSink& sink) override {
    const char* m = std::getenv("FAKE_CAPTURE_MODE");
    const std::string mode = m ? m : "";
    if (mode == "nodisplay") throw NoCaptureTarget();
    if (mode == "startfail") throw StartFailure("capture permission refused");
    if (mode == "error") {
      std::thread([&sink] {
        ::usleep(100 * 1000);
        sink.on_error("stream gone");
      }).detach();
    }
    if (mode == "concurrent") {
      for (int k = 1; k <= 4; ++k) {
        std::thread([&sink, k] {
          std::vector<float> buffer(16384, static_cast<float>(k));
          for (int i = 0; i < 20; ++i) sink.on_samples(buffer.data(), buffer.size() * sizeof(float));
        }).detach();
      }
    }
  }
  [[noreturn]] void run_main_loop() override {
    for (;;) ::pause();
  }
};

}  // namespace

std::unique_ptr<CaptureSource> make_capture_source() { return std::make_unique<FakeCapture>(); }

}  // namespace soundsiphon
