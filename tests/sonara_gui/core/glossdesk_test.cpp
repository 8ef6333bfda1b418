/*
 * Drives a TranslatorManager through saves, deletes, lists and test translations, and checks
 * return values, Qt signals, config.toml, the credential store and the log against each other. The
 * fixture gives each test one temporary folder, one settings object and one in-memory credential
 * store, and make() builds a manager over them whose translator gives up quickly. Test
 * translations report through testTranslatorFinished, so those checks run an event loop in a
 * signal spy until the result arrives. Several tests end by searching the file, the log or the
 * user's message for key text, which must not appear there.
 */
#include "sonara_gui/core/glossdesk.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/glosshelpers.h"
#include "sonara_gui/utils/keyvault.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/qtjson.h"
#include "support/fakechat.h"
#include "verbalis/clients/multichat.h"
#include "support/testutil.h"
#include "support/tunnelproxy.h"

namespace sonara::gui {
namespace {

using sonara::testing::FakeChat;

// An entry is named by its "id" if it has one, otherwise by its "value"; an entry with neither
// yields "?", so the comparison fails with a readable list instead of an exception.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.value("id", e.value("value", std::string("?"))));
  return out;
}

// GoogleTest builds a new fixture for each test, so nothing saved in one reaches the next. A
// manager keeps a pointer to secrets_, which is why the tests hold managers as locals that are
// destroyed before the fixture.
class TranslatorManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables inherited from the shell could send the loopback requests elsewhere, so they
    // are cleared before any manager exists.
    sonara::testing::clear_proxy_env();
    settings_.load_config();
  }

  // The proxy is fixed by the argument and not read from settings_, so a proxy saved by a test
  // does not change where that test's own requests go.
  std::unique_ptr<TranslatorManager> make(std::optional<std::string> proxy = std::nullopt) {
    TranslatorManagerOptions o;
    o.secrets = &secrets_;
    // The library's own translator, with short network bounds and no retries.
    o.make_translator = [](verbalis::TranslatorConfig config) {
      // With retries a failing case would reach the service several times, and the checks that
      // count exactly one request per test would break.
      config.retry.max_retries = 0;
      // These bounds let a service that never answers end the test in seconds. Translators that
      // are not LLMs carry no such part in their config, hence the check.
      if (config.llm) config.llm->timeout = {2.0, 1.0};
      return std::make_unique<verbalis::Verbalis>(config);
    };
    o.proxy_url = [proxy] { return proxy; };
    return std::make_unique<TranslatorManager>(std::move(o));
  }
  std::string file() const { return sonara::testing::read_file(dir_ / "config.toml"); }
  // A second settings object reads the folder from disk, so the result shows what was really
  // written and not what settings_ still holds in memory.
  Json reloaded(const std::string& key) const {
    TomlConfigManager again(dir_.path().string());
    again.load_config();
    return again.get(key);
  }

  // The order of these members matters: settings_ is built from the path of dir_, and secrets_
  // refers to both store_ and settings_. Moving one up would hand it something not yet
  // constructed.
  sonara::testing::TempDir dir_;
  TomlConfigManager settings_{dir_.path().string()};
  MemoryCredentialStore store_;
  SecretSettings secrets_{store_, settings_};
};

