/*
 * Captures what the computer plays and turns it into 16-bit chunks on a queue, and also lists the
 * devices it can be taken from. A start picks a device, fixes the conversion settings in the
 * shared State, opens a stream and launches a worker thread; the worker mixes, resamples and
 * queues, and read_chunk takes the results out. Windows pulls blocks with blocking reads, while
 * macOS has blocks pushed by PortAudio and converts them on a second thread. Shutdown clears
 * is_running first, then stops the stream, ends the worker, and closes a stream before terminating
 * its PortAudio instance.
 */
#include "sonara_engine/echograb.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/errors.h"
#include "common/textform.h"
#include "sonara_engine/osbits.h"
#include "sonara_engine/utils/log.h"

namespace sonara {

// ---------------------------------------------------------------------------
// Shared state of one capture object: what the read thread or the block
// handler touches lives here, so a read thread abandoned by stop() keeps it.

struct LoopbackCapture::State {
  // Set by a start before its producer can run, cleared by stop() or a failed start. Atomic
  // because the audio thread and the read loop test it without taking a lock.
  std::atomic<bool> is_running{false};
  AudioQueue audio_queue;
  // macOS: blocks as the audio thread copied them, converted by the
  // conversion thread.
  struct RawBlock {
    // Holds frames * device channels values, so 512 stereo frames are 1024 floats.
    std::vector<float> samples;  // interleaved device frames
    unsigned long frames = 0;
    unsigned long status = 0;
  };
  BlockingQueue<RawBlock> raw_blocks;
  // The wanted output format, copied in once by the constructor and constant afterwards, which is
  // why the threads read these fields without a lock.
  int channels = 0;
  int rate = 0;
  int chunk_size = 0;
  bool polyphase_available = true;

  std::mutex _lock;                            // guards _stream and _sd_stream
  std::shared_ptr<PaBlockingStream> _stream;   // guarded by _lock
  std::shared_ptr<PaCallbackStream> _sd_stream;  // guarded by _lock

  // Written by a start (the Windows factors by the read thread before its
  // first read), read by the producer afterwards.
  mutable std::mutex conv_mu;
  LoopbackConversion conv;  // guarded by conv_mu
  std::shared_ptr<PolyphaseResampler> resampler;  // guarded by conv_mu

  // Returns a copy, so the caller works with one consistent set of settings even if a later start
  // replaces them.
  LoopbackConversion conversion() const {
    std::lock_guard<std::mutex> lock(conv_mu);
    return conv;
  }

  // Mixing (when one channel is asked of several), then resampling.
  AudioChunk convert_windows(const std::string& bytes) const {
    LoopbackConversion c;
    std::shared_ptr<PolyphaseResampler> rs;
    {
      // Settings and resampler are copied together so they belong to the same start. The shared
      // pointer keeps the resampler alive for this block even if a new start resets it, and the
      // lock is not held during the conversion itself.
      std::lock_guard<std::mutex> lock(conv_mu);
      c = conv;
      rs = resampler;
    }
    // The stream delivers interleaved 16-bit samples as raw bytes; a trailing odd byte would be
    // dropped by the division. An empty read gives count 0 and skips the copy.
    size_t count = bytes.size() / sizeof(int16_t);
    std::vector<int16_t> samples(count);
    if (count) std::memcpy(samples.data(), bytes.data(), count * sizeof(int16_t));
    // Mixing comes before resampling so the resampler handles one channel only. For example 2048
    // bytes from a stereo device are 1024 samples, hence 512 frames, and become 512 mono samples;
    // at 48000 Hz to 16000 Hz about a third of those remain.
    if (channels == 1 && c.device_channels > 1) {
      samples = mix_to_mono_int16(samples.data(), count / static_cast<size_t>(c.device_channels), c.device_channels);
    }
    return samples_to_chunk(resample(samples, c, rs.get()));
  }

