/*
 * Sends one chat request to a service chosen by provider name and brings the reply back as JSON.
 * The provider table supplies the protocol, the default address and whether a key is required;
 * chat() checks these before any traffic. One switch on the protocol builds the URL, headers and
 * body, and after send_redacted a second switch on the same protocol reads the reply. OpenAI-style
 * replies come back whole, while Anthropic and Gemini replies are reduced to an object with a
 * single "content" text. Nothing is kept between calls except the HTTP client reference.
 */
#include "verbalis/clients/multichat.h"

#include "verbalis/clients/openaichat.h"

namespace verbalis {

using sonara::Json;

// The Anthropic and Gemini branches of chat() dereference the key without testing it, so an entry
// with either protocol must set needs_key. An empty default address makes api_base mandatory, as
// for "custom".
const std::vector<LLMProvider> LLM_PROVIDERS = {
    {"openai", "OpenAI", "https://api.openai.com/v1", ChatProtocol::kOpenAI, true},
    {"deepseek", "DeepSeek", "https://api.deepseek.com/v1", ChatProtocol::kOpenAI, true},
    {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", ChatProtocol::kOpenAI, true},
    {"ollama", "Ollama", "http://localhost:11434/v1", ChatProtocol::kOpenAI, false},
    {"custom", "OpenAI 兼容接口", "", ChatProtocol::kOpenAI, false},
    {"anthropic", "Anthropic", "https://api.anthropic.com", ChatProtocol::kAnthropic, true},
    {"gemini", "Google Gemini", "https://generativelanguage.googleapis.com/v1beta", ChatProtocol::kGemini, true},
};

const LLMProvider* find_llm_provider(std::string_view name) {
  for (const auto& p : LLM_PROVIDERS) {
    // Compares characters, not pointers, and respects case: "OpenAI" does not find "openai". The
    // returned pointer refers to the constant table, so callers need not free or copy it.
    if (name == p.name) return &p;
  }
  return nullptr;
}

namespace {

std::string provider_names() {
  std::string out;
  for (const auto& p : LLM_PROVIDERS) {
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Anthropic and Gemini take system text in a field of its own, so several system messages are
// merged, separated by a blank line. With none the result is "" and the caller leaves the field
// out.
std::string system_text(const ChatMessages& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (m.role != "system") continue;
    if (!out.empty()) out += "\n\n";
    out += m.content;
  }
  return out;
}

}  // namespace

Json MultiProviderChat::chat(const MultiChatRequest& r) {
  const LLMProvider* provider = find_llm_provider(r.provider);
  if (!provider) {
    throw sonara::ValueError("未知的 LLM 提供商: " + r.provider + "（可用: " + provider_names() + "）");
  }
  // An empty key counts as no key, both for the check below and for the Authorization header.
  const bool has_key = r.api_key && !r.api_key->empty();
  if (provider->needs_key && !has_key) {
    throw sonara::ValueError("LLM 提供商 " + r.provider + " 需要 API key");
  }
  std::string base = r.api_base && !r.api_base->empty() ? *r.api_base : provider->default_base_url;
  if (base.empty()) throw sonara::ValueError("LLM 提供商 " + r.provider + " 需要填写接口地址");
  base = trim_slashes(base);
  const sonara::SecretTexts secrets = service_secrets(r.api_key, base);

  sonara::HttpRequest req;
  req.method = "POST";
  req.proxy = r.proxy;
  req.max_body_bytes = static_cast<int64_t>(kMaxReplyBytes);
  req.connect_timeout_ms = r.connect_timeout_ms;
  req.timeout_ms = r.timeout_ms;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  Json body = Json::object();

  switch (provider->protocol) {
    case ChatProtocol::kOpenAI:
      req.url = base + "/chat/completions";
      if (has_key) req.headers.emplace_back("Authorization", "Bearer " + *r.api_key);
      // The final false leaves an unset temperature out of the body instead of sending null.
      req.body = openai_request_body(r.model, r.messages, r.temperature, false);
      break;
    case ChatProtocol::kAnthropic: {
      req.url = base + "/v1/messages";
      req.headers.emplace_back("x-api-key", *r.api_key);
      req.headers.emplace_back("anthropic-version", "2023-06-01");
      body["model"] = r.model;
      body["max_tokens"] = 8192;
      std::string sys = system_text(r.messages);
      if (!sys.empty()) body["system"] = sys;
      Json msgs = Json::array();
      for (const auto& m : r.messages) {
        if (m.role == "system") continue;
        // A role other than "assistant" goes out as "user"; system messages were already collected
        // into sys.
        msgs.push_back({{"role", m.role == "assistant" ? "assistant" : "user"}, {"content", m.content}});
      }
      body["messages"] = std::move(msgs);
      if (r.temperature) body["temperature"] = *r.temperature;
      req.body = sonara::dump_json(body, -1);
      break;
    }
    case ChatProtocol::kGemini: {
      req.url = base + "/models/" + sonara::url_encode(r.model) + ":generateContent";
      req.headers.emplace_back("x-goog-api-key", *r.api_key);
      std::string sys = system_text(r.messages);
      if (!sys.empty()) body["systemInstruction"] = {{"parts", Json::array({{{"text", sys}}})}};
      Json contents = Json::array();
      for (const auto& m : r.messages) {
        if (m.role == "system") continue;
        contents.push_back({{"role", m.role == "assistant" ? "model" : "user"},
                            {"parts", Json::array({{{"text", m.content}}})}});
      }
      body["contents"] = std::move(contents);
      if (r.temperature) body["generationConfig"] = {{"temperature", *r.temperature}};
      req.body = sonara::dump_json(body, -1);
      break;
    }
  }

  const sonara::HttpResponse res = send_redacted(http_, req, secrets);
  // Only reading the reply happens inside this try. Reader messages may quote the reply, which can
  // echo the key or address, so they are scrubbed and rethrown as RuntimeError.
  try {
    switch (provider->protocol) {
      case ChatProtocol::kOpenAI: {
        Json j = parse_reply_json(res.body);
        if (!j.is_object()) throw sonara::RuntimeError("malformed reply: not an object");
        return j;
      }
      case ChatProtocol::kAnthropic:
        return Json{{"content", read_anthropic_reply(res.body)}};
      case ChatProtocol::kGemini:
        return Json{{"content", read_gemini_reply(res.body)}};
    }
  } catch (const sonara::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw sonara::RuntimeError(sonara::hide_secrets(e.what(), secrets));
  }
  return Json::object();
}

}  // namespace verbalis
