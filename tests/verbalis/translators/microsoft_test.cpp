/*
 * Runs MicrosoftTranslator against an HTTP server inside the test process that plays both the
 * token endpoint and the translate endpoint. A translation first obtains a bearer token, which
 * translators with the same endpoints share while it has enough life left, and then posts the text
 * with it. The tests steer the server through plain fields, then judge the outcome by the returned
 * text or exception, the recorded requests and the hit counters. Because the token outlives a
 * translator, a test that needs an unused one needs a server on a new port.
 */
#include "verbalis/translators/microsoft.h"
#include "verbalis/translators/microsoft_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/loopserver.h"
#include "support/tunnelproxy.h"
#include "support/testutil.h"
#include "verbalis/utils/log.h"

namespace verbalis {
namespace {

using Json = nlohmann::ordered_json;

// Base64 with the URL alphabet and no '=' padding, the form web tokens use. Bits gather in acc and
// leave six at a time from the top: "Hi" is 16 bits, giving S and G, then four spare bits that
// become k, so "SGk".
std::string b64url(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Older bits may fall off the top of acc without harm, since at most 13 of its low bits are
    // still to be written. The unsigned char loop variable keeps bytes above 127 from
    // sign-extending into them.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(t[(acc >> bits) & 63]);
    }
  }
  // One or two bytes beyond a multiple of three leave 2 or 4 bits over; they are filled with zeros
  // on the right to make a last character.
  if (bits > 0) out.push_back(t[(acc << (6 - bits)) & 63]);
  return out;
}

// The third segment is the same for all claims, so tokens differ in their payload alone and the
// tests vary just the expiry.
std::string jwt(const Json& claims) {
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(claims.dump()) + ".c2lnbmF0dXJl";
}

double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The Edge endpoints: the token comes from token_body(), the translate reply
// from translate_status / translate_body.
class FakeEdge {
 public:
  FakeEdge()
      : server_([this](httplib::Server& s, sonara::testing::LoopServer& self) {
          s.Get("/translate/auth", [this, &self](const httplib::Request& req, httplib::Response& res) {
            self.record(req);
            // Counted before the lock and before a possible hang, so a request that times out on
            // the client side still shows in the total. The counter is atomic because tests read
            // it without taking mu.
            ++auth_hits;
            std::lock_guard<std::mutex> lock(mu);
            if (auth_hang) self.hang();
            res.status = auth_status;
            res.set_content(token, "text/plain");
          });
          s.Post("/translate", [this, &self](const httplib::Request& req, httplib::Response& res) {
            self.record(req);
            ++translate_hits;
            std::lock_guard<std::mutex> lock(mu);
            if (translate_hang) self.hang();
            res.status = translate_status;
            res.set_content(translate_body, "application/json");
          });
        }) {}

  TranslatorConfig config() const {
    TranslatorConfig c;
    c.services.microsoft_auth = server_.url() + "/translate/auth";
    c.services.microsoft_translate = server_.url() + "/translate";
    c.retry.retry_delay = 0.2;  // 2 s time-outs
    return c;
  }

  std::mutex mu;
  std::string token = jwt({{"exp", now_s() + 3600}});
  int auth_status = 200;
  bool auth_hang = false;
  int translate_status = 200;
  bool translate_hang = false;
  std::string translate_body = R"([{"translations": [{"text": "你好", "to": "zh-Hans"}]}])";
  std::atomic<int> auth_hits{0};
  std::atomic<int> translate_hits{0};
  // Declared last so that it is built after the fields its handlers read, and destroyed before
  // them.
  sonara::testing::LoopServer server_;
};

class MicrosoftTest : public ::testing::Test {
 protected:
  void SetUp() override { sonara::testing::clear_proxy_env(); }
  std::unique_ptr<MicrosoftTranslator> make(const TranslatorConfig& c) { return make_translator<MicrosoftTranslator>(c); }
  FakeEdge edge_;  // a fresh port per test: a fresh shared token
};

