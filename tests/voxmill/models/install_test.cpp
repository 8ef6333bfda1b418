// Installs against the test hub: event sequences, checks, failures, staging.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "common/errors.h"
#include "common/sha256.h"
#include "support/testhub.h"
#include "support/testutil.h"
#include "voxmill/voxmill.h"

namespace voxmill {
namespace {

namespace fs = std::filesystem;
using sonara::Json;
using sonara::testing::ScopedEnv;
using sonara::testing::TempDir;
using sonara::testing::TestHub;
using sonara::testing::read_file;
using sonara::testing::write_file;

// The length of 1000 is the number seen in the expected events and in the declared size of file-d.
// Changing it means changing those too.
const std::string kWeights(1000, 'w');

// The remote path, size, digest and required files are Json values so that a caller can pass
// nullptr for something the manifest does not declare.
Json dist(const std::string& id, const std::string& kind, const std::string& repo, Json remote, Json size, Json sha,
          const std::string& target, const std::string& entry, Json required, bool strip = false,
          const std::string& provider = "modelscope") {
  return Json{{"id", id},
              {"engine", "e"},
              {"source", {{"provider", provider}, {"repo_id", repo}, {"revision", nullptr}, {"remote_path", remote}}},
              {"artifact", {{"kind", kind}, {"size", size}, {"sha256", sha}}},
              {"install", {{"target_relpath", target}, {"strip_top_level", strip}}},
              {"runtime", {{"entry_relpath", entry}, {"required_files", required}}}};
}

// Each distribution stands for one way through the installer. file-d must stay first because the
// failure cases edit distributions[0], and it is the only one that declares a size and a digest.
Json demo_manifest() {
  Json dists = Json::array();
  dists.push_back(dist("file-d", "file", "team/file", "m.bin", 1000, sonara::sha256_hex(kWeights), "payload/m.bin",
                       "payload/m.bin", {"payload/m.bin"}));
  // With the top folder stripped and "payload" as the target, top/a.txt from the zip ends up as
  // payload/a.txt.
  dists.push_back(dist("zip-d", "archive", "team/zip", "pack.zip", nullptr, nullptr, "payload", "payload",
                       {"payload/a.txt", "payload/sub/b.txt"}, true));
  dists.push_back(dist("snap-d", "snapshot", "team/snap", nullptr, nullptr, nullptr, "payload", "payload",
                       {"payload/model.bin", "payload/sub/tokens.txt"}));
  dists.push_back(dist("nosize-d", "file", "team/file", "m.bin", nullptr, nullptr, "payload/m.bin", "payload/m.bin",
                       {"payload/m.bin"}));
  // Differs from the working single-file entries by its provider, which the installer must refuse.
  dists.push_back(dist("hf-d", "file", "team/file", "m.bin", nullptr, nullptr, "m.bin", "m.bin", Json::array(), false,
                       "huggingface"));
  return Json{{"model_id", "demo"}, {"kind", "asr"}, {"default_distribution", "file-d"}, {"distributions", dists}};
}

// A zip of top/a.txt and top/sub/b.txt, built in memory with libzip.
std::string zip_bytes(const fs::path& scratch);

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sonara::testing::clear_proxy_env();
    // The catalog is a real file that is read when an install starts, so a test can overwrite it
    // to change what the next install sees.
    write_file(tmp_ / "catalog/demo.json", demo_manifest().dump(2));
    hub_.add_file("team/file", "m.bin", kWeights);
    // The archive also remains on disk as scratch.zip, where the zip test later reads its size.
    hub_.add_file("team/zip", "pack.zip", zip_bytes(tmp_ / "scratch.zip"));
    hub_.add_file("team/snap", "model.bin", std::string(5000, 'm'));
    hub_.add_file("team/snap", "sub/tokens.txt", "a b c");
    hub_.add_file("team/snap", "README.md", "ignored");
    // The root is only named here, not created. The installer has to make it, and one test checks
    // that early errors do not.
    root_ = tmp_ / "models";
  }

  // Every call makes a new HubApi for the same hub. Pass record = false for installs that run
  // beside the test's own thread or in a child process: events_ is a plain vector with no lock.
  InstallOptions options(const std::string& distribution, bool record = true) {
    InstallOptions o;
    o.distribution = distribution;
    o.models_root = root_;
    o.catalog_dir = tmp_ / "catalog";
    o.hub = std::make_shared<HubApi>(hub_.url());
    o.clock = &clock_;  // never moves: byte updates between announcements are throttled away
    if (record) o.progress_callback = [this](const std::string& s, const ProgressPayload& p) { record_event(s, p); };
    return o;
  }

  void record_event(const std::string& status, const ProgressPayload& p) {
    // A payload is either a pair of numbers or a map. progress_pair() gives null for a map, and
    // only then is progress_map() dereferenced.
    if (const auto* pair = progress_pair(p)) {
      events_.push_back(status + " " + std::to_string(pair->first) + "/" + std::to_string(pair->second));
    } else {
      events_.push_back(status + " " + progress_map(p)->dump());
    }
  }

