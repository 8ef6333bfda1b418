// The speech-span pipeline over scripted audio, spans and decoders.
#include "voxmill/engines/gatedscribe.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/testutil.h"

namespace voxmill {
namespace {

using Progress = std::vector<std::pair<double, double>>;

// What is kept of a chunk handed to the decoder: enough to check the cut without storing the
// samples.
struct Decoded {
  size_t first = 0;  // sample index of the chunk in the recording
  size_t size = 0;
};

// Runs the real pipeline with its three outside parts replaced: audio loading, the model store and
// the speech detector. A test sets `spans_` and `answers_`, runs, then reads what the fakes noted
// down. The lambdas capture `this` and look at the members when called, so values may be changed
// between runs.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() : log_("test.gatedscribe") {
    // Each sample holds its own index, so a chunk tells where it came from.
    for (size_t i = 0; i < samples_.size(); ++i) samples_[i] = static_cast<float>(i);
  }

  SpeechSpanPipeline pipeline() {
    SpeechSpanSeams s;
    // The audio argument is ignored, which is why the tests pass an empty vector and still get 10
    // s of sound.
    s.load_audio = [this](const AudioInput&, std::optional<int> rate) {
      asked_rate_ = rate;
      return LoadedAudio{samples_, rate_};
    };
    s.ensure_model = [this](const std::string& id, const std::optional<std::string>& root) {
      ensured_.push_back(id + "@" + root.value_or("<none>"));
      return std::filesystem::path("/store/silero.onnx");
    };
    s.speech_timestamps = [this](std::span<const float>, const SpeechTimestampOptions& o) {
      // Keeps the options of the last detector call for the tests to inspect.
      detector_options_ = o;
      return spans_;
    };
    return SpeechSpanPipeline(std::move(s), log_);
  }

  // A decoder that records each chunk and answers from `answers_` in turn.
  VadCall call() {
    VadCall c;
    c.decode_chunk = [this](std::span<const float> chunk, int) {
      // The first sample is the chunk's place in the recording. An empty chunk has none to read,
      // so it is noted as 0.
      decoded_.push_back({chunk.empty() ? 0 : static_cast<size_t>(chunk[0]), chunk.size()});
      TranscriptionResult r = answers_.empty() ? TranscriptionResult{} : answers_.front();
      // The answer is removed before the throw below, so a failing span uses up its own answer and
      // the next span gets the next one. Once the list is empty, further chunks get an empty
      // result.
      if (!answers_.empty()) answers_.erase(answers_.begin());
      // The language "throw" is a signal between the tests and this decoder, not a language; it
      // stands for a decoder that fails on this span.
      if (r.language == "throw") throw sonara::RuntimeError("decoder broke");
      return r;
    };
    c.progress_callback = [this](double done, double total) { progress_.emplace_back(done, total); };
    return c;
  }

  static Segment seg(double start, double end, std::string text) {
    Segment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    return s;
  }

  static TranscriptionResult answer(std::vector<Segment> segments, std::string language = "") {
    TranscriptionResult r;
    r.segments = std::move(segments);
    r.language = std::move(language);
    return r;
  }

  sonara::Logger log_;
  std::vector<float> samples_ = std::vector<float>(160000);  // 10 s
  // Used for the loaded audio whatever rate the caller asks for; the requested one is kept apart
  // in `asked_rate_`.
  int rate_ = 16000;
  std::vector<SpeechSpan> spans_;
  std::vector<TranscriptionResult> answers_;
  std::optional<int> asked_rate_;
  std::vector<std::string> ensured_;
  SpeechTimestampOptions detector_options_;
  std::vector<Decoded> decoded_;
  Progress progress_;
};

