/*
 * Runs the progress reporter and the repository downloader and compares what they report, write to
 * disk and throw with expectations spelled out in the tests. The reporter tests feed scripted
 * steps to a reporter on a fake clock, so throttling depends on explicit advances and not on real
 * time. The downloader tests build a manifest with distribution(), pass it to download() and talk
 * to a local test hub whose team/repo holds two files and one folder record. The fixture is built
 * anew for each test, so a test may add records to its hub freely; tests that need a faulty or
 * differently ordered repository start a hub of their own.
 */
#include "voxmill/models/hubfetch.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/testhub.h"
#include "support/testutil.h"

namespace voxmill {
namespace {

namespace fs = std::filesystem;
using sonara::Json;
using sonara::testing::TempDir;
using sonara::testing::TestHub;

// One call of the progress callback. The file name stays a Json value so that a null name can be
// recorded and compared as well as a string.
struct Report {
  int64_t current;
  int64_t target;
  Json filename;
  // Memberwise equality lets whole vectors of reports be compared, which checks their number and
  // order along with their values.
  bool operator==(const Report&) const = default;
};

// GoogleTest prints through this operator when a comparison fails. dump() keeps the quotes, so a
// null name and the string "null" look different.
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "(" << r.current << ", " << r.target << ", " << r.filename.dump() << ")";
}

// ---- The reporter ----

struct Step {
  enum Kind { kRegister, kUpdate, kFinish, kAdvance } kind;
  std::string name;
  int64_t n = 0;  // size, delta, or milliseconds to advance
};

// A script and the complete list of callback calls it must cause. A dropped update has no entry in
// want, so one report too many fails the case just as a missing one does.
struct ReporterCase {
  const char* name;
  std::optional<int64_t> target;
  std::vector<Step> steps;
  std::vector<Report> want;
};

TEST(DownloadProgressReporterTest, Table) {
  using S = Step;
  // In the first case the finishes add up to 600 + 500 = 1100, but the declared target holds the
  // report at 1000. In the throttling case dropped updates still count: the fourth update of 100
  // reports 400, not 100. The finish then lifts the 500 counted by that time to the registered
  // 1000.
  const std::vector<ReporterCase> cases = {
      {"declared size caps the sum",
       1000,
       {{S::kRegister, "a", 600}, {S::kRegister, "b", 500}, {S::kFinish, "a"}, {S::kFinish, "b"}},
       {{0, 1000, "a"}, {0, 1000, "b"}, {600, 1000, "a"}, {1000, 1000, "b"}}},
      {"no size: target grows with announced files",
       std::nullopt,
       {{S::kRegister, "a", 600}, {S::kRegister, "b", 500}},
       {{0, 600, "a"}, {0, 1100, "b"}}},
      {"zero or negative size counts as none", -5, {{S::kRegister, "a", 600}}, {{0, 600, "a"}}},
      {"unregistered update counts but adds no target",
       std::nullopt,
       {{S::kUpdate, "x", 300}},
       {{300, 0, "x"}}},
      {"updates 50 ms apart are throttled to one per 200 ms; register and finish always report",
       std::nullopt,
       {{S::kRegister, "a", 1000},
        {S::kAdvance, "", 50}, {S::kUpdate, "a", 100},   // 50 ms after the registration: dropped
        {S::kAdvance, "", 50}, {S::kUpdate, "a", 100},   // 100 ms: dropped
        {S::kAdvance, "", 50}, {S::kUpdate, "a", 100},   // 150 ms: dropped
        {S::kAdvance, "", 50}, {S::kUpdate, "a", 100},   // 200 ms: equal to the interval, reported
        {S::kAdvance, "", 50}, {S::kUpdate, "a", 100},   // 50 ms after that: dropped
        {S::kAdvance, "", 50}, {S::kFinish, "a"},        // forced, restarts the interval
        {S::kAdvance, "", 150}, {S::kUpdate, "b", 7}},   // 150 ms after the finish: dropped
       {{0, 1000, "a"}, {400, 1000, "a"}, {1000, 1000, "a"}}},
      {"negative sizes", std::nullopt,
       {{S::kRegister, "a", -10}, {S::kAdvance, "", 300}, {S::kUpdate, "a", -50}},
       {{0, 0, "a"}, {0, 0, "a"}}},
      {"re-registering replaces the size and keeps progress",
       std::nullopt,
       {{S::kRegister, "a", 100}, {S::kAdvance, "", 300}, {S::kUpdate, "a", 40}, {S::kRegister, "a", 300}},
       {{0, 100, "a"}, {40, 100, "a"}, {40, 300, "a"}}},
      {"finish lowers an over-count to the registered size",
       std::nullopt,
       {{S::kRegister, "a", 100}, {S::kRegister, "b", 100}, {S::kAdvance, "", 300}, {S::kUpdate, "a", 150},
        {S::kFinish, "a"}},
       {{0, 100, "a"}, {0, 200, "b"}, {150, 200, "a"}, {100, 200, "a"}}},
      {"finish of an unregistered name reports without change",
       std::nullopt,
       {{S::kAdvance, "", 300}, {S::kUpdate, "x", 30}, {S::kFinish, "x"}},
       {{30, 0, "x"}, {30, 0, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock and the recording vectors are declared before the reporter that refers to them, so
    // they outlive it. Each case starts with new ones, so neither time nor counts carry over.
    sonara::FakeClock clock;
    std::vector<Report> got;
    std::vector<size_t> payload_sizes;
    DownloadProgressReporter r(
        c.target,
        [&](int64_t cur, int64_t tgt, const Json& payload) {
          // The null default records a payload without the entry as a null name instead of
          // throwing inside the callback.
          got.push_back({cur, tgt, payload.value("filename", Json())});
          payload_sizes.push_back(payload.size());
        },
        0.2, clock);
    // Time moves only on kAdvance. Steps with no advance between them happen at the same instant,
    // where a register or finish still reports but an update falls inside the interval.
    for (const auto& s : c.steps) {
      switch (s.kind) {
        case Step::kRegister: r.register_file(s.name, s.n); break;
        case Step::kUpdate: r.update(s.name, s.n); break;
        case Step::kFinish: r.finish(s.name); break;
        case Step::kAdvance: clock.advance(std::chrono::milliseconds(s.n)); break;
      }
    }
    EXPECT_EQ(got, c.want);
    for (size_t n : payload_sizes) EXPECT_EQ(n, 1u) << "the payload holds only \"filename\"";
  }
}

TEST(DownloadProgressReporterTest, WithoutCallbackNothingIsReportedButSizesAreKept) {
  sonara::FakeClock clock;
  DownloadProgressReporter r(std::nullopt, nullptr, 0.2, clock);
  r.register_file("a", 100);
  r.update("a", 30);
  // The finish raises the 30 bytes counted so far to the registered 100, which is what
  // current_size() must return below.
  r.finish("a");
  EXPECT_EQ(r.last_emit_at(), 0.0);
  EXPECT_EQ(r.current_size(), 100);
  EXPECT_EQ(r.target_size(), 100);
}

TEST(DownloadProgressReporterTest, FirstUpdateReportsAndACallbackErrorLeavesTheClockAlone) {
  sonara::FakeClock clock;
  bool fail = true;
  int calls = 0;
  DownloadProgressReporter r(
      std::nullopt,
      [&](int64_t, int64_t, const Json&) {
        // Counted before the throw, so the failed call is included in the total of two expected
        // below.
        ++calls;
        if (fail) throw std::runtime_error("stop");
      },
      0.2, clock);
  EXPECT_THROW(r.update("a", 1), std::runtime_error);
  // The time of the last report is stored only once the callback has returned. After a throw it is
  // still the initial 0.0.
  EXPECT_EQ(r.last_emit_at(), 0.0);
  fail = false;
  r.update("a", 1);  // lock released, still reported: the failed report started no interval
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.last_emit_at(), clock.monotonic());
}

// ---- The downloader against the test hub ----

DistributionManifest distribution(const std::string& kind, std::optional<std::string> remote_path,
                                  std::optional<int64_t> size = std::nullopt) {
  // The manifest goes through from_dict(), so the tests use parsed data as real callers do. The
  // revision is null on purpose: the request is later expected to ask for "master".
  Json d = {{"id", "d"},
            {"engine", "e"},
            {"source", {{"provider", "modelscope"}, {"repo_id", "team/repo"}, {"revision", nullptr}}},
            {"artifact", {{"kind", kind}}},
            {"runtime", {{"entry_relpath", "."}}}};
  // Optional entries are added only when given, so leaving one out tests an absent key and not a
  // null value.
  if (remote_path) d["source"]["remote_path"] = *remote_path;
  if (size) d["artifact"]["size"] = *size;
  return DistributionManifest::from_dict(d);
}

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings from the developer's environment could send the requests for the local hub
    // elsewhere.
    sonara::testing::clear_proxy_env();
    hub_.add_file("team/repo", "model.bin", std::string(5000, 'm'));
    // A folder record without content of its own. It lets a test ask for a path that exists in the
    // listing but is no file.
    hub_.add_tree("team/repo", "sub");
    hub_.add_file("team/repo", "sub/tokens.txt", "a b c");
    api_ = std::make_shared<HubApi>(hub_.url());
  }
  TestHub hub_;
  std::shared_ptr<HubApi> api_;
  TempDir tmp_;
  // Members are constructed before SetUp() runs, so the HubApi is created with the token variable
  // already unset.
  sonara::testing::ScopedEnv token_{HUB_TOKEN_ENV, std::nullopt};
};

TEST_F(DownloaderTest, SingleFileIsFetchedWithTheFixedHeadersAndReported) {
  // Both kinds fetch one file and give the same result here: the downloader does not unpack an
  // archive, so plain text will do as its content.
  for (const char* kind : {"file", "archive"}) {
    SCOPED_TRACE(kind);
    sonara::FakeClock clock;  // never moves: byte updates are throttled away
    ModelScopeDownloader dl(api_, clock);
    std::vector<Report> got;
    fs::path dir = tmp_.path() / kind;
    fs::path out = dl.download(distribution(kind, "sub/tokens.txt"), dir, [&](int64_t c, int64_t t, const Json& p) {
      got.push_back({c, t, p["filename"]});
    });
    // The folder part of the remote path is kept below the download folder.
    EXPECT_EQ(out, dir / "sub/tokens.txt");
    EXPECT_EQ(sonara::testing::read_file(out), "a b c");
    EXPECT_EQ(got, (std::vector<Report>{{0, 5, "sub/tokens.txt"}, {5, 5, "sub/tokens.txt"}}));
    auto reqs = hub_.requests();
    // The listing is asked for first, so the last request is the one for the file itself.
    const auto& last = reqs.back();
    EXPECT_EQ(last.param("FilePath"), "sub/tokens.txt");
    EXPECT_EQ(last.param("Revision"), "master");
    EXPECT_EQ(last.headers.at("snapshot-identifier"), "voxmill-file-download");
    // rfind with position 0 is a test for a prefix; what follows the slash is left open.
    EXPECT_EQ(last.headers.at("user-agent").rfind("voxmill/", 0), 0u);
  }
}

TEST_F(DownloaderTest, RemotePathMatchingOnlyAFolderOrNothingIsNotFound) {
  for (std::optional<std::string> remote : {std::optional<std::string>("sub"), std::optional<std::string>("nope.bin"),
                                            std::optional<std::string>()}) {
    SCOPED_TRACE(remote.value_or("<none>"));
    ModelScopeDownloader dl(api_);
    try {
      dl.download(distribution("file", remote), tmp_.path() / "x");
      // ADD_FAILURE records the failure and lets the loop go on to the other paths.
      ADD_FAILURE();
    } catch (const ModelScopeDownloadError& e) {
      EXPECT_EQ(std::string(e.what()),
                "未在远端仓库 `team/repo` 中找到文件 `" + remote.value_or("") + "`。");
      EXPECT_EQ(e.kind(), sonara::ErrorKind::kRuntime);
      // Rethrowing a null exception_ptr is undefined, so the test must stop here if there is no
      // cause.
      ASSERT_TRUE(e.cause());
      EXPECT_THROW(std::rethrow_exception(e.cause()), sonara::FileNotFoundError);
    }
  }
}

TEST_F(DownloaderTest, FirstOfTwoRecordsWithTheSamePathIsUsed) {
  // The listed size of 1 contradicts the 5000 bytes served. Using this record therefore fails the
  // size check, which shows which of the two records was taken.
  Json dup = {{"Name", "model.bin"}, {"Path", "model.bin"}, {"Type", "blob"}, {"Size", 1}};
  hub_.add_record("team/repo", dup);  // after the true record
  ModelScopeDownloader dl(api_);
  EXPECT_NO_THROW(dl.download(distribution("file", "model.bin"), tmp_.path() / "ok"));

  TestHub other;
  other.add_file("team/repo", "model.bin", std::string(5000, 'm'));
  other.add_record("team/repo", dup, true);  // a wrong record first
  ModelScopeDownloader dl2(std::make_shared<HubApi>(other.url()));
  EXPECT_THROW(dl2.download(distribution("file", "model.bin"), tmp_.path() / "bad"), ModelScopeDownloadError);
}

TEST_F(DownloaderTest, SnapshotLeavesOutIgnoredFilesAndTopLevelMetadata) {
  hub_.add_file("team/repo", "README.md", "r");
  hub_.add_file("team/repo", "configuration.json", "{}");
  // The text is 21 bytes long, which takes the total from 5005 to 5026 in the last reports.
  hub_.add_file("team/repo", "sub/.msc", "nested metadata stays");
  sonara::FakeClock clock;
  ModelScopeDownloader dl(api_, clock);
  std::vector<Report> got;
  fs::path out = dl.download(distribution("snapshot", std::nullopt), tmp_.path() / "snap",
                             [&](int64_t c, int64_t t, const Json& p) { got.push_back({c, t, p["filename"]}); });
  EXPECT_EQ(out, tmp_.path() / "snap");
  EXPECT_TRUE(fs::exists(out / "model.bin"));
  EXPECT_TRUE(fs::exists(out / "sub/tokens.txt"));
  EXPECT_TRUE(fs::exists(out / "sub/.msc"));
  for (const char* gone : {"README.md", "configuration.json", ".msc", ".mv"}) EXPECT_FALSE(fs::exists(out / gone)) << gone;
  // Each file: one forced report when announced, one when done; the target grows as files are announced.
  EXPECT_EQ(got, (std::vector<Report>{{0, 5000, "model.bin"},
                                      {5000, 5000, "model.bin"},
                                      {5000, 5005, "sub/tokens.txt"},
                                      {5005, 5005, "sub/tokens.txt"},
                                      {5005, 5026, "sub/.msc"},
                                      {5026, 5026, "sub/.msc"}}));
}

TEST_F(DownloaderTest, EveryDownloadFailureBecomesADownloadErrorWithItsCause) {
  struct Case {
    const char* name;
    // Runs after model.bin was added, so it can break a file that is already there.
    std::function<void(TestHub&)> setup;
    bool throwing_callback;
    const char* want;
  };
  // The faults cover each stage: the listing, the file request, the body, the size check (4999
  // listed, 5000 served) and the caller's own callback.
  const std::vector<Case> cases = {
      {"hub 500", [](TestHub& h) { h.fail_file("team/repo", "model.bin", 500); }, false, "HTTP 500"},
      {"truncated body", [](TestHub& h) { h.truncate_file("team/repo", "model.bin", 100); }, false, "下载失败: "},
      {"listing 500", [](TestHub& h) { h.fail_listing("team/repo", 500); }, false, "HTTP 500"},
      {"wrong listed size", [](TestHub& h) { h.set_listed_size("team/repo", "model.bin", 4999); }, false,
       "大小不匹配"},
      {"callback raises", [](TestHub&) {}, true, "callback says no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHub hub;
    hub.add_file("team/repo", "model.bin", std::string(5000, 'm'));
    c.setup(hub);
    ModelScopeDownloader dl(std::make_shared<HubApi>(hub.url()));
    DownloadProgressCallback cb;
    // In the other cases cb stays an empty function, so those downloads run without a callback.
    if (c.throwing_callback) cb = [](int64_t, int64_t, const Json&) { throw sonara::ValueError("callback says no"); };
    try {
      dl.download(distribution("file", "model.bin"), tmp_.path() / c.name, cb);
      ADD_FAILURE();
    } catch (const ModelScopeDownloadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
      ASSERT_TRUE(e.cause());
      EXPECT_EQ(sonara::error_text(e.cause()), e.what()) << "the text is the replaced error's, nothing added";
    }
    // A failed download must leave nothing under the final name, where a later reader would take
    // it for a complete file.
    EXPECT_FALSE(fs::exists(tmp_.path() / c.name / "model.bin"));
  }
}

// A download folder the disk refuses is a local failure: the file system's
// error as it is, never taken for a failed download.
TEST_F(DownloaderTest, ADownloadFolderTheDiskRefusesIsNoDownloadFailure) {
  // A regular file in the place of a parent folder makes creating the folder below it fail. The
  // second case relies on the limit of 255 bytes for one path component that is usual on file
  // systems.
  sonara::testing::write_file(tmp_.path() / "file", "x");
  const struct {
    const char* name;
    fs::path dir;
  } cases[] = {
      {"below a file", tmp_.path() / "file" / "download"},
      {"name too long", tmp_.path() / std::string(300, 'n') / "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelScopeDownloader dl(api_);
    try {
      dl.download(distribution("file", "model.bin"), c.dir);
      ADD_FAILURE();
    } catch (const ModelScopeDownloadError& e) {
      ADD_FAILURE() << "taken for a download failure: " << e.what();
    } catch (const fs::filesystem_error& e) {
      // The error names the folder the caller asked for, not the parent that caused the refusal.
      EXPECT_EQ(e.path1(), c.dir);
    }
  }
  // The folder is created before the listing is requested, so a local failure costs no network
  // traffic.
  EXPECT_EQ(hub_.requests().size(), 0u) << "nothing is asked of the hub";
}

TEST_F(DownloaderTest, ExistingDownloadFolderIsAccepted) {
  fs::create_directories(tmp_.path() / "dl");
  ModelScopeDownloader dl(api_);
  EXPECT_TRUE(fs::exists(dl.download(distribution("file", "model.bin"), tmp_.path() / "dl")));
}

}  // namespace
}  // namespace voxmill
