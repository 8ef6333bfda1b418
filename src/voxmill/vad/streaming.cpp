/*
 * Turns chunks of several sample types into one float buffer and cuts fixed frames from it for the
 * smoother. Settings are checked before a detector or smoother is built on them. A FrameSequence
 * appends its chunk at the first pull, then each pull moves the read position by one frame and
 * returns the smoother's answer. Buffer and read position belong to the manager, so a remainder
 * carries over from one sequence to the next.
 */
#include "voxmill/vad/streaming.h"

#include <cmath>

#include "common/errors.h"
#include "common/textform.h"
#include "voxmill/models/installation.h"

namespace voxmill {

int StreamingVadConfig::frame_size() const {
  // Multiplied as double, so the product is not bound by the range of int. Fractions are cut:
  // 44100 Hz at 25 ms is 1102.5, giving 1102 samples.
  return static_cast<int>(std::trunc(static_cast<double>(sample_rate) * frame_duration_ms / 1000.0));
}

void check_frame_size(const StreamingVadConfig& c) {
  // For example, 100 Hz at 5 ms is half a sample and truncates to 0, which would let next() return
  // empty frames without end.
  if (c.frame_size() < 1) {
    throw sonara::ValueError("frame_duration_ms 过小: sample_rate=" + std::to_string(c.sample_rate) +
                             " 时 frame_duration_ms=" + std::to_string(c.frame_duration_ms) +
                             " 的帧不足 1 个采样点，请调大 frame_duration_ms。");
  }
}

namespace {

void check_range(const char* name, double value, double lo, double hi) {
  if (!(value >= lo && value <= hi)) {  // NaN fails too
    throw sonara::ValueError(std::string("StreamingVadConfig: `") + name + "` 超出范围 [" + sonara::py_float_repr(lo) +
                             ", " + sonara::py_float_repr(hi) + "]: " + sonara::py_float_repr(value));
  }
}

}  // namespace

void check_streaming_vad_config(const StreamingVadConfig& c) {
  // Rate and duration are bounded before the frame size is computed from them, which keeps it at
  // 384000 or less and the cast to int in range.
  check_range("sample_rate", c.sample_rate, 1, STREAMING_VAD_MAX_SAMPLE_RATE);
  check_range("frame_duration_ms", c.frame_duration_ms, 1, STREAMING_VAD_MAX_FRAME_MS);
  check_frame_size(c);
  check_range("threshold", c.threshold, 0.0, 1.0);
  check_range("onset_frames", c.onset_frames, 0, STREAMING_VAD_MAX_FRAMES);
  check_range("hangover_frames", c.hangover_frames, 0, STREAMING_VAD_MAX_FRAMES);
  check_range("prefill_frames", c.prefill_frames, 0, STREAMING_VAD_MAX_FRAMES);
  // The earlier range checks keep this product within 1,000,000, so it cannot overflow int. 1000
  // frames of 60 ms just pass; 61 ms is refused.
  if (c.prefill_frames * c.frame_duration_ms > STREAMING_VAD_MAX_PREFILL_MS) {
    throw sonara::ValueError("StreamingVadConfig: `prefill_frames` × `frame_duration_ms` 超过 " +
                             std::to_string(STREAMING_VAD_MAX_PREFILL_MS) + " ms: " + std::to_string(c.prefill_frames) +
                             " × " + std::to_string(c.frame_duration_ms));
  }
}

namespace {

// Inside create_streaming_vad a parameter named ensure_model hides the function, so this wrapper
// keeps the function reachable there.
std::filesystem::path ensure_model_in_store(const std::string& model_id) { return ensure_model(model_id); }

SmoothingConfig smoothing_of(const StreamingVadConfig& c) {
  return SmoothingConfig{c.onset_frames, c.hangover_frames, c.prefill_frames};
}

void append_converted(std::vector<float>& out, const StreamingVadManager::Chunk& chunk) {
  std::visit(
      [&out](auto span) {
        using T = typename decltype(span)::element_type;
        // The element type of a span keeps its const, hence the comparison with const types.
        if constexpr (std::is_same_v<T, const float>) {
          out.insert(out.end(), span.begin(), span.end());
        } else if constexpr (std::is_same_v<T, const int16_t>) {
          const size_t base = out.size();
          out.resize(base + span.size());
          // Maps -32768 to -1.0 and 16384 to 0.5; 32767 stays just below 1.0.
          for (size_t i = 0; i < span.size(); ++i) out[base + i] = static_cast<float>(span[i]) / 32768.0f;
        } else {
          const size_t base = out.size();
          out.resize(base + span.size());
          for (size_t i = 0; i < span.size(); ++i) out[base + i] = static_cast<float>(span[i]);
        }
      },
      chunk);
}

}  // namespace

StreamingVadManager::StreamingVadManager(StreamingVadConfig cfg) : config(std::move(cfg)) {
  check_streaming_vad_config(config);
  auto detector = std::make_unique<SileroVadOnnx>(config.model_path, config.providers, config.threshold,
                                                  config.sample_rate);
  // Read before the move: afterwards only the IVadEngine interface is left, which has no
  // provider().
  provider_ = detector->provider();
  _engine = std::move(detector);
  // The smoother holds a reference into _engine. Members are destroyed in reverse order of
  // declaration, so _vad goes first; keep _engine declared ahead of it.
  _vad = std::make_unique<SmoothedVad>(*_engine, smoothing_of(config));
}

StreamingVadManager::StreamingVadManager(StreamingVadConfig cfg, std::unique_ptr<IVadEngine> engine,
                                         std::string provider)
    : config(std::move(cfg)), _engine(std::move(engine)), provider_(std::move(provider)) {
  check_streaming_vad_config(config);
  if (!_engine) throw sonara::ValueError("StreamingVadManager 需要一个 VAD 引擎");
  _vad = std::make_unique<SmoothedVad>(*_engine, smoothing_of(config));
}

StreamingVadManager::~StreamingVadManager() = default;

std::vector<float> StreamingVadManager::_ensure_float32(Chunk chunk) {
  std::vector<float> out;
  append_converted(out, chunk);
  return out;
}

void StreamingVadManager::append(const Chunk& chunk) {
  // Drops what earlier pulls consumed. With 1000 samples and two frames of 480 taken, the last 40
  // move to the front and the new chunk follows them.
  if (read_pos_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_pos_));
    read_pos_ = 0;
  }
  append_converted(buffer_, chunk);
}

std::optional<VadFrameResult> StreamingVadManager::FrameSequence::next() {
  StreamingVadManager& m = *manager_;
  // Whole frames left by a sequence that was dropped early are still in the buffer, so they come
  // out before this chunk's own.
  if (!started_) {
    m.append(chunk_);
    frame_size_ = static_cast<size_t>(m.config.frame_size());
    started_ = true;
  }
  if (m.buffered_samples() < frame_size_) return std::nullopt;
  std::span<const float> frame(m.buffer_.data() + m.read_pos_, frame_size_);
  // The frame leaves the buffer before it is judged: a detector error loses
  // this frame only.
  m.read_pos_ += frame_size_;
  // The answer's audio lies in the smoother's memory, not in buffer_, so a later append does not
  // disturb it.
  return m._vad->process_frame(frame);
}

size_t StreamingVadManager::FrameSequence::drain() {
  // A frame that emits nothing still yields an answer, so silent frames are counted too and the
  // loop ends only when less than a frame is left.
  size_t n = 0;
  while (next()) ++n;
  return n;
}

bool StreamingVadManager::in_speech() const { return _vad->in_speech(); }

void StreamingVadManager::reset() {
  buffer_.clear();
  // Must be cleared together with the buffer: buffered_samples() subtracts it from the size, and
  // the unsigned result would wrap.
  read_pos_ = 0;
  _vad->reset();
}

std::string StreamingVadManager::to_string() const {
  return "StreamingVadManager(provider=" + provider_ + ", threshold=" + sonara::py_float_repr(config.threshold) +
         ", sr=" + std::to_string(config.sample_rate) + ")";
}

std::unique_ptr<StreamingVadManager> create_streaming_vad(std::optional<std::filesystem::path> model_path,
                                                          double threshold, int sample_rate, bool use_directml,
                                                          const EnsureModelFn& ensure_model) {
  StreamingVadConfig cfg;
  if (use_directml) cfg.providers = std::vector<std::string>{"DmlExecutionProvider", CPU_PROVIDER};
  if (!model_path) {
    // The speech library's own model store and default models root.
    model_path = ensure_model ? ensure_model(DEFAULT_VAD_MODEL_ID) : ensure_model_in_store(DEFAULT_VAD_MODEL_ID);
  }
  cfg.model_path = model_path->string();
  cfg.threshold = threshold;
  cfg.sample_rate = sample_rate;
  // The constructor checks threshold and sample rate, so bad values are reported only after the
  // model lookup above.
  return std::make_unique<StreamingVadManager>(std::move(cfg));
}

}  // namespace voxmill
