/*
 * Runs a list of texts one by one through a translator's _translate_text and, when one fails,
 * keeps the finished ones so that a repeat of the same call sends only the rest. Both entry points
 * end in run() and differ only in the finished texts they hand it. The other half sorts errors
 * into worth repeating or not and keeps a process-wide map from names to factories behind one
 * mutex.
 */
#include "verbalis/translators/base.h"

#include <map>
#include <mutex>

namespace verbalis {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, TranslatorFactory> factories;  // guarded by mu
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// Rethrows the error to pick the answer by its type. The pointer must hold an exception, as
// rethrowing a null one is undefined.
bool is_retryable(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TranslationError& e) {
    return e.retryable;
  } catch (const APIError&) {
    return true;
  } catch (const TimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

TranslationResult BaseTranslator::translate(const std::vector<std::string>& texts, const std::string& source,
                                            const std::string& target) {
  unfinished_.reset();
  return run(texts, source, target, {});
}

TranslationResult BaseTranslator::retry_translate(const std::vector<std::string>& texts, const std::string& source,
                                                  const std::string& target) {
  std::vector<std::string> done;
  // Finished texts are matched to the input by position alone, so they are reused only when the
  // texts and both languages are equal.
  if (unfinished_ && unfinished_->texts == texts && unfinished_->source == source && unfinished_->target == target) {
    done = std::move(unfinished_->done);
  }
  unfinished_.reset();
  return run(texts, source, target, std::move(done));
}

TranslationResult BaseTranslator::run(const std::vector<std::string>& texts, const std::string& source,
                                      const std::string& target, std::vector<std::string> done) {
  auto [s, t] = _convert_lang(source, target);
  TranslationResult result;
  result.texts = std::move(done);
  result.texts.reserve(texts.size());
  try {
    // Goes on after the finished texts: with 2 of 5 kept, i runs from 2 to 4, and each result
    // stays at the index of its input.
    for (size_t i = result.texts.size(); i < texts.size(); ++i) result.texts.push_back(_translate_text(texts[i], s, t));
  } catch (...) {
    unfinished_ = Unfinished{texts, source, target, std::move(result.texts)};
    throw;
  }
  return result;
}

std::optional<std::string> BaseTranslator::get_summary() const {
  if (_summaries.empty()) return std::nullopt;
  std::string out;
  for (const auto& s : _summaries) {
    if (!out.empty()) out += "\n";
    out += s;
  }
  return out;
}

void register_translator(const std::string& name, TranslatorFactory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.factories[name] = std::move(factory);
}

std::vector<std::string> registered_translators() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<std::string> names;
  for (const auto& [name, f] : r.factories) names.push_back(name);
  return names;
}

std::unique_ptr<BaseTranslator> create_registered_translator(const TranslatorConfig& config) {
  // Copied out under the lock and used after its release: registered_translators() takes the same
  // mutex, which cannot be locked twice by one thread.
  TranslatorFactory factory;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.factories.find(config.translator_type);
    if (it != r.factories.end()) factory = it->second;
  }
  if (!factory) {
    std::string known;
    for (const auto& n : registered_translators()) known += (known.empty() ? "" : ", ") + n;
    throw sonara::ValueError("未知的翻译器: " + config.translator_type + "（可用: " + known + "）");
  }
  return factory(config);
}

}  // namespace verbalis