TEST_F(TranslatorManagerTest, SaveListReloadAndDeleteKeepOrderAndKeepKeysOutOfTheFile) {
  auto m = make();
  // This spy counts over the whole test and is not cleared: three saves, one re-save, the save of
  // " alpha" and one delete make the 6 expected at the end. Refused calls add nothing.
  QSignalSpy changed(m.get(), &TranslatorManager::translatorListChanged);
  LogCapture log(logger());

  ASSERT_TRUE(m->saveTranslator("", "Zed", "openai", "gpt-4o-mini", "", "sk-zed-111"));
  ASSERT_TRUE(m->saveTranslator("", "Alpha", "custom", "m1", "http://h/v1", "sk-alpha-222", false));
  // An empty id asks for a generated one, while an id that is not stored yet, like "fixed", is
  // taken as given and creates the record.
  ASSERT_TRUE(m->saveTranslator("fixed", "Mid", "openai", "m2", "", "sk-mid-333"));
  EXPECT_EQ(changed.count(), 3);
  const Json customs = m->custom_translator_list();
  ASSERT_EQ(customs.size(), 3u);
  const std::string zed = customs[0]["id"], alpha = customs[1]["id"];
  EXPECT_EQ(customs[0]["name"], "Zed");
  EXPECT_EQ(customs[1]["name"], "Alpha");
  EXPECT_EQ(customs[2]["id"], "fixed");
  // Comparing the dumps also fixes the order of the fields, which a comparison of the two objects'
  // contents by name would not show as clearly. The key is part of the record handed out, although
  // the file does not hold it.
  EXPECT_EQ(customs[1].dump(), Json({{"id", alpha}, {"type", "custom"}, {"editable", true}, {"deletable", true},
                                     {"name", "Alpha"}, {"llm_provider", "custom"}, {"llm_model", "m1"},
                                     {"llm_base", "http://h/v1"}, {"openai_append", false},
                                     {"llm_key", "sk-alpha-222"}})
                                   .dump());

  // Re-saving the first under its own name keeps its place; the file never holds a key.
  ASSERT_TRUE(m->saveTranslator(QString::fromStdString(zed), "Zed", "openai", "gpt-4o", "", "sk-zed-444"));
  const std::string text = file();
  // (The names of the stored keys are listed, never a value.)
  for (const char* key : {"sk-zed", "sk-alpha", "sk-mid", "llm_key ="}) EXPECT_EQ(text.find(key), std::string::npos) << text;
  // The order is that of creation, not of names: "Zed" stays ahead of "Alpha" even after being
  // saved again.
  std::vector<std::string> want_order = {zed, alpha, "fixed"};
  std::vector<std::string> got_order;
  const Json table = reloaded("translate.template");
  for (const auto& [id, _] : table.items()) got_order.push_back(id);
  EXPECT_EQ(got_order, want_order);
  // The key lives in the store under the dotted path it would have in the settings, and the
  // re-save replaced sk-zed-111 there.
  EXPECT_EQ(store_.items().at("translate.template." + zed + ".llm_key"), "sk-zed-444");

  // Refusals: taken names (custom or built-in), built-in and unknown deletes.
  const std::string before = file();
  EXPECT_FALSE(m->saveTranslator("", "Alpha", "openai", "m", "", "sk-x"));
  EXPECT_FALSE(m->saveTranslator(QString::fromStdString(zed), "Alpha", "openai", "m", "", "sk-x"));
  EXPECT_FALSE(m->saveTranslator("", "DeepL", "openai", "m", "", "sk-x"));
  EXPECT_TRUE(m->saveTranslator("", " alpha", "openai", "m", "", "k"));  // other case and blanks: another name
  EXPECT_FALSE(m->deleteTranslator("deepl"));
  EXPECT_FALSE(m->deleteTranslator("nope"));
  // Ids become one step of a dotted settings path such as translate.template.<id>.llm_key, so a
  // dot inside an id would be read as a further level.
  EXPECT_FALSE(m->saveTranslator("a.b", "Dotted", "openai", "m", "", "sk-x"));

  // The type list: built-ins first, then customs in stored order.
  const Json types = m->translator_types();
  // Three built-ins plus Zed, Alpha, Mid and " alpha" make seven, so index 3 is the first custom
  // one.
  ASSERT_EQ(types.size(), 7u);
  EXPECT_EQ(types[0]["value"], "microsoft");
  EXPECT_EQ(types[3].dump(), Json({{"text", "[LLM] Zed"}, {"value", "llm:" + zed}}).dump());

  // Deleting has to clear three places: the manager's answer, the key in the store and the table
  // in the file. A key left behind would have no record that leads to it.
  ASSERT_TRUE(m->deleteTranslator(QString::fromStdString(alpha)));
  EXPECT_EQ(m->translator(alpha), Json::object());
  EXPECT_EQ(store_.items().count("translate.template." + alpha + ".llm_key"), 0u);
  EXPECT_FALSE(reloaded("translate.template").contains(alpha));

  // The six refusals above appear in call order, one line each. The vector is compared whole, so
  // an extra warning from a successful call would fail as well.
  const auto warnings = log.messages_at(LogLevel::kWarning);
  EXPECT_EQ(warnings, (std::vector<std::string>{"翻译器名称已存在: Alpha", "翻译器名称已存在: Alpha",
                                                "翻译器名称已存在: DeepL", "内置翻译器不可删除: deepl",
                                                "翻译器不存在: nope", "翻译器 id 无效: a.b"}));
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
  EXPECT_EQ(changed.count(), 6);
}

