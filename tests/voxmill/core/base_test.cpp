/*
 * Pins down the base types that engines share: how an engine takes over its configuration, the
 * defaults of a transcription request, how segments become one text, and how progress payloads are
 * read. A minimal engine stands in for a real model and turns the sample count and the options
 * into a single segment. The configuration is moved into the engine, which is then checked before
 * and after load.
 */
#include "voxmill/core/base.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "voxmill/core/progress.h"

namespace voxmill {
namespace {

class EchoEngine : public ASREngine {
 public:
  using ASREngine::ASREngine;
  std::string engine_name() const override { return "echo"; }
  // Any non-null pointer will do, since the tests only ask whether a model is present.
  void load() override { _model = std::make_shared<int>(1); }
  TranscriptionResult transcribe(const AudioInput& audio, const TranscribeOptions& options) override {
    // Only audio given as float samples has a length here; any other form counts as 0 and yields a
    // segment ending at 0.0.
    size_t n = std::holds_alternative<std::vector<float>>(audio) ? std::get<std::vector<float>>(audio).size() : 0;
    // 16000 samples give an end of 16000 / 16000.0 = 1.0 second. The blank before the task lets
    // the caller see that text() trims.
    return {{{0.0, static_cast<double>(n) / 16000.0, " " + options.task, std::nullopt}},
            options.language.value_or("en")};
  }
};

TEST(BaseTest, EngineKeepsItsConstructionValuesAndStartsUnloaded) {
  EngineConfig cfg;
  cfg.model_id = "whisper-small";
  cfg.loader = "whisper_cpp_file";
  cfg.runtime_files = {{"model", "/m/x.bin"}};
  // A null is taken as "no defaults" and must come out as an empty object, unlike the wrong types
  // refused in the next test.
  cfg.defaults = nullptr;
  cfg.engine_kwargs = {{"n_threads", 4}};
  EchoEngine e(std::move(cfg));
  EXPECT_EQ(e.model_id, "whisper-small");
  EXPECT_EQ(e.loader, "whisper_cpp_file");
  EXPECT_FALSE(e.provider.has_value());
  EXPECT_EQ(e.runtime_files["model"], "/m/x.bin");
  EXPECT_TRUE(e.defaults.is_object() && e.defaults.empty());
  EXPECT_EQ(e._engine_kwargs["n_threads"], 4);
  EXPECT_EQ(e._model, nullptr);
  e.load();
  EXPECT_NE(e._model, nullptr);
  // Empty options leave the language unset, hence the "en" fallback, and the task at "transcribe".
  TranscriptionResult r = e.transcribe(std::vector<float>(16000), {});
  EXPECT_EQ(r.segments.at(0).end, 1.0);
  EXPECT_EQ(r.text(), "transcribe");
  EXPECT_EQ(r.language, "en");
}

TEST(BaseTest, RuntimeFilesAndDefaultsMustBeMaps) {
  for (const char* field : {"runtime_files", "defaults"}) {
    for (const sonara::Json& bad : {sonara::Json("not a map"), sonara::Json::array({"a"}), sonara::Json(3)}) {
      SCOPED_TRACE(std::string(field) + " = " + bad.dump());
      // Built anew for each value because the engine's constructor moves from it.
      EngineConfig cfg;
      (std::string(field) == "runtime_files" ? cfg.runtime_files : cfg.defaults) = bad;
      try {
        EchoEngine e(std::move(cfg));
        FAIL() << "expected the argument error";
      } catch (const sonara::TypeError& err) {
        EXPECT_EQ(std::string(err.what()), std::string(field) + " 必须是映射。");
      }
    }
  }
}

TEST(BaseTest, TranscribeDefaults) {
  TranscribeOptions o;
  EXPECT_FALSE(o.language.has_value());
  EXPECT_EQ(o.task, "transcribe");
  EXPECT_EQ(o.temperature, 0.0);
  EXPECT_EQ(o.beam_size, 5);
  EXPECT_FALSE(o.initial_prompt.has_value());
  EXPECT_FALSE(o.word_timestamps);
}

// A blank is put between segments only where the words need one: "hello" and "world" get it,
// Chinese segments do not. The ends are trimmed, including the ideographic space U+3000.
TEST(BaseTest, ResultTextJoinsSegmentsAndTrims) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      // whisper.cpp and CTranslate2: each segment brings its leading blank.
      {{" Hello", " world."}, "Hello world."},
      // sherpa-onnx: segments come trimmed.
      {{"hello", "world"}, "hello world"},
      {{"你好", "世界"}, "你好世界"},
      {{"今天天气很好。", "我们出去走走"}, "今天天气很好。我们出去走走"},
      {{"  ", "\n"}, ""},
      {{"\u3000你好", "世界\u3000"}, "你好世界"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.texts));
    TranscriptionResult r;
    for (const auto& t : c.texts) r.segments.push_back({0, 1, t, std::nullopt});
    EXPECT_EQ(r.text(), c.want);
  }
  Segment s{1.0, 2.0, "x", std::nullopt};
  // An absent probability reads as 0.0 instead of failing.
  EXPECT_EQ(s.probability_or_zero(), 0.0);
}

TEST(BaseTest, ProgressPayloadAccessors) {
  ProgressPayload pair = ProgressPair{3, 10};
  ProgressPayload map = sonara::Json{{"model_id", "m"}};
  // An assertion that stops the test, because the next line dereferences the pointer. Asking for
  // the other kind of payload gives nullptr.
  ASSERT_NE(progress_pair(pair), nullptr);
  EXPECT_EQ(progress_pair(pair)->second, 10);
  EXPECT_EQ(progress_map(pair), nullptr);
  ASSERT_NE(progress_map(map), nullptr);
  EXPECT_EQ((*progress_map(map))["model_id"], "m");
}

}  // namespace
}  // namespace voxmill
