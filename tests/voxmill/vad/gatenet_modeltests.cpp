// Silero detector on the real v4 model and real speech.
#include "voxmill/vad/gatenet.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.h"
#include "support/testutil.h"
#include "voxmill/vad/gatenet_internal.h"
#include "voxmill/vad/ortenv.h"
#include "voxmill/vad/vad_speech_scene.h"

namespace voxmill {
namespace {

using testing::SpeechScene;

// 30 ms at 16000 samples per second.
constexpr size_t kFrame = 480;

// The speech scene is built once for the suite and only read by the tests. Detectors are built
// inside each test instead, because they carry state from one frame to the next.
class SileroModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new sonara::testing::TempDir();
    scene_ = new SpeechScene(testing::make_speech_scene(dir_->path(), "scene",
                                                        {"The quick brown fox jumps over the lazy dog."}, 1.0));
  }
  static void TearDownTestSuite() {
    delete scene_;
    delete dir_;
  }

  // The scene as float frames.
  static std::vector<std::vector<float>> frames() {
    std::vector<std::vector<float>> out;
    const auto& s = scene_->samples;
    // A last piece shorter than a frame is dropped: 1000 samples give frames at 0 and 480, and the
    // remaining 40 are left out.
    for (size_t i = 0; i + kFrame <= s.size(); i += kFrame) {
      std::vector<float> f(kFrame);
      // Maps 16-bit values to the range from -1 up to just below 1.
      for (size_t k = 0; k < kFrame; ++k) f[k] = static_cast<float>(s[i + k]) / 32768.0f;
      out.push_back(std::move(f));
    }
    return out;
  }

  // The order matters: each call moves the detector's state on, so a probability depends on all
  // the frames before it. The caller decides whether to reset first.
  static std::vector<float> probs(SileroVadOnnx& vad, const std::vector<std::vector<float>>& fs) {
    std::vector<float> p;
    for (const auto& f : fs) p.push_back(vad.get_prob(f));
    return p;
  }

  static inline sonara::testing::TempDir* dir_ = nullptr;
  static inline SpeechScene* scene_ = nullptr;
};

TEST_F(SileroModel, SpeechScoresHighAndSilenceLow) {
  SileroVadOnnx vad(SONARA_SILERO_MODEL);
  EXPECT_EQ(vad.provider(), "CPUExecutionProvider");
  const auto fs = frames();
  const auto [a, b] = scene_->phrases.at(0);
  size_t speech_frames = 0, speech_voiced = 0, silence_frames = 0, silence_voiced = 0;
  for (size_t i = 0; i < fs.size(); ++i) {
    const double start = static_cast<double>(i * kFrame) / 16000.0;
    const double end = start + 0.03;
    // Every frame is scored, even one that is not counted below, because skipping it would change
    // the state for the frames after it.
    const bool voiced = vad.is_speech(fs[i]);
    // Frames near the phrase edges are left out, since either answer is acceptable there. For a
    // phrase from 1.0 to 3.0 s, speech is counted between 1.1 and 2.9 s, and silence up to 0.95 s
    // and from 3.3 s on.
    if (start >= a + 0.1 && end <= b - 0.1) {
      ++speech_frames;
      speech_voiced += voiced;
    } else if (end <= a - 0.05 || start >= b + 0.3) {
      ++silence_frames;
      silence_voiced += voiced;
    }
  }
  // Without enough frames of both kinds the checks below would mean little: no voiced frames out
  // of no silence would pass.
  ASSERT_GT(speech_frames, 40u);
  ASSERT_GT(silence_frames, 40u);
  // More than 70 percent in whole numbers: of 50 speech frames at least 36 must be voiced, since
  // 360 > 350 but 350 is not.
  EXPECT_GT(speech_voiced * 10, speech_frames * 7) << speech_voiced << " of " << speech_frames;
  EXPECT_EQ(silence_voiced, 0u);
}

