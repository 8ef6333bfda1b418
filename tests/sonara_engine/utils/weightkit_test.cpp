/*
 * Exercises model management against a small three-model catalog in a temporary folder, with the
 * clock, the speech library and the shipped catalog passed in through seams. The fixture writes
 * manifests for the store and a separate user catalog, then builds a ModelManagement whose library
 * loader hands out the current function table, so a test can swap that table between calls.
 * Installs go from selection through the state entry to the store, and progress events come back
 * through the same entry, which tests often read from disk. Building a new instance over the same
 * folders acts out a process restart.
 */
#include "sonara_engine/utils/weightkit.h"

#include "sonara_engine/utils/catalogcopy.h"
#include "sonara_engine/utils/modelpick.h"
#include "sonara_engine/utils/modelsetup.h"
#include "sonara_engine/utils/modelstate_internal.h"
#include "sonara_engine/utils/oldlayout_internal.h"
#include "sonara_engine/utils/statemarks.h"
#include "sonara_engine/utils/weightkit_internal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <type_traits>

#include "common/errors.h"
#include "common/logcore.h"
#include "sonara_engine/utils/common.h"
#include "sonara_engine/utils/log.h"
#include "support/testutil.h"
#include "voxmill/models/installation.h"
#include "voxmill/models/weightindex.h"

namespace sonara::weightkit {
namespace {

namespace fs = std::filesystem;
using sonara::testing::read_file;
using sonara::testing::ScopedEnv;
using sonara::testing::TempDir;
using sonara::testing::write_file;

// 1700000000 seconds after the epoch is 2023-11-14T22:13:20 UTC. The timestamps expected from the
// clock are this moment plus whatever the test has advanced it by: 5 seconds give 22:13:25, 9
// seconds give 22:13:29.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// Manifests of a small catalog: a speech model with two distributions, the
// voice-activity model and a second speech model without a default.
Json whisper_manifest() {
  // The default distribution is the downloadable one. The second carries no downloadable flag and
  // has another engine, so an engine alone can select it. The size is 4 here and 2000 in the user
  // catalog, so a test can tell which of the two documents a number came from.
  return parse_json(R"({
    "model_id": "whisper-small", "kind": "asr", "family": "whisper", "display_name": "Whisper Small",
    "description": "多语种", "default_distribution": "pywhispercpp-ggml",
    "distributions": [
      {"id": "pywhispercpp-ggml", "engine": "pywhispercpp", "loader": "whisper_cpp_file", "format": "ggml_bin",
       "downloadable": true, "source": {"provider": "modelscope", "repo_id": "o/whisper"},
       "artifact": {"kind": "file", "size": 4, "sha256": null},
       "runtime": {"path_type": "file", "entry_relpath": "payload/ggml-small.bin",
                   "files": {"model": "payload/ggml-small.bin"}, "required_files": ["payload/ggml-small.bin"],
                   "defaults": {"beam_size": 5}}},
      {"id": "faster-whisper-ct2", "engine": "faster-whisper", "loader": "ctranslate2_dir", "format": "ct2_dir",
       "source": {"provider": "modelscope", "repo_id": "o/ct2"}, "artifact": {"kind": "snapshot"},
       "runtime": {"path_type": "dir", "entry_relpath": "payload"}}
    ]})");
}

Json vad_manifest() {
  // Size 3 here against the text 4096 in the user catalog: where the tests expect a target size of
  // 4096, it must have come from the user catalog and not from this manifest.
  return parse_json(R"({
    "model_id": "silero-vad-v4", "kind": "vad", "family": "silero", "display_name": "Silero VAD v4",
    "description": "语音活动检测", "default_distribution": "silero-onnx",
    "distributions": [
      {"id": "silero-onnx", "engine": "silero", "loader": "onnx_file", "format": "onnx", "downloadable": true,
       "source": {"provider": "modelscope", "repo_id": "o/silero"}, "artifact": {"kind": "file", "size": 3},
       "runtime": {"path_type": "file", "entry_relpath": "payload/model.onnx",
                   "files": {"model": "payload/model.onnx"}, "required_files": ["payload/model.onnx"],
                   "defaults": {"threshold": 0.5, "sample_rate": 16000}}}
    ]})");
}

Json sense_manifest() {
  // It has no default_distribution and no downloadable flag: the model reaches the catalog views
  // and the lookup tests, but not the downloadable listing.
  return parse_json(R"({
    "model_id": "sensevoice-small", "kind": "asr", "family": "sensevoice", "display_name": "SenseVoice",
    "description": "d",
    "distributions": [
      {"id": "sherpa-int8", "engine": "sherpa-onnx", "loader": "sherpa_sensevoice", "format": "sensevoice_onnx",
       "source": {"provider": "modelscope", "repo_id": "o/sv"}, "artifact": {"kind": "archive"},
       "runtime": {"path_type": "dir", "entry_relpath": "."}}
    ]})");
}

// The per-user catalog the fixture ships: the same models, with artifact
// sizes of its own and the listing's required fields.
Json user_catalog() {
  Json doc = Json::object();
  doc["schema_version"] = 1;
  doc["models"] = Json::array();
  // Each manifest is copied into m, so the edits below touch only the user catalog and leave the
  // store's manifests as they were.
  for (Json m : {whisper_manifest(), vad_manifest(), sense_manifest()}) {
    for (Json& d : m["distributions"]) {
      // Three shapes of size: the number 2000, the text 4096 and null. The listing hands the
      // stored value on unchanged, while the target size of a download is read as a number.
      d["artifact"]["size"] = d["id"] == "pywhispercpp-ggml" ? Json(2000) : (d["id"] == "silero-onnx" ? Json("4096") : Json(nullptr));
      d["artifact"]["sha256"] = nullptr;
      d["supports"] = Json::object();
      // Set on one distribution only; the listing test relies on the voice-activity model showing
      // null for it.
      if (d["id"] == "pywhispercpp-ggml") d["language_support"] = {{"supports_auto_detect", true}};
    }
    doc["models"].push_back(m);
  }
  return doc;
}

// Records what the store was asked to do.
struct StoreSpy {
  // The function tables keep a pointer to this one object, so the counts carry on when a test
  // swaps the table or builds a new ModelManagement.
  std::atomic<int> ensure_calls{0};
  std::atomic<int> install_calls{0};
  std::atomic<bool> last_force{false};
  std::optional<StoreQuery> last_remove;
};

class WeightkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(catalog_dir_);
    // The store library reads its manifests from this folder. The shipped catalog written below is
    // a separate document, the one model management copies for the user.
    write_file(catalog_dir_ / "whisper-small.json", dump_json(whisper_manifest()));
    write_file(catalog_dir_ / "silero-vad-v4.json", dump_json(vad_manifest()));
    write_file(catalog_dir_ / "sensevoice-small.json", dump_json(sense_manifest()));
    write_file(shipped_, dump_json(user_catalog()));
    api_ = fixture_api();
    fresh();
    fs::create_directories(root_);
  }

  // A new ModelManagement over this fixture's clock, library and shipped
  // catalog: what a new process would start from.
  void fresh() {
    ModelManagementSeams seams;
    seams.clock = &clock_;
    // The loader reads library_missing_ and api_ each time it is called. Tests rely on this: they
    // change either member and expect the next call to see it, without building a new instance.
    seams.speech_library = [this] {
      if (library_missing_) throw MissingFacilityError("voxmill 模型库不可用。");
      return api_;
    };
    seams.catalog_source = shipped_;
    // Assigning destroys the previous instance, so a reference taken from mm() or ctx() earlier no
    // longer holds. The files under tmp_ stay and are what the new instance starts from.
    mm_ = std::make_unique<ModelManagement>(std::move(seams));
  }
  ModelManagement& mm() { return *mm_; }
  ModelContext& ctx() { return mm_->context(); }

  // The real model store over the fixture manifests.
  SpeechLibraryApi fixture_api() {
    SpeechLibraryApi api;
    // The lambdas get the path by value but the spy by pointer, so a table may be copied freely as
    // long as this fixture is alive.
    const fs::path cat = catalog_dir_;
    StoreSpy* spy = &spy_;
    // Lookups through this helper are given the fixture's manifest folder; without it the library
    // would go to its own built-in models. A root is passed on only when the query names one.
    auto query = [cat](const StoreQuery& q) {
      voxmill::ModelQuery m;
      m.distribution = q.distribution;
      m.engine = q.engine;
      m.provider = q.provider;
      if (q.models_root) m.models_root = fs::path(*q.models_root);
      m.catalog_dir = cat;
      return m;
    };
    api.ensure_model = [cat, spy](const std::string& id, const StoreQuery& q, const ProgressCallback& cb) {
      ++spy->ensure_calls;
      voxmill::InstallOptions o;
      o.distribution = q.distribution;
      o.engine = q.engine;
      o.provider = q.provider;
      // The root is read without asking whether it is there, so the caller must have settled it by
      // now. Selection does that: a resolved model has its models_root filled in.
      o.models_root = fs::path(*q.models_root);
      o.catalog_dir = cat;
      o.progress_callback = cb;
      return voxmill::ensure_model(id, o).string();
    };
    // Counts the call, notes the force flag and fails. A test that wants a forced install to
    // behave otherwise has to bring its own script.
    api.install_model = [spy](const std::string&, const StoreQuery&, bool force, const ProgressCallback&) -> std::string {
      ++spy->install_calls;
      spy->last_force = force;
      throw RuntimeError("下载失败: 测试中没有模型仓库");
    };
    api.list_engines = [] { return Json{{"pywhispercpp", {{"available", true}}}}; };
    // A table with an empty member is refused, so this one has to be set. It throws so that an
    // engine load started by model management would not go unnoticed.
    api.load_model = [](const voxmill::LoadModelOptions&) -> std::unique_ptr<voxmill::ASREngine> {
      throw RuntimeError("模型管理从不加载引擎");
    };
    api.remove_model = [query, spy](const std::string& id, const StoreQuery& q) {
      // Noted before the store runs, so a removal that finds nothing leaves its query behind too.
      spy->last_remove = q;
      return voxmill::remove_model(id, query(q));
    };
    // Returned as a copy, which lets a test add requirements to a manifest without changing the
    // library's own.
    api.get_model_manifest = [cat](const std::string& id) { return *voxmill::get_model_manifest(id, cat); };
    api.list_models = [cat](const std::optional<std::string>& kind) {
      std::vector<voxmill::ModelManifest> out;
      for (const auto& m : voxmill::list_models({kind, cat})) out.push_back(*m);
      return out;
    };
    api.get_installed_model = [query](const std::string& id, const StoreQuery& q) {
      voxmill::InstalledModel m = voxmill::get_installed_model(id, query(q));
      return StoreInstalledModel{m.manifest, m.distribution, m.install_dir.string(), m.entry_path.string(),
                                 m.runtime_files};
    };
    api.resolve_distribution = [cat](const std::string& id, const StoreQuery& q) {
      // The query's root is not passed on: here the choice of a distribution is made from the
      // manifest and not from what is installed.
      voxmill::ResolveOptions o;
      o.distribution = q.distribution;
      o.engine = q.engine;
      o.provider = q.provider;
      o.catalog_dir = cat;
      return voxmill::resolve_distribution(id, o);
    };
    return api;
  }

  // A store whose install runs `script` (events, then a result or a throw).
  void script_store(std::function<std::string(const ProgressCallback&)> script) {
    // Starts from the complete fixture table because one with an empty member is refused. Plain
    // and forced installs run the same script, and the spy still tells which of the two was
    // called. The new table is picked up at the next library call.
    SpeechLibraryApi api = fixture_api();
    StoreSpy* spy = &spy_;
    auto run = [script](const ProgressCallback& cb) { return script(cb); };
    api.ensure_model = [run, spy](const std::string&, const StoreQuery&, const ProgressCallback& cb) {
      ++spy->ensure_calls;
      return run(cb);
    };
    api.install_model = [run, spy](const std::string&, const StoreQuery&, bool force, const ProgressCallback& cb) {
      ++spy->install_calls;
      spy->last_force = force;
      return run(cb);
    };
    api_ = api;
  }

  // A complete installed distribution as the store lays it out.
  fs::path install(const std::string& model, const std::string& dist, const std::string& payload_rel,
                   const std::string& bytes = "data") {
    // Writes the payload and the two records kept beside it, the manifest and the install state.
    // The state file of model management is not touched, so a test decides whether the two agree
    // by calling _mark_model_installed or leaving it out.
    const fs::path dir = root_ / model / dist;
    write_file(dir / payload_rel, bytes);
    // Any model other than the voice-activity one gets the whisper manifest, so this helper suits
    // these two models only.
    Json manifest = model == "silero-vad-v4" ? vad_manifest() : whisper_manifest();
    write_file(dir / "voxmill_model.json", dump_json(manifest));
    write_file(dir / "install_state.json",
               dump_json(Json{{"model_id", model}, {"distribution_id", dist}, {"installed_at", "2020-01-01T00:00:00+00:00"}}));
    return dir / payload_rel;
  }

  // Names no distribution, so the manifest's default pywhispercpp-ggml is chosen.
  ResolvedModel whisper() { return mm().resolve_asr_model({.model_id = "whisper-small", .models_root = root_.string()}); }
  ResolvedModel vad() {
    // Goes past resolve_asr_model, which refuses this model, and names the kind itself.
    return _resolve_model_selection(ctx(), {.model_id = "silero-vad-v4", .models_root = root_.string(), .kind = "vad"});
  }
  // Read from disk at each call, so what it shows has really been saved and does not come from an
  // instance's memory.
  Json state_file() const { return parse_json(read_file(tmp_.path() / "xdg" / APP_NAME / "model_state.json")); }
  // A key that is not there reads as null and not as an error, so a test on a missing entry fails
  // at its comparison.
  Json entry_of(const std::string& key) const { return state_file()["entries"][key]; }

  // tmp_ must come first, as members below build their values from its path. mm_ stays empty until
  // SetUp, by which time the paths declared after it are ready.
  TempDir tmp_;
  ScopedEnv xdg_{"XDG_DATA_HOME", (tmp_.path() / "xdg").string()};
  ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  // Moves only when a test advances it, so times can be compared exactly.
  FakeClock clock_{kStart};
  SpeechLibraryApi api_;          // what the library loader returns
  bool library_missing_ = false;  // the loader fails as for a library that is not there
  std::unique_ptr<ModelManagement> mm_;
  const fs::path catalog_dir_ = tmp_.path() / "manifests";
  const fs::path shipped_ = tmp_.path() / "app" / "model_catalog.json";
  const fs::path root_ = tmp_.path() / "models";
  StoreSpy spy_;
};

