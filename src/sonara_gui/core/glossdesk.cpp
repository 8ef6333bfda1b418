/*
 * Manages the translators a user can pick: fixed built-in ones and custom records in the settings
 * table, with their API keys kept apart in a credential store. Reads join both sources into one
 * entry for the form. Writes check the input, change the record and the key in an order that
 * avoids leaving half a change, then write the settings file and announce the new list. A
 * translator test runs on its own worker thread and answers through a relay, which lets the
 * manager be destroyed while a test is still waiting.
 */
#include "sonara_gui/core/glossdesk.h"

#include <QMetaObject>

#include "common/errors.h"
#include "common/httpclient.h"
#include "sonara_gui/constants.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/common.h"
#include "sonara_gui/utils/glosshelpers.h"
#include "sonara_gui/utils/keyvault.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/slotguard.h"
#include "sonara_gui/utils/qtjson.h"
#include "verbalis/clients/multichat.h"
#include "verbalis/verbalis.h"

namespace sonara::gui {

namespace {

const char* const kTable = "translate.template";
const char* const kDeeplKey = "translator.deepl.api_key";
const char* const kSaveFileFailed = "保存配置文件失败";

// For the id "x1" the record sits at translate.template.x1 and its key at
// translate.template.x1.llm_key. An id containing a dot would point at a different level, which is
// why usable_id refuses it.
std::string record_key(const std::string& id) { return std::string(kTable) + "." + id; }
std::string secret_key(const std::string& id) { return record_key(id) + ".llm_key"; }

// A key the credential store could not give: the form says so instead of
// showing an empty field as if no key had been saved. "Cannot be read" only
// when a key was stored; otherwise the store itself is out of reach.
void add_secret(Json& entry, const char* field, const SecretRead& read) {
  // The field is present in each case, empty when there is no value. The extra field, such as
  // llm_key_error, appears only when the store reported an error and gave no value.
  entry[field] = read.value.value_or("");
  if (read.store_error && !read.value) {
    entry[std::string(field) + "_error"] =
        read.stored ? "已保存的 API 密钥无法读取：" + *read.store_error : *read.store_error;
  }
}

// Settings can be edited by hand, so a missing field or one of another type reads as empty text
// instead of throwing.
std::string text_field(const Json& record, const char* field) {
  auto it = record.find(field);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An id from QML stands as one part of a dotted key.
bool usable_id(const std::string& id) { return !id.empty() && id.find('.') == std::string::npos; }

QVariantList to_list(const Json& array) { return to_qvariant(array).toList(); }

}  // namespace

namespace {

// One sentence for the user: what failed and what to do.
std::string test_failure_text(const std::exception_ptr& error) {
  // HTTP failures are looked for first, because their status tells more than the exception's text.
  // Errors of other kinds fall through to their own text.
  if (const auto http = find_http_error(error)) {
    if (http->failure() == HttpFailure::kStatus && (http->status() == 401 || http->status() == 403)) {
      return "API 密钥无效或没有权限，请检查密钥 (HTTP " + std::to_string(http->status()) + ")";
    }
    // Status 400 can mean many things, so the key is blamed only when the error text itself speaks
    // of failed authentication. Otherwise the general HTTP text is used.
    if (http->failure() == HttpFailure::kStatus && http->status() == 400) {
      const std::string what = error_text(error);
      if (what.find("认证失败") != std::string::npos) return "API 密钥无效，请检查密钥 (HTTP 400)";
    }
    return http_failure_text(*http);
  }
  return error_text(error);
}

}  // namespace

// Translates one fixed text from English to Chinese and returns whether it worked, with a sentence
// for the user. It works from its arguments alone, reading neither the manager nor the settings,
// so it can run on a worker thread. An empty make_translator means a real Verbalis is built.
std::pair<bool, std::string> run_translator_test(const TranslatorTestRequest& request,
                                                 const TranslatorFactory& make_translator) {
  try {
    TranslatorOptions options;
    options.translator_type = request.translator_type;
    options.source_lang = "en";
    options.target_lang = "zh";
    options.proxy = request.proxy;
    // Only "deepl" and "llm" need a key here; a type matching neither branch goes on with the
    // languages and the proxy alone. The early returns come before a translator is built, so they
    // cost no network call.
    if (request.translator_type == "deepl") {
      if (request.llm_key.empty()) return {false, "DeepL 需要 API 密钥"};
      options.api_key = request.llm_key;
    } else if (request.translator_type == "llm") {
      // Every LLM translator runs with a key (a local server takes any text),
      // so a test without one would pass for a translator no task can use.
      if (request.llm_key.empty()) return {false, "LLM 翻译器需要 API 密钥"};
      if (request.llm_model.empty()) return {false, "LLM 翻译器需要指定模型"};
      options.llm_provider = request.llm_provider;
      options.llm_model = request.llm_model;
      options.llm_key = request.llm_key;
      options.openai_append = request.openai_append;
      // An empty address is left out so that the option keeps its own default instead of being
      // overwritten with empty text.
      if (!request.llm_base.empty()) options.llm_base = request.llm_base;
    }
    verbalis::TranslatorConfig config = translator_config(options);
    logger().info("创建测试翻译器: %s", config.translator_type);
    // Both branches move the config away, so it must not be read after this statement; the type is
    // logged before it for that reason.
    std::unique_ptr<verbalis::Verbalis> translator =
        make_translator ? make_translator(std::move(config)) : std::make_unique<verbalis::Verbalis>(std::move(config));
    verbalis::TranslationResult result = translator->translate({TEST_TRANSLATION_TEXT});
    // A service may answer without any text, and front() on an empty vector is undefined. Empty
    // text then fails the keyword check below.
    const std::string text = result.texts.empty() ? std::string() : result.texts.front();
    logger().info("测试翻译结果: %s", text);
    // An answer alone does not count as success: the expected keyword must be in it, so a service
    // that echoes the input or returns an error page as text is reported as a failure.
    if (text.find(TEST_TRANSLATION_KEYWORD) != std::string::npos) return {true, "翻译成功！结果: " + text};
    return {false, "翻译结果不包含期望关键词。结果: " + text};
  } catch (...) {
    // The log gets the whole chain of causes, while the user gets one sentence from
    // test_failure_text.
    logger().error("测试翻译失败: %s", error_chain_text(std::current_exception()));
    return {false, "翻译失败: " + test_failure_text(std::current_exception())};
  }
}

TranslatorManager::TranslatorManager(QObject* parent) : TranslatorManager(TranslatorManagerOptions{}, parent) {}

// secrets_ is built from options_, and table_ from secrets_. Members are initialised in the order
// the class declares them, so that order must stay options_, secrets_, table_.
TranslatorManager::TranslatorManager(TranslatorManagerOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      secrets_(options_.secrets ? *options_.secrets : default_secret_settings()),
      table_(secrets_.settings(), kTable),
      relay_(std::make_shared<Relay>()) {
  relay_->owner = this;
  if (!options_.proxy_url) {
    TomlConfigManager* settings = &secrets_.settings();
    // Captures the settings pointer and not this, so the settings must live as long as the manager
    // may call it.
    options_.proxy_url = [settings] { return get_proxy_url(*settings); };
  }
}

TranslatorManager::~TranslatorManager() {
  {
    // Taking the lock waits for a worker that is just posting its result; workers that finish
    // later find no owner and drop theirs. The lock is released before stop() below, because a
    // finishing worker needs the same mutex and would otherwise keep stop() waiting.
    std::lock_guard<std::mutex> lock(relay_->mu);
    relay_->owner = nullptr;
  }
  // A test still waiting on the network is left to end on its own; it holds
  // only its own copies and the relay.
  for (auto& t : tests_) t->stop();
}

Json TranslatorManager::_get_custom_translators_dict() const { return table_.read(); }

Json TranslatorManager::builtin_entry(const Json& item) const {
  Json entry = item;
  entry["short_description"] = gui::tr(text_field(item, "short_description"));
  entry["description"] = gui::tr(text_field(item, "description"));
  // Of the built-in translators only "deepl" carries a key, read from the store each time an entry
  // is built.
  if (text_field(item, "id") == "deepl") add_secret(entry, "api_key", secrets_.read_secret(kDeeplKey));
  return entry;
}

Json TranslatorManager::custom_entry(const std::string& id, const Json& record) const {
  Json entry = {{"id", id}, {"type", "custom"}, {"editable", true}, {"deletable", true}};
  // Order matters here: a stored field replaces a default of the same name, and the key from the
  // credential store is written last, so it replaces any llm_key found in the record.
  for (const auto& [k, v] : record.items()) entry[k] = v;
  add_secret(entry, "llm_key", secrets_.read_secret(secret_key(id)));
  return entry;
}

Json TranslatorManager::builtin_translators() const {
  Json out = Json::array();
  for (const auto& t : BUILTIN_TRANSLATORS) out.push_back(builtin_entry(t));
  return out;
}

Json TranslatorManager::custom_translator_list() const {
  return table_.map_records([this](const std::string& id, const Json& record) { return custom_entry(id, record); });
}

// Builds the choices for the picker. A built-in translator's value is its plain id, a custom one's
// is "llm:" and the id, such as "llm:x1", which keeps the two kinds apart.
Json TranslatorManager::translator_types() const {
  Json out = Json::array();
  for (const auto& t : BUILTIN_TRANSLATORS) {
    std::string label = t.contains("label") ? text_field(t, "label") : text_field(t, "name");
    out.push_back(Json{{"text", gui::tr(label)}, {"value", text_field(t, "id")}});
  }
  // Records without a name cannot be picked.
  const Json table = _get_custom_translators_dict();
  // items() refers to the Json it is called on, so the table is held in a local variable for the
  // length of the loop.
  for (const auto& [id, record] : table.items()) {
    if (!record.is_object() || !record.contains("name")) continue;
    out.push_back(Json{{"text", "[" + gui::tr("LLM") + "] " + text_field(record, "name")}, {"value", "llm:" + id}});
  }
  return out;
}

Json TranslatorManager::llm_providers() const {
  Json out = Json::array();
  for (const auto& p : verbalis::LLM_PROVIDERS) {
    out.push_back(Json{{"value", p.name}, {"text", gui::tr(p.label)}, {"short_description", gui::tr("")}, {"description", gui::tr("")}});
  }
  return out;
}

// Built-in ids are tried first, so a custom record with the same id is not reached. An unknown id
// and an empty stored record both give an empty object.
Json TranslatorManager::translator(const std::string& translator_id) const {
  for (const auto& t : BUILTIN_TRANSLATORS) {
    if (text_field(t, "id") == translator_id) return builtin_entry(t);
  }
  const Json table = _get_custom_translators_dict();
  auto it = table.find(translator_id);
  if (it != table.end() && it->is_object() && !it->empty()) return custom_entry(translator_id, *it);
  return Json::object();
}

// exclude_id applies to the custom table only; a built-in name counts as taken whatever id is
// passed.
bool TranslatorManager::is_name_exists(const std::string& name, const std::string& exclude_id) const {
  for (const auto& t : BUILTIN_TRANSLATORS) {
    if (text_field(t, "name") == name) return true;
  }
  return table_.name_taken(name, exclude_id);
}

bool TranslatorManager::name_taken_for(const std::string& name, const std::string& id) const {
  // A record stored before a built-in translator took its name keeps working
  // under it: only a new or renamed record is held to the built-in names.
  if (!id.empty()) {
    // When the stored name equals the new one, this is an edit without a rename, and the name is
    // compared with the other custom records only. A rename falls through to the stricter check.
    const Json table = _get_custom_translators_dict();
    auto it = table.find(id);
    if (it != table.end() && it->is_object() && text_field(*it, "name") == name) {
      return table_.name_taken(name, id);
    }
  }
  return is_name_exists(name, id);
}

Json TranslatorManager::default_config() {
  return Json{{"name", ""}, {"llm_provider", "openai"}, {"llm_model", ""}, {"llm_base", ""}, {"llm_key", ""}};
}

// Each caller just returns false when this fails, as both signals have been sent here. The change
// is not undone in memory.
bool TranslatorManager::save_settings_file() {
  if (table_.save()) return true;
  // Memory holds the change, so the lists show it; the user learns the file
  // did not take it.
  Q_EMIT translatorListChanged();
  Q_EMIT saveFailed(QString::fromStdString(kSaveFileFailed));
  return false;
}

QVariantList TranslatorManager::getBuiltinTranslators() {
  return guard_slot("读取内置翻译器", QVariantList(), [&] { return to_list(builtin_translators()); });
}

QVariantList TranslatorManager::getCustomTranslatorList() {
  return guard_slot("读取自定义翻译器", QVariantList(), [&] { return to_list(custom_translator_list()); });
}

QVariantList TranslatorManager::getTranslatorList() { return getBuiltinTranslators() + getCustomTranslatorList(); }

QVariantList TranslatorManager::getTranslatorTypes() {
  return guard_slot("读取翻译器类型", QVariantList(), [&] { return to_list(translator_types()); });
}

QVariantList TranslatorManager::getLlmProviders() { return to_list(llm_providers()); }

QVariantMap TranslatorManager::getTranslator(const QString& translator_id) {
  return guard_slot("读取翻译器", QVariantMap(),
                    [&] { return to_qvariant(translator(translator_id.toStdString())).toMap(); });
}

bool TranslatorManager::isNameExists(const QString& name, const QString& exclude_id) {
  return guard_slot("检查翻译器名称", false,
                    [&] { return is_name_exists(name.toStdString(), exclude_id.toStdString()); });
}

bool TranslatorManager::checkNameExists(const QString& name, const QString& exclude_id) {
  return isNameExists(name, exclude_id);
}

// An empty translator_id creates a record, any other id writes to that one. The steps run in a
// fixed order: checks, record in memory, key in the credential store, settings file. A refused key
// can therefore still be undone before the file is written.
bool TranslatorManager::saveTranslator(const QString& translator_id, const QString& name,
                                       const QString& llm_provider, const QString& llm_model,
                                       const QString& llm_base, const QString& llm_key, bool openai_append) {
  return guard_save("保存翻译器", [&]() -> bool {
    const std::string given_id = translator_id.toStdString();
    const std::string display_name = name.toStdString();
    const bool is_new = given_id.empty();
    // A generated id passes through the same check as one from QML, since it too becomes part of a
    // dotted key.
    const std::string id = is_new ? generate_id(display_name) : given_id;
    if (!usable_id(id)) {
      logger().warning("翻译器 id 无效: %s", id);
      return false;
    }
    // A new record passes an empty id, so its name is held against the built-in names and all
    // custom records.
    if (name_taken_for(display_name, is_new ? "" : id)) {
      logger().warning("翻译器名称已存在: %s", display_name);
      Q_EMIT saveFailed(QString::fromStdString("翻译器名称已存在: " + display_name));
      return false;
    }
    Json record = {{"name", display_name},
                   {"llm_provider", llm_provider.toStdString()},
                   {"llm_model", llm_model.toStdString()},
                   {"llm_base", llm_base.toStdString()},
                   {"openai_append", openai_append}};
    // A record too large for the settings file is refused before the key is
    // touched: nothing changes.
    const std::optional<Json> before = table_.entry(id);
    table_.put_checked(id, record);
    // Then the key: when the store refuses it, the record goes back too. A
    // translator without a key (a local server) has nothing to store, so an
    // unreachable store does not keep it from being saved.
    try {
      secrets_.set_secret(secret_key(id), llm_key.toStdString());
    } catch (const CredentialStoreError& e) {
      if (!llm_key.isEmpty()) {
        // An edited record gets its former content back, while a new one is removed, since it had
        // no content to return to.
        if (before) {
          table_.put(id, *before);
        } else {
          table_.erase(id);
        }
        logger().warning("保存 API 密钥失败: %s", e.what());
        Q_EMIT saveFailed(QString::fromStdString(e.notice()));
        return false;
      }
      logger().warning("翻译器没有 API 密钥，未写入系统凭据存储: %s", e.what());
    }
    if (!save_settings_file()) return false;
    logger().info("翻译器已保存: %s (%s)", display_name, id);
    Q_EMIT translatorListChanged();
    return true;
  }, [this](const QString& message) { Q_EMIT saveFailed(message); });
}

QVariantMap TranslatorManager::getProxyConfig() {
  return guard_slot("读取代理设置", QVariantMap(), [this] {
    const TomlConfigManager& settings = secrets_.settings();
    const Json enabled = settings.get("proxy.enabled", false);
    const Json host = settings.get("proxy.host", "");
    const Json port = settings.get("proxy.port", 0);
    // Each type is tested before get, which throws on a mismatch. A value of the wrong type in the
    // file shows as off, empty or 0, and the form still opens.
    return QVariantMap{{"enabled", enabled.is_boolean() && enabled.get<bool>()},
                       {"host", QString::fromStdString(host.is_string() ? host.get<std::string>() : "")},
                       {"port", port.is_number_integer() ? static_cast<int>(port.get<int64_t>()) : 0}};
  });
}

bool TranslatorManager::saveProxyConfig(bool enabled, const QString& host, int port) {
  return guard_slot("保存代理设置", false, [&] {
    const QString trimmed = host.trimmed();
    // An empty host passes. Otherwise the text may have at most 255 characters after trimming, and
    // no space or control character inside it.
    bool usable = trimmed.size() <= 255;
    for (const QChar c : trimmed) usable = usable && !c.isSpace() && c.category() != QChar::Other_Control;
    if (!usable) {
      logger().warning("代理地址无效");
      Q_EMIT saveFailed(QStringLiteral("代理地址无效"));
      return false;
    }
    // 0 is let through, being also what getProxyConfig returns when no port is set; 65536 is
    // refused.
    if (port < 0 || port > 65535) {
      logger().warning("代理端口无效: %s", std::to_string(port));
      // The form sends -1 for text that is no number: nothing to name then.
      const std::string named = port < 0 ? std::string() : ": " + std::to_string(port);
      Q_EMIT saveFailed(QString::fromStdString("代理端口无效" + named + "（端口应在 1 到 65535 之间）"));
      return false;
    }
    TomlConfigManager& settings = secrets_.settings();
    // All checks lie above this point, so refused input leaves the three settings as they were.
    settings.set_item("proxy.enabled", enabled);
    settings.set_item("proxy.host", trimmed.toStdString());
    settings.set_item("proxy.port", static_cast<int64_t>(port));
    if (!save_settings_file()) return false;
    logger().info("代理设置已保存");
    return true;
  });
}

bool TranslatorManager::saveDeeplApiKey(const QString& api_key) {
  return guard_save("保存 DeepL API 密钥", [&]() -> bool {
    try {
      // Unlike in saveTranslator, a store that refuses ends the save even when the key is empty.
      // There is no record to put back, because nothing else has changed yet.
      secrets_.set_secret(kDeeplKey, api_key.toStdString());
    } catch (const CredentialStoreError& e) {
      logger().warning("保存 API 密钥失败: %s", e.what());
      Q_EMIT saveFailed(QString::fromStdString(e.notice()));
      return false;
    }
    if (!save_settings_file()) return false;
    logger().info("DeepL API 密钥已保存");
    Q_EMIT translatorListChanged();
    return true;
  }, [this](const QString& message) { Q_EMIT saveFailed(message); });
}

bool TranslatorManager::deleteTranslator(const QString& translator_id) {
  return guard_save("删除翻译器", [&]() -> bool {
    const std::string id = translator_id.toStdString();
    for (const auto& t : BUILTIN_TRANSLATORS) {
      if (text_field(t, "id") == id) {
        logger().warning("内置翻译器不可删除: %s", id);
        return false;
      }
    }
    // An unknown id, like a built-in one above, is only logged and answered with false; saveFailed
    // is not sent.
    if (!_get_custom_translators_dict().contains(id)) {
      logger().warning("翻译器不存在: %s", id);
      return false;
    }
    // The key first: a record removed while its key stays behind would leave a
    // secret nobody can see or delete.
    if (usable_id(id)) {
      try {
        secrets_.delete_secret(secret_key(id));
      } catch (const CredentialStoreError& e) {
        logger().warning("删除 API 密钥失败: %s", e.what());
        Q_EMIT saveFailed(QString::fromStdString(e.notice()));
        return false;
      }
    }
    table_.erase(id);
    if (!save_settings_file()) return false;
    logger().info("翻译器已删除: %s", id);
    Q_EMIT translatorListChanged();
    return true;
  }, [this](const QString& message) { Q_EMIT saveFailed(message); });
}

QVariantMap TranslatorManager::getDefaultConfig() { return to_qvariant(default_config()).toMap(); }

QString TranslatorManager::composeOpenaiUrl(const QString& base_url, bool openai_append) {
  return guard_slot("生成接口地址", QString(), [&] {
    return QString::fromStdString(verbalis::compose_openai_url(base_url.toStdString(), openai_append));
  });
}

// Tests the values as they stand in the form, saved or not. The answer comes through
// testTranslatorFinished: before this returns if the proxy cannot be read or the thread cannot
// start, otherwise later from the worker.
void TranslatorManager::testTranslator(const QString& translator_type, const QString& llm_provider,
                                       const QString& llm_model, const QString& llm_base, const QString& llm_key,
                                       bool openai_append) {
  TranslatorTestRequest request{translator_type.toStdString(), llm_provider.toStdString(),
                                llm_model.toStdString(),        llm_base.toStdString(),
                                llm_key.toStdString(),          openai_append,
                                std::nullopt};
  try {
    // Read here, on the GUI thread, so the worker never touches the settings.
    request.proxy = options_.proxy_url();
  } catch (const std::exception& e) {
    logger().error("测试翻译失败: %s", e.what());
    Q_EMIT testTranslatorFinished(false, QString::fromStdString(std::string("翻译失败: ") + e.what()));
    return;
  }
  _test_translator_thread(std::move(request));
}

void TranslatorManager::_test_translator_thread(TranslatorTestRequest request) {
  // Forget tests that have ended.
  for (auto it = tests_.begin(); it != tests_.end();) {
    // Finished workers are cleared only when a new test starts, so the list stays short without a
    // timer. Running ones stay, and several tests may run side by side.
    if (!(*it)->running()) {
      (*it)->stop();
      it = tests_.erase(it);
    } else {
      ++it;
    }
  }
  std::unique_ptr<OwnedThread> worker;
  try {
    worker = std::make_unique<OwnedThread>(
        OwnedThreadOptions{"TranslatorTest", &logger(), options_.test_join_bound, "测试翻译线程仍在运行，已放弃等待"});
    start_test_worker(*worker, std::move(request));
  } catch (const std::exception& e) {
    // The view waits for one answer: without a thread it gets it here.
    logger().error("测试翻译失败: 无法启动测试线程: %s", e.what());
    Q_EMIT testTranslatorFinished(false, QStringLiteral("翻译失败: 无法启动测试线程，请稍后重试"));
    return;
  }
  // Added only after a successful start, so tests_ holds no worker that never ran.
  tests_.push_back(std::move(worker));
}

void TranslatorManager::start_test_worker(OwnedThread& worker, TranslatorTestRequest request) {
  // Everything is captured by value and this is left out on purpose: the worker may outlive the
  // manager, and the shared relay is its only way back.
  worker.start([relay = relay_, request = std::move(request), factory = options_.make_translator](ThreadControl&) {
    auto [ok, message] = run_translator_test(request, factory);
    // Locked only after the translation has ended, so the destructor is not held up by a slow
    // network. The lock stays held while the result is posted, so the owner cannot be destroyed
    // between the check and the call.
    std::lock_guard<std::mutex> lock(relay->mu);
    if (!relay->owner) return;
    TranslatorManager* owner = relay->owner;
    // The queued call emits the signal on the owner's thread. If the owner is destroyed before the
    // call is delivered, Qt discards it, so the captured pointer is not used afterwards.
    QMetaObject::invokeMethod(
        owner, [owner, ok = ok, text = QString::fromStdString(message)] { Q_EMIT owner->testTranslatorFinished(ok, text); },
        Qt::QueuedConnection);
  });
}

}  // namespace sonara::gui