TEST_F(PipelineTest, DecodesEachSpanAndShiftsItsSegmentsByTheSpanStart) {
  spans_ = {{1.0, 2.5}, {4.0, 6.0}};
  // The first span has no text and the second does, so the shift must use the start of the span
  // that was decoded: 4.0 + 0.2 = 4.2 and 4.0 + 0.9 = 4.9.
  answers_ = {answer({}), answer({Segment{0.2, 0.9, " hi", 0.8}})};
  VadCall c = call();
  c.sample_rate = 16000;
  c.models_root = "/root";
  const TranscriptionResult r = pipeline().run(std::vector<float>{}, c);

  EXPECT_EQ(asked_rate_, 16000);
  // With no detector file given, the pipeline asks the store for its own default model and passes
  // the caller's root along.
  EXPECT_EQ(ensured_, std::vector<std::string>{"silero-vad-v4@/root"});
  EXPECT_EQ(detector_options_.model_path, "/store/silero.onnx");
  EXPECT_EQ(detector_options_.sample_rate, 16000);
  EXPECT_FALSE(detector_options_.use_directml);
  ASSERT_EQ(decoded_.size(), 2u);
  // Seconds times rate: 1.0 s is sample 16000, and 1.5 s of speech is 24000 samples.
  EXPECT_EQ(decoded_[0].first, 16000u);
  EXPECT_EQ(decoded_[0].size, 24000u);
  EXPECT_EQ(decoded_[1].first, 64000u);
  EXPECT_EQ(decoded_[1].size, 32000u);
  // Reports are in seconds of the recording: 0, then the end of each span once it is done, then
  // the full length. The silence between spans is covered by the next jump.
  EXPECT_EQ(progress_, (Progress{{0.0, 10.0}, {2.5, 10.0}, {6.0, 10.0}, {10.0, 10.0}}));
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_DOUBLE_EQ(r.segments[0].start, 4.2);
  EXPECT_DOUBLE_EQ(r.segments[0].end, 4.9);
  EXPECT_EQ(r.segments[0].text, " hi");
  EXPECT_EQ(r.segments[0].probability, 0.8);
  EXPECT_EQ(r.failed_spans, 0);
}

TEST_F(PipelineTest, NoSpansMeansNoDecodeAndTheCallersLanguage) {
  VadCall c = call();
  c.language = "ja";
  const TranscriptionResult r = pipeline().run(std::vector<float>{}, c);
  EXPECT_TRUE(decoded_.empty());
  // Even with nothing to decode, the start and the end are reported, so a progress display still
  // finishes.
  EXPECT_EQ(progress_, (Progress{{0.0, 10.0}, {10.0, 10.0}}));
  EXPECT_TRUE(r.segments.empty());
  EXPECT_EQ(r.language, "ja");
  // With neither speech nor a wished language, the result's language is empty text.
  EXPECT_EQ(pipeline().run(std::vector<float>{}, call()).language, "");
}

TEST_F(PipelineTest, EmptySpansArePassedOverWithoutProgress) {
  // Past the end; shorter than half a sample; an end beyond the recording.
  spans_ = {{12.0, 13.0}, {1.0, 1.00001}, {9.5, 11.0}};
  // One answer is enough, as two of the three spans hold no samples: 12.0 s and 13.0 s are both
  // cut to sample 160000, and 1.00001 s is sample 16000.16, which rounds back to the span's own
  // start.
  answers_ = {answer({seg(0.0, 0.1, "x")})};
  const TranscriptionResult r = pipeline().run(std::vector<float>{}, call());
  ASSERT_EQ(decoded_.size(), 1u);
  EXPECT_EQ(decoded_[0].first, 152000u);
  // 9.5 s is sample 152000; the end at 11.0 s is cut to 160000, which leaves 8000 samples.
  EXPECT_EQ(decoded_[0].size, 8000u);
  // The span's end is reported as the detector gave it, so 11.0 of 10.0 can occur before the
  // closing 10.0.
  EXPECT_EQ(progress_, (Progress{{0.0, 10.0}, {11.0, 10.0}, {10.0, 10.0}}));
  EXPECT_EQ(r.segments.size(), 1u);

  rate_ = 0;  // no rate: every span maps to nothing
  decoded_.clear();
  progress_.clear();
  spans_ = {{1.0, 2.0}};
  pipeline().run(std::vector<float>{}, call());
  EXPECT_TRUE(decoded_.empty());
  // A rate of 0 makes the recording's length 0 too, and no division by it takes place that would
  // spoil the reports.
  EXPECT_EQ(progress_, (Progress{{0.0, 0.0}, {0.0, 0.0}}));
}

