// The sherpa-onnx engine through the real 1.13.4 library on the generated
// SenseVoice-shaped model: loading through the factory, decoding, language
// handling, the speech-span road, and broken model files that must not reach
// the library's own abort paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/errors.h"
#include "support/modelfixtures.h"
#include "support/speech.h"
#include "support/testutil.h"
#include "voxmill/factory.h"
#include "voxmill/vad/load_audio.h"

namespace voxmill {
namespace {

namespace fs = std::filesystem;
using sonara::testing::TempDir;

// Runs a real recognizer over one generated phrase. The suite builds the speech file, its samples
// and the model install once and shares them through static members, while each test loads engines
// of its own from them. Tests must therefore leave the shared install as it is, and the one that
// damages model files works on a copy.
class SherpaModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The order matters: the folder must exist before the phrase is written into it, and the
    // samples are read back from that written file.
    phrase_ = dir_->path() / "phrase.wav";
    sonara::testing::make_speech_wav(phrase_, "subtitles for every voice");
    samples_ = load_audio(phrase_).samples;
    install_ = sonara::testing::install_generated_sensevoice(dir_->path() / "models");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::unique_ptr<ASREngine> load_installed() {
    LoadModelOptions o;
    o.model_id = "sensevoice-small";
    o.models_root = (dir_->path() / "models").string();
    o.engine_options = {{"num_threads", 1}};
    return load_model(o);
  }

  static inline TempDir* dir_ = nullptr;
  static inline fs::path phrase_;
  static inline fs::path install_;
  static inline std::vector<float> samples_;
};

TEST_F(SherpaModelTest, CatalogModelDecodesWholeAudio) {
  EXPECT_TRUE(list_engines()["sherpa-onnx"]["available"].get<bool>());
  auto engine = load_installed();
  EXPECT_EQ(engine->engine_name(), "sherpa-onnx");
  EXPECT_EQ(engine->loader, "sherpa_sensevoice");
  EXPECT_EQ(engine->provider, "cpu");
  ASSERT_NE(engine->_model, nullptr);

  const TranscriptionResult r = engine->transcribe(samples_);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_DOUBLE_EQ(r.segments[0].start, 0.0);
  // Without the speech filter the single segment spans all samples at 16000 per second, so 32000
  // samples would end at 2.0.
  EXPECT_NEAR(r.segments[0].end, samples_.size() / 16000.0, 1e-9);
  EXPECT_FALSE(r.segments[0].text.empty());
  EXPECT_EQ(r.language, "<|en|>");  // the catalog's default "auto" decodes as English here
  // The samples came from this same file, so decoding by path must give an equal result.
  EXPECT_EQ(engine->transcribe(phrase_), r);

  // A language the caller asks for is honoured on both roads.
  TranscribeOptions zh;
  zh.language = "zh";
  EXPECT_EQ(engine->transcribe(samples_, zh).language, "<|zh|>");
  // The request for "zh" must not stick to the engine: the next call without a language goes back
  // to the default.
  EXPECT_EQ(engine->transcribe(samples_).language, "<|en|>");
  zh.vad_filter = true;
  zh.vad_model = SONARA_SILERO_MODEL;
  const TranscriptionResult spans = engine->transcribe(phrase_, zh);
  ASSERT_FALSE(spans.segments.empty());
  EXPECT_EQ(spans.language, "<|zh|>");
  EXPECT_EQ(spans.failed_spans, 0);
  // Span times count from the start of the audio, so a phrase that begins after some silence
  // starts above zero, unlike the whole-audio segment.
  EXPECT_GT(spans.segments.front().start, 0.0);
}

TEST_F(SherpaModelTest, BrokenModelFilesFailCleanlyAndTheProcessSurvives) {
  const std::string model = sonara::testing::read_file(install_ / "payload/model.onnx");
  std::string noise(1 << 14, '\0');
  // The fixed seed gives the same 16384 bytes of noise on every run.
  std::mt19937 rng(11);
  for (char& c : noise) c = static_cast<char>(rng());
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"truncated", model.substr(0, model.size() * 2 / 3)}, {"random", noise}}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    // The whole install is copied so that everything around the model stays valid and the replaced
    // bytes are the one cause of the refusal.
    fs::copy(install_, tmp / "copy", fs::copy_options::recursive);
    sonara::testing::write_file(tmp / "copy/payload/model.onnx", bytes);
    LoadModelOptions o;
    o.model_path = (tmp / "copy").string();
    try {
      load_model(o);
      FAIL() << "expected a refusal";
    } catch (const sonara::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("模型文件无法打开"), std::string::npos) << e.what();
    }
  }
  // A bare folder with the explicit loader still loads.
  LoadModelOptions bare;
  bare.model_path = (install_ / "payload").string();
  bare.engine_options = {{"loader", "sherpa_sensevoice"}};
  // This load comes after both refusals in the same process, so it also shows that they left the
  // engine usable.
  EXPECT_EQ(load_model(bare)->transcribe(samples_).segments.size(), 1u);
}

}  // namespace
}  // namespace voxmill
