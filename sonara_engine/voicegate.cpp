/*
 * Turns a stream of PCM chunks into speech segments by watching the frame manager's smoothed
 * decision before and after each chunk. Construction checks the settings, finds the model file and
 * builds the frame manager, in that order, so bad settings fail before a lookup that may download.
 * After that, process_audio feeds the detector a float copy while the original bytes collect in
 * the open segment. The falling edge, the length cut and flush() all close a segment through
 * _flush_segment, which applies the noise threshold in one place.
 */
#include "sonara_engine/voicegate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/audioconvert.h"
#include "common/errors.h"
#include "common/textform.h"
#include "sonara_engine/utils/log.h"
#include "sonara_engine/utils/weightkit.h"

namespace sonara {

namespace {

// Part samples are dropped: 0.25 s at 16000 Hz gives 4000, and 0.50001 s gives 8000, the same as
// 0.5 s.
long seconds_to_samples(int rate, double seconds) {
  return static_cast<long>(std::trunc(static_cast<double>(rate) * seconds));
}

VADConfig silero_defaults() {
  VADConfig c;
  c.backend = "silero";
  return c;
}

// Runs before any member is derived, so every seconds-to-samples conversion
// below works on a value in range.
VADConfig validated(VADConfig c) {
  c.validate();
  return c;
}

// Leaves model_path unset, since check_settings needs these settings before the model is located;
// the constructor fills it in afterwards.
voxmill::StreamingVadConfig frame_settings(const VADConfig& c) {
  voxmill::StreamingVadConfig s;
  s.threshold = c.silero_threshold;
  s.sample_rate = c.sample_rate;
  s.frame_duration_ms = c.frame_duration_ms;
  s.onset_frames = c.silero_onset_frames;
  s.hangover_frames = c.silero_hangover_frames;
  s.prefill_frames = c.silero_prefill_frames;
  // The live path always runs the detector on the CPU, on every platform.
  s.providers = std::vector<std::string>{voxmill::CPU_PROVIDER};
  return s;
}

// Settings that would make the segmenter hang or silently drop all speech are
// refused before anything is looked up or downloaded.
void check_settings(const VADConfig& c, long max_samples, long noise_samples) {
  voxmill::check_frame_size(frame_settings(c));
  // Compares sample counts, not seconds, so two durations that truncate to the same count are
  // refused as equal.
  if (max_samples <= noise_samples) {
    throw ValueError("max_duration 必须大于 noise_threshold: max_duration=" + py_float_repr(c.max_duration) + " s (" +
                     std::to_string(max_samples) + " 个采样点), noise_threshold=" + py_float_repr(c.noise_threshold) +
                     " s (" + std::to_string(noise_samples) + " 个采样点)；否则每个语音段都会被当作噪声丢弃。");
  }
}

// The engine's managed model: installed first when missing, so building a
// segmenter can take as long as a download.
std::filesystem::path default_model_location(const std::optional<std::string>& models_root) {
  return weightkit::get_vad_model_path(models_root);
}

}  // namespace

// The initializers depend on the member order in the class: config is validated first, then
// sample_rate is read from it, then the three sample limits use sample_rate. Reordering the
// members would derive limits from unset values.
SileroSegmentedVADManager::SileroSegmentedVADManager(std::optional<VADConfig> cfg, std::optional<std::string> root,
                                                     VadModelLocator locate_model,
                                                     FrameManagerFactory make_frame_manager)
    : config(validated(cfg ? *cfg : silero_defaults())),
      sample_rate(config.sample_rate),
      models_root(std::move(root)),
      min_duration_samples(seconds_to_samples(sample_rate, config.min_duration)),
      max_duration_samples(seconds_to_samples(sample_rate, config.max_duration)),
      noise_threshold_samples(seconds_to_samples(sample_rate, config.noise_threshold)) {
  check_settings(config, max_duration_samples, noise_threshold_samples);

  const std::filesystem::path model_path =
      locate_model ? locate_model(models_root) : default_model_location(models_root);
  // With the error code overload, a path that cannot be examined counts as missing and ends in the
  // FileNotFoundError below instead of a filesystem exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model_path, ec)) {
    throw FileNotFoundError("Silero VAD 模型不存在: " + model_path.string() +
                            "\n请确认受管模型目录中已安装 `silero-vad-v4/silero-onnx`。");
  }
  voxmill::StreamingVadConfig settings = frame_settings(config);
  settings.model_path = model_path.string();
  _vad = make_frame_manager ? make_frame_manager(settings) : std::make_unique<voxmill::StreamingVadManager>(settings);
  if (!_vad) throw RuntimeError("VAD 帧管理器创建失败");

