// The translators view over a real translator list whose credential store can
// be made to fail as a missing Secret Service does, offscreen: a translator
// without a key is saved all the same, a key that cannot be stored is refused
// with one Chinese sentence naming what the system needs, a stored key that
// cannot be read is said in the form (and told from one never saved), a test
// without a key fails as a task would, a record named like a built-in
// translator keeps its name, a refused proxy keeps what was typed, and the
// built-in translators carry the names every view uses. Any QML warning fails
// the test.

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "sonara_gui/core/glossdesk.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/keyvault.h"
#include "sonara_gui/utils/keyvault_internal.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/slotguard.h"
#include "support/testutil.h"
#include "viewhost.h"

namespace sonara::gui {
namespace {

class TranslatorsViewTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.load_config(Json::object()); }

  void load() {
    host_.set("TranslatorManager", &translators_);
    host_.set("UserNotices", &notices_);
    ASSERT_TRUE(host_.load("TranslatorsView"));
    view_ = qobject_cast<QQuickItem*>(host_.named("translatorsView"));
    ASSERT_NE(view_, nullptr);
  }

  QObject* named(const char* name) {
    QObject* o = host_.named(name);
    EXPECT_NE(o, nullptr) << name;
    return o;
  }
  void click(const char* name) { ASSERT_TRUE(QMetaObject::invokeMethod(named(name), "clicked")); }
  // Fills the new-translator form and saves it with the view's button.
  void save_new(const char* name, const char* key) {
    click("translatorNew");
    named("translatorName")->setProperty("text", QString::fromUtf8(name));
    named("translatorModel")->setProperty("text", "qwen2.5");
    named("translatorBase")->setProperty("text", "http://127.0.0.1:11434/v1");
    named("translatorKey")->setProperty("text", QString::fromUtf8(key));
    click("translatorSave");
  }
  // Chooses a row of the list as a click on it does.
  void choose_where(const std::function<bool(const QVariantMap&)>& match) {
    const QVariantList all = view_->property("translators").toList();
    for (int i = 0; i < all.size(); ++i) {
      if (match(all[i].toMap())) {
        ASSERT_TRUE(QMetaObject::invokeMethod(view_, "choose", Q_ARG(QVariant, i)));
        return;
      }
    }
    ADD_FAILURE() << "no such row";
  }
  void click_custom(const char* name) {
    choose_where([name](const QVariantMap& t) { return t["type"] == "custom" && t["name"] == QString::fromUtf8(name); });
  }
  void click_builtin(const char* id) {
    choose_where([id](const QVariantMap& t) { return t["type"] != "custom" && t["id"] == QString::fromUtf8(id); });
  }
  int provider_index(const char* value) {
    int i = 0;
    for (const QVariant& p : translators_.getLlmProviders()) {
      if (p.toMap()["value"] == value) return i;
      ++i;
    }
    return -1;
  }
  bool listed(const char* name) {
    for (const auto& t : translators_.custom_translator_list())
      if (t.value("name", "") == name) return true;
    return false;
  }
  // The texts of the list's rows, as shown.
  QStringList row_texts() {
    QStringList out;
    auto* list = qobject_cast<QQuickItem*>(named("translatorList"));
    QQuickItem* content = list->property("contentItem").value<QQuickItem*>();
    for (QQuickItem* row : content->childItems()) out << row->property("text").toString();
    return out;
  }

  sonara::testing::TempDir tmp_;
  TomlConfigManager settings_{tmp_.path().string()};
  MemoryCredentialStore store_;
  SecretSettings secrets_{store_, settings_};
  UserNotices notices_;
  TranslatorManager translators_{TranslatorManagerOptions{&secrets_, {}, [] { return std::optional<std::string>(); }}};
  ViewHost host_;
  std::vector<std::string>& warnings_ = host_.warnings();
  QQuickItem* view_ = nullptr;
};

