// The sherpa-onnx recognition engine, registered under "sherpa-onnx": one
// engine for three offline model layouts told apart by the loader
// ("sherpa_transducer", "sherpa_sensevoice", "sherpa_whisper").
//
//   EngineConfig cfg;
//   cfg.loader = "sherpa_sensevoice";
//   cfg.runtime_files = {{"model", dir + "/model.onnx"}, {"tokens", dir + "/tokens.txt"}};
//   cfg.engine_kwargs = {{"num_threads", 2}};
//   SherpaOnnxEngine engine(std::move(cfg));
//   engine.load();
//   TranscriptionResult r = engine.transcribe(samples_16k);
//
// The sherpa-onnx 1.13.4 library is loaded at run time; another version, or
// none, is the missing-dependency error. Model files are checked before the
// library sees them (it ends the process on a broken model): missing files,
// unreadable or incomplete ONNX models and malformed token lists are errors.
//
// Not thread-safe: one engine per thread. Every decode uses a stream of its
// own; the default recognizer lives as long as the engine.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "voxmill/core/base.h"

namespace voxmill {

namespace k2_internal {
struct SherpaApi;
struct RecognizerSettings;
class Recognizer;
}  // namespace k2_internal

class SherpaOnnxEngine : public ASREngine {
 public:
  // `api` reaches the bound library (default: the process-wide binding); it
  // is asked only when a recognizer is built. Builds no recognizer.
  explicit SherpaOnnxEngine(EngineConfig config,
                            std::function<const k2_internal::SherpaApi&()> api = nullptr);
  ~SherpaOnnxEngine() override;

  std::string engine_name() const override { return "sherpa-onnx"; }

  // Builds the default recognizer from the runtime defaults
  // (enable_*_timestamps, language, task) and keeps it. A missing runtime is
  // reported before anything of the distribution (its loader included) is read.
  void load() override;

  // Plain road: loads when needed, reads the audio (16 kHz unless
  // sample_rate says otherwise), progress (0, 1) and (1, 1) around one decode
  // with the default recognizer; a language (SenseVoice, Whisper) or task
  // (Whisper) the call asks for and the default recognizer was not built
  // with gets a recognizer of its own, kept while calls keep asking for it;
  // Whisper with word timestamps gets a fresh one for the call. vad_filter:
  // one fresh recognizer for this call's spans.
  // temperature, beam_size, initial_prompt and other options have no effect.
  TranscriptionResult transcribe(const AudioInput& audio, const TranscribeOptions& options = {}) override;

  // A new recognizer for the engine's loader: the runtime is bound first
  // (missing: sonara::MissingFacilityError), then the settings are read
  // (_recognizer_settings) and the model files checked.
  std::shared_ptr<k2_internal::Recognizer> _build_recognizer(bool enable_token_timestamps = false,
                                                             bool enable_segment_timestamps = false,
                                                             const std::optional<std::string>& language = std::nullopt,
                                                             const std::string& task = "transcribe") const;

  // One decode of the whole waveform on a stream of its own: the segments
  // (segment times, else token times, else one over `duration_seconds`) and
  // the language (the result's "lang", else `language`, else "").
  std::pair<std::vector<Segment>, std::string> _decode_once(const k2_internal::Recognizer& recognizer,
                                                            std::span<const float> waveform, int sample_rate,
                                                            const std::optional<std::string>& language,
                                                            double duration_seconds) const;

  // _decode_once over the chunk's own duration; times stay relative to the
  // chunk. A sample rate of 0 or less: sonara::ValueError.
  TranscriptionResult _transcribe_chunk(const k2_internal::Recognizer& recognizer, std::span<const float> waveform,
                                        int sample_rate, const std::optional<std::string>& language) const;

  // The settings a recognizer is built with (runtime files and defaults read
  // now). Unknown loader: sonara::ValueError "不支持的 sherpa-onnx loader: …";
  // a missing runtime file role: sonara::KeyError naming it; num_threads or
  // tail_paddings that are not integers: sonara::ValueError / TypeError.
  k2_internal::RecognizerSettings _recognizer_settings(bool enable_token_timestamps, bool enable_segment_timestamps,
                                                       const std::optional<std::string>& language,
                                                       const std::string& task) const;

  // (The base's `provider` is always set here: the given one, else the
  // runtime default "provider", else "cpu"; lower-cased.)
  // The engine options as given; "num_threads" and "debug" are read.
  Json _recognizer_options;

 private:
  std::function<const k2_internal::SherpaApi&()> api_;
  std::shared_ptr<k2_internal::Recognizer> model_;  // the default recognizer; null until load()
  // What the default recognizer was built with.
  std::string model_language_;
  std::string model_task_;
  bool model_token_timestamps_ = false;
  bool model_segment_timestamps_ = false;
  // A recognizer for a language or task the default one was not built with,
  // kept for the next call that asks for the same.
  std::shared_ptr<k2_internal::Recognizer> asked_;
  std::string asked_key_;
};

}  // namespace voxmill
