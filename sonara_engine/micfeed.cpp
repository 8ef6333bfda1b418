#include "sonara_engine/micfeed.h"

#include <chrono>
#include <utility>

#include "common/errors.h"
#include "common/textform.h"
#include "sonara_engine/echograb.h"
#include "sonara_engine/sckbridge.h"
#include "sonara_engine/utils/log.h"

namespace sonara {

namespace {

std::string device_text(const std::optional<int>& index) { return index ? std::to_string(*index) : "默认"; }

std::optional<std::chrono::duration<double>> wait_of(std::optional<double> timeout) {
  if (!timeout) return std::nullopt;
  return std::chrono::duration<double>(*timeout);
}

// The loopback source behind the front's source interface.
class LoopbackSource : public CaptureSource {
 public:
  LoopbackSource(int channels, int rate, std::optional<int> chunk_size)
      : cap_(channels, rate, chunk_size.value_or(512)) {}
  void start(std::optional<int> device_index) override { cap_.start(device_index); }
  void stop() override { cap_.stop(); }
  void close() override { cap_.close(); }
  std::optional<AudioChunk> read_chunk(bool block, std::optional<double> timeout) override {
    return cap_.read_chunk(block, timeout);
  }
  AudioQueue& audio_queue() override { return cap_.audio_queue(); }
  std::vector<AudioDeviceInfo> list_devices() override { return cap_.list_devices(); }

 private:
  LoopbackCapture cap_;
};

// The system-audio source behind the front's source interface; it has no
// close of its own, so close stops it.
class ScreenCaptureSource : public CaptureSource {
 public:
  void start(std::optional<int> device_index) override { src_.start(device_index); }
  void stop() override { src_.stop(); }
  void close() override { src_.stop(); }
  std::optional<AudioChunk> read_chunk(bool block, std::optional<double> timeout) override {
    return src_.read_chunk(block, timeout);
  }
  AudioQueue& audio_queue() override { return src_.audio_queue(); }

 private:
  ScreenCaptureAudioSource src_;
};

}  // namespace

// What one run of the microphone read thread uses. The thread holds it, so a
// thread the front stops waiting for still has its stream, queue and PortAudio.
struct AudioCapture::MicRun {
  std::shared_ptr<PaBlockingStream> stream;
  std::shared_ptr<AudioQueue> queue;
  std::shared_ptr<PaInstance> instance;
  unsigned long chunk_size = 512;
  std::shared_ptr<ReadFailure> failure;

  static void record_loop(MicRun& run, ThreadControl& ctl) {
    logger().info("Recording started.");
    while (!ctl.stop_requested()) {
      try {
        AudioChunk chunk = run.stream->read(run.chunk_size);
        // A read that stop() gave up waiting for may return during a later
        // run: its audio belongs to no run and is dropped.
        if (ctl.abandoned()) break;
        run.queue->put(std::move(chunk));
      } catch (const std::exception& e) {
        logger().error("Error reading audio stream: %s", e.what());
        run.failure->set(e.what());
        break;
      }
    }
    logger().info("Recording stopped.");
  }