// ---- library access and selection ------------------------------------------------

TEST_F(WeightkitTest, MissingLibraryIsReportedWithItsCause) {
  library_missing_ = true;
  // The model folder is a matter of paths only and is answered without the library.
  EXPECT_FALSE(mm().get_model_dir().empty());
  try {
    // The loader's MissingFacilityError does not come out itself: it is wrapped in a RuntimeError
    // with a message for the user and kept as the cause.
    mm().resolve_asr_model();
    FAIL() << "expected the missing-library error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "未安装 voxmill，请先确保依赖已正确安装。");
    EXPECT_NE(e.cause(), nullptr);
    // The code is derived from the message text alone, so rewording a message can change the code
    // that is stored for it.
    EXPECT_EQ(_classify_model_error(e.what()), "dependency_missing");
  }
  // The accessor for manifests fails in the same way, not just the path through selection.
  EXPECT_THROW(ctx().library.require_manifest_api(), RuntimeError);
}

TEST_F(WeightkitTest, TheLibraryTableHoldsNineFunctions) {
  // The real table reaches the engine factory: a call naming neither a model
  // id nor a path gets the factory's own refusal.
  const SpeechLibraryApi real = SpeechLibrary().require_runtime_api();
  // Calling an empty std::function would throw bad_function_call, so the member is checked first
  // and the failure is then clearly about the table.
  ASSERT_TRUE(real.load_model);
  try {
    real.load_model(voxmill::LoadModelOptions{});
    FAIL() << "expected the factory's argument error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "必须且只能提供 `model_id` 或 `model_path` 之一。");
  }
  // A library without one of the nine is a missing library, named in the cause.
  using Member = std::function<void(SpeechLibraryApi&)>;
  // Each row empties one member and keeps the other eight, so the refusal and the name in its
  // cause can be traced to that member.
  const std::vector<std::pair<const char*, Member>> cases = {
      {"ensure_model", [](SpeechLibraryApi& a) { a.ensure_model = nullptr; }},
      {"install_model", [](SpeechLibraryApi& a) { a.install_model = nullptr; }},
      {"list_engines", [](SpeechLibraryApi& a) { a.list_engines = nullptr; }},
      {"load_model", [](SpeechLibraryApi& a) { a.load_model = nullptr; }},
      {"remove_model", [](SpeechLibraryApi& a) { a.remove_model = nullptr; }},
      {"get_model_manifest", [](SpeechLibraryApi& a) { a.get_model_manifest = nullptr; }},
      {"list_models", [](SpeechLibraryApi& a) { a.list_models = nullptr; }},
      {"get_installed_model", [](SpeechLibraryApi& a) { a.get_installed_model = nullptr; }},
      {"resolve_distribution", [](SpeechLibraryApi& a) { a.resolve_distribution = nullptr; }},
  };
  for (const auto& [name, drop] : cases) {
    SCOPED_TRACE(name);
    SpeechLibraryApi api = fixture_api();
    drop(api);
    // A library of its own, apart from the fixture's, built over a copy of the incomplete table.
    SpeechLibrary library([api] { return api; });
    try {
      library.require_runtime_api();
      FAIL() << "expected the missing-library error";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "未安装 voxmill，请先确保依赖已正确安装。");
      ASSERT_NE(e.cause(), nullptr);
      try {
        // An exception_ptr can only be looked at by throwing it again. A cause of another type is
        // not caught here and so fails the test.
        std::rethrow_exception(e.cause());
      } catch (const MissingFacilityError& c) {
        EXPECT_NE(std::string(c.what()).find(name), std::string::npos) << c.what();
      }
    }
  }
  SpeechLibraryApi whole = fixture_api();
  // The untouched table passes, so the refusals above come from the dropped member and not from
  // something else in the fixture's table.
  EXPECT_NO_THROW(SpeechLibrary([whole] { return whole; }).require_runtime_api());
}

TEST_F(WeightkitTest, EachInstanceKeepsItsOwnFilesAndState) {
  ModelManagementSeams seams;
  seams.clock = &clock_;
  seams.speech_library = [this] { return api_; };
  seams.catalog_source = shipped_;
  // An explicit data folder takes precedence over the one from XDG_DATA_HOME. Catalog source and
  // library are shared by the two instances; state file, catalog copy and default model folder are
  // not.
  seams.data_dir = tmp_.path() / "other-data";
  ModelManagement other(std::move(seams));
  EXPECT_EQ(other.get_model_state_path(), (tmp_.path() / "other-data" / "model_state.json").string());
  EXPECT_EQ(other.get_model_dir(), (tmp_.path() / "other-data" / "model").string());
  EXPECT_EQ(mm().get_model_state_path(), (tmp_.path() / "xdg" / APP_NAME / "model_state.json").string());

  const ResolvedModel r = whisper();
  // Both instances are asked about the same models root, so the difference in the answers below
  // comes from their state files alone.
  mm().context().state.update_entry(r.models_root, r.model_id, r.distribution,
                                    [](Json& e) { e["status"] = "installed"; });
  EXPECT_EQ(other.get_model_install_status("whisper-small", {.models_root = root_.string()})["status"],
            "not_installed");
  EXPECT_EQ(mm().get_model_install_status("whisper-small", {.models_root = root_.string()})["status"], "installed");
  EXPECT_EQ(entry_of("whisper-small/pywhispercpp-ggml")["status"], "installed");
  // The query alone made the second instance create its state file and copy the shipped catalog
  // into its own folder.
  EXPECT_TRUE(fs::exists(tmp_.path() / "other-data" / "model_state.json"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "other-data" / "model_catalog.json"));
}

// A row with an error text expects a failure whose message contains that text. The remaining rows
// compare the resolved choice field by field, and the models root has to come back exactly as it
// was passed in.
TEST_F(WeightkitTest, SelectionTable) {
  struct Case {
    const char* name;
    SelectionArgs args;
    const char* model;
    const char* dist;
    const char* engine;
    const char* provider;
    const char* error;  // message of the expected failure
  };
  const std::string root = root_.string();
  // An alias overrides model id and distribution but not an engine: small with faster-whisper asks
  // the resolver for the ggml distribution under an engine it does not have, and nothing fits.
  // Aliases must match exactly, so a blank or a capital is refused, and an empty alias counts as
  // given. Providers are trimmed and put in lower case, so " CUDA " becomes cuda, and a blank one
  // becomes auto.
  const Case cases[] = {
      {"defaults to the speech model", {.models_root = root}, "whisper-small", "pywhispercpp-ggml", "pywhispercpp", "auto", nullptr},
      {"alias wins over id and distribution",
       {.model_id = "sensevoice-small", .distribution = "sherpa-int8", .models_root = root, .legacy_model = "small"},
       "whisper-small", "pywhispercpp-ggml", "pywhispercpp", "auto", nullptr},
      {"alias with blanks", {.models_root = root, .legacy_model = " small"}, nullptr, nullptr, nullptr, nullptr,
       "旧模型别名 ` small` 已不再支持。"},
      {"alias in capitals", {.models_root = root, .legacy_model = "Small"}, nullptr, nullptr, nullptr, nullptr,
       "旧模型别名 `Small` 已不再支持。"},
      {"empty alias", {.models_root = root, .legacy_model = ""}, nullptr, nullptr, nullptr, nullptr, "旧模型别名 `` 已不再支持。"},
      {"alias keeps an explicit engine for the resolver",
       {.engine = "faster-whisper", .models_root = root, .legacy_model = "small"}, nullptr, nullptr, nullptr, nullptr,
       "模型 `whisper-small` 没有符合条件的分发"},
      {"vad by kind", {.models_root = root, .kind = "vad"}, "silero-vad-v4", "silero-onnx", "silero", "auto", nullptr},
      {"engine picks the distribution", {.model_id = "whisper-small", .engine = "faster-whisper", .models_root = root},
       "whisper-small", "faster-whisper-ct2", "faster-whisper", "auto", nullptr},
      {"provider normalised", {.model_id = "whisper-small", .provider = " CUDA ", .models_root = root}, "whisper-small",
       "pywhispercpp-ggml", "pywhispercpp", "cuda", nullptr},
      {"blank provider", {.model_id = "whisper-small", .provider = "  ", .models_root = root}, "whisper-small",
       "pywhispercpp-ggml", "pywhispercpp", "auto", nullptr},
      {"kind mismatch", {.model_id = "silero-vad-v4", .models_root = root, .kind = "asr"}, nullptr, nullptr, nullptr,
       nullptr, "模型 `silero-vad-v4` 不是 `asr` 类型。"},
      {"unknown model", {.model_id = "nope", .models_root = root}, nullptr, nullptr, nullptr, nullptr, "未找到模型 `nope`。"},
      {"unknown distribution", {.model_id = "whisper-small", .distribution = "x", .models_root = root}, nullptr, nullptr,
       nullptr, nullptr, "没有"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      try {
        _resolve_model_selection(ctx(), c.args);
        ADD_FAILURE() << "expected: " << c.error;
      } catch (const Error& e) {
        // Caught by the common base type because the rows fail with different ones, such as
        // KeyError for an unknown model and ValueError for a wrong kind.
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      // The result columns of a failing row are null, so the comparisons below must be skipped.
      continue;
    }
    ResolvedModel r = _resolve_model_selection(ctx(), c.args);
    EXPECT_EQ(r.model_id, c.model);
    EXPECT_EQ(r.distribution, c.dist);
    EXPECT_EQ(r.engine, c.engine);
    EXPECT_EQ(r.provider, c.provider);
    EXPECT_EQ(r.models_root, root);
  }
  // No root is named here: the per-user one is used, and resolving makes the folder.
  ResolvedModel d = mm().get_default_model();
  EXPECT_EQ(d.model_id, DEFAULT_MODEL);
  EXPECT_EQ(d.models_root, (tmp_.path() / "xdg" / APP_NAME / "model").string());
  EXPECT_TRUE(fs::is_directory(d.models_root));
  // The provider is normalised on this path as well: CPU becomes cpu.
  EXPECT_EQ(mm().resolve_legacy_model("small", "CPU").provider, "cpu");
  EXPECT_THROW(mm().resolve_asr_model({.model_id = "silero-vad-v4"}), ValueError);
}

// Results are compared as text, so the order of the keys counts as much as the values: keys that
// were there keep their place, and resolved ones that were missing are added at the end.
TEST_F(WeightkitTest, UpgradeLegacyTaskSettings) {
  const std::string root = root_.string();
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // With only a root, five keys are appended in a fixed order: model_id, family, engine,
  // distribution, provider. With current settings the provider changes in place from " CUDA " to
  // cuda, and only family is new. In the last row the empty model is passed over and the alias in
  // model_size is used.
  const Case cases[] = {
      {"only a root", R"({"models_root":")" + root + "\"}",
       R"({"models_root":")" + root + R"(","model_id":"whisper-small","family":"whisper","engine":"pywhispercpp","distribution":"pywhispercpp-ggml","provider":"auto"})"},
      {"current settings keep their order",
       R"({"title":"t","engine":"faster-whisper","distribution":"faster-whisper-ct2","model_id":"whisper-small","provider":" CUDA ","models_root":")" + root + "\"}",
       R"({"title":"t","engine":"faster-whisper","distribution":"faster-whisper-ct2","model_id":"whisper-small","provider":"cuda","models_root":")" + root + R"(","family":"whisper"})"},
      // Kept as the settings format defines it: without a distribution only
      // the old alias counts.
      {"model id without distribution", R"({"model_id":"sensevoice-small","engine":"sherpa-onnx","models_root":")" + root + "\"}",
       R"({"model_id":"whisper-small","engine":"pywhispercpp","models_root":")" + root + R"(","family":"whisper","distribution":"pywhispercpp-ggml","provider":"auto"})"},
      {"alias in model_size", R"({"model":"","model_size":"small","models_root":")" + root + "\"}",
       R"({"model":"","model_size":"small","models_root":")" + root + R"(","model_id":"whisper-small","family":"whisper","engine":"pywhispercpp","distribution":"pywhispercpp-ggml","provider":"auto"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json in = parse_json(c.in);
    // A copy to show that the settings passed in are left alone and the upgrade comes back as a
    // new value.
    const Json before = in;
    EXPECT_EQ(dump_json(mm().upgrade_legacy_task_config(in), -1), c.want);
    EXPECT_EQ(in, before);
  }
  const Json bad = parse_json(R"({"model_size":"medium","models_root":")" + root + "\"}");
  try {
    // An alias that is set but unknown is refused. Falling back to the default would quietly
    // change the model of the task.
    mm().upgrade_legacy_task_config(bad);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "旧模型别名 `medium` 已不再支持。");
  }
  // Settings that are not a map are wrong in type and not in value, hence the other exception.
  EXPECT_THROW(mm().upgrade_legacy_task_config(Json::array()), TypeError);
}

