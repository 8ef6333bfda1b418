/*
 * Runs the Google translator against a local server that answers the way the fixture's fields say,
 * then checks the query it sends, how it reads the nested JSON arrays and which error each failure
 * becomes. Tests change status_, body_, hang_ or drip_ and then call translate on a translator
 * from make(). Proxy tests reuse the same configuration with another address, first through a
 * working proxy and then through a refusing one.
 */
#include "verbalis/translators/google.h"

#include <gtest/gtest.h>

#include "support/loopserver.h"
#include "support/tunnelproxy.h"
#include "support/testutil.h"

namespace verbalis {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

class GoogleTest : public ::testing::Test {
 protected:
  void SetUp() override { sonara::testing::clear_proxy_env(); }

  // Serves the next scripted reply; hangs when told to.
  sonara::testing::LoopServer server_{[this](httplib::Server& s, sonara::testing::LoopServer& self) {
    // The fields are looked at for each request. Hanging takes precedence over dripping, and
    // either one means status and body are not used.
    s.Get("/translate_a/single", [this, &self](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      if (hang_) {
        self.hang();
        return;
      }
      if (drip_) {
        self.drip(res);
        return;
      }
      res.status = status_;
      res.set_content(body_, "application/json");
    });
  }};
  int status_ = 200;
  std::string body_ = R"([[["你好","hello",null,null,10]],null,"en"])";
  bool hang_ = false;
  bool drip_ = false;

  TranslatorConfig config() {
    TranslatorConfig c;
    c.translator_type = "google";
    c.services.google_translate = server_.url() + "/translate_a/single";
    c.services.google_referer = "https://translate.example";
    c.retry.retry_delay = 0.2;  // 2 s time-outs
    return c;
  }
  std::unique_ptr<GoogleTranslator> make(const TranslatorConfig& c) { return make_translator<GoogleTranslator>(c); }
};

TEST_F(GoogleTest, SendsTheQueryInOrderWithItsHeaders) {
  auto t = make(config());
  // The ampersand and the spaces must be encoded on the way out, or the server would read "a b" as
  // q and the rest as another parameter. The code yue becomes zh-TW both as target here and as
  // source in the next call.
  EXPECT_EQ(t->translate({"a b&c 你好"}, "auto", "yue").texts, std::vector<std::string>{"你好"});
  EXPECT_EQ(t->translate({"x"}, "yue", "zh").texts, std::vector<std::string>{"你好"});
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].params,
            (Params{{"client", "gtx"}, {"sl", "auto"}, {"tl", "zh-TW"}, {"dt", "t"}, {"q", "a b&c 你好"}}));
  EXPECT_EQ(reqs[1].param("sl"), "zh-TW");
  EXPECT_EQ(reqs[1].param("tl"), "zh");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
  EXPECT_EQ(reqs[0].header("Referer"), "https://translate.example");
}

TEST_F(GoogleTest, RepliesAndFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> want;  // else an error with this prefix
    std::string kind = "api";
  };
  // Null, "", [], 0 and false in a piece's first place are skipped, but a value such as 12 is an
  // error, as is a segment with no first place at all. An empty segment list is a valid empty
  // translation, while null in its place is a failure. The 100000 open brackets must end in an
  // ordinary error, not in exhausted stack space.
  const Case cases[] = {
      {"pieces joined, null skipped", 200, R"([[["Hello ","a"],[null,"b"],["world","c"]]])", "Hello world"},
      {"empty pieces skipped", 200, R"([[["",1],[[],1],[0,1],[false,1],["x",1]]])", "x"},
      {"empty segment list", 200, R"([[]])", ""},
      {"first element null", 200, R"([null])", std::nullopt},
      {"segment without first element", 200, R"([[[]]])", std::nullopt},
      {"piece not text", 200, R"([[[12,"a"]]])", std::nullopt},
      {"not json", 200, "<html>", std::nullopt},
      {"empty body", 200, "", std::nullopt},
      {"hostile nesting", 200, std::string(100000, '['), std::nullopt},
      {"429", 429, "slow down", std::nullopt},
      {"500", 500, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    body_ = c.body;
    auto t = make(config());
    if (c.want) {
      EXPECT_EQ(t->translate({"x"}, "en", "zh").texts, std::vector<std::string>{*c.want});
      continue;
    }
    try {
      t->translate({"x"}, "en", "zh");
      ADD_FAILURE() << "no error";
    } catch (const APIError& e) {
      // From 400 upwards the message names the status. The failing 200 replies get the general
      // prefix, since there the content is at fault.
      const std::string want = c.status >= 400 ? "谷歌翻译 API 错误: " + std::to_string(c.status) : "谷歌翻译失败: ";
      EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
    }
  }
}

TEST_F(GoogleTest, HangingAndDrippingRepliesTimeOut) {
  // A dripping reply keeps sending, so a limit on silence alone would not end it. The whole
  // request needs a deadline as well.
  for (bool drip : {false, true}) {
    SCOPED_TRACE(drip ? "drip" : "hang");
    hang_ = !drip;
    drip_ = drip;
    auto t = make(config());
    const auto start = std::chrono::steady_clock::now();
    try {
      t->translate({"x"}, "en", "zh");
      ADD_FAILURE() << "no error";
    } catch (const TimeoutError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("谷歌翻译超时: ", 0), 0u) << e.what();
    }
    // Ten seconds is a loose bound over the 2 second time-out, so a slow machine does not fail the
    // test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST_F(GoogleTest, ProxyCarriesTheRequest) {
  sonara::testing::ForwardProxy proxy;
  auto c = config();
  c.proxy = proxy.url();
  c.services.google_translate = sonara::testing::via_proxy_name(c.services.google_translate);
  EXPECT_EQ(make(c)->translate({"x"}, "en", "zh").texts, std::vector<std::string>{"你好"});
  ASSERT_EQ(proxy.hits(), 1u);
  // A plain HTTP proxy is asked for the full URL, not just the path, so the recorded target starts
  // with the server's address.
  EXPECT_EQ(proxy.requests()[0].target.rfind(
                sonara::testing::via_proxy_name(server_.url()) + "/translate_a/single?client=gtx", 0),
            0u);

  // A proxy that refuses: a failure of the proxy, not a time-out.
  sonara::testing::RefusingProxy refusing;
  c.proxy = refusing.url();
  // An https address makes the client ask for a tunnel first, and the refusal comes at that step,
  // before the destination matters.
  c.services.google_translate = "https://origin.sonara.test:1/translate_a/single";
  try {
    make(c)->translate({"x"}, "en", "zh");
    ADD_FAILURE() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("谷歌翻译失败: 代理连接失败 (", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace verbalis
