/*
 * Tests the parts an update check is built from: comparing version numbers, fetching the manifest,
 * keeping the list of ignored versions and deciding which addresses may be opened. The fetch tests
 * run a ManifestFetcher over a real HTTP client against servers on the loopback address, with
 * plain HTTP, TLS and proxies, and mostly compare the error text a user would read. The
 * ignore-list tests work on a file in a temporary folder and compare its exact content.
 */
#include "sonara_gui/core/updatecheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "sonara_gui/utils/log.h"
#include "support/loopserver.h"
#include "support/testutil.h"
#include "support/tunnelproxy.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using sonara::testing::LoopServer;
using sonara::testing::TempDir;
using sonara::testing::TunnelProxy;

// The order of the channels matters: a parser that sorts its keys would put "dev" first, and the
// document-order test would notice.
const char* kManifest =
    R"({"windows_msix": {"version": "2.0", "url": "ms-windows-store://pdp"},)"
    R"( "dev": {"version": "1.4.2", "url": "https://example.org/dl", "description": "说明", "extra": [1]}})";

TEST(CompareVersionsTest, NumbersPartByPart) {
  struct Case {
    std::string current, target;
    int want;  // 2: an invalid-number error
  };
  // Parts are compared as numbers, so "1.9" is below "1.10". Empty parts are dropped: "1..2"
  // becomes 1, 2 and equals "1.2". The shorter list is filled with zeros, which makes "1.2" equal
  // "1.2.0" and "" equal "0". A sign is accepted, so "1.-1" is below "1.0", and numbers too large
  // for 64 bits still compare correctly. A part holding just a space is an error, unlike an empty
  // one.
  const Case cases[] = {
      {"1.2", "1.2.0", 0},    {"1.2.0", "1.2", 0},    {"1.9", "1.10", -1},  {"1.10", "1.9", 1},
      {"2", "10", -1},        {"", "0", 0},           {"0.0", "", 0},       {"", "0.0.1", -1},
      {".", "0", 0},          {"1..2", "1.2", 0},     {"1.2.", "1.2", 0},   {"01.02", "1.2", 0},
      {" 1.2 ", "1.2", 0},    {"1.2.0-beta", "1.2.0", 2}, {"v1.2", "1.2", 2}, {"1. .2", "1.2", 2},
      {"+1.-0", "1.0", 0},    {"1.-1", "1.0", -1},    {"99999999999999999999999.1", "99999999999999999999999.0", 1},
      {"1.2", "1.2.0-rc", 2}, {"1.0", "1.0.0.0.1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.current + "' vs '" + c.target + "'");
    // The marker 2 cannot clash with a real result, which is -1, 0 or 1.
    if (c.want == 2) {
      EXPECT_THROW(compare_versions(c.current, c.target), ValueError);
    } else {
      EXPECT_EQ(compare_versions(c.current, c.target), c.want);
    }
  }
}

// Null, false, zero and empty values become empty text, so a manifest with "version": 0 counts as
// having no version. Strings pass unchanged and other values become their JSON text.
TEST(CompareVersionsTest, ManifestValueTexts) {
  const std::pair<Json, std::string> cases[] = {
      {Json(), ""},           {Json(false), ""},    {Json(0), ""},      {Json(0.0), ""},
      {Json(""), ""},         {Json::array(), ""},  {Json::object(), ""}, {Json("1.2"), "1.2"},
      {Json(3), "3"},         {Json(true), "true"}, {Json::array({1}), "[1]"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(manifest_value_text(value), want) << value.dump();
}

// A manifest server whose reply each test sets.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override { sonara::testing::clear_proxy_env(); }

  UpdateCheckOptions options(const std::string& url) {
    UpdateCheckOptions o;
    o.manifest_url = url;
    o.current_version = "1.2.3";
    // The stall limit is far below the total limit, so a server that goes quiet is given up after
    // about a second.
    o.stall_timeout_ms = 1000;
    o.total_timeout_ms = 30000;
    return o;
  }

  // The check's message, or "" on success.
  std::string fetch_error(const UpdateCheckOptions& o, std::function<std::optional<std::string>()> proxy = nullptr) {
    // The proxy lookup may be left empty, in which case the fetcher gets an empty function. A new
    // fetcher is made per call, while the HTTP client is shared by the whole test.
    ManifestFetcher fetcher(http_, o, std::move(proxy));
    try {
      fetcher.fetch_manifest();
      return "";
    } catch (const std::exception& e) {  // a proxy-lookup failure passes on as it is
      return e.what();
    }
  }

  CurlHttpClient http_;
  // Handlers read this on the server's thread. A test may change it between fetches, because
  // fetch_manifest has returned by then and no request is running.
  std::string body_ = kManifest;
  int status_ = 200;
};

TEST_F(FetchTest, ReadsTheWholeManifestInDocumentOrder) {
  LoopServer server([this](httplib::Server& s, LoopServer& self) {
    // This route is not recorded, so the single request counted below is the one that followed the
    // redirect.
    s.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/manifest.json"); });
    s.Get("/manifest.json", [this, &self](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      res.set_content(body_, "application/json");
    });
  });
  ManifestFetcher fetcher(http_, options(server.url() + "/old"), [] { return std::nullopt; });
  Json manifest = fetcher.fetch_manifest();
  EXPECT_EQ(manifest, Json::parse(kManifest));
  EXPECT_EQ(manifest.begin().key(), "windows_msix");  // document order
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "sonara-gui/1.2.3");
}

TEST_F(FetchTest, BodiesThatAreNotAnObjectAreRefused) {
  LoopServer server([this](httplib::Server& s, LoopServer&) {
    s.Get("/m", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status_;
      res.set_content(body_, "application/json");
    });
  });
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Text that does not parse and JSON that is no object share one message, while bytes that are
  // not UTF-8 have their own. The last row shows that an object without channels is accepted here;
  // judging its content is not the fetcher's task.
  const Case cases[] = {
      {"array", "[1, 2]", "更新清单格式无效"},
      {"string", "\"1.2\"", "更新清单格式无效"},
      {"number", "12", "更新清单格式无效"},
      {"empty body", "", "更新清单格式无效"},
      {"truncated", "{\"dev\": {", "更新清单格式无效"},
      {"byte-order mark", "\xEF\xBB\xBF{\"dev\": {}}", "更新清单格式无效"},
      {"not UTF-8", "{\"dev\": \"\xff\"}", "更新清单不是有效的 UTF-8 文本"},
      {"object", "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    body_ = c.body;
    EXPECT_EQ(fetch_error(options(server.url() + "/m")), c.want);
  }
}

TEST_F(FetchTest, RequestFailuresCarryTheirReason) {
  LoopServer server([](httplib::Server& s, LoopServer&) {
    s.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // 304 is no error status in HTTP, but it brings no manifest, so the fetch must fail all the
    // same.
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"pad\": \"" + std::string(4096, 'x') + "\"}", "application/json");
    });
  });
  EXPECT_EQ(fetch_error(options(server.url() + "/gone")), "网络请求失败: Not Found");
  EXPECT_EQ(fetch_error(options(server.url() + "/moved")), "网络请求失败: Not Modified");

  UpdateCheckOptions capped = options(server.url() + "/big");
  // The body is 4107 bytes long: 4096 of padding and 11 around it, well over this cap.
  capped.max_body_bytes = 1024;
  std::string big = fetch_error(capped);
  EXPECT_NE(big.find("1024"), std::string::npos) << big;
  // Exceeding the cap is reported without the prefix that request failures carry.
  EXPECT_EQ(big.find("网络请求失败"), std::string::npos) << big;  // after the request went out

  // Nothing listens on a port just freed.
  int closed_port = 0;
  { LoopServer gone([](httplib::Server&, LoopServer&) {}); closed_port = gone.port(); }
  // The server that owned this port has been destroyed, so the connection is refused at once.
  std::string refused = fetch_error(options("http://127.0.0.1:" + std::to_string(closed_port) + "/m"));
  EXPECT_EQ(refused, "网络请求失败: 无法连接到服务器，请检查网络连接");
  // A proxy that refuses the tunnel is named as the cause.
  sonara::testing::RefusingProxy refusing;
  // The host name is passed to the proxy in the tunnel request, so it need not resolve on this
  // machine.
  std::string proxy_refused = fetch_error(options("https://origin.sonara.test:1/m"),
                                          [&] { return std::optional<std::string>(refusing.url()); });
  EXPECT_EQ(proxy_refused, "网络请求失败: 代理服务器连接失败，请检查代理设置");

  std::string scheme = fetch_error(options("ftp://127.0.0.1/m"));
  // Just the prefix is compared; the rest of the text is left open.
  EXPECT_EQ(scheme.rfind("网络请求失败: ", 0), 0u) << scheme;

  // The lookup's exception comes through unchanged. Had the request been sent first, the text
  // would have been that of the 404.
  std::string proxy_failure = fetch_error(options(server.url() + "/gone"), []() -> std::optional<std::string> {
    throw std::runtime_error("settings unreadable");
  });
  EXPECT_EQ(proxy_failure, "settings unreadable");
}

