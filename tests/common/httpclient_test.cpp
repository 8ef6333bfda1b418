#include "common/httpclient.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/loopserver.h"
#include "support/testutil.h"
#include "support/tlsloop.h"
#include "support/tunnelproxy.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;

// A loopback server with a few scripted answers.
class Server {
 public:
  Server() {
    s_.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      last_ = req;
      std::string out = "GET " + req.target + "\n";
      for (const char* h : {"X-One", "X-Two", "Cookie", "Authorization"}) {
        if (req.has_header(h)) out += std::string(h) + "=" + req.get_header_value(h) + "\n";
      }
      res.set_header("X-Reply", "yes");
      res.set_content(out, "text/plain");
    });
    s_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("POST " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
    });
    s_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1].str());
      res.set_content("body of " + req.matches[1].str() + " key=" + req.get_param_value("key"), "text/plain");
    });
    // Answers only when the server is stopped (or after a minute): a client
    // that honours its time-out or its cancel never sees the reply, however
    // slowly a busy machine runs it.
    s_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(slow_mu_);
      slow_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_; });
      res.set_content("late", "text/plain");
    });
    s_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300000, 'z'), "application/octet-stream");
    });
    s_.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write(std::string(400, 'q').data(), 400);
          return true;
        }
        return false;
      });
    });
    s_.Get("/gzip", [this](const httplib::Request& req, httplib::Response& res) {
      last_ = req;
      // Compressed whatever the client asked for, as a hostile server would.
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzipped(), "application/octet-stream");
    });
    s_.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      const size_t total = static_cast<size_t>(HTTP_MAX_REPLY_BYTES) + 1;
      res.set_content_provider(total, "application/octet-stream", [total](size_t offset, size_t, httplib::DataSink& sink) {
        static const std::string block(1 << 20, 'h');
        return sink.write(block.data(), std::min(block.size(), total - offset));
      });
    });
    s_.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
      // 50 bytes every 100 ms (500 B/s) for 20 s: never silent, never useful.
      res.set_content_provider(10000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!sink.is_writable()) return false;
        const size_t n = std::min<size_t>(50, 10000 - offset);
        return sink.write(std::string(n, 'd').data(), n);
      });
    });
    s_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    s_.Get("/elsewhere", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("u"));
    });
    // A 307 keeps the method and body: where a POST to a service would go on.
    s_.Post("/elsewhere", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("u"), 307);
    });
    port_ = s_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { s_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Server() {
    {
      std::lock_guard<std::mutex> lock(slow_mu_);
      stopping_ = true;
    }
    slow_cv_.notify_all();
    s_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // What /gzip inflates to, and what it sends.
  static std::string inflated() { return std::string(1 << 20, '0'); }
  static const std::string& gzipped() {
    static const std::string bytes = testing::gzip(inflated());
    return bytes;
  }
  const httplib::Request& last() const { return last_; }
  int port() const { return port_; }

 private:
  httplib::Server s_;
  int port_ = 0;
  std::thread thread_;
  httplib::Request last_;
  std::mutex slow_mu_;
  std::condition_variable slow_cv_;
  bool stopping_ = false;  // guarded by slow_mu_
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear_proxy_env(); }
  Server server_;
  CurlHttpClient http_;
};

TEST_F(HttpClientTest, GetSendsQueryInOrderEncodedAndHeaders) {
  HttpRequest req;
  req.url = server_.url("/echo");
  req.query = {{"b", "2"}, {"a", "x y&z"}, {"c", "中"}};
  req.headers = {{"X-One", "1"}, {"X-Two", "two"}};
  req.cookie = "m_session_id=abc";
  HttpResponse r = http_.send(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /echo?b=2&a=x%20y%26z&c=%E4%B8%AD\nX-One=1\nX-Two=two\nCookie=m_session_id=abc\n");
  EXPECT_EQ(r.header("x-reply"), "yes");
  EXPECT_EQ(r.header("X-REPLY"), "yes");
  EXPECT_FALSE(r.header("absent").has_value());
}

TEST_F(HttpClientTest, PostSendsBody) {
  HttpRequest req;
  req.method = "POST";
  req.url = server_.url("/echo");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"k":1})";
  EXPECT_EQ(http_.send(req).body, R"(POST application/json {"k":1})");
}

