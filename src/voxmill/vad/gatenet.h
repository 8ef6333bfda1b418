// The Silero voice-activity model on ONNX Runtime (CPU in this build).
//
//   voxmill::SileroVadOnnx vad(model_path);          // v4, 16 kHz, threshold 0.5
//   float p = vad.get_prob(frame);                    // 30 ms = 480 samples
//   bool speech = vad.is_speech(frame);               // p > threshold
//   vad.reset();                                      // before another stream
//
// The model's recurrent state runs on from frame to frame, so the frames of one
// stream go through one detector in order. Not thread-safe: one detector serves
// one stream from one thread; separate streams use separate detectors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxmill/vad/smoothing.h"

namespace voxmill {

// One Silero model version.
struct VadModelConfig {
  std::vector<int64_t> state_shape;        // shape of each recurrent state array
  std::vector<int> supported_sample_rates;  // Hz
  bool operator==(const VadModelConfig&) const = default;
};

// Version name -> model description, in table order ("v4", "v5", "v6").
extern const std::vector<std::pair<std::string, VadModelConfig>> VAD_VERSION_CONFIGS;

inline constexpr const char* CPU_PROVIDER = "CPUExecutionProvider";

// Default execution providers by operating-system name as uname reports it:
// "Darwin" -> CoreML, CPU; "Windows" -> DirectML, CPU; any other -> CUDA, CPU.
std::vector<std::string> get_default_providers(std::string_view system_name);
// The same for this machine.
std::vector<std::string> get_default_providers();

// The provider list a detector asks for: the platform default only when
// `requested` is absent (an empty list stays empty); then the requested names
// the runtime offers, in the caller's order, duplicates kept; CPU alone when
// none remain.
std::vector<std::string> select_providers(const std::optional<std::vector<std::string>>& requested,
                                          const std::vector<std::string>& available, std::string_view system_name);

// A frame as it reaches the model: samples and shape (1, N).
struct PreparedFrame {
  std::span<const float> samples;  // the caller's memory, or scratch owned by the detector
  std::vector<int64_t> shape;
};

class SileroVadOnnx : public IVadEngine {
 public:
  // Opens the model on ONNX Runtime. Throws sonara::MissingFacilityError when
  // the runtime is unusable, sonara::ValueError for a version not in
  // VAD_VERSION_CONFIGS ("Unsupported version: ...") or a rate the version does
  // not take ("Unsupported sample rate: ..."), and the runtime's own error
  // (Ort::Exception) when it cannot open the model file.
  explicit SileroVadOnnx(std::filesystem::path model_path,
                         std::optional<std::vector<std::string>> providers = std::nullopt, double threshold = 0.5,
                         int sample_rate = 16000, const std::string& version = "v4");
  ~SileroVadOnnx() override;
  SileroVadOnnx(const SileroVadOnnx&) = delete;
  SileroVadOnnx& operator=(const SileroVadOnnx&) = delete;

  // The first requested provider that the runtime offers.
  const std::string& provider() const { return _actual_provider; }
  const std::vector<std::string>& providers() const { return _providers; }

  // Speech probability of one mono frame; advances the recurrent state. Frames
  // whose peak magnitude is above 1.0 are taken as 16-bit sample values and
  // scaled by 1/32768 (on a copy). Throws sonara::ValueError for an empty frame
  // and passes on the runtime's error for a frame the model rejects; the state
  // is unchanged after any failure.
  float get_prob(std::span<const float> frame);
  // 16-bit samples: converted to float, scaled by 1/32768 when the peak is above 1.
  float get_prob(std::span<const int16_t> frame);

  // get_prob(frame) > threshold.
  bool is_speech(std::span<const float> frame) override;
  bool is_speech(std::span<const int16_t> frame);

  // Recurrent state back to zeros.
  void reset() override;

  // "SileroVadOnnx(model=silero_vad.onnx, provider=CPUExecutionProvider, threshold=0.5)"
  std::string to_string() const;

  // The frame as it would reach the model; valid until the next call.
  PreparedFrame _prepare_input(std::span<const float> frame);
  PreparedFrame _prepare_input(std::span<const int16_t> frame);

  const std::filesystem::path model_path;
  const double threshold;
  const int sample_rate;
  const VadModelConfig config;

 private:
  float run(const PreparedFrame& input);

  std::vector<std::string> _providers;
  std::string _actual_provider;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxmill
