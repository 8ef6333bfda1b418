#include "sonara_engine/paport.h"

#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "common/errors.h"

namespace sonara {

namespace {

// "[Errno -9996] Invalid device": PortAudio's code and text, as callers show them.
[[noreturn]] void throw_pa(PaError err) {
  throw RuntimeError("[Errno " + std::to_string(err) + "] " + Pa_GetErrorText(err));
}

void check(PaError err) {
  if (err != paNoError) throw_pa(err);
}

PaSampleFormat to_pa(SampleFormat f) {
  switch (f) {
    case SampleFormat::kFloat32: return paFloat32;
    case SampleFormat::kInt32: return paInt32;
    case SampleFormat::kInt16: return paInt16;
    case SampleFormat::kInt8: return paInt8;
    case SampleFormat::kUInt8: return paUInt8;
  }
  return paInt16;
}

PaStreamParameters input_parameters(const PaStreamParams& params, SampleFormat format) {
  PaStreamParameters in{};
  in.device = params.device ? *params.device : Pa_GetDefaultInputDevice();
  if (in.device == paNoDevice) throw RuntimeError("[Errno " + std::to_string(paInvalidDevice) + "] No default input device available");
  const ::PaDeviceInfo* info = Pa_GetDeviceInfo(in.device);
  if (!info) throw_pa(paInvalidDevice);
  in.channelCount = params.channels;
  in.sampleFormat = to_pa(format);
  // The high latency gives the reader room on a busy machine; overflows are
  // accepted anyway.
  in.suggestedLatency = info->defaultHighInputLatency;
  in.hostApiSpecificStreamInfo = nullptr;
  return in;
}

// Stopping a stopped stream is not an error; a released stream cannot be stopped.
void stop_stream(PaStream* s) {
  if (!s) throw_pa(paBadStreamPtr);
  if (Pa_IsStreamStopped(s) == 1) return;
  check(Pa_StopStream(s));
}

// Releases `s` once; later calls do nothing.
void close_stream(PaStream*& s) {
  if (!s) return;
  PaStream* held = std::exchange(s, nullptr);
  check(Pa_CloseStream(held));
}

// A blocking stream that keeps the rule of paport.h with a PortAudio that is
// not thread-safe: every PortAudio call on the stream runs under one lock,
// and a read never waits inside PortAudio. It takes what is available and
// sleeps a fraction of a block between looks, so stop() and close() from the
// owner's thread get the lock within one such look and a waiting read then
// ends with PortAudio's own "stopped" error.
class RealBlockingStream : public PaBlockingStream {
 public:
  RealBlockingStream(PaStream* s, int frame_bytes, double rate, unsigned long frames_per_buffer)
      : stream_(s), frame_bytes_(frame_bytes) {
    const double block_s = rate > 0 ? static_cast<double>(frames_per_buffer) / rate : 0.032;
    poll_ = std::chrono::microseconds(std::clamp(static_cast<long long>(block_s * 1e6 / 4), 1000LL, 20000LL));
  }
  ~RealBlockingStream() override {
    if (stream_) Pa_CloseStream(stream_);
  }

  std::string read(unsigned long frames) override {
    std::string out(frames * static_cast<size_t>(frame_bytes_), '\0');
    unsigned long got = 0;
    while (got < frames) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!stream_) throw_pa(paBadStreamPtr);
        if (stopped_) throw_pa(paStreamIsStopped);
        const long avail = Pa_GetStreamReadAvailable(stream_);
        if (avail < 0) throw_pa(static_cast<PaError>(avail));
        if (avail > 0) {
          const unsigned long n = std::min(static_cast<unsigned long>(avail), frames - got);
          PaError err = Pa_ReadStream(stream_, out.data() + static_cast<size_t>(got) * frame_bytes_, n);
          if (err != paNoError && err != paInputOverflowed) throw_pa(err);
          got += n;
          continue;
        }
      }
      std::this_thread::sleep_for(poll_);
    }
    return out;
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    stop_stream(stream_);
  }
  void close() override {
    std::lock_guard<std::mutex> lock(mu_);
    close_stream(stream_);
  }

 private:
  std::mutex mu_;  // serialises the PortAudio calls below
  PaStream* stream_;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  const int frame_bytes_;
  std::chrono::microseconds poll_;
};

