// The whisper.cpp recognition engine, registered under "pywhispercpp": one
// ggml model file, decoded with whisper.cpp built into this program.
//
//   EngineConfig cfg;
//   cfg.runtime_files = {{"model", "/models/whisper-small/pywhispercpp-ggml/payload/ggml-small.bin"}};
//   cfg.engine_kwargs = {{"n_threads", 4}};
//   PyWhisperCppEngine engine(std::move(cfg));
//   engine.load();
//   TranscribeOptions o;
//   o.language = "zh";
//   TranscriptionResult r = engine.transcribe(samples_16k, o);
//
// Decoding settings are built afresh for every decode from the model-level
// settings (the engine options) and the call's own, so nothing of one call
// (language, prompt, translate) reaches the next. No language means
// auto-detection. Engine options and extra per-call options are whisper.cpp
// decoding settings by name (see ggmlrunner_internal.h); an unknown name is a
// sonara::ValueError, a value of the wrong kind a sonara::TypeError.
//
// Not thread-safe: one engine per thread (the transcriber's worker). The
// engine writes no log lines; whisper.cpp's own output is kept only to word
// its errors.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "voxmill/core/base.h"

namespace voxmill {

namespace ggml_internal {
struct LoadedWhisper;
}

class PyWhisperCppEngine : public ASREngine {
 public:
  // Takes `n_threads` (default 4; a fractional number is truncated, anything
  // else but a number is a sonara::TypeError) out of config.engine_kwargs.
  // Touches no whisper.cpp state.
  explicit PyWhisperCppEngine(EngineConfig config);
  ~PyWhisperCppEngine() override;

  std::string engine_name() const override { return "pywhispercpp"; }

  // Creates the whisper.cpp model from runtime_files["model"] (else
  // model_path) with n_threads and the engine options; replaces an earlier
  // model only on success. No path: sonara::ValueError "pywhispercpp
  // 需要模型文件路径。"; an engine option "model" or "n_threads": sonara::TypeError;
  // a file that is cut or damaged (checked whole before whisper.cpp sees it,
  // see ggml_file_fault in ggmlfile.h) or that whisper.cpp cannot load:
  // sonara::RuntimeError "whisper.cpp 无法加载模型 {path}: {reason}".
  void load() override;

  // Loads first when needed. vad_filter: the speech-span pipeline with a
  // chunk decoder bound to this call's settings; otherwise one decode of the
  // whole audio (a path is read and resampled to 16 kHz; samples are taken as
  // 16 kHz mono) with progress (0, 1) before and (1, 1) after.
  TranscriptionResult transcribe(const AudioInput& audio, const TranscribeOptions& options = {}) override;

  // One decoder pass over 16 kHz mono samples with the call's settings.
  TranscriptionResult _decode_once(std::span<const float> samples, const TranscribeOptions& options);

  int n_threads = 4;

 private:
  std::shared_ptr<ggml_internal::LoadedWhisper> model_;  // null until load() succeeds
};

// Directories that hold the CUDA libraries, in the order they are tried:
// `cuda_path` (with "bin" appended unless its last component is "bin" in any
// case) when set and non-empty, then the three fixed toolkit folders.
std::vector<std::string> _cuda_dll_candidates(const std::optional<std::string>& cuda_path);

// Windows only: adds every existing candidate folder to the DLL search path.
// Does nothing elsewhere; never fails.
void _add_cuda_dll_directory();

}  // namespace voxmill