TEST_F(HttpClientTest, RedirectsAreFollowed) {
  HttpRequest req;
  req.url = server_.url("/redirect");
  EXPECT_EQ(http_.send(req).body.rfind("GET /echo", 0), 0u);
}

TEST_F(HttpClientTest, CookieAndAuthorizationStayWithTheirHost) {
  Server other;
  HttpRequest req;
  req.url = server_.url("/elsewhere");
  req.redirects = HttpRedirects::kAnyOrigin;
  req.query = {{"u", other.url("/echo")}};
  req.cookie = "m_session_id=abc";
  req.headers = {{"Authorization", "Bearer xyz"}, {"X-One", "1"}};
  HttpResponse r = http_.send(req);
  EXPECT_EQ(r.body.find("Cookie="), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("Authorization="), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("X-One=1"), std::string::npos) << r.body;
}

// By default a redirect stays with the request's origin (scheme, host and
// port): one to another origin fails before anything reaches it, so its reply
// is never taken for the service's. Callers that serve public files from a
// mirror allow any origin; others take the 3xx reply itself.
TEST_F(HttpClientTest, RedirectsToAnotherOriginAreRefusedUnlessAllowed) {
  testing::LoopServer other([](httplib::Server& s, testing::LoopServer& self) {
    auto reply = [&self](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      res.set_content(R"({"choices": [{"message": {"content": "from the other host"}}]})", "application/json");
    };
    s.Get("/echo", reply);
    s.Post("/echo", reply);
  });
  const std::string localhost_same_port = "http://localhost:" + std::to_string(server_.port()) + "/echo";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    HttpRedirects redirects;
    long want_status;  // 0: refused
    bool other_reached;
  };
  const Case cases[] = {
      {"GET to another port", "GET", other.url() + "/echo", HttpRedirects::kSameOrigin, 0, false},
      {"POST to another port", "POST", other.url() + "/echo", HttpRedirects::kSameOrigin, 0, false},
      {"another host name, same port", "GET", localhost_same_port, HttpRedirects::kSameOrigin, 0, false},
      {"any origin allowed", "POST", other.url() + "/echo", HttpRedirects::kAnyOrigin, 200, true},
      {"none followed", "POST", other.url() + "/echo", HttpRedirects::kNone, 307, false},
      {"same origin followed", "GET", server_.url("/echo"), HttpRedirects::kSameOrigin, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t hits = other.hits();
    HttpRequest req;
    req.method = c.method;
    req.url = server_.url("/elsewhere");
    req.query = {{"u", c.target}};
    req.headers = {{"X-Api-Key", "sk-SECRET-1234"}};
    if (c.method == "POST") req.body = R"({"text": "private words"})";
    req.redirects = c.redirects;
    if (c.want_status == 0) {
      try {
        http_.send(req);
        ADD_FAILURE() << "followed";
      } catch (const HttpError& e) {
        EXPECT_EQ(e.failure(), HttpFailure::kRedirect);
        EXPECT_EQ(e.http_kind(), HttpErrorKind::kOther);
        EXPECT_NE(std::string(e.what()).find("redirect to another origin refused"), std::string::npos) << e.what();
        EXPECT_EQ(http_failure_text(e), "服务器把请求转到了另一个网站，已拒绝，请检查服务地址");
        EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
      }
    } else {
      EXPECT_EQ(http_.send(req).status, c.want_status);
    }
    EXPECT_EQ(other.hits() > hits, c.other_reached);
  }
}

