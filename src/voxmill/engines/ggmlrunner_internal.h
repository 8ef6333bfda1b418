// Inside of the whisper.cpp engine, for its tests and benchmark.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <whisper.h>

#include "voxmill/core/base.h"

namespace voxmill::ggml_internal {

// whisper.cpp decoding settings with the texts they point to. Copies are
// safe: c_params() points into the copy it is called on.
class WhisperParams {
 public:
  // whisper.cpp's defaults for the strategy, quiet (no printing) and with the
  // language left to auto-detection.
  explicit WhisperParams(whisper_sampling_strategy strategy = WHISPER_SAMPLING_GREEDY);

  // Sets one setting by its name: a whisper_full_params field ("max_tokens",
  // "no_speech_thold", ...), "beam_search" ({beam_size, patience}), "greedy"
  // ({best_of}) or "best_of". Unknown name: sonara::ValueError; wrong kind of
  // value: sonara::TypeError naming it.
  void set(const std::string& name, const Json& value);

  // The struct to hand to whisper_full; valid while this object lives and is
  // not changed.
  whisper_full_params c_params() const;

  whisper_full_params& raw() { return params_; }
  const std::optional<std::string>& language() const { return language_; }
  const std::optional<std::string>& initial_prompt() const { return initial_prompt_; }

 private:
  whisper_full_params params_;
  std::optional<std::string> language_;        // none: "auto"
  std::optional<std::string> initial_prompt_;  // none: no prompt
  std::optional<std::string> suppress_regex_;
};

// The per-call settings in their order: temperature; language when
// non-empty; translate for the task "translate"; beam_search {beam_size,
// patience 1.0} when the beam is above 1; initial_prompt when non-empty;
// token_timestamps for word timestamps; then every extra option (replacing a
// same-named entry).
Json _decode_settings(const TranscribeOptions& options);

// The model-level settings (engine options) applied to the strategy's
// defaults; "params_sampling_strategy" 0/1 picks greedy or beam search.
WhisperParams _base_params(const Json& engine_kwargs);

// A loaded model: the whisper.cpp context and the model-level settings.
struct LoadedWhisper {
  whisper_context* ctx = nullptr;
  WhisperParams base;
  LoadedWhisper() = default;
  LoadedWhisper(const LoadedWhisper&) = delete;
  LoadedWhisper& operator=(const LoadedWhisper&) = delete;
  ~LoadedWhisper();
};

// The engine's loaded model (null before load), e.g. to read what the last
// decode detected.
std::shared_ptr<LoadedWhisper> _loaded(const ASREngine& engine);

}  // namespace voxmill::ggml_internal
