// Model management end to end: the real model store and built-in catalog,
// the catalog shipped beside this program, and the test hub on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "common/errors.h"
#include "common/userdirs.h"
#include "sonara_engine/utils/common.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_engine/utils/weightkit.h"
#include "support/testhub.h"
#include "support/testutil.h"
#include "voxmill/models/weightindex.h"

namespace sonara::weightkit {
namespace {

namespace fs = std::filesystem;
using sonara::testing::read_file;
using sonara::testing::ScopedCwd;
using sonara::testing::ScopedEnv;
using sonara::testing::TempDir;
using sonara::testing::TestHub;

// Repository name the tests stage files under. It has to equal the one the built-in manifest asks
// the hub for, or the staged file is not requested.
constexpr const char* kSileroRepo = "voxmill/silero-vad-v4-silero-onnx";
// Size in bytes of the model file. The download test checks the local file against it first and
// the stored sizes afterwards, so a new model file means a new number here.
constexpr int64_t kSileroSize = 1807522;

// Members are built in the order declared: tmp_ first because the environment values are made from
// its path, mm_ last so that it starts under the changed environment. Teardown runs the other way,
// so mm_ goes before the variables are restored and the folder is removed.
class WeightkitHubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As a program entry does: the shipped catalog lies beside the executable.
    set_basedir_from_executable();
  }
  void SetUp() override {
    // An inherited proxy variable could send the requests meant for the local hub somewhere else.
    sonara::testing::clear_proxy_env();
    fs::create_directories(tmp_.path() / "elsewhere");
  }
  fs::path data_dir() const { return tmp_.path() / "xdg" / APP_NAME; }

  TempDir tmp_;
  ScopedEnv xdg_{"XDG_DATA_HOME", (tmp_.path() / "xdg").string()};
  ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  // A decoy root for the store library. The download test checks that this folder does not appear,
  // which shows that model management passes its own root down instead of leaving the choice to
  // this variable.
  ScopedEnv voxmill_root_{"VOXMILL_MODELS_ROOT", (tmp_.path() / "not-ours").string()};
  // The real seams, as a program's; the per-user folder comes from the
  // environment above.
  ModelManagement mm_;
};

TEST_F(WeightkitHubTest, ShippedCatalogIsFoundBesideTheProgramAndListsTheBuiltInModels) {
  ScopedCwd cwd(tmp_.path() / "elsewhere");  // the working directory plays no part
  const fs::path shipped = DEFAULT_CATALOG_SOURCE();
  EXPECT_EQ(shipped.parent_path(), fs::path(executable_path()).parent_path());
  ASSERT_TRUE(fs::exists(shipped));

  const Json doc = mm_.load_model_catalog();
  EXPECT_TRUE(fs::exists(data_dir() / "model_catalog.json"));
  // Every model and distribution of the built-in manifests, with the same
  // engine, download flag, artifact and runtime entry.
  const auto builtin = voxmill::list_models();
  ASSERT_FALSE(builtin.empty());
  for (const auto& m : builtin) {
    SCOPED_TRACE(m->model_id);
    const Json* model = nullptr;
    for (const Json& x : doc["models"]) {
      if (x["model_id"] == m->model_id) model = &x;
    }
    ASSERT_NE(model, nullptr);
    EXPECT_EQ((*model)["kind"], m->kind);
    // Rows are paired by index below, so the lengths must agree first; the catalog must also keep
    // the order of the manifest.
    ASSERT_EQ((*model)["distributions"].size(), m->distributions.size());
    for (size_t i = 0; i < m->distributions.size(); ++i) {
      const auto& d = m->distributions[i];
      const Json& row = (*model)["distributions"][i];
      SCOPED_TRACE(d.id);
      EXPECT_EQ(row["id"], d.id);
      EXPECT_EQ(row["engine"], d.engine);
      EXPECT_EQ(row.value("downloadable", false), d.downloadable);
      // An unset optional is compared as JSON null, not as 0.
      EXPECT_EQ(row["artifact"]["size"], d.artifact.size ? Json(*d.artifact.size) : Json());
      EXPECT_EQ(row["artifact"]["sha256"], d.artifact.sha256 ? Json(*d.artifact.sha256) : Json());
      EXPECT_EQ(row["runtime"]["entry_relpath"], d.runtime.entry_relpath);
    }
  }
  // Each built-in model was found above, so equal counts leave no room for a model the manifests
  // do not have.
  EXPECT_EQ(doc["models"].size(), builtin.size());
  // A fresh install can list what it may download.
  auto rows = mm_.list_downloadable_models();
  size_t downloadable = 0;
  for (const auto& m : builtin) {
    for (const auto& d : m->distributions) downloadable += d.downloadable ? 1 : 0;
  }
  EXPECT_EQ(rows.size(), downloadable);
}