TEST_F(TranslatorManagerTest, TheProxyFormSavesUsableSettingsAndRefusesTheRest) {
  auto m = make();
  EXPECT_EQ(m->getProxyConfig(), (QVariantMap{{"enabled", false}, {"host", ""}, {"port", 0}}));
  QSignalSpy failed(m.get(), &TranslatorManager::saveFailed);

  // The blanks around the host are trimmed before saving, and the URL below is built from the
  // trimmed text.
  ASSERT_TRUE(m->saveProxyConfig(true, "  proxy.lan ", 3128));
  EXPECT_EQ(m->getProxyConfig(), (QVariantMap{{"enabled", true}, {"host", "proxy.lan"}, {"port", 3128}}));
  EXPECT_EQ(get_proxy_url(settings_), std::optional<std::string>("http://proxy.lan:3128"));
  EXPECT_EQ(reloaded("proxy.port"), Json(3128));

  struct Case {
    const char* name;
    QString host;
    int port;
  };
  // Each row is wrong in one field only: the host rows use the valid port 80 and the port rows a
  // host accepted above, so a refusal can be put down to the field named. 65536 is the first value
  // past the range.
  const Case refused[] = {{"blank inside", "proxy lan", 80},
                          {"line break", "proxy\nX-Injected: 1", 80},
                          {"too long", QString(256, 'a'), 80},
                          {"negative port", "proxy.lan", -1},
                          {"port too large", "proxy.lan", 65536}};
  const std::string before = file();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    failed.clear();
    EXPECT_FALSE(m->saveProxyConfig(true, c.host, c.port));
    EXPECT_EQ(failed.count(), 1);
  }
  // The file is compared as a whole, so a refused save may not rewrite it even with equal settings
  // in another layout.
  EXPECT_EQ(file(), before);
  EXPECT_EQ(m->getProxyConfig().value("host"), QVariant("proxy.lan"));
  // An out-of-range port is refused with a message naming it, never clamped.
  failed.clear();
  EXPECT_FALSE(m->saveProxyConfig(true, "proxy.lan", 99999));
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed[0][0].toString().toStdString(), "代理端口无效: 99999（端口应在 1 到 65535 之间）");
  EXPECT_EQ(m->getProxyConfig().value("port"), QVariant(3128));
  failed.clear();
  // A negative port gets the message without a number, because the user did not type -1 and would
  // not recognise it.
  EXPECT_FALSE(m->saveProxyConfig(true, "proxy.lan", -1));  // what the form sends for "abc"
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed[0][0].toString().toStdString(), "代理端口无效（端口应在 1 到 65535 之间）");

  // Switching the proxy off keeps host and port as valid input but yields no URL, so callers need
  // not look at the enabled flag themselves.
  ASSERT_TRUE(m->saveProxyConfig(false, "proxy.lan", 3128));
  EXPECT_EQ(get_proxy_url(settings_), std::nullopt);
}

