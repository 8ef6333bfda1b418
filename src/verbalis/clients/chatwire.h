// What the chat clients share: the message record, the readers of the
// services' replies, and the scrubbing of keys out of error texts.
//
// Readers take the raw reply body (untrusted) and either return the reply's
// text or throw sonara::RuntimeError with a short reason. Their messages
// avoid the words the LLM error classifier looks for ("timeout", "auth",
// "key"), so a malformed reply is never taken for a rejected key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/httpclient.h"
#include "common/jsonio.h"

namespace verbalis {

struct ChatMessage {
  std::string role;  // "system", "user", "assistant"
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};
using ChatMessages = std::vector<ChatMessage>;

// The largest reply body a chat or translation service may send.
inline constexpr size_t kMaxReplyBytes = 8u << 20;

// Parses a service reply as JSON; throws RuntimeError("malformed reply: ...")
// when it is not JSON, nests deeper than JSON_MAX_DEPTH or is larger than
// kMaxReplyBytes. Requests to services set max_body_bytes to kMaxReplyBytes,
// so a longer reply is cut off while it arrives.
sonara::Json parse_reply_json(const std::string& body);

// Text of an HTTP status error for messages: "HTTP <code>" (401/403: "HTTP
// <code> (auth failed)"), then the service's own message when the body carries
// one ({"error": {"message"}}, {"error": "..."}, {"message"}), else the body,
// cut to 300 bytes; secrets hidden (before the cut, and after).
std::string status_error_text(const sonara::HttpError& error, const sonara::SecretTexts& secrets);

// Text of any HTTP failure for messages, without the URL: status errors as
// status_error_text; a time-out "network timeout (<detail>)"; a proxy that
// cannot be reached or refuses the tunnel "代理连接失败 (<detail>)"; any other
// "网络连接失败 (<detail>)". Secrets hidden.
std::string http_error_text(const sonara::HttpError& error, const sonara::SecretTexts& secrets);

// Rethrows an HttpError with its text made by http_error_text, keeping its
// kind, cause and status; its cause is the original error with its secrets
// hidden (error.hidden).
[[noreturn]] void rethrow_http_error(const sonara::HttpError& error, const sonara::SecretTexts& secrets);

// What error texts and the log must not show of a service: its key (when
// set), and as places the base URL in use, with and without its scheme and
// host, and each leading part of its path ("/a/b", "/a"). A configured
// address may name a private gateway, and services echo the path they were
// asked for.
sonara::SecretTexts service_secrets(const std::optional<std::string>& api_key, const std::string& base_url);

// Sends through http with the key among the request's secrets; an HttpError
// comes out with its text made by rethrow_http_error.
sonara::HttpResponse send_redacted(sonara::HttpClient& http, sonara::HttpRequest request,
                                   const sonara::SecretTexts& secrets);

// The text of a message "content" value: a string as is; a list of parts
// joins the "text" of each part; null and anything else give "".
std::string content_text(const sonara::Json& content);

// OpenAI chat-completions reply: choices[0].message.content ("" when absent
// or null). Throws on a body that is not a JSON object.
std::string read_openai_reply(const std::string& body);
// Anthropic Messages reply: the "text" of every "text" block of "content", joined.
std::string read_anthropic_reply(const std::string& body);
// Gemini generateContent reply: the "text" of every part of the first candidate's content, joined.
std::string read_gemini_reply(const std::string& body);

}  // namespace verbalis
