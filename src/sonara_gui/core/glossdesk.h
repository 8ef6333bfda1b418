// The translator settings as QML sees them ("TranslatorManager"): the built-in
// translators, custom LLM translators stored under translate.template.<id>,
// the DeepL key, the provider list, and a test translation of one sentence.
//
//   auto* translators = new TranslatorManager();   // owned by the main window
//   translators->saveTranslator("", "My GPT", "openai", "gpt-4o-mini", "", key);
//   translators->testTranslator("llm", "openai", "gpt-4o-mini", "", key);
//
// Keys live in the credential store (keyvault.h), never in the settings file.
// They reach QML only in the key field of the translator form (`api_key` of the
// DeepL entry, `llm_key` of a custom entry), which the form masks; never in a
// log line or a message.
//
// A save that could not reach the credential store or the settings file
// returns false and emits saveFailed with the text to show.
//
// Lives on the GUI thread; every slot runs there. Each test translation runs on
// its own thread and reports through testTranslatorFinished, delivered on the
// GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/jsonio.h"
#include "common/ownedthread.h"
#include "sonara_engine/translator.h"
#include "sonara_gui/core/recordtable.h"

namespace sonara::gui {

class SecretSettings;

// The fixed sentence of a test translation and the character that marks a
// good translation of it.
inline constexpr const char* TEST_TRANSLATION_TEXT = "The quick brown fox jumps over the lazy dog";
inline constexpr const char* TEST_TRANSLATION_KEYWORD = "狐";

// Builds the facade of a test translation from its record (the engine's
// record of the form's options).
using TranslatorFactory = std::function<std::unique_ptr<verbalis::Verbalis>(verbalis::TranslatorConfig)>;

// The form values of one test translation.
struct TranslatorTestRequest {
  std::string translator_type;
  std::string llm_provider;
  std::string llm_model;
  std::string llm_base;
  std::string llm_key;  // the DeepL key for "deepl"
  bool openai_append = true;
  std::optional<std::string> proxy;
};

// Runs one test translation on the calling thread: the success flag and the
// message to show. Never throws; the key appears in no log line or message.
// Every LLM translator needs a key, as a task does (a local server takes any
// text): without one the test ends as "LLM 翻译器需要 API 密钥". A failure is
// shown as one sentence naming its cause (the proxy, the network, a time-out,
// a rejected key...); the whole technical chain goes to the log.
std::pair<bool, std::string> run_translator_test(const TranslatorTestRequest& request,
                                                 const TranslatorFactory& make_translator);

struct TranslatorManagerOptions {
  SecretSettings* secrets = nullptr;        // default_secret_settings() when null
  TranslatorFactory make_translator;        // a verbalis::Verbalis of the record when empty
  std::function<std::optional<std::string>()> proxy_url;  // get_proxy_url() over the secrets' settings when empty
  std::chrono::duration<double> test_join_bound{1.0};      // the destructor waits this long per running test
};

class TranslatorManager : public QObject {
  Q_OBJECT

 public:
  explicit TranslatorManager(QObject* parent = nullptr);
  explicit TranslatorManager(TranslatorManagerOptions options, QObject* parent = nullptr);
  ~TranslatorManager() override;

  // The records behind the slots, key order kept.
  Json builtin_translators() const;
  Json custom_translator_list() const;
  Json translator_types() const;
  Json llm_providers() const;
  Json translator(const std::string& translator_id) const;
  bool is_name_exists(const std::string& name, const std::string& exclude_id = "") const;
  static Json default_config();

 public Q_SLOTS:
  QVariantList getBuiltinTranslators();
  QVariantList getCustomTranslatorList();
  QVariantList getTranslatorList();
  QVariantList getTranslatorTypes();
  QVariantList getLlmProviders();
  QVariantMap getTranslator(const QString& translator_id);
  bool isNameExists(const QString& name, const QString& exclude_id = QString());
  bool checkNameExists(const QString& name, const QString& exclude_id);
  bool saveTranslator(const QString& translator_id, const QString& name, const QString& llm_provider,
                      const QString& llm_model, const QString& llm_base, const QString& llm_key,
                      bool openai_append = true);
  bool saveDeeplApiKey(const QString& api_key);
  bool deleteTranslator(const QString& translator_id);
  QVariantMap getDefaultConfig();
  QString composeOpenaiUrl(const QString& base_url, bool openai_append);
  void testTranslator(const QString& translator_type, const QString& llm_provider, const QString& llm_model,
                      const QString& llm_base, const QString& llm_key, bool openai_append = true);
  // The proxy the translators and the update check use, as its form shows it:
  // {"enabled", "host", "port"} (false, "", 0 when unset).
  QVariantMap getProxyConfig();
  // Stores the proxy settings and saves the settings file. A host with blanks
  // or control characters, or longer than 255 characters, and a port outside
  // 0..65535 are refused (false and saveFailed naming the value) and nothing
  // changes.
  bool saveProxyConfig(bool enabled, const QString& host, int port);

 Q_SIGNALS:
  void translatorListChanged();
  void testTranslatorFinished(bool success, const QString& message);
  void saveFailed(const QString& message);

 private:
  // Where a finished test reports; cleared when the manager goes away, so a
  // test that outlives it reports to no one.
  struct Relay {
    std::mutex mu;
    TranslatorManager* owner = nullptr;  // guarded by mu
  };

  Json _get_custom_translators_dict() const;
  Json custom_entry(const std::string& id, const Json& record) const;
  Json builtin_entry(const Json& item) const;
  bool save_settings_file();
  // The name check of a save: is_name_exists, except that a stored record
  // keeping its own name is compared with the other custom records only.
  bool name_taken_for(const std::string& name, const std::string& id) const;
  // Starts the test on its own thread; when no thread can be started the view
  // gets its one testTranslatorFinished at once, as a failure.
  void _test_translator_thread(TranslatorTestRequest request);
  void start_test_worker(OwnedThread& worker, TranslatorTestRequest request);

  TranslatorManagerOptions options_;
  SecretSettings& secrets_;
  SettingsRecordTable table_;  // the custom translators
  std::shared_ptr<Relay> relay_;
  std::vector<std::unique_ptr<OwnedThread>> tests_;  // GUI thread only
};

}  // namespace sonara::gui