TEST_F(FetchTest, AServerThatGoesQuietEndsTheCheckWithItsOwnText) {
  std::atomic<bool> quiet_over{false};
  LoopServer server([&quiet_over](httplib::Server& s, LoopServer& self) {
    s.Get("/quiet", [&self, &quiet_over](const httplib::Request&, httplib::Response&) {
      // The server would keep quiet for 60 seconds against a stall limit of one second, so the
      // order of the two endings is clear.
      self.hang(std::chrono::seconds(60));
      quiet_over = true;
    });
  });
  std::string error = fetch_error(options(server.url() + "/quiet"));
  // Ended by the check's own time-out, while the server still kept quiet.
  EXPECT_FALSE(quiet_over);
  EXPECT_EQ(error, "网络连接超时，请检查网络后重试");
}

// A self-signed certificate for 127.0.0.1, made with openssl for this run.
class TlsFetchTest : public FetchTest {
 protected:
  void SetUp() override {
    FetchTest::SetUp();
    // The certificate names both the address used directly and the host name used through the
    // proxy, because the client checks the host it asked for against these entries.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1,DNS:origin.sonara.test -keyout '" + (dir_ / "key.pem").string() +
                            "' -out '" + (dir_ / "cert.pem").string() + "' >/dev/null 2>&1";
    // Needs the openssl command on the machine. Stopping here keeps the server from being built on
    // missing files.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/manifest.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kManifest, "application/json");
    });
    // Binding before the thread starts makes the port known to url() straight away.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until the server is listening, so that the test can connect and stop() in TearDown has
    // a running server to end.
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // GoogleTest calls this even after SetUp failed, so the server or the thread may not exist. The
  // stop must come before the join, since the thread ends when listening does.
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/manifest.json"; }

  TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(TlsFetchTest, TrustedCertificateDirectAndThroughAProxy) {
  UpdateCheckOptions o = options(url());
  // The certificate is self-signed, so naming it as the authority is enough to have it accepted.
  o.ca_file = (dir_ / "cert.pem").string();
  EXPECT_EQ(fetch_error(o), "");

  TunnelProxy proxy;
  o.manifest_url = sonara::testing::via_proxy_name(url());
  EXPECT_EQ(fetch_error(o, [&] { return std::optional<std::string>(proxy.url()); }), "");
  // The proxy sees one CONNECT with host and port. The path stays hidden from it, because the
  // request travels encrypted inside the tunnel.
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(proxy.request_lines()[0], "CONNECT origin.sonara.test:" + std::to_string(port_) + " HTTP/1.1");
}

