/*
 * Tests how API keys move from the clear-text settings file into a credential store and how store
 * failures are worded. The fixture joins an in-memory store and a settings manager over one
 * temporary folder, so a test can compare what SecretSettings returns, what the store holds and
 * what the saved file says. Making the store fail on demand drives the fallback to clear text and
 * the error paths. The tests without the fixture check what differs by platform: item names,
 * notices, UTF-16 conversion and the size limit.
 */
#include "sonara_gui/utils/keyvault.h"
#include "sonara_gui/utils/keyvault_internal.h"

#include <gtest/gtest.h>

#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/log.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

const char* const kDeepl = "translator.deepl.api_key";

// The member order matters: settings_ takes its path from dir_, and secrets_ is built from store_
// and settings_, so each must be declared after what it uses.
class SecretSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives one key in clear text and one template whose key is empty. It must be on disk before
    // load_config() reads it.
    sonara::testing::write_file(dir_ / "config.toml",
                                "[translator.deepl]\napi_key = \"sk-clear-old\"\n\n[translate.template.t1]\n"
                                "name = \"T\"\nllm_key = \"\"\n");
    settings_.load_config();
  }
  // Reads the disk, so a change made through settings_ shows here only after save_config().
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
  // The file has no such template: a missing setting reads the same as an empty one.
  EXPECT_EQ(secrets_.get_secret("translate.template.none.llm_key"), std::nullopt);

  // An empty key shows the difference between stored and absent: were it taken for absent, the
  // read below would fall back to the clear text.
  secrets_.set_secret(kDeepl, "");
  EXPECT_EQ(secrets_.get_secret(kDeepl), "");  // the stored empty key, not the old clear text
  ASSERT_TRUE(settings_.save_config());
  EXPECT_EQ(file().find("sk-clear-old"), std::string::npos) << file();
  EXPECT_EQ(store_.items(), (std::map<std::string, std::string>{{kDeepl, ""}}));

  secrets_.delete_secret(kDeepl);
  // The second delete finds nothing to remove and still must not throw.
  secrets_.delete_secret(kDeepl);
  // No value at all also proves that the old clear text does not come back once the stored key is
  // gone.
  EXPECT_EQ(secrets_.get_secret(kDeepl), std::nullopt);
}

TEST_F(SecretSettingsTest, AFailingStoreChangesNothingAndNeverLeaksTheKey) {
  store_.set_failure("keyring is locked");
  // Capturing starts before the failing set and delete, so the single message counted below also
  // proves that those two throw without logging; only the read warns.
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
  // Both the old and the new key begin with "sk-", so one search covers them.
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("sk-"), std::string::npos);
}

TEST_F(SecretSettingsTest, TheSettingsRememberWhichKeysWentIntoTheStoreWithoutTheKeys) {
  const std::string custom = "translate.template.t1.llm_key";
  secrets_.set_secret(custom, "sk-kept-1");
  secrets_.set_secret(kDeepl, "");  // an empty key is no saved key
  ASSERT_TRUE(settings_.save_config());
  EXPECT_EQ(file().find("sk-kept"), std::string::npos) << file();

  // The next start finds no store: the saved key is told from the one never saved.
  TomlConfigManager again(dir_.path().string());
  // A second manager on the same folder plays the restart: it knows only what save_config() wrote.
  again.load_config();
  store_.set_failure("The name org.freedesktop.secrets was not provided by any .service files");
  SecretSettings later(store_, again);
  // read_secret() reports the failure in its result instead of throwing. The store cannot answer
  // here, so stored can be true only because the settings kept a note of the key.
  const SecretRead saved = later.read_secret(custom);
  EXPECT_EQ(saved.value, std::nullopt);
  EXPECT_TRUE(saved.stored);
  ASSERT_TRUE(saved.store_error);
  EXPECT_EQ(*saved.store_error, credential_store_notice(build_platform()));
  // The system's own text stays out of the sentence meant for the user.
  EXPECT_EQ(saved.store_error->find("org.freedesktop"), std::string::npos);
  EXPECT_FALSE(later.read_secret(kDeepl).stored);
  EXPECT_FALSE(later.read_secret("translate.template.never.llm_key").stored);

  // Deleting the key, or saving an empty one, drops the note.
  store_.set_failure(std::nullopt);
  // The store has to work again first, because a delete on a failing store throws.
  later.delete_secret(custom);
  // Failing once more leaves the note in the settings as the only possible source for stored.
  store_.set_failure("down");
  EXPECT_FALSE(later.read_secret(custom).stored);
  // This was the only noted key, so the whole entry must be gone, not just emptied.
  EXPECT_FALSE(again.get_item(STORED_SECRETS_KEY).has_value());
}