// Keys, values and places hidden; a key's parts of 8 characters or more
// wherever they stand (a cut of a reply or of a line leaves them), shorter
// ones never, so ordinary words survive.
TEST(HideSecretsTest, KeysWholeAndInPartValuesWholePlacesAsSegments) {
  const std::string key = "dk-0123456789abcdefXYZ";
  const SecretTexts secrets{.keys = {key, "abc"},
                            .values = {"application/json"},
                            .places = {"https://gw.example/v1", "/v1"}};
  struct Case {
    std::string text;
    std::string want;
  } const cases[] = {
      {"key " + key + " echoed", "key *** echoed"},
      {"cut at " + key.substr(0, 12), "cut at ***"},
      {key.substr(9) + " ends the cut", "*** ends the cut"},
      {"(..." + key.substr(3, 9) + "...)", "(...***...)"},
      {"seven " + key.substr(0, 7) + " stays", "seven " + key.substr(0, 7) + " stays"},
      {"abc is too short to hide", "abc is too short to hide"},
      {"type application/json here", "type *** here"},
      {"GET /v1/models at https://gw.example/v1.", "GET ***/models at ***."},
      {"/v1beta and /v10 and /v1-x stay", "/v1beta and /v10 and /v1-x stay"},
      {"u?key=abc&x=1 &token=t0k", "u?key=***&x=1 &token=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hide_secrets(c.text, secrets), c.want);
  }
}

// A service that echoes a key inside a JSON reply may spell any of its
// characters as an escape (\u0073 or \u0053-style hex in either case, "\/"
// for a solidus), in any mix with plain ones, and a reply that quotes another
// reply doubles the backslashes: the key is hidden in every such spelling,
// whole or cut, and the other escapes of the text stay as they were.
TEST(HideSecretsTest, KeysSpelledWithJsonEscapesAreHiddenInEverySpelling) {
  const std::string key = "sk-live/0123456789";
  const SecretTexts secrets{.keys = {key}, .values = {"application/json"}, .places = {}};
  // The characters that `every` picks as \u escapes, the others plain.
  auto escaped = [](const std::string& text, bool upper, const std::function<bool(size_t)>& every) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      out += every(i) ? testing::json_escaped(text.substr(i, 1), upper) : text.substr(i, 1);
    }
    return out;
  };
  auto all = [](size_t) { return true; };
  const std::string lower = escaped(key, false, all);
  std::string doubled;
  for (char c : lower) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } const cases[] = {
      {"every character, lower-case hex", "bad key " + lower + ".", "bad key ***."},
      {"every character, upper-case hex", "bad key " + escaped(key, true, all) + ".", "bad key ***."},
      {"every other character", "bad key " + escaped(key, false, [](size_t i) { return i % 2 == 1; }) + ".",
       "bad key ***."},
      {"only the solidus", R"(bad key sk-live\/0123456789.)", "bad key ***."},
      {"in a reply with escapes of its own",
       R"({"error":{"message":"Incorrect API key: )" + lower + R"(","hint":"\u4f60\u597d \/v2 \"q\""}})",
       R"({"error":{"message":"Incorrect API key: ***","hint":"\u4f60\u597d \/v2 \"q\""}})"},
      {"cut after ten characters", "cut " + escaped(key.substr(0, 10), false, all), "cut ***"},
      {"cut into its middle", "(" + escaped(key.substr(4, 9), true, all) + ")", "(***)"},
      {"seven characters stay",
       "seven " + escaped(key.substr(0, 7), false, all), "seven " + escaped(key.substr(0, 7), false, all)},
      {"a reply quoting a reply", R"({"error":"upstream said {\"detail\":\")" + doubled + R"(\"}"})",
       R"({"error":"upstream said {\"detail\":\"***\"}"})"},
      {"beside a surrogate pair", R"(\ud83d\ude00)" + lower + R"(\ud83d)", R"(\ud83d\ude00***\ud83d)"},
      {"after what is no escape", R"(\x)" + lower + R"(\u12)", R"(\x***\u12)"},
      {"a value spelled with a solidus escape", R"(type application\/json here)", "type *** here"},
      {"escapes without a secret stay", R"(\u4f60\u597d \n \"sk-live\" \\u0073)",
       R"(\u4f60\u597d \n \"sk-live\" \\u0073)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hide_secrets(c.text, secrets), c.want);
  }
}