class RealCallbackStream : public PaCallbackStream {
 public:
  explicit RealCallbackStream(PaBlockHandler handler) : handler_(std::move(handler)) {}
  ~RealCallbackStream() override {
    if (stream_) Pa_CloseStream(stream_);
  }

  void open(const PaStreamParams& params) {
    PaStreamParameters in = input_parameters(params, SampleFormat::kFloat32);
    check(Pa_OpenStream(&stream_, &in, nullptr, params.rate, params.frames_per_buffer, paNoFlag, &RealCallbackStream::on_block,
                        this));
  }

  void start() override {
    if (!stream_) throw_pa(paBadStreamPtr);
    check(Pa_StartStream(stream_));
  }
  void stop() override { stop_stream(stream_); }
  void close() override { close_stream(stream_); }

 private:
  static int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags flags, void* user) {
    try {
      auto* self = static_cast<RealCallbackStream*>(user);
      if (input) self->handler_(static_cast<const float*>(input), frames, flags);
    } catch (...) {
      // Nothing may unwind through PortAudio's audio thread.
    }
    return paContinue;
  }

  PaBlockHandler handler_;
  PaStream* stream_ = nullptr;
};

// PortAudio probes every ALSA and JACK device it knows at start; on machines
// without sound cards the libraries print dozens of lines to standard error
// for devices that simply are not there. Their error hooks are found in the
// process (PortAudio loaded them) and given handlers that say nothing.
extern "C" void quiet_alsa_error(const char*, int, const char*, int, const char*, ...) {}
extern "C" void quiet_jack_message(const char*) {}

void quiet_audio_library_noise() {
  static std::once_flag once;
  std::call_once(once, [] {
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using AlsaSetter = int (*)(AlsaHandler);
    using JackSetter = void (*)(void (*)(const char*));
    if (auto set = reinterpret_cast<AlsaSetter>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) {
      set(&quiet_alsa_error);
    }
    if (auto set = reinterpret_cast<JackSetter>(dlsym(RTLD_DEFAULT, "jack_set_error_function"))) {
      set(&quiet_jack_message);
    }
    if (auto set = reinterpret_cast<JackSetter>(dlsym(RTLD_DEFAULT, "jack_set_info_function"))) {
      set(&quiet_jack_message);
    }
  });
}

class RealInstance : public PaInstance {
 public:
  RealInstance() {
    quiet_audio_library_noise();
    check(Pa_Initialize());
  }
  ~RealInstance() override { terminate_quietly(); }