// A saved task is shown with the settings it was made with when the catalog
// no longer resolves its model; settings of the wrong kind stay refused.
TEST_F(WeightkitTest, TaskSettingsForDisplayKeepAModelTheCatalogNoLongerHolds) {
  const std::string root = root_.string();
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The first row resolves and gets the same keys as the upgrade. When resolution fails, the
  // settings come back without added keys, except in the last row: there medium from model_size is
  // also put into model_id, so there is a name to show.
  const Case cases[] = {
      {"resolved as the upgrade does", R"({"model_size":"small","models_root":")" + root + "\"}",
       R"({"model_size":"small","models_root":")" + root + R"(","model_id":"whisper-small","family":"whisper","engine":"pywhispercpp","distribution":"pywhispercpp-ggml","provider":"auto"})"},
      {"a model no longer in the catalog",
       R"({"model_id":"whisper-huge","distribution":"pywhispercpp-ggml","engine":"pywhispercpp","audio_source":"loopback"})",
       R"({"model_id":"whisper-huge","distribution":"pywhispercpp-ggml","engine":"pywhispercpp","audio_source":"loopback"})"},
      {"a distribution no longer offered", R"({"model_id":"whisper-small","distribution":"whisper-gone"})",
       R"({"model_id":"whisper-small","distribution":"whisper-gone"})"},
      {"a legacy name no longer supported", R"({"model":"","model_size":"medium"})",
       R"({"model":"","model_size":"medium","model_id":"medium"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json in = parse_json(c.in);
    const Json before = in;
    EXPECT_EQ(dump_json(mm().task_config_for_display(in), -1), c.want);
    EXPECT_EQ(in, before);
  }
  EXPECT_THROW(mm().task_config_for_display(Json::array()), TypeError);
  // A model id of the number 7 is malformed and not merely unknown, so it is not passed through
  // like the rows above.
  EXPECT_THROW(mm().task_config_for_display(parse_json(R"({"model_id":7,"distribution":"d"})")), TypeError);
}

// ---- legacy migration ---------------------------------------------------------------

TEST_F(WeightkitTest, LegacyMigrationMovesFilesIntoTheManagedLayout) {
  // Both spellings of the old speech file are present. The migration takes small.bin;
  // ggml-small.bin then stays where it is, with its own bytes.
  write_file(root_ / "small.bin", "SMALL");
  write_file(root_ / "ggml-small.bin", "GGML");
  write_file(root_ / "vad" / "silero_vad_v4.onnx", "VAD");
  LogCapture capture(logger());
  Json moved = mm().migrate_legacy_model_layout(root_.string());
  const fs::path speech = root_ / "whisper-small" / "pywhispercpp-ggml";
  const fs::path vad_dir = root_ / "silero-vad-v4" / "silero-onnx";
  // The result maps model id and distribution id, joined by a slash, to the new entry path. It is
  // compared as text, so the speech model has to come first.
  EXPECT_EQ(dump_json(moved, -1), dump_json(Json{{"whisper-small/pywhispercpp-ggml", (speech / "payload/ggml-small.bin").string()},
                                                 {"silero-vad-v4/silero-onnx", (vad_dir / "payload/model.onnx").string()}},
                                            -1));
  // The bytes are unchanged but the name is the manifest's: small.bin becomes
  // payload/ggml-small.bin.
  EXPECT_EQ(read_file(speech / "payload/ggml-small.bin"), "SMALL");
  EXPECT_FALSE(fs::exists(root_ / "small.bin"));
  EXPECT_EQ(read_file(root_ / "ggml-small.bin"), "GGML");
  // Only the file is taken out; the emptied folder is kept.
  EXPECT_TRUE(fs::is_directory(root_ / "vad"));
  EXPECT_TRUE(fs::is_empty(root_ / "vad"));
  EXPECT_EQ(read_file(vad_dir / "payload/model.onnx"), "VAD");

  const std::string state = read_file(speech / "install_state.json");
  // Compared character by character: the key order, the two-space indent and the final newline are
  // all part of the check, and the time comes from the fixture's clock.
  EXPECT_EQ(state, "{\n  \"model_id\": \"whisper-small\",\n  \"distribution_id\": \"pywhispercpp-ggml\",\n"
                   "  \"installed_at\": \"2023-11-14T22:13:20+00:00\",\n  \"source\": \"sonara-legacy-migration\"\n}\n");
  EXPECT_EQ(read_file(speech / "voxmill_model.json").back(), '\n');
  // The store reads the migrated distribution as installed.
  EXPECT_EQ(voxmill::load_installed_model(speech).entry_path, speech / "payload/ggml-small.bin");
  EXPECT_TRUE(capture.contains("已迁移旧模型到受管目录: whisper-small / pywhispercpp-ggml"));
  // Working folders whose names start with .migrating must be gone from the root once the move is
  // done.
  for (const auto& f : fs::directory_iterator(root_)) {
    EXPECT_NE(f.path().filename().string().rfind(".migrating", 0), 0u) << f.path();
  }

  // Installed for the status and the models view as for the store, at once
  // and in the next process, verified against the disk or not.
  auto installed = [&](const char* model, const char* dist, bool verify) {
    return mm().get_model_install_status(model, {.distribution = dist, .models_root = root_.string()}, verify)["installed"];
  };
  // false goes by the state file alone, true checks the disk too. A migration has to satisfy both,
  // which means it must record the install as well as move the file.
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    EXPECT_EQ(installed("whisper-small", "pywhispercpp-ggml", verify), true);
    EXPECT_EQ(installed("silero-vad-v4", "silero-onnx", verify), true);
  }
  // A migration of an earlier version left the state file unaware: recorded
  // at the next start.
  fs::remove(mm().get_model_state_path());
  // Both the file and the instance have to go, since an instance keeps its own copy of the state.
  fresh();
  EXPECT_EQ(installed("whisper-small", "pywhispercpp-ggml", false), true);
  EXPECT_EQ(installed("silero-vad-v4", "silero-onnx", false), true);

  // Done once per root and process.
  write_file(root_ / "small.bin", "AGAIN");
  // The same instance does not work on this root a second time, so the new small.bin is neither
  // moved nor listed in the result.
  EXPECT_TRUE(mm().migrate_legacy_model_layout(root_.string()).empty());
  EXPECT_TRUE(fs::exists(root_ / "small.bin"));
  fresh();  // a new process
  EXPECT_TRUE(mm().migrate_legacy_model_layout(root_.string()).empty());  // the installed copy wins
  EXPECT_EQ(read_file(root_ / "small.bin"), "AGAIN");

  // Each root is tracked on its own.
  const fs::path other = tmp_.path() / "other";
  // The instance is done with root_ but not with this root, so the file here is moved although
  // nothing was restarted.
  write_file(other / "small.bin", "OTHER");
  EXPECT_TRUE(mm().migrate_legacy_model_layout(other.string()).contains("whisper-small/pywhispercpp-ggml"));
  EXPECT_EQ(read_file(other / "whisper-small/pywhispercpp-ggml/payload/ggml-small.bin"), "OTHER");
}

TEST_F(WeightkitTest, FailedMigrationKeepsTheLegacyFileAndRetries) {
  // A manifest that asks for a file the legacy layout cannot provide.
  SpeechLibraryApi api = fixture_api();
  // Copied out before the member is replaced, so the wrapper calls the fixture's function and not
  // itself.
  auto real = api.get_model_manifest;
  api.get_model_manifest = [real](const std::string& id) {
    voxmill::ModelManifest m = real(id);
    // The expected message says the file is missing after the migration, so the failure comes late
    // and whatever was done by then has to be undone.
    for (auto& d : m.distributions) d.runtime.required_files.push_back("payload/tokens.txt");
    return m;
  };
  api_ = api;
  write_file(root_ / "small.bin", "SMALL");
  try {
    mm().migrate_legacy_model_layout(root_.string());
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "迁移后缺少必需文件: " + (root_ / "whisper-small/pywhispercpp-ggml/payload/tokens.txt").string());
  }
  EXPECT_EQ(read_file(root_ / "small.bin"), "SMALL");
  EXPECT_FALSE(fs::exists(root_ / "whisper-small"));
  // Lists the whole root, so a working folder left behind would show up as well.
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(root_)) left.push_back(f.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"small.bin"});

  api_ = fixture_api();
  // A failed attempt does not count as done for this root: the same instance tries again and
  // succeeds, where a completed migration would be skipped.
  Json moved = mm().migrate_legacy_model_layout(root_.string());
  EXPECT_TRUE(moved.contains("whisper-small/pywhispercpp-ggml"));

  // A model the catalog does not know: nothing moves.
  SpeechLibraryApi none = fixture_api();
  // The return type is spelled out because a body that only throws would otherwise make the lambda
  // return void, which does not fit the member.
  none.get_model_manifest = [](const std::string& id) -> voxmill::ModelManifest {
    throw KeyError("未找到模型 `" + id + "`。");
  };
  api_ = none;
  const fs::path other = tmp_.path() / "other";
  write_file(other / "vad" / "silero_vad_v4.onnx", "VAD");
  // The manifest says where the file belongs, so without one the old file has to stay and no
  // folder for the model may appear.
  EXPECT_THROW(mm().migrate_legacy_model_layout(other.string()), KeyError);
  EXPECT_TRUE(fs::exists(other / "vad" / "silero_vad_v4.onnx"));
  EXPECT_FALSE(fs::exists(other / "silero-vad-v4"));
}

// ---- user catalog ---------------------------------------------------------------------

