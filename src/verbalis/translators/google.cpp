/*
 * Sends each text as one GET request and joins the pieces of the reply into the translation. An
 * HTTP failure or an unreadable reply leaves as a TimeoutError or an APIError, both of which the
 * retry policy repeats. _setup must run first, as it copies the endpoint from the configuration.
 */
#include "verbalis/translators/google.h"
#include "verbalis/translators/google_internal.h"

#include "verbalis/clients/chatwire.h"
#include "verbalis/utils/webhttp.h"

namespace verbalis {

using sonara::Json;

// Joins the pieces without a separator: [[["Hel"], ["lo"]]] gives "Hello". An empty segment list
// gives an empty translation, while an empty segment is an error.
std::string read_google_reply(const std::string& body) {
  const Json j = parse_reply_json(body);
  if (!j.is_array() || j.empty()) throw sonara::RuntimeError("reply is not a list");
  const Json& segments = j[0];
  if (!segments.is_array()) throw sonara::RuntimeError("first element is not a list");
  std::string out;
  for (const Json& seg : segments) {
    if (!seg.is_array() || seg.empty()) throw sonara::RuntimeError("segment has no first element");
    const Json& piece = seg[0];
    // Comes before the type check, so an empty piece is passed over instead of failing the whole
    // reply.
    if (sonara::is_empty(piece)) continue;
    if (!piece.is_string()) throw sonara::RuntimeError("piece is not text");
    out += piece.get<std::string>();
  }
  return out;
}

GoogleTranslator::GoogleTranslator(TranslatorConfig config)
    : GoogleTranslator(std::move(config), shared_http_client()) {}

GoogleTranslator::GoogleTranslator(TranslatorConfig config, sonara::HttpClient& http)
    : BaseTranslator(std::move(config)), http_(http) {}

void GoogleTranslator::_setup() { TRANSLATE_URL = config.services.google_translate; }

std::pair<std::string, std::string> GoogleTranslator::_convert_lang(const std::string& source_lang,
                                                                    const std::string& target_lang) {
  // Applied to both sides; other codes go out unchanged, "auto" among them.
  auto conv = [](const std::string& c) { return c == "yue" ? std::string("zh-TW") : c; };
  return {conv(source_lang), conv(target_lang)};
}

std::string GoogleTranslator::_translate_text(const std::string& text, const std::string& source,
                                              const std::string& target) {
  sonara::HttpRequest req;
  // Read from config for each text; one value limits both the connecting and the whole request.
  const int64_t t = web_timeout_ms(config.retry.retry_delay);
  req.connect_timeout_ms = t;
  req.timeout_ms = t;
  req.max_body_bytes = static_cast<int64_t>(kMaxReplyBytes);
  if (config.proxy && !config.proxy->empty()) req.proxy = config.proxy;
  req.url = TRANSLATE_URL;
  req.query = {{"client", "gtx"}, {"sl", source}, {"tl", target}, {"dt", "t"}, {"q", text}};
  req.headers = {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"},
                 {"Referer", config.services.google_referer}};
  try {
    sonara::HttpResponse res = http_.send(req);
    // Gives a status outside 200 to 299 the same path as an error thrown by send(): the handler
    // below catches it, and the body never reaches the reader.
    if (res.status < 200 || res.status > 299) {
      throw sonara::HttpError(sonara::HttpErrorKind::kStatus, "HTTP " + std::to_string(res.status), res.status);
    }
    return read_google_reply(res.body);
  } catch (const sonara::HttpError& e) {
    if (e.http_kind() == sonara::HttpErrorKind::kTimeout) {
      throw TimeoutError("谷歌翻译超时: " + http_error_text(e, {}), std::current_exception());
    }
    if (e.http_kind() == sonara::HttpErrorKind::kStatus) {
      // The message carries only the status number; the full error stays attached as the cause.
      throw APIError("谷歌翻译 API 错误: " + std::to_string(e.status()), std::current_exception());
    }
    throw APIError("谷歌翻译失败: " + http_error_text(e, {}), std::current_exception());
  } catch (const std::exception& e) {
    // Faults found by the reader end here, which makes a malformed reply worth repeating.
    throw APIError(std::string("谷歌翻译失败: ") + e.what(), std::current_exception());
  }
}

void register_google_translator() { register_translator<GoogleTranslator>("google"); }

}  // namespace verbalis
