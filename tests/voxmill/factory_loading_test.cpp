// load_model's roads over a scripted store and a recording engine factory;
// managed install directories come from the real store.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.h"
#include "support/modelfixtures.h"
#include "support/testutil.h"
#include "voxmill/factory.h"
#include "voxmill/models/weightindex.h"

namespace voxmill {
namespace {

namespace fs = std::filesystem;
using sonara::testing::TempDir;
using sonara::testing::write_file;

// Checks what load_model decides, without loading any model. A scripted store notes the calls made
// to it and answers from the catalog with invented install paths, while a recording factory notes
// the engine name and config it is asked for and returns this do-nothing engine. A test fills in
// LoadModelOptions, runs them through the fixture, and compares the recorded config, the store's
// call list or the error text. Files are created in a temporary folder where a decision depends on
// what is on disk.
class NullEngine : public ASREngine {
 public:
  using ASREngine::ASREngine;
  std::string engine_name() const override { return "null"; }
  void load() override {}
  TranscriptionResult transcribe(const AudioInput&, const TranscribeOptions&) override { return {}; }
};

// One request to the engine factory: the chosen engine name and the full config it would have been
// built from.
struct Created {
  std::string engine;
  EngineConfig config;
};

// A catalog store that records its calls; installs are scripted.
class ScriptedStore : public ModelStoreAccess {
 public:
  ModelManifest model_manifest(const std::string& model_id) override {
    calls.push_back("manifest " + model_id);
    return *get_model_manifest(model_id);
  }
  ResolvedDistribution resolve(const std::string& model_id, const ResolveOptions& o) override {
    // Absent values are written as "-", so "resolve whisper-small - - cpu" means no distribution,
    // no engine and the provider "cpu".
    calls.push_back("resolve " + model_id + " " + o.distribution.value_or("-") + " " + o.engine.value_or("-") + " " +
                    o.provider.value_or("-"));
    return resolve_distribution(model_id, o);
  }
  void ensure(const std::string& model_id, const ModelQuery& q) override {
    calls.push_back("ensure " + model_id + " " + q.distribution.value_or("-") + " " + q.provider.value_or("-"));
    // Installing is just this flag: once it is set, installed() stops throwing. It stays set until
    // the fixture ends, and each test has a fixture of its own.
    installed_ = true;
  }
  InstalledModel installed(const std::string& model_id, const ModelQuery& q) override {
    calls.push_back("installed " + model_id + " " + q.distribution.value_or("-") + " " + q.provider.value_or("-") +
                    " " + (q.models_root ? q.models_root->string() : "-"));
    if (!installed_) {
      // The distribution is read without a check, so the loader must have settled on one before it
      // calls this.
      throw sonara::FileNotFoundError("模型 `" + model_id + "` 的分发 `" + *q.distribution + "` 尚未安装。");
    }
    InstalledModel m;
    m.manifest = *get_model_manifest(model_id);
    m.distribution = m.manifest.get_distribution(*q.distribution);
    // The paths are put together from the ids, and nothing exists there;
    // /models/whisper-small/pywhispercpp-ggml is one example.
    m.install_dir = "/models/" + model_id + "/" + *q.distribution;
    m.entry_path = m.install_dir / "payload";
    m.runtime_files = {{"model", (m.install_dir / "payload/m.bin").string()}};
    return m;
  }
  // Reads a real install from disk and, like models_root below, adds nothing to the call list.
  InstalledModel load_installed(const fs::path& dir) override { return load_installed_model(dir); }
  fs::path models_root(const std::optional<std::string>& root) override {
    return root ? fs::path(*root) : fs::path("/default/models");
  }

  std::vector<std::string> calls;
  bool installed_ = false;
};

class LoadModelTest : public ::testing::Test {
 protected:
  // The loader is given store_ and log_, which are declared before it and so are already built.
  // The factory writes to created_, which is built after the loader, so it may run only once
  // construction is over, as it does from load_model.
  LoadModelTest()
      : log_("test.factory"),
        loader_(store_,
                [this](const std::string& engine, EngineConfig config) -> std::unique_ptr<ASREngine> {
                  // The config is copied into the record first, because the next statement moves
                  // it into the engine.
                  created_.push_back({engine, config});
                  return std::make_unique<NullEngine>(std::move(config));
                },
                log_) {}