TEST_F(TranslatorsViewTest, WithoutACredentialStoreAKeylessTranslatorSavesAndAKeyIsRefusedInOneChineseSentence) {
  load();
  LogCapture log(logger());
  store_.set_failure("The name org.freedesktop.secrets was not provided by any .service files");

  // A local server needs no key: nothing to store, so it is saved.
  save_new("本地模型", "");
  EXPECT_TRUE(listed("本地模型"));
  EXPECT_TRUE(notices_.lastNotice().isEmpty()) << notices_.lastNotice().toStdString();

  // A key that cannot be stored: not saved, and the notice says what the
  // system needs, in the interface's words; the store's own text is logged.
  save_new("云端模型", "sk-secret-value");
  EXPECT_FALSE(listed("云端模型"));
  const QString notice = notices_.lastNotice();
  EXPECT_EQ(notice.toStdString(), credential_store_notice(build_platform()));
  EXPECT_TRUE(notice.contains("gnome-keyring")) << notice.toStdString();
  EXPECT_FALSE(notice.contains("org.freedesktop.secrets")) << notice.toStdString();
  EXPECT_FALSE(notice.contains("sk-secret-value"));
  bool logged = false;
  for (const auto& line : log.messages()) logged = logged || line.find("org.freedesktop.secrets") != std::string::npos;
  EXPECT_TRUE(logged);

  // The DeepL key the same way.
  notices_.post("");
  click_builtin("deepl");
  named("deeplKey")->setProperty("text", "dk-secret");
  click("deeplKeySave");
  EXPECT_EQ(notices_.lastNotice().toStdString(), credential_store_notice(build_platform()));
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(TranslatorsViewTest, AnUnreadableKeyIsCalledSavedOnlyWhenOneWasStored) {
  ASSERT_TRUE(translators_.saveTranslator("", "云端模型", "openai", "gpt-4o-mini", "", "sk-secret-value", true));
  ASSERT_TRUE(translators_.saveTranslator("", "本地模型", "custom", "qwen", "http://127.0.0.1:1/v1", "", true));
  // The next start finds no keyring.
  store_.set_failure("Cannot autolaunch D-Bus without X11 $DISPLAY");
  load();
  auto* error = qobject_cast<QQuickItem*>(named("translatorKeyError"));

  click_custom("云端模型");
  EXPECT_TRUE(error->isVisible());
  QString text = error->property("text").toString();
  EXPECT_TRUE(text.startsWith("已保存的 API 密钥无法读取")) << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromStdString(credential_store_notice(build_platform())))) << text.toStdString();
  EXPECT_FALSE(text.contains("Cannot autolaunch")) << text.toStdString();
  EXPECT_TRUE(named("translatorKey")->property("text").toString().isEmpty());

  // No key was ever saved for this one: only the store is out of reach.
  click_custom("本地模型");
  EXPECT_TRUE(error->isVisible());
  text = error->property("text").toString();
  EXPECT_EQ(text.toStdString(), credential_store_notice(build_platform()));

  // With the store back the key is there and nothing is said.
  store_.set_failure(std::nullopt);
  ASSERT_TRUE(QMetaObject::invokeMethod(view_, "reload"));
  click_custom("云端模型");
  EXPECT_TRUE(error->property("text").toString().isEmpty()) << error->property("text").toString().toStdString();
  EXPECT_EQ(named("translatorKey")->property("text").toString(), "sk-secret-value");
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(TranslatorsViewTest, ATestWithoutAKeyFailsAsATaskWouldAndTheFormSaysSo) {
  load();
  click("translatorNew");
  auto* hint = qobject_cast<QQuickItem*>(named("translatorKeyHint"));
  EXPECT_TRUE(hint->isVisible());
  EXPECT_TRUE(hint->property("text").toString().contains("LLM 翻译器需要 API 密钥"));
  named("translatorProvider")->setProperty("currentIndex", provider_index("custom"));
  named("translatorModel")->setProperty("text", "qwen2.5");
  named("translatorBase")->setProperty("text", "http://127.0.0.1:1/v1");
  click("translatorTest");
  QObject* result = named("translatorTestResult");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view_->property("testing").toBool(); }, 10000));
  EXPECT_EQ(result->property("text").toString().toStdString(), "LLM 翻译器需要 API 密钥");
  EXPECT_FALSE(view_->property("testOk").toBool());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(TranslatorsViewTest, ATestWhoseThreadCannotStartEndsTheWait) {
  TranslatorManagerOptions o{&secrets_, {}, [] { return std::optional<std::string>(); }};
  o.test_join_bound = std::chrono::duration<double>(-1.0);  // no test thread can be made
  TranslatorManager broken(std::move(o));
  host_.set("TranslatorManager", &broken);
  host_.set("UserNotices", &notices_);
  ASSERT_TRUE(host_.load("TranslatorsView"));
  view_ = qobject_cast<QQuickItem*>(host_.named("translatorsView"));
  click_builtin("google");
  click("translatorTest");
  EXPECT_FALSE(view_->property("testing").toBool());
  EXPECT_TRUE(named("translatorTest")->property("enabled").toBool());
  EXPECT_EQ(named("translatorTestResult")->property("text").toString().toStdString(),
            "翻译失败: 无法启动测试线程，请稍后重试");
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(TranslatorsViewTest, ARecordNamedLikeABuiltInTranslatorStillSavesUnderItsName) {
  // Saved before the built-in translators took these names.
  settings_.set_item("translate.template.old_ms", Json{{"name", "微软翻译"}, {"llm_provider", "custom"},
                                                       {"llm_model", "qwen"}, {"llm_base", "http://127.0.0.1:1/v1"}});
  load();
  click_custom("微软翻译");
  named("translatorModel")->setProperty("text", "qwen2.5");
  click("translatorSave");
  EXPECT_TRUE(notices_.lastNotice().isEmpty()) << notices_.lastNotice().toStdString();
  EXPECT_EQ(settings_.get("translate.template.old_ms.llm_model"), "qwen2.5");

  // A new translator cannot take the name.
  save_new("谷歌翻译", "sk-1");
  EXPECT_EQ(notices_.lastNotice().toStdString(), "翻译器名称已存在: 谷歌翻译");
  EXPECT_EQ(translators_.custom_translator_list().size(), 1u);
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// 保存 says what it did: beside the button when the translator was saved, in
// the notices bar with the reason when it was not.
// A save that turns the new form into a stored translator whose key cannot
// be read (no credential store) says so in its own line, kept while empty:
// the buttons under the pointer stay where they were.
TEST_F(TranslatorsViewTest, SavingMovesNoButtonWhenTheKeyCannotBeRead) {
  load();
  store_.set_failure("The name org.freedesktop.secrets was not provided by any .service files");
  click("translatorNew");
  named("translatorName")->setProperty("text", "本地模型");
  named("translatorModel")->setProperty("text", "qwen2.5");
  named("translatorBase")->setProperty("text", "http://127.0.0.1:11434/v1");
  const std::vector<const char*> buttons = {"translatorSave", "translatorDelete", "translatorTest"};
  const auto where = [&](const char* name) { return qobject_cast<QQuickItem*>(named(name))->mapToScene(QPointF(0, 0)); };
  QTest::qWait(50);
  std::vector<QPointF> before;
  for (const char* b : buttons) before.push_back(where(b));
  click("translatorSave");
  ASSERT_TRUE(listed("本地模型"));
  QTest::qWait(50);
  auto* error = qobject_cast<QQuickItem*>(named("translatorKeyError"));
  ASSERT_TRUE(error->isVisible());
  ASSERT_FALSE(error->property("text").toString().isEmpty());
  for (size_t i = 0; i < buttons.size(); ++i) EXPECT_EQ(where(buttons[i]), before[i]) << buttons[i];
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(TranslatorsViewTest, SavingSaysThatItSavedOrWhyNot) {
  load();
  auto* status = qobject_cast<QQuickItem*>(named("translatorSaveStatus"));
  ASSERT_NE(status, nullptr);
  save_new("本地模型", "");
  ASSERT_TRUE(listed("本地模型"));
  EXPECT_TRUE(status->isVisible());
  EXPECT_EQ(status->property("text").toString().toStdString(), "已保存翻译器「本地模型」");
  EXPECT_TRUE(notices_.lastNotice().isEmpty()) << notices_.lastNotice().toStdString();

  // An edit of the stored one says so again.
  named("translatorModel")->setProperty("text", "qwen3");
  click("translatorSave");
  EXPECT_EQ(settings_.get("translate.template." + translators_.custom_translator_list()[0]["id"].get<std::string>() +
                          ".llm_model"),
            "qwen3");
  EXPECT_EQ(status->property("text").toString().toStdString(), "已保存翻译器「本地模型」");

  // A refused one: no word of saving, the reason in the bar.
  save_new("本地模型", "");
  EXPECT_EQ(translators_.custom_translator_list().size(), 1u);
  EXPECT_TRUE(status->property("text").toString().isEmpty()) << status->property("text").toString().toStdString();
  EXPECT_EQ(notices_.lastNotice().toStdString(), "翻译器名称已存在: 本地模型");
  notices_.post("");
  click("translatorNew");
  click("translatorSave");
  EXPECT_TRUE(status->property("text").toString().isEmpty());
  EXPECT_EQ(notices_.lastNotice().toStdString(), "请输入翻译器名称");
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(TranslatorsViewTest, ARefusedProxySaveKeepsWhatWasTyped) {
  load();
  named("proxyEnabled")->setProperty("checked", true);
  named("proxyHost")->setProperty("text", "127.0.0.1");
  named("proxyPort")->setProperty("text", "70000");
  click("proxySave");
  EXPECT_EQ(notices_.lastNotice().toStdString(), "代理端口无效: 70000（端口应在 1 到 65535 之间）");
  EXPECT_EQ(named("proxyHost")->property("text").toString(), "127.0.0.1");
  EXPECT_EQ(named("proxyPort")->property("text").toString(), "70000");
  EXPECT_TRUE(named("proxyEnabled")->property("checked").toBool());
  EXPECT_FALSE(settings_.get_item("proxy.port").has_value());

  // Mended, it saves and the form shows what was stored.
  named("proxyPort")->setProperty("text", "8080");
  click("proxySave");
  EXPECT_EQ(settings_.get("proxy.port"), 8080);
  EXPECT_EQ(named("proxyStatus")->property("text").toString(), "代理设置已保存");
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(TranslatorsViewTest, BuiltInTranslatorsCarryTheNamesTheOtherViewsUse) {
  load();
  const QStringList rows = row_texts();
  EXPECT_TRUE(rows.contains("微软翻译")) << rows.join(", ").toStdString();
  EXPECT_TRUE(rows.contains("谷歌翻译")) << rows.join(", ").toStdString();
  EXPECT_FALSE(rows.contains("Microsoft"));
  QStringList types;
  for (const QVariant& t : translators_.getTranslatorTypes()) types << t.toMap()["text"].toString();
  for (const QString& name : {QString("微软翻译"), QString("谷歌翻译")}) EXPECT_TRUE(types.contains(name));
  // A custom translator cannot take a built-in one's name.
  EXPECT_TRUE(translators_.isNameExists("微软翻译"));
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

}  // namespace
}  // namespace sonara::gui
