// The DeepL translator ("deepl"), over DeepL's REST API with the user's key.
//
// Wire format: POST {server}/v2/translate with "Authorization: DeepL-Auth-Key
// <key>" and {"text": [text], "target_lang": T, "source_lang": S (when not
// auto)}; the reply is {"translations": [{"detected_source_language", "text"}]}.
// The server is `api_domain`, else api-free.deepl.com for keys ending ":fx",
// else api.deepl.com. Status 456 means the quota is used up; 429, 500-504 and
// 529, time-outs and connection failures are worth repeating. One attempt per
// call; time-outs are retry_delay x 10 s and the configured proxy is used.
// A time-out or a busy server is reported as a time-out; a proxy that cannot
// be reached or refuses the tunnel, and any other connection failure, as the
// failure it is. No text carries the key or the server's URL.
// No state besides the configuration; instances are independent.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/httpclient.h"
#include "verbalis/translators/base.h"

namespace verbalis {

// Target languages accepted, upper case.
extern const std::vector<std::string> DEEPL_SUPPORTED_LANGS;

// What DeepL's client reports.
class DeepLError : public sonara::RuntimeError {
 public:
  DeepLError(const std::string& message, bool should_retry,
             sonara::HttpFailure failure = sonara::HttpFailure::kStatus, std::exception_ptr cause = nullptr)
      : sonara::RuntimeError(message, std::move(cause)), should_retry(should_retry), failure(failure) {}
  bool should_retry;
  sonara::HttpFailure failure;  // kStatus for an answer of the server
};
class DeepLQuotaExceeded : public DeepLError {
 public:
  explicit DeepLQuotaExceeded(const std::string& message, std::exception_ptr cause = nullptr)
      : DeepLError(message, false, sonara::HttpFailure::kStatus, std::move(cause)) {}
};

// A small client of DeepL's translate call.
class DeepLClient {
 public:
  DeepLClient(sonara::HttpClient& http, std::string auth_key, std::optional<std::string> server_url,
              int64_t timeout_ms, std::optional<std::string> proxy);
  const std::string& server_url() const { return server_; }
  // Throws DeepLError / DeepLQuotaExceeded; the key never appears in a text.
  std::string translate_text(const std::string& text, const std::optional<std::string>& source_lang,
                             const std::string& target_lang);

 private:
  sonara::HttpClient& http_;
  std::string key_;
  std::string server_;
  int64_t timeout_ms_;
  std::optional<std::string> proxy_;
};

class DeepLTranslator : public BaseTranslator {
 public:
  explicit DeepLTranslator(TranslatorConfig config);
  DeepLTranslator(TranslatorConfig config, sonara::HttpClient& http);

  void _setup() override;  // TranslationError without a key
  bool _is_lang_supported(const std::string& lang_code) const;
  std::pair<std::string, std::string> _convert_lang(const std::string& source_lang,
                                                    const std::string& target_lang) override;
  std::string _translate_text(const std::string& text, const std::string& source,
                              const std::string& target) override;

  std::optional<DeepLClient> _translator;

 private:
  sonara::HttpClient& http_;
};

void register_deepl_translator();

}  // namespace verbalis
