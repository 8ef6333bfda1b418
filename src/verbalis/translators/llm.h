// The LLM translator ("llm"): cuts the lines into chunks by display width,
// sends one chat request per chunk and keeps one translation per line. Between
// chunks it carries the model's summary of the previous chunk and its scene
// description.
//
// A reply with fewer lines than its chunk is a failed batch (APIError, which
// the facade's retry policy repeats); it is never padded. A repeat
// (retry_translate) of a failed call starts at the chunk that failed, with the
// translations, summaries and scene the earlier chunks left. A reply with more
// lines is cut to the chunk's count. A reply whose non-blank lines match the
// chunk's non-blank lines one to one is realigned around the blank ones.
//
// Errors of a chat call: a time-out is TimeoutError; a rejected key (401, 403,
// or 400 naming the API key) is a TranslationError that is not repeated, as
// is any other 4xx but 408 and 429; everything else is APIError. No text
// carries the key, the base URL or its path.
//
// Chat calls: provider "custom" goes to the OpenAI-compatible endpoint at
// base_url (clients/openaichat.h), every other provider through the
// multi-provider client (clients/multichat.h). Both paths are bounded by the
// LLM record's time-outs and use the configured proxy.
//
// Not thread-safe: the scene and the summaries change with every chunk; one
// translator per thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/httpclient.h"
#include "verbalis/clients/chatwire.h"
#include "verbalis/prompts/manager.h"
#include "verbalis/translators/base.h"

namespace verbalis {

// (number of the chunk about to be sent, counted from 1; number of chunks).
using TranslateProgressCallback = std::function<void(int chunk, int total)>;

class LLMTranslator : public BaseTranslator {
 public:
  explicit LLMTranslator(TranslatorConfig config);
  LLMTranslator(TranslatorConfig config, sonara::HttpClient& http);

  void _setup() override;

  TranslationResult translate(const std::vector<std::string>& texts, const std::string& source,
                              const std::string& target) override {
    return translate(texts, source, target, true, nullptr);
  }
  TranslationResult translate(const std::vector<std::string>& texts, const std::string& source,
                              const std::string& target, bool align_lines,
                              const TranslateProgressCallback& progress_callback);
  TranslationResult retry_translate(const std::vector<std::string>& texts, const std::string& source,
                                    const std::string& target) override;

  // Splits at "\n", translates the lines and joins them with "\n".
  std::string _translate_text(const std::string& text, const std::string& source,
                              const std::string& target) override;

  // One chat request; every failure comes out as TimeoutError, TranslationError
  // (rejected or missing key) or APIError.
  std::string _call_llm(const ChatMessages& messages);
  std::string _call_custom_openai(const ChatMessages& messages, const LLMConfig& llm);
  std::string _call_multi_provider(const ChatMessages& messages, const LLMConfig& llm);

  // config.llm, or the defaults when it is none.
  LLMConfig effective_llm() const { return config.llm ? *config.llm : LLMConfig{}; }

  std::optional<PromptManager> _prompter;
  std::string _scene;

 private:
  // Where a failed call stopped: its arguments, the lines of the chunks that
  // succeeded, the call's summaries so far and the chunk to send next.
  struct Unfinished {
    std::vector<std::string> texts;
    std::string source, target;
    bool align_lines = true;
    std::vector<std::string> results;
    std::vector<std::string> call_summaries;
    size_t next_chunk = 0;
  };
  TranslationResult run(const std::vector<std::string>& texts, const std::string& source, const std::string& target,
                        bool align_lines, const TranslateProgressCallback& progress_callback, Unfinished state);

  sonara::HttpClient& http_;
  std::optional<Unfinished> unfinished_;
};

void register_llm_translator();

}  // namespace verbalis
