/*
 * Runs the DeepL translator against a local HTTP server and checks the request it sends, the error
 * it raises for each kind of failure, and how it treats redirects and proxies. The fixture's
 * fields script the server's answer: a test sets them, builds a translator from config() through
 * make(), calls translate and then looks at the recorded requests or the exception. Much of the
 * suite guards one rule, that the API key goes to the configured server but shows up in no error
 * text.
 */
#include "verbalis/translators/deepl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "support/loopserver.h"
#include "support/tlsloop.h"
#include "support/tunnelproxy.h"
#include "support/testutil.h"

namespace verbalis {
namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kKey = "deepl-SECRET-key-0123:fx";

class DeepLTest : public ::testing::Test {
 protected:
  // Proxy settings in the environment of the test run could otherwise draw the loopback requests
  // away from the local server.
  void SetUp() override { sonara::testing::clear_proxy_env(); }

  sonara::testing::LoopServer server_{[this](httplib::Server& s, sonara::testing::LoopServer& self) {
    // The handler reads the fields anew for each request, so a test can change the answer without
    // a new server. A hang wins over a redirect, and a redirect wins over status and body.
    s.Post("/v2/translate", [this, &self](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      if (hang_) {
        self.hang();
        return;
      }
      if (!redirect_.empty()) {
        // Status 308 keeps the method and body, so a client that follows it repeats the POST with
        // the text to translate.
        res.set_redirect(redirect_, 308);
        return;
      }
      res.status = status_;
      res.set_content(body_, "application/json");
    });
  }};
  int status_ = 200;
  std::string body_ = R"({"translations": [{"detected_source_language": "EN", "text": "你好"}]})";
  bool hang_ = false;
  std::string redirect_;  // where a request is sent on, when set

  TranslatorConfig config() {
    TranslatorConfig c;
    c.translator_type = "deepl";
    c.api_key = kKey;
    // The slash at the end must be absorbed when the path is added, since the server has its route
    // at /v2/translate with a single slash.
    c.api_domain = server_.url() + "/";
    c.retry.retry_delay = 0.2;  // 2 s time-outs
    return c;
  }
  std::unique_ptr<DeepLTranslator> make(const TranslatorConfig& c) { return make_translator<DeepLTranslator>(c); }
};

TEST_F(DeepLTest, KeyIsRequired) {
  // A missing key and an empty one count the same, and both fail while the translator is being
  // made, before there is anything to translate.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto c = config();
    c.api_key = key;
    try {
      make(c);
      ADD_FAILURE() << "no error";
    } catch (const TranslationError& e) {
      EXPECT_STREQ(e.what(), "DeepL 翻译器需要 API 密钥");
      EXPECT_FALSE(e.retryable);
    }
  }
}

TEST_F(DeepLTest, LanguageCodesAndTheRequest) {
  struct Case {
    const char* source;
    const char* target;
    std::optional<std::string> sent_source;
    std::string sent_target;
  };
  // Source and target follow different rules. A source of "auto" is left out of the body, "yue" is
  // sent as "zh", and other codes keep the caller's letter case. A target is put in upper case and
  // a few are made specific: en becomes EN-US, pt becomes PT-PT and yue becomes ZH-HANT.
  const Case cases[] = {
      {"auto", "en", std::nullopt, "EN-US"}, {"yue", "pt", "zh", "PT-PT"}, {"EN", "yue", "EN", "ZH-HANT"},
      {"en", "YUE", "en", "ZH-HANT"},        {"ja", "zh", "ja", "ZH"},     {"auto", "ja", std::nullopt, "JA"},
  };
  auto t = make(config());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + "->" + c.target);
    EXPECT_EQ(t->translate({"Hello"}, c.source, c.target).texts, std::vector<std::string>{"你好"});
    // The server keeps the requests of all earlier rows, so the newest one belongs to this row.
    const auto req = server_.requests().back();
    const Json body = Json::parse(req.body);
    EXPECT_EQ(body["text"], Json::array({"Hello"}));
    EXPECT_EQ(body["target_lang"], c.sent_target);
    if (c.sent_source) {
      EXPECT_EQ(body["source_lang"], *c.sent_source);
    } else {
      EXPECT_FALSE(body.contains("source_lang"));
    }
    EXPECT_EQ(req.header("Authorization"), std::string("DeepL-Auth-Key ") + kKey);
  }
  // The lookup ignores letter case but wants a code from the list, so a regional form such as
  // ZH-CN is refused.
  EXPECT_TRUE(t->_is_lang_supported("zh-hant"));
  EXPECT_TRUE(t->_is_lang_supported("Ja"));
  EXPECT_FALSE(t->_is_lang_supported("ZH-CN"));
  EXPECT_FALSE(t->_is_lang_supported(""));
  EXPECT_EQ(DEEPL_SUPPORTED_LANGS.size(), 32u);
}