TEST_F(WeightkitHubTest, DownloadsTheVadModelIntoAnEmptyUserFolder) {
  TestHub hub;
  const std::string bytes = read_file(SONARA_SILERO_MODEL);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), kSileroSize);
  hub.add_file(kSileroRepo, "silero_vad.onnx", bytes);
  // Declared after the hub, so the variable is restored before the hub stops.
  ScopedEnv domain("MODELSCOPE_DOMAIN", hub.url());
  ScopedCwd cwd(tmp_.path() / "elsewhere");

  std::mutex mu;
  std::vector<std::string> events;
  InstallOptions o;
  o.distribution = "silero-onnx";
  // Progress can be reported from a download thread, hence the lock around the list.
  o.progress_callback = [&](const std::string& status, const ProgressPayload&) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(status);
  };
  const std::string entry = mm_.download_model("silero-vad-v4", o);
  const fs::path root = data_dir() / "model";
  EXPECT_EQ(entry, (root / "silero-vad-v4" / "silero-onnx" / "payload" / "silero_vad.onnx").string());
  EXPECT_EQ(read_file(entry), bytes);
  EXPECT_FALSE(fs::exists(tmp_.path() / "not-ours"));
  // Five is the least a download gives: resolving, downloading_started, one progress report that
  // arrives as two events, and finished.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(), "resolving");
  EXPECT_EQ(events[1], "downloading_started");
  EXPECT_EQ(events.back(), "finished");

  // Read from disk rather than through mm_, so this checks what a later process would find.
  const Json state = parse_json(read_file(data_dir() / "model_state.json"));
  EXPECT_EQ(state["models_root"], root.string());
  const Json e = state["entries"]["silero-vad-v4/silero-onnx"];
  EXPECT_EQ(e["installed"], true);
  EXPECT_EQ(e["status"], "installed");
  EXPECT_EQ(e["entry_path"], entry);
  EXPECT_EQ(e["install_dir"], (root / "silero-vad-v4" / "silero-onnx").string());
  EXPECT_EQ(e["download"]["phase"], "finished");
  EXPECT_EQ(e["download"]["current_size"], kSileroSize);
  EXPECT_EQ(e["download"]["target_size"], kSileroSize);
  EXPECT_TRUE(e["last_error"].is_null());

  // Now the model is there: no request reaches the hub.
  const size_t asked = hub.requests().size();
  EXPECT_EQ(mm_.get_vad_model_path(), fs::path(entry));
  EXPECT_TRUE(mm_.is_vad_model_downloaded());
  // The program's instance behind the free functions finds it too.
  EXPECT_EQ(weightkit::get_vad_model_path(), fs::path(entry));
  // The count taken before the three queries is unchanged, so they were answered without the hub.
  EXPECT_EQ(hub.requests().size(), asked);
  EXPECT_EQ(hub.download_count(kSileroRepo, "silero_vad.onnx"), 1);

  Json status = mm_.get_model_install_status("silero-vad-v4", {}, /*verify_paths=*/true);
  EXPECT_EQ(status["installed"], true);
  EXPECT_DOUBLE_EQ(status["percent"].get<double>(), 100.0);
}