// What a request's error texts hide: its credentials, the values named as
// secrets, its cookies; ordinary header and query values stay readable.
TEST(HideSecretsTest, ARequestHidesItsSecretsAndLeavesItsOrdinaryValues) {
  struct Case {
    const char* name;
    HttpPairs headers;
    HttpPairs query;
    std::optional<std::string> cookie;
    std::string text;
    std::string want;
  } const cases[] = {
      {"revision in the query", {}, {{"Revision", "master"}}, {}, "Revision master does not exist",
       "Revision master does not exist"},
      {"flag in the query", {}, {{"Recursive", "True"}}, {}, "Recursive=True refused", "Recursive=True refused"},
      {"ordinary headers", {{"user-agent", "voxmill/0.1.0"}, {"snapshot-identifier", "voxmill-file-download"}}, {}, {},
       "agent voxmill/0.1.0 sent voxmill-file-download", "agent voxmill/0.1.0 sent voxmill-file-download"},
      {"bearer credential", {{"Authorization", "Bearer tok-4f2a9c81d7"}}, {}, {}, "got Bearer tok-4f2a9c81d7 here",
       "got *** here"},
      {"credential cut", {{"Authorization", "Bearer tok-4f2a9c81d7"}}, {}, {}, "...tok-4f2a9c", "...***"},
      {"key header", {{"X-Api-Key", "k3y-value-77"}}, {}, {}, "key k3y-value-77 over limit", "key *** over limit"},
      {"secret header", {{"X-Client-Secret", "s3cr3t-value"}}, {}, {}, "s3cr3t-value", "***"},
      {"token query", {}, {{"access_token", "t0k en/9+x"}}, {}, "t0k en/9+x and t0k%20en%2F9%2Bx", "*** and ***"},
      {"password query", {}, {{"password", "hunter22"}}, {}, "pw hunter22", "pw ***"},
      {"signature query", {}, {{"X-Signature", "a1b2c3d4e5"}}, {}, "sig a1b2c3d4e5", "sig ***"},
      {"cookie", {}, {}, std::string("m_session_id=cookie-v4lue; lang=zh"), "session cookie-v4lue lang=zh",
       "session *** lang=zh"},
      {"cookie header", {{"Cookie", "sid=cookie-h3ader"}}, {}, {}, "sid cookie-h3ader", "sid ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.headers = c.headers;
    req.query = c.query;
    req.cookie = c.cookie;
    EXPECT_EQ(hide_secrets(c.text, request_secrets(req)), c.want);
  }
}

// Whether any part of `key` of 8 characters or more shows in `text`.
bool shows_part_of(const std::string& text, const std::string& key) {
  for (size_t i = 0; i + 8 <= key.size(); ++i) {
    if (text.find(key.substr(i, 8)) != std::string::npos) return true;
  }
  return false;
}

// A service that echoes the caller's key into its 429 and 500 replies, whole
// or where the 200-byte excerpt of the reply cuts it: no text of the error,
// its body or its chain shows any of it, whichever way the key travelled
// (an Authorization scheme, a key header, the cookie, the request's own list).
TEST_F(HttpClientTest, AKeyEchoedInAnErrorReplyIsHiddenWholeAndWhereTheExcerptCutsIt) {
  const std::string key = "7f3c2a91-5be4-4d0e-9a61-0c7d8e2f4b13:fx";
  testing::LoopServer echo([key](httplib::Server& s, testing::LoopServer&) {
    s.Get(R"(/(\d+)/(whole|cut))", [key](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1].str());
      if (req.matches[2].str() == "whole") {
        res.set_content(R"({"message": "Key )" + key + R"( is over its limit"})", "application/json");
      } else {
        // The excerpt keeps the first 200 bytes: 20 characters of the key.
        res.set_content(std::string(200 - 20, '.') + key + " trailing words", "text/plain");
      }
    });
  });
  struct Way {
    const char* name;
    std::function<void(HttpRequest&)> carry;
  } const ways[] = {
      {"authorization", [&](HttpRequest& r) { r.headers = {{"Authorization", "DeepL-Auth-Key " + key}}; }},
      {"key header", [&](HttpRequest& r) { r.headers = {{"x-api-key", key}}; }},
      {"cookie", [&](HttpRequest& r) { r.cookie = "m_session_id=" + key; }},
      {"listed", [&](HttpRequest& r) { r.secrets = {key}; }},
  };
  testing::TempDir tmp;
  for (const auto& way : ways) {
    for (const char* path : {"/429/whole", "/500/whole", "/429/cut", "/500/cut"}) {
      for (const bool download : {false, true}) {
        SCOPED_TRACE(std::string(way.name) + " " + path + (download ? " download" : " send"));
        HttpRequest req;
        req.url = echo.url() + path;
        way.carry(req);
        try {
          if (download) {
            http_.download(req, tmp / "f");
          } else {
            http_.send(req);
          }
          ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
          EXPECT_EQ(e.http_kind(), HttpErrorKind::kStatus);
          for (const std::string& text : {std::string(e.what()), e.detail(), e.body(),
                                          error_chain_text(std::make_exception_ptr(e))}) {
            EXPECT_FALSE(shows_part_of(text, key)) << text;
            EXPECT_NE(text.find("***"), std::string::npos) << text;
          }
        }
      }
    }
  }
}