TEST_F(WeightkitTest, CatalogRefreshAndLoad) {
  const std::string user_copy = mm().get_model_catalog_path();
  LogCapture capture(logger());
  // An empty source means the default one, which is the shipped catalog.
  EXPECT_EQ(mm().refresh_model_catalog(std::string("")), user_copy);
  EXPECT_EQ(read_file(user_copy), read_file(shipped_));
  // The modification time is carried over together with the bytes.
  EXPECT_EQ(fs::last_write_time(user_copy), fs::last_write_time(shipped_));
  EXPECT_TRUE(capture.contains("模型目录已刷新: " + shipped_.string() + " -> " + user_copy));

  write_file(tmp_.path() / "home" / "cat.json", R"({"models":[]})");
  // The tilde is expanded through HOME, which the fixture points into its temporary folder.
  mm().refresh_model_catalog(std::string("~/cat.json"));
  EXPECT_EQ(read_file(user_copy), R"({"models":[]})");
  try {
    // A relative name is taken from the working directory, and the message shows the full path
    // that was tried.
    mm().refresh_model_catalog(std::string("missing.json"));
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "模型目录源文件不存在: " + (fs::current_path() / "missing.json").string());
  }
  EXPECT_EQ(read_file(user_copy), R"({"models":[]})");

  // A source the next start could not read as a catalog is refused before
  // anything is copied; the copy in use stays.
  struct Refused {
    const char* name;
    std::string text;  // written to the source file; "" for a ready-made path
    fs::path path;
  };
  const fs::path bad = tmp_.path() / "bad.json";
  // Each row breaks the format in its own way: syntax, top-level type, encoding, 600 levels of
  // nesting, size, or not being a regular file. The too large row is 9 bytes over the limit, 7
  // before the run of letters and 2 after it. The device has no end, so a reader that first reads
  // everything would not return.
  const Refused refused[] = {
      {"a passwd file", "root:x:0:0:root:/root:/bin/bash\n", bad},
      {"top level array", "[{\"models\": []}]", bad},
      {"cut", "{\"models\": [", bad},
      {"invalid byte", "{\"models\": [\"\xff\"]}", bad},
      {"too deep", "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", bad},
      {"too large", "{\"x\": \"" + std::string(MAX_MODEL_CATALOG_BYTES, 'a') + "\"}", bad},
      {"a folder", "", tmp_.path()},
      {"a device without end", "", "/dev/zero"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The last two rows name something that already exists and must not be written to.
    if (!c.text.empty()) write_file(c.path, c.text);
    try {
      mm().refresh_model_catalog(c.path.string());
      ADD_FAILURE() << "refreshed";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "模型目录源文件不是有效的模型目录: " + c.path.string() +
                                           "。原有模型目录未改动；请指定一个 model_catalog.json 格式的文件。");
    }
    // Checked after each row, so a refusal that came only after the copy had been replaced would
    // be noticed.
    EXPECT_EQ(read_file(user_copy), R"({"models":[]})");
  }

  fs::remove(user_copy);
  try {
    // false asks for the file as it is, without making one. The default call further down copies
    // the shipped catalog and then reads its three models.
    mm().load_model_catalog(false);
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "模型目录文件不存在: " + user_copy);
  }
  EXPECT_FALSE(fs::exists(user_copy));
  EXPECT_EQ(mm().load_model_catalog()["models"].size(), 3u);
  EXPECT_TRUE(fs::exists(user_copy));

}

