// The voice-activity stage of a live task: 16-bit PCM capture chunks in,
// finished speech segments out.
//
//   sonara::SileroSegmentedVADManager gate(cfg);           // may install the model
//   for (auto& seg : gate.process_audio(chunk)) store(seg); // 0 or 1 segment
//
// A segment is made of whole chunks: those at whose end the smoothed Silero
// decision is in speech. It ends when the decision falls back (that chunk is
// not part of it) or is cut when it reaches max_duration; segments shorter than
// noise_threshold are dropped.
//
// Not thread-safe: one segmenter serves one stream from one thread (the
// engine's processing thread). It starts no thread and holds no lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonara_engine/gatesettings.h"
#include "voxmill/vad/vad.h"

namespace sonara {

// One finished segment: signed 16-bit little-endian mono PCM at the
// segmenter's rate, no header; exactly the bytes of the chunks collected.
using SpeechSegmentPcm = std::string;

// models_root (absent: the default root) -> the Silero model file, installing
// it first when missing.
using VadModelLocator = std::function<std::filesystem::path(const std::optional<std::string>& models_root)>;
// Builds the frame manager from the settings the segmenter derived.
using FrameManagerFactory =
    std::function<std::unique_ptr<voxmill::StreamingVadManager>(const voxmill::StreamingVadConfig&)>;

class SileroSegmentedVADManager {
 public:
  // `config` absent: every default. `locate_model` absent: the engine's model
  // management (weightkit::get_vad_model_path), which may download the model.
  // `make_frame_manager` absent: the Silero frame manager.
  //
  // Throws ValueError for settings outside their ranges (VADConfig::validate)
  // or that could never yield a segment (a frame
  // of less than one sample; a maximum length not above the noise threshold,
  // which would drop every cut), FileNotFoundError when no model file exists at
  // the located path, and whatever the lookup or the detector throws.
  explicit SileroSegmentedVADManager(std::optional<VADConfig> config = std::nullopt,
                                     std::optional<std::string> models_root = std::nullopt,
                                     VadModelLocator locate_model = {}, FrameManagerFactory make_frame_manager = {});
  ~SileroSegmentedVADManager();
  SileroSegmentedVADManager(const SileroSegmentedVADManager&) = delete;
  SileroSegmentedVADManager& operator=(const SileroSegmentedVADManager&) = delete;

  // Feeds one chunk (an AudioChunk of sonara_engine/micfeed.h: 16-bit LE mono
  // PCM bytes, any even length, 512 samples from the capture fronts) and returns the
  // segment it completed, if any. Throws ValueError for an odd length before
  // anything changes; a detector error passes through, with the chunk not
  // collected and no edge acted on.
  std::vector<SpeechSegmentPcm> process_audio(std::string_view chunk);
  std::vector<SpeechSegmentPcm> process_audio(std::span<const uint8_t> chunk);

  // Ends the stream: returns the open segment (none when there is none or it
  // is shorter than noise_threshold), then starts afresh as reset() does. The
  // engine calls it when capture stops, so the last utterance is not lost.
  std::optional<SpeechSegmentPcm> flush();

  // Drops the open segment and starts the frame manager afresh (its remainder,
  // the smoothing and the detector's recurrent state).
  void reset();

  // The smoothed decision after the last whole frame.
  bool in_speech() const;
  // The detector's execution provider ("CPUExecutionProvider").
  const std::string& provider() const;

  // 16-bit LE bytes -> floats / 32768, and back (x * 32768, no clipping: every
  // float it sees came from the first conversion, so the round trip is exact).
  static std::vector<float> _bytes_to_float32(std::string_view audio_bytes);
  static std::string _float32_to_bytes(std::span<const float> audio);

  // Samples in the open segment.
  size_t _get_segment_samples() const { return _current_segment.size() / 2; }
  // Closes the open segment: nothing when it has no pieces or fewer than
  // noise_threshold_samples samples, else its bytes.
  std::optional<SpeechSegmentPcm> _flush_segment();

  const VADConfig config;
  const int sample_rate;
  const std::optional<std::string> models_root;
  const long min_duration_samples;  // offered to callers; no operation uses it
  const long max_duration_samples;
  const long noise_threshold_samples;

 private:
  std::unique_ptr<voxmill::StreamingVadManager> _vad;
  // The open segment as the bytes of its chunks. Chunks arrive as 16-bit PCM
  // and go back out unchanged, so they are kept as received rather than as
  // floats: one append per chunk, no conversion on the way out.
  std::string _current_segment;
  size_t current_pieces_ = 0;  // chunks in the open segment, empty ones included
  std::vector<float> samples_;  // the current chunk as floats, reused
};

}  // namespace sonara
