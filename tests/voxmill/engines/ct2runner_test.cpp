// The CTranslate2 Whisper engine's option and result mapping over a scripted
// backend, and its missing-runtime error without one.
#include "voxmill/engines/ct2runner.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/speech.h"
#include "support/testutil.h"
#include "voxmill/factory.h"

namespace voxmill {
namespace {

struct Script {
  std::vector<std::pair<std::string, Json>> created;  // model dir, settings
  std::vector<Json> decoded;                          // per-call settings
  std::vector<size_t> decoded_sizes;                  // samples per call
  std::vector<Ct2Segment> segments;
  Ct2Info info;
};

class ScriptedModel : public Ct2WhisperModel {
 public:
  explicit ScriptedModel(Script& s) : s_(s) {}
  std::pair<std::vector<Ct2Segment>, Ct2Info> transcribe(const AudioInput& audio, const Json& settings) override {
    s_.decoded.push_back(settings);
    const auto* samples = std::get_if<std::vector<float>>(&audio);
    s_.decoded_sizes.push_back(samples ? samples->size() : 0);
    return {s_.segments, s_.info};
  }

 private:
  Script& s_;
};

class ScriptedBackend : public Ct2Backend {
 public:
  explicit ScriptedBackend(Script& s) : s_(s) {}
  std::unique_ptr<Ct2WhisperModel> create(const std::string& dir, const Json& settings) override {
    s_.created.emplace_back(dir, settings);
    return std::make_unique<ScriptedModel>(s_);
  }

 private:
  Script& s_;
};

class Ct2Test : public ::testing::Test {
 protected:
  std::unique_ptr<FasterWhisperEngine> engine(Json runtime_files, std::optional<std::string> model_path = std::nullopt,
                                              Json kwargs = Json::object()) {
    EngineConfig c;
    c.runtime_files = std::move(runtime_files);
    c.model_path = std::move(model_path);
    c.engine_kwargs = std::move(kwargs);
    c.provider = "cuda";
    return std::make_unique<FasterWhisperEngine>(std::move(c), std::make_shared<ScriptedBackend>(script_));
  }
  Script script_;
};

TEST_F(Ct2Test, CreationSettingsAndTheModelDirectory) {
  auto e = engine({{"model_dir", "/m/dir"}}, "/m/path", {{"cpu_threads", 2}});
  EXPECT_EQ(e->engine_name(), "faster-whisper");
  EXPECT_TRUE(script_.created.empty());
  e->load();
  ASSERT_EQ(script_.created.size(), 1u);
  EXPECT_EQ(script_.created[0].first, "/m/dir");
  // The provider the registry gave does not pick the device.
  EXPECT_EQ(script_.created[0].second.dump(),
            R"({"device":"auto","compute_type":"default","local_files_only":true,"cpu_threads":2})");

  engine({{"model_dir", ""}}, "/m/path", {{"device", "cuda"}, {"compute_type", "int8"}})->load();
  EXPECT_EQ(script_.created[1].first, "/m/path");
  EXPECT_EQ(script_.created[1].second["device"], "cuda");
  EXPECT_EQ(script_.created[1].second["compute_type"], "int8");

  try {
    engine(Json::object())->load();
    FAIL() << "expected the missing-directory error";
  } catch (const sonara::ValueError& e) {
    EXPECT_STREQ(e.what(), "faster-whisper 需要 model_dir。");
  }
  EXPECT_THROW(engine({{"model_dir", "/d"}}, std::nullopt, {{"local_files_only", false}})->load(), sonara::TypeError);
  EXPECT_THROW(engine({{"model_dir", "/d"}}, std::nullopt, {{"device", 1}}), sonara::TypeError);
}

TEST_F(Ct2Test, WithoutABackendTheRuntimeIsMissingBeforeAnythingElse) {
  FasterWhisperEngine e{EngineConfig{}};  // no model directory either
  try {
    e.load();
    FAIL() << "expected the missing-runtime error";
  } catch (const sonara::MissingFacilityError& err) {
    EXPECT_STREQ(err.what(), CT2_MISSING_MESSAGE);
    EXPECT_NE(err.cause(), nullptr);
  }
  EXPECT_EQ(e._model, nullptr);
  EXPECT_FALSE(list_engines()["faster-whisper"]["available"].get<bool>());
  LoadModelOptions o;
  o.model_id = "whisper-small";
  o.distribution = "faster-whisper-ct2";
  o.models_root = "/nonexistent-root";
  EXPECT_THROW(load_model(o), sonara::FileNotFoundError);  // not installed is still told first
}

TEST_F(Ct2Test, AllSixSettingsOnEveryPassAndTheResultMapping) {
  auto e = engine({{"model_dir", "/d"}});
  script_.segments = {{0.0, 1.2, " one", 0.25}, {1.2, 2.0, " ", std::nullopt}};
  script_.info.language = "de";
  std::vector<std::pair<double, double>> progress;
  TranscribeOptions o;
  o.extra = {{"sample_rate", 8000}, {"vad_parameters", nullptr}, {"best_of", 3}};
  o.progress_callback = [&](double d, double t) { progress.emplace_back(d, t); };
  const TranscriptionResult r = e->transcribe(std::vector<float>(16000), o);  // loads first
  ASSERT_EQ(script_.decoded.size(), 1u);
  EXPECT_EQ(script_.decoded[0].dump(),
            R"({"language":null,"task":"transcribe","temperature":0.0,"beam_size":5,"initial_prompt":null,)"
            R"("word_timestamps":false,"best_of":3})");
  EXPECT_EQ(progress, (std::vector<std::pair<double, double>>{{0.0, 1.0}, {1.0, 1.0}}));
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_DOUBLE_EQ(*r.segments[0].probability, 0.75);
  EXPECT_EQ(r.segments[1].text, " ");
  EXPECT_EQ(*r.segments[1].probability, 0.0);
  EXPECT_EQ(r.language, "de");

  struct Case {
    const char* name;
    std::optional<std::string> reported, asked;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"reported wins", "de", "zh", "de"},
                                         {"asked when none reported", std::nullopt, "zh", "zh"},
                                         {"neither", std::nullopt, std::nullopt, ""},
                                         {"an empty report is taken", "", "zh", ""}}) {
    SCOPED_TRACE(c.name);
    script_.info.language = c.reported;
    TranscribeOptions t;
    t.language = c.asked;
    EXPECT_EQ(e->transcribe(std::vector<float>(10), t).language, c.want);
  }
}

