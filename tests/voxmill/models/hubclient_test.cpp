/*
 * Drives the model hub client over real HTTP against servers inside the test process. The usual
 * path is a listing from HubApi, one record picked out of it, a URL from get_file_download_url(),
 * and download_file(), which writes under a temporary folder before the file appears at its
 * target; snapshot_download() does this for a whole repository. TestHub plays the hub and can be
 * told to lie, fail or cut a reply short, and it records the requests it gets. Failure tests look
 * at three things: the exception's type, its Chinese message (often by the prefix "下载失败: ") and
 * what is left on disk.
 */
#include "voxmill/models/hubclient.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/sha256.h"
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include "support/loopserver.h"
#include "support/testhub.h"
#include "support/testutil.h"
#include "support/tlsloop.h"
#include "support/tunnelproxy.h"

namespace voxmill {
namespace {

namespace fs = std::filesystem;
using sonara::testing::ScopedEnv;
using sonara::testing::TempDir;
using sonara::testing::TestHub;

// Gives a test a fresh hub with one 11-byte file, a folder entry, a 2-byte file in that folder and
// a git file the client should drop. Tests that alter how files are served in a loop build their
// own TestHub, so one case cannot affect the next.
class HubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, proxy settings of the machine could send the loopback requests elsewhere.
    sonara::testing::clear_proxy_env();
    hub_.add_file("team/repo", "model.bin", "MODEL-BYTES");
    hub_.add_tree("team/repo", "sub");
    hub_.add_file("team/repo", "sub/config.json", "{}");
    hub_.add_record("team/repo", sonara::Json{{"Name", ".gitattributes"}, {"Path", ".gitattributes"}, {"Type", "blob"}});
  }
  std::string url(const std::string& path) const { return hub_.url() + path; }
  TestHub hub_;
  // Unsets the token variable for the test's lifetime, so a login on the developer's machine
  // cannot add a cookie to the requests.
  ScopedEnv token_{HUB_TOKEN_ENV, std::nullopt};
};

TEST(HubEndpointTest, EndpointFromEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "https://www.modelscope.cn"},
      {"", "https://www.modelscope.cn"},
      {"  ", "https://www.modelscope.cn"},
      {"hub.example.org", "https://hub.example.org"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    // Lives for one pass of the loop, so a case does not see the value set by the one before it.
    ScopedEnv env(HUB_DOMAIN_ENV, c.env);
    EXPECT_EQ(get_endpoint(), c.want);
    EXPECT_EQ(HubApi().endpoint(), c.want);
  }
  EXPECT_EQ(HubApi(std::string("http://x:1/")).endpoint(), "http://x:1");
}

TEST_F(HubClientTest, ListingKeepsHubOrderAndDropsGitFiles) {
  HubApi api(hub_.url());
  auto files = api.get_model_files("team/repo", std::string("master"), true, std::nullopt);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f["Path"]);
  // The folder entry "sub" stays in the result; only ".gitattributes" is gone. Callers that want
  // files must tell the two apart.
  EXPECT_EQ(paths, (std::vector<std::string>{"model.bin", "sub", "sub/config.json"}));
  EXPECT_EQ(files[0]["Size"], 11);
  EXPECT_EQ(files[0]["Sha256"], sonara::sha256_hex("MODEL-BYTES"));
  auto reqs = hub_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/api/v1/models/team/repo/repo/files");
  EXPECT_EQ(reqs.back().param("Revision"), "master");
  // The hub is sent the word "True" with a capital, not "true" or "1".
  EXPECT_EQ(reqs.back().param("Recursive"), "True");
  // rfind(prefix, 0) == 0 is a starts-with test: the search may match at position 0 only. The same
  // idiom is used for messages further down.
  EXPECT_EQ(reqs.back().headers["user-agent"].rfind("voxmill/", 0), 0u);
  EXPECT_EQ(reqs.back().headers.count("Cookie"), 0u);
}

TEST_F(HubClientTest, CookiesComeFromATokenAndTravelWithRequests) {
  HubApi api(hub_.url());
  EXPECT_FALSE(api.get_cookies().has_value());
  // The second argument makes a token mandatory: its absence becomes an error instead of an empty
  // optional.
  EXPECT_THROW(api.get_cookies(std::nullopt, true), sonara::ValueError);
  auto explicit_cookie = api.get_cookies(std::string("tok-1"));
  ASSERT_TRUE(explicit_cookie.has_value());
  EXPECT_EQ(explicit_cookie->header, "m_session_id=tok-1");
  // api was built before this variable is set, yet the next call finds the token, so the
  // environment is read when cookies are asked for and not at construction.
  ScopedEnv env(HUB_TOKEN_ENV, "tok-2");
  auto stored = api.get_cookies();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->header, "m_session_id=tok-2");
  api.get_model_files("team/repo", std::string("master"), true, stored);
  EXPECT_EQ(hub_.requests().back().headers["Cookie"], "m_session_id=tok-2");
}

