#include "sonara_gui/utils/keyvault.h"

#include <gtest/gtest.h>

#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/log.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

const char* const kDeepl = "translator.deepl.api_key";

class SecretSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sonara::testing::write_file(dir_ / "config.toml",
                                "[translator.deepl]\napi_key = \"sk-clear-old\"\n\n[translate.template.t1]\n"
                                "name = \"T\"\nllm_key = \"\"\n");
    settings_.load_config();
  }
  std::string file() const { return sonara::testing::read_file(dir_ / "config.toml"); }

  sonara::testing::TempDir dir_;
  TomlConfigManager settings_{dir_.path().string()};
  MemoryCredentialStore store_;
  SecretSettings secrets_{store_, settings_};
};

TEST_F(SecretSettingsTest, ClearTextIsReadUntilASetMovesItIntoTheStore) {
  EXPECT_EQ(secrets_.get_secret(kDeepl), "sk-clear-old");
  // An empty clear-text value reads as none.
  EXPECT_EQ(secrets_.get_secret("translate.template.t1.llm_key"), std::nullopt);
  EXPECT_EQ(secrets_.get_secret("translate.template.none.llm_key"), std::nullopt);

  secrets_.set_secret(kDeepl, "");
  EXPECT_EQ(secrets_.get_secret(kDeepl), "");  // the stored empty key, not the old clear text
  ASSERT_TRUE(settings_.save_config());
  EXPECT_EQ(file().find("sk-clear-old"), std::string::npos) << file();
  EXPECT_EQ(store_.items(), (std::map<std::string, std::string>{{kDeepl, ""}}));

  secrets_.delete_secret(kDeepl);
  secrets_.delete_secret(kDeepl);
  EXPECT_EQ(secrets_.get_secret(kDeepl), std::nullopt);
}

TEST_F(SecretSettingsTest, AFailingStoreChangesNothingAndNeverLeaksTheKey) {
  store_.set_failure("keyring is locked");
  LogCapture log(logger());
  try {
    secrets_.set_secret(kDeepl, "sk-new-secret");
    ADD_FAILURE() << "no error";
  } catch (const CredentialStoreError& e) {
    EXPECT_STREQ(e.what(), "无法访问系统凭据存储: keyring is locked");
  }
  EXPECT_THROW(secrets_.delete_secret(kDeepl), CredentialStoreError);
  // The clear-text copy stays until a key really reached the store.
  EXPECT_EQ(settings_.get_item(kDeepl), Json("sk-clear-old"));
  // A store that cannot be read still lets the clear text answer, with a warning.
  EXPECT_EQ(secrets_.get_secret(kDeepl), "sk-clear-old");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], "读取 API 密钥失败 (translator.deepl.api_key): 无法访问系统凭据存储: keyring is locked");
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("sk-"), std::string::npos);
}

TEST(CredentialStoreTest, ItemNamesAndStoresPerPlatform) {
  EXPECT_EQ(credential_item_name(Platform::kLinux, kDeepl), kDeepl);
  EXPECT_EQ(credential_item_name(Platform::kMacos, kDeepl), kDeepl);
  EXPECT_EQ(credential_item_name(Platform::kWindows, kDeepl), "app.sonara.Sonara/translator.deepl.api_key");
  for (Platform p : {Platform::kMacos, Platform::kWindows}) {
    SCOPED_TRACE(platform_word(p));
    auto store = make_credential_store(p);
    try {
      store->write(kDeepl, "sk-x");
      ADD_FAILURE() << "no error";
    } catch (const CredentialStoreError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("无法访问系统凭据存储: ", 0), 0u);
      EXPECT_EQ(std::string(e.what()).find("sk-x"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace sonara::gui