  Created load(LoadModelOptions o) {
    // Earlier records are dropped so that the count below concerns this call alone: one load must
    // build exactly one engine.
    created_.clear();
    loader_.load_model(o);
    EXPECT_EQ(created_.size(), 1u);
    // A failed EXPECT does not end the function, so an empty record is returned rather than
    // calling back() on an empty vector.
    return created_.empty() ? Created{} : created_.back();
  }

  // Turns the outcome into text so that one comparison checks both the kind of error and its
  // message. An E, or a type derived from it, gives its plain message; another exception is marked
  // "wrong kind", and a load that succeeds gives "no error".
  template <typename E>
  std::string error_of(const LoadModelOptions& o) {
    try {
      loader_.load_model(o);
    } catch (const E& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("wrong kind: ") + e.what();
    }
    return "no error";
  }

  ScriptedStore store_;
  sonara::Logger log_;
  ModelLoader loader_;
  std::vector<Created> created_;
  TempDir tmp_;
};

LoadModelOptions by_path(const fs::path& p) {
  LoadModelOptions o;
  o.model_path = p.string();
  return o;
}

TEST_F(LoadModelTest, ExactlyOneOfIdAndPath) {
  const std::string msg = "必须且只能提供 `model_id` 或 `model_path` 之一。";
  EXPECT_EQ(error_of<sonara::ValueError>(LoadModelOptions{}), msg);
  // Two empty strings still count as two given values: what matters is whether an option is set,
  // not whether it has content.
  LoadModelOptions both;
  both.model_id = "";
  both.model_path = "";
  EXPECT_EQ(error_of<sonara::ValueError>(both), msg);
  // The refusal comes before the store is consulted.
  EXPECT_TRUE(store_.calls.empty());
}

TEST_F(LoadModelTest, BarePathsInferTheirEngineAndLayout) {
  // The expected paths are compared as text, so the root is put in canonical form first; a
  // temporary folder reached through a symbolic link would otherwise be spelled differently.
  const fs::path root = fs::weakly_canonical(tmp_.path());
  write_file(root / "X.BIN", "x");
  fs::create_directories(root / "ct2");
  write_file(root / "ct2/config.json", "{}");
  fs::create_directories(root / "mixed");
  // This folder fits two engines, and the onnx file decides for sherpa-onnx. It holds none of the
  // encoder, decoder and token files that the result names, so with an explicit loader the paths
  // are formed without looking for them.
  write_file(root / "mixed/model.bin", "x");
  write_file(root / "mixed/a.onnx", "x");
  fs::create_directories(root / "td");
  // The names mix int8 and plain variants, and each part must resolve to the variant that is
  // present.
  for (const char* f : {"encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx", "tokens.txt"}) {
    write_file(root / "td" / f, "x");
  }
  fs::create_directories(root / "sv");
  write_file(root / "sv/model.onnx", "x");
  write_file(root / "sv/tokens.txt", "x");

  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> engine;
    Json extras;
    std::string want_engine, want_loader, want_family;
    Json want_files;
  };
  const std::string X = (root / "X.BIN").string();
  // An empty engine string is treated like none and the engine is inferred. An unknown loader such
  // as "bogus" gives way to what the files show. An engine named by the caller wins over the file
  // type: X.BIN goes to faster-whisper, with the file itself as model_dir.
  const std::vector<Case> cases = {
      {"capital .BIN", root / "X.BIN", std::nullopt, Json::object(), "pywhispercpp", "whisper_cpp_file", "whisper",
       {{"model", X}}},
      {"config.json only", root / "ct2", std::nullopt, Json::object(), "faster-whisper", "ctranslate2_dir", "whisper",
       {{"model_dir", (root / "ct2").string()}}},
      {"model.bin and an onnx file", root / "mixed", std::string(), Json{{"loader", "sherpa_whisper"}}, "sherpa-onnx",
       "sherpa_whisper", "whisper",
       {{"encoder", (root / "mixed/encoder.onnx").string()},
        {"decoder", (root / "mixed/decoder.onnx").string()},
        {"tokens", (root / "mixed/tokens.txt").string()}}},
      {"transducer files with an unknown loader", root / "td", std::nullopt, Json{{"loader", "bogus"}}, "sherpa-onnx",
       "sherpa_transducer", "parakeet",
       {{"encoder", (root / "td/encoder.int8.onnx").string()},
        {"decoder", (root / "td/decoder.onnx").string()},
        {"joiner", (root / "td/joiner.int8.onnx").string()},
        {"tokens", (root / "td/tokens.txt").string()}}},
      {"single model with its loader", root / "sv", std::nullopt, Json{{"loader", "sherpa_sensevoice"}, {"num_threads", 2}},
       "sherpa-onnx", "sherpa_sensevoice", "sensevoice",
       {{"model", (root / "sv/model.onnx").string()}, {"tokens", (root / "sv/tokens.txt").string()}}},
      {"explicit engine on a file", root / "X.BIN", std::string("faster-whisper"), Json::object(), "faster-whisper",
       "ctranslate2_dir", "whisper", {{"model_dir", X}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadModelOptions o = by_path(c.path);
    o.engine = c.engine;
    o.engine_options = c.extras;
    o.models_root = "/store";
    const Created made = load(o);
    EXPECT_EQ(made.engine, c.want_engine);
    EXPECT_EQ(made.config.loader, c.want_loader);
    EXPECT_EQ(made.config.family, c.want_family);
    EXPECT_EQ(made.config.runtime_files, c.want_files);
    EXPECT_EQ(made.config.model_path, c.path.string());
    EXPECT_EQ(made.config.models_root, "/store");
    // A bare path has no catalog entry behind it, so the config carries neither a model id nor a
    // distribution, and its defaults are empty.
    EXPECT_FALSE(made.config.model_id || made.config.distribution_id);
    EXPECT_EQ(made.config.defaults, Json::object());
    // "loader" is used up while the loader is being chosen and must not reach the engine's own
    // options; num_threads passes through.
    const Json want_kwargs = c.extras.contains("num_threads") ? Json{{"num_threads", 2}} : Json::object();
    EXPECT_EQ(made.config.engine_kwargs, want_kwargs);
  }
}

TEST_F(LoadModelTest, BarePathErrors) {
  const fs::path root = fs::weakly_canonical(tmp_.path());
  write_file(root / "m.bin", "x");
  write_file(root / "notes.txt", "x");
  fs::create_directories(root / "sv");
  write_file(root / "sv/model.onnx", "x");
  write_file(root / "sv/tokens.txt", "x");
  fs::create_directories(root / "odd");
  write_file(root / "odd/x.onnx", "x");

  // The message shows the path with `a/..` already resolved, although no folder `a` exists.
  EXPECT_EQ(error_of<sonara::FileNotFoundError>(by_path(root / "a/../gone.bin")),
            "模型路径不存在: " + (root / "gone.bin").string());
  EXPECT_EQ(error_of<sonara::ValueError>(by_path(root / "notes.txt")),
            "无法从 model_path 推断引擎，请显式指定 `engine`。");
  // Engine names must match in case; the lowercase spelling is the known one.
  LoadModelOptions cased = by_path(root / "m.bin");
  cased.engine = "PyWhisperCpp";
  EXPECT_EQ(error_of<sonara::ValueError>(cased), "未知引擎: PyWhisperCpp");
  // One model.onnx beside a token list could suit more than one loader, so the caller has to name
  // it. The same folder loads in the previous test, where the loader is given.
  EXPECT_EQ(error_of<sonara::ValueError>(by_path(root / "sv")),
            "检测到单文件 ONNX 目录，但无法判断具体 loader。请在 load_model(..., engine='sherpa-onnx', "
            "loader='sherpa_sensevoice') 中显式指定 loader。");
  // The onnx file is enough to infer the engine, but its name matches no known layout.
  EXPECT_EQ(error_of<sonara::ValueError>(by_path(root / "odd")),
            "无法从路径 `" + (root / "odd").string() + "` 推断 sherpa-onnx 运行文件。");
  // For this file the loader is inferred, so an option of the same name would set it twice. That
  // is a TypeError even when both values agree, and model_path is treated the same way.
  LoadModelOptions repeated = by_path(root / "m.bin");
  repeated.engine_options = {{"loader", "whisper_cpp_file"}};
  EXPECT_THROW(loader_.load_model(repeated), sonara::TypeError);
  repeated.engine_options = {{"model_path", "/elsewhere"}};
  EXPECT_THROW(loader_.load_model(repeated), sonara::TypeError);
  // None of the refusals above got as far as building an engine.
  EXPECT_TRUE(created_.empty());

  // An empty path is the working directory.
  fs::create_directories(root / "cwd");
  write_file(root / "cwd/config.json", "{}");
  // The working directory must be changed before the load, and the resulting model_dir is the full
  // path of that folder, not the empty string.
  sonara::testing::ScopedCwd in(root / "cwd");
  const Created made = load(by_path(""));
  EXPECT_EQ(made.engine, "faster-whisper");
  EXPECT_EQ(made.config.runtime_files, (Json{{"model_dir", (root / "cwd").string()}}));
}

TEST_F(LoadModelTest, ProviderHintsOnPathRoads) {
  sonara::LogCapture capture(log_);
  write_file(tmp_ / "m.bin", "x");
  // The second file makes the folder itself loadable, so this test can use both a file path and a
  // folder path.
  write_file(tmp_ / "model.bin", "x");
  LoadModelOptions o = by_path(tmp_ / "m.bin");
  // The warning shows this as `cuda`, trimmed and lowercased. The config then holds no provider at
  // all rather than the refused one.
  o.provider = " CUDA ";
  EXPECT_FALSE(load(o).config.provider.has_value());
  EXPECT_EQ(capture.messages_at(sonara::LogLevel::kWarning),
            std::vector<std::string>{
                "`pywhispercpp` 当前不保证运行时 provider 切换；将忽略 provider `cuda` 并回退到自动模式。"});
  // "auto" states no preference, so it is dropped without a warning.
  o.provider = "auto";
  capture.clear();
  EXPECT_FALSE(load(o).config.provider.has_value());
  EXPECT_TRUE(capture.messages().empty());

  LoadModelOptions ct2 = by_path(tmp_.path());
  ct2.provider = "CUDA";
  // The engine chosen for the folder keeps the provider, which arrives in lowercase.
  EXPECT_EQ(load(ct2).config.provider, "cuda");
}

TEST_F(LoadModelTest, CatalogRoad) {
  LoadModelOptions o;
  o.model_id = "whisper-small";
  o.provider = "cpu";
  o.models_root = "/r";
  o.engine_options = {{"n_threads", 3}};
  // Without auto_install the store's own error reaches the caller, and the call list shows that no
  // install was attempted.
  EXPECT_EQ(error_of<sonara::FileNotFoundError>(o), "模型 `whisper-small` 的分发 `pywhispercpp-ggml` 尚未安装。");
  EXPECT_EQ(store_.calls, (std::vector<std::string>{"manifest whisper-small", "resolve whisper-small - - cpu",
                                                    "installed whisper-small pywhispercpp-ggml cpu /r"}));

  store_.calls.clear();
  // The install step now falls between resolving and looking up, so the lookup finds what was just
  // installed. Both use the distribution that resolve settled on, although the caller named none.
  o.auto_install = true;
  const Created made = load(o);
  EXPECT_EQ(store_.calls,
            (std::vector<std::string>{"manifest whisper-small", "resolve whisper-small - - cpu",
                                      "ensure whisper-small pywhispercpp-ggml cpu",
                                      "installed whisper-small pywhispercpp-ggml cpu /r"}));
  EXPECT_EQ(made.engine, "pywhispercpp");
  EXPECT_EQ(made.config.model_id, "whisper-small");
  EXPECT_EQ(made.config.family, "whisper");
  EXPECT_EQ(made.config.loader, "whisper_cpp_file");
  EXPECT_EQ(made.config.distribution_id, "pywhispercpp-ggml");
  EXPECT_EQ(made.config.model_path, "/models/whisper-small/pywhispercpp-ggml/payload");
  EXPECT_EQ(made.config.runtime_files, (Json{{"model", "/models/whisper-small/pywhispercpp-ggml/payload/m.bin"}}));
  // On the path road the same engine has "cuda" removed with a warning; here the provider passes
  // through.
  EXPECT_EQ(made.config.provider, "cpu");  // unchanged, whatever the engine
  EXPECT_EQ(made.config.models_root, "/r");
  EXPECT_EQ(made.config.engine_kwargs, (Json{{"n_threads", 3}}));

  // On this road the distribution supplies the loader, so a second one among the options is
  // refused.
  o.engine_options = {{"loader", "x"}};
  EXPECT_THROW(loader_.load_model(o), sonara::TypeError);

  LoadModelOptions vad;
  vad.model_id = "silero-vad-v4";
  store_.calls.clear();
  EXPECT_EQ(error_of<sonara::ValueError>(vad), "模型 `silero-vad-v4` 不是 ASR 模型，不能通过 load_model() 加载。");
  // The manifest alone shows that this is no speech recognition model, so nothing is resolved or
  // installed.
  EXPECT_EQ(store_.calls, std::vector<std::string>{"manifest silero-vad-v4"});
  LoadModelOptions unknown;
  unknown.model_id = "nope";
  EXPECT_THROW(loader_.load_model(unknown), sonara::KeyError);
}

TEST_F(LoadModelTest, ManagedInstallDirectoryTakesItsOwnEngineAndRoot) {
  const fs::path root = fs::weakly_canonical(tmp_.path()) / "models";
  const fs::path install = sonara::testing::install_generated_whisper(root);
  LoadModelOptions o = by_path(install);
  // These options contradict the install on purpose. The directory's own record decides the
  // engine, distribution and root, so none of them may show up in the result.
  o.engine = "sherpa-onnx";
  o.distribution = "other";
  o.auto_install = true;
  o.models_root = "/ignored";
  o.provider = "cuda";
  sonara::LogCapture capture(log_);
  Created made = load(o);
  EXPECT_EQ(made.engine, "pywhispercpp");
  EXPECT_EQ(made.config.model_id, "whisper-small");
  EXPECT_EQ(made.config.distribution_id, "pywhispercpp-ggml");
  EXPECT_EQ(made.config.loader, "whisper_cpp_file");
  // The install sits at its regular place below the root, so the root is worked out from the path
  // and "/ignored" is not used.
  EXPECT_EQ(made.config.models_root, root.string());
  // The recorded engine is pywhispercpp, so "cuda" is dropped with a single warning, as for a bare
  // file.
  EXPECT_FALSE(made.config.provider.has_value());
  EXPECT_EQ(capture.messages_at(sonara::LogLevel::kWarning).size(), 1u);
  EXPECT_EQ(made.config.runtime_files,
            (Json{{"model", (install / "payload/ggml-small.bin").string()}}));

  // The same install elsewhere: the root comes from the option (or the store's default).
  const fs::path copy = tmp_ / "loose" / "copy";
  // The copy creates just the last folder of its target, so the parent has to exist beforehand.
  fs::create_directories(copy.parent_path());
  fs::copy(install, copy, fs::copy_options::recursive);
  o.model_path = copy.string();
  // The copy no longer lies in a models tree from which a root could be worked out, so the option
  // that was ignored above now counts.
  EXPECT_EQ(load(o).config.models_root, "/ignored");
  o.models_root.reset();
  EXPECT_EQ(load(o).config.models_root, "/default/models");

  // Removing the state file alone makes the same copy fail, although its payload is still there.
  fs::remove(copy / "install_state.json");
  EXPECT_THROW(loader_.load_model(o), sonara::FileNotFoundError);
}

}  // namespace
}  // namespace voxmill