  AudioChunk convert_macos(const float* data, unsigned long frames) const {
    LoopbackConversion c;
    std::shared_ptr<PolyphaseResampler> rs;
    {
      std::lock_guard<std::mutex> lock(conv_mu);
      c = conv;
      rs = resampler;
    }
    // The lower bound of 1 on the channel count matches the one the block handler uses when it
    // copies, so the mixer reads exactly as many floats as the block holds.
    std::vector<int16_t> samples = mix_scale_float_block(data, frames, std::max(1, c.device_channels));
    return samples_to_chunk(resample(samples, c, rs.get()));
  }

  std::vector<int16_t> resample(const std::vector<int16_t>& samples, const LoopbackConversion& c,
                                const PolyphaseResampler* rs) const {
    // Equal rates pass the samples through untouched. The linear routine is the way out when the
    // polyphase resampler is switched off or was not built; note that it takes the target rate
    // before the device rate.
    if (!c.need_resample) return samples;
    if (c.use_polyphase_resample && rs) return rs->process(samples.data(), samples.size());
    return resample_linear(samples, rate, c.device_rate);
  }

  // Sets the factors and the polyphase flag; returns them.
  LoopbackConversion set_factors() {
    std::lock_guard<std::mutex> lock(conv_mu);
    // Reduces the rate ratio to lowest terms: 48000 Hz to 16000 Hz has divisor 16000, giving up 1
    // and down 3; 44100 Hz to 16000 Hz has divisor 100, giving up 160 and down 441. The divisor is
    // 0 only if both rates are 0, and 1 then avoids dividing by zero.
    int g = std::gcd(conv.device_rate, rate);
    if (g <= 0) g = 1;
    conv.resample_up = rate / g;
    conv.resample_down = conv.device_rate / g;
    // Drops the resampler of an earlier start first, since its ratio may not fit the present
    // device.
    resampler.reset();
    if (conv.need_resample) {
      conv.use_polyphase_resample = polyphase_available;
      if (conv.use_polyphase_resample) {
        resampler = std::make_shared<PolyphaseResampler>(conv.resample_up, conv.resample_down);
      }
    }
    return conv;
  }
};

// What stop() leaves to a Windows read thread it gave up waiting for: the
// stream the thread may still be reading and the instance behind it. Handed
// over under the thread's control lock; released by the thread when its read
// returns.
struct LoopbackCapture::ReadRun {
  // Both stay null when the thread ends in time; stop() then releases the stream and instance
  // itself.
  std::shared_ptr<PaBlockingStream> left_stream;
  std::shared_ptr<PaInstance> left_instance;
};

namespace {

// Builds the record that listing, default lookup and diagnostic share. The rate is cut to a whole
// number, the same way the start paths derive the device rate.
AudioDeviceInfo device_record(int index, const PaDeviceRecord& d, bool is_loopback) {
  AudioDeviceInfo r = AudioDeviceInfo::object();
  r["index"] = index;
  r["name"] = d.name;
  r["channels"] = d.max_input_channels;
  r["rate"] = static_cast<long long>(std::trunc(d.default_sample_rate));
  r["is_loopback"] = is_loopback;
  return r;
}

// For cleanup paths, where a second error must not hide the first or escape a destructor. A null
// instance is accepted, so callers need not track whether one was opened.
void terminate_quietly(const std::shared_ptr<PaInstance>& pa) {
  if (!pa) return;
  try {
    pa->terminate();
  } catch (...) {
    // releasing what is no longer used
  }
}

// Body of the Windows read thread. A thread that stop() abandoned never takes
// part in a later run when its read finally returns.
void record_loop_windows(LoopbackCapture::State& s, ThreadControl& ctl) {
  // Both tests are needed: is_running is shared by successive runs and may be true again after a
  // restart, while the abandoned mark belongs to this thread alone.
  auto running = [&] { return s.is_running.load() && !ctl.abandoned(); };
  // Computed here, before the first read, so every chunk of this run is converted with the factors
  // of the current device.
  LoopbackConversion c = s.set_factors();
  if (c.need_resample) {
    if (c.use_polyphase_resample) {
      logger().info("重采样: %sHz -> %sHz (up=%s, down=%s)", c.device_rate, s.rate, c.resample_up, c.resample_down);
    } else {
      logger().warning("%s 未安装，使用线性插值重采样 (%s)", RESAMPLING_LIBRARY, LINEAR_RESAMPLER_ROUTINE);
    }
  }
  long long count = 0;
  while (running()) {
    try {
      std::shared_ptr<PaBlockingStream> stream;
      {
        // The lock covers only fetching the pointer. The read runs outside it, because stop()
        // needs the same lock to stop the stream and so wake a read that is waiting; the local
        // shared pointer keeps the stream alive meanwhile.
        std::lock_guard<std::mutex> lock(s._lock);
        if (!running() || !s._stream) break;
        stream = s._stream;
      }
      std::string bytes = stream->read(static_cast<unsigned long>(s.chunk_size));
      ++count;
      // A stop during the read discards the block just read, so nothing from an ended or abandoned
      // run is queued. The block is already included in the count logged at the end.
      if (!running()) break;
      s.audio_queue.put(s.convert_windows(bytes));
    } catch (const std::exception& e) {
      // Stopping the stream under a pending read can make that read fail, so an error is reported
      // only while the run is still meant to go on. The loop ends without clearing is_running,
      // which lets a later stop() still release the stream and instance.
      if (running()) logger().error("读取 loopback 音频失败: %s", e.what());
      break;
    }
  }
  logger().info("Windows loopback 录制循环结束 (共处理 %s 个块)", count);
}

// Releases what stop() left to an abandoned read thread, now that no read runs.
void release_left(LoopbackCapture::ReadRun& run) {
  // The stream is closed before the instance it came from is terminated, and a failing close does
  // not prevent the termination.
  if (run.left_stream) {
    try {
      run.left_stream->close();
    } catch (...) {
    }
  }
  terminate_quietly(std::exchange(run.left_instance, nullptr));
  run.left_stream.reset();
}

// Body of the macOS conversion thread: blocks the audio thread queued become
// chunks; a stop drains what was queued before the stream stopped.
void convert_loop_macos(LoopbackCapture::State& s, ThreadControl& ctl, const std::string& lib) {
  for (;;) {
    auto block = s.raw_blocks.get(true, std::chrono::milliseconds(50));
    if (!block) {
      // A stop is looked at only after the queue has stayed empty for the 50 ms wait, which is
      // what lets blocks still queued be converted first.
      if (ctl.stop_requested()) break;
      continue;
    }
    if (block->status) logger().debug("%s 状态: %s", lib, status_flags_text(block->status));
    try {
      s.audio_queue.put(s.convert_macos(block->samples.data(), block->frames));
    } catch (const std::exception& e) {
      // A block that fails is skipped and the loop carries on, unlike the Windows read loop, which
      // ends on an error.
      logger().error("处理 macOS loopback 音频块失败: %s", e.what());
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// LoopbackCapture: discovery

LoopbackCapture::LoopbackCapture(int channels, int rate, int chunk_size, LoopbackSeams seams)
    : channels_(channels),
      rate_(rate),
      chunk_size_(chunk_size),
      platform_(seams.platform.value_or(build_platform())),
      port_(seams.port),
      supported_(std::move(seams.is_loopback_supported)),
      polyphase_available_(seams.polyphase_available.value_or(true)),
      s_(std::make_shared<State>()),
      thread(OwnedThreadOptions{"loopback 录制", &logger(), std::chrono::seconds(2),
                                "录制线程未能在 2 秒内退出，跳过资源释放"}),
      convert_thread_(OwnedThreadOptions{"macOS loopback 转换", &logger(), std::chrono::seconds(2),
                                         "macOS loopback 转换线程未能在 2 秒内退出"}) {
  // The worker threads get only the State, never this object, so an abandoned thread can outlive
  // the capture without touching freed memory. That is why the settings are copied over.
  s_->channels = channels;
  s_->rate = rate;
  s_->chunk_size = chunk_size;
  s_->polyphase_available = polyphase_available_;
}

// close() passes on an error from stop(), which must not leave a destructor. The capture instance
// is terminated afterwards as well, in case close() left it in place.
LoopbackCapture::~LoopbackCapture() {
  try {
    close();
  } catch (...) {
  }
  terminate_quietly(_portaudio);
}

bool LoopbackCapture::is_running() const { return s_->is_running.load(); }
AudioQueue& LoopbackCapture::audio_queue() { return s_->audio_queue; }
LoopbackConversion LoopbackCapture::conversion() const { return s_->conversion(); }

std::vector<AudioDeviceInfo> LoopbackCapture::list_devices() {
  if (platform_ == Platform::kWindows) return _list_devices_windows();
  if (platform_ == Platform::kMacos) return _list_devices_macos();
  return {};
}

// Keeps the instance for later listings until close() releases it. It is separate from the capture
// instance, so listing does not disturb a running stream. If opening throws, the member stays null
// and the next call tries again.
std::shared_ptr<PaInstance> LoopbackCapture::_get_portaudio() {
  if (!p) {
    auto port = port_ ? port_ : real_paport();
    p = port->open_wasapi_loopback();
  }
  return p;
}

std::vector<AudioDeviceInfo> LoopbackCapture::_list_devices_windows() {
  std::vector<AudioDeviceInfo> out;
  try {
    auto pa = _get_portaudio();
    // Records are appended as the devices are visited, so an error halfway still returns those
    // already found. Both kinds of failure are logged and not thrown, and the caller sees a short
    // or empty list.
    pa->for_each_loopback_device(
        [&](const PaDeviceRecord& d) { out.push_back(device_record(d.index, d, true)); });
  } catch (const MissingFacilityError& e) {
    logger().error("PortAudio WASAPI loopback 组件 (%s) 未安装，无法列出 loopback 设备: %s", WINDOWS_LOOPBACK_COMPONENT,
                   e.what());
  } catch (const std::exception& e) {
    logger().error("列出 loopback 设备失败: %s", e.what());
  }
  return out;
}

std::vector<AudioDeviceInfo> LoopbackCapture::_list_devices_macos() {
  std::vector<AudioDeviceInfo> out;
  std::shared_ptr<PaInstance> pa;
  try {
    // Opens an instance for this listing alone and terminates it on the way out; if the open
    // itself failed, the pointer is still null and the cleanup does nothing.
    auto port = port_ ? port_ : real_paport();
    pa = port->open();
    int count = pa->device_count();
    for (int i = 0; i < count; ++i) {
      PaDeviceRecord d = pa->device_info(i);
      if (d.max_input_channels <= 0) continue;  // still counted: the index is the position
      // The name decides, ignoring case: "BlackHole 2ch" is marked as loopback. Other input
      // devices are listed too, with the flag false.
      out.push_back(device_record(i, d, ascii_lower(d.name).find("blackhole") != std::string::npos));
    }
  } catch (const MissingFacilityError& e) {
    logger().error("PortAudio 未安装，无法列出 macOS loopback 设备: %s", e.what());
  } catch (const std::exception& e) {
    logger().error("列出 macOS loopback 设备失败: %s", e.what());
  }
  terminate_quietly(pa);
  return out;
}

std::optional<AudioDeviceInfo> LoopbackCapture::get_default_loopback_device() {
  if (platform_ == Platform::kWindows) {
    try {
      auto pa = _get_portaudio();
      std::optional<PaDeviceRecord> d = pa->default_wasapi_loopback_device();
      if (!d) return std::nullopt;
      AudioDeviceInfo r = device_record(d->index, *d, true);
      r["is_default"] = true;
      return r;
    } catch (const std::exception& e) {
      logger().warning("获取默认 loopback 设备失败: %s", e.what());
      // When the default cannot be asked for, the first listed loopback device stands in for it.
      // An answer of no default device does not come here; that returns none above.
      auto list = list_devices();
      if (list.empty()) return std::nullopt;
      return list.front();
    }
  }
  if (platform_ == Platform::kMacos) {
    // Takes the first device marked as loopback in PortAudio's order and adds the default mark to
    // a copy of its record.
    for (const auto& r : _list_devices_macos()) {
      if (r["is_loopback"].get<bool>()) {
        AudioDeviceInfo copy = r;
        copy["is_default"] = true;
        return copy;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// LoopbackCapture: capture

void LoopbackCapture::start(std::optional<int> device_index) {
  if (s_->is_running.load()) {
    logger().warning("内录捕获已在运行中");
    return;
  }
  // An injected check replaces the real one, so a platform without a capture path can still pass
  // it; the last branch below then rejects that platform.
  bool supported = supported_ ? supported_() : is_loopback_supported();
  if (!supported) {
    throw RuntimeError(sformat("当前平台 (%s) 不支持内录功能。\nmacOS 需要安装 BlackHole: brew install blackhole-2ch",
                               platform_word(platform_)));
  }
  if (platform_ == Platform::kWindows) {
    _start_windows(device_index);
  } else if (platform_ == Platform::kMacos) {
    _start_macos(device_index);
  } else {
    throw RuntimeError(sformat("平台 %s 不支持内录", platform_word(platform_)));
  }
}

void LoopbackCapture::_start_windows(std::optional<int> device_index) {
  auto port = port_ ? port_ : real_paport();
  // An instance left by an earlier failed start is released before it is replaced.
  terminate_quietly(std::exchange(_portaudio, nullptr));
  _portaudio = port->open_wasapi_loopback();

  PaDeviceRecord info;
  // The default is looked up through the listing instance, but its details are read from the
  // capture instance by index, so both must number the devices alike. An error before the stream
  // is opened leaves the capture instance in place for the next start or close() to release.
  if (!device_index) {
    auto d = get_default_loopback_device();
    if (!d) throw RuntimeError("未找到可用的 loopback 设备");
    int index = (*d)["index"].get<int>();
    info = _portaudio->device_info(index);
    device_index = index;
  } else {
    info = _portaudio->device_info(*device_index);
  }
  const int device_rate = static_cast<int>(std::trunc(info.default_sample_rate));
  const int device_channels = info.max_input_channels;
  logger().info("使用 loopback 设备: %s", info.name);
  logger().info("设备参数: %sch, %sHz", device_channels, device_rate);
  {
    std::lock_guard<std::mutex> lock(s_->conv_mu);
    // Starts from fresh settings so nothing of an earlier device remains. The resampling factors
    // keep their initial values until the read thread sets them.
    s_->conv = LoopbackConversion{};
    s_->conv.device_rate = device_rate;
    s_->conv.device_channels = device_channels;
    s_->conv.need_resample = device_rate != rate_;
    s_->conv.need_remix = device_channels != channels_;
    s_->resampler.reset();
  }

  std::shared_ptr<PaBlockingStream> stream;
  try {
    PaStreamParams params;
    params.device = device_index;
    // The stream is opened with the device's own channels and rate, and conversion follows the
    // read. The chunk size therefore counts device frames: 512 frames at 48000 Hz last about 10.7
    // ms, and the queued chunk is shorter after resampling.
    params.channels = device_channels;
    params.rate = device_rate;
    params.format = SampleFormat::kInt16;
    params.frames_per_buffer = static_cast<unsigned long>(chunk_size_);
    stream = _portaudio->open_blocking_input(params);
    {
      std::lock_guard<std::mutex> lock(s_->_lock);
      s_->_stream = stream;
    }
    // The stream is published and the flag set before the thread starts, because the read loop
    // leaves at once if it finds either missing.
    s_->is_running.store(true);
    auto run = std::make_shared<ReadRun>();
    std::shared_ptr<State> state = s_;
    // The first function is the thread's body and the second releases what stop() may have left to
    // it. Both capture shared pointers instead of this object, so they stay valid if the thread
    // outlives it.
    thread.start([state](ThreadControl& ctl) { record_loop_windows(*state, ctl); }, [run] { release_left(*run); });
    run_ = run;
    logger().info("Windows loopback 捕获已启动");
  } catch (const std::exception& e) {
    // With the flag cleared, a later stop() returns at once, so everything this start opened must
    // be undone here: unpublish the stream, close it, then terminate its instance.
    s_->is_running.store(false);
    {
      std::lock_guard<std::mutex> lock(s_->_lock);
      s_->_stream.reset();
    }
    if (stream) {
      try {
        stream->close();
      } catch (...) {
      }
    }
    terminate_quietly(std::exchange(_portaudio, nullptr));
    throw RuntimeError(sformat("启动 loopback 捕获失败: %s", e.what()));
  }
}

void LoopbackCapture::_start_macos(std::optional<int> device_index) {
  auto port = port_ ? port_ : real_paport();
  terminate_quietly(std::exchange(sd_instance_, nullptr));
  // Held locally until the stream is open, so the failure paths below release it themselves. The
  // default lookup uses an instance of its own.
  auto pa = port->open();
  try {
    if (!device_index) {
      auto d = get_default_loopback_device();
      if (!d) throw RuntimeError("未找到 BlackHole 设备。请先安装: brew install blackhole-2ch");
      device_index = (*d)["index"].get<int>();
    }
    PaDeviceRecord info = pa->device_info(*device_index);
    const std::string device_name = info.name;
    const int device_rate = static_cast<int>(std::trunc(info.default_sample_rate));
    const int device_channels = info.max_input_channels;
    logger().info("使用 macOS loopback 设备: [%s] %s", *device_index, device_name);
    logger().info("设备参数: %sch, %sHz", device_channels, device_rate);
    {
      std::lock_guard<std::mutex> lock(s_->conv_mu);
      s_->conv = LoopbackConversion{};
      s_->conv.device_rate = device_rate;
      s_->conv.device_channels = device_channels;
      s_->conv.macos_device_index = *device_index;
      s_->conv.need_resample = device_rate != rate_;
    }
    // Done on the controlling thread before a stream exists, so the conversion thread cannot meet
    // a block without its factors.
    LoopbackConversion c = s_->set_factors();
    if (c.need_resample) {
      if (c.use_polyphase_resample) {
        logger().info("重采样: %sHz -> %sHz (%s)", device_rate, rate_, POLYPHASE_RESAMPLER_MODULE);
      } else {
        logger().warning("%s 未安装，使用 %s 线性插值重采样", RESAMPLING_LIBRARY, LINEAR_RESAMPLER_ROUTINE);
      }
    }
  } catch (...) {
    terminate_quietly(pa);
    throw;
  }

  // Set before the stream exists so its first blocks are kept.
  s_->is_running.store(true);
  try {
    PaStreamParams params;
    params.device = device_index;
    params.channels = s_->conversion().device_channels;
    params.rate = s_->conversion().device_rate;
    params.format = SampleFormat::kFloat32;
    params.frames_per_buffer = static_cast<unsigned long>(chunk_size_);
    // The State holds the stream and the stream is given this handler, so a strong pointer in the
    // handler could form a cycle that keeps both alive. With a weak one, a late call after the
    // State is gone just returns.
    std::weak_ptr<State> weak = s_;
    const std::string lib = port->library_name();
    const size_t channels = static_cast<size_t>(std::max(1, params.channels));
    // Runs on PortAudio's audio thread: it only copies the block into the
    // queue; conversion and logging happen on the conversion thread.
    auto handler = [weak, channels](const float* samples, unsigned long frames, unsigned long status) {
      try {
        auto s = weak.lock();
        if (!s || !s->is_running.load()) return;
        State::RawBlock block;
        // PortAudio's buffer is only valid during the callback, so the samples must be copied
        // before returning.
        block.samples.assign(samples, samples + frames * channels);
        block.frames = frames;
        block.status = status;
        s->raw_blocks.put(std::move(block));
      } catch (...) {
        // Nothing may unwind into PortAudio; a block that cannot be copied is lost.
      }
    };
    // Leftovers of an earlier run go before the new conversion thread starts, since they would be
    // converted with the new device's settings. That thread runs before the stream does, so blocks
    // do not pile up.
    s_->raw_blocks.clear();
    std::shared_ptr<State> state = s_;
    convert_thread_.start([state, lib](ThreadControl& ctl) { convert_loop_macos(*state, ctl, lib); });
    auto stream = pa->open_callback_input(params, handler);
    {
      std::lock_guard<std::mutex> lock(s_->_lock);
      s_->_sd_stream = stream;
    }
    // Stream and instance are both recorded before the stream starts; if starting it fails, the
    // handler below finds the stream in the State and closes it.
    sd_instance_ = pa;
    stream->start();
    logger().info("macOS %s loopback 捕获已启动", lib);
  } catch (const std::exception& e) {
    s_->is_running.store(false);
    std::shared_ptr<PaCallbackStream> stream;
    {
      std::lock_guard<std::mutex> lock(s_->_lock);
      stream = std::exchange(s_->_sd_stream, nullptr);
    }
    if (stream) {
      try {
        stream->close();
      } catch (...) {
      }
    }
    sd_instance_.reset();
    terminate_quietly(pa);
    // Last, once the stream is closed and can no longer queue blocks for the thread.
    convert_thread_.stop();
    throw RuntimeError(sformat("启动 macOS loopback 捕获失败: %s", e.what()));
  }
}

// Acts only if a start succeeded and has not been stopped since. Chunks already on the audio queue
// are left there for read_chunk.
void LoopbackCapture::stop() {
  if (!s_->is_running.load()) return;
  logger().info("正在停止内录捕获...");
  s_->is_running.store(false);

  if (platform_ == Platform::kMacos) {
    {
      // Holding the lock while the stream stops is possible because the block handler never takes
      // it, so a callback that is finishing cannot wait on this thread.
      std::lock_guard<std::mutex> lock(s_->_lock);
      if (s_->_sd_stream) {
        try {
          s_->_sd_stream->stop();
          s_->_sd_stream->close();
        } catch (const std::exception& e) {
          logger().warning("停止 macOS loopback 流时出错（可忽略）: %s", e.what());
        }
        s_->_sd_stream.reset();
      }
    }
    terminate_quietly(std::exchange(sd_instance_, nullptr));
    // No block comes any more: the conversion thread finishes what was queued.
    convert_thread_.stop();
    logger().info("内录捕获已停止");
    return;
  }

  {
    std::lock_guard<std::mutex> lock(s_->_lock);
    if (platform_ == Platform::kWindows && s_->_stream) {
      // Makes a pending blocking read return (a loopback device may deliver
      // nothing while the computer is silent).
      try {
        s_->_stream->stop();
      } catch (const std::exception& e) {
        logger().warning("stop_stream 时出错（可忽略）: %s", e.what());
      }
    }
  }

  if (thread.joinable()) {
    thread.request_stop();
    std::shared_ptr<ReadRun> run = run_;
    // The thread may still be inside a read on this stream: leave the stream
    // and the instance to it; it releases them when the read returns.
    const bool ended = thread.join_for(thread.join_bound(), [&] {
      // Runs when the wait is given up. Moving both pointers out leaves this object empty-handed,
      // so a later start opens its own stream and instance while the old thread still uses the
      // former ones.
      std::lock_guard<std::mutex> slock(s_->_lock);
      if (run) {
        run->left_stream = std::exchange(s_->_stream, nullptr);
        run->left_instance = std::exchange(_portaudio, nullptr);
      }
    });
    // The thread now owns the stream and instance; closing them here could pull them from under
    // its read.
    if (!ended) return;
  }

  {
    std::lock_guard<std::mutex> lock(s_->_lock);
    if (platform_ == Platform::kWindows) {
      // Reached once the thread has ended, so no read can be using the stream. It is closed before
      // the instance, and an error in either step is logged without skipping the next.
      if (s_->_stream) {
        try {
          s_->_stream->close();
        } catch (const std::exception& e) {
          logger().warning("关闭 stream 时出错（可忽略）: %s", e.what());
        }
        s_->_stream.reset();
      }
      if (_portaudio) {
        try {
          _portaudio->terminate();
        } catch (const std::exception& e) {
          logger().warning("terminate %s 时出错（可忽略）: %s", (port_ ? port_ : real_paport())->library_name(),
                           e.what());
        }
        _portaudio.reset();
      }
    }
  }
  logger().info("内录捕获已停止");
}

// Neither start nor stop empties the queue, so chunks remaining from an earlier run are returned
// before newer ones.
std::optional<AudioChunk> LoopbackCapture::read_chunk(bool block, std::optional<double> timeout) {
  std::optional<std::chrono::duration<double>> wait;
  if (timeout) wait = std::chrono::duration<double>(*timeout);
  return s_->audio_queue.get(block, wait);
}

void LoopbackCapture::close() {
  // The error is held back so the instances below are released first, then thrown again to the
  // caller.
  std::exception_ptr stop_error;
  try {
    stop();
  } catch (...) {
    stop_error = std::current_exception();
  }
  terminate_quietly(std::exchange(p, nullptr));
  // An instance left by a start that failed before its stream opened.
  if (!s_->is_running.load()) terminate_quietly(std::exchange(_portaudio, nullptr));
  if (stop_error) std::rethrow_exception(stop_error);
}

// ---------------------------------------------------------------------------
// Module functions

std::vector<AudioDeviceInfo> list_loopback_devices(const LoopbackSeams& seams) {
  LoopbackCapture cap(2, 16000, 512, seams);
  // The capture is only a vehicle for listing: its format arguments play no part, because nothing
  // is started.
  return call_then_close(cap, [&] { return cap.list_devices(); });
}

std::optional<AudioDeviceInfo> get_default_loopback_device_info(const LoopbackSeams& seams) {
  LoopbackCapture cap(2, 16000, 512, seams);
  return call_then_close(cap, [&] { return cap.get_default_loopback_device(); });
}

void print_loopback_diagnostic(std::ostream& out, const LoopbackSeams& seams, bool supported) {
  const char* platform = platform_word(seams.platform.value_or(build_platform()));
  out << "当前平台: " << platform << "\n";
  out << "内录支持: " << py_bool(supported) << "\n";
  out << "\n";
  // The default lookup and the listing below each build and close their own capture, so PortAudio
  // is opened anew for each. Their errors are mostly logged, leaving the output with its no-device
  // lines.
  auto def = get_default_loopback_device_info(seams);
  if (def) {
    out << "默认 loopback 设备: [" << (*def)["index"].get<long long>() << "] " << (*def)["name"].get<std::string>()
        << "\n";
  } else {
    out << "未找到默认 loopback 设备\n";
  }
  out << "\n";
  out << "可用的 loopback 设备:\n";
  auto devices = list_loopback_devices(seams);
  for (const auto& d : devices) {
    bool is_default = d.contains("is_default") && d["is_default"].get<bool>();
    out << "  [" << d["index"].get<long long>() << "] " << d["name"].get<std::string>() << " ("
        << d["channels"].get<long long>() << "ch, " << d["rate"].get<long long>() << "Hz)"
        << (is_default ? " [DEFAULT]" : "") << "\n";
  }
  if (devices.empty()) out << "  (无可用设备)\n";
}

}  // namespace sonara
