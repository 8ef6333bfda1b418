// The translation library's facade: one translator chosen by name from a
// TranslatorConfig, with the library's retry policy around it.
//
//   verbalis::TranslatorConfig cfg;
//   cfg.translator_type = "google";
//   cfg.target_lang = "zh";
//   verbalis::Verbalis v(cfg);                      // errors of the set-up come out here
//   verbalis::TranslationResult r = v.translate({"Hello world"});
//
// Retry policy: a call that fails with an error worth repeating (APIError,
// TimeoutError, TranslationError with `retryable`) is repeated up to
// retry.max_retries times, retry.retry_delay seconds apart; any other error
// ends the call at once. Each repeat is logged as a warning and goes through
// the translator's retry_translate, so what the failed attempt finished (texts,
// LLM chunks and their summaries) is neither sent nor recorded again.
//
// Not thread-safe: one facade per thread at a time (the translator carries
// state between calls).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "verbalis/config.h"
#include "verbalis/translators/base.h"
#include "verbalis/types.h"

namespace verbalis {

class Verbalis {
 public:
  using Sleeper = std::function<void(double seconds)>;

  // Throws sonara::ValueError for an unknown translator name, and whatever the
  // translator's set-up throws.
  explicit Verbalis(TranslatorConfig config, Sleeper sleeper = nullptr);
  // For tests and embedders: a translator built elsewhere.
  Verbalis(TranslatorConfig config, std::unique_ptr<BaseTranslator> translator, Sleeper sleeper = nullptr);

  // One translation per text, in order, from config.source_lang to config.target_lang.
  TranslationResult translate(const std::vector<std::string>& texts);

  const TranslatorConfig& config() const { return config_; }
  BaseTranslator& translator() { return *translator_; }

 private:
  TranslatorConfig config_;
  std::unique_ptr<BaseTranslator> translator_;
  Sleeper sleep_;
};

// The URL a "custom" LLM translator posts to: base_url + "/chat/completions"
// with openai_append, else base_url as the client URL switch sends it.
std::string compose_openai_url(const std::string& base_url, bool openai_append);

}  // namespace verbalis