TEST_F(TlsFetchTest, UntrustedCertificateFailsTheRequest) {
  // The same server and certificate as above, but without ca_file nothing vouches for the
  // certificate.
  std::string error = fetch_error(options(url()));
  EXPECT_EQ(error, "网络请求失败: 安全连接失败（证书无效或 TLS 握手失败）");
}

TEST_F(FetchTest, PlainRequestsGoThroughTheConfiguredProxy) {
  LoopServer server([](httplib::Server& s, LoopServer& self) {
    s.Get("/manifest.json", [&self](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      res.set_content(kManifest, "application/json");
    });
  });
  TunnelProxy proxy;
  const std::string origin = sonara::testing::via_proxy_name(server.url());
  ManifestFetcher fetcher(http_, options(origin + "/manifest.json"),
                          [&] { return std::optional<std::string>(proxy.url()); });
  EXPECT_EQ(fetcher.fetch_manifest(), Json::parse(kManifest));
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  // Plain HTTP uses no tunnel: the proxy receives the full address in the request line and passes
  // the request on itself.
  EXPECT_EQ(proxy.request_lines()[0], "GET " + origin + "/manifest.json HTTP/1.1");
  EXPECT_EQ(server.hits(), 1u);
}

class IgnoreListTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // The "runtime" folder does not exist yet, so the first write has to create it. dir_ must be
  // declared before this member.
  fs::path path_ = dir_ / "runtime" / "update_config.json";
  LogCapture log_{logger()};
};

