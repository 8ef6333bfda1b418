/*
 * Translates one text per HTTP request and turns failures into the library's errors in two steps.
 * The client reads the HTTP outcome into a DeepLError, with a repeat flag and the kind of failure;
 * the translator maps that to the error types the retry policy knows. _setup must run before the
 * first text, since it creates the client. _convert_lang must run before _translate_text, which
 * checks the target it produced and looks for the source "auto".
 */
#include "verbalis/translators/deepl.h"
#include "verbalis/translators/deepl_internal.h"

#include <algorithm>

#include "verbalis/clients/chatwire.h"
#include "verbalis/utils/webhttp.h"

namespace verbalis {

using sonara::Json;

// Compared with the target after _convert_lang, so the regional forms made there, EN-US, PT-PT and
// ZH-HANT, have to be in this list; without them those targets would be refused.
const std::vector<std::string> DEEPL_SUPPORTED_LANGS = {
    "BG", "CS", "DA", "DE", "EL", "EN", "ES", "ET", "FI", "FR", "HU", "ID", "IT",    "JA",    "KO",     "LT",
    "LV", "NB", "NL", "PL", "PT", "RO", "RU", "SK", "SL", "SV", "TR", "UK", "ZH", "EN-US", "PT-PT", "ZH-HANT"};

namespace {

// Changes only the bytes a to z, whatever the locale, so UTF-8 text outside ASCII passes through
// unharmed.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The size test comes first because the subtraction is unsigned: with a shorter s it would wrap to
// a huge offset and compare would throw.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Checks the type of each level before going down to the next, so a reply of another shape ends in
// a described error. Only the first translation is read, as a request carries one text; an empty
// string is accepted as a translation.
std::string read_deepl_reply(const std::string& body) {
  const Json j = parse_reply_json(body);
  if (!j.is_object()) throw sonara::RuntimeError("malformed reply: reply is not an object");
  auto tr = j.find("translations");
  if (tr == j.end() || !tr->is_array() || tr->empty()) {
    throw sonara::RuntimeError("malformed reply: reply has no translations");
  }
  const Json& t0 = (*tr)[0];
  if (!t0.is_object()) throw sonara::RuntimeError("malformed reply: translation is not an object");
  auto text = t0.find("text");
  if (text == t0.end() || !text->is_string()) throw sonara::RuntimeError("malformed reply: translation has no text");
  return text->get<std::string>();
}

DeepLClient::DeepLClient(sonara::HttpClient& http, std::string auth_key, std::optional<std::string> server_url,
                         int64_t timeout_ms, std::optional<std::string> proxy)
    : http_(http), key_(std::move(auth_key)), timeout_ms_(timeout_ms), proxy_(std::move(proxy)) {
  // An empty URL counts as none, and then the end of the key decides. Slashes at the end are cut
  // off below because the path brings its own: "host//" and "host" both lead to
  // "host/v2/translate".
  if (server_url && !server_url->empty()) {
    server_ = *server_url;
  } else {
    server_ = ends_with(key_, ":fx") ? "https://api-free.deepl.com" : "https://api.deepl.com";
  }
  while (!server_.empty() && server_.back() == '/') server_.pop_back();
}

std::string DeepLClient::translate_text(const std::string& text, const std::optional<std::string>& source_lang,
                                        const std::string& target_lang) {
  sonara::HttpRequest req;
  req.method = "POST";
  req.url = server_ + "/v2/translate";
  req.connect_timeout_ms = timeout_ms_;
  req.timeout_ms = timeout_ms_;
  req.proxy = proxy_;
  req.max_body_bytes = static_cast<int64_t>(kMaxReplyBytes);
  req.headers = {{"Authorization", "DeepL-Auth-Key " + key_}, {"Content-Type", "application/json"},
                 {"User-Agent", "sonara-verbalis/1.0"}};
  Json body = Json::object();
  body["text"] = Json::array({text});
  body["target_lang"] = target_lang;
  if (source_lang) body["source_lang"] = *source_lang;
  req.body = sonara::dump_json(body, -1);
  // The same key list goes with the request and is used to hide the key in each error text built
  // below.
  const sonara::SecretTexts secrets = sonara::SecretTexts::of_keys({key_});
  req.secrets = secrets.keys;
  sonara::HttpResponse res;
  try {
    res = http_.send(req);
  } catch (const sonara::HttpError& e) {
    // The client's error stays as the cause, for the log: with the key hidden,
    // as the service may have echoed it.
    const std::exception_ptr cause = std::make_exception_ptr(e.hidden(secrets));
    if (e.http_kind() == sonara::HttpErrorKind::kStatus) {
      const long s = e.status();
      const std::string t = status_error_text(e, secrets);
      // Tested before the general rule, because this type is what makes the translator report a
      // failure that is not repeated.
      if (s == 456) throw DeepLQuotaExceeded(t, cause);
      // For example 429 and 503 give true, 400 and 505 give false. With kStatus, true becomes a
      // TimeoutError in the translator.
      const bool retry = s == 429 || (s >= 500 && s <= 504) || s == 529;
      throw DeepLError(t, retry, sonara::HttpFailure::kStatus, cause);
    }
    // A time-out or a connection failure.
    throw DeepLError(http_error_text(e, secrets), true, e.failure(), cause);
  }
  try {
    return read_deepl_reply(res.body);
  } catch (const std::exception& e) {
    // Each fault of the reader already says "malformed reply: ...".
    throw DeepLError(sonara::hide_secrets(e.what(), secrets), false);
  }
}

DeepLTranslator::DeepLTranslator(TranslatorConfig config) : DeepLTranslator(std::move(config), shared_http_client()) {}

DeepLTranslator::DeepLTranslator(TranslatorConfig config, sonara::HttpClient& http)
    : BaseTranslator(std::move(config)), http_(http) {}

void DeepLTranslator::_setup() {
  // Thrown while the translator is being built, so make_translator hands out no object without a
  // client.
  if (!config.api_key || config.api_key->empty()) throw TranslationError("DeepL 翻译器需要 API 密钥", false);
  std::optional<std::string> proxy;
  if (config.proxy && !config.proxy->empty()) proxy = config.proxy;
  // The client takes its own copies of the key and the other settings, so a later change of config
  // reaches it only through another _setup.
  _translator.emplace(http_, *config.api_key, config.api_domain, web_timeout_ms(config.retry.retry_delay), proxy);
}

bool DeepLTranslator::_is_lang_supported(const std::string& lang_code) const {
  const std::string u = upper(lang_code);
  return std::find(DEEPL_SUPPORTED_LANGS.begin(), DEEPL_SUPPORTED_LANGS.end(), u) != DEEPL_SUPPORTED_LANGS.end();
}

// Only the target is put in upper case: "en" becomes "EN" and then "EN-US", "yue" becomes
// "ZH-HANT". The source keeps its case, since _translate_text compares it with a lower-case
// "auto".
std::pair<std::string, std::string> DeepLTranslator::_convert_lang(const std::string& source_lang,
                                                                   const std::string& target_lang) {
  std::string s = source_lang == "yue" ? std::string("zh") : source_lang;
  std::string t = upper(target_lang);
  if (t == "EN") t = "EN-US";
  else if (t == "PT") t = "PT-PT";
  else if (t == "YUE") t = "ZH-HANT";
  return {s, t};
}

std::string DeepLTranslator::_translate_text(const std::string& text, const std::string& source,
                                             const std::string& target) {
  // Checked before anything is sent; the false flag keeps the retry policy from repeating it.
  if (!_is_lang_supported(target)) throw TranslationError("DeepL 不支持目标语言: " + target, false);
  std::optional<std::string> src;
  if (source != "auto") src = source;
  // The quota handler has to stand first: its type derives from DeepLError, so the general handler
  // would catch it too.
  try {
    return _translator->translate_text(text, src, target);
  } catch (const DeepLQuotaExceeded&) {
    throw TranslationError("DeepL 配额已用尽", false, std::current_exception());
  } catch (const DeepLError& e) {
    // Both conditions count. A 429 is repeatable and a status, so it becomes a TimeoutError; a
    // failed connection is repeatable but neither kind, and a malformed reply is a status by
    // default but not repeatable, so both become an APIError.
    const bool slow = e.failure == sonara::HttpFailure::kStatus || e.failure == sonara::HttpFailure::kTimeout;
    if (e.should_retry && slow) {
      throw TimeoutError(std::string("DeepL 翻译超时: ") + e.what(), std::current_exception());
    }
    // A proxy or a connection that failed is no time-out; still worth repeating.
    throw APIError(std::string("DeepL 翻译失败: ") + e.what(), std::current_exception());
  }
}

void register_deepl_translator() { register_translator<DeepLTranslator>("deepl"); }

}  // namespace verbalis
