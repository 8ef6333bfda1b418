// The recognition engine contract and its result records.
//
//   EngineConfig cfg;
//   cfg.model_id = "whisper-small";
//   cfg.model_path = entry.string();
//   auto engine = std::make_unique<SomeEngine>(std::move(cfg));
//   engine->load();
//   TranscriptionResult r = engine->transcribe(samples, {.language = "zh"});
//
// Not thread-safe: one engine per worker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/jsonio.h"

namespace voxmill {

using sonara::Json;

struct Segment {
  double start = 0.0;  // seconds
  double end = 0.0;    // seconds
  std::string text;
  std::optional<double> probability;  // readers take 0.0 when absent
  double probability_or_zero() const { return probability.value_or(0.0); }
  bool operator==(const Segment&) const = default;
};

struct TranscriptionResult {
  std::vector<Segment> segments;
  std::string language;
  // Speech spans whose recognition failed in a whole-file run (the other
  // spans' segments are still here); 0 for a one-pass decode.
  int failed_spans = 0;
  // The whole recognised text: the segments' texts joined so that words of
  // spaced scripts never run together and no blank comes between characters
  // of unspaced ones (Chinese, Japanese), outer white space trimmed. Whisper
  // segments bring their own leading blank; sherpa-onnx segments come trimmed.
  std::string text() const;
  bool operator==(const TranscriptionResult&) const = default;
};

// A file path or float32 mono samples.
using AudioInput = std::variant<std::filesystem::path, std::vector<float>>;

// Progress of a decode: (processed, total); seconds of the recording on the
// speech-span road, (0, 1) and (1, 1) around a one-pass decode.
using DecodeProgressCallback = std::function<void(double processed, double total)>;

struct TranscribeOptions {
  std::optional<std::string> language;  // none: detect
  std::string task = "transcribe";
  double temperature = 0.0;
  int beam_size = 5;
  std::optional<std::string> initial_prompt;
  bool word_timestamps = false;
  // Further named options, passed to the recognition library by name. The
  // pipeline names below are also taken out of here when they appear.
  Json extra = Json::object();

  // Pipeline options; they never reach a recognition library.
  bool vad_filter = false;               // recognise speech spans one by one
  std::optional<Json> vad_parameters;    // detector settings (threshold, ..._ms)
  std::optional<std::string> vad_model;  // none: "silero-vad-v4" from the models root
  std::optional<int> sample_rate;        // rate asked of the audio loader
  DecodeProgressCallback progress_callback;
  // Polled while decoding; returning true stops the decode with
  // sonara::RuntimeError (RECOGNITION_ABORTED_MESSAGE).
  std::function<bool()> abort_callback;
};

inline constexpr const char* RECOGNITION_ABORTED_MESSAGE = "识别已取消。";

// The named values an engine is built with.
struct EngineConfig {
  std::optional<std::string> model_id;
  std::optional<std::string> family;
  std::optional<std::string> loader;
  std::optional<std::string> distribution_id;
  std::optional<std::string> model_path;
  Json runtime_files = Json::object();  // role -> path text, in manifest order
  Json defaults = Json::object();       // the distribution's runtime defaults
  std::optional<std::string> provider;  // none: automatic
  std::optional<std::string> models_root;
  Json engine_kwargs = Json::object();  // every further named value
};

// `options` (an engine's _engine_kwargs) when it is a map; anything else is
// a sonara::TypeError "_engine_kwargs 必须是映射。". Engines check it in load.
const Json& engine_options_map(const Json& options);

class ASREngine {
 public:
  // Keeps the values as the fields below. A runtime_files or defaults that is
  // null becomes an empty map, one of another kind is a sonara::TypeError
  // naming it; an engine_kwargs that is null becomes an empty map, one of
  // another kind is kept as given and refused by the engine's load
  // (engine_options_map).
  explicit ASREngine(EngineConfig config);
  virtual ~ASREngine();
  ASREngine(const ASREngine&) = delete;
  ASREngine& operator=(const ASREngine&) = delete;

  virtual std::string engine_name() const = 0;
  // Opens the model; called once, right after construction.
  virtual void load() = 0;
  virtual TranscriptionResult transcribe(const AudioInput& audio, const TranscribeOptions& options = {}) = 0;

  std::optional<std::string> model_id;
  std::optional<std::string> family;
  std::optional<std::string> loader;
  std::optional<std::string> distribution_id;
  std::optional<std::string> model_path;
  Json runtime_files;
  Json defaults;
  std::optional<std::string> provider;
  std::optional<std::string> models_root;
  Json _engine_kwargs;
  // The engine's loaded model handle; null until load(). Engines may keep a
  // typed handle of their own instead.
  std::shared_ptr<void> _model;
};

}  // namespace voxmill