  // The open segment never grows past the maximum by more than one chunk;
  // reserving that up front (within reason) keeps appends from reallocating.
  const size_t want = static_cast<size_t>(max_duration_samples) * 2 + 8192;
  // Bytes, two per sample: 30 s at 16000 Hz asks for 480000 * 2 + 8192 = 968192. The reservation
  // stops at 8 MiB; longer segments still work but reallocate as they grow.
  _current_segment.reserve(std::min<size_t>(want, size_t{8} << 20));
  get_logger().info("SileroSegmentedVADManager 初始化完成, provider=%s", _vad->provider());
}

SileroSegmentedVADManager::~SileroSegmentedVADManager() = default;

std::vector<float> SileroSegmentedVADManager::_bytes_to_float32(std::string_view audio_bytes) {
  return pcm16_to_float(audio_bytes);
}

std::string SileroSegmentedVADManager::_float32_to_bytes(std::span<const float> audio) {
  return float_to_pcm16(audio);
}

// Zeroes the piece count before the length test, so a dropped segment is closed just like a
// returned one. A segment of exactly noise_threshold_samples is kept.
std::optional<SpeechSegmentPcm> SileroSegmentedVADManager::_flush_segment() {
  if (current_pieces_ == 0) return std::nullopt;
  current_pieces_ = 0;
  if (static_cast<long>(_get_segment_samples()) < noise_threshold_samples) {
    _current_segment.clear();
    return std::nullopt;
  }
  // A copy, because moving the string out would give away the buffer reserved in the constructor.
  SpeechSegmentPcm segment(_current_segment);
  _current_segment.clear();  // keeps its capacity for the next segment
  return segment;
}

std::vector<SpeechSegmentPcm> SileroSegmentedVADManager::process_audio(std::span<const uint8_t> chunk) {
  return process_audio(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

std::vector<SpeechSegmentPcm> SileroSegmentedVADManager::process_audio(std::string_view chunk) {
  pcm16_to_float(chunk, samples_);

  // Must be read before the chunk is fed, which changes the decision. Only the states at the two
  // chunk ends are compared, so speech that starts and stops inside one chunk leaves no edge.
  const bool was_in_speech = _vad->in_speech();
  _vad->process_audio(std::span<const float>(samples_)).drain();
  const bool now_in_speech = _vad->in_speech();

  std::vector<SpeechSegmentPcm> result;
  if (now_in_speech && !was_in_speech) {
    _current_segment.clear();
    current_pieces_ = 0;
  }
  if (now_in_speech) {
    _current_segment.append(chunk);
    ++current_pieces_;
    // Tested after the append, so a cut lands on a chunk boundary: with 512-sample chunks and a
    // maximum of 1000, it comes at 1024. The decision stays in speech, so the next chunk opens a
    // new segment without a rising edge.
    if (static_cast<long>(_get_segment_samples()) >= max_duration_samples) {
      if (auto seg = _flush_segment()) result.push_back(std::move(*seg));
    }
  } else if (was_in_speech) {
    // When a length cut came just before this chunk, no pieces are open and nothing is returned.
    if (auto seg = _flush_segment()) result.push_back(std::move(*seg));
  }
  return result;
}

std::optional<SpeechSegmentPcm> SileroSegmentedVADManager::flush() {
  // Taken before reset(), which would discard the open segment.
  std::optional<SpeechSegmentPcm> segment = _flush_segment();
  reset();
  return segment;
}

void SileroSegmentedVADManager::reset() {
  _current_segment.clear();
  current_pieces_ = 0;
  _vad->reset();
}

bool SileroSegmentedVADManager::in_speech() const { return _vad->in_speech(); }

const std::string& SileroSegmentedVADManager::provider() const { return _vad->provider(); }

}  // namespace sonara