// Linux lists each thread of the process as one entry in this folder.
size_t process_threads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(SileroModel, SessionRunsOnTheCallingThreadAndNeverSpins) {
  // The options every detector's session is built from, whatever the providers.
  for (const auto& providers : {std::vector<std::string>{CPU_PROVIDER}, get_default_providers("Linux")}) {
    SCOPED_TRACE(providers.front());
    const Ort::SessionOptions opts = silero_session_options(providers);
    // With spinning off, idle pool threads block instead of using up a core while they wait for
    // work.
    EXPECT_EQ(opts.GetConfigEntry("session.intra_op.allow_spinning"), "0");
    EXPECT_EQ(opts.GetConfigEntry("session.inter_op.allow_spinning"), "0");
  }
  // A detector built and run starts no thread: a session with more than one
  // intra-op thread starts its pool workers when it is created.
  ort_env();
  // Counted after ort_env(), so threads that come with the environment itself are part of the
  // baseline.
  const size_t before = process_threads();
  SileroVadOnnx vad(SONARA_SILERO_MODEL);
  size_t voiced = 0;
  for (const auto& f : frames()) voiced += vad.is_speech(f);
  EXPECT_GT(voiced, 0u);
  // `vad` is still alive here, so any worker threads of its session would show up in the count.
  EXPECT_EQ(process_threads(), before);
}

TEST_F(SileroModel, SameFramesSameProbabilitiesAndResetRepeats) {
  const auto fs = frames();
  // Both start fresh and must agree exactly. `one` is then reset and repeats its scores, while
  // `two` goes through the frames again without a reset.
  SileroVadOnnx one(SONARA_SILERO_MODEL), two(SONARA_SILERO_MODEL);
  const auto p1 = probs(one, fs);
  EXPECT_EQ(probs(two, fs), p1);
  one.reset();
  EXPECT_EQ(probs(one, fs), p1);
  // The state carries over: without a reset the same frames score differently.
  EXPECT_NE(probs(two, fs), p1);
}

TEST_F(SileroModel, SixteenBitValuesAreScaled) {
  const auto& s = scene_->samples;
  const auto [a, b] = scene_->phrases.at(0);
  (void)b;
  // 0.3 s into the phrase, so the frame holds speech whose raw values go well above 1. A phrase
  // starting at 1.0 s gives sample 20800.
  const size_t at = static_cast<size_t>((a + 0.3) * 16000);
  std::vector<int16_t> pcm(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + kFrame));
  std::vector<float> raw(kFrame), scaled(kFrame);
  for (size_t k = 0; k < kFrame; ++k) {
    raw[k] = static_cast<float>(pcm[k]);
    scaled[k] = raw[k] / 32768.0f;
  }
  // One detector per input form, because a second call on the same detector would start from a
  // changed state and could score the same frame differently.
  SileroVadOnnx x(SONARA_SILERO_MODEL), y(SONARA_SILERO_MODEL), z(SONARA_SILERO_MODEL);
  const float p = y.get_prob(scaled);
  EXPECT_EQ(x.get_prob(raw), p);
  EXPECT_EQ(z.get_prob(std::span<const int16_t>(pcm)), p);

  // A peak of exactly 1.0 is not scaled; just above it is.
  std::vector<float> unit(kFrame, 0.0f);
  // Negative, so the peak has to be taken from absolute values.
  unit[7] = -1.0f;
  auto prepared = x._prepare_input(unit);
  // The same address means the frame was not copied: `samples` looks into the caller's buffer,
  // which must outlive it.
  EXPECT_EQ(prepared.samples.data(), unit.data());
  EXPECT_EQ(prepared.shape, (std::vector<int64_t>{1, 480}));
  unit[7] = 1.5f;
  prepared = x._prepare_input(unit);
  // Any peak above 1 makes the whole frame count as 16-bit values, so a float frame that goes
  // slightly over 1 comes out almost silent.
  EXPECT_FLOAT_EQ(prepared.samples[7], 1.5f / 32768.0f);

  // 16-bit frames: converted, and scaled only above a peak of 1.
  std::vector<int16_t> zeros(kFrame, 0);
  prepared = x._prepare_input(std::span<const int16_t>(zeros));
  EXPECT_EQ(prepared.shape, (std::vector<int64_t>{1, 480}));
  for (float v : prepared.samples) ASSERT_EQ(v, 0.0f);
  std::vector<int16_t> loud(kFrame, 0);
  loud[0] = 16384;
  prepared = x._prepare_input(std::span<const int16_t>(loud));
  // 16384 / 32768 is exactly 0.5, so no tolerance is needed.
  EXPECT_EQ(prepared.samples[0], 0.5f);
}