  // Entries of the models root other than model folders: staging left behind.
  std::vector<std::string> staging_left() const {
    std::vector<std::string> out;
    std::error_code ec;
    // A root that was never created has no staging, and iterating over it would throw.
    if (!fs::exists(root_, ec)) return out;
    for (const auto& e : fs::directory_iterator(root_)) {
      const std::string name = e.path().filename().string();
      if (name == ".install-staging.lock") continue;  // the installs' lock, not staging
      if (name.find('-') != std::string::npos) out.push_back(name);
    }
    return out;
  }

  // The text is compared with dump() output character by character, so the order of the keys and
  // the absence of spaces are part of what is checked.
  static std::string ids(const std::string& d) { return R"({"model_id":"demo","distribution_id":")" + d + R"("})"; }
  // filename_json is inserted as it is, so the caller passes finished JSON: null without quotes,
  // or a name with its quotes included.
  static std::string detail(int64_t cur, int64_t tgt, const std::string& d, const std::string& filename_json) {
    return "downloading_detail {\"current_size\":" + std::to_string(cur) + ",\"target_size\":" + std::to_string(tgt) +
           R"(,"model_id":"demo","distribution_id":")" + d + "\",\"filename\":" + filename_json + "}";
  }
  // One report reaches the callback as two events, first the pair of numbers and then the detail
  // map with the same numbers.
  static std::vector<std::string> pair(int64_t cur, int64_t tgt, const std::string& d, const std::string& fn) {
    return {"downloading " + std::to_string(cur) + "/" + std::to_string(tgt), detail(cur, tgt, d, fn)};
  }
  // Joins the groups into one flat list that can be compared with events_ directly.
  static std::vector<std::string> seq(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  TempDir tmp_;
  TestHub hub_;
  fs::path root_;
  sonara::FakeClock clock_;
  std::vector<std::string> events_;
  ScopedEnv token_{HUB_TOKEN_ENV, std::nullopt};
};

}  // namespace
}  // namespace voxmill

#include <zip.h>

