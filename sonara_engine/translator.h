// The engine's translator factory: plain translator options in, a ready
// translation facade out.
//
//   sonara::TranslatorOptions o;
//   o.translator_type = "llm";
//   o.llm_key = key;
//   std::unique_ptr<verbalis::Verbalis> t = sonara::create_translator(o);
//   auto r = t->translate({"Hello world"});
//
// The option names are the vocabulary of translator options everywhere
// (engine set_translator, the interface's translator settings). Every call
// builds a new facade, owned by the caller. Callable from any thread; logs
// "创建翻译器: <type>, <source> -> <target>" on the engine logger, never a key,
// base URL or proxy.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/jsonio.h"
#include "verbalis/verbalis.h"

namespace sonara {

struct TranslatorOptions {
  std::string translator_type = "microsoft";
  std::string source_lang = "auto";
  std::string target_lang = "zh";
  std::optional<std::string> llm_provider = std::nullopt;               // none or "": "openai"
  std::optional<std::string> llm_model = std::nullopt;                  // none or "": "gpt-4o-mini"
  std::optional<std::string> llm_key = std::nullopt;                    // required for "llm"
  std::optional<std::string> llm_base = std::nullopt;
  std::optional<std::string> llm_template = "brief";
  bool include_summary = false;
  bool openai_append = true;
  std::optional<std::string> api_key = std::nullopt;                    // DeepL key
  std::optional<std::string> proxy = std::nullopt;
};

// Throws ValueError "使用 LLM 翻译器需要提供 --llm-key 参数" for "llm" without a
// key (nothing built or logged); errors of the translator's set-up pass
// through after the log line.
std::unique_ptr<verbalis::Verbalis> create_translator(const TranslatorOptions& options = {});

// The same from keyword options as a JSON object (the interface's form): the
// texts must be strings (parameters 4 to 8, 11 and 12 strings or null), the two
// flags count by their truth value; a value of another kind is refused with a
// TypeError naming the parameter, before anything is built.
TranslatorOptions translator_options_from_json(const Json& options);

// The translator configuration create_translator builds.
verbalis::TranslatorConfig translator_config(const TranslatorOptions& options);

}  // namespace sonara