TEST_F(HubClientTest, RevisionChoice) {
  hub_.add_revision("team/repo", "dev");
  HubApi api(hub_.url());
  // With no tags in the repository, leaving the revision out gives "master".
  EXPECT_EQ(api.get_valid_revision("team/repo", std::nullopt, std::nullopt), "master");
  EXPECT_EQ(api.get_valid_revision("team/repo", std::string("dev"), std::nullopt), "dev");
  // A named revision is looked up on the hub, so an unknown one fails here, before any file is
  // requested.
  EXPECT_THROW(api.get_valid_revision("team/repo", std::string("v9"), std::nullopt), sonara::FileNotFoundError);
  // Once tags exist they win over "master" as the default. v2 is added first and is the one
  // chosen; v1 can still be had by name.
  hub_.add_revision("team/repo", "v2", true);
  hub_.add_revision("team/repo", "v1", true);
  EXPECT_EQ(api.get_valid_revision("team/repo", std::nullopt, std::nullopt), "v2") << "newest tag first";
  EXPECT_EQ(api.get_valid_revision("team/repo", std::string("v1"), std::nullopt), "v1");
}

TEST_F(HubClientTest, RepoExistsAndBadRepoIds) {
  HubApi api(hub_.url());
  EXPECT_TRUE(api.repo_exists("team/repo"));
  EXPECT_FALSE(api.repo_exists("team/absent"));
  // An id must be exactly two plain parts. Too few, too many, "..", an empty part and a "?" are
  // all refused, since the id becomes part of the request's path.
  for (const char* bad : {"norepo", "a/b/c", "../x", "a/..", "/x", "a/b?c"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(api.get_model_files(bad, std::nullopt, true, std::nullopt), sonara::ValueError);
  }
}

TEST_F(HubClientTest, ListingFailuresSayDownloadFailed) {
  hub_.fail_listing("team/repo", 500);
  HubApi api(hub_.url());
  try {
    api.get_model_files("team/repo", std::string("master"), true, std::nullopt);
    FAIL();
  } catch (const sonara::HttpError& e) {
    // The prefix is added without losing the type: callers can still catch HttpError and read the
    // status.
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(std::string(e.what()).rfind("下载失败: ", 0), 0u) << e.what();
  }
}

TEST_F(HubClientTest, HostileListingsAreDownloadFailures) {
  // 4 MiB, four times the 1 MiB cap that the cases below set. The nested body is only about 200
  // KB, well under that cap, so it has to be refused for its depth and not for its length.
  const std::string zeros(4 << 20, '0');
  struct Case {
    const char* name;
    std::string body;
    std::string encoding;
    int64_t cap;  // HubHttpOptions::api_max_bytes
  } const cases[] = {
      // The JSON library's own out-of-range error used to escape.
      {"number beyond double", R"({"Code":200,"Data":{"Files":[{"Path":"a","Size":1e999}]}})", "", 1 << 20},
      // 100,000 levels crashed the process by stack overflow.
      {"hostile nesting", R"({"Code":200,"Data":)" + std::string(100000, '[') + std::string(100000, ']') + "}", "",
       1 << 20},
      {"reply above the cap", "[\"" + zeros + "\"]", "", 1 << 20},
      // About 4 KB on the wire, 4 MiB once inflated.
      {"compressed reply above the cap", sonara::testing::gzip("[\"" + zeros + "\"]"), "gzip", 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.set_listing_body("team/repo", c.body, c.encoding);
    HubHttpOptions options;
    // The cap applies to the reply after inflation as well, otherwise the gzip case, tiny on the
    // wire, would pass it.
    options.api_max_bytes = c.cap;
    HubApi api(hub_.url(), nullptr, options);
    try {
      api.get_model_files("team/repo", std::string("master"), true, std::nullopt);
      ADD_FAILURE() << "accepted";
    } catch (const sonara::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("下载失败: ", 0), 0u) << e.what();
    }
  }
  // The default cap leaves room for a real listing.
  hub_.set_listing_body("team/repo", R"({"Code":200,"Data":{"Files":[{"Path":"a"}]}})");
  EXPECT_EQ(HubApi(hub_.url()).get_model_files("team/repo", std::string("master"), true, std::nullopt).size(), 1u);
}

// A listing the reader refuses for its size or depth says so; one that is
// no JSON at all says that.
TEST_F(HubClientTest, AListingBeyondTheReadersLimitsSaysItIsTooLargeOrTooDeep) {
  std::string many = R"({"Code":200,"Data":{"Files":[)";
  // Each [0,0] is three JSON values, the array and its two numbers. Dividing by three and adding
  // one always goes past the limit: for a limit of 10 it gives 4 arrays, 12 values.
  for (size_t i = 0; i < sonara::JSON_MAX_VALUES / 3 + 1; ++i) many += i ? ",[0,0]" : "[0,0]";
  many += "]}}";
  const std::string too_large = "下载失败: ModelScope 返回的内容过大或嵌套过深，超出了可读取的上限。";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } const cases[] = {
      {"too many values", many, too_large},
      {"nested too deep", R"({"Code":200,"Data":)" + std::string(100, '[') + std::string(100, ']') + "}", too_large},
      {"no JSON", "<html>busy</html>", "下载失败: ModelScope 返回的不是 JSON。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.set_listing_body("team/repo", c.body);
    try {
      HubApi(hub_.url()).get_model_files("team/repo", std::string("master"), true, std::nullopt);
      ADD_FAILURE() << "accepted";
    } catch (const sonara::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      // The "too large" message does not contain the word "JSON", so in those cases it has to come
      // from the underlying cause, kept in the chain for the log.
      EXPECT_NE(sonara::error_chain_text(std::current_exception()).find("JSON"), std::string::npos);
    }
  }
}

TEST_F(HubClientTest, TheHubsOwnErrorMessageIsShownShortAndOnOneLine) {
  struct Case {
    const char* name;
    std::string message;
    std::string shown;  // what follows "ModelScope 返回错误: "
  } const cases[] = {
      {"short", "repo not found", "repo not found"},
      {"control characters", "bad\n\x1b[31mrepo", "bad\\n\\x1b[31mrepo"},
      // A reply of a few megabytes used to become a message line as long.
      {"megabytes", std::string(3 << 20, 'x'), std::string(300, 'x') + "…"},
      // The cut never splits a character.
      {"cut inside a character", "a" + [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "错";
         return s;
       }(), "a" + [] {
         std::string s;
         for (int i = 0; i < 99; ++i) s += "错";
         return s;
       }() + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dump() escapes the control characters for the wire and the client's parser restores them, so
    // the escaped form in the expected text is made by the client when it builds the message.
    hub_.set_listing_body("team/repo", sonara::Json{{"Code", 404}, {"Success", false}, {"Message", c.message}}.dump());
    try {
      HubApi(hub_.url()).get_model_files("team/repo", std::string("master"), true, std::nullopt);
      ADD_FAILURE() << "accepted";
    } catch (const sonara::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "下载失败: ModelScope 返回错误: " + c.shown);
    }
  }
}

// The hub's words quote what the request carried ("master", "True"): only
// secrets are hidden, so they read as the hub wrote them, while the login
// token the hub echoes beside them shows nowhere.
TEST_F(HubClientTest, TheHubsMessageKeepsOrdinaryWordsOfTheRequestAndHidesTheToken) {
  // Passed as an explicit token below, so the client knows which string to hide. It must be
  // replaced by "***" while the words around it stay as they are.
  const std::string token = "ms-5e1f0b7c-8d24-4a6e-b3f9-1c0d2e7a9b46";
  struct Case {
    const char* name;
    std::string message;
    std::string shown;
  } const cases[] = {
      {"revision", "Revision master does not exist", "Revision master does not exist"},
      {"flag", "Recursive=True is not allowed here", "Recursive=True is not allowed here"},
      {"user agent", "client " + ModelScopeConfig::get_user_agent() + " refused",
       "client " + ModelScopeConfig::get_user_agent() + " refused"},
      {"token", "session " + token + " expired for master", "session *** expired for master"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This code needs more than 32 bits, so a reader that stored it in an int would fail or change
    // it.
    hub_.set_listing_body("team/repo", sonara::Json{{"Code", 10010205001LL},
                                                    {"Message", c.message},
                                                    {"RequestId", "0b4d6c1e-aa"},
                                                    {"Success", false}}
                                           .dump());
    HubApi api(hub_.url());
    try {
      api.get_model_files("team/repo", std::string("master"), true, api.get_cookies(token));
      ADD_FAILURE() << "accepted";
    } catch (const sonara::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "下载失败: ModelScope 返回错误: " + c.shown);
    }
  }
}

TEST_F(HubClientTest, FileUrlCarriesRevisionAndEncodedPath) {
  // The slash inside the file path becomes %2F and the space %20, not "+", while the slash in the
  // repository id stays. The endpoint's trailing slash must not produce a double one.
  EXPECT_EQ(get_file_download_url("team/repo", "sub/a b.bin", "master", "http://h:1/"),
            "http://h:1/api/v1/models/team/repo/repo?Revision=master&FilePath=sub%2Fa%20b.bin");
}

// One record of the listing, fetched through download_file.
fs::path fetch(const TestHub& hub, const std::string& path, const sonara::Json& record, const fs::path& dir,
               std::vector<std::string>* events = nullptr) {
  HubApi api(hub.url());
  // tmp and cache both go to download_file(). The temporary folder is created under dir, on which
  // the later checks for leftovers rely.
  auto [tmp, cache] = create_temporary_directory_and_cache(dir);
  std::vector<HubProgressCallbackFactory> factories;
  if (events) {
    // Writes the callbacks into one list of strings, so a test can compare their order and values
    // at once. The "start" line is written on construction, from the name and size the base class
    // holds.
    struct Recorder : HubProgressCallback {
      Recorder(std::string f, int64_t n, std::vector<std::string>* ev) : HubProgressCallback(std::move(f), n), ev_(ev) {
        ev_->push_back("start " + filename + " " + std::to_string(file_size));
      }
      void update(int64_t size) override { ev_->push_back("update " + std::to_string(size)); }
      void end() override { ev_->push_back("end " + filename); }
      std::vector<std::string>* ev_;
    };
    // The lambda copies the pointer, not the list, so the caller's vector has to live until the
    // download returns.
    factories.push_back([events](const std::string& f, int64_t n) { return std::make_unique<Recorder>(f, n, events); });
  }
  // The URL is made from `path`, the target and the checks from `record`. A test can therefore
  // change the record's Path or Size and still have the original file served.
  return download_file(get_file_download_url("team/repo", path, "master", hub.url()), record, tmp, cache,
                       {{"user-agent", "ua"}}, std::nullopt, factories, &api);
}

// Asks the hub for a new listing on each call, so it sees changes made to the hub up to then. A
// path not in the listing gives a null Json.
sonara::Json record_of(const TestHub& hub, const std::string& path) {
  for (const auto& f : HubApi(hub.url()).get_model_files("team/repo", std::string("master"), true, std::nullopt)) {
    if (f["Path"] == path) return f;
  }
  return nullptr;
}

TEST_F(HubClientTest, DownloadFileChecksAndPlacesTheFile) {
  TempDir tmp;
  std::vector<std::string> events;
  fs::path got = fetch(hub_, "sub/config.json", record_of(hub_, "sub/config.json"), tmp.path(), &events);
  EXPECT_EQ(got, tmp.path() / "sub/config.json");
  EXPECT_EQ(sonara::testing::read_file(got), "{}");
  // The listed size, 2, is known at the start, and the two bytes arrive as one update. "end" must
  // come last.
  EXPECT_EQ(events, (std::vector<std::string>{"start sub/config.json 2", "update 2", "end sub/config.json"}));
  // is_empty() throws if the folder is absent, so this also shows that download_file() leaves the
  // folder itself in place. Removing it is left to the snapshot.
  EXPECT_TRUE(fs::is_empty(tmp.path() / HUB_TEMPORARY_FOLDER_NAME)) << "no temporary file left";
}

TEST_F(HubClientTest, DownloadFileRefusesBadBytesAndBadPaths) {
  struct Case {
    const char* name;
    // A setup either changes what the hub serves or what the record claims, which lets both sides
    // of each check be put wrong separately.
    std::function<void(TestHub&, sonara::Json&)> setup;
    const char* want;  // part of the message
  };
  const std::vector<Case> cases = {
      {"listed size differs", [](TestHub&, sonara::Json& r) { r["Size"] = 12; }, "大小不匹配: 期望 12, 实际 11"},
      {"listed digest differs", [](TestHub&, sonara::Json& r) { r["Sha256"] = std::string(64, '0'); },
       "SHA256 不匹配"},
      {"truncated body", [](TestHub& h, sonara::Json&) { h.truncate_file("team/repo", "model.bin", 5); }, "下载失败: "},
      {"server error", [](TestHub& h, sonara::Json&) { h.fail_file("team/repo", "model.bin", 500); }, "HTTP 500"},
      {"not found", [](TestHub& h, sonara::Json&) { h.hide_file("team/repo", "model.bin"); }, "HTTP 404"},
      {"climbing path", [](TestHub&, sonara::Json& r) { r["Path"] = "../evil.bin"; }, "越出目标目录"},
      {"absolute path", [](TestHub&, sonara::Json& r) { r["Path"] = "/tmp/evil.bin"; }, "越出目标目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHub hub;
    hub.add_file("team/repo", "model.bin", "MODEL-BYTES");
    // Taken before setup runs, so the record is a true one and differs from the served file only
    // by what the case changes.
    sonara::Json record = record_of(hub, "model.bin");
    c.setup(hub, record);
    TempDir tmp;
    // One level below the temporary directory, so that "../evil.bin" would land at tmp/evil.bin,
    // where the check below looks for it.
    fs::path dir = tmp.path() / "dl";
    try {
      fetch(hub, "model.bin", record, dir);
      ADD_FAILURE() << "accepted";
    } catch (const sonara::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "model.bin"));
    EXPECT_FALSE(fs::exists(tmp.path() / "evil.bin"));
    // A refused download must also clean up: no partial file may stay behind, whichever step
    // failed.
    EXPECT_TRUE(fs::is_empty(dir / HUB_TEMPORARY_FOLDER_NAME));
  }
}

TEST_F(HubClientTest, DownloadStopsOncePastTheListedSize) {
  // 8 MiB served for a file whose listed size is 10 bytes.
  const std::string big(8 << 20, 'b');
  struct Case {
    const char* name;
    std::string served;
    std::string encoding;
  } const cases[] = {
      // A 10-byte file with an 8 MiB body used to be written whole first.
      {"long body", big, ""},
      // Compressed unasked: inflating it would write 8 MiB from 8 KB.
      {"compressed body", sonara::testing::gzip(big), "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHub hub;
    hub.add_file("team/repo", "model.bin", "TEN-BYTES!");
    // Only the body changes; the listing goes on giving 10 bytes, the length of "TEN-BYTES!".
    hub.set_served_bytes("team/repo", "model.bin", c.served, c.encoding);
    TempDir tmp;
    std::vector<std::string> events;
    try {
      fetch(hub, "model.bin", record_of(hub, "model.bin"), tmp.path() / "dl", &events);
      ADD_FAILURE() << "accepted";
    } catch (const sonara::RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("大小不匹配: 期望 10"), std::string::npos) << e.what();
    }
    int64_t reported = 0;
    for (const auto& ev : events) {
      // "update " is 7 characters long, so substr(7) is the byte count. For "update 10" it adds
      // 10.
      if (ev.rfind("update ", 0) == 0) reported += std::stoll(ev.substr(7));
    }
    // The sum may be less than 10, but not more: the listed size is checked before bytes are
    // passed on to the callbacks, not after the whole body is in.
    EXPECT_LE(reported, 10) << "bytes passed on beyond the listed size";
    EXPECT_FALSE(fs::exists(tmp.path() / "dl" / "model.bin"));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "dl" / HUB_TEMPORARY_FOLDER_NAME));
  }
}

