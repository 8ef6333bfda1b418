// The translator base, the library's errors and the registry of translators
// by name.
//
//   class MyTranslator : public verbalis::BaseTranslator {
//    public:
//     using BaseTranslator::BaseTranslator;
//     void _setup() override;                      // once, right after construction
//     std::string _translate_text(const std::string& text, const std::string& source,
//                                 const std::string& target) override;
//   };
//   verbalis::register_translator<MyTranslator>("mine");
//   auto t = verbalis::create_registered_translator(config);   // config.translator_type == "mine"
//
// A translator is used by one thread at a time; the registry is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "verbalis/config.h"
#include "verbalis/types.h"

namespace verbalis {

// The service or the exchange with it failed; worth repeating.
class APIError : public sonara::RuntimeError {
 public:
  explicit APIError(const std::string& message, std::exception_ptr cause = nullptr)
      : sonara::RuntimeError(message, std::move(cause)) {}
};

// The library's own time-out; worth repeating.
class TimeoutError : public sonara::RuntimeError {
 public:
  explicit TimeoutError(const std::string& message, std::exception_ptr cause = nullptr)
      : sonara::RuntimeError(message, std::move(cause)) {}
};

// A failure that repeating cannot cure when `retryable` is false (missing or
// rejected key, used-up quota, unsupported language).
class TranslationError : public sonara::RuntimeError {
 public:
  explicit TranslationError(const std::string& message, bool retryable = false, std::exception_ptr cause = nullptr)
      : sonara::RuntimeError(message, std::move(cause)), retryable(retryable) {}
  bool retryable;
};

// Whether the retry policy repeats a call that failed with this error.
bool is_retryable(const std::exception_ptr& error);

class BaseTranslator {
 public:
  explicit BaseTranslator(TranslatorConfig config) : config(std::move(config)) {}
  virtual ~BaseTranslator() = default;
  BaseTranslator(const BaseTranslator&) = delete;
  BaseTranslator& operator=(const BaseTranslator&) = delete;

  // Converts the languages once, then translates each text in order.
  virtual TranslationResult translate(const std::vector<std::string>& texts, const std::string& source,
                                      const std::string& target);
  // Repeats a translate() call that failed: when it is the same call (same
  // texts and languages) as the last failed one, the texts that were already
  // translated are kept and only the rest is sent; otherwise a fresh call.
  virtual TranslationResult retry_translate(const std::vector<std::string>& texts, const std::string& source,
                                            const std::string& target);

  // The collected chunk summaries, one per line; none when there are none.
  std::optional<std::string> get_summary() const;

  virtual void _setup() {}
  virtual std::pair<std::string, std::string> _convert_lang(const std::string& source_lang,
                                                            const std::string& target_lang) {
    return {source_lang, target_lang};
  }
  virtual std::string _translate_text(const std::string& text, const std::string& source,
                                      const std::string& target) = 0;

  TranslatorConfig config;
  std::vector<std::string> _summaries;

 private:
  // What the last failed translate() had finished; cleared by every new call.
  struct Unfinished {
    std::vector<std::string> texts;
    std::string source, target;
    std::vector<std::string> done;
  };
  TranslationResult run(const std::vector<std::string>& texts, const std::string& source, const std::string& target,
                        std::vector<std::string> done);
  std::optional<Unfinished> unfinished_;
};

// Constructs T and runs its _setup; an error from _setup ends the construction.
template <typename T>
std::unique_ptr<T> make_translator(TranslatorConfig config) {
  auto t = std::make_unique<T>(std::move(config));
  t->_setup();
  return t;
}

using TranslatorFactory = std::function<std::unique_ptr<BaseTranslator>(const TranslatorConfig&)>;

// Records (or replaces) the factory of a translator name.
void register_translator(const std::string& name, TranslatorFactory factory);

template <typename T>
void register_translator(const std::string& name) {
  register_translator(name, [](const TranslatorConfig& c) -> std::unique_ptr<BaseTranslator> {
    return make_translator<T>(c);
  });
}

// Names registered so far, sorted.
std::vector<std::string> registered_translators();

// Builds the translator registered under config.translator_type; throws
// sonara::ValueError naming the known translators for an unknown name.
std::unique_ptr<BaseTranslator> create_registered_translator(const TranslatorConfig& config);

}  // namespace verbalis