// A per-user copy that cannot be read is kept beside itself, replaced by the
// shipped catalog with one warning (no reader's raw text in it), and every
// reader of the catalog goes on; a broken shipped catalog is the
// installation's fault and is thrown.
TEST_F(WeightkitTest, BrokenUserCatalogIsMovedAsideAndTheShippedOneUsed) {
  const fs::path user_copy = mm().get_model_catalog_path();
  const std::string shipped_text = read_file(shipped_);
  struct Case {
    const char* name;
    std::string text;
    std::function<void()> read;
  };
  // The readers differ because each way of reading has to repair the copy: the full catalog has 3
  // models, the downloadable listing 2 rows. The long number also gives the check on log length a
  // huge token to deal with.
  const std::vector<Case> cases = {
      {"top level array", "[1]", [this] { EXPECT_EQ(mm().load_model_catalog()["models"].size(), 3u); }},
      {"cut", "{", [this] { EXPECT_EQ(mm().list_downloadable_models().size(), 2u); }},
      {"invalid byte", "{\"models\": [\xff]}", [this] { EXPECT_EQ(mm().load_model_catalog()["models"].size(), 3u); }},
      {"too deep", std::string(600, '[') + std::string(600, ']'),
       [this] { EXPECT_EQ(mm().load_model_catalog()["models"].size(), 3u); }},
      {"too large", "{\"x\": \"" + std::string(5 * 1024 * 1024, 'a') + "\"}",
       [this] { EXPECT_EQ(mm().load_model_catalog()["models"].size(), 3u); }},
      {"a number of 3 million digits", "{\"models\": [" + std::string(3'000'000, '9') + "]}",
       [this] { EXPECT_EQ(mm().load_model_catalog()["models"].size(), 3u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the copies set aside by earlier rows, so the single one expected below belongs to
    // this row.
    for (const auto& f : fs::directory_iterator(user_copy.parent_path())) {
      if (f.path().filename().string().rfind("model_catalog.json.broken-", 0) == 0) fs::remove(f.path());
    }
    write_file(user_copy, c.text);
    LogCapture capture(logger());
    c.read();
    // The repair puts the shipped bytes in place, not a rewritten form of them.
    EXPECT_EQ(read_file(user_copy), shipped_text);
    std::vector<fs::path> kept;
    for (const auto& f : fs::directory_iterator(user_copy.parent_path())) {
      if (f.path().filename().string().rfind("model_catalog.json.broken-", 0) == 0) kept.push_back(f.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    // What was set aside is the broken file byte for byte, so whatever the user had in it can
    // still be recovered.
    EXPECT_EQ(read_file(kept[0]), c.text);
    const auto warnings = capture.messages_at(LogLevel::kWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "模型目录文件已损坏，已另存为 " + kept[0].string() + "，改用随附的模型目录。");
    // The reader's text in the log is one short line.
    for (const auto& m : capture.messages()) EXPECT_LT(m.size(), user_copy.string().size() + 400) << m.substr(0, 1000);
    // The next read finds the fresh copy: nothing more is moved or said.
    capture.clear();
    c.read();
    EXPECT_TRUE(capture.messages_at(LogLevel::kWarning).empty());
  }

  // With both files broken there is nothing to fall back on, and the call has to throw.
  write_file(shipped_, "{");
  write_file(user_copy, "[");
  EXPECT_THROW(mm().load_model_catalog(), JsonDecodeError);
  // This time the shipped text is valid JSON of the wrong type, while the user copy is cut off and
  // cannot be parsed. A TypeError therefore shows that the error reported is the shipped
  // catalog's.
  write_file(shipped_, "[2]");
  write_file(user_copy, "[");
  EXPECT_THROW(mm().list_downloadable_models(), TypeError);
  write_file(shipped_, shipped_text);
}

TEST_F(WeightkitTest, DownloadableListing) {
  const std::string root = root_.string();
  auto rows = mm().list_downloadable_models(std::nullopt, root);
  // Two of the four distributions carry the downloadable flag; faster-whisper-ct2 and sherpa-int8
  // are left out.
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  // The key order is part of the check, so a field added to the listing has to be added here at
  // its place.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "model_id", "kind", "family", "display_name", "description", "default_distribution",
                      "distribution", "engine", "loader", "format", "downloadable", "language_support",
                      "artifact_kind", "artifact_size", "artifact_sha256", "source", "supports", "runtime",
                      "models_root", "installed", "status", "download", "last_error", "install_dir", "entry_path"}));
  EXPECT_EQ(rows[0]["distribution"], "pywhispercpp-ggml");
  // Taken from the user catalog; the store's manifest says 4.
  EXPECT_EQ(rows[0]["download"]["target_size"], 2000);
  EXPECT_EQ(rows[1]["distribution"], "silero-onnx");
  EXPECT_TRUE(rows[1]["language_support"].is_null());
  // The artifact size is passed on as the text it is in the catalog, while the download target
  // made from it is the number 4096.
  EXPECT_EQ(rows[1]["artifact_size"], "4096");
  EXPECT_EQ(rows[1]["download"]["target_size"], 4096);
  EXPECT_EQ(rows[1]["status"], "not_installed");

  auto vad_rows = mm().list_downloadable_models(std::string("vad"), root);
  ASSERT_EQ(vad_rows.size(), 1u);
  EXPECT_EQ(vad_rows[0]["model_id"], "silero-vad-v4");

  // The state file speaks for itself: no disk check.
  ctx().state.update_entry(root, "silero-vad-v4", "silero-onnx", [](Json& e) {
    e["installed"] = true;
    e["status"] = "installed";
    e["install_dir"] = "/gone";
  });
  vad_rows = mm().list_downloadable_models(std::string("vad"), root);
  EXPECT_EQ(vad_rows[0]["installed"], true);
  EXPECT_EQ(vad_rows[0]["install_dir"], "/gone");

  // A model without kind shows only without a kind filter; a missing source
  // fails the whole listing.
  Json doc = user_catalog();
  doc["models"][0].erase("kind");
  write_file(mm().get_model_catalog_path(), dump_json(doc));
  // whisper-small has lost its kind and so does not match the filter, and sensevoice-small has
  // nothing to download: no rows are left.
  EXPECT_EQ(mm().list_downloadable_models(std::string("asr"), root).size(), 0u);
  // Without a filter the same model gets as far as having its row built, which needs the kind, and
  // the whole listing fails.
  EXPECT_THROW(mm().list_downloadable_models(std::nullopt, root), KeyError);
  doc["models"][0]["kind"] = "asr";
  doc["models"][1]["distributions"][0].erase("source");
  write_file(mm().get_model_catalog_path(), dump_json(doc));
  EXPECT_THROW(mm().list_downloadable_models(std::nullopt, root), KeyError);
}

// A listing and a status query only read: the models root they name, and the
// default one, are not made.
TEST_F(WeightkitTest, QueriesThatOnlyReadMakeNoModelsRoot) {
  // Two levels that do not exist, so the check on the outer one below also catches a parent folder
  // made along the way.
  const fs::path absent = tmp_.path() / "absent" / "models";
  const fs::path default_root = ctx().locations.models_root_path(std::nullopt);
  for (const std::optional<std::string>& root : {std::optional<std::string>(absent.string()), std::optional<std::string>()}) {
    SCOPED_TRACE(root.value_or("default"));
    const fs::path expected = root ? absent : default_root;
    const auto rows = mm().list_downloadable_models(std::nullopt, root);
    ASSERT_FALSE(rows.empty());
    // The root is reported as asked for, even though there is no such folder.
    EXPECT_EQ(rows[0]["models_root"], expected.string());
    const Json status = mm().get_model_install_status("whisper-small", {.models_root = root}, /*verify_paths=*/true);
    EXPECT_EQ(status["models_root"], expected.string());
    EXPECT_EQ(status["installed"], false);
    // With no old files to move, the migration must not make the root either.
    EXPECT_TRUE(mm().migrate_legacy_model_layout(root).empty());
    EXPECT_FALSE(fs::exists(tmp_.path() / "absent"));
    EXPECT_FALSE(fs::exists(default_root));
  }
  // What installs does make it.
  EXPECT_EQ(whisper().models_root, root_.string());
  EXPECT_EQ(mm().resolve_asr_model({.model_id = "whisper-small", .models_root = absent.string()}).models_root,
            absent.string());
  // Resolving a model for use makes the root, missing parents included, unlike the queries above.
  EXPECT_TRUE(fs::is_directory(absent));
}

// Rewriting the model state or the catalog copy first clears the temporaries
// of that file that killed writers left beside it; a live writer's stays.
TEST_F(WeightkitTest, RewritingTheStateOrTheCatalogClearsWhatKilledWritersLeft) {
  const fs::path data = fs::path(mm().get_model_state_path()).parent_path();
  struct Case {
    const char* file;
    std::function<void()> rewrite;
  };
  // Both files need the same cleanup, so each row only supplies the way to rewrite one. For the
  // state, an edit that changes nothing is enough to bring about the write.
  const Case cases[] = {
      {"model_state.json",
       [&] { ctx().state.update_entry(root_.string(), "whisper-small", "pywhispercpp-ggml", [](Json&) {}); }},
      {"model_catalog.json", [&] { mm().refresh_model_catalog(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = c.file;
    // The names carry a process id and a number. One leftover has id 1 and the other the id of
    // this very process, both of which are running, yet both count as dead: what decides is the
    // lock and not the id.
    const std::vector<fs::path> dead = {data / ("." + file + ".1.0.tmp"),
                                        data / ("." + file + "." + std::to_string(::getpid()) + ".3.tmp")};
    for (const auto& p : dead) write_file(p, "{");
    // Has the same process id as the first leftover; the lock taken below is what marks it as in
    // use.
    const fs::path live = data / ("." + file + ".1.8.tmp");
    write_file(live, "{");
    const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // flock belongs to the open file description and not to the process, so the lock held here
    // also blocks a cleanup that runs in this same process through a descriptor of its own.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The lock has to last until the rewrite is over; closing the descriptor afterwards gives it
    // up.
    c.rewrite();
    ::close(held);
    for (const auto& p : dead) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(data / file));
  }
}

TEST_F(WeightkitTest, CatalogDistributionLookup) {
  Json doc = user_catalog();
  // A second distribution with the engine pywhispercpp, which makes a search by that engine
  // ambiguous.
  Json twin = doc["models"][0]["distributions"][0];
  twin["id"] = "pywhispercpp-q5";
  doc["models"][0]["distributions"].push_back(twin);
  doc["models"][2]["default_distribution"] = "gone";
  write_file(mm().get_model_catalog_path(), dump_json(doc));
  struct Case {
    const char* name;
    std::string model;
    std::optional<std::string> dist;
    std::optional<std::string> engine;
    const char* want_id;
    const char* error;
  };
  // A distribution that is given decides alone, even if the engine does not fit it, and an empty
  // one is a name that matches nothing, not a missing argument. An engine must lead to exactly one
  // distribution. With neither, the default is used, or the first entry if the default names
  // nothing. The downloadable flag plays no part.
  const Case cases[] = {
      {"by distribution, engine ignored", "whisper-small", "faster-whisper-ct2", "pywhispercpp", "faster-whisper-ct2", nullptr},
      {"empty distribution", "whisper-small", "", std::nullopt, nullptr, "模型 `whisper-small` 中未找到 distribution ``。"},
      {"by engine", "whisper-small", std::nullopt, "faster-whisper", "faster-whisper-ct2", nullptr},
      {"engine twice", "whisper-small", std::nullopt, "pywhispercpp", nullptr,
       "模型 `whisper-small` 在 engine `pywhispercpp` 下存在多个 distribution，请显式指定 distribution。"},
      {"engine missing", "whisper-small", std::nullopt, "x", nullptr, "模型 `whisper-small` 中未找到 engine `x`。"},
      {"default", "whisper-small", std::nullopt, std::nullopt, "pywhispercpp-ggml", nullptr},
      {"dangling default gives the first", "sensevoice-small", std::nullopt, std::nullopt, "sherpa-int8", nullptr},
      {"not downloadable still found", "sensevoice-small", "sherpa-int8", std::nullopt, "sherpa-int8", nullptr},
      {"unknown model", "nope", std::nullopt, std::nullopt, nullptr, "模型目录中不存在 `nope`。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      try {
        _find_catalog_distribution(ctx(), c.model, c.dist, c.engine);
        ADD_FAILURE();
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_EQ(_find_catalog_distribution(ctx(), c.model, c.dist, c.engine)["id"], c.want_id);
    }
  }
  // With an empty list there is no first entry to fall back on, so even the call that names no
  // distribution fails.
  doc["models"][2]["distributions"] = Json::array();
  write_file(mm().get_model_catalog_path(), dump_json(doc));
  EXPECT_THROW(_find_catalog_distribution(ctx(), "sensevoice-small"), ValueError);
}

TEST_F(WeightkitTest, CatalogTargetSize) {
  Json doc = user_catalog();
  // A reference into doc, so the changes below are in the document when it is written.
  auto& dists = doc["models"][0]["distributions"];
  // Fractions are cut and not rounded: 1.9 counts as 1 byte.
  dists[0]["artifact"]["size"] = 1.9;
  dists[1]["artifact"]["size"] = "many";
  doc["models"][2]["distributions"][0]["artifact"] = Json::object();
  write_file(mm().get_model_catalog_path(), dump_json(doc));
  EXPECT_EQ(_catalog_target_size(ctx(), "whisper-small", "pywhispercpp-ggml"), 1);
  // Text that is no number gives 0, as do a missing size, an unknown model and an unknown
  // distribution. So 0 means that the size is not known, and the caller gets no exception.
  EXPECT_EQ(_catalog_target_size(ctx(), "whisper-small", "faster-whisper-ct2"), 0);
  EXPECT_EQ(_catalog_target_size(ctx(), "silero-vad-v4", "silero-onnx", "silero"), 4096);
  EXPECT_EQ(_catalog_target_size(ctx(), "sensevoice-small"), 0);
  EXPECT_EQ(_catalog_target_size(ctx(), "nope"), 0);
  EXPECT_EQ(_catalog_target_size(ctx(), "whisper-small", "missing"), 0);
  doc["models"][1]["distributions"][0]["artifact"] = "text";
  write_file(mm().get_model_catalog_path(), dump_json(doc));
  // An artifact that is text and not a map means a malformed catalog, and that is not turned into
  // 0.
  EXPECT_THROW(_catalog_target_size(ctx(), "silero-vad-v4"), TypeError);
}

// ---- progress and marks --------------------------------------------------------------------

TEST_F(WeightkitTest, DownloadStateUpdates) {
  const std::string root = root_.string();
  struct Case {
    const char* name;
    const char* start;    // entry fields set before (status, download)
    const char* updates;  // the named updates
    const char* want;     // expected fields afterwards
  };
  // Model "silero-vad-v4"/"silero-onnx": catalog size 4096.
  const Case cases[] = {
      {"percent 150 on target 1000", R"({"download":{"target_size":1000}})", R"({"percent":150})",
       R"({"download":{"current_size":1500,"target_size":1000}})"},
      {"percent 33.3", R"({"download":{"target_size":1000}})", R"({"percent":33.3})", R"({"download":{"current_size":333}})"},
      {"percent falls back to the catalog size", R"({"download":{"target_size":0}})", R"({"percent":50})",
       R"({"download":{"current_size":2048,"target_size":4096}})"},
      {"percent ignored with a detail map", R"({"download":{"target_size":1000,"current_size":7}})",
       R"({"percent":90,"detail":{}})", R"({"download":{"current_size":7}})"},
      {"detail without current keeps it", R"({"download":{"current_size":9}})", R"({"detail":{"target_size":"12"}})",
       R"({"download":{"current_size":9,"target_size":12}})"},
      {"detail current none is 0", R"({"download":{"current_size":9}})", R"({"detail":{"current_size":null}})",
       R"({"download":{"current_size":0}})"},
      {"downloading_started leaves the phase", R"({"download":{"phase":"idle"}})",
       R"({"status":"downloading_started","detail":{"current_size":1}})",
       R"({"status":"downloading_started","download":{"phase":"idle","current_size":1}})"},
      {"resolving phase", R"({})", R"({"status":"resolving","detail":{"current_size":0}})",
       R"({"status":"resolving","download":{"phase":"resolving"}})"},
      {"detail status gives downloading", R"({})", R"({"status":"downloading_detail","detail":{"filename":"a.bin"}})",
       R"({"status":"downloading_detail","download":{"phase":"downloading","filename":"a.bin"}})"},
      {"queued keeps the phase", R"({"download":{"phase":"failed"}})", R"({"status":"queued","downloading":true})",
       R"({"status":"queued","download":{"phase":"failed"}})"},
      {"downloading alone queues", R"({})", R"({"downloading":true})", R"({"status":"queued","download":{"phase":"queued"}})"},
      {"finished without detail", R"({"status":"downloading","download":{"phase":"downloading"}})",
       R"({"status":"finished","downloading":false})", R"({"status":"finished","download":{"phase":"finished"}})"},
      {"text error classified", R"({})", R"({"last_error":"连接超时"})",
       R"({"last_error":{"code":"network_error","message":"连接超时","detail":"连接超时"}})"},
      {"none clears the error", R"({"last_error":{"code":"x"}})", R"({"last_error":null})", R"({"last_error":null})"},
      {"no error key keeps it", R"({"last_error":{"code":"x"}})", R"({"status":"queued"})", R"({"last_error":{"code":"x"}})"},
      {"map stored as is", R"({})", R"({"last_error":{"code":"c","extra":1}})", R"({"last_error":{"code":"c","extra":1}})"},
      {"paths and flags", R"({})", R"({"installed":1,"install_dir":"/i","entry_path":null,"verified_at":"V","other":5})",
       R"({"installed":true,"install_dir":"/i","entry_path":null,"verified_at":"V"})"},
  };
  // A percent becomes bytes of the target: 150 on 1000 gives 1500 without a cap, and 33.3 gives
  // 333. A stored target of 0 is replaced by the catalog's 4096, so 50 gives 2048. A detail map,
  // even an empty one, makes the percent be ignored. In such a map a missing current_size keeps
  // the old value, while null sets it to 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Each row needs an untouched entry; a new instance alone would load what the previous row
    // saved.
    fs::remove(tmp_.path() / "xdg" / APP_NAME / "model_state.json");
    const Json start = parse_json(c.start);
    ctx().state.update_entry(root, "silero-vad-v4", "silero-onnx", [&](Json& e) {
      for (auto it = start.begin(); it != start.end(); ++it) {
        if (it.key() == "download") {
          // Download fields are set one at a time, so those a row does not name keep the defaults
          // of a new entry.
          for (auto d = it->begin(); d != it->end(); ++d) e["download"][d.key()] = *d;
        } else {
          e[it.key()] = *it;
        }
      }
    });
    clock_.advance(std::chrono::seconds(1));
    // The phase follows the status for some words: resolving and finished set their own,
    // downloading_detail sets downloading, while downloading_started and queued leave it as it
    // was. If downloading is true and no status is named, both status and phase become queued.
    _set_download_state(ctx(), root, "silero-vad-v4", "silero-onnx", parse_json(c.updates));
    const Json e = entry_of("silero-vad-v4/silero-onnx");
    const Json want = parse_json(c.want);
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (it.key() == "download") {
        for (auto d = it->begin(); d != it->end(); ++d) EXPECT_EQ(e["download"][d.key()], *d) << d.key();
      } else if (it.key() == "last_error" && it->is_object() && it->contains("message")) {
        // An error given as text is stored as a map of code, message and detail, so it is compared
        // field by field; one without a message falls to the comparison of the whole value below.
        for (auto d = it->begin(); d != it->end(); ++d) EXPECT_EQ(e["last_error"][d.key()], *d) << d.key();
      } else {
        EXPECT_EQ(e[it.key()], *it) << it.key();
      }
    }
  }
  // A percent while both targets are 0 moves only the time.
  write_file(mm().get_model_catalog_path(), R"({"models":[]})");
  _set_download_state(ctx(), root, "m", "d", parse_json(R"({"percent":50})"));
  EXPECT_EQ(entry_of("m/d")["download"]["current_size"], 0);
  EXPECT_EQ(entry_of("m/d")["download"]["updated_at"], ctx().now_iso());
  // A percent that is no number is refused instead of being read as 0.
  EXPECT_THROW(_set_download_state(ctx(), root, "m", "d", parse_json(R"({"percent":"lots"})")), ValueError);
}

TEST_F(WeightkitTest, DownloadSummary) {
  const std::string root = root_.string();
  // Asking about an entry that was not stored before gives a full answer with defaults, and the
  // target size is already the catalog's 4096.
  Json fresh = _get_download_state(ctx(), root, "silero-vad-v4", "silero-onnx");
  EXPECT_EQ(dump_json(fresh, -1),
            R"({"downloading":false,"percent":0.0,"status":"not_installed","last_error":null,"detail":{"phase":"idle","current_size":0,"target_size":4096,"filename":null,"updated_at":"2023-11-14T22:13:20+00:00"}})");
  struct Case {
    const char* status;
    int current;
    int target;
    double percent;
    bool downloading;
  };
  // Installed gives 100 whatever was transferred, as 500 of 2000 shows, unless the target is 0,
  // which gives 0. The other rows are current over target with no cap: 3000 of 2000 is 150, 500 of
  // 2000 is 25. Queued and downloading count as under way here; installed and finished do not.
  const Case cases[] = {{"installed", 500, 2000, 100.0, false},
                        {"downloading", 3000, 2000, 150.0, true},
                        {"queued", 500, 2000, 25.0, true},
                        {"finished", 2000, 2000, 100.0, false},
                        {"installed", 0, 0, 0.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ctx().state.update_entry(root, "m", "d", [&](Json& e) {
      e["status"] = c.status;
      e["download"]["current_size"] = c.current;
      e["download"]["target_size"] = c.target;
    });
    Json s = _get_download_state(ctx(), root, "m", "d");
    EXPECT_DOUBLE_EQ(s["percent"].get<double>(), c.percent);
    EXPECT_EQ(s["downloading"], c.downloading);
  }
}

TEST_F(WeightkitTest, InstallMarks) {
  const ResolvedModel r = vad();
  const std::string key = "silero-vad-v4/silero-onnx";
  // The paths do not exist: marking records what it is told and does not look at the disk.
  _mark_model_installed(ctx(), r, "/m/e", "/m");
  Json e = entry_of(key);
  EXPECT_EQ(e["status"], "installed");
  EXPECT_EQ(e["installed_at"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(e["download"]["phase"], "finished");
  // Set to the full catalog size although no transfer took place, so an installed model reads as
  // complete.
  EXPECT_EQ(e["download"]["current_size"], 4096);

  clock_.advance(std::chrono::seconds(5));
  // An empty installed_at counts as not given. The entry then keeps the time of the first install,
  // and only verified_at moves on by the 5 seconds.
  _mark_model_installed(ctx(), r, "/m/e", "/m", std::string(""));
  EXPECT_EQ(entry_of(key)["installed_at"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(entry_of(key)["verified_at"], "2023-11-14T22:13:25+00:00");

  // A failure clears the installed flag but keeps the folder and the install time. With no
  // separate detail given, the message is used for it.
  _mark_model_error(ctx(), r, "network_error", "连接失败");
  e = entry_of(key);
  EXPECT_EQ(e["installed"], false);
  EXPECT_EQ(e["status"], "error");
  EXPECT_EQ(e["install_dir"], "/m");
  EXPECT_EQ(e["installed_at"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(e["last_error"]["detail"], "连接失败");
  EXPECT_EQ(e["download"]["phase"], "failed");

  // Clears the paths and the progress but leaves the error readable; the call without the flag
  // further down removes that too.
  _mark_model_not_installed(ctx(), r, /*keep_last_error=*/true);
  e = entry_of(key);
  EXPECT_EQ(e["last_error"]["code"], "network_error");
  EXPECT_TRUE(e["install_dir"].is_null());
  EXPECT_EQ(e["download"]["phase"], "idle");
  EXPECT_EQ(e["download"]["target_size"], 4096);
  _mark_model_not_installed(ctx(), r);
  EXPECT_TRUE(entry_of(key)["last_error"].is_null());

  // A distribution the user catalog does not know reports sizes of 0.
  write_file(mm().get_model_catalog_path(), R"({"models":[]})");
  _mark_model_installed(ctx(), r, "/m/e", "/m");
  // With no catalog entry the target drops to 0, and an installed model then shows 0 percent and
  // not 100.
  EXPECT_EQ(entry_of(key)["download"]["target_size"], 0);
  EXPECT_DOUBLE_EQ(_get_download_state(ctx(), r.models_root, r.model_id, r.distribution)["percent"].get<double>(), 0.0);
}

// A failed install never overwrites an installation that is in place, even
// one this process's state copy does not know of (another process installed
// it while this one's own install of it failed); without one, it is recorded.
TEST_F(WeightkitTest, AFailureNeverOverwritesAnInstallThatIsInPlace) {
  const std::string key = "whisper-small/pywhispercpp-ggml";
  for (const bool installed_elsewhere : {true, false}) {
    SCOPED_TRACE(installed_elsewhere ? "installed by another process" : "nothing installed");
    fs::remove_all(root_);
    fs::create_directories(root_);
    fresh();
    const ResolvedModel r = whisper();
    // The queued entry puts the install under way into this instance's own copy of the state,
    // before the other instance writes its result.
    Json queued = Json::object();
    queued["status"] = "queued";
    queued["downloading"] = true;
    _set_download_state(ctx(), r.models_root, r.model_id, r.distribution, queued);
    // Setting the instance aside without destroying it lets a second one live beside it. The
    // helpers below work through mm_, so inside the block they act as the other process.
    std::unique_ptr<ModelManagement> self = std::move(mm_);
    if (installed_elsewhere) {
      fresh();  // the other process
      const fs::path entry = install("whisper-small", "pywhispercpp-ggml", "payload/ggml-small.bin");
      // Two steps up from payload/ggml-small.bin is the distribution folder.
      _mark_model_installed(ctx(), whisper(), entry.string(), entry.parent_path().parent_path().string());
    }
    // Puts the first instance back and destroys the second. The first one has not been told of the
    // other's install.
    mm_ = std::move(self);
    // What decides is whether an installation is in place, not what this instance remembers. With
    // one, the entry reads installed and holds no error; without one, it becomes an error.
    _mark_install_failed(ctx(), r, "install_failed", "文件操作失败：文件夹不是空的");
    const Json e = entry_of(key);
    EXPECT_EQ(e["installed"], installed_elsewhere) << e.dump();
    EXPECT_EQ(e["status"], installed_elsewhere ? "installed" : "error");
    EXPECT_EQ(e["last_error"].is_null(), installed_elsewhere);
    const Json status = mm().get_model_install_status("whisper-small", {.models_root = root_.string()}, true);
    EXPECT_EQ(status["installed"], installed_elsewhere);
  }
}

TEST_F(WeightkitTest, InstallDirFromEntryPath) {
  struct Case {
    const char* entry;
    const char* rel;
    const char* want;
  };
  // The folder is the entry path less the parts of the relative path: model.bin takes one off,
  // sub/model.onnx two. A dot or an empty path takes none off, because the entry is then the
  // folder itself. With a leading slash one more goes, so /c on /m/a/b/c gives /m/a.
  const Case cases[] = {{"/m/a/b/model.bin", "model.bin", "/m/a/b"},
                        {"/m/a/b/sub/model.onnx", "sub/model.onnx", "/m/a/b"},
                        {"/m/a/b", ".", "/m/a/b"},
                        {"/m/a/b", "", "/m/a/b"},
                        {"/m/a/b/c", "/c", "/m/a"},
                        {"/m/a/b/./c", "./c", "/m/a/b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.rel);
    EXPECT_EQ(_resolve_install_dir_from_entry_path(c.entry, c.rel), c.want);
  }
}

TEST_F(WeightkitTest, VerifyAndInstallStatus) {
  const ResolvedModel r = vad();
  const std::string key = "silero-vad-v4/silero-onnx";
  // Never seen.
  Json status = mm().get_model_install_status("silero-vad-v4", {.models_root = root_.string()});
  // The order of the fields in the answer is pinned, as it is for the listing.
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model_id", "kind", "family", "engine", "distribution", "provider",
                                            "models_root", "display_name", "description", "installed", "downloading",
                                            "percent", "status", "last_error", "detail", "entry_path", "install_dir",
                                            "runtime_files", "verified_at", "installed_at", "download"}));
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["status"], "not_installed");
  EXPECT_EQ(status["detail"]["target_size"], 4096);
  // The same progress map is given under both names, detail and download.
  EXPECT_EQ(status["download"], status["detail"]);
  // An empty map and not null as long as nothing is installed; the verified query below fills it
  // from the store.
  EXPECT_TRUE(status["runtime_files"].empty());
  EXPECT_EQ(_verify_installed_state(ctx(), r), std::nullopt);

  // Installed and verified from disk.
  const fs::path entry = install("silero-vad-v4", "silero-onnx", "payload/model.onnx");
  // Brings the state file in line with the files just written, as install() leaves it alone.
  _mark_model_installed(ctx(), r, entry.string(), entry.parent_path().parent_path().string());
  // true adds the check against the disk.
  status = mm().get_model_install_status("silero-vad-v4", {.models_root = root_.string()}, true);
  EXPECT_EQ(status["installed"], true);
  EXPECT_DOUBLE_EQ(status["percent"].get<double>(), 100.0);
  EXPECT_EQ(status["runtime_files"]["model"], entry.string());
  auto verified = _verify_installed_state(ctx(), r);
  // Stops here if there is no value, as the lines below look inside it.
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->loader, "onnx_file");
  EXPECT_EQ(verified->defaults["threshold"], 0.5);
  EXPECT_EQ(verified->provider, "auto");

  // Files gone: the state file still says installed until verified.
  fs::remove(entry);
  // Without verification the answer is the stored one, so it can be out of date.
  status = mm().get_model_install_status("silero-vad-v4", {.models_root = root_.string()});
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["entry_path"], entry.string());
  // Verification corrects the stored entry as well as the answer. A folder that has lost its file
  // is simply not installed; no error is recorded for it.
  status = mm().get_model_install_status("silero-vad-v4", {.models_root = root_.string()}, true);
  EXPECT_EQ(status["installed"], false);
  EXPECT_TRUE(status["entry_path"].is_null());
  EXPECT_EQ(status["status"], "not_installed");
  EXPECT_EQ(entry_of(key)["status"], "not_installed");
  EXPECT_TRUE(entry_of(key)["last_error"].is_null());

  // Status words as stored.
  ctx().state.update_entry(r.models_root, r.model_id, r.distribution, [](Json& e) {
    e["installed"] = true;
    e["status"] = "not_installed";
  });
  // Flag and word disagree here, and the flag wins.
  EXPECT_EQ(mm().get_model_install_status("silero-vad-v4", {.models_root = root_.string()})["status"], "installed");
  ctx().state.update_entry(r.models_root, r.model_id, r.distribution, [](Json& e) {
    e["installed"] = false;
    e["status"] = "";
  });
  // An empty word is shown as not_installed.
  EXPECT_EQ(mm().get_model_install_status("silero-vad-v4", {.models_root = root_.string()})["status"], "not_installed");
  // The id is resolved before the state is touched, so a name the catalog does not know leaves the
  // file byte for byte the same.
  const std::string before = read_file(tmp_.path() / "xdg" / APP_NAME / "model_state.json");
  EXPECT_THROW(mm().get_model_install_status("nope", {.models_root = root_.string()}), KeyError);
  EXPECT_EQ(read_file(tmp_.path() / "xdg" / APP_NAME / "model_state.json"), before);
}

// ---- installing -----------------------------------------------------------------------------

struct Event {
  std::string status;
  Json payload;
  Json entry;  // the state entry as the callback saw it
  // Kept to show which thread a report was delivered on.
  std::thread::id thread;
};

// Plays a whole store run and looks at the entry from inside the caller's callback, so each stored
// step is seen at the moment its event is passed on.
TEST_F(WeightkitTest, InstallMirrorsEveryEventIntoTheStateFile) {
  const fs::path entry = root_ / "silero-vad-v4" / "silero-onnx" / "payload" / "model.onnx";
  const std::string root = root_.string();
  script_store([&](const ProgressCallback& cb) {
    Json ids = {{"model_id", "silero-vad-v4"}, {"distribution_id", "silero-onnx"}};
    cb("resolving", ids);
    cb("downloading_started", ids);
    // One report becomes two events: downloading with the pair of sizes, then downloading_detail
    // with the map. Three reports give six events, which with resolving, downloading_started and
    // finished makes nine, at index 0 to 8.
    voxmill::_emit_download_progress(cb, 0, 4096, Json{{"model_id", "silero-vad-v4"}, {"distribution_id", "silero-onnx"}, {"filename", nullptr}});
    // Reports in between come from a download thread.
    std::exception_ptr failure;
    // An exception that leaves a thread's function ends the program, so it is carried over and
    // thrown again on the script's thread after the join.
    std::thread worker([&] {
      try {
        voxmill::_emit_download_progress(cb, 512, 4096, Json{{"filename", "model.onnx"}});
      } catch (...) {
        failure = std::current_exception();
      }
    });
    // Joined before the next report, which keeps the order of the events fixed.
    worker.join();
    if (failure) std::rethrow_exception(failure);
    voxmill::_emit_download_progress(cb, 4096, 4096, Json{{"filename", "model.onnx"}});
    // The files go down before finished is reported, so the folder is complete by the time anyone
    // is told.
    install("silero-vad-v4", "silero-onnx", "payload/model.onnx");
    cb("finished", ids);
    return entry.string();
  });
  std::vector<Event> events;
  std::mutex mu;
  InstallOptions o;
  o.distribution = "silero-onnx";
  o.models_root = root;
  o.progress_callback = [&](const std::string& status, const ProgressPayload& payload) {
    // A payload is either a map or a pair of sizes. The pair is turned into a two-element array so
    // that both fit one field.
    Json p = voxmill::progress_map(payload) ? *voxmill::progress_map(payload)
                                            : Json::array({voxmill::progress_pair(payload)->first,
                                                           voxmill::progress_pair(payload)->second});
    std::lock_guard<std::mutex> lock(mu);
    // The entry is read here, inside the callback, so it shows what had been stored before the
    // caller was told.
    events.push_back({status, p, ctx().state.get_entry(root, "silero-vad-v4", "silero-onnx"), std::this_thread::get_id()});
  };
  EXPECT_EQ(mm().download_model("silero-vad-v4", o), entry.string());

  std::vector<std::string> words;
  // One line per event: the event's word, then status and phase of the stored entry.
  for (const auto& e : events) words.push_back(e.status + ":" + _text_form(e.entry["status"]) + "/" +
                                                _text_form(e.entry["download"]["phase"]));
  // downloading_started is passed on but leaves the entry at resolving, and downloading_detail
  // leaves it at downloading. So the stored status uses fewer words than the stream of events.
  EXPECT_EQ(words, (std::vector<std::string>{
                       "resolving:resolving/resolving", "downloading_started:resolving/resolving",
                       "downloading:downloading/downloading", "downloading_detail:downloading/downloading",
                       "downloading:downloading/downloading", "downloading_detail:downloading/downloading",
                       "downloading:downloading/downloading", "downloading_detail:downloading/downloading",
                       "finished:finished/finished"}));
  // Between the two updates of one report the file name is none.
  EXPECT_EQ(events[4].entry["download"]["current_size"], 512);
  EXPECT_TRUE(events[4].entry["download"]["filename"].is_null());
  EXPECT_EQ(events[5].entry["download"]["filename"], "model.onnx");
  // The callback runs on the thread that reports, so a callback with state of its own has to guard
  // it.
  EXPECT_NE(events[4].thread, std::this_thread::get_id());
  EXPECT_EQ(events[8].entry["download"]["current_size"], 4096);

  // finished was the last word of the transfer; by the time the call returns, the entry has moved
  // on to installed.
  Json e = entry_of("silero-vad-v4/silero-onnx");
  EXPECT_EQ(e["status"], "installed");
  EXPECT_EQ(e["entry_path"], entry.string());
  EXPECT_EQ(e["install_dir"], (root_ / "silero-vad-v4" / "silero-onnx").string());
  EXPECT_EQ(e["download"]["phase"], "finished");
  EXPECT_EQ(spy_.ensure_calls.load(), 1);
}

TEST_F(WeightkitTest, InstallWithoutACallbackStillRecordsEveryStep) {
  const std::string root = root_.string();
  const fs::path entry = root_ / "silero-vad-v4" / "silero-onnx" / "payload" / "model.onnx";
  std::vector<std::string> steps;  // status/phase of the stored entry after each event
  script_store([&](const ProgressCallback& cb) {
    // Read from inside the script, as there is no callback to look from.
    auto seen = [&] {
      Json e = ctx().state.get_entry(root, "silero-vad-v4", "silero-onnx");
      steps.push_back(_text_form(e["status"]) + "/" + _text_form(e["download"]["phase"]));
    };
    const Json ids = {{"model_id", "silero-vad-v4"}, {"distribution_id", "silero-onnx"}};
    // Before the first event the entry is already queued, so a status query can see the install
    // before the store reports anything.
    seen();
    cb("resolving", ids);
    seen();
    voxmill::_emit_download_progress(cb, 1024, 4096, Json{{"filename", "model.onnx"}});
    seen();
    install("silero-vad-v4", "silero-onnx", "payload/model.onnx");
    cb("finished", ids);
    seen();
    return entry.string();
  });
  InstallOptions o;
  o.distribution = "silero-onnx";
  o.models_root = root;
  EXPECT_EQ(mm().ensure_model_installed("silero-vad-v4", o), entry.string());
  // The queued update names its status, so the phase stays as it was.
  EXPECT_EQ(steps, (std::vector<std::string>{"queued/idle", "resolving/resolving", "downloading/downloading",
                                             "finished/finished"}));
  EXPECT_EQ(entry_of("silero-vad-v4/silero-onnx")["status"], "installed");
}

TEST_F(WeightkitTest, InstallFailuresAreClassifiedAndReported) {
  struct Case {
    const char* name;
    std::function<std::string(const ProgressCallback&)> script;
    bool callback_throws;
    const char* code;
    const char* message;
  };
  const Json ids = {{"model_id", "silero-vad-v4"}, {"distribution_id", "silero-onnx"}};
  // The code comes from the message text: a SHA256 mismatch, a client that is not installed and a
  // lost connection have codes of their own, and the bad payload gives install_failed. Errors
  // thrown by the caller's callback are treated the same way, which is why connection lost gives
  // network_error.
  const Case cases[] = {
      {"checksum", [](const ProgressCallback&) -> std::string { throw ValueError("下载产物 SHA256 不匹配: 期望 a, 实际 b"); },
       false, "checksum_failed", "下载产物 SHA256 不匹配: 期望 a, 实际 b"},
      {"hub missing", [](const ProgressCallback&) -> std::string { throw RuntimeError("未安装 modelscope 客户端"); }, false,
       "dependency_missing", "未安装 modelscope 客户端"},
      {"bad progress payload",
       [](const ProgressCallback& cb) -> std::string {
         // Three numbers are not a pair of current and total, so the call throws and the return
         // below is only there for the compiler.
         cb("downloading", Json::array({1, 2, 3}));
         return "unreached";
       },
       false, "install_failed", "下载进度必须是 (current, total) 两个数。"},
      {"callback raises",
       [ids](const ProgressCallback& cb) -> std::string {
         // The exception of the caller's callback passes back through cb into the store's code and
         // comes out again as a failed install.
         cb("resolving", ids);
         return "unreached";
       },
       true, "network_error", "回调失败: connection lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_store(c.script);
    std::vector<std::string> seen;
    InstallOptions o;
    o.distribution = "silero-onnx";
    o.models_root = root_.string();
    o.progress_callback = [&](const std::string& status, const ProgressPayload& payload) {
      seen.push_back(status);
      // Only the other events throw, so the final error event is taken in normally and its payload
      // can be checked: the two ids and the message.
      if (status == "error") {
        EXPECT_EQ(dump_json(*voxmill::progress_map(payload), -1),
                  dump_json(Json{{"model_id", "silero-vad-v4"}, {"distribution_id", "silero-onnx"}, {"message", c.message}}, -1));
      } else if (c.callback_throws) {
        throw RuntimeError("回调失败: connection lost");
      }
    };
    try {
      mm().ensure_model_installed("silero-vad-v4", o);
      ADD_FAILURE() << "expected ModelDownloadError";
    } catch (const ModelDownloadError& e) {
      EXPECT_STREQ(e.what(), c.message);
      // The original exception stays within reach, although the caller has to catch one type only.
      EXPECT_NE(e.cause(), nullptr);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "error");
    Json entry = entry_of("silero-vad-v4/silero-onnx");
    EXPECT_EQ(entry["status"], "error");
    EXPECT_EQ(entry["download"]["phase"], "failed");
    EXPECT_EQ(entry["last_error"]["code"], c.code);
    EXPECT_EQ(entry["last_error"]["detail"], c.message);
  }
}

TEST_F(WeightkitTest, InstalledAndDownloadableChecks) {
  const std::string root = root_.string();
  // The store holds the distribution although the state says nothing: the
  // store's own ensure_model finds it, no event.
  const fs::path entry = install("silero-vad-v4", "silero-onnx", "payload/model.onnx");
  std::vector<std::string> seen;
  InstallOptions o;
  o.distribution = "silero-onnx";
  o.models_root = root;
  o.progress_callback = [&](const std::string& s, const ProgressPayload&) { seen.push_back(s); };
  EXPECT_EQ(mm().ensure_model_installed("silero-vad-v4", o), entry.string());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(spy_.ensure_calls.load(), 1);
  EXPECT_EQ(entry_of("silero-vad-v4/silero-onnx")["status"], "installed");

  // Installed and verified: no store call, one "finished".
  clock_.advance(std::chrono::seconds(3));
  // The 3 seconds show up in verified_at: finding an installed model checks it again and notes the
  // time.
  EXPECT_EQ(mm().ensure_model_installed("silero-vad-v4", o), entry.string());
  EXPECT_EQ(seen, std::vector<std::string>{"finished"});
  EXPECT_EQ(spy_.ensure_calls.load(), 1);
  EXPECT_EQ(entry_of("silero-vad-v4/silero-onnx")["verified_at"], "2023-11-14T22:13:23+00:00");

  // Forced: the store is asked to reinstall (and here fails, without a hub).
  // The old copy is still in place, so the entry stays installed.
  o.force = true;
  // A forced call goes to install_model, which in the fixture counts and throws.
  EXPECT_THROW(mm().ensure_model_installed("silero-vad-v4", o), ModelDownloadError);
  EXPECT_EQ(spy_.install_calls.load(), 1);
  EXPECT_TRUE(spy_.last_force.load());
  EXPECT_EQ(entry_of("silero-vad-v4/silero-onnx")["status"], "installed");
  EXPECT_TRUE(entry_of("silero-vad-v4/silero-onnx")["last_error"].is_null());
  o.force = false;

  // Not downloadable: an installed copy is still used; a forced download of
  // it and a missing one are refused, and the entry records the refusal.
  Json doc = user_catalog();
  // A missing flag means not downloadable, the same as false.
  doc["models"][1]["distributions"][0].erase("downloadable");
  write_file(mm().get_model_catalog_path(), dump_json(doc));
  seen.clear();
  EXPECT_EQ(mm().ensure_model_installed("silero-vad-v4", o), entry.string());
  EXPECT_EQ(entry_of("silero-vad-v4/silero-onnx")["status"], "installed");
  const char* msg = "模型 `silero-vad-v4` 的 distribution `silero-onnx` 当前尚未提供自动下载。";
  // The first round forces a download over an existing copy; the second asks plainly, with the
  // copy deleted.
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "forced, a copy in place" : "nothing installed");
    if (!installed) fs::remove_all(root_ / "silero-vad-v4");
    o.force = installed;
    seen.clear();
    // Taken before the call, to show afterwards that the store was not asked to install.
    const int install_calls = spy_.install_calls.load();
    try {
      mm().ensure_model_installed("silero-vad-v4", o);
      ADD_FAILURE() << "expected ModelDownloadError";
    } catch (const ModelDownloadError& e) {
      EXPECT_STREQ(e.what(), msg);
      // The refusal is a decision of model management itself, so there is no underlying exception
      // to carry.
      EXPECT_EQ(e.cause(), nullptr);
    }
    // Unlike a failed install, a refusal sends no error event.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(spy_.install_calls.load(), install_calls);
    const Json e = entry_of("silero-vad-v4/silero-onnx");
    // Differs from the failed reinstall above: a refusal is recorded even when a copy is in place,
    // so the entry reads error until a plain install finds the copy again.
    EXPECT_EQ(e["status"], "error") << e.dump();
    EXPECT_EQ(e["download"]["phase"], "failed");
    EXPECT_EQ(e["last_error"]["code"], "not_downloadable");
    EXPECT_EQ(e["last_error"]["message"], msg);
    EXPECT_EQ(e["last_error"]["detail"], msg);
    // Checking the disk does not wipe out the recorded refusal.
    const Json status = mm().get_model_install_status("silero-vad-v4", {.models_root = root}, true);
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["last_error"]["code"], "not_downloadable");
    if (installed) {
      // The copy stays, and a plain install finds it again.
      EXPECT_TRUE(fs::exists(entry));
      o.force = false;
      EXPECT_EQ(mm().ensure_model_installed("silero-vad-v4", o), entry.string());
      EXPECT_EQ(entry_of("silero-vad-v4/silero-onnx")["status"], "installed");
      EXPECT_TRUE(entry_of("silero-vad-v4/silero-onnx")["last_error"].is_null());
    }
  }
  o.force = false;

  // Nothing touched before resolution succeeds.
  const std::string before = read_file(tmp_.path() / "xdg" / APP_NAME / "model_state.json");
  EXPECT_THROW(mm().ensure_model_installed("nope", o), KeyError);
  InstallOptions no_dist;
  // download_model needs the distribution by name and does not pick a default.
  EXPECT_THROW(mm().download_model("silero-vad-v4", no_dist), TypeError);
  EXPECT_EQ(read_file(tmp_.path() / "xdg" / APP_NAME / "model_state.json"), before);
}

TEST_F(WeightkitTest, InterruptedDownloadIsMarkedOnTheNextLoad) {
  const fs::path state = tmp_.path() / "xdg" / APP_NAME / "model_state.json";
  // Holds the text of the state file as it was in mid-transfer.
  std::string during;
  script_store([&](const ProgressCallback& cb) -> std::string {
    cb("resolving", Json{{"model_id", "silero-vad-v4"}, {"distribution_id", "silero-onnx"}});
    voxmill::_emit_download_progress(cb, 100, 4096, Json{{"filename", "model.onnx"}});
    during = read_file(state);  // what a process killed here leaves
    throw RuntimeError("killed");
  });
  InstallOptions o;
  o.distribution = "silero-onnx";
  o.models_root = root_.string();
  // In this run the failure is caught and recorded in the normal way; the unfinished state exists
  // only in the text taken above.
  EXPECT_THROW(mm().ensure_model_installed("silero-vad-v4", o), ModelDownloadError);
  EXPECT_EQ(parse_json(during)["entries"]["silero-vad-v4/silero-onnx"]["status"], "downloading");

  // The saved text goes back before a new instance is made, which then starts from a download that
  // nobody ended.
  write_file(state, during);
  fresh();  // a new process
  clock_.advance(std::chrono::seconds(9));
  Json status = mm().get_model_install_status("silero-vad-v4", {.models_root = root_.string()});
  // No running install holds this entry any more, so the stored downloading is turned into an
  // error with a code of its own.
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["downloading"], false);
  EXPECT_EQ(status["last_error"]["code"], "interrupted");
  EXPECT_EQ(status["download"]["phase"], "interrupted");
  // The progress made so far is kept, here 100 bytes. The time of the change is the start plus the
  // 9 seconds.
  EXPECT_EQ(status["download"]["current_size"], 100);
  EXPECT_EQ(entry_of("silero-vad-v4/silero-onnx")["download"]["updated_at"], "2023-11-14T22:13:29+00:00");
}

// ---- prepared models and queries ----------------------------------------------------------------

TEST_F(WeightkitTest, PreparedVadModelFromALegacyRoot) {
  write_file(root_ / "vad" / "silero_vad_v4.onnx", "VAD");
  std::vector<std::string> seen;
  PrepareVadOptions o;
  o.models_root = root_.string();
  o.progress_callback = [&](const std::string& s, const ProgressPayload&) { seen.push_back(s); };
  // Preparing first moves the old file into the managed layout and then finds it installed, so
  // install_calls stays 0 and no hub is needed.
  ResolvedInstalledModel m = mm().prepare_vad_model(o);
  const fs::path entry = root_ / "silero-vad-v4" / "silero-onnx" / "payload" / "model.onnx";
  EXPECT_EQ(m.model_id, "silero-vad-v4");
  EXPECT_EQ(m.kind, "vad");
  EXPECT_EQ(m.provider, "auto");
  EXPECT_EQ(m.entry_path, entry.string());
  EXPECT_EQ(m.runtime_files, (Json{{"model", entry.string()}}));
  // Taken from the runtime section of the manifest.
  EXPECT_EQ(m.defaults, (Json{{"threshold", 0.5}, {"sample_rate", 16000}}));
  EXPECT_EQ(mm().get_vad_model_path(root_.string()), entry);
  EXPECT_TRUE(mm().is_vad_model_downloaded(root_.string()));
  EXPECT_EQ(spy_.install_calls.load(), 0);

  PrepareAsrOptions asr;
  asr.models_root = root_.string();
  EXPECT_THROW(mm().prepare_asr_model(asr), ModelDownloadError);  // no hub here: the fixture store fails
}

TEST_F(WeightkitTest, PathQueriesAndRemoval) {
  const std::string root = root_.string();
  const fs::path state = tmp_.path() / "xdg" / APP_NAME / "model_state.json";
  ModelQuery q{.models_root = root};
  try {
    // A path query does not install: it throws, and neither of the store's two install functions
    // is called.
    mm().get_model_path("whisper-small", q);
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "模型 `whisper-small` 的分发 `pywhispercpp-ggml` 尚未安装。");
  }
  EXPECT_EQ(spy_.ensure_calls.load() + spy_.install_calls.load(), 0);
  // An engine the model does not offer is answered with false, while an unknown model is an error.
  EXPECT_FALSE(mm().is_model_downloaded("whisper-small", {.engine = "sherpa-onnx", .models_root = root}));
  EXPECT_THROW(mm().is_model_downloaded("nope", q), KeyError);

  const fs::path entry = install("whisper-small", "pywhispercpp-ggml", "payload/ggml-small.bin");
  _mark_model_installed(ctx(), whisper(), entry.string(), entry.parent_path().parent_path().string());
  EXPECT_EQ(mm().get_model_path("whisper-small", q), entry.string());
  EXPECT_TRUE(mm().is_model_downloaded("whisper-small", q));
  fs::remove(entry);
  // The query itself notices the missing file, and it corrects the stored entry too.
  EXPECT_THROW(mm().get_model_path("whisper-small", q), FileNotFoundError);
  EXPECT_EQ(entry_of("whisper-small/pywhispercpp-ggml")["status"], "not_installed");

  // Removing what is not installed changes nothing.
  const std::string before = read_file(state);
  EXPECT_FALSE(mm().remove_model("whisper-small", {.distribution = "faster-whisper-ct2", .models_root = root}));
  EXPECT_EQ(read_file(state), before);
  ASSERT_TRUE(spy_.last_remove.has_value());
  // A distribution given by name goes to the store without an engine. When the caller names
  // neither, as further down, both are resolved first and passed on.
  EXPECT_FALSE(spy_.last_remove->engine.has_value());

  install("whisper-small", "pywhispercpp-ggml", "payload/ggml-small.bin");
  _mark_model_installed(ctx(), whisper(), entry.string(), entry.parent_path().parent_path().string());
  // An error is recorded first, to show that removal works from that state and clears it.
  _mark_model_error(ctx(), whisper(), "x", "y");
  EXPECT_TRUE(mm().remove_model("whisper-small", q));
  EXPECT_EQ(spy_.last_remove->engine, "pywhispercpp");
  EXPECT_EQ(spy_.last_remove->distribution, "pywhispercpp-ggml");
  // The model's own folder goes too once its last distribution is gone.
  EXPECT_FALSE(fs::exists(root_ / "whisper-small"));
  Json e = entry_of("whisper-small/pywhispercpp-ggml");
  EXPECT_EQ(e["installed"], false);
  EXPECT_EQ(e["status"], "not_installed");
  EXPECT_TRUE(e["last_error"].is_null());
}