TEST_F(SileroModel, ThresholdIsStrict) {
  const auto fs = frames();
  const auto [a, b] = scene_->phrases.at(0);
  (void)b;
  // The frame that holds the point 0.4 s into the phrase. For a start at 1.0 s that is sample
  // 22400, and 22400 / 480 rounds down to frame 46.
  const size_t idx = static_cast<size_t>((a + 0.4) * 16000) / kFrame;
  SileroVadOnnx probe(SONARA_SILERO_MODEL);
  float p = 0;
  // Runs from the first frame, because the score at `idx` depends on the state built up before it.
  for (size_t i = 0; i <= idx; ++i) p = probe.get_prob(fs[i]);
  ASSERT_GT(p, 0.0f);
  // Same frames in the same order: the last one scores exactly the threshold.
  SileroVadOnnx at_p(SONARA_SILERO_MODEL, std::nullopt, static_cast<double>(p));
  bool last = true;
  for (size_t i = 0; i <= idx; ++i) last = at_p.is_speech(fs[i]);
  // Turning the float into a double is exact, so score and threshold are equal here, and an equal
  // score is not speech.
  EXPECT_FALSE(last);

  SileroVadOnnx never(SONARA_SILERO_MODEL, std::nullopt, 1.0);
  for (const auto& f : fs) ASSERT_FALSE(never.is_speech(f));
}

TEST_F(SileroModel, FailedCallsLeaveTheStateAlone) {
  const auto fs = frames();
  SileroVadOnnx clean(SONARA_SILERO_MODEL), interrupted(SONARA_SILERO_MODEL);
  std::vector<float> want, got;
  std::vector<float> empty;
  // Needs a scene of at least 60 frames, 1.8 s, since the frames are indexed without a check.
  for (size_t i = 0; i < 60; ++i) {
    want.push_back(clean.get_prob(fs[i]));
    // The bad call comes midway, when there is already state to lose. If it cleared or advanced
    // that state, the scores from frame 30 on would no longer match those of `clean`.
    if (i == 30) {
      EXPECT_THROW(interrupted.get_prob(empty), sonara::ValueError);
    }
    got.push_back(interrupted.get_prob(fs[i]));
  }
  EXPECT_EQ(got, want);

  // A version whose state shape the v4 model rejects: the runtime's error.
  SileroVadOnnx wrong(SONARA_SILERO_MODEL, std::nullopt, 0.5, 16000, "v5");
  // Building the detector with the wrong version succeeds; the mismatch shows only when the model
  // runs.
  EXPECT_THROW(wrong.get_prob(fs[0]), Ort::Exception);
}

// Frames are not tied to 480 samples: 512 is 32 ms at 16 kHz, and 240 is 30 ms at 8 kHz. Silence
// must stay below the default threshold of 0.5 in both.
TEST_F(SileroModel, OtherFrameLengthsAndEightKilohertz) {
  std::vector<float> frame512(512, 0.0f);
  SileroVadOnnx vad(SONARA_SILERO_MODEL);
  EXPECT_LT(vad.get_prob(frame512), 0.5f);
  SileroVadOnnx narrow(SONARA_SILERO_MODEL, std::nullopt, 0.5, 8000);
  std::vector<float> frame240(240, 0.0f);
  EXPECT_LT(narrow.get_prob(frame240), 0.5f);
}

TEST_F(SileroModel, TextFormNamesTheFileOnly) {
  const auto copy = dir_->path() / "x.onnx";
  std::filesystem::copy_file(SONARA_SILERO_MODEL, copy, std::filesystem::copy_options::overwrite_existing);
  // Only CUDA is asked for, yet the detector must still be built and report the CPU provider
  // alone.
  SileroVadOnnx vad(copy, std::vector<std::string>{"CUDAExecutionProvider"});
  EXPECT_EQ(vad.providers(), (std::vector<std::string>{"CPUExecutionProvider"}));
  EXPECT_EQ(vad.to_string(), "SileroVadOnnx(model=x.onnx, provider=CPUExecutionProvider, threshold=0.5)");
  SileroVadOnnx one(copy, std::nullopt, 1);
  // The whole number 1 is still printed with a decimal, as 1.0.
  EXPECT_EQ(one.to_string(), "SileroVadOnnx(model=x.onnx, provider=CPUExecutionProvider, threshold=1.0)");
}

}  // namespace
}  // namespace voxmill