  // The front gave up waiting; no read runs any more, so the stream can go.
  // Dropping the run afterwards releases this run's hold on PortAudio, which
  // terminates if the front was closed meanwhile.
  void release_stream() {
    try {
      stream->stop();
    } catch (...) {
    }
    try {
      stream->close();
    } catch (...) {
    }
  }
};

AudioCapture::AudioCapture(AudioSourceType source_type, SampleFormat format, int channels, int rate, int chunk_size,
                           AudioCaptureSeams seams)
    : source_type_(std::move(source_type)),
      format_(format),
      channels_(channels),
      rate_(rate),
      chunk_size_(chunk_size),
      seams_(std::move(seams)),
      _audio_queue(std::make_shared<AudioQueue>()),
      thread(OwnedThreadOptions{"麦克风录制", &logger(), std::chrono::seconds(2), "录制线程未能在 2 秒内退出"}) {
  if (!seams_.port) seams_.port = real_paport();
  p = seams_.port->open();
}

AudioCapture::~AudioCapture() {
  if (closed_) return;
  try {
    close();
  } catch (...) {
  }
}

std::shared_ptr<CaptureSource> AudioCapture::held_source() const {
  std::lock_guard<std::mutex> lock(sources_mu_);
  if (source_type_ == "loopback" && _echograb) return _echograb;
  if (source_type_ == "screencapture" && _screencapture_source) return _screencapture_source;
  return nullptr;
}

bool AudioCapture::holds_loopback_source() const {
  std::lock_guard<std::mutex> lock(sources_mu_);
  return _echograb != nullptr;
}

bool AudioCapture::holds_screencapture_source() const {
  std::lock_guard<std::mutex> lock(sources_mu_);
  return _screencapture_source != nullptr;
}

AudioQueue& AudioCapture::audio_queue() {
  if (auto src = held_source()) return src->audio_queue();
  return *_audio_queue;
}

// ---- Listings -------------------------------------------------------------

std::vector<AudioDeviceInfo> AudioCapture::list_devices(bool /*include_loopback*/) {
  std::vector<AudioDeviceInfo> out;
  const int count = p->host_api_device_count(0);
  for (int pos = 0; pos < count; ++pos) {
    // The global index is what start() hands to PortAudio, so a listed
    // device is the device opened.
    const int index = p->host_api_device_index_to_device_index(0, pos);
    PaDeviceRecord d = p->device_info(index);
    if (d.max_input_channels <= 0) continue;
    AudioDeviceInfo r = AudioDeviceInfo::object();
    r["index"] = index;
    r["name"] = d.name;
    r["channels"] = d.max_input_channels;
    r["rate"] = d.default_sample_rate;
    r["is_loopback"] = false;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<AudioDeviceInfo> AudioCapture::list_loopback_devices() {
  std::shared_ptr<CaptureSource> tmp = seams_.make_loopback
                                           ? seams_.make_loopback(channels_, rate_, std::nullopt)
                                           : std::make_shared<LoopbackSource>(channels_, rate_, std::nullopt);
  return call_then_close(*tmp, [&] { return tmp->list_devices(); });
}

std::optional<AudioDeviceInfo> AudioCapture::get_default_microphone_device() {
  try {
    std::optional<int> index = p->default_input_device();
    if (!index) return std::nullopt;
    PaDeviceRecord d = p->device_info(*index);
    AudioDeviceInfo r = AudioDeviceInfo::object();
    r["index"] = *index;
    r["name"] = d.name;
    r["channels"] = d.max_input_channels;
    r["rate"] = static_cast<long long>(d.default_sample_rate);  // truncated
    r["is_default"] = true;
    return r;
  } catch (const std::exception& e) {
    logger().warning("获取默认麦克风设备失败: %s", e.what());
    return std::nullopt;
  }
}

// ---- Start ----------------------------------------------------------------

void AudioCapture::start(std::optional<int> device_index) {
  if (is_running_.load()) {
    logger().warning("音频捕获已在运行中");
    return;
  }
  if (source_type_ == "loopback") {
    _start_loopback(device_index);
  } else if (source_type_ == "screencapture") {
    _start_screencapture(device_index);
  } else {
    _start_microphone(device_index);
  }
}

void AudioCapture::start_source(std::shared_ptr<CaptureSource>& slot,
                                const std::function<std::shared_ptr<CaptureSource>()>& make,
                                std::optional<int> device_index) {
  std::shared_ptr<CaptureSource> old;
  {
    std::lock_guard<std::mutex> lock(sources_mu_);
    old = std::exchange(slot, nullptr);
  }
  if (old) {
    // Left by an earlier failed start: release it rather than leak its PortAudio.
    try {
      old->close();
    } catch (...) {
    }
  }
  std::shared_ptr<CaptureSource> src = make();
  {
    std::lock_guard<std::mutex> lock(sources_mu_);
    slot = src;
  }
  src->start(device_index);
  is_running_.store(true);
}

void AudioCapture::_start_loopback(std::optional<int> device_index) {
  start_source(
      _echograb,
      [&]() -> std::shared_ptr<CaptureSource> {
        if (seams_.make_loopback) return seams_.make_loopback(channels_, rate_, chunk_size_);
        return std::make_shared<LoopbackSource>(channels_, rate_, chunk_size_);
      },
      device_index);
  logger().info("系统内录捕获已启动 (设备: %s)", device_text(device_index));
}

void AudioCapture::_start_screencapture(std::optional<int> device_index) {
  start_source(
      _screencapture_source,
      [&]() -> std::shared_ptr<CaptureSource> {
        if (seams_.make_screencapture) return seams_.make_screencapture();
        return std::make_shared<ScreenCaptureSource>();
      },
      device_index);
  logger().info("macOS ScreenCaptureKit 内录已启动");
}

void AudioCapture::_start_microphone(std::optional<int> device_index) {
  try {
    PaStreamParams params;
    params.device = device_index;
    params.channels = channels_;
    params.rate = rate_;
    params.format = format_;
    params.frames_per_buffer = static_cast<unsigned long>(chunk_size_);
    auto s = p->open_blocking_input(params);
    stream = s;
    // Chunks an earlier run left unread belong to that run, not to this one.
    _audio_queue->clear();
    auto run = std::make_shared<MicRun>();
    run->stream = s;
    run->queue = _audio_queue;
    run->instance = p;
    run->chunk_size = static_cast<unsigned long>(chunk_size_);
    read_failure_ = std::make_shared<ReadFailure>();
    run->failure = read_failure_;
    is_running_.store(true);
    try {
      thread.start([run](ThreadControl& ctl) { MicRun::record_loop(*run, ctl); }, [run] { run->release_stream(); });
    } catch (...) {
      // No reader: give the stream back so the front stays startable.
      is_running_.store(false);
      stream.reset();
      try {
        s->stop();
        s->close();
      } catch (...) {
      }
      throw;
    }
    logger().info("麦克风捕获已启动 (设备: %s)", device_text(device_index));
  } catch (const std::exception& e) {
    logger().error("启动麦克风捕获失败: %s", e.what());
    throw;
  }
}

std::optional<std::string> AudioCapture::read_failure() const {
  if (!read_failure_) return std::nullopt;
  return read_failure_->get();
}

// ---- Stop, read, close ----------------------------------------------------

void AudioCapture::stop() {
  if (!is_running_.load()) return;
  is_running_.store(false);
  if (source_type_ == "loopback" && holds_loopback_source()) {
    stop_source(_echograb);
  } else if (source_type_ == "screencapture" && holds_screencapture_source()) {
    stop_source(_screencapture_source);
  } else {
    microphone_teardown();
  }
  logger().info("音频捕获已停止");
}

void AudioCapture::stop_source(std::shared_ptr<CaptureSource>& slot) {
  std::shared_ptr<CaptureSource> src;
  {
    std::lock_guard<std::mutex> lock(sources_mu_);
    src = slot;
  }
  src->stop();
  std::lock_guard<std::mutex> lock(sources_mu_);
  slot.reset();  // a read_chunk still running keeps its own reference
}

void AudioCapture::microphone_teardown() {
  // A microphone delivers steadily, so its reader is asked to leave and
  // joined (a read returns within one block) before the stream is stopped and
  // closed (the rule in paport.h). A reader still inside a read after 2 s is
  // abandoned with the stream, which it stops and closes itself when that
  // read returns.
  thread.request_stop();
  const bool thread_ended = thread.join_for(thread.join_bound());
  if (stream && thread_ended) {
    try {
      stream->stop();
    } catch (const std::exception& e) {
      logger().warning("stop_stream 时出错（可忽略）: %s", e.what());
    }
    try {
      stream->close();
    } catch (const std::exception& e) {
      logger().warning("关闭 stream 时出错（可忽略）: %s", e.what());
    }
  }
  stream.reset();
}

std::optional<AudioChunk> AudioCapture::read_chunk(bool block, std::optional<double> timeout) {
  if (auto src = held_source()) return src->read_chunk(block, timeout);
  return _audio_queue->get(block, wait_of(timeout));
}

void AudioCapture::close() {
  std::exception_ptr first_error;
  auto keep_first = [&] {
    if (!first_error) first_error = std::current_exception();
  };
  try {
    stop();
  } catch (...) {
    keep_first();
  }
  std::shared_ptr<CaptureSource> loop_src;
  std::shared_ptr<CaptureSource> screen_src;
  {
    std::lock_guard<std::mutex> lock(sources_mu_);
    loop_src = std::exchange(_echograb, nullptr);
    screen_src = std::exchange(_screencapture_source, nullptr);
  }
  if (loop_src) {
    try {
      loop_src->close();
    } catch (...) {
      keep_first();
    }
  }
  if (screen_src) {
    try {
      screen_src->stop();
    } catch (...) {
      keep_first();
    }
  }
  // PortAudio goes in every case. A read thread that stop() gave up waiting
  // for may still be inside a read: then only our hold is dropped, and
  // PortAudio terminates when that thread lets go of it.
  const bool reader_alive = thread.abandoned_count() > 0;
  if (p && !reader_alive) {
    try {
      p->terminate();
    } catch (...) {
      keep_first();
    }
  }
  p.reset();
  closed_ = true;
  if (first_error) std::rethrow_exception(first_error);
}

// ---- Module functions -----------------------------------------------------

std::optional<AudioDeviceInfo> get_default_microphone_device_info(std::shared_ptr<PaPort> port) {
  AudioCaptureSeams seams;
  seams.port = std::move(port);
  AudioCapture cap("microphone", SampleFormat::kInt16, 1, 16000, 512, std::move(seams));
  return call_then_close(cap, [&] { return cap.get_default_microphone_device(); });
}

void print_microphone_diagnostic(std::ostream& out, std::shared_ptr<PaPort> port) {
  AudioCaptureSeams seams;
  seams.port = std::move(port);
  AudioCapture cap("microphone", SampleFormat::kInt16, 1, 16000, 512, std::move(seams));
  call_then_close(cap, [&] {
    out << "Available devices:\n";
    for (const auto& d : cap.list_devices()) {
      out << "ID: " << d["index"].get<long long>() << ", Name: " << d["name"].get<std::string>() << "\n";
    }
    if (auto def = cap.get_default_microphone_device()) {
      out << "\n默认麦克风: [" << (*def)["index"].get<long long>() << "] " << (*def)["name"].get<std::string>() << "\n";
    }
  });
}

}  // namespace sonara
