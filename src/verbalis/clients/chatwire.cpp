/*
 * Reads chat replies in three JSON shapes into plain text, and turns HTTP failures into readable
 * errors with the secrets hidden. The texts to hide are gathered from the key and the base
 * address, then handed to the sending function along with the request. A failure there is rethrown
 * with a new message built from its kind, or from its status and body. A successful body goes to
 * one of the readers, which share the size-limited parser and the null-tolerant look-ups.
 */
#include "verbalis/clients/chatwire.h"

#include <algorithm>

#include "common/textform.h"

namespace verbalis {

using sonara::Json;

namespace {

// Gives a pointer into `obj`, valid while that value lives unchanged. A non-object counts as
// having no members, so callers can step down a reply without checking each type first.
const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Accepts null so that it can wrap member() directly; a missing, non-array or empty list all come
// out as null.
const Json* first(const Json* arr) {
  if (!arr || !arr->is_array() || arr->empty()) return nullptr;
  return &(*arr)[0];
}

// The service's own error message in a body, if any.
std::string service_message(const std::string& body) {
  if (body.empty() || body.size() > kMaxReplyBytes) return {};
  try {
    Json j = parse_reply_json(body);
    // Tried in order: {"error": "x"}, {"error": {"message": "x"}}, then a top-level "message",
    // then "detail". Members that are not strings are passed over. A body that does not parse ends
    // as an empty text, and the caller falls back to the raw body.
    if (const Json* err = member(j, "error")) {
      if (err->is_string()) return err->get<std::string>();
      if (const Json* m = member(*err, "message"); m && m->is_string()) return m->get<std::string>();
    }
    if (const Json* m = member(j, "message"); m && m->is_string()) return m->get<std::string>();
    if (const Json* m = member(j, "detail"); m && m->is_string()) return m->get<std::string>();
  } catch (...) {
  }
  return {};
}

}  // namespace

Json parse_reply_json(const std::string& body) {
  if (body.size() > kMaxReplyBytes) throw sonara::RuntimeError("malformed reply: larger than the limit");
  try {
    return sonara::parse_json(body, sonara::JsonLimits{sonara::JSON_MAX_DEPTH, kMaxReplyBytes});
  } catch (const std::exception&) {
    // The parser's exception is replaced by one fixed text, so callers meet the same error type
    // for bad syntax and for excessive depth.
    throw sonara::RuntimeError("malformed reply: not JSON within the limits");
  }
}

std::string status_error_text(const sonara::HttpError& error, const sonara::SecretTexts& secrets) {
  std::string text = "HTTP " + std::to_string(error.status());
  if (error.status() == 401 || error.status() == 403) text += " (auth failed)";
  std::string detail = service_message(error.body());
  if (detail.empty()) detail = error.body();
  // Secrets are hidden before the cut to 300: cutting first could leave the front half of a key,
  // which would no longer match the whole key.
  detail = std::string(sonara::utf8_head(sonara::hide_secrets(std::move(detail), secrets), 300));
  if (!detail.empty()) text += ": " + detail;
  return sonara::hide_secrets(std::move(text), secrets);
}

std::string http_error_text(const sonara::HttpError& error, const sonara::SecretTexts& secrets) {
  const std::string detail = sonara::hide_secrets(error.detail(), secrets);
  switch (error.failure()) {
    case sonara::HttpFailure::kStatus: return status_error_text(error, secrets);
    case sonara::HttpFailure::kTimeout: return "network timeout (" + detail + ")";
    case sonara::HttpFailure::kProxy:
    case sonara::HttpFailure::kResolveProxy: return "代理连接失败 (" + detail + ")";
    case sonara::HttpFailure::kRedirect: return "服务地址把请求转到了另一个网站，已拒绝 (" + detail + ")";
    default: return "网络连接失败 (" + detail + ")";
  }
}

void rethrow_http_error(const sonara::HttpError& error, const sonara::SecretTexts& secrets) {
  // The original text (URL, libcurl's own words) stays in the chain for the
  // log, hidden: a service may echo the key in its reply.
  const sonara::HttpError original = error.hidden(secrets);
  // The new error shows the readable message and nests the hidden original as its cause. Its body
  // comes from the hidden copy too, not from `error`.
  sonara::HttpError out(error.http_kind(), http_error_text(error, secrets), error.status(), original.body(),
                        std::make_exception_ptr(original));
  // The constructor does not take these fields, so they are copied one by one; without that, a
  // caller that branches on the failure kind or on whether the request went out would lose the
  // distinction.
  out.set_failure(error.failure());
  out.set_detail(original.detail());
  out.set_reason(original.reason());
  out.set_request_sent(error.request_sent());
  throw out;
}

sonara::SecretTexts service_secrets(const std::optional<std::string>& api_key, const std::string& base_url) {
  sonara::SecretTexts out;
  if (api_key && !api_key->empty()) out.keys.push_back(*api_key);
  // Query and fragment are cut off; without either, find_first_of gives npos and substr keeps the
  // whole address.
  std::string base = base_url.substr(0, base_url.find_first_of("?#"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return out;
  out.places.push_back(base);
  const size_t scheme = base.find("://");
  // The search starts past "://", so the slashes of the scheme are not taken for the start of the
  // path.
  const size_t path_start = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path_start == std::string::npos) return out;
  // The path and its leading parts: a reply that echoes the request
  // ("Cannot POST /gateway-.../v1/chat/completions") names them.
  for (size_t end = base.size(); end > path_start + 1;) {
    out.places.push_back(base.substr(path_start, end - path_start));
    end = base.rfind('/', end - 1);
    if (end == std::string::npos || end <= path_start) break;
  }
  return out;
}

sonara::HttpResponse send_redacted(sonara::HttpClient& http, sonara::HttpRequest request,
                                   const sonara::SecretTexts& secrets) {
  // The request keeps the secrets it came with and gains the keys; the places are used just for
  // the error text below.
  request.secrets.insert(request.secrets.end(), secrets.keys.begin(), secrets.keys.end());
  try {
    return http.send(request);
  } catch (const sonara::HttpError& e) {
    // Always throws, so no path leaves this function without a response or an exception.
    // Exceptions of other types pass through unchanged.
    rethrow_http_error(e, secrets);
  }
}

// Content may be one string or a list of parts: ["a", {"text": "b"}, {"n": 1}] gives "ab". Any
// other type, null included, gives an empty text.
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_string()) {
        out += part.get<std::string>();
      } else if (const Json* t = member(part, "text"); t && t->is_string()) {
        out += t->get<std::string>();
      }
    }
  }
  return out;
}