// The one move out of the request's origin that a same-origin request
// follows: plain HTTP to HTTPS on the same host, the port unchanged or the
// default one of each scheme.
TEST(RedirectRuleTest, OnlyTheHttpsUpgradeOfTheSameHostLeavesTheOrigin) {
  struct Case {
    const char* from;
    const char* to;
    bool stays;
  } const cases[] = {
      {"http://h.example/a", "http://h.example/b?x=1", true},
      {"http://h.example/a", "http://H.EXAMPLE:80/b", true},
      {"https://h.example/a", "https://h.example:443/b", true},
      {"http://h.example/a", "https://h.example/b", true},
      {"http://h.example:80/a", "https://h.example:443/b", true},
      {"http://h.example:8080/a", "https://h.example:8080/b", true},
      {"http://h.example:8080/a", "https://h.example/b", false},
      {"http://h.example/a", "https://h.example:8443/b", false},
      {"http://h.example:8080/a", "https://h.example:8443/b", false},
      {"http://h.example/a", "http://h.example:8080/b", false},
      {"https://h.example/a", "http://h.example/b", false},
      {"http://h.example/a", "https://other.example/b", false},
      {"http://h.example/a", "https://h.example.evil/b", false},
      {"http://127.0.0.1:5000/a", "https://localhost:5000/b", false},
      {"http://h.example/a", "ftp://h.example/b", false},
      {"http://h.example/a", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(redirect_stays_with_origin(c.from, c.to), c.stays);
  }
}

// A host whose plain HTTP sends every request on to HTTPS at the same
// address: the request follows and its login goes along. HTTPS on another
// port or under another host name stays refused before anything is sent.
TEST_F(HttpClientTest, TheHttpsUpgradeOfTheSameHostIsFollowedWithTheLogin) {
  testing::TempDir dir;
  std::mutex mu;
  std::vector<std::string> logins;  // "<Authorization> | <Cookie>" of each request over TLS, guarded by mu
  testing::TlsServer tls(dir.path(), [&](httplib::SSLServer& s) {
    s.Get("/api", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      logins.push_back(req.get_header_value("Authorization") + " | " + req.get_header_value("Cookie"));
      res.set_content("secure", "text/plain");
    });
  });
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return logins;
  };
  testing::LoopServer plain([](httplib::Server& s, testing::LoopServer&) {
    s.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("u"), 301);
    });
  });
  testing::SchemeSplitter both(plain.port(), tls.port());
  const std::string port = std::to_string(both.port());
  struct Case {
    const char* name;
    std::string target;
    bool followed;
  } const cases[] = {
      {"https at the same address", "https://127.0.0.1:" + port + "/api", true},
      {"https at another port", "https://127.0.0.1:" + std::to_string(tls.port()) + "/api", false},
      {"https under another name", "https://localhost:" + port + "/api", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = seen().size();
    HttpRequest req;
    req.url = "http://127.0.0.1:" + port + "/to";
    req.query = {{"u", c.target}};
    req.headers = {{"Authorization", "Bearer tok-upgrade-0123456789"}};
    req.cookie = "m_session_id=sess-0123456789";
    req.ca_file = tls.cert();
    if (c.followed) {
      EXPECT_EQ(http_.send(req).body, "secure");
      ASSERT_EQ(seen().size(), before + 1);
      EXPECT_EQ(seen().back(), "Bearer tok-upgrade-0123456789 | m_session_id=sess-0123456789");
    } else {
      try {
        http_.send(req);
        ADD_FAILURE() << "followed";
      } catch (const HttpError& e) {
        EXPECT_EQ(e.failure(), HttpFailure::kRedirect) << e.what();
      }
      EXPECT_EQ(seen().size(), before);
    }
  }
}

