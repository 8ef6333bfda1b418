// The capture source on Linux: the monitor of the default sink (what the
// computer plays) through libpulse, recorded as float32 little-endian mono 16 kHz,
// so the server does the format conversion and the program writes samples as
// they arrive.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "capturesource.h"

namespace soundsiphon {
namespace {

// 256 samples (16 ms) per fragment: the latency the source adds.
constexpr uint32_t kFragmentBytes = 256 * 4;

class PulseCapture : public CaptureSource {
 public:
  ~PulseCapture() override = default;  // never released: the process ends around it

  void start(CaptureSink& sink) override {
    sink_ = &sink;
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) throw StartFailure("cannot create the PulseAudio main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "soundsiphon");
    if (!context_) throw StartFailure("cannot create the PulseAudio context");
    pa_context_set_state_callback(context_, &PulseCapture::on_context_state, this);
    // No server running means no system audio to capture: never spawn one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      throw StartFailure(pa_strerror(pa_context_errno(context_)));
    }
    Locked lock(mainloop_);
    if (pa_threaded_mainloop_start(mainloop_) < 0) throw StartFailure("cannot start the PulseAudio main loop");
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) throw StartFailure(pa_strerror(pa_context_errno(context_)));
      pa_threaded_mainloop_wait(mainloop_);
    }

    const pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, 16000, 1};
    stream_ = pa_stream_new(context_, "system audio", &spec, nullptr);
    if (!stream_) throw StartFailure(pa_strerror(pa_context_errno(context_)));
    pa_stream_set_state_callback(stream_, &PulseCapture::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      throw StartFailure(pa_strerror(pa_context_errno(context_)));
    }
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) throw StartFailure(pa_strerror(pa_context_errno(context_)));
      pa_threaded_mainloop_wait(mainloop_);
    }
    started_.store(true);
  }

  [[noreturn]] void run_main_loop() override {
    for (;;) ::pause();  // the main loop runs on libpulse's own thread
  }

 private:
  struct Locked {
    explicit Locked(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~Locked() { pa_threaded_mainloop_unlock(m_); }
    pa_threaded_mainloop* m_;
  };

  // Called by libpulse on its main-loop thread: nothing may be thrown from here.
  static void on_context_state(pa_context* c, void* self_ptr) noexcept {
    auto* self = static_cast<PulseCapture*>(self_ptr);
    if (self->started_.load() && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
      self->sink_->on_error(pa_strerror(pa_context_errno(c)));
    }
    pa_threaded_mainloop_signal(self->mainloop_, 0);
  }

  static void on_stream_state(pa_stream* s, void* self_ptr) noexcept {
    auto* self = static_cast<PulseCapture*>(self_ptr);
    if (self->started_.load() && !PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      self->sink_->on_error(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    }
    pa_threaded_mainloop_signal(self->mainloop_, 0);
  }

  static void on_read(pa_stream* s, size_t /*nbytes*/, void* self_ptr) noexcept {
    auto* self = static_cast<PulseCapture*>(self_ptr);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        self->sink_->on_error(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
      }
      if (bytes == 0) return;  // nothing buffered after all
      // A hole (data null) is audio the server never had: there is nothing to write.
      if (data) self->sink_->on_samples(data, bytes);
      pa_stream_drop(s);
    }
  }

  CaptureSink* sink_ = nullptr;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> started_{false};
};

}  // namespace

std::unique_ptr<CaptureSource> make_capture_source() { return std::make_unique<PulseCapture>(); }

}  // namespace soundsiphon
