// Frame smoothing on a scripted detector: onset, hangover and prefill, frame by frame.
#include "voxmill/vad/smoothing.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "scripted_engine.h"

namespace voxmill {
namespace {

using testing::ScriptedEngine;

constexpr size_t kFrame = 4;  // samples per frame in these tables

// Frame i holds the value i in every sample, so emitted audio names its frames.
std::vector<float> frame_of(size_t i) { return std::vector<float>(kFrame, static_cast<float>(i)); }

// Frame indices of emitted audio, checking each frame is whole.
std::vector<int> frames_in(std::span<const float> audio) {
  std::vector<int> out;
  EXPECT_EQ(audio.size() % kFrame, 0u);
  for (size_t i = 0; i + kFrame <= audio.size(); i += kFrame) {
    for (size_t k = 1; k < kFrame; ++k) EXPECT_EQ(audio[i + k], audio[i]);
    out.push_back(static_cast<int>(audio[i]));
  }
  return out;
}

std::vector<int> range(int from, int to_inclusive) {
  std::vector<int> v(static_cast<size_t>(to_inclusive - from + 1));
  std::iota(v.begin(), v.end(), from);
  return v;
}

struct Case {
  const char* name;
  SmoothingConfig config;
  std::string script;                     // detector answers, 'V' voiced
  std::string speech;                     // expected in_speech after each frame, 'S' in speech
  std::map<int, std::vector<int>> emits;  // frame -> frames passed on; other frames pass on nothing
};

std::string silence(size_t n) { return std::string(n, '.'); }

const std::vector<Case>& cases() {
  static const std::vector<Case> k = {
      {"first two frames voiced", {}, "VV", ".S", {{1, {0, 1}}}},
      {"long silence then onset passes 16 frames", {}, silence(20) + "VV", silence(21) + "S", {{21, range(6, 21)}}},
      {"hangover: 15 unvoiced passed on, the 16th ends speech",
       {},
       "VVV" + silence(16),
       ".SS" + std::string(15, 'S') + ".",
       [] {
         std::map<int, std::vector<int>> m{{1, {0, 1}}, {2, {2}}};
         for (int f = 3; f <= 17; ++f) m[f] = {f};
         return m;
       }()},
      {"voiced frame in hangover restarts it",
       {2, 2, 15},
       "VV.V...",
       ".SSSSS.",
       {{1, {0, 1}}, {2, {2}}, {3, {3}}, {4, {4}}, {5, {5}}}},
      {"lone voiced frames never enter", {}, ".V.V.V.", silence(7), {}},
      {"onset 1 enters on the first voiced frame with the buffer", {1, 15, 15}, "..V", "..S", {{2, {0, 1, 2}}}},
      {"onset 0 acts like 1", {0, 15, 15}, ".V", ".S", {{1, {0, 1}}}},
      {"re-entry repeats hangover frames as prefill",
       {2, 2, 3},
       "VV...VV",
       ".SSS..S",
       {{1, {0, 1}}, {2, {2}}, {3, {3}}, {6, {3, 4, 5, 6}}}},
      {"hangover 0 ends on the first unvoiced frame", {2, 0, 15}, "VV.", ".S.", {{1, {0, 1}}}},
      {"prefill 0 passes the current frame only", {2, 15, 0}, "..VV", "...S", {{3, {3}}}},
      {"negative counts act as 0", {-1, -3, -2}, ".V.", ".S.", {{1, {1}}}},
  };
  return k;
}

TEST(SmoothedVad, FrameTables) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.script.size(), c.speech.size());
    ScriptedEngine engine(c.script);
    SmoothedVad vad(engine, c.config);
    EXPECT_FALSE(vad.in_speech());
    for (size_t i = 0; i < c.script.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      auto frame = frame_of(i);
      VadFrameResult r = vad.process_frame(frame);
      auto it = c.emits.find(static_cast<int>(i));
      if (it == c.emits.end()) {
        EXPECT_FALSE(r.emitted);
        EXPECT_TRUE(r.audio.empty());
      } else {
        EXPECT_TRUE(r.emitted);
        EXPECT_EQ(frames_in(r.audio), it->second);
      }
      EXPECT_EQ(vad.in_speech(), c.speech[i] == 'S');
    }
    EXPECT_EQ(engine.calls(), c.script.size());
  }
}

TEST(SmoothedVad, ResetMidSpeechStartsAFreshOnset) {
  ScriptedEngine engine("VVV" "V" "VV");
  SmoothedVad vad(engine);
  for (size_t i = 0; i < 3; ++i) vad.process_frame(frame_of(i));
  ASSERT_TRUE(vad.in_speech());
  vad.reset();
  EXPECT_FALSE(vad.in_speech());
  EXPECT_EQ(engine.resets, 1);
  // One voiced frame is only an onset again; the second enters with a buffer
  // holding only frames seen since the reset.
  EXPECT_FALSE(vad.process_frame(frame_of(3)).emitted);
  EXPECT_FALSE(vad.in_speech());
  auto r = vad.process_frame(frame_of(4));
  EXPECT_TRUE(r.emitted);
  EXPECT_EQ(frames_in(r.audio), (std::vector<int>{3, 4}));
}

TEST(SmoothedVad, EngineErrorLeavesCountersButBuffersTheCopy) {
  ScriptedEngine engine("VVV");
  SmoothedVad vad(engine);
  engine.fail_at(1);
  EXPECT_FALSE(vad.process_frame(frame_of(0)).emitted);  // onset 1 of 2
  EXPECT_THROW(vad.process_frame(frame_of(1)), std::runtime_error);
  EXPECT_FALSE(vad.in_speech());
  // The onset counter still holds the first voiced frame: the next voiced frame
  // enters speech, and the failed frame's copy is part of the prefill.
  auto r = vad.process_frame(frame_of(2));
  EXPECT_TRUE(r.emitted);
  EXPECT_EQ(frames_in(r.audio), (std::vector<int>{0, 1, 2}));
}

TEST(SmoothedVad, EmptyAnswerAndTextForm) {
  ScriptedEngine engine(".");
  SmoothedVad vad(engine);
  auto r = vad.process_frame(frame_of(0));
  EXPECT_FALSE(r.emitted);
  EXPECT_EQ(r.audio.size(), 0u);
  EXPECT_EQ(vad.to_string(), "SmoothedVad(onset=2, hangover=15, prefill=15)");
  SmoothedVad custom(engine, {3, 7, 9});
  EXPECT_EQ(custom.to_string(), "SmoothedVad(onset=3, hangover=7, prefill=9)");
}

TEST(SmoothedVad, BufferCopiesFramesSoCallerMayReuseTheirMemory) {
  ScriptedEngine engine(".VV");
  SmoothedVad vad(engine, {2, 15, 15});
  std::vector<float> shared(kFrame);
  VadFrameResult r;
  for (size_t i = 0; i < 3; ++i) {
    std::fill(shared.begin(), shared.end(), static_cast<float>(i));
    r = vad.process_frame(shared);
  }
  EXPECT_EQ(frames_in(r.audio), (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace voxmill
