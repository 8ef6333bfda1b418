// Configuration records of one translator.
//
//   verbalis::LLMConfig llm;                 // every field has its default
//   llm.api_key = key;
//   verbalis::TranslatorConfig cfg;
//   cfg.translator_type = "llm";
//   cfg.target_lang = "zh";
//   cfg.llm = llm;
//   verbalis::Verbalis v(cfg);
//
// Both records carry keys: nothing in the library prints them, and they have
// no stream operator on purpose.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace verbalis {

struct LLMConfig {
  // "custom": an OpenAI-compatible endpoint at base_url; any other value is a
  // provider of LLM_PROVIDERS (clients/multichat.h).
  std::string provider = "openai";
  std::string model = "gpt-4o-mini";
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;  // endpoint (custom) or provider API base
  std::optional<std::string> template_name = "brief";  // prompt template; none picks "brief"
  bool include_summary = false;
  // For "custom": true posts to base_url + "/chat/completions", false to base_url itself.
  bool openai_append = true;
  std::optional<double> temperature;
  // (connect seconds, read seconds). Every chat call, on every provider, is
  // bounded by connect + read in total.
  std::pair<double, double> timeout{10.0, 120.0};
  std::optional<std::string> user_instructions;
};

struct ChunkConfig {
  int max_chars = 4500;          // display columns per chunk
  double min_chunk_ratio = 0.5;  // a last chunk narrower than max_chars * ratio joins the one before
};

struct RetryConfig {
  double retry_delay = 1.0;  // seconds between attempts; web translators time out after 10x this
  int max_retries = 2;       // repeats after the first attempt, for errors worth repeating
};

// Where the key-less web services live. Defaults are the public endpoints;
// tests and deployments behind a gateway point them elsewhere.
struct ServiceUrls {
  std::string microsoft_auth = "https://edge.microsoft.com/translate/auth";
  std::string microsoft_translate = "https://api-edge.cognitive.microsofttranslator.com/translate";
  std::string google_translate = "https://translate.googleapis.com/translate_a/single";
  std::string google_referer = "https://translate.google.com";
};

struct TranslatorConfig {
  std::string translator_type = "microsoft";  // "llm", "microsoft", "deepl", "google"
  std::string source_lang = "auto";
  std::string target_lang = "zh";
  std::optional<LLMConfig> llm;             // only for "llm"; none means LLMConfig{}
  std::optional<std::string> api_key;       // DeepL key
  std::optional<std::string> proxy;         // proxy URL for every request; none: direct
  std::optional<std::string> api_domain;    // DeepL server URL; none picks by key
  ChunkConfig chunk;
  RetryConfig retry;
  ServiceUrls services;
};

}  // namespace verbalis
