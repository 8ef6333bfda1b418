#include "voxmill/factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "common/errors.h"

namespace voxmill {
namespace {

using sonara::Json;

class FactoryTest : public ::testing::Test {
 protected:
  void TearDown() override { _reset_engine_registry_for_testing(); }
};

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
    _set_onnxruntime_providers_for_testing(c.ort);
    Json caps = list_engines();
    std::vector<std::string> keys;
    for (auto it = caps.begin(); it != caps.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"faster-whisper", "pywhispercpp", "sherpa-onnx"}));
    EXPECT_EQ(caps["faster-whisper"]["providers"], c.faster_whisper);
    EXPECT_EQ(caps["sherpa-onnx"]["providers"], c.sherpa);
    EXPECT_EQ(caps["pywhispercpp"]["providers"], words({"cpu", "vulkan", "metal", "cuda"}));
  }
}

TEST_F(FactoryTest, RecordsHaveFixedKeyOrderAndVocabularies) {
  _set_onnxruntime_providers_for_testing(std::vector<std::string>{});
  Json caps = list_engines();
  for (auto it = caps.begin(); it != caps.end(); ++it) {
    SCOPED_TRACE(it.key());
    std::vector<std::string> keys;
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
  _set_onnxruntime_providers_for_testing(std::vector<std::string>{"CUDAExecutionProvider"});
  Json with_all;
  Json without_sherpa;
  _set_module_locator_for_testing([](const std::string&) { return true; });
  with_all = list_engines();
  _set_module_locator_for_testing([](const std::string& m) { return m != "sherpa_onnx"; });
  without_sherpa = list_engines();
  EXPECT_TRUE(with_all["sherpa-onnx"]["available"].get<bool>());
  EXPECT_FALSE(without_sherpa["sherpa-onnx"]["available"].get<bool>());
  EXPECT_TRUE(without_sherpa["pywhispercpp"]["available"].get<bool>());
  for (const char* f : {"families", "formats", "providers"}) {
    EXPECT_EQ(with_all["sherpa-onnx"][f], without_sherpa["sherpa-onnx"][f]) << f;
  }
}

TEST_F(FactoryTest, BuiltInRuntimeCountsAsAvailable) {
  _set_module_locator_for_testing([](const std::string&) { return false; });
  EXPECT_FALSE(_module_available("whisper_cpp"));
  register_builtin_runtime("whisper_cpp");
  EXPECT_TRUE(_module_available("whisper_cpp"));
  EXPECT_FALSE(_module_available("ctranslate2"));
}

TEST_F(FactoryTest, RealProbesOnThisMachine) {
  // The bundled ONNX Runtime is found and always offers its CPU provider;
  // CTranslate2 is not installed here; an unknown runtime never is.
  std::vector<std::string> providers = _get_onnxruntime_providers();
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
  EXPECT_FALSE(_module_available("ctranslate2"));
  EXPECT_FALSE(_module_available("no_such_runtime"));
  EXPECT_TRUE(_module_available("onnxruntime"));
  Json caps = list_engines();
  EXPECT_TRUE(caps["sherpa-onnx"]["providers"].size() >= 1);
}

TEST_F(FactoryTest, EveryCallBuildsANewMap) {
  _set_onnxruntime_providers_for_testing(std::vector<std::string>{});
  Json a = list_engines();
  a["pywhispercpp"]["providers"].push_back("tpu");
  a.erase("sherpa-onnx");
  Json b = list_engines();
  EXPECT_EQ(b["pywhispercpp"]["providers"], words({"cpu", "vulkan", "metal", "cuda"}));
  EXPECT_TRUE(b.contains("sherpa-onnx"));
}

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
  register_engine("pywhispercpp", [&](EngineConfig c) {
    ++constructed;
    return std::make_unique<CountingEngine>(std::move(c), &loads);
  });
  EngineConfig cfg;
  cfg.model_id = "whisper-small";
  cfg.model_path = "/m/model.bin";
  cfg.engine_kwargs = {{"n_threads", 2}};
  auto engine = _create_engine("pywhispercpp", cfg);
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(constructed, 1);
  EXPECT_EQ(engine->model_path, "/m/model.bin");
  EXPECT_EQ(engine->_engine_kwargs["n_threads"], 2);

  try {
    _create_engine("Pywhispercpp", cfg);
    FAIL() << "expected the unknown-engine error";
  } catch (const sonara::ValueError& e) {
    EXPECT_STREQ(e.what(), "未知引擎: Pywhispercpp");
  }
  cfg.engine_kwargs = {{"model_path", "/other"}};
  EXPECT_THROW(_create_engine("pywhispercpp", cfg), sonara::TypeError);
  EXPECT_EQ(constructed, 1);
  EXPECT_THROW(_create_engine("sherpa-onnx", EngineConfig{}), sonara::MissingFacilityError);
  EXPECT_THROW(register_engine("whisper", nullptr), sonara::ValueError);
}

}  // namespace
}  // namespace voxmill
