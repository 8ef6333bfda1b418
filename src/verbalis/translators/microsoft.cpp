/*
 * Translates one text per HTTP POST, authorised by a bearer token kept in a process-wide map keyed
 * by token endpoint. _translate_text first calls _refresh_token, which returns at once while the
 * stored token is still good, then reads the token back through _access_token and sends the text.
 * _setup has to fill both URLs before that, since AUTH_URL is also the map key. Of the two reply
 * readers, jwt_expiry answers none for input it cannot read, while read_microsoft_reply throws and
 * _translate_text turns that into an APIError.
 */
#include "verbalis/translators/microsoft.h"
#include "verbalis/translators/microsoft_internal.h"

#include <chrono>
#include <map>
#include <mutex>

#include "verbalis/clients/chatwire.h"
#include "verbalis/utils/log.h"
#include "verbalis/utils/webhttp.h"

namespace verbalis {

using sonara::Json;

namespace {

constexpr const char* kEdgeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/113.0.0.0 "
    "Safari/537.36 Edg/113.0.1774.57";
// Bounds both the token reply and what jwt_expiry agrees to decode, so a token accepted by the
// fetch is not refused there for its size.
constexpr size_t kMaxTokenBytes = 64 * 1024;

// Tokens by token endpoint, shared by every instance of the process.
struct TokenStore {
  // Held across the whole HTTP request and taken before mu; locking in the opposite order could
  // deadlock.
  std::mutex fetch_mu;  // one fetch at a time
  // Held only for one map read or write, so threads with a valid token do not wait for a running
  // fetch.
  std::mutex mu;
  std::map<std::string, std::string> tokens;  // guarded by mu
};

TokenStore& token_store() {
  static TokenStore store;
  return store;
}

std::optional<std::string> stored_token(const std::string& auth_url) {
  TokenStore& s = token_store();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.tokens.find(auth_url);
  if (it == s.tokens.end()) return std::nullopt;
  // Returns a copy, because another thread may replace the entry once the lock is released.
  return it->second;
}

// Accepts the URL-safe and the standard alphabet, stops at the first "=" and drops leftover bits,
// so unpadded input works. "TWE" gives 19, 22, 4: 18 bits, of which 16 become "Ma" and 2 are
// dropped. Any other character yields none.
std::optional<std::string> base64url_decode(const std::string& in) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    // Old bits may shift out at the top: acc is unsigned and only its low bits are read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

double now_seconds(const sonara::Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

bool expired(const std::optional<std::string>& token, const sonara::Clock& clock) {
  if (!token) return true;
  const auto exp = jwt_expiry(*token);
  if (!exp) return true;
  // With exp = 1000 the token still counts as good at 940 and as expired just after, which leaves
  // a minute for the request that uses it.
  return now_seconds(clock) + 60.0 > *exp;
}

}  // namespace

std::optional<double> jwt_expiry(const std::string& token) {
  if (token.size() > kMaxTokenBytes) return std::nullopt;
  const size_t a = token.find('.');
  if (a == std::string::npos) return std::nullopt;
  const size_t b = token.find('.', a + 1);
  if (b == std::string::npos) return std::nullopt;
  // The claims are the part between the first two dots: in "aa.bb.cc", a = 2 and b = 5, so
  // substr(3, 2) takes "bb".
  const auto claims_text = base64url_decode(token.substr(a + 1, b - a - 1));
  if (!claims_text) return std::nullopt;
  try {
    const Json claims = parse_reply_json(*claims_text);
    if (!claims.is_object()) return std::nullopt;
    auto it = claims.find("exp");
    if (it == claims.end()) return 0.0;  // no expiry: always fetched again
    if (!it->is_number()) return std::nullopt;
    return it->get<double>();
  } catch (...) {
    // Claims that are not valid JSON end here, so a malformed token leads to a new fetch instead
    // of an exception out of _is_token_expired.
    return std::nullopt;
  }
}

// Checks the shape of each level before going into it. Only the first result and its first
// translation are read, matching the one text and one target that _translate_text sends.
std::string read_microsoft_reply(const std::string& body) {
  const Json j = parse_reply_json(body);
  if (!j.is_array() || j.empty()) throw sonara::RuntimeError("reply has no result");
  const Json& first = j[0];
  if (!first.is_object()) throw sonara::RuntimeError("result is not an object");
  auto tr = first.find("translations");
  if (tr == first.end() || !tr->is_array() || tr->empty()) throw sonara::RuntimeError("result has no translations");
  const Json& t0 = (*tr)[0];
  if (!t0.is_object()) throw sonara::RuntimeError("translation is not an object");
  auto text = t0.find("text");
  if (text == t0.end()) throw sonara::RuntimeError("translation has no text");
  if (text->is_null()) throw sonara::RuntimeError("translation text is null");
  if (!text->is_string()) throw sonara::RuntimeError("translation text is not a string");
  return text->get<std::string>();
}

MicrosoftTranslator::MicrosoftTranslator(TranslatorConfig config)
    : MicrosoftTranslator(std::move(config), shared_http_client(), sonara::system_clock()) {}

// http and clock are kept as references, so both must outlive the translator.
MicrosoftTranslator::MicrosoftTranslator(TranslatorConfig config, sonara::HttpClient& http,
                                         const sonara::Clock& clock)
    : BaseTranslator(std::move(config)), http_(http), clock_(clock) {}

void MicrosoftTranslator::_setup() {
  AUTH_URL = config.services.microsoft_auth;
  TRANSLATE_URL = config.services.microsoft_translate;
}

// Settings common to the token and the translate request. One value, derived from the configured
// retry delay, limits both connecting and the whole request; an empty proxy string counts as no
// proxy.
sonara::HttpRequest MicrosoftTranslator::base_request() const {
  sonara::HttpRequest req;
  const int64_t t = web_timeout_ms(config.retry.retry_delay);
  req.connect_timeout_ms = t;
  req.timeout_ms = t;
  req.max_body_bytes = static_cast<int64_t>(kMaxReplyBytes);
  if (config.proxy && !config.proxy->empty()) req.proxy = config.proxy;
  return req;
}

std::pair<std::string, std::string> MicrosoftTranslator::_convert_lang(const std::string& source_lang,
                                                                       const std::string& target_lang) {
  // Only "yue" is mapped; other codes pass unchanged, including "auto", which _translate_text
  // compares against.
  auto conv = [](const std::string& c) { return c == "yue" ? std::string("zh-Hant") : c; };
  return {conv(source_lang), conv(target_lang)};
}

std::optional<std::string> MicrosoftTranslator::_access_token() const { return stored_token(AUTH_URL); }

bool MicrosoftTranslator::_is_token_expired() const { return expired(_access_token(), clock_); }

void MicrosoftTranslator::_refresh_token() {
  // Checked before locking, so the usual case of a good token never touches fetch_mu.
  if (!_is_token_expired()) return;
  TokenStore& store = token_store();
  std::lock_guard<std::mutex> fetching(store.fetch_mu);
  if (!_is_token_expired()) return;  // another thread fetched it meanwhile
  try {
    sonara::HttpRequest req = base_request();
    req.url = AUTH_URL;
    req.headers = {{"User-Agent", kEdgeUserAgent}};
    // Replaces the larger reply limit set by base_request.
    req.max_body_bytes = static_cast<int64_t>(kMaxTokenBytes);
    sonara::HttpResponse res = http_.send(req);
    if (res.status < 200 || res.status > 299) throw sonara::RuntimeError("HTTP " + std::to_string(res.status));
    if (res.body.size() > kMaxTokenBytes) throw sonara::RuntimeError("token is larger than the limit");
    for (unsigned char c : res.body) {
      // It goes into a header line: a line break would start another header.
      if (c < 0x20 || c == 0x7f) throw sonara::RuntimeError("token holds control characters");
    }
    {
      std::lock_guard<std::mutex> lock(store.mu);
      // The expiry is not looked at here: a token whose expiry cannot be read is stored and used,
      // then fetched again on the next call.
      store.tokens[AUTH_URL] = res.body;
    }
    logger().debug("获取新的微软翻译 token");
  } catch (const sonara::HttpError& e) {
    // No secrets are passed, as this request carries no token.
    throw APIError("获取微软翻译 token 失败: " + http_error_text(e, {}), std::current_exception());
  } catch (const std::exception& e) {
    throw APIError(std::string("获取微软翻译 token 失败: ") + e.what());
  }
}

std::string MicrosoftTranslator::_translate_text(const std::string& text, const std::string& source,
                                                 const std::string& target) {
  _refresh_token();
  // A local copy keeps the header and the list of secrets on the same token even if another thread
  // stores a new one meanwhile.
  const std::string token = _access_token().value_or("");
  sonara::HttpRequest req = base_request();
  req.method = "POST";
  req.url = TRANSLATE_URL;
  req.query = {{"api-version", "3.0"}, {"to", target}};
  // Without "from" the service detects the source language itself.
  if (source != "auto") req.query.emplace_back("from", source);
  req.headers = {{"Content-Type", "application/json; charset=UTF-8"}, {"Authorization", "Bearer " + token}};
  req.body = sonara::dump_json(Json::array({Json{{"text", text}}}), -1);
  // Lets the error paths below hide the token in their texts.
  const sonara::SecretTexts secrets = sonara::SecretTexts::of_keys({token});
  req.secrets = secrets.keys;
  try {
    sonara::HttpResponse res = http_.send(req);
    if (res.status < 200 || res.status > 299) {
      // Thrown inside the try so that the handler below reports it by its status, like a status
      // error raised by the client.
      throw sonara::HttpError(sonara::HttpErrorKind::kStatus, "HTTP " + std::to_string(res.status), res.status);
    }
    return read_microsoft_reply(res.body);
  } catch (const sonara::HttpError& e) {
    // The client's error stays as the cause, with the token hidden.
    const std::exception_ptr cause = std::make_exception_ptr(e.hidden(secrets));
    if (e.http_kind() == sonara::HttpErrorKind::kTimeout) {
      throw TimeoutError("微软翻译超时: " + http_error_text(e, secrets), cause);
    }
    if (e.http_kind() == sonara::HttpErrorKind::kStatus) {
      throw APIError("微软翻译 API 错误: " + std::to_string(e.status()), cause);
    }
    throw APIError("微软翻译失败: " + http_error_text(e, secrets), cause);
  } catch (const std::exception& e) {
    // Shape errors from read_microsoft_reply arrive here.
    throw APIError("微软翻译失败: " + sonara::hide_secrets(e.what(), secrets), std::current_exception());
  }
}

void register_microsoft_translator() { register_translator<MicrosoftTranslator>("microsoft"); }

}  // namespace verbalis
