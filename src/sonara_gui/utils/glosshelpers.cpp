/*
 * Turns stored settings into translator options, display names, refusal texts and a proxy URL. For
 * a custom translator, llm_record_id first checks the id in "llm:<id>", which is then spliced into
 * dotted keys under translate.template. Keys are read through SecretSettings, plain fields through
 * the settings object behind it. The overloads without a store only pass on the process-wide
 * default.
 */
#include "sonara_gui/utils/glosshelpers.h"

#include "common/jsonio.h"
#include "sonara_gui/constants.h"
#include "sonara_gui/settings.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/keyvault.h"
#include "sonara_gui/utils/log.h"

namespace sonara::gui {

namespace {

// A stored value as the setting's type would have it: anything but false,
// null, 0, "" and empty containers counts as switched on.
bool truthy(const Json& v) { return !is_empty(v); }

// Strings are taken directly because dump would put quotes round them. The number 7890 gives
// "7890"; 0, null and false give "".
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (is_empty(v)) return "";
  return v.dump();
}

// A stored value as the log line shows it: absent as None, booleans as
// True/False, strings as they are.
std::string shown(const Json& record, const char* field) {
  auto it = record.find(field);
  if (it == record.end() || it->is_null()) return "None";
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

const std::string kLlmPrefix = "llm:";

// The record id of an "llm:<id>" translator type; none for another type, an
// empty id, or one holding "." (it would address some other table of the
// settings).
std::optional<std::string> llm_record_id(const std::string& translator_type) {
  // rfind with position 0 is a starts-with test. "llm:abc" gives "abc", while "llm:" and "llm:a.b"
  // give none.
  if (translator_type.rfind(kLlmPrefix, 0) != 0) return std::nullopt;
  std::string id = translator_type.substr(kLlmPrefix.size());
  if (id.empty() || id.find('.') != std::string::npos) return std::nullopt;
  return id;
}

// "LLM 翻译器" with the translator's display name, when it has one.
std::string llm_translator_called(const std::string& display_name) {
  return "LLM 翻译器" + (display_name.empty() ? std::string() : "“" + display_name + "”");
}

}  // namespace

Json get_translator_kwargs(const std::string& translator_type, const SecretSettings& secrets) {
  Json kwargs = Json::object();
  if (translator_type == "deepl") {
    // A missing key and a stored empty one are treated alike: api_key is left out for both.
    std::string key = secrets.get_secret("translator.deepl.api_key").value_or("");
    if (!key.empty()) kwargs["api_key"] = key;
    logger().info("DeepL 翻译器配置: api_key=%s", key.empty() ? "未设置" : "已设置");
    return kwargs;
  }
  const auto id = llm_record_id(translator_type);
  if (!id) return kwargs;
  // The empty-object default sends a missing record through the same exit as an empty one.
  const Json record = secrets.settings().get("translate.template." + *id, Json::object());
  if (!record.is_object() || record.empty()) return kwargs;
  // The fallback replaces only an absent field; a stored null or "" is passed on as it is.
  auto field = [&](const char* name, Json fallback) {
    auto it = record.find(name);
    return it == record.end() ? std::move(fallback) : *it;
  };
  kwargs["llm_provider"] = field("llm_provider", "openai");
  kwargs["llm_model"] = field("llm_model", "");
  // Read from the secret store and not from the record. The entry is set even when empty, unlike
  // api_key for DeepL.
  kwargs["llm_key"] = secrets.get_secret("translate.template." + *id + ".llm_key").value_or("");
  kwargs["openai_append"] = field("openai_append", true);
  Json base = field("llm_base", nullptr);
  if (!is_empty(base)) kwargs["llm_base"] = base;
  // Provider and model are logged as stored, so an absent provider shows None although kwargs
  // carries "openai"; openai_append is logged with its default applied.
  logger().info("LLM 翻译器配置: provider=%s, model=%s, openai_append=%s", shown(record, "llm_provider"),
                shown(record, "llm_model"), shown(kwargs, "openai_append"));
  return kwargs;
}

Json get_translator_kwargs(const std::string& translator_type) {
  return get_translator_kwargs(translator_type, default_secret_settings());
}

std::string translator_display_name(const std::string& translator_type, const TomlConfigManager& settings) {
  // Every type with the prefix is settled in this branch, so a malformed id gives "" and is never
  // looked up among the built-in translators.
  if (translator_type.rfind(kLlmPrefix, 0) == 0) {
    const auto id = llm_record_id(translator_type);
    if (!id) return "";
    const Json name = settings.get("translate.template." + *id + ".name", "");
    // A stored name that is not a string counts as no name.
    return name.is_string() ? name.get<std::string>() : "";
  }
  for (const auto& t : BUILTIN_TRANSLATORS) {
    if (t.value("id", "") == translator_type) return t.value("name", "");
  }
  return "";
}

std::string translator_display_name(const std::string& translator_type) {
  return translator_display_name(translator_type, cfg());
}

std::string llm_key_missing_message(const std::string& display_name) {
  return llm_translator_called(display_name) + "缺少 API 密钥，请先在翻译器设置中填写密钥";
}

std::string llm_key_refusal(const std::string& translator_type, const SecretSettings& secrets) {
  const std::string name = translator_display_name(translator_type, secrets.settings());
  if (const auto id = llm_record_id(translator_type)) {
    const SecretRead read = secrets.read_secret("translate.template." + *id + ".llm_key");
    // All three must hold: no value came back, the store reported an error, and a key is known to
    // be stored. Otherwise the user is asked to enter a key.
    if (!read.value && read.store_error && read.stored) {
      return llm_translator_called(name) + "的 API 密钥已保存，但现在无法读取：" + *read.store_error;
    }
  }
  return llm_key_missing_message(name);
}

std::string llm_key_refusal(const std::string& translator_type) {
  return llm_key_refusal(translator_type, default_secret_settings());
}

std::string get_actual_translator_type(const std::string& translator_type) {
  // Looks at the prefix only, so "llm:" with an empty id also gives "llm", although llm_record_id
  // refuses it.
  return translator_type.rfind(kLlmPrefix, 0) == 0 ? "llm" : translator_type;
}

std::optional<std::string> get_proxy_url(const TomlConfigManager& settings) {
  if (!truthy(settings.get("proxy.enabled", false))) return std::nullopt;
  const Json host_value = settings.get("proxy.host", "");
  const Json port_value = settings.get("proxy.port", 0);
  std::string host = text_of(host_value);
  std::string port = text_of(port_value);
  // The port is tested as the stored value, so a numeric 0 counts as not configured.
  if (host.empty() || !truthy(port_value)) {
    logger().warning("代理已启用但配置不完整");
    return std::nullopt;
  }
  if (host.rfind("http://", 0) != 0 && host.rfind("https://", 0) != 0) host = "http://" + host;
  std::string url = host + ":" + port;
  logger().info("使用代理: %s", url);
  return url;
}

std::optional<std::string> get_proxy_url() { return get_proxy_url(cfg()); }

}  // namespace sonara::gui