TEST_F(WeightkitHubTest, FailedDownloadsAreRecordedAndRaised) {
  TestHub hub;
  // 13 bytes are served where the real model has 1807522, so the hub answers and the failure comes
  // from what arrived.
  hub.add_file(kSileroRepo, "silero_vad.onnx", "not the model");
  ScopedEnv domain("MODELSCOPE_DOMAIN", hub.url());
  std::vector<std::string> events;
  PrepareVadOptions o;
  o.models_root = (tmp_.path() / "m").string();
  o.progress_callback = [&](const std::string& status, const ProgressPayload&) { events.push_back(status); };
  EXPECT_THROW(mm_.prepare_vad_model(o), ModelDownloadError);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "error");
  Json e = parse_json(read_file(data_dir() / "model_state.json"))["entries"]["silero-vad-v4/silero-onnx"];
  EXPECT_EQ(e["status"], "error");
  EXPECT_EQ(e["download"]["phase"], "failed");
  EXPECT_FALSE(e["last_error"]["message"].get<std::string>().empty());
  // A refused file leaves no distribution folder, so a later look at the disk cannot take it for
  // an install.
  EXPECT_FALSE(fs::exists(tmp_.path() / "m" / "silero-vad-v4" / "silero-onnx"));
}

// A download folder the disk refuses (here a file stands where the install
// puts it) is a local failure: recorded as a failed install, not as a
// network error, and said without the download prefix.
TEST_F(WeightkitHubTest, ADownloadFolderTheDiskRefusesIsRecordedAsAFailedInstall) {
  TestHub hub;
  hub.add_file(kSileroRepo, "silero_vad.onnx", read_file(SONARA_SILERO_MODEL));
  ScopedEnv domain("MODELSCOPE_DOMAIN", hub.url());
  const fs::path root = tmp_.path() / "m";
  PrepareVadOptions o;
  o.models_root = root.string();
  o.progress_callback = [&](const std::string& status, const ProgressPayload&) {
    // The resolving event serves as the hook: the install's working folder already exists under
    // the root by then, while the file has not been fetched yet.
    if (status != "resolving") return;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.path().filename().string().rfind("silero-vad-v4-silero-onnx-", 0) == 0) {
        // A plain file named download takes the place where a folder is to be made, so creating
        // that folder fails whatever rights the user has.
        sonara::testing::write_file(e.path() / "download", "in the way");
      }
    }
  };
  try {
    mm_.prepare_vad_model(o);
    FAIL() << "expected ModelDownloadError";
  } catch (const ModelDownloadError& e) {
    // rfind with position 0 looks at the start only, which makes it a test for the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("文件操作失败：", 0), 0u) << e.what();
  }
  Json e = parse_json(read_file(data_dir() / "model_state.json"))["entries"]["silero-vad-v4/silero-onnx"];
  EXPECT_EQ(e["status"], "error");
  EXPECT_EQ(e["last_error"]["code"], "install_failed") << e.dump();
  // No transfer was counted: the local failure came before the file was fetched.
  EXPECT_EQ(hub.download_count(kSileroRepo, "silero_vad.onnx"), 0);
}