TEST_F(PipelineTest, TheFirstSpanWithALanguageAndSegmentsFixesTheLanguage) {
  struct Case {
    const char* name;
    std::vector<TranscriptionResult> answers;
    std::optional<std::string> asked;
    std::string want;
  };
  const Segment s = seg(0.0, 0.5, "a");
  const std::vector<Case> cases = {
      {"empty, German, English", {answer({s}, ""), answer({s}, "de"), answer({s}, "en")}, std::nullopt, "de"},
      {"a language without segments does not count", {answer({}, "fr"), answer({s}, "de"), answer({s})}, std::nullopt,
       "de"},
      {"found beats asked", {answer({s}, "de"), answer({}), answer({})}, "en", "de"},
      {"nothing found: asked", {answer({s}), answer({}, "fr"), answer({})}, "en", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, since the decoder uses up the answers as it goes.
    spans_ = {{0.0, 1.0}, {2.0, 3.0}, {4.0, 5.0}};
    answers_ = c.answers;
    VadCall vc = call();
    vc.language = c.asked;
    // A span counts only with both a language and segments, so "fr" without text is passed over. A
    // language found this way beats the one asked for, which serves as the fallback.
    EXPECT_EQ(pipeline().run(std::vector<float>{}, vc).language, c.want);
  }
}

TEST_F(PipelineTest, AFailingSpanIsLoggedAndCountedAndTheOthersAreKept) {
  sonara::LogCapture capture(log_);
  spans_ = {{0.0, 1.0}, {2.0, 3.0}, {4.0, 5.0}};
  // The failure sits in the middle, so the test shows that spans before and after it survive and
  // that the third keeps its own offset: 4.0 + 0.1 = 4.1.
  answers_ = {answer({seg(0.0, 0.5, "one")}), answer({}, "throw"), answer({seg(0.1, 0.5, "three")})};
  const TranscriptionResult r = pipeline().run(std::vector<float>{}, call());
  EXPECT_EQ(r.failed_spans, 1);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].text, "one");
  EXPECT_EQ(r.segments[1].text, "three");
  EXPECT_DOUBLE_EQ(r.segments[1].start, 4.1);
  // The message counts spans from 1 and gives the times of the span in the recording, followed by
  // the decoder's own error text.
  EXPECT_EQ(capture.messages_at(sonara::LogLevel::kWarning),
            std::vector<std::string>{"语音片段 2/3 (2.0-3.0 秒) 识别失败，已跳过: decoder broke"});
  EXPECT_EQ(progress_.size(), 5u);  // the failed span still counts as processed

  // Every span failing is a failure, not an empty result.
  answers_ = {answer({}, "throw"), answer({}, "throw"), answer({}, "throw")};
  // At least one span has to succeed; otherwise a broken decoder would look like a recording
  // without speech.
  EXPECT_THROW(pipeline().run(std::vector<float>{}, call()), sonara::RuntimeError);

  // An abort stops at the failed span.
  decoded_.clear();
  answers_ = {answer({}, "throw"), answer({seg(0.0, 0.5, "two")}), answer({})};
  VadCall c = call();
  // Says abort from the start, yet the first span is still decoded. Its failure is then passed on
  // at once and not logged and skipped, so the good answer for the second span is never asked for.
  c.abort_callback = [] { return true; };
  EXPECT_THROW(pipeline().run(std::vector<float>{}, c), sonara::RuntimeError);
  EXPECT_EQ(decoded_.size(), 1u);
}

