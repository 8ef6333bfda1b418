/*
 * Checks the helpers that turn saved settings into what a translation task needs: the proxy URL,
 * the translator's arguments, the refusal text for a lacking LLM key, the base translator type and
 * the display name. Settings sit in a TomlConfigManager over a temporary folder; keys are read
 * through SecretSettings, which joins a MemoryCredentialStore with those settings. The proxy,
 * argument and refusal tables build a new folder and manager for each row, so one row cannot
 * affect the next. Log capture starts after the settings are prepared, so the compared lines come
 * from the helper alone.
 */
#include "sonara_gui/utils/glosshelpers.h"

#include <gtest/gtest.h>

#include <map>

#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/keyvault.h"
#include "sonara_gui/utils/log.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

TEST(GlossHelpersTest, ProxyUrlFromTheProxySettings) {
  struct Case {
    const char* name;
    Json proxy;  // the proxy table, or null for none
    std::optional<std::string> want;
    const char* warning;
  };
  const Case cases[] = {
      {"no proxy table", nullptr, std::nullopt, nullptr},
      {"switched off", Json{{"enabled", false}, {"host", "h"}, {"port", 80}}, std::nullopt, nullptr},
      {"empty host", Json{{"enabled", true}, {"host", ""}, {"port", 80}}, std::nullopt, "代理已启用但配置不完整"},
      {"port 0", Json{{"enabled", true}, {"host", "h"}, {"port", 0}}, std::nullopt, "代理已启用但配置不完整"},
      {"no host or port", Json{{"enabled", true}}, std::nullopt, "代理已启用但配置不完整"},
      {"plain host", Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", 80}}, "http://127.0.0.1:80", nullptr},
      {"https host", Json{{"enabled", true}, {"host", "https://127.0.0.1"}, {"port", 443}}, "https://127.0.0.1:443",
       nullptr},
      {"capitalised scheme", Json{{"enabled", true}, {"host", "HTTP://p"}, {"port", 8080}}, "http://HTTP://p:8080",
       nullptr},
      {"socks scheme", Json{{"enabled", true}, {"host", "socks5://p"}, {"port", 1080}}, "http://socks5://p:1080",
       nullptr},
      {"host with slash kept", Json{{"enabled", true}, {"host", "p/"}, {"port", 3128}}, "http://p/:3128", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sonara::testing::TempDir dir;
    TomlConfigManager settings(dir.path().string());
    if (!c.proxy.is_null()) settings.set_item("proxy", c.proxy);
    LogCapture log(logger());
    EXPECT_EQ(get_proxy_url(settings), c.want);
    std::vector<std::string> want_lines;
    // The whole list of lines is compared, so a missing or switched-off proxy must log nothing, an
    // incomplete one just the warning, and a usable one just the line with its URL.
    if (c.warning) want_lines.push_back(c.warning);
    if (c.want) want_lines.push_back("使用代理: " + *c.want);
    EXPECT_EQ(log.messages(), want_lines);
  }
}

TEST(GlossHelpersTest, TranslatorKwargsFromTheSettingsAndTheStore) {
  struct Case {
    const char* name;
    // Either llm: followed by a template id, or a plain type such as deepl. Letter case counts:
    // DeepL yields an empty object and no log line even with a key stored.
    std::string type;
    Json table;                                        // translate.template
    // An item that is present but empty differs from an absent one: the empty deepl key here hides
    // sk-deepl-5 from the file, and the translator is reported as having no key.
    std::map<std::string, std::string> store;          // credential items
    std::optional<std::string> clear_deepl;            // translator.deepl.api_key in the file
    Json want;
    std::vector<std::string> lines;
  };
  // An absent field gets a default in the result but is logged as None: the record with only a
  // name yields llm_provider openai and an empty llm_model, while its log line says provider=None,
  // model=None. A model saved as empty text is logged as empty instead. An empty llm_base is left
  // out of the result, and openai_append is true unless the record says false. The id is one key,
  // not a path, so a.name finds nothing although record a has a name.
  const Case cases[] = {
      {"record with only a name", "llm:a", Json{{"a", {{"name", "A"}}}}, {}, std::nullopt,
       Json{{"llm_provider", "openai"}, {"llm_model", ""}, {"llm_key", ""}, {"openai_append", true}},
       {"LLM 翻译器配置: provider=None, model=None, openai_append=True"}},
      {"full record, key in the store", "llm:a",
       Json{{"a", {{"name", "A"}, {"llm_provider", "custom"}, {"llm_model", "m"}, {"llm_base", "http://b"},
                   {"openai_append", false}}}},
       {{"translate.template.a.llm_key", "sk-store-1"}}, std::nullopt,
       Json{{"llm_provider", "custom"}, {"llm_model", "m"}, {"llm_key", "sk-store-1"}, {"openai_append", false},
            {"llm_base", "http://b"}},
       {"LLM 翻译器配置: provider=custom, model=m, openai_append=False"}},
      {"clear-text key of an older file, empty base", "llm:a",
       Json{{"a", {{"name", "A"}, {"llm_key", "sk-clear-2"}, {"llm_base", ""}, {"llm_model", ""}}}}, {},
       std::nullopt, Json{{"llm_provider", "openai"}, {"llm_model", ""}, {"llm_key", "sk-clear-2"}, {"openai_append", true}},
       {"LLM 翻译器配置: provider=None, model=, openai_append=True"}},
      {"empty id", "llm:", Json{{"a", {{"name", "A"}}}}, {}, std::nullopt, Json::object(), {}},
      {"unknown id", "llm:zz", Json{{"a", {{"name", "A"}}}}, {}, std::nullopt, Json::object(), {}},
      {"empty record", "llm:a", Json{{"a", Json::object()}}, {}, std::nullopt, Json::object(), {}},
      {"dotted id", "llm:a.name", Json{{"a", {{"name", "A"}}}}, {}, std::nullopt, Json::object(), {}},
      {"plain llm", "llm", Json{{"a", {{"name", "A"}}}}, {}, std::nullopt, Json::object(), {}},
      {"deepl stored", "deepl", nullptr, {{"translator.deepl.api_key", "sk-deepl-3"}}, std::nullopt,
       Json{{"api_key", "sk-deepl-3"}}, {"DeepL 翻译器配置: api_key=已设置"}},
      {"deepl clear text", "deepl", nullptr, {}, "sk-deepl-4", Json{{"api_key", "sk-deepl-4"}},
       {"DeepL 翻译器配置: api_key=已设置"}},
      {"deepl none", "deepl", nullptr, {}, std::nullopt, Json::object(), {"DeepL 翻译器配置: api_key=未设置"}},
      {"deepl empty in the store wins over clear text", "deepl", nullptr, {{"translator.deepl.api_key", ""}},
       "sk-deepl-5", Json::object(), {"DeepL 翻译器配置: api_key=未设置"}},
      {"DeepL in capitals", "DeepL", nullptr, {{"translator.deepl.api_key", "k"}}, std::nullopt, Json::object(), {}},
      {"microsoft", "microsoft", nullptr, {}, std::nullopt, Json::object(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sonara::testing::TempDir dir;
    {
      // One manager saves the file and a second one loads it, so the helper sees values that went
      // through TOML, as a clear-text key from an older file would.
      TomlConfigManager writer(dir.path().string());
      if (!c.table.is_null()) writer.set_item("translate.template", c.table);
      if (c.clear_deepl) writer.set_item("translator.deepl.api_key", *c.clear_deepl);
      ASSERT_TRUE(writer.save_config());
    }
    TomlConfigManager settings(dir.path().string());
    settings.load_config();
    MemoryCredentialStore store;
    // Written straight to the store rather than through set_secret, so a clear-text key in the
    // file stays beside the stored one. The row that sets one against the other needs both.
    for (const auto& [k, v] : c.store) store.write(k, v);
    SecretSettings secrets(store, settings);
    LogCapture log(logger());
    const Json got = get_translator_kwargs(c.type, secrets);
    EXPECT_EQ(got.dump(), c.want.dump());
    EXPECT_EQ(log.messages(), c.lines);
    // The keys that reach a log line's translator start with sk-, so finding that text in a line
    // means a key was logged.
    for (const auto& line : log.messages()) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
  }
}

// A task refused for want of a key says why: no key was saved, or one was
// saved where the credential store cannot give it back now.
TEST(GlossHelpersTest, LlmKeyRefusalTellsAMissingKeyFromAnUnreachableStore) {
  const std::string missing = "LLM 翻译器“本地模型”缺少 API 密钥，请先在翻译器设置中填写密钥";
  const std::string unreadable = "LLM 翻译器“本地模型”的 API 密钥已保存，但现在无法读取：";
  const struct {
    const char* name;
    bool saved;       // a key was saved while the store worked
    bool store_down;  // the store fails from then on
    std::string want;
  } cases[] = {
      {"never saved, store up", false, false, missing},
      {"never saved, store down", false, true, missing},
      {"saved, store down", true, true, unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sonara::testing::TempDir dir;
    TomlConfigManager settings(dir.path().string());
    settings.set_item("translate.template.abc_1", Json{{"name", "本地模型"}});
    MemoryCredentialStore store;
    SecretSettings secrets(store, settings);
    // The save has to come before set_failure: it needs a working store, and it leaves the note in
    // the settings that the third row depends on.
    if (c.saved) secrets.set_secret("translate.template.abc_1.llm_key", "sk-saved-1");
    if (c.store_down) store.set_failure("org.freedesktop.DBus.Error.ServiceUnknown");
    const std::string got = llm_key_refusal("llm:abc_1", secrets);
    // Compares just the opening, since the text for an unreadable key goes on after its colon with
    // words that come from the store.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    if (c.want == unreadable) {
      EXPECT_GT(got.size(), c.want.size());  // what the store needs follows
    }
    EXPECT_EQ(got.find("sk-"), std::string::npos);
    EXPECT_EQ(got.find("ServiceUnknown"), std::string::npos) << "the system's own text goes to the log";
  }
}

TEST(GlossHelpersTest, ActualTranslatorType) {
  // The part from the colon on is dropped for the lowercase llm: prefix, even with no id behind
  // it; LLM:x comes back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"llm:abc", "llm"}, {"llm:", "llm"}, {"llm", "llm"}, {"LLM:x", "LLM:x"}, {"deepl", "deepl"}, {"google", "google"}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(get_actual_translator_type(in), want);
  }
}

TEST(GlossHelpersTest, TranslatorDisplayNames) {
  sonara::testing::TempDir dir;
  TomlConfigManager settings(dir.path().string());
  settings.set_item("translate.template.abc_1", Json{{"name", "本地模型"}});
  settings.set_item("translate.template.noname", Json{{"llm_model", "m"}});
  // An LLM type shows the name saved in its template; a record without a name and an id without a
  // record both give empty text. The id llm:abc_1.name must also give nothing, although
  // translate.template.abc_1.name is a valid settings path.
  const std::pair<std::string, std::string> cases[] = {
      {"llm:abc_1", "本地模型"}, {"llm:noname", ""}, {"llm:gone", ""}, {"llm:", ""}, {"llm:abc_1.name", ""},
      {"microsoft", "微软翻译"}, {"deepl", "DeepL"},     {"nosuch", ""}};
  for (const auto& [type, want] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(translator_display_name(type, settings), want);
  }
}

}  // namespace
}  // namespace sonara::gui
