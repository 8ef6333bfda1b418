/*
 * Drives the LLM translator, directly and through the Verbalis facade, against FakeChat, a local
 * chat server that wraps each line as T(line) unless a test has queued a reply. A call is split
 * into chunks by display width, each chunk becomes one chat request, and the reply is parsed,
 * aligned with the input and mined for a summary and scene that go into later requests. The tests
 * follow that path, then its failures: which errors are repeated, where a repeat resumes, and that
 * neither the key nor the configured path reaches errors or logs.
 */
#include "verbalis/translators/llm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fakechat.h"
#include "support/loopserver.h"
#include "support/testutil.h"
#include "support/tunnelproxy.h"
#include "verbalis/translators/builtin.h"
#include "verbalis/utils/log.h"
#include "verbalis/verbalis.h"

namespace verbalis {
namespace {

using sonara::LogLevel;
using sonara::testing::FakeChat;
using Json = nlohmann::ordered_json;

constexpr const char* kKey = "sk-test-SECRET-0123456789";

class LLMTranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sonara::testing::clear_proxy_env();
    // The facade tests name their translator only by translator_type, so the built-in ones are
    // registered beforehand.
    register_builtin_translators();
  }

  // The brief template suits most tests because its replies are plain lines. Tests about
  // summaries, scenes or numbered blocks ask for "default".
  TranslatorConfig config(const std::string& tmpl = "brief") {
    TranslatorConfig cfg;
    cfg.translator_type = "llm";
    cfg.source_lang = "en";
    cfg.target_lang = "zh";
    LLMConfig llm;
    llm.provider = "custom";
    llm.model = "test-model";
    llm.api_key = kKey;
    llm.base_url = chat_.url() + "/v1";
    llm.template_name = tmpl;
    llm.timeout = {5.0, 10.0};
    cfg.llm = llm;
    return cfg;
  }

  std::unique_ptr<LLMTranslator> make(const TranslatorConfig& cfg) { return make_translator<LLMTranslator>(cfg); }

  // No captured line and no error text may hold the key.
  void expect_no_key(const std::string& text) { EXPECT_EQ(text.find(kKey), std::string::npos) << text; }

  FakeChat chat_;
  // Records what the library logs during a test. Tables call clear() for each row, so that lines
  // from an earlier row are not counted again.
  sonara::LogCapture log_{logger()};
};

TEST_F(LLMTranslatorTest, SendsTheChatRequestAndKeepsOneLinePerInput) {
  auto t = make(config());
  TranslationResult r = t->translate({"Hello", "你好 world"}, "en", "zh");
  // The second line is already partly in the target language and is still sent and answered like
  // any other.
  EXPECT_EQ(r.texts, (std::vector<std::string>{"T(Hello)", "T(你好 world)"}));
  EXPECT_FALSE(r.summary.has_value());
  const auto reqs = chat_.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kKey);
  const Json body = Json::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "test-model");
  ASSERT_TRUE(body.contains("temperature"));  // unset: passed as null
  EXPECT_TRUE(body["temperature"].is_null());
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // The whole list is compared, so a second line at info level would fail the test too.
  EXPECT_EQ(log_.messages_at(LogLevel::kInfo), (std::vector<std::string>{"LLM 翻译: 1 个块，共 2 行"}));
}

TEST_F(LLMTranslatorTest, NoAppendPostsToTheBaseUrlAndTemperatureZeroIsSent) {
  auto cfg = config();
  // Both slashes at the end are dropped, and with openai_append off nothing is added, so the
  // request goes to /exact.
  cfg.llm->base_url = chat_.url() + "/exact//";
  cfg.llm->openai_append = false;
  // Zero is a real setting. A test for truth instead of presence would send null, as for an unset
  // temperature.
  cfg.llm->temperature = 0.0;
  auto t = make(cfg);
  EXPECT_EQ(t->translate({"a"}, "en", "zh").texts, std::vector<std::string>{"T(a)"});
  const auto reqs = chat_.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/exact");
  EXPECT_EQ(Json::parse(reqs[0].body)["temperature"], 0.0);
}