TEST_F(TranslatorManagerTest, ClearTextKeysOfAnOlderFileMoveToTheStoreOnSave) {
  sonara::testing::write_file(dir_ / "config.toml",
                              "[translator.deepl]\napi_key = \"sk-deepl-clear\"\n\n"
                              "[translate.template.old]\nname = \"Old\"\nllm_provider = \"openai\"\n"
                              "llm_model = \"m\"\nllm_key = \"sk-old-clear\"\n");
  // SetUp loaded the settings before this file was written, so they must be read again for the
  // manager to see it.
  settings_.load_config();
  auto m = make();
  // Clear-text keys are usable before any save has moved them; only the saves below take them out
  // of the file.
  EXPECT_EQ(m->translator("deepl")["api_key"], "sk-deepl-clear");
  EXPECT_EQ(m->translator("old")["llm_key"], "sk-old-clear");
  EXPECT_EQ(m->translator("google").contains("api_key"), false);

  // Saving an empty key removes the clear-text one. If the file's value survived, it would come
  // back as the key on the next read.
  ASSERT_TRUE(m->saveDeeplApiKey(""));
  ASSERT_TRUE(m->saveTranslator("old", "Old", "openai", "m", "", "sk-old-clear"));
  EXPECT_EQ(file().find("sk-"), std::string::npos) << file();
  EXPECT_EQ(m->translator("deepl")["api_key"], "");
  // The file was just shown to hold no key, so this value can only come from the store.
  EXPECT_EQ(m->translator("old")["llm_key"], "sk-old-clear");
}

TEST_F(TranslatorManagerTest, FailedSavesAreReportedAsFailures) {
  auto m = make();
  QSignalSpy changed(m.get(), &TranslatorManager::translatorListChanged);
  QSignalSpy failed(m.get(), &TranslatorManager::saveFailed);
  LogCapture log(logger());

  // A locked store: nothing is written, nothing in clear text.
  store_.set_failure("locked");
  EXPECT_FALSE(m->saveTranslator("", "New", "openai", "m", "", "sk-locked-1"));
  EXPECT_FALSE(m->saveDeeplApiKey("sk-locked-2"));
  EXPECT_EQ(changed.count(), 0);
  ASSERT_EQ(failed.count(), 2);
  // The notice says in the interface's words what the system needs; the
  // store's own text goes to the log.
  for (int i = 0; i < 2; ++i) {
    const std::string notice = failed[i][0].toString().toStdString();
    // rfind with position 0 matches only at the start, which makes this a test for the prefix.
    EXPECT_EQ(notice.rfind("无法访问系统凭据存储，需要", 0), 0u) << notice;
    EXPECT_EQ(notice.find("locked"), std::string::npos) << notice;
  }
  bool logged = false;
  for (const auto& line : log.messages()) logged = logged || line.find("无法访问系统凭据存储: locked") != std::string::npos;
  EXPECT_TRUE(logged);
  // The settings in memory must be as untouched as the file; otherwise the next successful save
  // would write the refused record after all.
  EXPECT_EQ(settings_.get("translate.template", Json::object()), Json::object());
  EXPECT_FALSE(settings_.get_item("translator.deepl.api_key").has_value());
  // The store works again from here, so the third failure can only come from the settings file.
  store_.set_failure(std::nullopt);

  // A settings file that cannot be replaced.
  std::filesystem::remove(dir_ / "config.toml");
  // A folder that is not empty cannot be replaced by renaming a file over it, nor be removed by a
  // plain remove, so the write fails even for a privileged user.
  std::filesystem::create_directories(dir_ / "config.toml" / "x");
  EXPECT_FALSE(m->saveTranslator("", "New", "openai", "m", "", "sk-file-3"));
  ASSERT_EQ(failed.count(), 3);
  EXPECT_EQ(failed[2][0].toString().toStdString(), "保存配置文件失败");
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
}