// A download under way elsewhere (here another ModelManagement, with its own
// copy of the state file, as another process has) holds its install lock:
// a status query and a listing read the entry as downloading and leave it
// so, and the download ends installed.
TEST_F(WeightkitHubTest, ADownloadThatHoldsItsInstallLockIsNotTakenForInterrupted) {
  TestHub hub;
  hub.add_file(kSileroRepo, "silero_vad.onnx", read_file(SONARA_SILERO_MODEL));
  hub.hold_file(kSileroRepo, "silero_vad.onnx", 65536);
  struct Release {
    TestHub& hub;
    ~Release() { hub.release_file(kSileroRepo, "silero_vad.onnx"); }
  } release_at_exit{hub};
  ScopedEnv domain("MODELSCOPE_DOMAIN", hub.url());
  const std::string root = (tmp_.path() / "m").string();
  InstallOptions o;
  o.distribution = "silero-onnx";
  o.models_root = root;
  // launch::async gives the download its own thread at once; a deferred task would start only at
  // get(), and the wait below would have nothing to wait for.
  std::future<std::string> download = std::async(std::launch::async, [&] { return mm_.download_model("silero-vad-v4", o); });
  // Past this point the transfer is known to be in progress, so the queries below do not run
  // before it has begun.
  ASSERT_TRUE(hub.wait_held(kSileroRepo, "silero_vad.onnx", 1, std::chrono::minutes(2)));

  ModelManagement other;
  const Json status =
      other.get_model_install_status("silero-vad-v4", {.distribution = "silero-onnx", .models_root = root}, true);
  EXPECT_EQ(status["status"], "downloading") << status.dump();
  EXPECT_EQ(status["downloading"], true);
  EXPECT_TRUE(status["last_error"].is_null()) << status.dump();
  ModelManagement lister;
  // Guards against a listing without this row, in which the loop would check nothing.
  bool listed = false;
  for (const Json& row : lister.list_downloadable_models(std::string("vad"), root)) {
    if (row["distribution"] != "silero-onnx") continue;
    listed = true;
    EXPECT_EQ(row["status"], "downloading") << row.dump();
  }
  EXPECT_TRUE(listed);
  // The answers above could still hide a write; the file must keep the word downloading, not the
  // error an interrupted download gets.
  const Json stored = parse_json(read_file(data_dir() / "model_state.json"))["entries"]["silero-vad-v4/silero-onnx"];
  EXPECT_EQ(stored["status"], "downloading") << stored.dump();

  hub.release_file(kSileroRepo, "silero_vad.onnx");
  EXPECT_EQ(download.get(), (fs::path(root) / "silero-vad-v4" / "silero-onnx" / "payload" / "silero_vad.onnx").string());
  ModelManagement after;
  EXPECT_EQ(after.get_model_install_status("silero-vad-v4", {.distribution = "silero-onnx", .models_root = root},
                                          true)["status"],
            "installed");
}

TEST_F(WeightkitHubTest, VadQueryWithoutAHubRaisesInsteadOfAnsweringFalse) {
  std::string dead_url;
  {
    // The hub lives only long enough to give its URL; once the block ends, it no longer answers
    // there.
    TestHub gone;
    dead_url = gone.url();
  }
  ScopedEnv domain("MODELSCOPE_DOMAIN", dead_url);
  try {
    // The query tries to fetch a missing model, so a dead hub surfaces as an exception. A plain
    // false would read as a settled answer.
    mm_.is_vad_model_downloaded((tmp_.path() / "m").string());
    FAIL() << "expected ModelDownloadError";
  } catch (const ModelDownloadError& e) {
    EXPECT_NE(e.cause(), nullptr);
  }
  Json e = parse_json(read_file(data_dir() / "model_state.json"))["entries"]["silero-vad-v4/silero-onnx"];
  EXPECT_EQ(e["status"], "error");
}

TEST_F(WeightkitHubTest, LegacyVadFileIsFoundWithoutTheHub) {
  // The real manifest names its entry differently from the old layout's file.
  const fs::path root = tmp_.path() / "legacy";
  sonara::testing::write_file(root / "vad" / "silero_vad_v4.onnx", read_file(SONARA_SILERO_MODEL));
  // Aims the hub at a port where no server is expected, so the query can succeed only by way of
  // the old file.
  ScopedEnv domain("MODELSCOPE_DOMAIN", "http://127.0.0.1:9");
  const fs::path path = mm_.get_vad_model_path(root.string());
  EXPECT_EQ(path, root / "silero-vad-v4" / "silero-onnx" / "payload" / "silero_vad.onnx");
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(kSileroSize));
  EXPECT_FALSE(fs::exists(root / "vad" / "silero_vad_v4.onnx"));
}

}  // namespace
}  // namespace sonara::weightkit
