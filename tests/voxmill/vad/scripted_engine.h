// A detector that answers from a script, for exact frame tables.
#pragma once

#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "voxmill/vad/smoothing.h"

namespace voxmill::testing {

class ScriptedEngine : public IVadEngine {
 public:
  // 'V' voiced, anything else unvoiced; frames past the end are unvoiced.
  explicit ScriptedEngine(std::string script) : script_(std::move(script)) {}
  // Decision by frame index (counted over the engine's life).
  explicit ScriptedEngine(std::function<bool(size_t)> decide) : decide_(std::move(decide)) {}

  bool is_speech(std::span<const float> frame) override {
    if (fail_at_ == calls_) {
      fail_at_ = SIZE_MAX;
      ++calls_;
      throw std::runtime_error("detector failed");
    }
    first_samples.push_back(frame.empty() ? -1.0f : frame[0]);
    frame_sizes.push_back(frame.size());
    const size_t i = calls_++;
    if (decide_) return decide_(i);
    return i < script_.size() && script_[i] == 'V';
  }
  void reset() override { ++resets; }

  // The call with this index throws instead of answering.
  void fail_at(size_t call) { fail_at_ = call; }

  size_t calls() const { return calls_; }
  std::vector<float> first_samples;  // first sample of each judged frame
  std::vector<size_t> frame_sizes;
  int resets = 0;

 private:
  std::string script_;
  std::function<bool(size_t)> decide_;
  size_t calls_ = 0;
  size_t fail_at_ = SIZE_MAX;
};

}  // namespace voxmill::testing