  void terminate() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (terminated_) return;
    terminated_ = true;
    check(Pa_Terminate());
  }

  int host_api_device_count(int host_api) override {
    const PaHostApiInfo* info = Pa_GetHostApiInfo(host_api);
    if (!info) throw_pa(paInvalidHostApi);
    return info->deviceCount;
  }

  int host_api_device_index_to_device_index(int host_api, int position) override {
    PaDeviceIndex idx = Pa_HostApiDeviceIndexToDeviceIndex(host_api, position);
    if (idx < 0) throw_pa(idx);
    return idx;
  }

  int device_count() override {
    PaDeviceIndex n = Pa_GetDeviceCount();
    if (n < 0) throw_pa(n);
    return n;
  }

  PaDeviceRecord device_info(int device_index) override {
    const ::PaDeviceInfo* info = device_index >= 0 ? Pa_GetDeviceInfo(device_index) : nullptr;
    if (!info) throw RuntimeError("[Errno " + std::to_string(paInvalidDevice) + "] Invalid device index");
    PaDeviceRecord r;
    r.index = device_index;
    r.name = info->name ? info->name : "";
    r.max_input_channels = info->maxInputChannels;
    r.max_output_channels = info->maxOutputChannels;
    r.default_sample_rate = info->defaultSampleRate;
    r.host_api = info->hostApi;
    return r;
  }

  std::optional<int> default_input_device() override {
    PaDeviceIndex idx = Pa_GetDefaultInputDevice();
    if (idx == paNoDevice) return std::nullopt;
    return idx;
  }

  std::shared_ptr<PaBlockingStream> open_blocking_input(const PaStreamParams& params) override {
    PaStreamParameters in = input_parameters(params, params.format);
    PaStream* s = nullptr;
    check(Pa_OpenStream(&s, &in, nullptr, params.rate, params.frames_per_buffer, paNoFlag, nullptr, nullptr));
    auto stream = std::make_shared<RealBlockingStream>(s, params.channels * sample_size(params.format), params.rate,
                                                       params.frames_per_buffer);
    check(Pa_StartStream(s));
    return stream;
  }

  std::shared_ptr<PaCallbackStream> open_callback_input(const PaStreamParams& params, PaBlockHandler handler) override {
    auto stream = std::make_shared<RealCallbackStream>(std::move(handler));
    stream->open(params);
    return stream;
  }

  void for_each_loopback_device(const std::function<void(const PaDeviceRecord&)>&) override {
    throw MissingFacilityError("PortAudio WASAPI loopback 扩展不可用");
  }
  std::optional<PaDeviceRecord> default_wasapi_loopback_device() override {
    throw MissingFacilityError("PortAudio WASAPI loopback 扩展不可用");
  }

  void play_output(const std::vector<float>& samples, double rate) override {
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    if (device == paNoDevice) throw RuntimeError("没有可用的音频输出设备");
    const ::PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters out{};
    out.device = device;
    out.channelCount = 1;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = info ? info->defaultLowOutputLatency : 0.05;
    PaStream* s = nullptr;
    check(Pa_OpenStream(&s, nullptr, &out, rate, 256, paClipOff, nullptr, nullptr));
    std::unique_ptr<PaStream, void (*)(PaStream*)> held(s, [](PaStream* p) { Pa_CloseStream(p); });
    check(Pa_StartStream(s));
    if (!samples.empty()) {
      const PaError err = Pa_WriteStream(s, samples.data(), static_cast<unsigned long>(samples.size()));
      if (err != paNoError && err != paOutputUnderflowed) check(err);
    }
    check(Pa_StopStream(s));  // returns once the written samples have been played
  }

 private:
  void terminate_quietly() noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (!terminated_) {
      terminated_ = true;
      Pa_Terminate();
    }
  }

  std::mutex mu_;
  bool terminated_ = false;  // guarded by mu_
};

class RealPort : public PaPort {
 public:
  std::shared_ptr<PaInstance> open() override { return std::make_shared<RealInstance>(); }
  std::shared_ptr<PaInstance> open_wasapi_loopback() override {
    // The WASAPI loopback build of PortAudio exists only for Windows; this
    // build links the system's plain PortAudio.
    throw MissingFacilityError("PortAudio WASAPI loopback 扩展不可用");
  }
};

}  // namespace

int sample_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::kFloat32: return 4;
    case SampleFormat::kInt32: return 4;
    case SampleFormat::kInt16: return 2;
    case SampleFormat::kInt8: return 1;
    case SampleFormat::kUInt8: return 1;
  }
  return 2;
}

std::string status_flags_text(unsigned long flags) {
  static const std::pair<unsigned long, const char*> kNames[] = {
      {kPaInputUnderflow, "input underflow"}, {kPaInputOverflow, "input overflow"},
      {kPaOutputUnderflow, "output underflow"}, {kPaOutputOverflow, "output overflow"},
      {kPaPrimingOutput, "priming output"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (flags & bit) {
      if (!out.empty()) out += ", ";
      out += name;
    }
  }
  return out;
}

std::shared_ptr<PaPort> real_paport() {
  static std::shared_ptr<PaPort> port = std::make_shared<RealPort>();
  return port;
}

void PaInstance::play_output(const std::vector<float>&, double) {
  throw MissingFacilityError("音频输出不可用");
}

}  // namespace sonara