TEST_F(Ct2Test, SpeechSpanRoadDecodesEachSpanWithTheCallsSettings) {
  sonara::testing::TempDir tmp;
  sonara::testing::make_speech_wav(tmp / "speech.wav", "one more line of subtitles");
  auto e = engine({{"model_dir", "/d"}});
  script_.segments = {{0.1, 0.4, "x", std::nullopt}};
  TranscribeOptions o;
  o.vad_filter = true;
  o.vad_model = SONARA_SILERO_MODEL;
  o.language = "fr";
  o.beam_size = 2;
  std::vector<std::pair<double, double>> progress;
  o.progress_callback = [&](double d, double t) { progress.emplace_back(d, t); };
  const TranscriptionResult r = e->transcribe(tmp / "speech.wav", o);
  ASSERT_FALSE(script_.decoded.empty());
  for (size_t i = 0; i < script_.decoded.size(); ++i) {
    EXPECT_EQ(script_.decoded[i]["language"], "fr");
    EXPECT_EQ(script_.decoded[i]["beam_size"], 2);
    EXPECT_GT(script_.decoded_sizes[i], 0u);  // each span's own samples
  }
  EXPECT_EQ(r.segments.size(), script_.decoded.size());
  EXPECT_GT(r.segments.front().start, 0.1);  // shifted by the span's start
  EXPECT_EQ(r.language, "fr");
  EXPECT_EQ(progress.size(), script_.decoded.size() + 2);  // the pipeline's, in seconds
}

}  // namespace
}  // namespace voxmill