TEST_F(DeepLTest, UnsupportedTargetsCostNoRequest) {
  auto t = make(config());
  // The short codes en and pt work as targets, yet these regional spellings are refused, and
  // "auto" makes sense only as a source. The message quotes the code in upper case, so en-gb is
  // reported as EN-GB.
  for (const char* target : {"en-gb", "pt-br", "zh-hans", "auto"}) {
    SCOPED_TRACE(target);
    try {
      t->translate({"x"}, "en", target);
      ADD_FAILURE() << "no error";
    } catch (const TranslationError& e) {
      std::string up = target;
      // Passing a negative char to toupper is undefined, hence the step through unsigned char.
      for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(std::string(e.what()), "DeepL 不支持目标语言: " + up);
      EXPECT_FALSE(e.retryable);
    }
  }
  // The check runs before the network is touched, so a wrong target uses up none of the quota.
  EXPECT_EQ(server_.hits(), 0u);
}

TEST_F(DeepLTest, StatusesMapToErrorKindsWithoutTheKey) {
  struct Case {
    int status;
    std::string body;
    std::string kind;  // "quota", "timeout", "api"
    std::string message_prefix;
  };
  const std::string echo = std::string(R"({"message": "Wrong key )") + kKey + R"("})";
  // A used-up quota (456) is final, while 429 and 503 are reported as time-outs. Other failures,
  // including a 200 whose body cannot be used, become API errors. The 403 row echoes the key and
  // expects three stars in its place.
  const Case cases[] = {
      {456, R"({"message": "Quota exceeded"})", "quota", "DeepL 配额已用尽"},
      {429, R"({"message": "Too many requests"})", "timeout", "DeepL 翻译超时: HTTP 429: Too many requests"},
      {503, "", "timeout", "DeepL 翻译超时: HTTP 503"},
      {403, echo, "api", "DeepL 翻译失败: HTTP 403 (auth failed): Wrong key ***"},
      {400, R"({"message": "Bad request"})", "api", "DeepL 翻译失败: HTTP 400: Bad request"},
      // Said once: "malformed reply: malformed reply: ..." before.
      {200, "{}", "api", "DeepL 翻译失败: malformed reply: reply has no translations"},
      {200, "oops", "api", "DeepL 翻译失败: malformed reply: not JSON within the limits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    status_ = c.status;
    body_ = c.body;
    auto t = make(config());
    try {
      t->translate({"x"}, "en", "zh");
      ADD_FAILURE() << "no error";
    } catch (const TranslationError& e) {
      // Each handler compares the expected kind, so a right message in an exception of the wrong
      // class still fails the row.
      EXPECT_EQ(c.kind, "quota");
      EXPECT_STREQ(e.what(), "DeepL 配额已用尽");
      EXPECT_FALSE(e.retryable);
    } catch (const TimeoutError& e) {
      EXPECT_EQ(c.kind, "timeout");
      // A result of zero from rfind with start position zero means that the text begins with the
      // prefix, so details after it may vary.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_prefix, 0), 0u) << e.what();
    } catch (const APIError& e) {
      EXPECT_EQ(c.kind, "api");
      EXPECT_EQ(std::string(e.what()).rfind(c.message_prefix, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos);
    }
  }
}

// Whether any part of `key` of 8 characters or more shows in `text`.
bool shows_part_of(const std::string& text, const std::string& key) {
  // Slides a window of 8 characters over the key: the 24 characters of kKey give 17 windows,
  // starting at 0 to 16. Adding 8 to the index, rather than subtracting it from the size, keeps
  // the unsigned arithmetic from wrapping for a key shorter than 8, which simply gives false.
  for (size_t i = 0; i + 8 <= key.size(); ++i) {
    if (text.find(key.substr(i, 8)) != std::string::npos) return true;
  }
  return false;
}

// The service echoes the key into a busy (429), failing (500) or rejected
// (403) reply, in its message or in a body that an excerpt cuts (the
// client's at 200 bytes, the message's at 300), plain or spelled with JSON
// escapes: neither the message nor the chain that the desktop logs for a
// failed translation shows any of it, no part plain, no escape of it left.
TEST_F(DeepLTest, AKeyEchoedInABusyOrFailingReplyShowsNowhereInTheChain) {
  const std::string key = kKey;
  const std::string escaped = sonara::testing::json_escaped(key);
  struct Case {
    const char* name;
    int status;
    // The cut rows place the key across a limit. After 190 dots a cut at 200 bytes leaves its
    // first 10 characters, and after 285 a cut at 300 leaves 15, so a search for the whole key
    // made after the cut would miss them. In the half-escaped row, 48 characters of escapes at six
    // each spell the first 8 characters, and the plain rest starts at index 8.
    std::string body;
  } const cases[] = {
      {"429 message", 429, R"({"message": "Too many requests for key )" + key + R"("})"},
      {"500 message", 500, R"({"message": "Internal error with key )" + key + R"("})"},
      {"429 cut by the client's excerpt", 429, std::string(190, '.') + key},
      {"500 cut by the message's excerpt", 500, std::string(285, '.') + key + " more"},
      {"403 message, escaped", 403, R"({"message": "Wrong key )" + escaped + R"("})"},
      {"429 message, escaped in upper-case hex", 429,
       R"({"message": "Too many requests for key )" + sonara::testing::json_escaped(key, true) + R"("})"},
      {"500 not JSON, half escaped", 500, "failed for " + escaped.substr(0, 48) + key.substr(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    body_ = c.body;
    try {
      make(config())->translate({"x"}, "en", "zh");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // The message alone is not enough, because the chain also carries the texts of the errors
      // underneath.
      for (const std::string& text : {std::string(e.what()), sonara::error_chain_text(std::current_exception())}) {
        EXPECT_FALSE(shows_part_of(text, key)) << text;
        EXPECT_EQ(text.find("\\u00"), std::string::npos) << text;
      }
      const std::string chain = sonara::error_chain_text(std::current_exception());
      // The status has to survive, or hiding the key by dropping the whole text would pass too.
      EXPECT_NE(chain.find("HTTP " + std::to_string(c.status)), std::string::npos) << chain;
    }
  }
}

// A server whose plain HTTP sends every request on to HTTPS at the same
// address is followed, the key going along; another port stays refused as
// another site, before the request goes there.
TEST_F(DeepLTest, TheHttpsUpgradeOfTheServerIsFollowedAnotherPortIsNot) {
  sonara::testing::TempDir tmp;
  std::mutex mu;
  std::vector<std::string> secure_keys;  // the Authorization of each request over TLS, guarded by mu
  sonara::testing::TlsServer tls(tmp.path(), [&](httplib::SSLServer& s) {
    s.Post("/v2/translate", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      secure_keys.push_back(req.get_header_value("Authorization"));
      res.set_content(R"({"translations": [{"text": "安全"}]})", "application/json");
    });
  });
  // One port serves both schemes, plain HTTP going to server_ and TLS to tls. The redirect below
  // therefore changes the scheme and nothing else.
  sonara::testing::SchemeSplitter both(server_.port(), tls.port());
  sonara::testing::LoopServer other([](httplib::Server& s, sonara::testing::LoopServer& self) {
    s.Post("/v2/translate", [&self](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      res.set_content(R"({"translations": [{"text": "别处"}]})", "application/json");
    });
  });
  sonara::testing::TrustingHttpClient http(tls.cert());
  auto c = config();
  c.api_domain = "http://127.0.0.1:" + std::to_string(both.port());

  redirect_ = "https://127.0.0.1:" + std::to_string(both.port()) + "/v2/translate";
  // This translator is built by hand because it needs the client that accepts the test
  // certificate. That leaves the setup step to the test, and it has to come before translate.
  DeepLTranslator upgraded(c, http);
  upgraded._setup();
  EXPECT_EQ(upgraded.translate({"x"}, "en", "zh").texts, std::vector<std::string>{"安全"});
  {
    std::lock_guard<std::mutex> lock(mu);
    // Exactly one entry shows that the key arrived over TLS and that the request was made there
    // once.
    EXPECT_EQ(secure_keys, std::vector<std::string>{std::string("DeepL-Auth-Key ") + kKey});
  }

  // Same host, different port: that is enough to count as another site.
  redirect_ = other.url() + "/v2/translate";
  DeepLTranslator elsewhere(c, http);
  elsewhere._setup();
  try {
    elsewhere.translate({"x"}, "en", "zh");
    ADD_FAILURE() << "followed";
  } catch (const APIError& e) {
    EXPECT_NE(std::string(e.what()).find("另一个网站"), std::string::npos) << e.what();
  }
  EXPECT_EQ(other.hits(), 0u);
}

TEST_F(DeepLTest, TimeOutIsWorthRepeating) {
  hang_ = true;
  try {
    make(config())->translate({"x"}, "en", "zh");
    ADD_FAILURE() << "no error";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("DeepL 翻译超时: network timeout", 0), 0u) << e.what();
  }
}

TEST_F(DeepLTest, ServerFollowsTheKeyAndTheProxyIsUsed) {
  sonara::CurlHttpClient http;
  // The end of the key picks the server when no domain is configured: ":fx" selects the free
  // service and anything else here the paid one.
  EXPECT_EQ(DeepLClient(http, "abc:fx", std::nullopt, 1000, std::nullopt).server_url(), "https://api-free.deepl.com");
  EXPECT_EQ(DeepLClient(http, "abc", std::nullopt, 1000, std::nullopt).server_url(), "https://api.deepl.com");
  sonara::testing::ForwardProxy proxy;
  auto c = config();
  c.proxy = proxy.url();
  // The server is addressed by the name meant for the proxy, and the hit count then proves that
  // the request took that way instead of going direct.
  c.api_domain = sonara::testing::via_proxy_name(*c.api_domain);
  EXPECT_EQ(make(c)->translate({"x"}, "en", "zh").texts, std::vector<std::string>{"你好"});
  EXPECT_EQ(proxy.hits(), 1u);
}

TEST_F(DeepLTest, AProxyThatRefusesIsReportedAsAProxyFailureNotATimeOut) {
  sonara::testing::RefusingProxy refusing;
  struct Case {
    std::string proxy;
    const char* name;
  };
  // The first proxy answers but turns the tunnel down, the second has nothing listening on its
  // port. Both must be blamed on the proxy, and both stay worth repeating.
  for (const Case& k : {Case{refusing.url(), "refuses CONNECT"}, Case{"http://127.0.0.1:1", "not listening"}}) {
    SCOPED_TRACE(k.name);
    auto c = config();
    c.proxy = k.proxy;
    c.api_domain = "https://origin.sonara.test:1";  // as DeepL's own server, through a tunnel
    try {
      make(c)->translate({"x"}, "en", "zh");
      ADD_FAILURE() << "no error";
    } catch (const TimeoutError& e) {
      ADD_FAILURE() << "reported as a time-out: " << e.what();
    } catch (const APIError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("DeepL 翻译失败: 代理连接失败 (", 0), 0u) << e.what();
      EXPECT_TRUE(is_retryable(std::current_exception()));
      // The name of the destination is kept out of the text, although it is the proxy that failed.
      EXPECT_EQ(std::string(e.what()).find("origin.sonara.test"), std::string::npos) << e.what();
    }
  }
  // Only the first case uses this proxy, so one line means one attempt: the translator itself does
  // not try again.
  EXPECT_EQ(refusing.lines().size(), 1u);
}

}  // namespace
}  // namespace verbalis
