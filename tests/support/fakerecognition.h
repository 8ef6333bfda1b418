// Stand-ins for a live run's segmenter and recogniser, for engine and
// command-line tests on fake audio: an energy detector in place of Silero
// (loud frames are speech, as tone_bursts makes them) inside the real
// segmenter, and a recogniser that answers "第N句" for the N-th segment.
// Header-only; programs that include it link the engine and voxmill.
//
//   seams.make_segmenter = [&](const VADConfig& c, const std::optional<std::string>&) {
//     return sonara::testing::energy_segmenter(c, model_file);
//   };
//   seams.load_model = [](const voxmill::LoadModelOptions&) { return std::make_unique<ScriptedAsr>(0ms); };
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sonara_engine/voicegate.h"
#include "voxmill/core/base.h"
#include "voxmill/vad/streaming.h"

namespace sonara::testing {

// Loud frames are speech.
class EnergyDetector : public voxmill::IVadEngine {
 public:
  bool is_speech(std::span<const float> frame) override {
    double sum = 0;
    for (float v : frame) sum += double(v) * v;
    return frame.empty() ? false : std::sqrt(sum / frame.size()) > 0.05;
  }
  void reset() override {}
};

// The real segmenter with `config` over an EnergyDetector; `model_file` is
// the file it is told is the Silero model (any existing file).
inline std::unique_ptr<SileroSegmentedVADManager> energy_segmenter(const VADConfig& config,
                                                                   const std::filesystem::path& model_file) {
  return std::make_unique<SileroSegmentedVADManager>(
      config, std::nullopt, [model_file](const std::optional<std::string>&) { return model_file; },
      [](const voxmill::StreamingVadConfig& sc) {
        return std::make_unique<voxmill::StreamingVadManager>(sc, std::make_unique<EnergyDetector>(), "CPU");
      });
}

// Answers "第N句" for the N-th segment after `delay`; counts what it saw.
class ScriptedAsr : public voxmill::ASREngine {
 public:
  explicit ScriptedAsr(std::chrono::milliseconds delay) : ASREngine(voxmill::EngineConfig{}), delay_(delay) {}
  std::string engine_name() const override { return "scripted"; }
  void load() override {}
  voxmill::TranscriptionResult transcribe(const voxmill::AudioInput& audio,
                                          const voxmill::TranscribeOptions&) override {
    const int n = ++calls;
    std::this_thread::sleep_for(delay_);
    const auto& samples = std::get<std::vector<float>>(audio);
    seconds.push_back(static_cast<double>(samples.size()) / 16000.0);
    return {{voxmill::Segment{0.0, seconds.back(), "第" + std::to_string(n) + "句", 0.9}}, "zh"};
  }
  std::atomic<int> calls{0};
  std::vector<double> seconds;  // written by the transcriber's one worker

 private:
  std::chrono::milliseconds delay_;
};

}  // namespace sonara::testing
