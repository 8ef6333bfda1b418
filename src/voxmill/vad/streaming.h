// Streaming frame manager: cuts a stream of audio chunks of any length into
// fixed frames and runs each through the Silero detector and the smoother.
//
//   voxmill::StreamingVadManager vad(cfg);               // cfg.model_path set
//   auto frames = vad.process_audio(chunk);              // lazy: nothing happens yet
//   while (auto r = frames.next()) { if (r->emitted) use(r->audio); }
//   bool speaking = vad.in_speech();
//
// Samples that do not fill a frame wait for the next chunk. A sequence from
// process_audio borrows the chunk and the manager: consume (or drop) it before
// calling the manager again, and keep the chunk alive meanwhile.
// Not thread-safe; one manager serves one audio stream from one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "voxmill/vad/gatenet.h"
#include "voxmill/vad/smoothing.h"

namespace voxmill {

struct StreamingVadConfig {
  std::string model_path;   // Silero model file
  double threshold = 0.5;   // speech probability
  int sample_rate = 16000;  // Hz
  int frame_duration_ms = 30;
  int onset_frames = 2;
  int hangover_frames = 15;
  int prefill_frames = 15;
  // Provider preference for the detector; absent means the platform default.
  std::optional<std::vector<std::string>> providers;

  // Samples per frame: sample_rate * frame_duration_ms / 1000, truncated (480).
  int frame_size() const;
  // frame_size() as 16-bit bytes (960).
  int frame_size_bytes() const { return frame_size() * 2; }
};

// Throws sonara::ValueError (naming frame_duration_ms) when a frame of these
// settings would hold less than one sample: framing could never finish a chunk.
void check_frame_size(const StreamingVadConfig& config);

// Ranges of the settings, bounds included.
inline constexpr int STREAMING_VAD_MAX_SAMPLE_RATE = 384000;  // Hz, from 1
inline constexpr int STREAMING_VAD_MAX_FRAME_MS = 1000;       // from 1 ms
inline constexpr int STREAMING_VAD_MAX_FRAMES = 1000;         // onset, hangover, prefill; from 0
inline constexpr int STREAMING_VAD_MAX_PREFILL_MS = 60000;    // prefill frames x frame length

// check_frame_size, and every setting within its range (threshold within
// [0, 1]); throws sonara::ValueError naming the setting and its value.
void check_streaming_vad_config(const StreamingVadConfig& config);

class StreamingVadManager {
 public:
  // Builds the Silero detector and the smoother. Throws sonara::ValueError for
  // settings check_streaming_vad_config refuses (before anything is built),
  // and whatever the detector's construction throws.
  explicit StreamingVadManager(StreamingVadConfig config);
  // The same over another detector (tests, other engines); `provider` is what
  // provider() reports.
  StreamingVadManager(StreamingVadConfig config, std::unique_ptr<IVadEngine> engine, std::string provider);
  ~StreamingVadManager();
  StreamingVadManager(const StreamingVadManager&) = delete;
  StreamingVadManager& operator=(const StreamingVadManager&) = delete;

  using Chunk = std::variant<std::span<const float>, std::span<const int16_t>, std::span<const double>,
                             std::span<const int32_t>>;

  // Pull sequence of per-frame answers for one chunk. The chunk is converted
  // and buffered at the first next(); each next() then processes exactly one
  // whole frame. Dropping the sequence early leaves its unprocessed whole
  // frames in the manager, first in line for the next call.
  class FrameSequence {
   public:
    FrameSequence(StreamingVadManager& manager, Chunk chunk) : manager_(&manager), chunk_(chunk) {}
    // The next frame's answer, or nothing when fewer than a frame remain.
    // An answer's audio is valid until the manager processes another frame.
    std::optional<VadFrameResult> next();
    // Processes every remaining whole frame; returns how many.
    size_t drain();

   private:
    StreamingVadManager* manager_;
    Chunk chunk_;
    bool started_ = false;
    size_t frame_size_ = 0;
  };

  // Float chunks are used as they are; 16-bit samples are divided by 32768;
  // 64-bit floats and 32-bit integers are converted without scaling.
  FrameSequence process_audio(std::span<const float> chunk) { return FrameSequence(*this, chunk); }
  FrameSequence process_audio(std::span<const int16_t> chunk) { return FrameSequence(*this, chunk); }
  FrameSequence process_audio(std::span<const double> chunk) { return FrameSequence(*this, chunk); }
  FrameSequence process_audio(std::span<const int32_t> chunk) { return FrameSequence(*this, chunk); }

  // True at the first emitted frame (later whole frames stay buffered), false
  // when the chunk emits none.
  template <typename T>
  bool process_audio_simple(std::span<const T> chunk) {
    auto seq = process_audio(chunk);
    while (auto r = seq.next()) {
      if (r->emitted) return true;
    }
    return false;
  }

  // The smoothed decision after the last processed frame.
  bool in_speech() const;
  const std::string& provider() const { return provider_; }
  // Back to a fresh stream: smoother (and with it the detector's recurrent
  // state) reset, buffered samples dropped.
  void reset();
  // "StreamingVadManager(provider=CPUExecutionProvider, threshold=0.5, sr=16000)"
  std::string to_string() const;

  // Samples received and not yet cut into frames.
  size_t buffered_samples() const { return buffer_.size() - read_pos_; }

  // The conversions process_audio applies.
  static std::vector<float> _ensure_float32(Chunk chunk);

  // A copy of the settings: the detector and smoother keep what they were built
  // with, so the record cannot drift from them.
  const StreamingVadConfig config;

 private:
  void append(const Chunk& chunk);

  std::unique_ptr<IVadEngine> _engine;
  std::unique_ptr<SmoothedVad> _vad;
  std::string provider_;
  // Pending samples live in buffer_[read_pos_..]; taking a frame only moves
  // read_pos_, and the consumed prefix is dropped in place at the next append,
  // so a steady stream neither copies frames nor allocates.
  std::vector<float> buffer_;
  size_t read_pos_ = 0;
};

// Installs (when missing) and returns the entry file of a model id.
using EnsureModelFn = std::function<std::filesystem::path(const std::string& model_id)>;

// The model id of the default voice-activity model.
inline constexpr const char* DEFAULT_VAD_MODEL_ID = "silero-vad-v4";

// A manager with the default smoothing. Providers: DirectML then CPU when
// `use_directml` (the detector drops what the runtime lacks), else the platform
// default. Without `model_path` the model DEFAULT_VAD_MODEL_ID comes from
// `ensure_model`, by default the speech library's model store under its own
// default root (installed first when missing); its failures pass through.
std::unique_ptr<StreamingVadManager> create_streaming_vad(std::optional<std::filesystem::path> model_path = std::nullopt,
                                                          double threshold = 0.5, int sample_rate = 16000,
                                                          bool use_directml = true,
                                                          const EnsureModelFn& ensure_model = {});

}  // namespace voxmill
