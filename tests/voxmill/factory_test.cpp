/*
 * Checks how EngineRegistry describes and builds speech engines, with scripted answers in place of
 * the machine's real runtimes. scripted() wraps a provider list and a locator function in a
 * RuntimeProbe; list_engines() turns their answers into a JSON table that the tests compare with
 * literal arrays. The creation test registers a factory returning CountingEngine, then reads two
 * counters to see which create_engine() calls got as far as building and loading. One test asks
 * the process-wide registry instead, so its outcome depends on what the machine has installed.
 */
#include "voxmill/factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "common/errors.h"

namespace voxmill {
namespace {

using sonara::Json;

// Each test asks its own registry, over a scripted probe unless it says otherwise.
class FactoryTest : public ::testing::Test {
 protected:
  // A registry whose ONNX Runtime reports `providers` and whose runtimes are
  // found as `locator` says (every runtime by default).
  static EngineRegistry scripted(std::vector<std::string> providers,
                                 std::function<bool(const std::string&)> locator = [](const std::string&) {
                                   return true;
                                 }) {
    // The inner lambda keeps its own copy of the list, since the registry asks for it after this
    // parameter is gone.
    return EngineRegistry(RuntimeProbe{std::move(locator), [providers] { return providers; }});
  }
};

// Json arrays compare element by element, so a check against words() fixes the order of the
// entries as well as their set.
Json words(std::initializer_list<const char*> list) {
  Json a = Json::array();
  for (const char* w : list) a.push_back(w);
  return a;
}

TEST_F(FactoryTest, CapabilityTableFollowsTheRuntimeProviders) {
  struct Case {
    const char* name;
    std::vector<std::string> ort;
    Json faster_whisper;
    Json sherpa;
  };
  // The columns follow the table's own order, not ONNX Runtime's: Dml, CUDA, CPU must come out as
  // "cpu", "cuda", "directml". "cpu" is expected even where the runtime names no CPU provider, as
  // in the first and last cases. CoreML and DirectML add nothing to faster-whisper, which gains
  // only "cuda".
  const Case cases[] = {
      {"no onnx runtime", {}, words({"cpu"}), words({"cpu"})},
      {"cpu only", {"CPUExecutionProvider"}, words({"cpu"}), words({"cpu"})},
      {"coreml", {"CoreMLExecutionProvider", "CPUExecutionProvider"}, words({"cpu"}), words({"cpu", "coreml"})},
      {"cuda and directml",
       {"DmlExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"},
       words({"cpu", "cuda"}),
       words({"cpu", "cuda", "directml"})},
      {"all three", {"CoreMLExecutionProvider", "DmlExecutionProvider", "CUDAExecutionProvider"},
       words({"cpu", "cuda"}), words({"cpu", "cuda", "coreml", "directml"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json caps = scripted(c.ort).list_engines();
    std::vector<std::string> keys;
    for (auto it = caps.begin(); it != caps.end(); ++it) keys.push_back(it.key());
    // Comparing the whole key vector catches an extra or moved engine as well as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"faster-whisper", "pywhispercpp", "sherpa-onnx"}));
    EXPECT_EQ(caps["faster-whisper"]["providers"], c.faster_whisper);
    EXPECT_EQ(caps["sherpa-onnx"]["providers"], c.sherpa);
    // This list is the same in all five cases: ONNX Runtime's providers have no say in it.
    EXPECT_EQ(caps["pywhispercpp"]["providers"], words({"cpu", "vulkan", "metal", "cuda"}));
  }
}

TEST_F(FactoryTest, RecordsHaveFixedKeyOrderAndVocabularies) {
  Json caps = scripted({}).list_engines();
  for (auto it = caps.begin(); it != caps.end(); ++it) {
    SCOPED_TRACE(it.key());
    std::vector<std::string> keys;
    // Fields are read in the order the record yields them, so a renamed, added or moved field
    // fails, with the engine named in the trace.
    for (auto f = it->begin(); f != it->end(); ++f) keys.push_back(f.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "families", "formats", "providers"}));
  }
  EXPECT_EQ(caps["faster-whisper"]["families"], words({"whisper"}));
  EXPECT_EQ(caps["faster-whisper"]["formats"], words({"ct2_dir"}));
  EXPECT_EQ(caps["pywhispercpp"]["formats"], words({"ggml_bin"}));
  EXPECT_EQ(caps["sherpa-onnx"]["families"],
            words({"whisper", "parakeet", "sensevoice", "paraformer", "moonshine", "canary"}));
  EXPECT_EQ(caps["sherpa-onnx"]["formats"], words({"whisper_onnx", "nemo_transducer_onnx", "sensevoice_onnx"}));
}

TEST_F(FactoryTest, AvailabilityComesFromTheRuntimeLocatorAndLeavesTheRestAlone) {
  // Both registries get the same provider list, which leaves the locator's answer as the one
  // difference between the two tables.
  const Json with_all = scripted({"CUDAExecutionProvider"}).list_engines();
  // The locator is asked for the runtime's name, "sherpa_onnx" with an underscore, while the
  // table's key is "sherpa-onnx".
  const Json without_sherpa =
      scripted({"CUDAExecutionProvider"}, [](const std::string& m) { return m != "sherpa_onnx"; }).list_engines();
  EXPECT_TRUE(with_all["sherpa-onnx"]["available"].get<bool>());
  EXPECT_FALSE(without_sherpa["sherpa-onnx"]["available"].get<bool>());
  EXPECT_TRUE(without_sherpa["pywhispercpp"]["available"].get<bool>());
  for (const char* f : {"families", "formats", "providers"}) {
    EXPECT_EQ(with_all["sherpa-onnx"][f], without_sherpa["sherpa-onnx"][f]) << f;
  }
}

TEST_F(FactoryTest, BuiltInRuntimeCountsAsAvailable) {
  // The locator denies every runtime, so a later true can come only from the registration.
  EngineRegistry registry = scripted({}, [](const std::string&) { return false; });
  EXPECT_FALSE(registry.module_available("whisper_cpp"));
  registry.register_builtin_runtime("whisper_cpp");
  EXPECT_TRUE(registry.module_available("whisper_cpp"));
  EXPECT_FALSE(registry.module_available("ctranslate2"));
  // The runtime "whisper_cpp" stands behind the engine key "pywhispercpp", so registering the one
  // makes the other available.
  EXPECT_TRUE(registry.list_engines()["pywhispercpp"]["available"].get<bool>());
  EXPECT_FALSE(registry.list_engines()["faster-whisper"]["available"].get<bool>());
  // Another registry (the process's among them) is not touched.
  EXPECT_FALSE(scripted({}, [](const std::string&) { return false; }).module_available("whisper_cpp"));
}

TEST_F(FactoryTest, RealProbesOnThisMachine) {
  // The process's registry through its facade: the bundled ONNX Runtime is
  // found and always offers its CPU provider; CTranslate2 is not installed
  // here; an unknown runtime never is.
  std::vector<std::string> providers = _get_onnxruntime_providers();
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
  EXPECT_FALSE(_module_available("ctranslate2"));
  EXPECT_FALSE(_module_available("no_such_runtime"));
  EXPECT_TRUE(_module_available("onnxruntime"));
  // The sherpa-onnx column lists exactly what this machine's ONNX Runtime
  // offers, in the table's words and order, "cpu" first.
  auto has = [&](const char* p) { return std::find(providers.begin(), providers.end(), p) != providers.end(); };
  // The order of the three checks below matters, because the arrays are compared in order. A
  // machine offering CoreML and CPU gives ["cpu", "coreml"].
  Json want = words({"cpu"});
  if (has("CUDAExecutionProvider")) want.push_back("cuda");
  if (has("CoreMLExecutionProvider")) want.push_back("coreml");
  if (has("DmlExecutionProvider")) want.push_back("directml");
  Json caps = list_engines();
  EXPECT_EQ(caps["sherpa-onnx"]["providers"], want);
  EXPECT_TRUE(caps["sherpa-onnx"]["available"].get<bool>());
}

TEST_F(FactoryTest, EveryCallBuildsANewMap) {
  const EngineRegistry registry = scripted({});
  Json a = registry.list_engines();
  // Both edits go to the returned map. If the registry handed out shared state, b would show "tpu"
  // and lack "sherpa-onnx".
  a["pywhispercpp"]["providers"].push_back("tpu");
  a.erase("sherpa-onnx");
  Json b = registry.list_engines();
  EXPECT_EQ(b["pywhispercpp"]["providers"], words({"cpu", "vulkan", "metal", "cuda"}));
  EXPECT_TRUE(b.contains("sherpa-onnx"));
}

// An engine that does no work but counts load() calls. The counter belongs to the test and must
// outlive the engine, which keeps only a pointer to it.
class CountingEngine : public ASREngine {
 public:
  CountingEngine(EngineConfig config, std::atomic<int>* loads) : ASREngine(std::move(config)), loads_(loads) {}
  std::string engine_name() const override { return "counting"; }
  void load() override { ++*loads_; }
  TranscriptionResult transcribe(const AudioInput&, const TranscribeOptions&) override { return {}; }

 private:
  std::atomic<int>* loads_;
};

TEST_F(FactoryTest, CreateEngineConstructsAndLoadsOnce) {
  std::atomic<int> loads{0};
  int constructed = 0;
  EngineRegistry registry = scripted({});
  // The factory captures both counters by reference, so they are declared before the registry that
  // stores it and are destroyed after it.
  registry.register_engine("pywhispercpp", [&](EngineConfig c) {
    ++constructed;
    return std::make_unique<CountingEngine>(std::move(c), &loads);
  });
  EngineConfig cfg;
  cfg.model_id = "whisper-small";
  cfg.model_path = "/m/model.bin";
  cfg.engine_kwargs = {{"n_threads", 2}};
  auto engine = registry.create_engine("pywhispercpp", cfg);
  // The test never calls load() itself, so the 1 shows that create_engine() returns an engine
  // already loaded.
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(constructed, 1);
  EXPECT_EQ(engine->model_path, "/m/model.bin");
  EXPECT_EQ(engine->_engine_kwargs["n_threads"], 2);

  try {
    // Engine keys match by exact case, and the message repeats the key as it was given.
    registry.create_engine("Pywhispercpp", cfg);
    FAIL() << "expected the unknown-engine error";
  } catch (const sonara::ValueError& e) {
    EXPECT_STREQ(e.what(), "未知引擎: Pywhispercpp");
  }
  // The model path is already a field of the config, so giving it again among the keyword
  // arguments is refused. constructed staying at 1 shows that this happens before the factory
  // runs.
  cfg.engine_kwargs = {{"model_path", "/other"}};
  EXPECT_THROW(registry.create_engine("pywhispercpp", cfg), sonara::TypeError);
  EXPECT_EQ(constructed, 1);
  // Runtime files and defaults are maps (null: none given), or the call is refused
  // before anything is built, also for a key without a registered class.
  for (const char* engine_key : {"pywhispercpp", "sherpa-onnx"}) {
    for (const char* field : {"runtime_files", "defaults"}) {
      SCOPED_TRACE(std::string(engine_key) + " " + field);
      // The conditional below yields a reference to one of the two fields, so one assignment puts
      // a list where a map is due.
      EngineConfig bad;
      (std::string(field) == "runtime_files" ? bad.runtime_files : bad.defaults) = sonara::Json::array({"x"});
      try {
        registry.create_engine(engine_key, bad);
        FAIL() << "expected the argument error";
      } catch (const sonara::TypeError& e) {
        EXPECT_EQ(std::string(e.what()), std::string(field) + " 必须是映射。");
      }
    }
  }
  EXPECT_EQ(constructed, 1);
  // Null is accepted for both fields and reaches the engine as an empty map, so engine code need
  // not handle null there.
  EngineConfig none_given;
  none_given.runtime_files = nullptr;
  none_given.defaults = nullptr;
  auto plain = registry.create_engine("pywhispercpp", none_given);
  EXPECT_TRUE(plain->runtime_files.is_object() && plain->runtime_files.empty());
  EXPECT_TRUE(plain->defaults.is_object() && plain->defaults.empty());
  EXPECT_EQ(constructed, 2);
  // A known key without a registered class gives a different error from an unknown key, which is a
  // ValueError.
  EXPECT_THROW(registry.create_engine("sherpa-onnx", EngineConfig{}), sonara::MissingFacilityError);
  EXPECT_THROW(registry.register_engine("whisper", nullptr), sonara::ValueError);
  // The registration went to this registry only: the process's registry
  // builds its own whisper.cpp engine, which wants a model path.
  EXPECT_THROW(_create_engine("pywhispercpp", EngineConfig{}), sonara::ValueError);
  // Still 2: the process registry's call above did not run this test's factory.
  EXPECT_EQ(constructed, 2);
}

}  // namespace
}  // namespace voxmill