TEST_F(WeightkitTest, InstalledRecordComesFromTheStore) {
  const ResolvedModel r = vad();
  // Touches the entry so that there is a state file whose text can be compared later.
  ctx().state.get_entry(r.models_root, r.model_id, r.distribution);
  const std::string before = read_file(tmp_.path() / "xdg" / APP_NAME / "model_state.json");
  try {
    _to_resolved_installed_model(ctx(), r);
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "模型 `silero-vad-v4` 的分发 `silero-onnx` 尚未安装。");
  }
  EXPECT_EQ(read_file(tmp_.path() / "xdg" / APP_NAME / "model_state.json"), before);
  // Not marked installed: verification answers none and writes nothing.
  EXPECT_EQ(_verify_installed_state(ctx(), r), std::nullopt);
  EXPECT_EQ(read_file(tmp_.path() / "xdg" / APP_NAME / "model_state.json"), before);

  const fs::path entry = install("silero-vad-v4", "silero-onnx", "payload/model.onnx");
  // Found through the store although the state does not say installed; this function does not
  // depend on the mark.
  ResolvedInstalledModel m = _to_resolved_installed_model(ctx(), r);
  EXPECT_EQ(m.install_dir, (root_ / "silero-vad-v4" / "silero-onnx").string());
  EXPECT_EQ(m.entry_path, entry.string());
  EXPECT_EQ(m.runtime_files, (Json{{"model", entry.string()}}));
  // A record of its own: fourteen fields built by name, the choice's nine
  // first, and equal when all fields are.
  static_assert(!std::is_base_of_v<ResolvedModel, ResolvedInstalledModel>);
  // Designated initialisers have to follow the order of declaration, so this also fixes the order
  // of the fields.
  const ResolvedInstalledModel built{.model_id = r.model_id,
                                     .kind = r.kind,
                                     .family = r.family,
                                     .engine = r.engine,
                                     .distribution = r.distribution,
                                     .provider = r.provider,
                                     .models_root = r.models_root,
                                     .display_name = r.display_name,
                                     .description = r.description,
                                     .install_dir = m.install_dir,
                                     .entry_path = m.entry_path,
                                     .loader = "onnx_file",
                                     .runtime_files = m.runtime_files,
                                     .defaults = Json{{"threshold", 0.5}, {"sample_rate", 16000}}};
  EXPECT_EQ(m, built);
  ResolvedInstalledModel other = built;
  // One added blank in one field is enough to make two records differ.
  other.description += " ";
  EXPECT_NE(other, built);
  // One JSON form: the choice's nine fields, then the installation's five.
  const Json j = m.to_json();
  // Dropping the installation's five keys must leave exactly the JSON of the choice it was made
  // from.
  Json choice = j;
  for (const char* key : {"install_dir", "entry_path", "loader", "runtime_files", "defaults"}) choice.erase(key);
  EXPECT_EQ(choice, r.to_json());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model_id", "kind", "family", "engine", "distribution", "provider",
                                            "models_root", "display_name", "description", "install_dir",
                                            "entry_path", "loader", "runtime_files", "defaults"}));
  EXPECT_EQ(j["provider"], "auto");
  EXPECT_EQ(j["runtime_files"], m.runtime_files);
  // A layout that no longer validates is a value error of the store, which
  // verification turns into "not installed".
  _mark_model_installed(ctx(), r, entry.string(), m.install_dir);
  // The distribution id is the number 5 where text is needed, so the files are still there but no
  // longer count as an install.
  write_file(root_ / "silero-vad-v4" / "silero-onnx" / "install_state.json",
             R"({"model_id":"silero-vad-v4","distribution_id":5})");
  EXPECT_EQ(_verify_installed_state(ctx(), r), std::nullopt);
  EXPECT_EQ(entry_of("silero-vad-v4/silero-onnx")["status"], "not_installed");
}