namespace voxmill {
namespace {

// SetUp() calls this through the declaration further up. The names hold slashes, so the files lie
// below top/ although no folder entries are added.
std::string zip_bytes(const fs::path& scratch) {
  int err = 0;
  zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (auto [name, bytes] : std::vector<std::pair<std::string, std::string>>{{"top/a.txt", "A"}, {"top/sub/b.txt", "B"}}) {
    // libzip reads the buffer only when the archive is closed, after the loop's strings are gone.
    // It therefore gets a copy from strdup, and the final 1 makes libzip free it. The length comes
    // from the string, so the copy's terminating zero is not stored.
    zip_source_t* src = zip_source_buffer(z, strdup(bytes.c_str()), bytes.size(), 1);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  // Closing is what writes the archive to disk; reading the file before this would not give its
  // content.
  zip_close(z);
  return read_file(scratch);
}

TEST_F(InstallTest, SingleFileInstallSendsTheExactEventsAndLaysOutTheFolder) {
  fs::path entry = install_model("demo", options("file-d"));
  // The installer returns resolved paths, and a temporary folder may be reached through a symbolic
  // link. The root must exist for canonical(), so this comes after the install.
  const fs::path dir = fs::canonical(root_) / "demo/file-d";
  EXPECT_EQ(entry, dir / "payload/m.bin");
  EXPECT_EQ(read_file(entry), kWeights);
  // The pair with a null name is sent before the downloader has named a file. The complete pair
  // appears twice because the downloader reports the end of the file and the installer reports
  // again after its checks.
  EXPECT_EQ(events_, seq({{"resolving " + ids("file-d"), "downloading_started " + ids("file-d")},
                          pair(0, 1000, "file-d", "null"),
                          pair(0, 1000, "file-d", "\"m.bin\""),      // announced
                          pair(1000, 1000, "file-d", "\"m.bin\""),   // done
                          pair(1000, 1000, "file-d", "\"m.bin\""),   // verified
                          {"finished " + ids("file-d")}}));
  // The stored manifest is the parsed one written out again, not a copy of the catalog file's
  // text.
  EXPECT_EQ(read_file(dir / MANIFEST_FILENAME), ModelManifest::from_dict(demo_manifest()).to_json());
  EXPECT_EQ(read_file(dir / STATE_FILENAME),
            "{\n  \"model_id\": \"demo\",\n  \"distribution_id\": \"file-d\",\n  \"installed_at\": \"" +
                sonara::utc_iso(clock_.now()) + "\"\n}");
  EXPECT_EQ(load_installed_model(dir).entry_path, entry);
  EXPECT_TRUE(staging_left().empty());
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(dir)) top.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(top.begin(), top.end());
  // Nothing from the download itself may remain beside the payload and the two metadata files.
  EXPECT_EQ(top, (std::vector<std::string>{"install_state.json", "payload", "voxmill_model.json"}));
}

TEST_F(InstallTest, ZipInstallStripsTheTopFolder) {
  fs::path entry = install_model("demo", options("zip-d"));
  EXPECT_EQ(read_file(entry / "a.txt"), "A");
  EXPECT_EQ(read_file(entry / "sub/b.txt"), "B");
  EXPECT_FALSE(fs::exists(entry / "top"));
  // The size of the archive depends on how libzip packs it, so it is read from the file and not
  // written into the test.
  const int64_t zsize = static_cast<int64_t>(read_file(tmp_ / "scratch.zip").size());
  EXPECT_EQ(events_, seq({{"resolving " + ids("zip-d"), "downloading_started " + ids("zip-d")},
                          pair(0, 0, "zip-d", "null"),
                          pair(0, zsize, "zip-d", "\"pack.zip\""),
                          pair(zsize, zsize, "zip-d", "\"pack.zip\""),
                          pair(zsize, zsize, "zip-d", "\"pack.zip\""),  // no declared size: the size on disk
                          {"finished " + ids("zip-d")}}));
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(InstallTest, SnapshotInstallReportsEveryFileAndTheSizeOnDisk) {
  fs::path entry = install_model("demo", options("snap-d"));
  EXPECT_EQ(read_file(entry / "model.bin"), std::string(5000, 'm'));
  EXPECT_EQ(read_file(entry / "sub/tokens.txt"), "a b c");
  for (const char* gone : {"README.md", ".msc", ".mv"}) EXPECT_FALSE(fs::exists(entry / gone)) << gone;
  // With no declared size the target starts at 0 and grows to 5000 and then 5005 as files are
  // announced. The last pair gives the 5005 bytes on disk and keeps the name of the file reported
  // last.
  EXPECT_EQ(events_, seq({{"resolving " + ids("snap-d"), "downloading_started " + ids("snap-d")},
                          pair(0, 0, "snap-d", "null"),
                          pair(0, 5000, "snap-d", "\"model.bin\""),
                          pair(5000, 5000, "snap-d", "\"model.bin\""),
                          pair(5000, 5005, "snap-d", "\"sub/tokens.txt\""),
                          pair(5005, 5005, "snap-d", "\"sub/tokens.txt\""),
                          pair(5005, 5005, "snap-d", "\"sub/tokens.txt\""),
                          {"finished " + ids("snap-d")}}));
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(InstallTest, DownloaderReportsAreForwardedNormalised) {
  // One call the replacement downloader makes, passed to the installer's report function as it
  // stands, odd values included.
  struct Report {
    int64_t cur;
    int64_t tgt;
    Json payload;
  };
  struct Case {
    const char* name;
    std::string distribution;
    std::vector<Report> reports;
    std::vector<std::string> want_middle;  // the pairs between the first and the last
    std::vector<std::string> want_last;
  };
  // With 1000 declared, a current of 1200 is cut to 1000. With nothing declared, -5 and -7 become
  // 0 and 0 while 3000 of 0 passes as it is. A null name goes out as null in its own report but
  // does not erase the earlier one, so the last pair still names "F" or "G".
  const std::vector<Case> cases = {
      {"declared 1000, a file name, then an over-count without a name",
       "file-d",
       {{400, 1000, {{"filename", "F"}}}, {1200, 1000, {{"filename", nullptr}}}},
       seq({pair(400, 1000, "file-d", "\"F\""), pair(1000, 1000, "file-d", "null")}),
       pair(1000, 1000, "file-d", "\"F\"")},
      {"no declared size: negatives become 0, currents pass unclamped, the last pair is the size on disk",
       "nosize-d",
       {{-5, -7, {{"filename", "G"}}}, {3000, 0, {{"filename", nullptr}}}},
       seq({pair(0, 0, "nosize-d", "\"G\""), pair(3000, 0, "nosize-d", "null")}),
       pair(1000, 1000, "nosize-d", "\"G\"")},
      {"a report without a file name entry: the detail still names the file, as null",
       "file-d",
       {{500, 1000, Json::object()}},
       pair(500, 1000, "file-d", "null"),
       pair(1000, 1000, "file-d", "null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    InstallOptions o = options(c.distribution);
    o.force = true;  // a case may reuse a distribution an earlier case installed
    // Takes the place of the hub download. It sends the scripted reports, then writes 1000 bytes
    // whatever those reports claimed, so the last pair can be seen to come from the installer and
    // not from them.
    o.download = [&](const DistributionManifest&, const fs::path& dir,
                     const std::function<void(int64_t, int64_t, const Json&)>& report) {
      for (const auto& r : c.reports) report(r.cur, r.tgt, r.payload);
      write_file(dir / "m.bin", kWeights);
      return dir / "m.bin";
    };
    EXPECT_EQ(read_file(install_model("demo", o)), kWeights);
    // The first pair is 0 of the declared size, or 0 of 0 when none is declared.
    EXPECT_EQ(events_, seq({{"resolving " + ids(c.distribution), "downloading_started " + ids(c.distribution)},
                            pair(0, c.distribution == "file-d" ? 1000 : 0, c.distribution, "null"),
                            c.want_middle,
                            c.want_last,
                            {"finished " + ids(c.distribution)}}));
    EXPECT_TRUE(staging_left().empty());
  }
}

TEST_F(InstallTest, OtherProviderSendsOnlyResolving) {
  try {
    install_model("demo", options("hf-d"));
    FAIL();
  } catch (const sonara::ValueError& e) {
    EXPECT_STREQ(e.what(), "当前仅支持 modelscope 下载。");
  }
  // The provider is checked after "resolving" is sent but before "downloading_started", so exactly
  // one event is seen.
  EXPECT_EQ(events_, (std::vector<std::string>{"resolving " + ids("hf-d")}));
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(InstallTest, CallbackRaisingOnResolvingStopsEverything) {
  InstallOptions o = options("file-d");
  // The caller's exception must come out of install_model() as it is. "resolving" comes before any
  // request for the file, which is why the download count below is 0.
  o.progress_callback = [](const std::string& s, const ProgressPayload&) {
    if (s == "resolving") throw sonara::RuntimeError("cancelled by the caller");
  };
  EXPECT_THROW(install_model("demo", o), sonara::RuntimeError);
  EXPECT_FALSE(fs::exists(root_ / "demo"));
  EXPECT_TRUE(staging_left().empty());
  EXPECT_EQ(hub_.download_count("team/file", "m.bin"), 0);
}

TEST_F(InstallTest, ChecksAndHubFailuresInstallNothing) {
  struct Case {
    const char* name;
    // Edits the manifest and the case's own hub. Both changes must be made before the catalog is
    // written and the install starts.
    std::function<void(Json&, TestHub&)> setup;
    sonara::ErrorKind kind;
    std::string message_start;
  };
  // A mismatch with what the manifest declares is a value error raised by the installer's checks.
  // Failures of the hub, a missing file and a wrong listing are runtime errors that come from the
  // downloader.
  const std::vector<Case> cases = {
      {"declared size differs",
       [](Json& m, TestHub&) { m["distributions"][0]["artifact"]["size"] = 999; },
       sonara::ErrorKind::kValue, "下载产物大小不匹配: 期望 999, 实际 1000"},
      {"declared digest differs",
       [](Json& m, TestHub&) { m["distributions"][0]["artifact"]["sha256"] = std::string(64, 'f'); },
       sonara::ErrorKind::kValue, "下载产物 SHA256 不匹配: 期望 " + std::string(64, 'f')},
      {"hub 500", [](Json&, TestHub& h) { h.fail_file("team/file", "m.bin", 500); }, sonara::ErrorKind::kRuntime,
       "下载失败: HTTP 500"},
      {"truncated body", [](Json&, TestHub& h) { h.truncate_file("team/file", "m.bin", 10); },
       sonara::ErrorKind::kRuntime, "下载失败: "},
      {"file not in the repository",
       [](Json& m, TestHub&) { m["distributions"][0]["source"]["remote_path"] = "absent.bin"; },
       sonara::ErrorKind::kRuntime, "未在远端仓库 `team/file` 中找到文件 `absent.bin`。"},
      {"listing lies about the size, nothing declared",
       [](Json& m, TestHub& h) {
         // The declared size and digest are removed so that only the listing's 2000 stands against
         // the 1000 bytes served. The downloader has to notice this by itself.
         m["distributions"][0]["artifact"]["size"] = nullptr;
         m["distributions"][0]["artifact"]["sha256"] = nullptr;
         h.set_listed_size("team/file", "m.bin", 2000);
       },
       sonara::ErrorKind::kRuntime, "下载失败: 文件 `m.bin` 大小不匹配"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHub hub;
    hub.add_file("team/file", "m.bin", kWeights);
    Json m = demo_manifest();
    c.setup(m, hub);
    write_file(tmp_ / "catalog/demo.json", m.dump(2));
    events_.clear();
    InstallOptions o = options("file-d");
    // Replaces the fixture's hub, which has no fault, with the one this case has prepared.
    o.hub = std::make_shared<HubApi>(hub.url());
    try {
      install_model("demo", o);
      ADD_FAILURE();
    } catch (const sonara::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // Only the start of the message is compared, because some of the messages go on with details
      // the case does not spell out.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "finished " + ids("file-d")), 0);
    // A complete pair comes at most from the hub client's own end of file;
    // the installer's last pair, sent after the checks, never comes.
    EXPECT_LE(std::count_if(events_.begin(), events_.end(),
                            [](const std::string& e) {
                              // The space after the word keeps "downloading_detail" events out,
                              // and the prefix is 12 characters long. "downloading 1000/1000"
                              // leaves "1000/1000", whose halves are equal, so it counts as
                              // complete; "0/0" does not.
                              if (e.rfind("downloading ", 0) != 0) return false;
                              const std::string nums = e.substr(12);
                              const size_t slash = nums.find('/');
                              return nums.substr(0, slash) == nums.substr(slash + 1) && nums.substr(0, slash) != "0";
                            }),
              1)
        << "no last pair after a failed check";
    EXPECT_FALSE(fs::exists(root_ / "demo/file-d"));
    EXPECT_TRUE(staging_left().empty());
  }
}

// An install killed mid-way (SIGKILL: no destructor runs) leaves its staging
// folder. The next install clears it when no other install is under way, and
// never touches the folder of an install that is.
TEST_F(InstallTest, StagingOfKilledInstallsIsClearedAndALiveOneIsKept) {
  // Left by an earlier killed install, and look-alikes that are no stale
  // staging: other content, an old installation set aside, a file, empty
  // folders of the user's whose names end like a staging folder's, a mark
  // that is no file, and unmarked staging left by an earlier version.
  const std::string mark = ".voxmill-staging";
  // The one folder here that qualifies as stale: it has a mark that is a regular file and holds
  // nothing else but a download folder. Each folder made below misses at least one of these
  // conditions.
  write_file(root_ / "demo-zip-d-Old111" / "download" / "pack.zip.part", "partial");
  write_file(root_ / "demo-zip-d-Old111" / mark, "");
  write_file(root_ / "notes-abc123" / "mine.txt", "keep");
  write_file(root_ / "notes-abc123" / mark, "");
  // "previous" holds an installation that was set aside, which may be the only copy left. A mark
  // beside it must not be enough to have it deleted.
  write_file(root_ / "demo-snap-d-Q1w2e3" / "previous" / MANIFEST_FILENAME, "{}");
  write_file(root_ / "demo-snap-d-Q1w2e3" / mark, "");
  write_file(root_ / "demo-file-d-zzzzzz", "a file");
  fs::create_directories(root_ / "whisper-medium");
  fs::create_directories(root_ / "my-notes-abc123");
  fs::create_directories(root_ / "demo-file-d-Dir999" / mark);
  write_file(root_ / "demo-zip-d-Old222" / "download" / "pack.zip.part", "partial");
  // Listed in the order std::sort gives, upper case before lower case, because the last comparison
  // sorts only the other side.
  const std::vector<std::string> look_alikes = {"demo-file-d-Dir999", "demo-file-d-zzzzzz", "demo-snap-d-Q1w2e3",
                                                "demo-zip-d-Old222",  "my-notes-abc123",    "notes-abc123",
                                                "whisper-medium"};

  // A live install: its download waits until released. Being alone when it
  // starts, it clears the earlier folder.
  std::promise<void> downloading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  InstallOptions slow = options("file-d", false);
  slow.download = [&](const DistributionManifest&, const fs::path& dir,
                      const std::function<void(int64_t, int64_t, const Json&)>&) -> fs::path {
    fs::create_directories(dir);
    write_file(dir / "m.bin", kWeights);
    // Signals after the file is written, so the test goes on only when the live install has its
    // staging folder on disk and is still inside its download.
    downloading.set_value();
    released.wait();
    return dir / "m.bin";
  };
  // The future returned by std::async blocks in its destructor until the install has ended, which
  // is why a forgotten release would hang the test.
  std::future<fs::path> live = std::async(std::launch::async, [&] { return install_model("demo", slow); });
  // A failed assertion below must not leave the live install waiting for ever.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    // Setting a promise twice throws, so the flag makes the explicit call and the later one from
    // the destructor work together.
    void now() {
      if (!done) p.set_value();
      done = true;
    }
    // The releaser is declared after the live future, so it is destroyed first and the future's
    // destructor then finds an install that can finish.
    ~Release() { now(); }
  } releaser{release};
  downloading.get_future().wait();
  std::vector<std::string> during = staging_left();
  // Seven look-alikes and the live install's folder make eight. A ninth would mean that the
  // earlier killed install's folder had survived.
  ASSERT_EQ(during.size(), look_alikes.size() + 1);
  EXPECT_EQ(std::find(during.begin(), during.end(), "demo-zip-d-Old111"), during.end());
  std::string live_dir;
  for (const auto& d : during) {
    // The end of the live folder's name is not known in advance, so it is found as the one entry
    // that is not a look-alike.
    if (std::find(look_alikes.begin(), look_alikes.end(), d) == look_alikes.end()) live_dir = d;
  }
  ASSERT_EQ(live_dir.rfind("demo-file-d-", 0), 0u) << live_dir;

  // Meanwhile a child process dies by SIGKILL in the middle of its download.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child installs another distribution than the live install, so it does not have to wait
    // for the live one and reaches its own download.
    InstallOptions o = options("zip-d", false);
    o.download = [](const DistributionManifest&, const fs::path& dir,
                    const std::function<void(int64_t, int64_t, const Json&)>&) -> fs::path {
      fs::create_directories(dir);
      // The stream is a temporary that closes at the end of the statement, so the partial file is
      // written before the signal ends the process.
      std::ofstream(dir / "pack.zip.part") << "partial";
      ::raise(SIGKILL);
      return dir / "pack.zip";
    };
    // No exception may travel from the child into the test runner. If the signal did not kill it,
    // the child leaves by _exit without running destructors that would delete the parent's
    // temporary folder, and the exit code then fails the check on the signal.
    try {
      install_model("demo", o);
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::vector<std::string> with_killed = staging_left();
  // Seven look-alikes, the live folder and the killed child's folder make nine.
  ASSERT_EQ(with_killed.size(), look_alikes.size() + 2);

  // Another install while the live one runs clears nothing.
  install_model("demo", options("zip-d", false));
  EXPECT_EQ(staging_left(), with_killed) << "staging cleared while an install was under way";
  releaser.now();
  // get() waits until the live install has ended. Only then is the next install alone and allowed
  // to clear.
  EXPECT_TRUE(fs::exists(live.get()));

  // No install under way: the next one clears what the killed one left.
  install_model("demo", options("snap-d", false));
  std::vector<std::string> left = staging_left();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, look_alikes);
  EXPECT_EQ(read_file(root_ / "notes-abc123" / "mine.txt"), "keep");
  EXPECT_TRUE(fs::exists(root_ / "demo-zip-d-Old222" / "download" / "pack.zip.part"));
  // A direct call finds nothing more to clear, so the look-alikes are kept by the rule itself and
  // not because an install happened to skip them.
  EXPECT_TRUE(_clean_stale_staging(root_).empty());
}

// Whether an install is under way is the install lock's word: true while an
// install holds it (from this process too), false before and after, for
// other distributions, for ids that name no folder and for a lock file that
// is no regular file (a FIFO is not waited on).
TEST_F(InstallTest, AnInstallIsUnderWayWhileItHoldsItsLock) {
  // Asked before the root exists, the answer is a plain false and not an error.
  EXPECT_FALSE(install_under_way("demo", "file-d", root_));
  hub_.hold_file("team/file", "m.bin", 100);
  struct Release {
    TestHub& hub;
    ~Release() { hub.release_file("team/file", "m.bin"); }
  } release_at_exit{hub_};
  std::future<fs::path> install = std::async(std::launch::async, [&] { return install_model("demo", options("file-d", false)); });
  // From here on the install is known to be inside its download and to hold its lock. The time
  // limit turns an install that never gets there into a failure instead of a hang.
  ASSERT_TRUE(hub_.wait_held("team/file", "m.bin", 1, std::chrono::minutes(2)));
  EXPECT_TRUE(install_under_way("demo", "file-d", root_));
  // Another spelling of the same root must lead to the same lock.
  EXPECT_TRUE(install_under_way("demo", "file-d", root_ / "." / ".." / "models"));
  EXPECT_FALSE(install_under_way("demo", "zip-d", root_));
  EXPECT_FALSE(install_under_way("demo", "file-d", tmp_ / "elsewhere"));
  // Joined to the root as a path, this id would lead to the very folder being installed. It is
  // still answered with false, because an id must name a folder by itself.
  EXPECT_FALSE(install_under_way("demo", "../demo/file-d", root_));
  EXPECT_FALSE(install_under_way("", "file-d", root_));
  hub_.release_file("team/file", "m.bin");
  install.get();
  EXPECT_FALSE(install_under_way("demo", "file-d", root_));
  EXPECT_FALSE(fs::exists(root_ / "demo" / ".file-d.install.lock")) << "a look creates nothing";

  // Opening a FIFO for reading normally blocks until a writer comes, so a look that opened it the
  // plain way would hang here.
  ASSERT_EQ(::mkfifo((root_ / "demo" / ".zip-d.install.lock").c_str(), 0644), 0);
  EXPECT_FALSE(install_under_way("demo", "zip-d", root_));
}

// Two installs of one distribution at once (two threads here; two processes
// in the command-line tests): the later one says it waits, waits for the
// first and returns what it installed, without a download of its own. No
// lock file, staging folder or second copy is left.
TEST_F(InstallTest, ASecondInstallOfADistributionBeingDownloadedWaitsForIt) {
  hub_.hold_file("team/file", "m.bin", 100);
  std::future<fs::path> first = std::async(std::launch::async, [&] { return install_model("demo", options("file-d", false)); });
  struct Release {
    TestHub& hub;
    ~Release() { hub.release_file("team/file", "m.bin"); }
  } release_at_exit{hub_};
  // The second install starts only when the first is inside its download, so it is certain which
  // of the two has to wait.
  ASSERT_TRUE(hub_.wait_held("team/file", "m.bin", 1, std::chrono::minutes(2)));

  std::promise<void> waiting;
  std::vector<std::string> second_events;
  InstallOptions o = options("file-d", false);
  o.progress_callback = [&](const std::string& status, const ProgressPayload& p) {
    // progress_map() gives null for a pair of numbers. Such an event would be recorded by its
    // status alone, and would still break the comparison below.
    second_events.push_back(status + " " + (progress_map(p) ? progress_map(p)->dump() : std::string()));
    // The promise can be set once, so a second "waiting" event would throw out of this callback.
    if (status == "waiting") waiting.set_value();
  };
  std::future<fs::path> second = std::async(std::launch::async, [&] { return install_model("demo", o); });
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
  // The first download may end only after the second install has said that it waits; otherwise the
  // second could find a finished install and never wait at all.
  hub_.release_file("team/file", "m.bin");

  const fs::path entry = first.get();
  EXPECT_EQ(second.get(), entry);
  EXPECT_EQ(read_file(entry), kWeights);
  // The waiting install sends no "resolving" and no "finished": it takes over a result and does no
  // work of its own.
  EXPECT_EQ(second_events, std::vector<std::string>{"waiting " + ids("file-d")});
  EXPECT_EQ(hub_.download_count("team/file", "m.bin"), 1);
  EXPECT_TRUE(staging_left().empty());
  std::vector<std::string> in_model;
  for (const auto& e : fs::directory_iterator(root_ / "demo")) in_model.push_back(e.path().filename().string());
  EXPECT_EQ(in_model, std::vector<std::string>{"file-d"});

  // A failed install leaves no lock file either, nor a model folder that only
  // its lock made.
  hub_.fail_file("team/zip", "pack.zip", 500);
  EXPECT_THROW(install_model("demo", options("zip-d", false)), sonara::RuntimeError);
  in_model.clear();
  for (const auto& e : fs::directory_iterator(root_ / "demo")) in_model.push_back(e.path().filename().string());
  // The failed install shares the model folder with file-d, so only its own traces may go and the
  // folder must stay.
  EXPECT_EQ(in_model, std::vector<std::string>{"file-d"});
  // With the model folder gone, the next install has to create it for its lock, and so must also
  // remove it when it fails.
  fs::remove_all(root_ / "demo");
  hub_.fail_file("team/file", "m.bin", 500);
  EXPECT_THROW(install_model("demo", options("file-d", false)), sonara::RuntimeError);
  EXPECT_FALSE(fs::exists(root_ / "demo"));
}

TEST_F(InstallTest, InstalledAndNotForcedReturnsAtOnce) {
  fs::path first = install_model("demo", options("file-d"));
  events_.clear();
  // Counts every request, so a mere listing by the calls below would be noticed, not only a
  // download.
  const size_t requests = hub_.requests().size();
  EXPECT_EQ(install_model("demo", options("file-d")), first);
  EXPECT_EQ(ensure_model("demo", options("file-d")), first);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(hub_.requests().size(), requests);
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(InstallTest, EnsureModelInstallsWhatIsMissing) {
  fs::path entry = ensure_model("demo", options("snap-d"));
  EXPECT_TRUE(fs::exists(entry / "model.bin"));
  EXPECT_EQ(events_.front(), "resolving " + ids("snap-d"));
  EXPECT_EQ(events_.back(), "finished " + ids("snap-d"));
  // Without a callback the same install runs silently.
  InstallOptions quiet = options("file-d", false);
  EXPECT_TRUE(fs::exists(ensure_model("demo", quiet)));
}

TEST_F(InstallTest, EnsureModelOnABrokenInstallFailsWithTheReadError) {
  install_model("demo", options("file-d"));
  // Without its state file the folder exists but cannot be read as an installation. ensure_model()
  // must pass this error on and not download over a folder it does not understand.
  fs::remove(root_ / "demo/file-d" / STATE_FILENAME);
  EXPECT_THROW(ensure_model("demo", options("file-d")), sonara::FileNotFoundError);
  EXPECT_EQ(hub_.download_count("team/file", "m.bin"), 1);
  // Only a forced install replaces it.
  InstallOptions force = options("file-d");
  force.force = true;
  EXPECT_TRUE(fs::exists(install_model("demo", force)));
  EXPECT_EQ(ensure_model("demo", options("file-d")), fs::canonical(root_) / "demo/file-d/payload/m.bin");
}

TEST_F(InstallTest, EnsureModelLetsOtherReadErrorsThrough) {
  fs::path entry = install_model("demo", options("file-d"));
  // Here both metadata files are intact and only the installed file is gone, which is a different
  // read error from a missing state file.
  fs::remove(entry);
  try {
    ensure_model("demo", options("file-d"));
    FAIL();
  } catch (const sonara::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "运行入口不存在: " + entry.string());
  }
  EXPECT_EQ(hub_.download_count("team/file", "m.bin"), 1) << "no second download";
}

TEST_F(InstallTest, FailedForcedReinstallKeepsTheOldInstall) {
  fs::path entry = install_model("demo", options("snap-d"));
  // model.bin is fetched before this file, so the new copy is already partly there when the
  // install fails. It must be dropped without the old copy having been touched.
  hub_.fail_file("team/snap", "sub/tokens.txt", 500);
  InstallOptions force = options("snap-d");
  force.force = true;
  EXPECT_THROW(install_model("demo", force), ModelScopeDownloadError);
  ModelQuery q;
  q.distribution = "snap-d";
  q.models_root = root_;
  q.catalog_dir = tmp_ / "catalog";
  // Reading the installation through the normal query shows that its metadata survived too, not
  // just its files.
  InstalledModel still = get_installed_model("demo", q);
  EXPECT_EQ(still.entry_path, entry);
  EXPECT_EQ(read_file(entry / "sub/tokens.txt"), "a b c");
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(InstallTest, SuccessfulForcedReinstallReplacesTheOldInstall) {
  fs::path entry = install_model("demo", options("snap-d"));
  // A file the hub does not have. Its absence afterwards shows that the folder was exchanged as a
  // whole and not written over file by file.
  write_file(entry / "stale.txt", "from the old copy");
  hub_.add_file("team/snap", "sub/tokens.txt", "x y z");
  InstallOptions force = options("snap-d");
  force.force = true;
  EXPECT_EQ(install_model("demo", force), entry);
  EXPECT_EQ(read_file(entry / "sub/tokens.txt"), "x y z");
  EXPECT_FALSE(fs::exists(entry / "stale.txt"));
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(InstallTest, ResolverAndIdErrorsComeBeforeAnythingIsCreated) {
  InstallOptions o = options("nope");
  // An unknown distribution is a value error and an unknown model a key error. Both are found
  // before "resolving" is sent and before the root is created.
  EXPECT_THROW(install_model("demo", o), sonara::ValueError);
  EXPECT_THROW(install_model("absent-model", options("file-d")), sonara::KeyError);
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(events_.empty());
}

// End to end with the real Silero model and the built-in catalog: the hub
// endpoint comes from the environment setting.
TEST(SileroInstallTest, InstallsFromTheHubIntoAnEmptyRootAndLoadsBack) {
  sonara::testing::clear_proxy_env();
  const std::string bytes = read_file(SONARA_SILERO_MODEL);
  TestHub hub;
  // The repository and path come from the built-in catalog, so the hub offers the file exactly
  // where the installer will look for it.
  const DistributionManifest& d = get_model_manifest("silero-vad-v4")->get_distribution("silero-onnx");
  hub.add_file(d.source.repo_id, *d.source.remote_path, bytes);
  // No hub, root or distribution is passed in the options below, so these variables have to be set
  // before the first call that uses them.
  ScopedEnv domain(HUB_DOMAIN_ENV, hub.url());
  ScopedEnv token(HUB_TOKEN_ENV, std::nullopt);
  TempDir tmp;
  ScopedEnv models_root(MODELS_ROOT_ENV, (tmp / "models").string());

  std::vector<std::string> statuses;
  InstallOptions opts;
  opts.progress_callback = [&](const std::string& s, const ProgressPayload&) { statuses.push_back(s); };
  // With no distribution named, the catalog's default is installed; the folder expected below
  // shows that this is silero-onnx.
  fs::path entry = ensure_model("silero-vad-v4", opts);
  EXPECT_EQ(statuses.front(), "resolving");
  EXPECT_EQ(statuses.back(), "finished");

  const fs::path dir = fs::canonical(tmp / "models") / "silero-vad-v4" / "silero-onnx";
  InstalledModel m = load_installed_model(dir);
  EXPECT_EQ(m.entry_path, entry);
  EXPECT_EQ(m.manifest.model_id, "silero-vad-v4");
  EXPECT_EQ(m.distribution.id, "silero-onnx");
  EXPECT_EQ(m.runtime_files["model"], entry.string());
  // Compares the installed file with the digest in the catalog, so the test also fails when the
  // local model file and the catalog no longer match.
  EXPECT_EQ(sonara::sha256_file_hex(entry), *d.artifact.sha256);
  EXPECT_EQ(ensure_model("silero-vad-v4"), entry) << "found through the environment's models root, no download";
  EXPECT_EQ(hub.download_count(d.source.repo_id, *d.source.remote_path), 1);
}

}  // namespace
}  // namespace voxmill