TEST_F(IgnoreListTest, WritesTheDocumentAndKeepsWhatElseItHolds) {
  IgnoreList list(path_);
  EXPECT_FALSE(list.is_ignored("dev", "1.2"));
  list.ignore("dev", "1.2");  // creates the folder
  // Pins the format exactly: two spaces of indent and no newline at the end.
  EXPECT_EQ(sonara::testing::read_file(path_), "{\n  \"ignored_versions\": {\n    \"dev\": \"1.2\"\n  }\n}");
  EXPECT_TRUE(list.is_ignored("dev", "1.2"));
  EXPECT_FALSE(list.is_ignored("dev", "1.2.0"));  // exact text, no version arithmetic
  EXPECT_FALSE(list.is_ignored("macos_dmg", "1.2"));

  // Replaces the file behind the list's back. The calls below keep the note, so ignore works from
  // the file's current content and not from an earlier copy.
  sonara::testing::write_file(path_, R"({"note": "说明", "ignored_versions": {"macos_dmg": "3", "dev": "1.2"}})");
  list.ignore("dev", "1.3");
  list.ignore("windows_exe", "2");
  // A channel holds one version: 1.3 takes the place of 1.2 where it stood, and a new channel goes
  // to the end.
  EXPECT_EQ(sonara::testing::read_file(path_),
            "{\n  \"note\": \"说明\",\n  \"ignored_versions\": {\n    \"macos_dmg\": \"3\",\n    \"dev\": \"1.3\",\n"
            "    \"windows_exe\": \"2\"\n  }\n}");
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(IgnoreListTest, BrokenFilesCountAsAnEmptyList) {
  struct Case {
    const char* name;
    std::string text;
    bool warns;
  };
  // Valid JSON of the wrong shape is treated as an empty list without a word, while text that
  // cannot be read as JSON also logs a warning.
  const Case cases[] = {
      {"array", "[1]", false},
      {"broken member", R"({"ignored_versions": [1], "keep": 1})", false},
      {"not JSON", "{oops", true},
      {"not UTF-8", "{\"ignored_versions\": {\"dev\": \"\xff\"}}", true},
  };
  fs::create_directories(path_.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's warnings so that the count below belongs to this row.
    log_.clear();
    sonara::testing::write_file(path_, c.text);
    IgnoreList list(path_);
    EXPECT_EQ(list.load()["ignored_versions"], Json::object());
    auto warnings = log_.messages_at(LogLevel::kWarning);
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warnings[0].rfind("加载更新配置失败，将使用默认配置: ", 0), 0u);
    }
  }
  IgnoreList list(path_);
  sonara::testing::write_file(path_, R"({"ignored_versions": [1], "keep": 1})");
  // The unusable member is replaced by a proper one, and the unrelated member next to it survives
  // the write.
  list.ignore("dev", "1");
  EXPECT_EQ(Json::parse(sonara::testing::read_file(path_)), Json::parse(R"({"ignored_versions": {"dev": "1"}, "keep": 1})"));
}

// The scheme is matched without regard to case, and "https:" fails because it names no host. The
// store's own scheme is refused as well, although a manifest may carry it.
TEST(UpdateUrlTest, OnlyWebAddressesAreOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/dl", true}, {"HTTP://example.org", true}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},   {"ms-windows-store://pdp", false}, {"https:", false},
      {"example.org", false},           {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(is_openable_update_url(url), want) << url;
}

}  // namespace
}  // namespace sonara::gui