TEST_F(PipelineTest, ProgressCallbackErrorsPassThrough) {
  spans_ = {{0.0, 1.0}};
  VadCall c = call();
  c.progress_callback = [](double done, double) {
    // The report at 0.0 goes through; the one after the first span throws. That error must not be
    // mistaken for a failed span, or it would be logged and lost.
    if (done > 0.0) throw sonara::ValueError("progress");
  };
  EXPECT_THROW(pipeline().run(std::vector<float>{}, c), sonara::ValueError);
  EXPECT_EQ(decoded_.size(), 1u);
}

TEST_F(PipelineTest, AGivenDetectorModelIsResolvedAndTheStoreIsNotAsked) {
  // Fixes the home directory, so the result of expanding "~" does not depend on who runs the test.
  sonara::testing::ScopedEnv home("HOME", "/home/tester");
  VadCall c = call();
  c.vad_model = "~/models/vad.onnx";
  pipeline().run(std::vector<float>{}, c);
  EXPECT_EQ(detector_options_.model_path, "/home/tester/models/vad.onnx");
  EXPECT_TRUE(ensured_.empty());

  sonara::testing::TempDir cwd;
  // Declared after the folder, so it is destroyed first, while the folder still exists.
  sonara::testing::ScopedCwd in(cwd.path());
  // An empty path is still a given path: it resolves to the current directory and does not fall
  // back to the store. Both sides are made canonical, as a temporary folder may be reached through
  // a symbolic link.
  EXPECT_EQ(pipeline().resolve_vad_model_path(std::string(), std::nullopt),
            std::filesystem::weakly_canonical(cwd.path()).string());
}

TEST_F(PipelineTest, SettingsOfTheWrongKindAreRefusedBeforeTheAudioIsLoaded) {
  bool loaded = false;
  // Built by hand, not with `pipeline()`, because this test needs to know whether the audio loader
  // was called.
  SpeechSpanSeams seams;
  seams.load_audio = [&loaded](const AudioInput&, std::optional<int>) {
    loaded = true;
    return LoadedAudio{std::vector<float>(16000), 16000};
  };
  seams.ensure_model = [this](const std::string& id, const std::optional<std::string>&) {
    ensured_.push_back(id);
    return std::filesystem::path("/store/silero.onnx");
  };
  seams.speech_timestamps = [](std::span<const float>, const SpeechTimestampOptions&) {
    return std::vector<SpeechSpan>{};
  };
  const SpeechSpanPipeline p(std::move(seams), log_);
  // A number, a text and a list: the kind is checked up front, before time is spent on loading
  // audio or fetching the detector model.
  for (const Json& bad : {Json(0.5), Json("threshold=0.5"), Json::array({0.5})}) {
    SCOPED_TRACE(bad.dump());
    VadCall c = call();
    c.vad_parameters = bad;
    EXPECT_THROW(p.run(std::vector<float>{}, c), sonara::TypeError);
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(ensured_.empty());
  }
  // A map with a bad value is told after loading, as the detector settings are read.
  VadCall c = call();
  c.vad_parameters = Json{{"threshold", "high"}};
  // The kind is right this time, so the run gets further and fails on the value, with a ValueError
  // in place of the TypeError.
  EXPECT_THROW(p.run(std::vector<float>{}, c), sonara::ValueError);
  EXPECT_TRUE(loaded);
}

