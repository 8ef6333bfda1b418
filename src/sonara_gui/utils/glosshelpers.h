// Turning the interface's settings into what network code needs at the moment
// of use.
//
//   std::optional<std::string> proxy = sonara::gui::get_proxy_url();
//   Json kwargs = sonara::gui::get_translator_kwargs("llm:abc");   // carries the key
//   std::string type = sonara::gui::get_actual_translator_type("llm:abc");  // "llm"
//
// Stateless: every call reads the settings afresh, so a change saved a moment
// earlier is seen by the next call. Callable from any thread (the settings
// store locks).
#pragma once

#include <optional>
#include <string>

#include "common/jsonio.h"

namespace sonara::gui {

class TomlConfigManager;
class SecretSettings;

// The translator options of a translator type, in order. "deepl": `api_key`
// when a non-empty DeepL key is stored. "llm:<id>" with a non-empty record
// under translate.template.<id>: `llm_provider` (default "openai"), `llm_model`
// (""), `llm_key` (the secret, ""), `openai_append` (true), and `llm_base` only
// when stored non-empty; defaults apply to absent fields only. Any other type:
// {}. Logs what was found, never a key or base URL. The result holds the key:
// never log it.
Json get_translator_kwargs(const std::string& translator_type, const SecretSettings& secrets);
// Over the default secret settings and cfg().
Json get_translator_kwargs(const std::string& translator_type);

// The name the interface shows for a translator type: a custom translator's
// stored `name`, a built-in translator's name; "" when there is none.
std::string translator_display_name(const std::string& translator_type, const TomlConfigManager& settings);
// Over cfg().
std::string translator_display_name(const std::string& translator_type);

// The refusal of a task whose LLM translator has no key, naming the
// translator by its display name ("" leaves the name out).
std::string llm_key_missing_message(const std::string& display_name);
// The same refusal for `translator_type` ("llm:<id>"): when its key was
// stored but the credential store cannot give it back now, it says so, with
// what the store needs, in place of asking for a key.
std::string llm_key_refusal(const std::string& translator_type, const SecretSettings& secrets);
std::string llm_key_refusal(const std::string& translator_type);

// "llm" for every type starting with "llm:", the type itself otherwise.
std::string get_actual_translator_type(const std::string& translator_type);

// The proxy URL from proxy.enabled / proxy.host / proxy.port: nothing when the
// proxy is off, nothing with the warning "代理已启用但配置不完整" when the host
// is empty or the port 0; otherwise the host ("http://" put in front unless it
// starts with "http://" or "https://"), ":" and the port, logged as
// "使用代理: <url>". Throws what reading the settings throws.
std::optional<std::string> get_proxy_url(const TomlConfigManager& settings);
// Over the one settings object cfg().
std::optional<std::string> get_proxy_url();

}  // namespace sonara::gui
