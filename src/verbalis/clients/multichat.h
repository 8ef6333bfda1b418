// A chat client that knows several LLM services by provider name.
//
//   verbalis::MultiChatRequest r;
//   r.provider = "deepseek";
//   r.model = "deepseek-chat";
//   r.messages = messages;
//   r.api_key = key;
//   sonara::Json reply = verbalis::MultiProviderChat(http).chat(r);
//   // reply["content"] (Anthropic, Gemini) or reply["choices"][0]["message"]["content"]
//
// Wire formats by protocol:
//   openai    POST {base}/chat/completions, "Authorization: Bearer <key>",
//             {"model", "messages", "temperature"?}; the reply JSON is returned as is.
//   anthropic POST {base}/v1/messages, "x-api-key", "anthropic-version: 2023-06-01",
//             {"model", "max_tokens", "system"?, "messages" (user/assistant), "temperature"?};
//             returns {"content": the joined text blocks}.
//   gemini    POST {base}/models/{model}:generateContent, "x-goog-api-key" (never in
//             the URL), {"systemInstruction"?, "contents": [{"role": "user"|"model",
//             "parts": [{"text"}]}], "generationConfig": {"temperature"}?};
//             returns {"content": the joined parts of the first candidate}.
// Errors: sonara::HttpError as the HTTP client raises them (keys redacted), and
// sonara::ValueError for an unknown provider or a missing base URL. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/httpclient.h"
#include "common/jsonio.h"
#include "verbalis/clients/chatwire.h"

namespace verbalis {

enum class ChatProtocol { kOpenAI, kAnthropic, kGemini };

struct LLMProvider {
  const char* name;              // the `provider` value
  const char* label;             // shown in the translator settings
  const char* default_base_url;  // "" when the user must give one
  ChatProtocol protocol;
  bool needs_key;
};

// Every provider the multi-provider client knows, in the order settings list them.
extern const std::vector<LLMProvider> LLM_PROVIDERS;

// The provider of that exact name, or null.
const LLMProvider* find_llm_provider(std::string_view name);

struct MultiChatRequest {
  std::string provider;
  std::string model;
  ChatMessages messages;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  std::optional<double> temperature;
  int64_t connect_timeout_ms = 10000;
  int64_t timeout_ms = 130000;       // the whole exchange
  std::optional<std::string> proxy;  // none: the environment's proxy variables
};

class MultiProviderChat {
 public:
  explicit MultiProviderChat(sonara::HttpClient& http) : http_(http) {}
  sonara::Json chat(const MultiChatRequest& request);

 private:
  sonara::HttpClient& http_;
};

}  // namespace verbalis
