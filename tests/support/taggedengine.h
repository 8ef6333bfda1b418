// A recognition engine that runs another for real and leads each result with
// "第N段 ", so the hallucination filter keeps every utterance whatever the
// generated model's random weights decode. Header-only: programs that include
// it link the speech library.
//
//   s.load_model = [](const voxmill::LoadModelOptions& o) {
//     return std::make_unique<sonara::testing::TaggedEngine>(voxmill::load_model(o));
//   };
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "voxmill/factory.h"

namespace sonara::testing {

class TaggedEngine : public voxmill::ASREngine {
 public:
  explicit TaggedEngine(std::unique_ptr<voxmill::ASREngine> inner)
      : ASREngine(voxmill::EngineConfig{}), inner_(std::move(inner)) {}
  std::string engine_name() const override { return inner_->engine_name(); }
  void load() override {}
  voxmill::TranscriptionResult transcribe(const voxmill::AudioInput& audio,
                                          const voxmill::TranscribeOptions& options) override {
    voxmill::TranscriptionResult r = inner_->transcribe(audio, options);
    r.segments.insert(r.segments.begin(), voxmill::Segment{0.0, 0.0, "第" + std::to_string(++n_) + "段 ", 1.0});
    return r;
  }

 private:
  std::unique_ptr<voxmill::ASREngine> inner_;
  int n_ = 0;  // one engine per task, used on the recogniser's thread only
};

}  // namespace sonara::testing