std::string read_openai_reply(const std::string& body) {
  Json j = parse_reply_json(body);
  if (!j.is_object()) throw sonara::RuntimeError("malformed reply: not an object");
  const Json* choice = first(member(j, "choices"));
  // A well-formed object that lacks an expected level yields an empty text, not an error; throwing
  // is kept for bodies that are not JSON objects.
  if (!choice) return {};
  const Json* message = member(*choice, "message");
  if (!message) return {};
  const Json* content = member(*message, "content");
  return content ? content_text(*content) : std::string();
}

std::string read_anthropic_reply(const std::string& body) {
  Json j = parse_reply_json(body);
  if (!j.is_object()) throw sonara::RuntimeError("malformed reply: not an object");
  const Json* blocks = member(j, "content");
  std::string out;
  if (blocks && blocks->is_array()) {
    for (const auto& b : *blocks) {
      const Json* type = member(b, "type");
      const Json* text = member(b, "text");
      // Both checks are needed: a block of another type may carry a "text" member too, and it must
      // not reach the result.
      if (type && type->is_string() && *type == "text" && text && text->is_string()) out += text->get<std::string>();
    }
  }
  return out;
}

std::string read_gemini_reply(const std::string& body) {
  Json j = parse_reply_json(body);
  if (!j.is_object()) throw sonara::RuntimeError("malformed reply: not an object");
  // Just the first candidate is read; its text parts are joined in order without a separator, and
  // parts without a string "text" are skipped.
  const Json* candidate = first(member(j, "candidates"));
  if (!candidate) return {};
  const Json* content = member(*candidate, "content");
  if (!content) return {};
  const Json* parts = member(*content, "parts");
  std::string out;
  if (parts && parts->is_array()) {
    for (const auto& p : *parts) {
      if (const Json* t = member(p, "text"); t && t->is_string()) out += t->get<std::string>();
    }
  }
  return out;
}

}  // namespace verbalis