TEST_F(HttpClientTest, StatusErrorsCarryCodeAndBodyAndAuthWord) {
  struct Case {
    int status;
    bool auth;
  };
  for (const Case& c : {Case{500, false}, Case{404, false}, Case{401, true}, Case{403, true}}) {
    SCOPED_TRACE(c.status);
    HttpRequest req;
    req.url = server_.url("/status/" + std::to_string(c.status));
    req.query = {{"key", "sk-secret-123"}};
    req.headers = {{"Authorization", "Bearer tok-secret-456"}};
    try {
      http_.send(req);
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.http_kind(), HttpErrorKind::kStatus);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.kind(), ErrorKind::kRuntime);
      const std::string text = e.what();
      EXPECT_NE(text.find(std::to_string(c.status)), std::string::npos);
      EXPECT_EQ(text.find("auth") != std::string::npos, c.auth) << text;
      // The server echoed the key into its body: neither the text nor the kept body shows it.
      EXPECT_EQ(text.find("sk-secret-123"), std::string::npos) << text;
      EXPECT_EQ(text.find("tok-secret-456"), std::string::npos) << text;
      EXPECT_EQ(e.body(), "body of " + std::to_string(c.status) + " key=***");
    }
  }
}

TEST_F(HttpClientTest, TimeoutIsItsOwnKindAndZeroIsClamped) {
  for (int64_t timeout : {300, 0}) {
    SCOPED_TRACE(timeout);
    HttpRequest req;
    req.url = server_.url("/slow");
    req.timeout_ms = timeout;
    auto start = std::chrono::steady_clock::now();
    try {
      http_.send(req);
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.http_kind(), HttpErrorKind::kTimeout);
      EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST_F(HttpClientTest, ConnectionFailureIsOtherKindWithoutSecrets) {
  HttpRequest req;
  req.url = "http://127.0.0.1:1/x";  // nothing listens on port 1
  req.query = {{"key", "sk-secret-123"}};
  req.cookie = "m_session_id=cookie-secret";
  try {
    http_.send(req);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.http_kind(), HttpErrorKind::kOther);
    const std::string text = e.what();
    EXPECT_NE(text.find("connection"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("cookie-secret"), std::string::npos) << text;
  }
}

TEST_F(HttpClientTest, ExplicitProxyIsUsed) {
  HttpRequest req;
  req.url = testing::via_proxy_name(server_.url("/echo"));
  req.proxy = "http://127.0.0.1:1";  // a proxy that refuses: the request must fail
  EXPECT_THROW(http_.send(req), HttpError);
  testing::ForwardProxy proxy;
  req.proxy = proxy.url();
  EXPECT_EQ(http_.send(req).status, 200);
  EXPECT_EQ(proxy.hits(), 1u);
}

TEST_F(HttpClientTest, LoopbackHostsBypassEveryProxy) {
  const std::string port = std::to_string(server_.port());
  for (const std::string& url : {server_.url("/echo"), "http://localhost:" + port + "/echo"}) {
    SCOPED_TRACE(url);
    HttpRequest req;
    req.url = url;
    req.proxy = "http://127.0.0.1:1";  // refuses: used, it would fail the request
    EXPECT_EQ(http_.send(req).status, 200);
    req.proxy = std::nullopt;
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    EXPECT_EQ(http_.send(req).status, 200);
    ::unsetenv("http_proxy");
  }
}

TEST(LoopbackUrlTest, NamesThisMachineOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8080/v1", true},   {"http://127.1.2.3/", true},        {"https://localhost/x", true},
      {"http://LOCALHOST.:11434", true},    {"http://api.localhost/", true},    {"http://[::1]:9000/v1", true},
      {"http://user:pw@127.0.0.1/", true},  {"http://[::ffff:127.0.0.1]/", true},
      {"http://128.0.0.1/", false},         {"http://10.0.0.1/", false},        {"https://api.openai.com/v1", false},
      {"http://localhost.example.com/", false}, {"http://127.0.0.1.nip.io/", false}, {"http://[::2]/", false},
      {"http://evil.com/?u=http://127.0.0.1/", false}, {"http://127.0.0.1@evil.com/", false},
  };
  for (const auto& [url, loopback] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_loopback_url(url), loopback);
  }
}

