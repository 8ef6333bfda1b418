// The Microsoft translator ("microsoft"): Edge's key-less token-then-translate
// flow.
//
// Wire format: GET {auth url} with a browser User-Agent answers the access
// token (a JSON web token) as the whole body; POST {translate url}?api-version=3.0
// &to=<target>[&from=<source>] with "Authorization: Bearer <token>" and the
// body [{"text": ...}] answers [{"translations": [{"text": ...}]}].
//
// The token is shared by every Microsoft translator of the process that talks
// to the same token endpoint, under a lock, and fetched again 60 s before the
// expiry its "exp" claim states (the signature is not checked: the claim only
// decides when to fetch). One fetch at a time: a thread that finds the token
// expired while another fetches waits and uses the new one.
//
// A translator instance is used by one thread at a time; instances may run on
// different threads.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/httpclient.h"
#include "verbalis/translators/base.h"

namespace verbalis {

class MicrosoftTranslator : public BaseTranslator {
 public:
  explicit MicrosoftTranslator(TranslatorConfig config);
  MicrosoftTranslator(TranslatorConfig config, sonara::HttpClient& http, const sonara::Clock& clock);

  void _setup() override;
  std::pair<std::string, std::string> _convert_lang(const std::string& source_lang,
                                                    const std::string& target_lang) override;
  std::string _translate_text(const std::string& text, const std::string& source,
                              const std::string& target) override;

  // Whether the shared token of AUTH_URL must be fetched (none, unreadable,
  // no "exp", or expiring within 60 s).
  bool _is_token_expired() const;
  // Fetches and stores a new token when the shared one is expired; APIError on failure.
  void _refresh_token();

  // The shared token of this translator's endpoint exactly as the endpoint sent it, or
  // none before the first fetch; written only by _refresh_token.
  std::optional<std::string> _access_token() const;

  std::string AUTH_URL;
  std::string TRANSLATE_URL;

 private:
  sonara::HttpRequest base_request() const;

  sonara::HttpClient& http_;
  const sonara::Clock& clock_;
};

void register_microsoft_translator();

}  // namespace verbalis