TEST_F(LLMTranslatorTest, AlignsOrFailsReplyLines) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::string reply;
    bool align;
    std::optional<std::vector<std::string>> want;  // nullopt: the batch fails
    bool warned;
  };
  // Too few lines fail the batch, since nobody can tell which one is missing, and too many are cut
  // at the end. Blanks are tried first: five reply lines with two blank ones leave three for three
  // inputs. With inputs a, blank, c and two reply lines, the two fill the places of a and c and
  // the middle stays blank. With alignment off, the reply is taken as it comes and no warning is
  // logged.
  const Case cases[] = {
      {"exact", {"a", "b", "c"}, "一\n二\n三", true, std::vector<std::string>{"一", "二", "三"}, false},
      {"fewer lines fail the batch", {"a", "b", "c"}, "一\n二", true, std::nullopt, true},
      {"more lines are cut", {"a", "b", "c"}, "一\n二\n三\n四", true, std::vector<std::string>{"一", "二", "三"}, true},
      {"blank separators realigned", {"a", "b", "c"}, "一\n\n二\n\n三", true,
       std::vector<std::string>{"一", "二", "三"}, true},
      {"blank input kept blank", {"a", "", "c"}, "一\n三", true, std::vector<std::string>{"一", "", "三"}, true},
      {"cjk and mixed width", {"你好世界", "Hi 你好", "ｆｕｌｌ"}, "Hello world\n嗨 hello\nfull", true,
       std::vector<std::string>{"Hello world", "嗨 hello", "full"}, false},
      {"alignment off takes fewer", {"a", "b", "c"}, "一\n二", false, std::vector<std::string>{"一", "二"}, false},
      {"alignment off takes more", {"a", "b", "c"}, "一\n二\n三\n四", false,
       std::vector<std::string>{"一", "二", "三", "四"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // A queued reply is used up by the next request, before any automatic answer.
    chat_.push_reply(200, FakeChat::completion(c.reply));
    auto t = make(config());
    if (c.want) {
      EXPECT_EQ(t->translate(c.input, "en", "zh", c.align, nullptr).texts, *c.want);
    } else {
      try {
        t->translate(c.input, "en", "zh", c.align, nullptr);
        ADD_FAILURE() << "no error";
      } catch (const APIError& e) {
        EXPECT_STREQ(e.what(), "LLM 翻译结果缺行: 期望 3 行，实际 2 行");
        // A short reply may well be complete on a second try, so the error is marked as worth
        // repeating.
        EXPECT_TRUE(is_retryable(std::current_exception()));
      }
    }
    const auto warnings = log_.messages_at(LogLevel::kWarning);
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      // Each warned row has three inputs, so the expected count is fixed. The actual count differs
      // by row and is left out.
      EXPECT_EQ(warnings[0].rfind("翻译结果行数不一致: 期望 3 行，实际 ", 0), 0u);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST_F(LLMTranslatorTest, ChunksFollowDisplayWidthNotCharacters) {
  auto cfg = config();
  // The lines cost 13, 11, 11, 11 and 10. 13 + 11 is over 22, so the first goes alone, 11 + 11
  // just fits, and 11 + 10 makes the last chunk. Counting characters, the first line would cost 7
  // and share a request with the second.
  cfg.chunk.max_chars = 22;  // two 10-column lines (cost 11 each) per request
  cfg.chunk.min_chunk_ratio = 0.0;
  auto t = make(cfg);
  const std::vector<std::string> lines = {"你好世界你好", "abcdefghij", "こんにちは", "Hi 你好 ab", "한국어 좋"};
  std::vector<std::string> want;
  for (const auto& l : lines) want.push_back("T(" + l + ")");
  // The translations of three requests come back as one list in the order of the input.
  EXPECT_EQ(t->translate(lines, "auto", "zh").texts, want);
  const auto reqs = chat_.server().requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(FakeChat::prompt_lines(reqs[0].body), (std::vector<std::string>{"你好世界你好"}));  // 12 columns
  EXPECT_EQ(FakeChat::prompt_lines(reqs[1].body), (std::vector<std::string>{"abcdefghij", "こんにちは"}));
  EXPECT_EQ(FakeChat::prompt_lines(reqs[2].body), (std::vector<std::string>{"Hi 你好 ab", "한국어 좋"}));
}

TEST_F(LLMTranslatorTest, RenumberedBlocksOfTheDefaultTemplateStayInOrder) {
  // The numbers start at 10 although two lines were sent. Lines are matched by position, so the
  // numbering may be wrong without losing anything.
  chat_.push_reply(200, FakeChat::completion("#10\nOriginal>\na\nTranslation>\n一\n\n#11\nOriginal>\nb\n"
                                             "Translation>\n二\n<summary>s</summary>\n<scene>c</scene>"));
  auto t = make(config("default"));
  EXPECT_EQ(t->translate({"a", "b"}, "en", "zh").texts, (std::vector<std::string>{"一", "二"}));
  EXPECT_EQ(t->_scene, "c");
}

TEST_F(LLMTranslatorTest, CarriesSummariesAndSceneAcrossChunksAndCalls) {
  auto cfg = config("default");
  cfg.chunk.max_chars = 8;  // "line N" costs 7: one line per chunk
  cfg.chunk.min_chunk_ratio = 0.0;
  cfg.llm->include_summary = true;
  // One entry for each reply: three for the first call and one for the second. The empty ones test
  // that a missing summary or scene does not wipe out the last known one.
  chat_.set_summaries({"S1", "", "S3", "S4"}, {"夜", "", "晨", ""});
  auto t = make(cfg);
  std::vector<std::pair<int, int>> progress;
  TranslationResult r = t->translate({"line 1", "line 2", "line 3"}, "en", "zh", true,
                                     [&](int n, int total) { progress.emplace_back(n, total); });
  EXPECT_EQ(r.texts, (std::vector<std::string>{"T(line 1)", "T(line 2)", "T(line 3)"}));
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  auto reqs = chat_.server().requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(FakeChat::user_message(reqs[0].body).find("<chunk></chunk>"), std::string::npos);
  EXPECT_NE(FakeChat::user_message(reqs[1].body).find("<chunk>S1</chunk>"), std::string::npos);
  // The second reply had no summary: the third request gets the first one again.
  EXPECT_NE(FakeChat::user_message(reqs[2].body).find("<chunk>S1</chunk>"), std::string::npos);
  // The second reply had no scene either, so the one from the first reply is carried on.
  EXPECT_NE(FakeChat::user_message(reqs[2].body).find("<scene>夜</scene>"), std::string::npos);
  EXPECT_EQ(t->_scene, "晨");
  // The empty second summary is skipped in the joined text and leaves no blank line.
  EXPECT_EQ(r.summary, "S1\nS3");
  EXPECT_EQ(log_.messages_at(LogLevel::kDebug)[0], "翻译第 1/3 块，1 行");

  // The next call starts without a previous summary but with the last scene.
  r = t->translate({"line 4"}, "en", "zh");
  reqs = chat_.server().requests();
  EXPECT_NE(FakeChat::user_message(reqs[3].body).find("<chunk></chunk>"), std::string::npos);
  EXPECT_NE(FakeChat::user_message(reqs[3].body).find("<scene>晨</scene>"), std::string::npos);
  // Summaries pile up in the translator over its lifetime, so the result of a one-line call also
  // holds those of the call before.
  EXPECT_EQ(r.summary, "S1\nS3\nS4");
}

TEST_F(LLMTranslatorTest, FailureInTheThirdOfFiveChunksKeepsEarlierSummaries) {
  auto cfg = config("default");
  cfg.chunk.max_chars = 8;
  cfg.chunk.min_chunk_ratio = 0.0;
  cfg.retry.max_retries = 0;
  chat_.set_summaries({"S1", "S2"}, {"A", "B"});
  auto t2 = make(cfg);
  std::vector<int> progress;
  int calls = 0;
  try {
    t2->translate({"line 1", "line 2", "line 3", "line 4", "line 5"}, "en", "zh", true, [&](int n, int) {
      progress.push_back(n);
      // Progress is reported before a chunk is sent. Queuing the failure in the third report
      // therefore makes it the answer to the third chunk, not the fourth.
      if (++calls == 3) chat_.push_reply(500, R"({"error": {"message": "overloaded"}})");
    });
    ADD_FAILURE() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(std::string(e.what()), "LLM 调用失败: HTTP 500: overloaded");
  }
  // No report for chunks 4 and 5: the call stops at the first chunk that fails.
  EXPECT_EQ(progress, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(t2->_summaries, (std::vector<std::string>{"S1", "S2"}));
  // The log line puts its own prefix before the error's text, which already begins with the same
  // words.
  EXPECT_EQ(log_.messages_at(LogLevel::kError),
            (std::vector<std::string>{"LLM 调用失败: LLM 调用失败: HTTP 500: overloaded"}));
}

TEST_F(LLMTranslatorTest, ErrorsMapToTheLibraryKindsWithoutTheKey) {
  struct Case {
    const char* name;
    std::function<void(FakeChat&)> script;
    std::string kind;  // "timeout", "auth", "api"
    std::string prefix;
  };
  const std::string leak = std::string(R"({"error": {"message": "Incorrect API key provided: )") + kKey + R"("}})";
  // The status decides first: 401 and 403 always mean a rejected key. A 400 does so only when its
  // message speaks of the API key, and a 429 stays a temporary failure even if it mentions one.
  // Other refusals, such as 404, are final, while 408, 429 and the 5xx rows may be repeated.
  // Broken or empty replies with status 200 count as API errors as well.
  const Case cases[] = {
      {"401 is a rejected key", [&](FakeChat& c) { c.push_reply(401, leak); }, "auth", "LLM 认证失败: HTTP 401"},
      {"403 is a rejected key", [&](FakeChat& c) { c.push_reply(403, "forbidden"); }, "auth", "LLM 认证失败: HTTP 403"},
      {"429 mentioning a key is no auth failure",
       [](FakeChat& c) { c.push_reply(429, R"({"error": {"message": "Rate limit reached for key org-1"}})"); }, "api",
       "LLM 调用失败: HTTP 429: Rate limit reached for key"},
      {"500", [](FakeChat& c) { c.push_reply(500, "boom"); }, "api", "LLM 调用失败: HTTP 500: boom"},
      {"400 naming the API key is a rejected key",
       [](FakeChat& c) {
         c.push_reply(400, R"({"error": {"code": 400, "message": "API key not valid. Please pass a valid API key.",)"
                           R"( "status": "INVALID_ARGUMENT"}})");
       },
       "auth", "LLM 认证失败: HTTP 400: API key not valid"},
      {"other 4xx is not repeated", [](FakeChat& c) { c.push_reply(404, R"({"error": "model not found"})"); },
       "refused", "LLM 调用失败: HTTP 404: model not found"},
      {"400 without a key word is not repeated",
       [](FakeChat& c) { c.push_reply(400, R"({"error": {"message": "max_tokens too large"}})"); }, "refused",
       "LLM 调用失败: HTTP 400: max_tokens too large"},
      {"408 is repeated", [](FakeChat& c) { c.push_reply(408, "slow"); }, "api", "LLM 调用失败: HTTP 408"},
      {"503 echoing the key", [&](FakeChat& c) { c.push_reply(503, leak); }, "api", "LLM 调用失败: HTTP 503"},
      {"malformed body", [](FakeChat& c) { c.push_reply(200, "{not json"); }, "api",
       "LLM 调用失败: malformed reply: not JSON"},
      {"empty body", [](FakeChat& c) { c.push_reply(200, ""); }, "api", "LLM 调用失败: malformed reply"},
      {"hostile nesting", [](FakeChat& c) { c.push_reply(200, std::string(100000, '[')); }, "api",
       "LLM 调用失败: malformed reply"},
      {"no choices", [](FakeChat& c) { c.push_reply(200, R"({"choices": []})"); }, "api",
       "LLM 调用失败: LLM 返回空响应"},
      {"null content",
       [](FakeChat& c) { c.push_reply(200, R"({"choices": [{"message": {"content": null}}]})"); }, "api",
       "LLM 调用失败: LLM 返回空响应"},
      {"hangs", [](FakeChat& c) { c.push_hang(); }, "timeout", "LLM 调用超时: network timeout"},
      {"drips forever", [](FakeChat& c) { c.push_drip(); }, "timeout", "LLM 调用超时: network timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // The script has to queue its answer before translate is called, or the server would reply
    // with an ordinary translation.
    c.script(chat_);
    auto cfg = config();
    // Short limits just for the rows that must run into them. The same limits elsewhere could turn
    // a slow but valid answer into the wrong kind of error.
    if (c.kind == "timeout") cfg.llm->timeout = {1.0, 0.3};  // others keep generous time-outs
    auto t = make(cfg);
    try {
      t->translate({"a"}, "en", "zh");
      ADD_FAILURE() << "no error";
    } catch (const TimeoutError& e) {
      EXPECT_EQ(c.kind, "timeout");
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    } catch (const TranslationError& e) {
      // A rejected key and a refused request share one class, so the prefix checked below is what
      // tells them apart.
      EXPECT_TRUE(c.kind == "auth" || c.kind == "refused") << c.kind;
      EXPECT_FALSE(e.retryable);
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
      expect_no_key(e.what());
    } catch (const APIError& e) {
      EXPECT_EQ(c.kind, "api");
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
      expect_no_key(e.what());
    }
    for (const auto& m : log_.messages()) {
      expect_no_key(m);
      // Neither the base URL nor its path.
      EXPECT_EQ(m.find("127.0.0.1"), std::string::npos) << m;
      EXPECT_EQ(m.find("/v1"), std::string::npos) << m;
    }
  }
}

// A key echoed into a busy (429) or failing (500) reply, whole or where an
// excerpt of the reply cuts it (the client's at 200 bytes, the message's at
// 300), shows nowhere in the chain the desktop logs.
TEST_F(LLMTranslatorTest, AKeyEchoedInAFailingReplyShowsNowhereInTheChain) {
  const std::string key = kKey;
  for (const int status : {429, 500}) {
    // With 190 bytes in front, a cut at 200 leaves the first 10 characters of the key. With 290 in
    // front, a cut at 300 leaves 10 again. Zero puts the whole key inside both excerpts. Removing
    // the key after a cut would therefore fail, as its full text is gone by then.
    for (const size_t lead : {size_t{0}, size_t{190}, size_t{290}}) {
      SCOPED_TRACE(std::to_string(status) + " after " + std::to_string(lead) + " bytes");
      chat_.push_reply(status, std::string(lead, '.') + key + " is over its limit");
      try {
        make(config())->translate({"a"}, "en", "zh");
        ADD_FAILURE() << "no error";
      } catch (const std::exception&) {
        const std::string chain = sonara::error_chain_text(std::current_exception());
        // The key has 25 characters, which gives 18 overlapping pieces of 8. A leak of 8
        // characters in a row contains at least one of them.
        for (size_t i = 0; i + 8 <= key.size(); ++i) {
          ASSERT_EQ(chain.find(key.substr(i, 8)), std::string::npos) << chain;
        }
        // An error stripped of everything would pass the check above, so the status must still be
        // readable.
        EXPECT_NE(chain.find("HTTP " + std::to_string(status)), std::string::npos) << chain;
      }
    }
  }
}

// A service that echoes the key JSON-escaped (a rejected key, a busy or a
// failing reply, JSON or not) shows it in no spelling, neither in the error
// nor in the chain the desktop logs, nor in a log line: no part of it plain,
// no escape of its characters left.
TEST_F(LLMTranslatorTest, AKeyEchoedJsonEscapedShowsInNoSpelling) {
  const std::string key = kKey;
  const std::string lower = sonara::testing::json_escaped(key);
  const std::string upper = sonara::testing::json_escaped(key, true);
  std::string doubled;  // as a reply quoting another reply spells it
  // Each backslash becomes two, while other characters stay. Decoding such a reply once gives back
  // the singly escaped key, so one round of decoding does not bring out the plain text to search
  // for.
  for (char c : lower) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
  struct Case {
    const char* name;
    int status;
    std::string body;
  } const cases[] = {
      {"401 message", 401, R"({"error": {"message": "Incorrect API key provided: )" + lower + R"("}})"},
      {"429 detail", 429, R"({"detail": "key )" + upper + R"( is over its limit"})"},
      {"500 not JSON", 500, "upstream refused " + lower.substr(0, 60) + key.substr(10)},
      {"500 quoting a reply", 500, R"({"error": "upstream said {\"key\": \")" + doubled + R"(\"}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    chat_.push_reply(c.status, c.body);
    std::vector<std::string> texts;
    try {
      make(config())->translate({"a"}, "en", "zh");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // The order matters: the chain sits at index 1, where the status check at the end looks for
      // it. Log lines are added behind.
      texts = {e.what(), sonara::error_chain_text(std::current_exception())};
    }
    for (const auto& m : log_.messages()) texts.push_back(m);
    for (const std::string& text : texts) {
      for (size_t i = 0; i + 8 <= key.size(); ++i) ASSERT_EQ(text.find(key.substr(i, 8)), std::string::npos) << text;
      EXPECT_EQ(text.find("\\u00"), std::string::npos) << text;
    }
    EXPECT_NE(texts.at(1).find("HTTP " + std::to_string(c.status)), std::string::npos) << texts.at(1);
  }
}

TEST_F(LLMTranslatorTest, OversizedReplyIsCutOff) {
  // Nine times 2 to the 20th is 9437184 bytes, more than the client accepts for one reply.
  chat_.push_reply(200, std::string(size_t{9} << 20, ' '));
  auto cfg = config();
  // Generous limits, so that the size ends the transfer and not the clock.
  cfg.llm->timeout = {10.0, 60.0};
  auto t = make(cfg);
  try {
    t->translate({"a"}, "en", "zh");
    ADD_FAILURE() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("LLM 调用失败: 网络连接失败 (response body larger than", 0), 0u) << e.what();
  }
}

TEST_F(LLMTranslatorTest, UntypedErrorTextsAreClassifiedInOrder) {
  // A provider name nobody knows: the multi-provider path refuses it clearly.
  auto cfg = config();
  // Provider names are compared with their letter case. "custom" is known, but with a capital C it
  // is not.
  cfg.llm->provider = "Custom";
  auto t = make(cfg);
  try {
    // Calling _call_llm directly leaves out chunks, templates and parsing, so the error can only
    // stem from the call itself.
    t->_call_llm({{"user", "x"}});
    ADD_FAILURE() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("LLM 调用失败: 未知的 LLM 提供商: Custom", 0), 0u) << e.what();
  }
  // A provider that needs a key, without one.
  cfg.llm->provider = "openai";
  cfg.llm->api_key = "";
  t = make(cfg);
  // A missing key raises the class used for failures that a repeat cannot mend, unlike the unknown
  // provider above.
  EXPECT_THROW(t->_call_llm({{"user", "x"}}), TranslationError);
}

TEST_F(LLMTranslatorTest, ProxyCarriesBothPaths) {
  sonara::testing::ForwardProxy proxy;
  auto cfg = config();
  cfg.proxy = proxy.url();
  // The chat server is given by the proxy's name for it, because a local address would be reached
  // directly, as the last part of this test shows.
  cfg.llm->base_url = sonara::testing::via_proxy_name(chat_.url()) + "/v1";
  auto t = make(cfg);
  EXPECT_EQ(t->translate({"a"}, "en", "zh").texts, std::vector<std::string>{"T(a)"});
  ASSERT_EQ(proxy.hits(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, sonara::testing::via_proxy_name(chat_.url()) + "/v1/chat/completions");

  cfg.llm->provider = "ollama";  // multi-provider path, OpenAI wire
  cfg.llm->api_key = "";
  t = make(cfg);
  EXPECT_EQ(t->translate({"b"}, "en", "zh").texts, std::vector<std::string>{"T(b)"});
  EXPECT_EQ(proxy.hits(), 2u);
  // The empty key leads to no Authorization value at all, rather than to a bearer header with
  // nothing after it.
  EXPECT_EQ(chat_.server().requests().back().header("Authorization"), "");

  cfg.proxy = "";  // empty: no proxy
  cfg.llm->base_url = chat_.url() + "/v1";
  t = make(cfg);
  t->translate({"c"}, "en", "zh");
  // The count is still two, so the third request went straight to the server.
  EXPECT_EQ(proxy.hits(), 2u);

  // A model server on this machine is reached directly, proxy or not.
  cfg.proxy = "http://127.0.0.1:1";
  t = make(cfg);
  EXPECT_EQ(t->translate({"d"}, "en", "zh").texts, std::vector<std::string>{"T(d)"});
}

TEST_F(LLMTranslatorTest, AProxyThatCannotBeReachedIsNamedInTheError) {
  auto cfg = config();
  cfg.proxy = "http://127.0.0.1:1";
  cfg.llm->base_url = sonara::testing::via_proxy_name(chat_.url()) + "/v1";
  auto t = make(cfg);
  try {
    t->translate({"a"}, "en", "zh");
    ADD_FAILURE() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("LLM 调用失败: 代理连接失败 (", 0), 0u) << e.what();
    // Blaming the proxy must not give away the path of the configured service.
    EXPECT_EQ(std::string(e.what()).find("/v1"), std::string::npos) << e.what();
  }
}

// Every text of an error and the errors it was raised from.
std::vector<std::string> error_chain(const std::exception& e) {
  // The outermost text comes first, then each cause in turn: an error raised from B, itself raised
  // from C, gives three texts ending with C's.
  std::vector<std::string> out{e.what()};
  const auto* err = dynamic_cast<const sonara::Error*>(&e);
  // An exception outside the library's own classes has no recorded cause, so the list then ends
  // after one entry.
  std::exception_ptr at = err ? err->cause() : nullptr;
  while (at) {
    try {
      // What an exception_ptr holds can be looked at only by throwing it again and catching it, so
      // each round unwraps one level.
      std::rethrow_exception(at);
    } catch (const sonara::Error& inner) {
      out.push_back(inner.what());
      at = inner.cause();
    } catch (const std::exception& inner) {
      out.push_back(inner.what());
      // A foreign exception ends the chain. Without this the loop would throw the same one
      // forever.
      at = nullptr;
    }
  }
  return out;
}

// A gateway in front of the chat service, at a private path. It either sends
// the request on to another host (307) or answers 404 echoing the path it was
// asked for, as web frameworks do.
class Gateway : public sonara::testing::LoopServer {
 public:
  static constexpr const char* kPath = "/private-gateway-5f3c9a/v1";
  // An empty redirect_to selects the 404 answer. The string is captured by copy in both lambdas
  // because the handler runs long after the constructor's argument is gone.
  explicit Gateway(std::string redirect_to)
      : LoopServer([redirect_to](httplib::Server& s, LoopServer& self) {
          s.Post(std::string(kPath) + "/chat/completions",
                 [&self, redirect_to](const httplib::Request& req, httplib::Response& res) {
                   self.record(req);
                   if (!redirect_to.empty()) {
                     // Status 307 asks for the same method and body, so following it would hand
                     // the whole prompt to the other host.
                     res.set_redirect(redirect_to, 307);
                     return;
                   }
                   res.status = 404;
                   // The echoed path contains the private part, which puts it into the reply that
                   // error texts quote from.
                   res.set_content("Cannot POST " + req.path, "text/html");
                 });
        }) {}
};

TEST_F(LLMTranslatorTest, ARedirectToAnotherHostIsRefusedForEveryProvider) {
  // The redirect leads to a chat server that would answer properly. If it were followed, the call
  // would succeed and be caught by the failure below.
  Gateway gateway(chat_.url() + "/v1/chat/completions");
  // The two names stand for the two ways a request is made, the direct one and the multi-provider
  // one. Each has to keep the rule by itself.
  for (const std::string provider : {"custom", "ollama"}) {
    SCOPED_TRACE(provider);
    auto cfg = config();
    cfg.llm->provider = provider;
    cfg.llm->base_url = gateway.url() + Gateway::kPath;
    auto t = make(cfg);
    try {
      const auto r = t->translate({"a"}, "en", "zh");
      ADD_FAILURE() << "translated by the other host: " << r.texts.at(0);
    } catch (const APIError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("LLM 调用失败: 服务地址把请求转到了另一个网站，已拒绝 (", 0), 0u) << e.what();
    }
  }
  // One hit for each provider: the gateway was really asked, and the refusal was not tried again.
  EXPECT_EQ(gateway.hits(), 2u);
  EXPECT_EQ(chat_.server().hits(), 0u) << "the request reached the other host";
}

TEST_F(LLMTranslatorTest, AReplyEchoingTheConfiguredPathKeepsItOutOfErrorsAndLog) {
  Gateway gateway("");
  for (const std::string provider : {"custom", "ollama"}) {
    SCOPED_TRACE(provider);
    log_.clear();
    auto cfg = config();
    cfg.llm->provider = provider;
    cfg.llm->base_url = gateway.url() + Gateway::kPath;
    auto t = make(cfg);
    try {
      t->translate({"a"}, "en", "zh");
      ADD_FAILURE() << "no error";
    } catch (const TranslationError& e) {
      // The configured path is replaced by three stars, while the part the client added itself
      // stays readable.
      EXPECT_EQ(std::string(e.what()), "LLM 调用失败: HTTP 404: Cannot POST ***/chat/completions");
      for (const auto& text : error_chain(e)) {
        EXPECT_EQ(text.find("private-gateway"), std::string::npos) << text;
        expect_no_key(text);
      }
    }
    // Without a logged line the loop below would pass without checking anything.
    EXPECT_FALSE(log_.messages().empty());
    for (const auto& m : log_.messages()) EXPECT_EQ(m.find("private-gateway"), std::string::npos) << m;
  }
  EXPECT_EQ(gateway.hits(), 2u);
}

TEST_F(LLMTranslatorTest, MultiProviderReplyFallsBackToChoices) {
  auto cfg = config();
  cfg.llm->provider = "ollama";
  auto t = make(cfg);
  // An empty content field at the top counts as missing, so the text comes from the first choice.
  // A filled one is taken as it is, and with both empty the call fails like any empty reply.
  chat_.push_reply(200, R"({"content": "", "choices": [{"message": {"content": "从选项"}}]})");
  EXPECT_EQ(t->_call_llm({{"user", "x"}}), "从选项");
  chat_.push_reply(200, R"({"content": "直接"})");
  EXPECT_EQ(t->_call_llm({{"user", "x"}}), "直接");
  chat_.push_reply(200, R"({"content": "", "choices": []})");
  try {
    t->_call_llm({{"user", "x"}});
    ADD_FAILURE() << "no error";
  } catch (const APIError& e) {
    EXPECT_STREQ(e.what(), "LLM 调用失败: LLM 返回空响应");
  }
  // The key goes with the request when set.
  const auto body = Json::parse(chat_.server().requests().back().body);
  EXPECT_EQ(body["model"], "test-model");
}

TEST_F(LLMTranslatorTest, SingleTextSplitsAndJoinsLines) {
  auto t = make(config());
  // The text is split at the newline and both lines travel in one request, as the total of two at
  // the end shows.
  EXPECT_EQ(t->_translate_text("one\ntwo", "en", "zh"), "T(one)\nT(two)");
  chat_.push_reply(200, FakeChat::completion("（空）"));
  // An empty text is still one line, an empty one, and is sent. That differs from an empty list,
  // which costs no request.
  EXPECT_EQ(t->_translate_text("", "en", "zh"), "（空）");
  EXPECT_EQ(chat_.server().requests().size(), 2u);
}

TEST_F(LLMTranslatorTest, EmptyListSendsNothing) {
  auto cfg = config();
  cfg.llm->include_summary = true;
  auto t = make(cfg);
  TranslationResult r = t->translate({}, "en", "zh");
  EXPECT_TRUE(r.texts.empty());
  // Summaries are switched on, but with no chunk there is none to report, so the result has no
  // value rather than an empty string.
  EXPECT_FALSE(r.summary.has_value());
  EXPECT_EQ(chat_.server().hits(), 0u);
  EXPECT_EQ(log_.messages_at(LogLevel::kInfo), (std::vector<std::string>{"LLM 翻译: 0 个块，共 0 行"}));
}

TEST_F(LLMTranslatorTest, ARepeatSendsOnlyTheChunksThatFailedAndKeepsEachSummaryOnce) {
  auto cfg = config("default");
  cfg.chunk.max_chars = 8;  // one line per chunk
  cfg.chunk.min_chunk_ratio = 0.0;
  cfg.llm->include_summary = true;
  cfg.retry.max_retries = 2;
  // The first chunk's reply, then a server error for the second; the rest
  // are translated automatically with the summaries S2, S3.
  chat_.push_reply(200, FakeChat::completion("#1\nOriginal>\nline 1\nTranslation>\nT(line 1)\n\n"
                                             "<summary>S1</summary>\n<scene>A</scene>"));
  // Answers are used in order: the queued success for chunk 1, the error for chunk 2, then
  // automatic ones. S2 therefore belongs to the repeat of chunk 2 and S3 to chunk 3.
  chat_.push_reply(503, R"({"error": {"message": "busy"}})");
  chat_.set_summaries({"S2", "S3"}, {"B", "C"});
  std::vector<double> sleeps;
  // The wait between attempts is passed in, so the test notes the seconds instead of sleeping.
  Verbalis v(cfg, [&](double s) { sleeps.push_back(s); });
  // The translator belongs to v. The pointer is for looking at its summaries and is good as long
  // as v exists.
  auto* t = dynamic_cast<LLMTranslator*>(&v.translator());
  ASSERT_NE(t, nullptr);
  TranslationResult r = v.translate({"line 1", "line 2", "line 3"});
  EXPECT_EQ(r.texts, (std::vector<std::string>{"T(line 1)", "T(line 2)", "T(line 3)"}));
  const auto reqs = chat_.server().requests();
  ASSERT_EQ(reqs.size(), 4u);  // 1, 2 (failed), 2, 3: the first chunk is not sent again
  EXPECT_EQ(FakeChat::prompt_lines(reqs[2].body), std::vector<std::string>{"line 2"});
  // The repeated chunk still gets the first chunk's summary and scene.
  EXPECT_NE(FakeChat::user_message(reqs[2].body).find("<chunk>S1</chunk>"), std::string::npos);
  EXPECT_NE(FakeChat::user_message(reqs[2].body).find("<scene>A</scene>"), std::string::npos);
  EXPECT_EQ(FakeChat::prompt_lines(reqs[3].body), std::vector<std::string>{"line 3"});
  // S1 appears once although the batch ran twice, because the finished chunk was not translated
  // again.
  EXPECT_EQ(t->_summaries, (std::vector<std::string>{"S1", "S2", "S3"}));
  EXPECT_EQ(r.summary, "S1\nS2\nS3");
  EXPECT_EQ(sleeps.size(), 1u);

  // A new call after a failure starts from its first chunk.
  chat_.push_reply(503, "{}");
  EXPECT_EQ(v.translate({"line 4", "line 5"}).texts, (std::vector<std::string>{"T(line 4)", "T(line 5)"}));
  EXPECT_EQ(chat_.server().requests().size(), 7u);
}

TEST_F(LLMTranslatorTest, ARefusedRequestOrKeyIsNotRepeated) {
  for (const int status : {400, 401, 404}) {
    SCOPED_TRACE(status);
    auto cfg = config();
    cfg.retry.max_retries = 2;
    // The server counts over all rows, so only the difference belongs to this status.
    const size_t before = chat_.server().hits();
    // Status 400 needs the words about the key to be read as a rejected key. For 401 and 404 the
    // status is enough, and an empty object will do.
    chat_.push_reply(status, status == 400 ? R"({"error": {"message": "API key not valid."}})" : "{}");
    Verbalis v(cfg, [](double) {});
    EXPECT_THROW(v.translate({"a"}), TranslationError);
    // Two repeats are allowed, which could make three requests. One shows that the error itself
    // ruled them out.
    EXPECT_EQ(chat_.server().hits() - before, 1u);
  }
}

TEST_F(LLMTranslatorTest, FacadeRepeatsAFailedBatch) {
  auto cfg = config();
  cfg.retry.max_retries = 2;
  // The reply is well formed with status 200, so it is the line count alone that sends the batch
  // round again.
  chat_.push_reply(200, FakeChat::completion("only one"));  // two lines asked: a failed batch
  std::vector<double> sleeps;
  Verbalis v(cfg, [&](double s) { sleeps.push_back(s); });
  EXPECT_EQ(v.translate({"a", "b"}).texts, (std::vector<std::string>{"T(a)", "T(b)"}));
  EXPECT_EQ(chat_.server().hits(), 2u);
  // One failure, one wait: the first pause is a second, as this configuration leaves the retry
  // delay alone.
  EXPECT_EQ(sleeps, std::vector<double>{1.0});
}

}  // namespace
}  // namespace verbalis