TEST_F(HttpClientTest, AProxyThatRefusesOrIsAbsentIsNamedAsTheCause) {
  testing::RefusingProxy refusing;
  struct Case {
    std::string proxy;
    bool answers_connect;
  };
  for (const Case& c : {Case{refusing.url(), true}, Case{"http://127.0.0.1:1", false}}) {
    SCOPED_TRACE(c.proxy);
    HttpRequest req;
    req.url = "https://" + std::string(testing::PROXIED_ORIGIN_HOST) + ":443/v2/translate";
    req.proxy = c.proxy;
    req.timeout_ms = 20000;
    try {
      http_.send(req);
      FAIL() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.http_kind(), HttpErrorKind::kOther) << e.what();
      EXPECT_EQ(e.failure(), HttpFailure::kProxy) << e.what();
      EXPECT_EQ(http_failure_text(e), "代理服务器连接失败，请检查代理设置");
      EXPECT_EQ(e.detail().find("/v2/translate"), std::string::npos) << e.detail();
    }
  }
  ASSERT_EQ(refusing.lines().size(), 1u);
  EXPECT_EQ(refusing.lines()[0].rfind("CONNECT origin.sonara.test:443", 0), 0u) << refusing.lines()[0];
}

TEST_F(HttpClientTest, FailuresNameTheirCauseAndTheDetailLeavesOutTheUrl) {
  HttpRequest req;
  req.url = "http://127.0.0.1:1/secret/path";
  try {
    http_.send(req);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::kConnect);
    EXPECT_EQ(http_failure_text(e), "无法连接到服务器，请检查网络连接");
    EXPECT_EQ(e.detail().find("/secret/path"), std::string::npos) << e.detail();
  }
  req.url = server_.url("/status/404");
  try {
    http_.send(req);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::kStatus);
    EXPECT_EQ(http_failure_text(e), "服务器上没有请求的内容 (HTTP 404)");
    EXPECT_EQ(e.detail().rfind("HTTP 404", 0), 0u) << e.detail();
    EXPECT_EQ(e.detail().find("/status"), std::string::npos) << e.detail();
  }
  req.url = server_.url("/slow");
  req.timeout_ms = 300;
  try {
    http_.send(req);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::kTimeout);
    EXPECT_EQ(http_failure_text(e), "网络连接超时，请检查网络后重试");
  }
}
TEST_F(HttpClientTest, ACancelledRequestEndsWithoutWaitingForTheReply) {
  HttpRequest req;
  req.url = server_.url("/slow");  // answers only at the end of the test
  const auto start = std::chrono::steady_clock::now();
  req.cancelled = [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100); };
  try {
    http_.send(req);
    FAIL() << "not cancelled";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.http_kind(), HttpErrorKind::kOther);
    EXPECT_EQ(e.detail(), "request cancelled");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(HttpClientTest, DownloadStreamsToFileWithProgress) {
  testing::TempDir tmp;
  HttpRequest req;
  req.url = server_.url("/big");
  std::vector<std::pair<int64_t, int64_t>> seen;
  http_.download(req, tmp / "out.bin", [&](int64_t got, int64_t total) { seen.emplace_back(got, total); });
  EXPECT_EQ(testing::read_file(tmp / "out.bin"), std::string(300000, 'z'));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>{300000, 300000}));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
}

TEST_F(HttpClientTest, FailedDownloadsLeaveNoFile) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string path;
    HttpErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"status", "/status/500", HttpErrorKind::kStatus},
      {"truncated body", "/short", HttpErrorKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = server_.url(c.path);
    try {
      http_.download(req, tmp / "out.bin");
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.http_kind(), c.kind);
    }
    EXPECT_FALSE(fs::exists(tmp / "out.bin"));
  }
}