TEST_F(HubClientTest, ListedSizeIsANumberOrRefused) {
  struct Case {
    const char* name;
    sonara::Json size;
    // Text made of digits is read as a number, so "5" is compared with the 11 bytes served and
    // refused. A real counts when it is whole, 11.0 but not 10.5. Null means the size is unknown
    // and leaves it unchecked. Anything else is refused instead of being taken as unknown.
    const char* want;  // part of the message; empty: downloaded
  } const cases[] = {
      // Quoted, it used to switch the size check off.
      {"text of a wrong size", "5", "大小不匹配: 期望 5"},
      {"text of the right size", "11", ""},
      {"whole real", 11.0, ""},
      {"null", nullptr, ""},
      {"negative", -1, "Size 无效"},
      {"fraction", 10.5, "Size 无效"},
      {"text not a number", "eleven", "Size 无效"},
      {"signed text", "+11", "Size 无效"},
      {"list", sonara::Json::array({11}), "Size 无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHub hub;
    hub.add_file("team/repo", "model.bin", "MODEL-BYTES");
    sonara::Json record = record_of(hub, "model.bin");
    // The hub still serves the true 11 bytes, so the outcome depends on this value alone.
    record["Size"] = c.size;
    TempDir tmp;
    if (*c.want == '\0') {
      EXPECT_EQ(sonara::testing::read_file(fetch(hub, "model.bin", record, tmp.path())), "MODEL-BYTES");
      continue;
    }
    try {
      fetch(hub, "model.bin", record, tmp.path());
      ADD_FAILURE() << "accepted";
    } catch (const sonara::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("下载失败: ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
    // Neither an unreadable size nor a wrong one may leave a file at the target.
    EXPECT_FALSE(fs::exists(tmp.path() / "model.bin"));
  }
}

// A hub that echoes the access token into a busy or failing reply (whole, or
// where the client's 200-byte excerpt cuts it) or into its envelope's
// message: nothing of the token shows in the error's chain, for API calls
// and file downloads alike.
TEST_F(HubClientTest, ATokenEchoedByTheHubShowsNowhereInTheChain) {
  const std::string token = "ms-7d41c0a9-2be8-4f53-a1c6-93e0b57d28aa";
  sonara::testing::LoopServer echo([token](httplib::Server& s, sonara::testing::LoopServer&) {
    // The wanted status and way of echoing are the first two parts of the path. Used as the
    // endpoint's prefix, they reach this one handler for any API path the client appends.
    s.Get(R"(/(\d+)/(whole|cut|envelope)/.*)", [token](const httplib::Request& req, httplib::Response& res) {
      const std::string how = req.matches[2].str();
      // An envelope carries its failure in the JSON body, so its HTTP status is 200 whatever the
      // path says.
      res.status = how == "envelope" ? 200 : std::stoi(req.matches[1].str());
      if (how == "whole") res.set_content("session " + token + " is rate limited", "text/plain");
      // After 190 dots, a 200-byte excerpt ends 10 characters into the token, at "ms-7d41c0a".
      // Replacing only the complete token would miss that piece, so hiding has to happen before
      // the cut or also cover pieces.
      if (how == "cut") res.set_content(std::string(190, '.') + token, "text/plain");
      if (how == "envelope") {
        res.set_content(R"({"Code": 401, "Success": false, "Message": "token )" + token + R"( expired"})",
                        "application/json");
      }
    });
  });
  TempDir tmp;
  for (const char* way : {"/429/whole", "/500/whole", "/429/cut", "/500/cut", "/200/envelope"}) {
    for (const bool download : {false, true}) {
      // With status 200 the reply to a file request is the file itself, so there is no error to
      // examine.
      if (download && std::string(way) == "/200/envelope") continue;
      SCOPED_TRACE(std::string(way) + (download ? " download" : " listing"));
      HubApi api(echo.url() + way);
      const auto cookies = api.get_cookies(token);
      try {
        if (download) {
          auto [temp, cache] = create_temporary_directory_and_cache(tmp.path());
          // The record has no size or digest, so a failure here comes from the reply's status and
          // not from a mismatch.
          download_file(echo.url() + way + "/file", sonara::Json{{"Path", "m.bin"}}, temp, cache, {}, cookies, {},
                        &api);
        } else {
          api.get_valid_revision("team/repo", std::nullopt, cookies);
        }
        ADD_FAILURE() << "no error";
      } catch (const std::exception&) {
        const std::string chain = sonara::error_chain_text(std::current_exception());
        EXPECT_EQ(chain.rfind("下载失败: ", 0), 0u) << chain;
        // Slides an 8-character window over the token and looks for each piece in the chain. The
        // token has 39 characters, which makes 32 windows; the 10-character piece left by the cut
        // would be caught by three of them.
        for (size_t i = 0; i + 8 <= token.size(); ++i) {
          ASSERT_EQ(chain.find(token.substr(i, 8)), std::string::npos) << chain;
        }
      }
    }
  }
}

// The hub's redirect rules: API calls stay with the hub's origin, HTTPS at
// the same address included (a hub whose plain HTTP sends every request on
// to HTTPS), and are refused at another port; file downloads may be served
// from another host of the hub's, without the login cookie.
TEST_F(HubClientTest, ApiCallsKeepToTheHubAndItsHttpsWhileDownloadsMayMoveWithoutTheLogin) {
  TempDir tmp;
  // The handler below runs on the server's threads while the test body reads the list, so both
  // take this lock.
  std::mutex mu;
  std::vector<std::string> secure_cookies;  // the Cookie of each API call over TLS, guarded by mu
  // Only this server knows the tag v3. Getting "v3" back proves that the request arrived over TLS,
  // not at hub_, which has no tags.
  sonara::testing::TlsServer tls(tmp.path(), [&](httplib::SSLServer& s) {
    s.Get("/api/v1/models/team/repo/revisions", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      secure_cookies.push_back(req.get_header_value("Cookie"));
      res.set_content(R"({"Code": 200, "Success": true, "Data": {"RevisionMap": {"Branches": [{"Revision": "master"}],)"
                      R"( "Tags": [{"Revision": "v3"}]}}})",
                      "application/json");
    });
  });
  // The splitter's port is known only after `front` is running, because the splitter needs front's
  // port. The handler therefore reads it at request time, from another thread, and the value is
  // filled in before the first request.
  std::atomic<int> both_port{0};
  const std::string hub = hub_.url();
  // Three routes, three redirects: /away goes to hub_ at another port, /up to HTTPS at the same
  // host and port, /file to the real file on hub_. self.record() keeps each first request, so its
  // cookie can be checked later.
  sonara::testing::LoopServer front([&both_port, hub](httplib::Server& s, sonara::testing::LoopServer& self) {
    s.Get(R"(/away(/.*))", [&self, hub](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      res.set_redirect(hub + req.matches[1].str(), 302);
    });
    s.Get(R"(/up(/.*))", [&self, &both_port](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      res.set_redirect("https://127.0.0.1:" + std::to_string(both_port.load()) + req.matches[1].str(), 301);
    });
    s.Get("/file", [&self, hub](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      res.set_redirect(get_file_download_url("team/repo", "model.bin", "master", hub), 302);
    });
  });
  // Puts the plain and the TLS server behind a single port, so that the redirect to HTTPS changes
  // the scheme and nothing else.
  sonara::testing::SchemeSplitter both(front.port(), tls.port());
  both_port = both.port();
  const std::string plain = "http://127.0.0.1:" + std::to_string(both.port());
  // The TLS server's certificate is its own, so the client has to be given it to accept the
  // connection.
  auto http = std::make_shared<sonara::testing::TrustingHttpClient>(tls.cert());
  const auto cookies = HubApi(hub).get_cookies(std::string("tok-hub-0123456789"));

  EXPECT_EQ(HubApi(plain + "/up", http).get_valid_revision("team/repo", std::nullopt, cookies), "v3");
  {
    std::lock_guard<std::mutex> lock(mu);
    // Exactly one entry: the request came once over TLS, and the login went with it, since HTTPS
    // at the same address counts as the hub itself.
    EXPECT_EQ(secure_cookies, std::vector<std::string>{"m_session_id=tok-hub-0123456789"});
  }

  // Counted before the call, because record and listing requests may reach hub_ at other points of
  // the test.
  const size_t hub_requests = hub_.requests().size();
  try {
    HubApi(plain + "/away", http).get_valid_revision("team/repo", std::nullopt, cookies);
    ADD_FAILURE() << "followed to another port";
  } catch (const sonara::HttpError& e) {
    // Reads the HTTP error out of the current exception's chain, so the test sees the failure kind
    // and the text made from it as a caller would.
    const auto refused = sonara::find_http_error(std::current_exception());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->failure(), sonara::HttpFailure::kRedirect) << e.what();
    EXPECT_EQ(sonara::http_failure_text(*refused), "服务器把请求转到了另一个网站，已拒绝，请检查服务地址");
  }
  EXPECT_EQ(hub_.requests().size(), hub_requests) << "nothing reached the other port";

  HubApi api(plain, http);
  auto [temp, cache] = create_temporary_directory_and_cache(tmp.path() / "dl");
  // record_of() is an argument and so runs its listing before the download starts. The last
  // request hub_ has seen afterwards is the file's, which the check on the cookie relies on.
  const fs::path got = download_file(plain + "/file", record_of(hub_, "model.bin"), temp, cache, {}, cookies, {}, &api);
  EXPECT_EQ(sonara::testing::read_file(got), "MODEL-BYTES");
  // The login is sent on the first hop, to the configured hub, and dropped on the second, to
  // another port.
  EXPECT_EQ(front.requests().back().header("Cookie"), "m_session_id=tok-hub-0123456789");
  EXPECT_EQ(hub_.requests().back().headers.count("Cookie"), 0u) << "the login stays with the hub's own host";
}

// A listing can ask for what the file system refuses: the failure says so
// in one Chinese sentence with its cause, the library's own words
// ("filesystem error: ...") only in the chain, for the log.
TEST_F(HubClientTest, SnapshotThatTheFileSystemRefusesIsADownloadFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    const char* cause;
  } const cases[] = {
      {"file then a file below it", {"a", "a/b"}, "路径中有一部分是文件，不是文件夹"},
      {"name longer than the system allows", {std::string(5000, 'n')}, "文件名或路径过长"},
      {"folder name longer than the system allows", {"d/" + std::string(300, 'n') + "/x"}, "文件名或路径过长"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHub hub;
    for (const auto& p : c.paths) hub.add_file("team/repo", p, "x");
    HubApi api(hub.url());
    TempDir tmp;
    try {
      snapshot_download("team/repo", tmp.path() / "snap", {}, &api);
      ADD_FAILURE() << "accepted";
    } catch (const sonara::RuntimeError& e) {
      const std::string text = e.what();
      // The sentence must run prefix, cause, then an opening bracket with the details.
      EXPECT_EQ(text.rfind(std::string("下载失败: 文件操作失败：") + c.cause + "（", 0), 0u) << text;
      EXPECT_EQ(text.find("filesystem error"), std::string::npos) << text;
      // Holds for the 5000-character name too, so the message cannot quote a path in full.
      EXPECT_LT(text.size(), 400u) << text;
      EXPECT_NE(sonara::error_chain_text(std::current_exception()).find("filesystem error"), std::string::npos);
    }
  }
}

// The disk may refuse a snapshot's own records (.msc, .mv) once its files are
// in: that is the refusal a file met, said in its one sentence, no failure of
// the hub or the network. Here the disk takes no file over 64 bytes.
TEST_F(HubClientTest, RecordsTheDiskRefusesAreSaidAsTheDisksRefusal) {
  TestHub hub;
  hub.add_file("team/repo", "a", "x");
  HubApi api(hub.url());
  TempDir tmp;
  // Returns the lambda's text with "returned: " in front, which is why the expected outcome below
  // starts with it.
  const std::string outcome = sonara::testing::run_bounded(
      [&] {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit is refused (EFBIG), not fatal
        // Sets the soft and the hard limit. It covers the whole process that calls it, and an
        // unprivileged process cannot raise a hard limit again, so this must stay inside the
        // bounded run.
        const rlimit small{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The texts differ by exception type, so the comparison below fails if the refusal
        // surfaces as anything but a FileSystemError. That handler has to come first, ahead of the
        // general one.
        try {
          snapshot_download("team/repo", tmp.path() / "snap", {}, &api);
          return std::string("downloaded");
        } catch (const sonara::FileSystemError& e) {
          return std::string("file system: ") + e.what();
        } catch (const std::exception& e) {
          return std::string("other: ") + e.what();
        }
      },
      120);
  EXPECT_EQ(outcome, "returned: file system: 无法写入下载的文件（文件超出文件系统允许的大小），请检查磁盘空间和文件夹权限");
  // The one-byte file fits under the limit and stays, though the snapshot as a whole failed.
  EXPECT_EQ(sonara::testing::read_file(tmp.path() / "snap" / "a"), "x");
}

TEST_F(HubClientTest, RecordWithoutSizeOrDigestIsTakenAsServed) {
  // Without a listed size and digest there is nothing to compare with, and the download must still
  // succeed.
  hub_.set_listed_size("team/repo", "model.bin", std::nullopt);
  hub_.set_listed_sha256("team/repo", "model.bin", std::nullopt);
  TempDir tmp;
  EXPECT_EQ(sonara::testing::read_file(fetch(hub_, "model.bin", record_of(hub_, "model.bin"), tmp.path())),
            "MODEL-BYTES");
}

TEST_F(HubClientTest, SnapshotHonoursIgnorePatternsAndWritesMetadata) {
  hub_.add_file("team/repo", "README.md", "readme");
  hub_.add_file("team/repo", "sub/README.md", "nested readme");
  TempDir tmp;
  SnapshotOptions opts;
  // The first pattern drops the README.md at the top but not sub/README.md. The second matches no
  // file here, which is no error.
  opts.ignore_patterns = {"README.md", "configuration.json"};
  HubApi api(hub_.url());
  fs::path out = snapshot_download("team/repo", tmp.path() / "snap", opts, &api);
  EXPECT_EQ(out, tmp.path() / "snap");
  EXPECT_EQ(sonara::testing::read_file(out / "model.bin"), "MODEL-BYTES");
  EXPECT_EQ(sonara::testing::read_file(out / "sub/config.json"), "{}");
  EXPECT_FALSE(fs::exists(out / "README.md"));
  EXPECT_TRUE(fs::exists(out / "sub/README.md")) << "patterns match whole repository paths";
  // The revision actually used, with no line break after it: none was asked for and there are no
  // tags, hence "master".
  EXPECT_EQ(sonara::testing::read_file(out / ".mv"), "master");
  EXPECT_TRUE(fs::exists(out / ".msc"));
  // A finished snapshot removes the temporary folder, which download_file() on its own leaves
  // behind empty.
  EXPECT_FALSE(fs::exists(out / HUB_TEMPORARY_FOLDER_NAME));
}

TEST_F(HubClientTest, SnapshotWithAnEscapingPathWritesNothing) {
  // Comes after the good files in the listing, so a client that checked paths one at a time would
  // have fetched model.bin already.
  hub_.add_record("team/repo", sonara::Json{{"Name", "x"}, {"Path", "../outside.bin"}, {"Type", "blob"}, {"Size", 1}});
  TempDir tmp;
  HubApi api(hub_.url());
  EXPECT_THROW(snapshot_download("team/repo", tmp.path() / "snap", {}, &api), sonara::ValueError);
  // Not even the target folder exists: the paths are checked before anything is created on disk.
  EXPECT_FALSE(fs::exists(tmp.path() / "snap"));
  EXPECT_FALSE(fs::exists(tmp.path() / "outside.bin"));
  // One bad path refuses the whole snapshot before its first download.
  EXPECT_EQ(hub_.download_count("team/repo", "model.bin"), 0);
}

}  // namespace
}  // namespace voxmill