// Missing keys get defaults and unknown ones are dropped. Numbers given for durations lose their
// fraction toward zero: 99.9 becomes 99 and -2.5 becomes -2.
TEST(VadParameters, NormalisedFromTheCallersMap) {
  struct Case {
    const char* name;
    std::optional<Json> given;
    VadParameters want;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {0.5, 250, 100, 30}},
      {"empty", Json::object(), {0.5, 250, 100, 30}},
      {"text threshold, extra key dropped", Json{{"threshold", "0.6"}, {"other", 1}}, {0.6, 250, 100, 30}},
      {"durations truncate", Json{{"min_speech_duration_ms", 99.9}, {"speech_pad_ms", -2.5}}, {0.5, 99, 100, -2}},
      {"integer texts and numbers", Json{{"min_silence_duration_ms", "12"}, {"threshold", 1}}, {1.0, 250, 12, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_normalize_vad_parameters(c.given), c.want);
  }
  EXPECT_THROW(_normalize_vad_parameters(Json{{"threshold", nullptr}}), sonara::TypeError);
  EXPECT_THROW(_normalize_vad_parameters(Json{{"threshold", "high"}}), sonara::ValueError);
  // Text is read more strictly than a number: "12" is accepted above, but "1.5" is not a whole
  // number and is refused, where 1.5 as a number would be cut.
  EXPECT_THROW(_normalize_vad_parameters(Json{{"speech_pad_ms", "1.5"}}), sonara::ValueError);
  // Too large for an int, so it is refused and not wrapped round.
  EXPECT_THROW(_normalize_vad_parameters(Json{{"speech_pad_ms", 1e12}}), sonara::ValueError);
  EXPECT_THROW(_normalize_vad_parameters(Json::array()), sonara::TypeError);
  // The dump also fixes the order of the keys.
  EXPECT_EQ(_VAD_PARAMETER_DEFAULTS().dump(),
            R"({"threshold":0.5,"min_speech_duration_ms":250,"min_silence_duration_ms":100,"speech_pad_ms":30})");
}

TEST(VadParameters, SpanSamplesRoundHalfToEvenWithinTheRecording) {
  // Halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4, where plain rounding would
  // give 3 and 4.
  EXPECT_EQ(_span_sample(2.5, 1, 0, 100), 2u);
  EXPECT_EQ(_span_sample(3.5, 1, 0, 100), 4u);
  EXPECT_EQ(_span_sample(-1.0, 1, 0, 100), 0u);
  EXPECT_EQ(_span_sample(500.0, 1, 0, 100), 100u);
  // The third argument is the lower bound: sample 1 is raised to 5. With a span's start as the
  // bound, its end cannot fall before it.
  EXPECT_EQ(_span_sample(1.0, 1, 5, 100), 5u);
}

TEST(PipelineOptions, TakenOutOfTheExtraOptions) {
  TranscribeOptions o;
  o.extra = {{"vad_filter", 1},          {"sample_rate", 8000.7}, {"vad_model", "/m.onnx"},
             {"vad_parameters", {{"threshold", 0.3}}}, {"progress_callback", nullptr}, {"max_tokens", 4}};
  // Known keys move from `extra` into typed fields, and what is left, here `max_tokens`, stays for
  // the decoder. The filter goes by truth value, so 1 means on; the rate drops its fraction; the
  // null callback is removed as well.
  const TranscribeOptions t = _take_pipeline_options(o);
  EXPECT_TRUE(t.vad_filter);
  EXPECT_EQ(t.sample_rate, 8000);
  EXPECT_EQ(t.vad_model, "/m.onnx");
  EXPECT_EQ(t.vad_parameters, (Json{{"threshold", 0.3}}));
  EXPECT_EQ(t.extra, (Json{{"max_tokens", 4}}));

  o.extra = {{"vad_filter", ""}};
  EXPECT_FALSE(_take_pipeline_options(o).vad_filter);
  o.vad_filter = true;
  // The extra option is still the empty text, which means off, but it does not cancel the field:
  // either of the two can switch the filter on.
  EXPECT_TRUE(_take_pipeline_options(o).vad_filter);
  // Each of these is the wrong kind for its field. Text for the rate is a TypeError here, while
  // text that is no number in the detector settings is a ValueError.
  for (const Json& bad : {Json{{"sample_rate", "fast"}}, Json{{"vad_model", 3}}, Json{{"vad_parameters", 1}}}) {
    SCOPED_TRACE(bad.dump());
    o.extra = bad;
    EXPECT_THROW(_take_pipeline_options(o), sonara::TypeError);
  }
}

}  // namespace
}  // namespace voxmill
