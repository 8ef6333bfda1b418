// The Google translator ("google"): Google's key-less web translation endpoint.
//
// Wire format: GET {translate url}?client=gtx&sl=<source>&tl=<target>&dt=t&q=<text>
// with a browser User-Agent and a Referer; the reply is a JSON list whose first
// element lists the translated segments, each a list whose first element is a
// piece of the translation: [[["你好", "hello", ...], ...], null, "en", ...].
// No state besides the configuration; instances are independent.
#pragma once

#include <string>
#include <utility>

#include "common/httpclient.h"
#include "verbalis/translators/base.h"

namespace verbalis {

class GoogleTranslator : public BaseTranslator {
 public:
  explicit GoogleTranslator(TranslatorConfig config);
  GoogleTranslator(TranslatorConfig config, sonara::HttpClient& http);

  void _setup() override;
  std::pair<std::string, std::string> _convert_lang(const std::string& source_lang,
                                                    const std::string& target_lang) override;
  std::string _translate_text(const std::string& text, const std::string& source,
                              const std::string& target) override;

  std::string TRANSLATE_URL;

 private:
  sonara::HttpClient& http_;
};

void register_google_translator();

}  // namespace verbalis
