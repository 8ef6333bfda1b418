// The CTranslate2 Whisper recognition engine, registered under
// "faster-whisper": one CTranslate2 model directory, decoded through a
// backend. The engine maps options and results; the backend holds the
// library and the decoding work around it.
//
//   EngineConfig cfg;
//   cfg.runtime_files = {{"model_dir", "/models/whisper-small/faster-whisper-ct2/payload"}};
//   FasterWhisperEngine engine(std::move(cfg));
//   engine.load();   // sonara::MissingFacilityError where no backend is built
//
// The CTranslate2 backend is built only where CMake finds CTranslate2;
// elsewhere `load` raises the missing-dependency error unless a backend is
// passed in (tests pass a scripted one).
// Not thread-safe: one engine per thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "voxmill/core/base.h"

namespace voxmill {

struct Ct2Segment {
  double start = 0.0;  // seconds
  double end = 0.0;
  std::string text;
  std::optional<double> no_speech_prob;
};

struct Ct2Info {
  std::optional<std::string> language;  // as the model reports it
};

// A loaded CTranslate2 Whisper model.
class Ct2WhisperModel {
 public:
  virtual ~Ct2WhisperModel() = default;
  // `audio`: a file path or 16 kHz mono samples; `settings`: language, task,
  // temperature, beam_size, initial_prompt, word_timestamps, then the extra
  // options, by name. Every segment is read before this returns.
  virtual std::pair<std::vector<Ct2Segment>, Ct2Info> transcribe(const AudioInput& audio, const Json& settings) = 0;
};

class Ct2Backend {
 public:
  virtual ~Ct2Backend() = default;
  // `settings`: device, compute_type, local_files_only (always true), then
  // the engine options, by name.
  virtual std::unique_ptr<Ct2WhisperModel> create(const std::string& model_dir, const Json& settings) = 0;
};

// The backend built into this program; null where CTranslate2 was not found
// at build time.
std::shared_ptr<Ct2Backend> builtin_ct2_backend();

// "faster-whisper 运行库未安装…" with the way to get it.
extern const char* const CT2_MISSING_MESSAGE;

class FasterWhisperEngine : public ASREngine {
 public:
  // Takes `device` (default "auto") and `compute_type` (default "default")
  // out of config.engine_kwargs (text, else sonara::TypeError). `backend`
  // null: the built-in one, looked up at load. Loads nothing.
  explicit FasterWhisperEngine(EngineConfig config, std::shared_ptr<Ct2Backend> backend = nullptr);

  std::string engine_name() const override { return "faster-whisper"; }

  // Backend first (missing: sonara::MissingFacilityError), then the model
  // directory: runtime_files["model_dir"], else model_path, else
  // sonara::ValueError "faster-whisper 需要 model_dir。". An engine option
  // repeating a creation setting: sonara::TypeError; one CTranslate2 has no
  // setting for: sonara::ValueError naming it, before the backend is asked
  // (ct2settings.h lists the names taken). A failed load keeps the
  // earlier model.
  void load() override;

  // As the whisper.cpp engine: vad_filter selects the speech-span road;
  // otherwise one decode with progress (0, 1) and (1, 1). A per-call option
  // CTranslate2 has no setting for is refused by name before decoding.
  TranscriptionResult transcribe(const AudioInput& audio, const TranscribeOptions& options = {}) override;

  TranscriptionResult _decode_once(const AudioInput& audio, const TranscribeOptions& options);

  std::string device = "auto";
  std::string compute_type = "default";

 private:
  std::shared_ptr<Ct2Backend> backend_;
  std::shared_ptr<Ct2WhisperModel> model_;
};

// The per-call settings: all six, always, then the extras.
Json _ct2_decode_settings(const TranscribeOptions& options);

}  // namespace voxmill