// A download whose file cannot be written names that, with the cause, in the
// message the user reads; the system's own words stay in what().
TEST_F(HttpClientTest, ADownloadFileThatCannotBeWrittenIsAFileFailure) {
  testing::TempDir tmp;
  testing::write_file(tmp / "file", "x");
  HttpRequest req;
  req.url = server_.url("/echo");
  try {
    http_.download(req, tmp / "file" / "out");
    ADD_FAILURE() << "written";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::kFile) << e.what();
    EXPECT_EQ(http_failure_text(e), "无法写入下载的文件（路径中有一部分是文件，不是文件夹），请检查磁盘空间和文件夹权限");
    EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
  }
}

TEST_F(HttpClientTest, ExceptionFromProgressAbortsAndIsRethrown) {
  testing::TempDir tmp;
  HttpRequest req;
  req.url = server_.url("/big");
  struct Stop {};
  EXPECT_THROW(http_.download(req, tmp / "out.bin", [](int64_t, int64_t) { throw Stop{}; }), Stop);
  EXPECT_FALSE(fs::exists(tmp / "out.bin"));
}

TEST_F(HttpClientTest, BodyLimitStopsTheTransferOnceExceeded) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string path;
    int64_t limit;
    bool download;
  } const cases[] = {
      {"reply in memory", "/big", 1000, false},
      {"file", "/big", 1000, true},
      // 1 MiB of zeros arrives as about 1 KB of gzip: decoded bytes count.
      {"compressed reply", "/gzip", 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = server_.url(c.path);
    req.max_body_bytes = c.limit;
    int64_t written = 0;
    try {
      if (c.download) {
        http_.download(req, tmp / "out.bin", [&](int64_t got, int64_t) { written = got; });
      } else {
        http_.send(req);
      }
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.http_kind(), HttpErrorKind::kOther);
      EXPECT_NE(std::string(e.what()).find("larger than " + std::to_string(c.limit)), std::string::npos) << e.what();
    }
    EXPECT_LE(written, c.limit);
    EXPECT_FALSE(fs::exists(tmp / "out.bin"));
  }
  HttpRequest fits;
  fits.url = server_.url("/big");
  fits.max_body_bytes = 300000;
  EXPECT_EQ(http_.send(fits).body.size(), 300000u);
}

TEST_F(HttpClientTest, RepliesInMemoryHaveADefaultLimitFilesNone) {
  testing::TempDir tmp;
  HttpRequest req;
  req.url = server_.url("/huge");  // HTTP_MAX_REPLY_BYTES + 1 bytes
  try {
    http_.send(req);
    ADD_FAILURE() << "accepted";
  } catch (const HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than " + std::to_string(HTTP_MAX_REPLY_BYTES)), std::string::npos)
        << e.what();
  }
  http_.download(req, tmp / "out.bin");
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(tmp / "out.bin")), HTTP_MAX_REPLY_BYTES + 1);
}

TEST_F(HttpClientTest, RepliesAreDecodedFilesAreTakenAsServed) {
  HttpRequest req;
  req.url = server_.url("/gzip");
  EXPECT_EQ(http_.send(req).body, Server::inflated());
  testing::TempDir tmp;
  http_.download(req, tmp / "out.bin");
  EXPECT_FALSE(server_.last().has_header("Accept-Encoding"));
  EXPECT_EQ(testing::read_file(tmp / "out.bin"), Server::gzipped());
}

TEST_F(HttpClientTest, TricklingServerCountsAsStalled) {
  testing::TempDir tmp;
  HttpRequest req;
  req.url = server_.url("/drip");
  req.stall_timeout_ms = 1000;  // under 1 KB/s for 1 s
  const auto start = std::chrono::steady_clock::now();
  try {
    http_.download(req, tmp / "out.bin");
    ADD_FAILURE() << "a 500 B/s trickle was accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.http_kind(), HttpErrorKind::kTimeout) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(tmp / "out.bin"));
}

TEST(HttpUrlTest, QueryJoining) {
  EXPECT_EQ(url_with_query("http://h/p", {}), "http://h/p");
  EXPECT_EQ(url_with_query("http://h/p", {{"a", "1"}, {"b", "/"}}), "http://h/p?a=1&b=%2F");
  EXPECT_EQ(url_with_query("http://h/p?x=0", {{"a", "1"}}), "http://h/p?x=0&a=1");
  EXPECT_EQ(url_encode("a-b_c.d~e f"), "a-b_c.d~e%20f");
}

}  // namespace
}  // namespace sonara