TEST_F(WeightkitTest, FailedPreparationDoesNotAskForTheInstalledRecord) {
  std::atomic<int> asked{0};
  script_store([](const ProgressCallback&) -> std::string { throw RuntimeError("network down"); });
  // Taken after script_store, so the table already has the failing script; only
  // get_installed_model is wrapped on top of it.
  SpeechLibraryApi api = ctx().library.require_runtime_api();
  auto real = api.get_installed_model;
  // Counts the calls and passes them on, so the store's answers stay the same.
  api.get_installed_model = [&asked, real](const std::string& id, const StoreQuery& q) {
    ++asked;
    return real(id, q);
  };
  api_ = api;
  PrepareAsrOptions o;
  o.models_root = root_.string();
  try {
    mm().prepare_asr_model(o);
    FAIL();
  } catch (const ModelDownloadError& e) {
    EXPECT_STREQ(e.what(), "network down");
  }
  // The failed install ends the preparation at once. Going on to ask for the record would raise a
  // not-installed error in place of the real cause.
  EXPECT_EQ(asked.load(), 0);
  // The code follows from the text network down, as no other hint is given.
  EXPECT_EQ(entry_of("whisper-small/pywhispercpp-ggml")["last_error"]["code"], "network_error");
}

TEST_F(WeightkitTest, RefreshKeepsPermissionBits) {
  // Mode 640 is not what a new file usually gets, so a match means that the bits were copied from
  // the source.
  fs::permissions(shipped_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string copy = mm().refresh_model_catalog();
  EXPECT_EQ(fs::status(copy).permissions(), fs::status(shipped_).permissions());
  // The copy is replaced whole: no temporary file is left beside it.
  for (const auto& f : fs::directory_iterator(fs::path(copy).parent_path())) {
    EXPECT_EQ(f.path().extension(), ".json") << f.path();
  }
}

TEST_F(WeightkitTest, LibraryListingsPassThrough) {
  EXPECT_EQ(mm().list_engine_capabilities(), (Json{{"pywhispercpp", {{"available", true}}}}));
  auto all = mm().list_catalog_models();
  ASSERT_EQ(all.size(), 3u);
  // Comes first although the fixture wrote it last, so the order is not that of writing.
  EXPECT_EQ(all[0].model_id, "sensevoice-small");
  auto vads = mm().list_catalog_models(std::string("vad"));
  ASSERT_EQ(vads.size(), 1u);
  EXPECT_EQ(vads[0].model_id, "silero-vad-v4");
  SpeechLibraryApi api = fixture_api();
  // The capabilities must be a map; a list from the library is refused instead of being handed on.
  api.list_engines = [] { return Json::array(); };
  api_ = api;
  EXPECT_THROW(mm().list_engine_capabilities(), TypeError);
}

}  // namespace
}  // namespace sonara::weightkit