TEST_F(MicrosoftTest, FetchesTheTokenOnceAndSendsTheTranslateRequest) {
  sonara::LogCapture log(logger());
  auto t = make(edge_.config());
  EXPECT_EQ(t->translate({"Hello"}, "en", "zh").texts, std::vector<std::string>{"你好"});
  auto second = make(edge_.config());  // shares the token
  EXPECT_EQ(second->translate({"Hi"}, "auto", "yue").texts, std::vector<std::string>{"你好"});
  // One fetch for two separate translator objects shows that the token is kept outside the object,
  // not in it.
  EXPECT_EQ(edge_.auth_hits, 1);
  EXPECT_EQ(log.messages_at(sonara::LogLevel::kDebug), std::vector<std::string>{"获取新的微软翻译 token"});

  const auto reqs = edge_.server_.requests();
  // One token request followed by two translate requests, in the order they arrived; the indexes
  // below rely on this, hence ASSERT.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("User-Agent").rfind("Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 0), 0u);
  EXPECT_NE(reqs[0].header("User-Agent").find("Edg/113.0.1774.57"), std::string::npos);
  const auto& tr = reqs[1];
  // The parameters are compared as a list of pairs, so their order counts too, not just their
  // values.
  EXPECT_EQ(tr.params, (std::vector<std::pair<std::string, std::string>>{{"api-version", "3.0"}, {"to", "zh"}, {"from", "en"}}));
  EXPECT_EQ(tr.header("Authorization"), "Bearer " + edge_.token);
  EXPECT_EQ(tr.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(Json::parse(tr.body), Json::parse(R"([{"text": "Hello"}])"));
  // "auto" sends no "from"; yue goes out as zh-Hant.
  EXPECT_EQ(reqs[2].params, (std::vector<std::pair<std::string, std::string>>{{"api-version", "3.0"}, {"to", "zh-Hant"}}));
}

TEST_F(MicrosoftTest, TokenLifetimeDecidesWhenToFetch) {
  struct Case {
    const char* name;
    std::string token;
    int fetches_for_two;  // token requests for two translations
  };
  // Reuse stops somewhere between 61 and 59 seconds of remaining life. A token whose expiry can't
  // be read is still used, but for a single translation, so two translations cost two fetches. The
  // tokens are made when this table is built, so the 61 s row has about one second to finish and
  // should stay first.
  const Case cases[] = {
      {"61 s ahead is reused", jwt({{"exp", now_s() + 61}}), 1},
      {"59 s ahead is replaced", jwt({{"exp", now_s() + 59}}), 2},
      {"no exp claim", jwt({{"sub", "x"}}), 2},
      {"not a web token", "garbage", 2},
      {"exp not a number", jwt({{"exp", "soon"}}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case, and so a new port, keeps a token cached by one row from serving the next.
    FakeEdge edge;
    edge.token = c.token;
    auto t = make(edge.config());
    t->translate({"a"}, "en", "zh");
    t->translate({"b"}, "en", "zh");
    EXPECT_EQ(edge.auth_hits, c.fetches_for_two);
    EXPECT_EQ(edge.translate_hits, 2);
    EXPECT_EQ(edge.server_.requests().back().header("Authorization"), "Bearer " + c.token);
  }
  EXPECT_FALSE(jwt_expiry("a.b").has_value());
  // This expiry is long past and yet returned as it is: jwt_expiry reads the claim and leaves the
  // judgement to its caller.
  EXPECT_EQ(jwt_expiry(jwt({{"exp", 1700000000}})), 1700000000.0);
}

TEST_F(MicrosoftTest, FailuresMapToTheLibraryErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeEdge&)> setup;
    std::string kind;
    std::string prefix;
    // 0 means the failure came before the translate endpoint was reached; 1 means it was reached
    // and the request was not repeated, even for 429 and 503.
    int translate_hits;
  };
  // The same time-out is reported differently by stage: while fetching the token it becomes an
  // APIError with the token prefix, while translating it is a TimeoutError. The token with a line
  // break arrives with status 200 but is refused before it can be placed in a header, so
  // translate_hits stays 0.
  const Case cases[] = {
      {"token endpoint 500", [](FakeEdge& e) { e.auth_status = 500; }, "api", "获取微软翻译 token 失败: ", 0},
      {"token endpoint times out", [](FakeEdge& e) { e.auth_hang = true; }, "api", "获取微软翻译 token 失败: ", 0},
      {"token with a line break", [](FakeEdge& e) { e.token = "abc\r\nX-Evil: 1"; }, "api",
       "获取微软翻译 token 失败: ", 0},
      {"429", [](FakeEdge& e) { e.translate_status = 429; }, "api", "微软翻译 API 错误: 429", 1},
      {"503", [](FakeEdge& e) { e.translate_status = 503; }, "api", "微软翻译 API 错误: 503", 1},
      {"translate times out", [](FakeEdge& e) { e.translate_hang = true; }, "timeout", "微软翻译超时: ", 1},
      {"empty list", [](FakeEdge& e) { e.translate_body = "[]"; }, "api", "微软翻译失败: ", 1},
      {"no translations", [](FakeEdge& e) { e.translate_body = "[{}]"; }, "api", "微软翻译失败: ", 1},
      {"null text is no success",
       [](FakeEdge& e) { e.translate_body = R"([{"translations": [{"text": null}]}])"; }, "api",
       "微软翻译失败: translation text is null", 1},
      {"not json", [](FakeEdge& e) { e.translate_body = "<html>"; }, "api", "微软翻译失败: ", 1},
      {"empty body", [](FakeEdge& e) { e.translate_body = ""; }, "api", "微软翻译失败: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEdge edge;
    c.setup(edge);
    auto t = make(edge.config());
    try {
      t->translate({"Hello"}, "en", "zh");
      ADD_FAILURE() << "no error";
    } catch (const TimeoutError& e) {
      // The handler that runs tells which type was thrown, and kind must agree with it. An
      // exception of another type passes both handlers and fails the test.
      EXPECT_EQ(c.kind, "timeout");
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    } catch (const APIError& e) {
      EXPECT_EQ(c.kind, "api");
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
    EXPECT_EQ(edge.translate_hits, c.translate_hits);
  }
}

// The translate endpoint echoes the token into a busy (429) or failing (500)
// reply, whole or where the client's 200-byte excerpt cuts it: nothing of it
// shows in the chain that the desktop logs.
TEST_F(MicrosoftTest, ATokenEchoedInAFailingReplyShowsNowhereInTheChain) {
  const std::string token = edge_.token;
  for (const int status : {429, 500}) {
    // With no lead the whole token lies inside the 200-byte excerpt. With 180 dots plus the 10
    // bytes of "bad token ", the cut falls after the token's first 10 bytes, so a search for the
    // complete token would miss the fragment.
    for (const size_t lead : {size_t{0}, size_t{180}}) {
      SCOPED_TRACE(std::to_string(status) + " after " + std::to_string(lead) + " bytes");
      {
        std::lock_guard<std::mutex> lock(edge_.mu);
        edge_.translate_status = status;
        edge_.translate_body = std::string(lead, '.') + "bad token " + token;
      }
      try {
        make(edge_.config())->translate({"Hello"}, "en", "zh");
        ADD_FAILURE() << "no error";
      } catch (const std::exception&) {
        const std::string chain = sonara::error_chain_text(std::current_exception());
        // Looks for each 8-byte run of the token, which also finds a cut piece: a 10-byte fragment
        // contains three such runs. Writing i + 8 <= size avoids the unsigned wrap that size - 8
        // would give for a short token.
        for (size_t i = 0; i + 8 <= token.size(); ++i) {
          ASSERT_EQ(chain.find(token.substr(i, 8)), std::string::npos) << chain;
        }
        // The status must survive, so dropping the whole message would not pass as hiding the
        // token.
        EXPECT_NE(chain.find("HTTP " + std::to_string(status)), std::string::npos) << chain;
      }
    }
  }
}

TEST_F(MicrosoftTest, FirstOfSeveralResultsIsUsed) {
  edge_.translate_body = R"([{"translations": [{"text": "一"}]}, {"translations": [{"text": "二"}]}])";
  EXPECT_EQ(make(edge_.config())->translate({"x"}, "en", "zh").texts, std::vector<std::string>{"一"});
}

// Four translators start at about the same time with no token cached. A single auth hit requires
// the others to wait for the fetch under way, or to find its result, instead of starting their
// own.
TEST_F(MicrosoftTest, ThreadsShareOneFetch) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto t = make(edge_.config());
      if (t->translate({"x"}, "en", "zh").texts == std::vector<std::string>{"你好"}) ++ok;
    });
  }
  // Joining comes before the checks because the threads use ok and edge_ by reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(edge_.auth_hits, 1);
}

TEST_F(MicrosoftTest, ProxyCarriesTokenAndTranslateRequests) {
  sonara::testing::ForwardProxy proxy;
  auto c = edge_.config();
  c.proxy = proxy.url();
  c.services.microsoft_auth = sonara::testing::via_proxy_name(c.services.microsoft_auth);
  c.services.microsoft_translate = sonara::testing::via_proxy_name(c.services.microsoft_translate);
  EXPECT_EQ(make(c)->translate({"x"}, "en", "zh").texts, std::vector<std::string>{"你好"});
  // One hit for the token and one for the translation, so neither request went around the proxy.
  EXPECT_EQ(proxy.hits(), 2u);

  // A proxy that refuses: a failure of the proxy, not a time-out.
  sonara::testing::RefusingProxy refusing;
  c.proxy = refusing.url();
  // The auth URL is left alone, so the token from the first half is reused and the refusal meets
  // the translate request. That is why the expected prefix is the translation one, not the token
  // one. An https address makes the client ask the proxy for a tunnel.
  c.services.microsoft_translate = "https://origin.sonara.test:1/translate";
  try {
    make(c)->translate({"x"}, "en", "zh");
    ADD_FAILURE() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("微软翻译失败: 代理连接失败 (", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace verbalis
