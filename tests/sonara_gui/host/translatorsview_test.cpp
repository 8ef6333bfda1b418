// The translators view over a real translator list whose credential store can
// be made to fail as a missing Secret Service does, offscreen: a translator
// without a key is saved all the same, a key that cannot be stored is refused
// with the store's reason in the notice, a stored key that cannot be read is
// said in the form, and the built-in translators carry the names every view
// uses. Any QML warning fails the test.

#include <memory>

#include <gtest/gtest.h>

#include "sonara_gui/core/glossdesk.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/keyvault.h"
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

TEST_F(TranslatorsViewTest, WithoutACredentialStoreAKeylessTranslatorSavesAndAKeyIsRefusedWithTheReason) {
  load();
  store_.set_failure("org.freedesktop.secrets was not provided by any .service files");

  // A local server needs no key: nothing to store, so it is saved.
  save_new("本地模型", "");
  EXPECT_TRUE(listed("本地模型"));
  EXPECT_TRUE(notices_.lastNotice().isEmpty()) << notices_.lastNotice().toStdString();

  // A key that cannot be stored: not saved, and the notice says why.
  save_new("云端模型", "sk-secret-value");
  EXPECT_FALSE(listed("云端模型"));
  const QString notice = notices_.lastNotice();
  EXPECT_TRUE(notice.startsWith("无法访问系统凭据存储: ")) << notice.toStdString();
  EXPECT_TRUE(notice.contains("org.freedesktop.secrets")) << notice.toStdString();
  EXPECT_FALSE(notice.contains("sk-secret-value"));
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(TranslatorsViewTest, AStoredKeyThatCannotBeReadIsSaidInTheForm) {
  ASSERT_TRUE(translators_.saveTranslator("", "云端模型", "openai", "gpt-4o-mini", "", "sk-secret-value", true));
  // The next start finds no keyring.
  store_.set_failure("Cannot autolaunch D-Bus without X11 $DISPLAY");
  load();
  const QVariantList all = view_->property("translators").toList();
  int custom = -1;
  for (int i = 0; i < all.size(); ++i)
    if (all[i].toMap()["type"] == "custom") custom = i;
  ASSERT_GE(custom, 0);
  ASSERT_TRUE(QMetaObject::invokeMethod(view_, "choose", Q_ARG(QVariant, custom)));
  auto* error = qobject_cast<QQuickItem*>(named("translatorKeyError"));
  EXPECT_TRUE(error->isVisible());
  const QString text = error->property("text").toString();
  EXPECT_TRUE(text.contains("API 密钥无法读取")) << text.toStdString();
  EXPECT_TRUE(text.contains("无法访问系统凭据存储: Cannot autolaunch")) << text.toStdString();
  EXPECT_TRUE(named("translatorKey")->property("text").toString().isEmpty());

  // With the store back the key is there and nothing is said.
  store_.set_failure(std::nullopt);
  ASSERT_TRUE(QMetaObject::invokeMethod(view_, "reload"));
  EXPECT_FALSE(error->isVisible());
  EXPECT_EQ(named("translatorKey")->property("text").toString(), "sk-secret-value");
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