TEST_F(TranslatorManagerTest, ListsAndForms) {
  auto m = make();
  EXPECT_EQ(ids_of(m->builtin_translators()), (std::vector<std::string>{"microsoft", "google", "deepl"}));
  // A hand-edited file may hold text where the table belongs. The custom list is then empty and
  // the built-ins remain, with no exception.
  settings_.set_item("translate.template", "not a table");
  EXPECT_EQ(m->custom_translator_list(), Json::array());
  EXPECT_EQ(m->getTranslatorList().size(), 3);
  EXPECT_EQ(TranslatorManager::default_config().dump(),
            R"({"name":"","llm_provider":"openai","llm_model":"","llm_base":"","llm_key":""})");
  const Json providers = m->llm_providers();
  ASSERT_FALSE(providers.empty());
  EXPECT_EQ(providers[0]["value"], verbalis::LLM_PROVIDERS[0].name);
  EXPECT_EQ(m->composeOpenaiUrl("http://h/v1", true).toStdString(), "http://h/v1/chat/completions");
}

TEST_F(TranslatorManagerTest, TestTranslationAgainstALoopbackService) {
  FakeChat chat;
  auto m = make();
  QSignalSpy done(m.get(), &TranslatorManager::testTranslatorFinished);
  LogCapture log(logger());
  struct Case {
    const char* name;
    std::function<void()> script;
    QString type, provider, model, key;
    bool ok;
    std::string message;  // the whole message, or its beginning when it ends in "…"
    bool sends;           // a request reaches the service
  };
  // Rows that send queue exactly one reply; the others queue none, since a reply left over would
  // answer the next row's request. The replies for a rejected key repeat the key, plain and
  // escaped, so that copying the service's text into the message or the log would show up below.
  const Case cases[] = {
      {"translated", [&] { chat.push_reply(200, FakeChat::completion("敏捷的棕色狐狸跳过了懒狗")); }, "llm", "custom",
       "m", "sk-test-1", true, "翻译成功！结果: 敏捷的棕色狐狸跳过了懒狗", true},
      {"no fox", [&] { chat.push_reply(200, FakeChat::completion("你好")); }, "llm", "custom", "m", "sk-test-1",
       false, "翻译结果不包含期望关键词。结果: 你好", true},
      {"rejected key", [&] { chat.push_reply(401, R"({"error": {"message": "bad key sk-test-1"}})"); }, "llm",
       "custom", "m", "sk-test-1", false, "翻译失败: API 密钥无效或没有权限，请检查密钥 (HTTP 401)", true},
      {"rejected key echoed escaped",
       [&] { chat.push_reply(401, "gateway refused key " + sonara::testing::json_escaped("sk-test-1", true)); },
       "llm", "custom", "m", "sk-test-1", false, "翻译失败: API 密钥无效或没有权限，请检查密钥 (HTTP 401)", true},
      {"key not valid (400)",
       [&] { chat.push_reply(400, R"({"error": {"message": "API key not valid. Please pass a valid API key."}})"); },
       "llm", "custom", "m", "sk-test-1", false, "翻译失败: API 密钥无效，请检查密钥 (HTTP 400)", true},
      {"no such model (404)", [&] { chat.push_reply(404, R"({"error": "model not found"})"); }, "llm", "custom", "m",
       "sk-test-1", false, "翻译失败: 服务器上没有请求的内容 (HTTP 404)", true},
      {"time-out", [&] { chat.push_hang(); }, "llm", "custom", "m", "sk-test-1", false,
       "翻译失败: 网络连接超时，请检查网络后重试", true},
      {"a local server with any text as its key", [&] { chat.push_reply(200, FakeChat::completion("狐狸")); },
       "llm", "custom", "m", "local", true, "翻译成功！结果: 狐狸", true},
      // A task refuses every LLM translator without a key, so the test does too.
      {"a local server without a key", [] {}, "llm", "custom", "m", "", false, "LLM 翻译器需要 API 密钥", false},
      {"ollama without a key", [] {}, "llm", "ollama", "m", "", false, "LLM 翻译器需要 API 密钥", false},
      {"openai needs a key", [] {}, "llm", "openai", "m", "", false, "LLM 翻译器需要 API 密钥", false},
      {"the key is checked before the model", [] {}, "llm", "custom", "", "", false, "LLM 翻译器需要 API 密钥", false},
      {"no model", [] {}, "llm", "custom", "", "sk-test-1", false, "LLM 翻译器需要指定模型", false},
      {"deepl without key", [] {}, "deepl", "", "", "", false, "DeepL 需要 API 密钥", false},
      {"unknown type", [] {}, "nosuch", "", "", "", false, "翻译失败: …", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    done.clear();
    // The service counts requests over its whole life, so each case is judged by the difference
    // from this value.
    const size_t hits = chat.server().hits();
    c.script();
    m->testTranslator(c.type, c.provider, c.model, QString::fromStdString(chat.url() + "/v1"), c.key);
    // A refusal may be reported before testTranslator returns. wait() looks only for a further
    // signal, so without checking the count first such a case would sit out the full 30 seconds
    // and fail.
    ASSERT_TRUE(done.count() == 1 || done.wait(30000));
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(done[0][0].toBool(), c.ok);
    const std::string message = done[0][1].toString().toStdString();
    const std::string ellipsis = "…";
    // A trailing "…" means that only the beginning is fixed. It takes 3 bytes in UTF-8, so "翻译失败:
    // …" with its 17 bytes is cut to 14, and the message must start with those.
    if (c.message.size() > ellipsis.size() && c.message.substr(c.message.size() - ellipsis.size()) == ellipsis) {
      EXPECT_EQ(message.rfind(c.message.substr(0, c.message.size() - ellipsis.size()), 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // Neither the key nor the service's address may reach the user, whatever the reply contained.
    EXPECT_EQ(message.find("sk-test"), std::string::npos) << message;
    EXPECT_EQ(message.find("127.0.0.1"), std::string::npos) << message;
    EXPECT_EQ(chat.server().hits() - hits, c.sends ? 1u : 0u);
  }
  for (const auto& line : log.messages()) {
    EXPECT_EQ(line.find("sk-test"), std::string::npos) << line;
    EXPECT_EQ(line.find("\\u00"), std::string::npos) << line;  // nor a key spelled in escapes
  }
  ASSERT_FALSE(chat.server().requests().empty());
  // Request 0 belongs to the "translated" row, the first to send, so its key is sk-test-1.
  EXPECT_EQ(chat.server().requests()[0].header("Authorization"), "Bearer sk-test-1");
}

TEST_F(TranslatorManagerTest, AFailedProxyIsNamedToTheUserAndTheChainGoesToTheLog) {
  sonara::testing::RefusingProxy refusing;
  auto m = make(refusing.url());
  QSignalSpy done(m.get(), &TranslatorManager::testTranslatorFinished);
  LogCapture log(logger());
  // The https address makes the client ask the proxy for a tunnel first. The proxy refuses it, so
  // the origin's name does not have to exist.
  m->testTranslator("llm", "custom", "m", "https://origin.sonara.test:1/v1", "sk-test-1");
  ASSERT_TRUE(done.count() == 1 || done.wait(30000));
  EXPECT_FALSE(done[0][0].toBool());
  EXPECT_EQ(done[0][1].toString().toStdString(), "翻译失败: 代理服务器连接失败，请检查代理设置");
  // The user is told to check the proxy settings, while the technical cause is kept in a single
  // error line.
  const auto errors = log.messages_at(LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("CONNECT tunnel failed"), std::string::npos) << errors[0];
}

TEST_F(TranslatorManagerTest, ATestWhoseThreadCannotStartIsReportedAsFailed) {
  TranslatorManagerOptions o;
  o.secrets = &secrets_;
  o.proxy_url = [] { return std::optional<std::string>(); };
  o.test_join_bound = std::chrono::duration<double>(-1.0);  // refused by the thread, so no thread runs
  // make() is bypassed because the join bound has to be set in the options. No thread runs, so no
  // translator is needed either.
  TranslatorManager m(std::move(o));
  QSignalSpy done(&m, &TranslatorManager::testTranslatorFinished);
  LogCapture log(logger());
  m.testTranslator("google", "", "", "", "");
  ASSERT_EQ(done.count(), 1);  // at once: the view is not left waiting
  EXPECT_FALSE(done[0][0].toBool());
  EXPECT_EQ(done[0][1].toString().toStdString(), "翻译失败: 无法启动测试线程，请稍后重试");
  EXPECT_EQ(log.messages_at(LogLevel::kError).size(), 1u);
}

TEST_F(TranslatorManagerTest, ARecordStoredUnderABuiltInNameKeepsItButNoOtherRecordTakesIt) {
  auto m = make();
  QSignalSpy failed(m.get(), &TranslatorManager::saveFailed);
  // Written before the built-in translators took these names.
  settings_.set_item("translate.template.old_ms", Json{{"name", "微软翻译"}, {"llm_provider", "openai"}});
  settings_.set_item("translate.template.old_g", Json{{"name", "谷歌翻译"}, {"llm_provider", "openai"}});
  settings_.set_item("translate.template.other", Json{{"name", "其他"}, {"llm_provider", "openai"}});

  EXPECT_TRUE(m->saveTranslator("old_ms", "微软翻译", "openai", "gpt-4o-mini", "", "sk-1"));
  // A save accepts an empty key for this provider; it is the test translation that insists on one.
  EXPECT_TRUE(m->saveTranslator("old_g", "谷歌翻译", "custom", "m", "http://127.0.0.1:1/v1", ""));
  EXPECT_EQ(settings_.get("translate.template.old_ms.llm_model"), "gpt-4o-mini");
  EXPECT_EQ(failed.count(), 0);

  struct Refused {
    const char* id;
    const char* name;
  };
  // The four ways to take a built-in name: a new record, a record with an ordinary name, and two
  // records that already hold one built-in name and ask for a different one.
  for (const Refused& r : {Refused{"", "微软翻译"}, Refused{"other", "谷歌翻译"}, Refused{"old_g", "微软翻译"},
                           Refused{"old_ms", "DeepL"}}) {
    SCOPED_TRACE(std::string(r.id) + " -> " + r.name);
    failed.clear();
    EXPECT_FALSE(m->saveTranslator(r.id, QString::fromUtf8(r.name), "openai", "m", "", "sk-2"));
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed[0][0].toString().toStdString(), std::string("翻译器名称已存在: ") + r.name);
  }
  EXPECT_EQ(settings_.get("translate.template.other.name"), "其他");
  EXPECT_EQ(settings_.get("translate.template.old_g.name"), "谷歌翻译");
}

TEST_F(TranslatorManagerTest, ATestOutlivingItsManagerReportsToNoOne) {
  FakeChat chat;
  // The service accepts the request and does not answer, so the worker is still busy when its
  // manager is destroyed.
  chat.push_hang();
  LogCapture log(logger());
  auto m = make();
  m->testTranslator("llm", "custom", "m", QString::fromStdString(chat.url() + "/v1"), "sk-1");
  m.reset();  // the worker is abandoned and ends on its own time-out
  EXPECT_EQ(log.messages_at(LogLevel::kWarning), (std::vector<std::string>{"测试翻译线程仍在运行，已放弃等待"}));
  // Its end (an error line) reaches no destroyed object.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The error line is the only sign that the abandoned worker has ended. Events are handled while
  // waiting, so that a late result aimed at the destroyed manager would be delivered here and not
  // go unnoticed.
  while (log.messages_at(LogLevel::kError).empty() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(log.messages_at(LogLevel::kError).size(), 1u);
}

}  // namespace
}  // namespace sonara::gui
