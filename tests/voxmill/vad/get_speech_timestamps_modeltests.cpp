// Speech spans of whole recordings on the real Silero model.
#include "voxmill/vad/get_speech_timestamps.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/testutil.h"
#include "voxmill/vad/load_audio.h"
#include "voxmill/vad/vad_speech_scene.h"

namespace voxmill {
namespace {

namespace st = sonara::testing;

// Synthesizes one two-phrase recording for the whole suite and shares it through static pointers.
// The tests read the scene without changing it, so their order does not matter; extra files they
// write go into the same temporary directory.
class SpeechSpans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory has to exist before the scene, whose files are written under its path.
    // Teardown deletes the two in reverse order.
    dir_ = new st::TempDir();
    scene_ = new testing::SpeechScene(testing::make_speech_scene(
        dir_->path(), "spans",
        {"The quick brown fox jumps over the lazy dog.", "Voice activity detection finds speech in audio."}, 1.2));
  }
  static void TearDownTestSuite() {
    delete scene_;
    delete dir_;
  }
  // Returns a new object on each call, so a test can change one setting without affecting another
  // call.
  static SpeechTimestampOptions options() {
    SpeechTimestampOptions o;
    o.model_path = SONARA_SILERO_MODEL;
    return o;
  }
  // Compares spans with the known phrase times, in seconds. Ends get 0.1 s more room than starts:
  // a tolerance of 0.2 allows 0.2 at the start and 0.3 at the end.
  static void expect_covers(const std::vector<SpeechSpan>& spans, double tolerance) {
    // Fatal, since the loop uses the same index for both lists. It leaves this helper, not the
    // calling test.
    ASSERT_EQ(spans.size(), scene_->phrases.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      SCOPED_TRACE("span " + std::to_string(i));
      const auto [a, b] = scene_->phrases[i];
      EXPECT_NEAR(spans[i].start, a, tolerance);
      EXPECT_NEAR(spans[i].end, b, tolerance + 0.1);
      EXPECT_LT(spans[i].start, spans[i].end);
      if (i) {
        // Neighbouring spans may touch but not overlap.
        EXPECT_LE(spans[i - 1].end, spans[i].start);
      }
    }
  }
  static inline st::TempDir* dir_ = nullptr;
  static inline testing::SpeechScene* scene_ = nullptr;
};

TEST_F(SpeechSpans, OneSpanPerPhrase) {
  const LoadedAudio audio = load_audio(scene_->wav);
  // Loading at the default rate must keep the scene's sample count; otherwise the span times would
  // not line up with the phrase times.
  ASSERT_EQ(audio.samples.size(), scene_->samples.size());
  const auto spans = get_speech_timestamps(audio.samples, options());
  expect_covers(spans, 0.2);
  const auto json = speech_spans_to_json(spans);
  ASSERT_EQ(json.size(), spans.size());
  // Pins the key order in the output: sorted by name, "end" would come first.
  EXPECT_EQ(json[0].begin().key(), "start");
  EXPECT_EQ(json[0]["end"].get<double>(), spans[0].end);
}

TEST_F(SpeechSpans, OtherRatesGiveTheSameSpans) {
  const auto at16k = get_speech_timestamps(load_audio(scene_->wav).samples, options());
  for (int rate : {8000, 22050, 44100}) {
    SCOPED_TRACE(rate);
    const LoadedAudio audio = load_audio(scene_->wav, rate);
    auto o = options();
    // The samples carry no rate of their own, so the options must state the one they were loaded
    // at. Spans are in seconds, which lets all rates be compared with the 16 kHz result.
    o.sample_rate = rate;
    const auto spans = get_speech_timestamps(audio.samples, o);
    ASSERT_EQ(spans.size(), at16k.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_NEAR(spans[i].start, at16k[i].start, 0.15);
      EXPECT_NEAR(spans[i].end, at16k[i].end, 0.15);
    }
  }
}

TEST_F(SpeechSpans, SettingsShapeTheSpans) {
  const auto samples = load_audio(scene_->wav).samples;
  // A pause must outlast the 1.2 s gaps to close a span: one span from the
  // first phrase to the end of the recording.
  auto joined = options();
  joined.min_silence_duration_ms = 2000;
  const auto one = get_speech_timestamps(samples, joined);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0].start, scene_->phrases[0].first, 0.2);
  // The span still open when the samples run out is closed at the exact length of the recording,
  // hence no tolerance.
  EXPECT_DOUBLE_EQ(one[0].end, scene_->seconds());
  // Spans shorter than the minimum are dropped.
  auto strict = options();
  strict.min_speech_duration_ms = 10000;
  EXPECT_TRUE(get_speech_timestamps(samples, strict).empty());
  // Padding widens each span on both sides.
  auto padded = options();
  padded.speech_pad_ms = 200;
  const auto base = get_speech_timestamps(samples, options());
  const auto wide = get_speech_timestamps(samples, padded);
  ASSERT_EQ(wide.size(), base.size());
  // The shift is 0.17 s and not the full 0.2 s because the comparison is with spans made under the
  // default options, not with unpadded ones.
  EXPECT_NEAR(base[0].start - wide[0].start, 0.17, 0.01);
  EXPECT_NEAR(wide[0].end - base[0].end, 0.17, 0.01);
}

TEST_F(SpeechSpans, SilenceNoiseAndClippedInput) {
  for (double noise : {0.0, 0.01}) {
    SCOPED_TRACE(noise);
    // The noise level is part of the name, so the two passes write separate files.
    const auto wav = dir_->path() / ("quiet" + std::to_string(noise) + ".wav");
    st::make_silence_wav(wav, 4.0, 16000, 1, noise);
    EXPECT_TRUE(get_speech_timestamps(load_audio(wav).samples, options()).empty());
  }
  EXPECT_TRUE(get_speech_timestamps(std::vector<float>{}, options()).empty());
  // Louder than full scale: still found (the detector would otherwise take
  // the frames for 16-bit values).
  auto loud = load_audio(scene_->wav).samples;
  for (float& v : loud) v *= 1.5f;
  expect_covers(get_speech_timestamps(loud, options()), 0.25);

  auto bad = options();
  bad.sample_rate = 0;
  // The samples are the ones that just gave valid spans, so the zero rate is the sole reason for
  // the refusal.
  EXPECT_THROW(get_speech_timestamps(loud, bad), sonara::ValueError);
}

}  // namespace
}  // namespace voxmill
