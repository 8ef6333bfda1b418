/*
 * Exercises the Verbalis facade from construction through retries, using a fake translator that
 * the fixture registers as "scripted". The factory hands each fake the same global script, so a
 * test steers failures through it before calling translate and reads the recorded calls back
 * afterwards. Pauses go to a recording sleeper, which spares the retry cases any real waiting and
 * lets them check the delays. Unknown names, setup errors and the joining of summaries are tested
 * apart from that path.
 */
#include "verbalis/verbalis.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "verbalis/translators/builtin.h"
#include "verbalis/utils/log.h"

namespace verbalis {
namespace {

// A translator whose failures the test scripts; records every call.
struct Script {
  // Entries have the form text|source|target, with the language codes as converted.
  std::vector<std::string> calls;
  std::vector<std::exception_ptr> failures;  // thrown by the first calls, in order
  int setups = 0;
  int conversions = 0;
};

class ScriptedTranslator : public BaseTranslator {
 public:
  // Keeps only a reference to the script, so the script must outlive the translator.
  ScriptedTranslator(TranslatorConfig c, Script& s) : BaseTranslator(std::move(c)), s_(s) {}
  void _setup() override { ++s_.setups; }
  // The brackets mark converted codes: "auto" becomes "<auto>", so a recorded call shows that the
  // converted code, not the raw one, reached _translate_text.
  std::pair<std::string, std::string> _convert_lang(const std::string& a, const std::string& b) override {
    ++s_.conversions;
    return {"<" + a + ">", "<" + b + ">"};
  }
  std::string _translate_text(const std::string& text, const std::string& source, const std::string& target) override {
    // Recorded before a failure is thrown, so that failed attempts count as calls too.
    s_.calls.push_back(text + "|" + source + "|" + target);
    if (!s_.failures.empty()) {
      auto e = s_.failures.front();
      // Removed before the throw; otherwise every retry would meet the same failure and no case
      // could recover.
      s_.failures.erase(s_.failures.begin());
      std::rethrow_exception(e);
    }
    return "[" + text + "]";
  }

 private:
  Script& s_;
};

Script g_script;  // the registered factory below reaches the current test's script

class VerbalisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Assigned in place because the factory refers to this one object; counters and failures left
    // by an earlier test are wiped.
    g_script = Script{};
    register_translator("scripted", [](const TranslatorConfig& c) -> std::unique_ptr<BaseTranslator> {
      auto t = std::make_unique<ScriptedTranslator>(c, g_script);
      t->_setup();
      return t;
    });
  }
  TranslatorConfig config() {
    TranslatorConfig c;
    c.translator_type = "scripted";
    c.source_lang = "auto";
    c.target_lang = "zh";
    c.retry.retry_delay = 0.25;
    // Two retries after the first attempt allow three calls in all.
    c.retry.max_retries = 2;
    return c;
  }
  std::vector<double> sleeps_;
  Verbalis::Sleeper sleeper() {
    // Captures the fixture, so a Verbalis holding this sleeper must not outlive the test.
    return [this](double s) { sleeps_.push_back(s); };
  }
};

TEST_F(VerbalisTest, FacadeBuildsTheRegisteredTranslatorAndTranslatesInOrder) {
  Verbalis v(config(), sleeper());
  EXPECT_EQ(g_script.setups, 1);
  TranslationResult r = v.translate({"a", "b"});
  EXPECT_EQ(r.texts, (std::vector<std::string>{"[a]", "[b]"}));
  EXPECT_FALSE(r.summary.has_value());
  // Two texts but one conversion: the language codes are converted once per translate call, not
  // once per text.
  EXPECT_EQ(g_script.conversions, 1);
  EXPECT_EQ(g_script.calls, (std::vector<std::string>{"a|<auto>|<zh>", "b|<auto>|<zh>"}));
}

TEST_F(VerbalisTest, RetryPolicyRepeatsOnlyWhatRepeatingCanCure) {
  struct Case {
    const char* name;
    std::vector<std::exception_ptr> failures;
    bool succeeds;
    // Total attempts including the first, so a case expects calls - 1 pauses.
    size_t calls;
  };
  auto api = std::make_exception_ptr(APIError("API down"));
  auto timeout = std::make_exception_ptr(TimeoutError("slow"));
  auto fatal = std::make_exception_ptr(TranslationError("no key", false));
  auto soft = std::make_exception_ptr(TranslationError("busy", true));
  auto other = std::make_exception_ptr(sonara::ValueError("bad"));
  const Case cases[] = {
      {"api then ok", {api}, true, 2},
      {"timeout twice then ok", {timeout, timeout}, true, 3},
      {"three failures give up", {api, api, api}, false, 3},
      {"not retryable", {fatal}, false, 1},
      {"retryable translation error", {soft}, true, 2},
      {"other kinds pass at once", {other}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    Verbalis v(config(), sleeper());
    // SetUp runs once per test, not once per case, so each round clears the record itself.
    g_script.calls.clear();
    g_script.failures = c.failures;
    if (c.succeeds) {
      EXPECT_EQ(v.translate({"x"}).texts, std::vector<std::string>{"[x]"});
    } else {
      EXPECT_ANY_THROW(v.translate({"x"}));
    }
    EXPECT_EQ(g_script.calls.size(), c.calls);
    // For example, three calls must leave exactly {0.25, 0.25}; a single call must leave no pause.
    EXPECT_EQ(sleeps_, std::vector<double>(c.calls - 1, 0.25));  // one pause before each repeat
  }
}

TEST_F(VerbalisTest, UnknownTranslatorIsAClearError) {
  auto c = config();
  // The look-up is case-sensitive: "LLM" is refused although "llm" is registered, and the message
  // must show both spellings.
  c.translator_type = "LLM";
  try {
    Verbalis v(c);
    ADD_FAILURE() << "no error";
  } catch (const sonara::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("未知的翻译器: LLM"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("llm"), std::string::npos);
  }
  const auto names = registered_translators();
  for (const char* n : {"deepl", "google", "llm", "microsoft"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
}

TEST_F(VerbalisTest, SetupErrorsComeOutOfTheConstructor) {
  auto c = config();
  // config() sets no API key, which is what the setup refuses here; the error is marked as not
  // retryable.
  c.translator_type = "deepl";
  try {
    Verbalis v(c);
    ADD_FAILURE() << "no error";
  } catch (const TranslationError& e) {
    EXPECT_STREQ(e.what(), "DeepL 翻译器需要 API 密钥");
    EXPECT_FALSE(e.retryable);
  }
}

TEST(BaseTranslator, SummaryJoinsCollectedSummaries) {
  Script s;
  ScriptedTranslator t(TranslatorConfig{}, s);
  EXPECT_FALSE(t.get_summary().has_value());
  // Filled directly, as no translation runs here; the newline goes between the entries only.
  t._summaries = {"one", "two"};
  EXPECT_EQ(t.get_summary(), "one\ntwo");
}

}  // namespace
}  // namespace verbalis
