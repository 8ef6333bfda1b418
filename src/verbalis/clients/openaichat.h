// A client of OpenAI-compatible chat-completions endpoints.
//
//   verbalis::OpenAIChatOptions o;
//   o.api_key = key;
//   o.base_url = "https://api.example.com/v1";
//   verbalis::OpenAIChatClient client(http, o);
//   std::string text = client.create_chat_completion("gpt-4o-mini", messages, std::nullopt);
//
// Each request's URL comes from the process-wide URL-preparation step: the
// standard one joins the base URL and the request path; the client URL switch
// (utils/clientshim.h) installs one that honours `_no_append_mode`.
//
// Wire format: POST {url} with "Authorization: Bearer <key>" (when a key is
// set) and a JSON body {"model", "messages": [{"role", "content"}],
// "temperature" (null when unset)}; the reply's choices[0].message.content.
// Errors: sonara::HttpError (time-out, status with the service's message,
// other), keys redacted from every text. Not thread-safe; one per request.
#pragma once

#include <optional>
#include <string>

#include "common/httpclient.h"
#include "verbalis/clients/chatwire.h"

namespace verbalis {

inline constexpr const char* kOpenAIDefaultBaseUrl = "https://api.openai.com/v1";

struct OpenAIChatOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;  // none or "": kOpenAIDefaultBaseUrl
  double connect_timeout_s = 10.0;
  double read_timeout_s = 120.0;   // bounds the whole exchange together with connect
  double write_timeout_s = 120.0;
  double pool_timeout_s = 10.0;
  // The proxy URL; none: the environment's proxy variables.
  std::optional<std::string> proxy;
};

class OpenAIChatClient;

// Turns a request path ("/chat/completions") into the full request URL.
using PrepareUrlStep = std::string (*)(const OpenAIChatClient& client, const std::string& path);

// The library's standard joining: base URL without trailing "/" + path.
std::string standard_prepare_url(const OpenAIChatClient& client, const std::string& path);
// The step every client runs now (initially standard_prepare_url).
PrepareUrlStep current_prepare_url_step();
// Replaces the step for every client, present and future.
void install_prepare_url_step(PrepareUrlStep step);

class OpenAIChatClient {
 public:
  OpenAIChatClient(sonara::HttpClient& http, OpenAIChatOptions options);

  const std::string& base_url() const { return base_url_; }
  const OpenAIChatOptions& options() const { return options_; }
  // The URL a request for `path` goes to, by the installed step.
  std::string prepare_url(const std::string& path) const;

  // One chat completion; returns the reply's content ("" when it has none).
  std::string create_chat_completion(const std::string& model, const ChatMessages& messages,
                                     std::optional<double> temperature);

  // Set right after construction to post to the base URL itself (honoured
  // while the client URL switch is on).
  bool _no_append_mode = false;

 private:
  sonara::HttpClient& http_;
  OpenAIChatOptions options_;
  std::string base_url_;
};

// The JSON body of a chat-completions request. An unset temperature is sent
// as null when `null_when_unset`, else left out.
std::string openai_request_body(const std::string& model, const ChatMessages& messages,
                                std::optional<double> temperature, bool null_when_unset);

}  // namespace verbalis
