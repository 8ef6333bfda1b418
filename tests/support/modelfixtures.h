// Generated recognition models installed into a models root the way the
// store installs a download, for engine, factory, transcriber and command
// tests. Header-only: programs that include it link the speech library.
//
//   sonara::testing::TempDir root;
//   sonara::testing::install_generated_whisper(root.path());
//   voxmill::LoadModelOptions o;
//   o.model_id = "whisper-small";
//   o.models_root = root.path().string();
//   auto engine = voxmill::load_model(o);
//
// The whisper model has random weights: decoding runs for real but the text
// means nothing, so cap it (extra option "max_tokens") and check structure.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/jsonio.h"
#include "voxmill/core/base.h"
#include "voxmill/models/installation.h"

namespace sonara::testing {

// The random-weight whisper.cpp model (64 state, 1 layer, 2 heads, f16),
// written once per build into the build folder.
inline std::filesystem::path generated_whisper_model() { return SONARA_TEST_WHISPER_MODEL; }

// The same size, its decoder shaped to answer every window with a timestamp,
// two words (" w300 w301"), a timestamp and the end of text, sure of each
// token, whatever the audio; a 64-token text context bounds it besides. Under
// whisper.cpp's default decode parameters each speech span then costs one
// encode and a handful of decoder steps, with no temperature fallback. For
// runs of the shipped program, which takes no recogniser options.
inline std::filesystem::path generated_short_whisper_model() { return SONARA_SHORT_WHISPER_MODEL; }

// The tiny-size one (384 state, 4 layers, 6 heads) for benchmarks; built by
// the benchmark programs' dependency only.
inline std::filesystem::path generated_whisper_bench_model() { return SONARA_BENCH_WHISPER_MODEL; }

// The tiny size with the decoder shaped as in generated_short_whisper_model()
// and the tiny size's 448-token text context: whole runs under default decode
// parameters, one encode and a few decoder steps per window. Benchmarks only,
// like the one above.
inline std::filesystem::path generated_scripted_bench_whisper_model() { return SONARA_SCRIPTED_BENCH_WHISPER_MODEL; }

// A SenseVoice-shaped ONNX model with random weights and the metadata
// sherpa-onnx reads: the folder holding "model.onnx" and "tokens.txt".
inline std::filesystem::path generated_sensevoice_dir() { return SONARA_TEST_SENSEVOICE_DIR; }

// Installs `payload` (a file, or a folder for snapshot distributions) as the
// distribution of a catalog model into `models_root`, through the store's own
// install with the download replaced; returns the runtime entry path.
inline std::filesystem::path install_generated_distribution(const std::filesystem::path& models_root,
                                                            const std::string& model_id,
                                                            const std::string& distribution_id,
                                                            const std::filesystem::path& payload) {
  voxmill::InstallOptions o;
  o.models_root = models_root;
  o.distribution = distribution_id;
  o.download = [payload](const voxmill::DistributionManifest&, const std::filesystem::path& dir,
                         const std::function<void(int64_t, int64_t, const sonara::Json&)>&) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path target = dir / payload.filename();
    std::filesystem::copy(payload, target,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    return target;
  };
  return voxmill::install_model(model_id, o);
}

// The generated whisper model as "whisper-small" / "pywhispercpp-ggml";
// returns the install directory (<root>/whisper-small/pywhispercpp-ggml).
inline std::filesystem::path install_generated_whisper(const std::filesystem::path& models_root,
                                                       const std::filesystem::path& model = generated_whisper_model()) {
  install_generated_distribution(models_root, "whisper-small", "pywhispercpp-ggml", model);
  return models_root / "whisper-small" / "pywhispercpp-ggml";
}

// The generated SenseVoice model as "sensevoice-small" / "sherpa-onnx-sensevoice";
// returns the install directory.
inline std::filesystem::path install_generated_sensevoice(const std::filesystem::path& models_root) {
  install_generated_distribution(models_root, "sensevoice-small", "sherpa-onnx-sensevoice", generated_sensevoice_dir());
  return models_root / "sensevoice-small" / "sherpa-onnx-sensevoice";
}

// A loaded engine whose every result is led by `label(n)` for its n-th call
// (1, 2, ...): the decode stays real, and the hallucination filter keeps every
// utterance of the random-weight model whatever its text says.
class LabelledEngine : public voxmill::ASREngine {
 public:
  LabelledEngine(std::unique_ptr<voxmill::ASREngine> inner, std::function<std::string(int)> label)
      : ASREngine(voxmill::EngineConfig{}), inner_(std::move(inner)), label_(std::move(label)) {}
  std::string engine_name() const override { return inner_->engine_name(); }
  void load() override {}
  voxmill::TranscriptionResult transcribe(const voxmill::AudioInput& audio,
                                          const voxmill::TranscribeOptions& options) override {
    voxmill::TranscriptionResult r = inner_->transcribe(audio, options);
    r.segments.insert(r.segments.begin(), voxmill::Segment{0.0, 0.0, label_(++calls_), 1.0});
    return r;
  }

 private:
  std::unique_ptr<voxmill::ASREngine> inner_;
  std::function<std::string(int)> label_;
  int calls_ = 0;
};

}  // namespace sonara::testing