TEST(CredentialStoreTest, AnUnreachableStoreIsSaidInOneSentenceNamingWhatTheSystemNeeds) {
  const std::pair<Platform, const char*> cases[] = {
      {Platform::kLinux, "Secret Service"}, {Platform::kMacos, "钥匙串"}, {Platform::kWindows, "凭据管理器"}};
  for (const auto& [platform, needs] : cases) {
    SCOPED_TRACE(platform_word(platform));
    const std::string notice = credential_store_notice(platform);
    // rfind() with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(notice.rfind("无法访问系统凭据存储，", 0), 0u) << notice;
    EXPECT_NE(notice.find(needs), std::string::npos) << notice;
    // The first full stop must also be the last character, so the notice is one sentence. Its
    // length is taken in bytes, as it fills three in UTF-8.
    EXPECT_EQ(notice.find("。"), notice.size() - std::string("。").size()) << notice;
  }
  const CredentialStoreError e = credential_store_error("Cannot autolaunch D-Bus without X11 $DISPLAY");
  // what() keeps the system's detail for the log, while notice() gives the fixed sentence of the
  // platform.
  EXPECT_STREQ(e.what(), "无法访问系统凭据存储: Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(e.notice(), credential_store_notice(build_platform()));
}

TEST(CredentialStoreTest, ItemNamesAndStoresPerPlatform) {
  struct Case {
    Platform platform;
    CredentialStoreKind kind;
    std::string item;  // what the store finds the DeepL key by
    std::string custom;
  };
  // Keep the rows in the order of the Platform values: a check further down uses the value itself
  // as the index.
  const Case cases[] = {
      {Platform::kLinux, CredentialStoreKind::kSecretService, kDeepl, "translate.template.t1.llm_key"},
      {Platform::kMacos, CredentialStoreKind::kKeychain, kDeepl, "translate.template.t1.llm_key"},
      {Platform::kWindows, CredentialStoreKind::kWindowsCredentials, "app.sonara.Sonara/translator.deepl.api_key",
       "app.sonara.Sonara/translate.template.t1.llm_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform_word(c.platform));
    EXPECT_EQ(credential_store_kind(c.platform), c.kind);
    EXPECT_EQ(credential_item_name(c.platform, kDeepl), c.item);
    EXPECT_EQ(credential_item_name(c.platform, "translate.template.t1.llm_key"), c.custom);
  }
  // The platform word of a settings file or a seam picks the same store.
  for (const char* word : {"linux", "macos", "windows"}) {
    SCOPED_TRACE(word);
    const Platform p = *platform_from_word(word);
    EXPECT_EQ(credential_store_kind(p), cases[static_cast<int>(p)].kind);
  }
  // Only this build's own system has its store built in.
  for (Platform p : {Platform::kMacos, Platform::kWindows}) {
    SCOPED_TRACE(platform_word(p));
    // Making a store for a foreign system succeeds; the error comes with its first use, the write.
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

TEST(CredentialStoreTest, WideNamesAndSizeLimitsForTheWindowsStore) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string want;
  };
  // The last row holds U+1F511, which is above U+FFFF and so takes two units, D83D DD11: "key" and
  // the sign make five units.
  const Case cases[] = {
      {"ascii", "app.sonara.Sonara/translator.deepl.api_key", u"app.sonara.Sonara/translator.deepl.api_key"},
      {"empty", "", u""},
      {"two and three bytes", "é翻译", u"é翻译"},
      {"four bytes become a surrogate pair", "key\xF0\x9F\x94\x91", u"key\U0001F511"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16_of(c.in), c.want);
  }
  // In order: a byte that never occurs in UTF-8, a lead byte with nothing after it, an overlong
  // form of "/", an encoded surrogate (U+D800), and a three-byte character cut after two.
  for (const std::string bad : {"\xff", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "a\xE4\xB8"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    try {
      utf16_of(bad);
      FAIL() << "expected a refusal";
    } catch (const CredentialStoreError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(CREDENTIAL_STORE_FAILURE, 0), 0u);
    }
  }
  // The limit is inclusive: a key of exactly the maximum size passes, and the one below, three
  // bytes longer, is refused.
  EXPECT_NO_THROW(check_credential_size(std::string(WINDOWS_CREDENTIAL_MAX_BYTES, 'k'), WINDOWS_CREDENTIAL_MAX_BYTES));
  try {
    check_credential_size("sk-" + std::string(WINDOWS_CREDENTIAL_MAX_BYTES, 'k'), WINDOWS_CREDENTIAL_MAX_BYTES);
    FAIL() << "expected a refusal";
  } catch (const CredentialStoreError& e) {
    EXPECT_EQ(std::string(e.what()).find("sk-"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("2560"), std::string::npos);
  }
}

}  // namespace
}  // namespace sonara::gui
