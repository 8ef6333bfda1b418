/*
 * Holds one translator, runs its calls inside a retry loop and works out the URL a chat client
 * would post to. A first attempt goes to translate and later ones to retry_translate on the same
 * translator object, so what one attempt leaves behind in it is there for the next. Waits go
 * through sleep_, which a caller can replace to avoid real delays.
 */
#include "verbalis/verbalis.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/httpclient.h"
#include "verbalis/clients/openaichat.h"
#include "verbalis/translators/builtin.h"
#include "verbalis/utils/clientshim.h"
#include "verbalis/utils/log.h"
#include "verbalis/utils/webhttp.h"

namespace verbalis {

namespace {

void real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

Verbalis::Verbalis(TranslatorConfig config, Sleeper sleeper)
    : config_(std::move(config)), sleep_(sleeper ? std::move(sleeper) : Sleeper(&real_sleep)) {
  // The translator is created in the body, not in the initialiser list, so that registration has
  // run before the lookup by name.
  register_builtin_translators();
  translator_ = create_registered_translator(config_);
}

Verbalis::Verbalis(TranslatorConfig config, std::unique_ptr<BaseTranslator> translator, Sleeper sleeper)
    : config_(std::move(config)),
      translator_(std::move(translator)),
      sleep_(sleeper ? std::move(sleeper) : Sleeper(&real_sleep)) {
  register_builtin_translators();
}

TranslationResult Verbalis::translate(const std::vector<std::string>& texts) {
  // A negative max_retries counts as 0, so one attempt is still made. With 2, attempt runs 0, 1,
  // 2: three calls and two waits at most.
  const int retries = std::max(0, config_.retry.max_retries);
  for (int attempt = 0;; ++attempt) {
    try {
      // A repeat sends only what the failed attempt left untranslated.
      if (attempt == 0) return translator_->translate(texts, config_.source_lang, config_.target_lang);
      return translator_->retry_translate(texts, config_.source_lang, config_.target_lang);
    } catch (const std::exception& e) {
      // On the last attempt the bare throw passes the caught error on with its own type, without a
      // further warning or wait.
      if (attempt >= retries || !is_retryable(std::current_exception())) throw;
      logger().warning("翻译失败，%s 秒后重试 (%s/%s): %s", config_.retry.retry_delay, attempt + 1, retries,
                       e.what());
      sleep_(config_.retry.retry_delay);
    }
  }
}

std::string compose_openai_url(const std::string& base_url, bool openai_append) {
  clientshim::load();
  OpenAIChatOptions o;
  o.base_url = base_url;
  OpenAIChatClient client(shared_http_client(), o);  // asked for its URL only; sends nothing
  if (!openai_append) client._no_append_mode = true;
  return client.prepare_url("/chat/completions");
}

}  // namespace verbalis
