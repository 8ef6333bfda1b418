/*
 * Checks how options turn into a translator. The tests build TranslatorOptions by hand or from
 * JSON, turn them into a config record with translator_config, or pass them to create_translator,
 * which also logs and may throw. The fixture captures the shared logger, so the tests can pin the
 * order of steps as well as the results: a missing LLM key fails before the log line, a missing
 * DeepL key after it. Credentials and the proxy address must stay out of the log.
 */
#include "sonara_engine/translator.h"

#include <gtest/gtest.h>

#include "sonara_engine/utils/log.h"
#include "verbalis/translators/base.h"

namespace sonara {
namespace {

class CreateTranslatorTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the message lists compared below start from
  // nothing.
  LogCapture log_{get_logger()};
};

TEST_F(CreateTranslatorTest, DefaultsBuildAMicrosoftTranslatorAndLogTheLanguagesOnly) {
  auto t = create_translator();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->config().translator_type, "microsoft");
  EXPECT_EQ(t->config().source_lang, "auto");
  EXPECT_EQ(t->config().target_lang, "zh");
  EXPECT_FALSE(t->config().llm.has_value());
  // Comparing the whole list also fails on a second info record, not just on a wrong text.
  EXPECT_EQ(log_.messages_at(LogLevel::kInfo), std::vector<std::string>{"创建翻译器: microsoft, auto -> zh"});
}

TEST_F(CreateTranslatorTest, LLMRecordFromOptions) {
  struct Case {
    const char* name;
    TranslatorOptions options;
    std::string provider, model;
    std::optional<std::string> tmpl;
    bool summary, append;
  };
  TranslatorOptions only_key;
  only_key.translator_type = "llm";
  only_key.llm_key = "k-1234";
  // Copying only_key keeps the type and key set, so this row differs just by its empty strings; it
  // expects the same defaults as absent values.
  TranslatorOptions empties = only_key;
  empties.llm_provider = "";
  empties.llm_model = "";
  TranslatorOptions full = only_key;
  full.llm_provider = "deepseek";
  full.llm_model = "deepseek-chat";
  // An explicit nullopt is not the same as leaving the field alone: untouched it yields "brief",
  // cleared it reaches the record as no template.
  full.llm_template = std::nullopt;
  full.include_summary = true;
  full.openai_append = false;
  const Case cases[] = {
      {"only a key", only_key, "openai", "gpt-4o-mini", "brief", false, true},
      {"empty provider and model", empties, "openai", "gpt-4o-mini", "brief", false, true},
      {"everything given", full, "deepseek", "deepseek-chat", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const verbalis::TranslatorConfig cfg = translator_config(c.options);
    ASSERT_TRUE(cfg.llm.has_value());
    EXPECT_EQ(cfg.llm->provider, c.provider);
    EXPECT_EQ(cfg.llm->model, c.model);
    EXPECT_EQ(cfg.llm->api_key, "k-1234");
    EXPECT_FALSE(cfg.llm->base_url.has_value());
    EXPECT_EQ(cfg.llm->template_name, c.tmpl);
    EXPECT_EQ(cfg.llm->include_summary, c.summary);
    EXPECT_EQ(cfg.llm->openai_append, c.append);
    // The LLM key belongs to the llm record alone and must not leak into the general api_key.
    EXPECT_FALSE(cfg.api_key.has_value());
  }
}

TEST_F(CreateTranslatorTest, LLMWithoutKeyFailsBeforeAnythingIsLogged) {
  // An absent key and an empty one must give the same error.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    TranslatorOptions o;
    o.translator_type = "llm";
    o.llm_key = key;
    try {
      create_translator(o);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "使用 LLM 翻译器需要提供 --llm-key 参数");
    }
  }
  // Checked after both rounds and at every captured level, so neither attempt may have logged
  // before throwing.
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(CreateTranslatorTest, OtherTypesIgnoreTheLLMOptions) {
  TranslatorOptions o;
  o.translator_type = "deepl";
  // The DeepL error below shows that this key is not borrowed for another translator type.
  o.llm_key = "llm-secret-key";
  o.proxy = "http://user:pw@proxy.example:8080";
  try {
    create_translator(o);
    ADD_FAILURE() << "no error";
  } catch (const verbalis::TranslationError& e) {
    EXPECT_STREQ(e.what(), "DeepL 翻译器需要 API 密钥");  // after the log line
  }
  EXPECT_EQ(log_.messages_at(LogLevel::kInfo), std::vector<std::string>{"创建翻译器: deepl, auto -> zh"});
  o.translator_type = "LLM";  // not "llm": no key check, no record, unknown name
  EXPECT_FALSE(translator_config(o).llm.has_value());
  EXPECT_THROW(create_translator(o), ValueError);
  // Covers the records of both attempts, "deepl" and "LLM", looking for a piece of the key and the
  // proxy host.
  for (const auto& m : log_.messages()) {
    EXPECT_EQ(m.find("secret"), std::string::npos);
    EXPECT_EQ(m.find("proxy.example"), std::string::npos);
  }
}

TEST_F(CreateTranslatorTest, KeywordOptionsFromJson) {
  // Flags are read by truthiness: 2 becomes true and "" false. A null llm_template clears the
  // default instead of keeping it.
  const Json in = {{"translator_type", "llm"}, {"llm_key", "k"},       {"llm_base", nullptr},
                   {"include_summary", 2},      {"openai_append", ""}, {"llm_template", nullptr}};
  const TranslatorOptions o = translator_options_from_json(in);
  EXPECT_EQ(o.translator_type, "llm");
  EXPECT_TRUE(o.include_summary);
  EXPECT_FALSE(o.openai_append);
  EXPECT_FALSE(o.llm_template.has_value());
  struct Bad {
    const char* name;
    Json options;
  };
  // Each name is both the offending option and the text the error must contain. Null is refused
  // for target_lang, though llm_base accepts it above.
  const Bad bad[] = {
      {"source_lang", {{"source_lang", 3}}},
      {"target_lang", {{"target_lang", nullptr}}},
      {"llm_model", {{"llm_model", Json::array()}}},
      {"proxy", {{"proxy", 8080}}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    try {
      translator_options_from_json(b.options);
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(b.name), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace sonara
