/*
 * Translator settings, given either as a JSON object or as a filled options struct, become a
 * configuration and then a translation facade owned by the caller. The JSON reader overlays the
 * keys it finds on the struct's defaults and checks value kinds; whether an LLM key is present is
 * checked later, when the configuration is built. No state is kept between calls.
 */
#include "sonara_engine/translator.h"

#include "sonara_engine/utils/log.h"

namespace sonara {

namespace {

bool empty_text(const std::optional<std::string>& s) { return !s || s->empty(); }

}  // namespace

verbalis::TranslatorConfig translator_config(const TranslatorOptions& o) {
  verbalis::TranslatorConfig cfg;
  cfg.translator_type = o.translator_type;
  cfg.source_lang = o.source_lang;
  cfg.target_lang = o.target_lang;
  if (o.translator_type == "llm") {
    if (empty_text(o.llm_key)) throw ValueError("使用 LLM 翻译器需要提供 --llm-key 参数");
    verbalis::LLMConfig llm;
    // An empty provider or model counts as missing and gets the default, while base URL and
    // template are passed on as given, even when empty.
    llm.provider = empty_text(o.llm_provider) ? std::string("openai") : *o.llm_provider;
    llm.model = empty_text(o.llm_model) ? std::string("gpt-4o-mini") : *o.llm_model;
    llm.api_key = o.llm_key;
    llm.base_url = o.llm_base;
    llm.template_name = o.llm_template;
    llm.include_summary = o.include_summary;
    llm.openai_append = o.openai_append;
    cfg.llm = std::move(llm);
  }
  cfg.api_key = o.api_key;
  cfg.proxy = o.proxy;
  return cfg;
}

std::unique_ptr<verbalis::Verbalis> create_translator(const TranslatorOptions& options) {
  // Built before the log line, so a missing LLM key throws with nothing logged.
  verbalis::TranslatorConfig cfg = translator_config(options);
  get_logger().info("创建翻译器: %s, %s -> %s", cfg.translator_type, cfg.source_lang, cfg.target_lang);
  return std::make_unique<verbalis::Verbalis>(std::move(cfg));
}

TranslatorOptions translator_options_from_json(const Json& options) {
  if (!options.is_object()) throw TypeError("translator options must be an object");
  TranslatorOptions o;
  auto text = [&](const char* name, std::string& field) {
    auto it = options.find(name);
    // An absent key keeps the struct's default: {} yields "microsoft", "auto" and "zh".
    if (it == options.end()) return;
    if (!it->is_string()) throw TypeError(std::string(name) + " must be a string");
    field = it->get<std::string>();
  };
  auto optional_text = [&](const char* name, std::optional<std::string>& field) {
    auto it = options.find(name);
    if (it == options.end()) return;
    // Null differs from absent: a null "llm_template" clears the field, whereas leaving it out
    // keeps "brief".
    if (it->is_null()) {
      field.reset();
    } else if (it->is_string()) {
      field = it->get<std::string>();
    } else {
      throw TypeError(std::string(name) + " must be a string or None");
    }
  };
  auto flag = [&](const char* name, bool& field) {
    auto it = options.find(name);
    if (it != options.end()) field = !is_empty(*it);
  };
  text("translator_type", o.translator_type);
  text("source_lang", o.source_lang);
  text("target_lang", o.target_lang);
  optional_text("llm_provider", o.llm_provider);
  optional_text("llm_model", o.llm_model);
  optional_text("llm_key", o.llm_key);
  optional_text("llm_base", o.llm_base);
  optional_text("llm_template", o.llm_template);
  flag("include_summary", o.include_summary);
  flag("openai_append", o.openai_append);
  optional_text("api_key", o.api_key);
  optional_text("proxy", o.proxy);
  return o;
}

}  // namespace sonara
