// Streaming frame manager on a scripted detector: framing, laziness, conversion
// and reset, with exact frame counts.
#include "voxmill/vad/streaming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <numeric>

#include "common/errors.h"
#include "scripted_engine.h"

namespace voxmill {
namespace {

using testing::ScriptedEngine;

// The manager owns the detector; the raw pointer is for looking at its records and is valid as
// long as the manager lives.
struct Built {
  std::unique_ptr<StreamingVadManager> manager;
  ScriptedEngine* engine;
};

// Takes ownership of the raw detector, which must come from new. It is wrapped before the manager
// is built, so it is freed even when the constructor refuses the settings.
Built make(ScriptedEngine* raw, StreamingVadConfig cfg = {}) {
  std::unique_ptr<IVadEngine> engine(raw);
  return {std::make_unique<StreamingVadManager>(std::move(cfg), std::move(engine), "FakeProvider"), raw};
}

// Samples whose value is their index in the stream.
std::vector<float> ramp(size_t from, size_t n) {
  // ramp(1000, 440) holds 1000 to 1439, so it continues ramp(0, 1000) without a gap and a frame's
  // first sample tells where it was cut.
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), static_cast<float>(from));
  return v;
}

TEST(StreamingVadConfig, FrameSizes) {
  struct Case {
    int rate, ms, samples, bytes;
  } const cases[] = {{16000, 30, 480, 960}, {8000, 30, 240, 480}, {22050, 30, 661, 1322}, {16000, 20, 320, 640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.ms) + " ms");
    StreamingVadConfig cfg;
    cfg.sample_rate = c.rate;
    cfg.frame_duration_ms = c.ms;
    EXPECT_EQ(cfg.frame_size(), c.samples);
    EXPECT_EQ(cfg.frame_size_bytes(), c.bytes);
  }
  // Pins the defaults that later tests rely on, above all an onset of 2 frames.
  StreamingVadConfig d;
  EXPECT_EQ(d.model_path, "");
  EXPECT_EQ(d.threshold, 0.5);
  EXPECT_EQ(d.onset_frames, 2);
  EXPECT_EQ(d.hangover_frames, 15);
  EXPECT_EQ(d.prefill_frames, 15);
  EXPECT_FALSE(d.providers.has_value());
}

TEST(StreamingVadManager, RefusesFramesShorterThanOneSample) {
  // The frame sizes come out as 0, as 0.9 cut down to 0, and as a negative number.
  struct Case {
    int rate, ms;
  } const cases[] = {{16000, 0}, {30, 30}, {16000, -30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.ms) + " ms");
    StreamingVadConfig cfg;
    cfg.sample_rate = c.rate;
    cfg.frame_duration_ms = c.ms;
    try {
      make(new ScriptedEngine(""), cfg);
      ADD_FAILURE() << "accepted";
    } catch (const sonara::ValueError& e) {
      // The message names frame_duration_ms even where a rate of 30 Hz is what makes the frame too
      // short.
      EXPECT_NE(std::string(e.what()).find("frame_duration_ms"), std::string::npos) << e.what();
    }
  }
  StreamingVadConfig tiny;
  tiny.sample_rate = 100;
  tiny.frame_duration_ms = 10;  // exactly one sample
  EXPECT_NO_THROW(make(new ScriptedEngine(""), tiny));
}

TEST(StreamingVadManager, RefusesSettingsOutsideTheirRanges) {
  // Each entry changes a valid default config and gives the field the message must name. Limits on
  // products count as well as those on single fields: 384000 Hz times 100000 ms exceeds int
  // although that rate is allowed, and 1000 prefill frames of 100 ms make 100 s, more than the
  // minute allowed. NaN needs its own entry because it compares false with both bounds.
  struct Case {
    const char* name;
    std::function<void(StreamingVadConfig&)> set;
    const char* names;
  } const cases[] = {
      {"rate above 384 kHz", [](StreamingVadConfig& c) { c.sample_rate = 2000000; }, "sample_rate"},
      {"rate times frame beyond int", [](StreamingVadConfig& c) { c.sample_rate = 384000; c.frame_duration_ms = 100000; },
       "frame_duration_ms"},
      {"threshold above one", [](StreamingVadConfig& c) { c.threshold = 2.0; }, "threshold"},
      {"NaN threshold", [](StreamingVadConfig& c) { c.threshold = std::nan(""); }, "threshold"},
      {"huge prefill", [](StreamingVadConfig& c) { c.prefill_frames = 2147483647; }, "prefill_frames"},
      {"prefill over a minute", [](StreamingVadConfig& c) { c.prefill_frames = 1000; c.frame_duration_ms = 100; },
       "prefill_frames"},
      {"negative hangover", [](StreamingVadConfig& c) { c.hangover_frames = -1; }, "hangover_frames"},
      {"onset beyond range", [](StreamingVadConfig& c) { c.onset_frames = 1001; }, "onset_frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingVadConfig cfg;
    c.set(cfg);
    try {
      make(new ScriptedEngine(""), cfg);
      ADD_FAILURE() << "accepted";
    } catch (const sonara::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

TEST(StreamingVadManager, CutsWholeFramesAndKeepsTheRest) {
  auto b = make(new ScriptedEngine(""));
  auto first = ramp(0, 1000);
  // 1000 samples hold two frames of 480 and leave 40. The next 440 complete the third frame with
  // nothing left over.
  EXPECT_EQ(b.manager->process_audio(std::span<const float>(first)).drain(), 2u);
  EXPECT_EQ(b.manager->buffered_samples(), 40u);
  auto second = ramp(1000, 440);
  EXPECT_EQ(b.manager->process_audio(std::span<const float>(second)).drain(), 1u);
  EXPECT_EQ(b.manager->buffered_samples(), 0u);
  // Frames are cut in stream order across chunk borders.
  EXPECT_EQ(b.engine->first_samples, (std::vector<float>{0, 480, 960}));
  EXPECT_EQ(b.engine->frame_sizes, (std::vector<size_t>{480, 480, 480}));

  auto short_chunk = ramp(1440, 100);
  // Less than a frame produces no result, but the samples stay buffered, and the empty chunk after
  // it changes nothing.
  EXPECT_EQ(b.manager->process_audio(std::span<const float>(short_chunk)).drain(), 0u);
  std::vector<float> empty;
  EXPECT_EQ(b.manager->process_audio(std::span<const float>(empty)).drain(), 0u);
  EXPECT_EQ(b.manager->buffered_samples(), 100u);
}

TEST(StreamingVadManager, NothingHappensUntilTheFirstPull) {
  auto b = make(new ScriptedEngine("VVVV"));
  auto chunk = ramp(0, 1440);
  {
    // The sequence is dropped without a pull, and its chunk never reaches the buffer: the count
    // below is 0, not 1440.
    auto seq = b.manager->process_audio(std::span<const float>(chunk));
    (void)seq;
  }
  EXPECT_EQ(b.engine->calls(), 0u);
  EXPECT_EQ(b.manager->buffered_samples(), 0u);
  EXPECT_FALSE(b.manager->in_speech());

  // Each pull processes exactly one frame.
  auto seq = b.manager->process_audio(std::span<const float>(chunk));
  ASSERT_TRUE(seq.next().has_value());
  EXPECT_EQ(b.engine->calls(), 1u);
  // The first pull added the whole chunk and took one frame from it: 1440 - 480 = 960.
  EXPECT_EQ(b.manager->buffered_samples(), 960u);
  auto r = seq.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->emitted);
  EXPECT_EQ(r->audio.size(), 960u);  // onset: both frames passed on
  // Sample 480 of the output is the first of the second frame, so the prefill comes out in stream
  // order.
  EXPECT_EQ(r->audio[480], 480.0f);
  EXPECT_TRUE(b.manager->in_speech());
}

TEST(StreamingVadManager, SimpleStopsAtFirstEmittedFrameAndKeepsTheRest) {
  StreamingVadConfig cfg;
  cfg.onset_frames = 1;
  auto b = make(new ScriptedEngine("V..."), cfg);
  auto three = ramp(0, 1440);
  // Returns true at the first frame that is passed on and stops pulling there. With an onset of 1
  // that is frame 0, which leaves two frames in the buffer.
  EXPECT_TRUE(b.manager->process_audio_simple(std::span<const float>(three)));
  EXPECT_EQ(b.engine->calls(), 1u);
  EXPECT_EQ(b.manager->buffered_samples(), 960u);
  // The two frames left over are processed first by the next call.
  auto more = ramp(1440, 100);
  b.manager->process_audio(std::span<const float>(more)).drain();
  EXPECT_EQ(b.engine->first_samples, (std::vector<float>{0, 480, 960}));
  EXPECT_EQ(b.manager->buffered_samples(), 100u);

  auto b2 = make(new ScriptedEngine("VVVV"));
  auto short_chunk = ramp(0, 300);
  // The script would answer voiced, but 300 samples make no frame, so the detector is not asked
  // and the answer is false.
  EXPECT_FALSE(b2.manager->process_audio_simple(std::span<const float>(short_chunk)));
  EXPECT_EQ(b2.manager->buffered_samples(), 300u);
  // An empty chunk still works off frames an abandoned sequence left behind.
  StreamingVadConfig onset1;
  onset1.onset_frames = 1;
  auto b3 = make(new ScriptedEngine("VVV"), onset1);
  EXPECT_TRUE(b3.manager->process_audio_simple(std::span<const float>(three)));
  std::vector<float> empty;
  // The call above used one of the three frames; an empty chunk adds nothing and the other two are
  // still processed.
  EXPECT_EQ(b3.manager->process_audio(std::span<const float>(empty)).drain(), 2u);
}

TEST(StreamingVadManager, ConvertsByElementType) {
  const int16_t pcm[] = {16384, -32768, 0, 32767};
  // The element type decides the scaling. 16-bit values are divided by 32768, doubles are narrowed
  // without clipping, and 32-bit integers are cast as they are, so 3 stays 3.0.
  EXPECT_EQ(StreamingVadManager::_ensure_float32(std::span<const int16_t>(pcm)),
            (std::vector<float>{0.5f, -1.0f, 0.0f, 32767.0f / 32768.0f}));
  const double wide[] = {0.25, -0.75, 2.0};
  EXPECT_EQ(StreamingVadManager::_ensure_float32(std::span<const double>(wide)),
            (std::vector<float>{0.25f, -0.75f, 2.0f}));
  const int32_t ints[] = {3, -70000};
  EXPECT_EQ(StreamingVadManager::_ensure_float32(std::span<const int32_t>(ints)),
            (std::vector<float>{3.0f, -70000.0f}));

  // What the detector sees is the converted audio.
  auto b = make(new ScriptedEngine(""));
  std::vector<int16_t> chunk(480, 16384);
  b.manager->process_audio(std::span<const int16_t>(chunk)).drain();
  EXPECT_EQ(b.engine->first_samples, (std::vector<float>{0.5f}));
}

TEST(StreamingVadManager, ResetStartsTheStreamAfresh) {
  auto b = make(new ScriptedEngine("VVVVVV"));
  auto chunk = ramp(0, 1000);
  // Two voiced frames meet the default onset, and 40 samples stay behind, so the reset has both a
  // speech state and a remainder to clear.
  b.manager->process_audio(std::span<const float>(chunk)).drain();
  ASSERT_TRUE(b.manager->in_speech());
  ASSERT_EQ(b.manager->buffered_samples(), 40u);
  b.manager->reset();
  EXPECT_FALSE(b.manager->in_speech());
  EXPECT_EQ(b.manager->buffered_samples(), 0u);
  EXPECT_EQ(b.engine->resets, 1);
  auto next = ramp(5000, 480);
  b.manager->process_audio(std::span<const float>(next)).drain();
  // Had the 40 old samples survived, this frame would start at 960 instead of 5000.
  EXPECT_EQ(b.engine->first_samples.back(), 5000.0f);  // framed from its first sample
  EXPECT_FALSE(b.manager->in_speech());                  // onset needed again
}

TEST(StreamingVadManager, DetectorErrorLosesOnlyThatFrame) {
  auto b = make(new ScriptedEngine(""));
  // Frame numbers here are detector calls counted from 0, so the second frame fails.
  b.engine->fail_at(1);
  auto chunk = ramp(0, 1440);
  auto seq = b.manager->process_audio(std::span<const float>(chunk));
  EXPECT_TRUE(seq.next().has_value());
  EXPECT_THROW(seq.next(), std::runtime_error);
  // The failed frame had already left the buffer when the detector threw: 1440 - 2 * 480 = 480. It
  // is not tried again, and a new sequence goes on with the third frame.
  EXPECT_EQ(b.manager->buffered_samples(), 480u);
  std::vector<float> empty;
  EXPECT_EQ(b.manager->process_audio(std::span<const float>(empty)).drain(), 1u);
  // The scripted detector throws before it records a frame, hence the gap at 480.
  EXPECT_EQ(b.engine->first_samples, (std::vector<float>{0, 960}));
}

TEST(StreamingVadManager, TextFormAndFactoryWithoutModel) {
  StreamingVadConfig cfg;
  cfg.threshold = 1;
  cfg.sample_rate = 8000;
  auto b = make(new ScriptedEngine(""), cfg);
  // A whole-number threshold still prints with a decimal, as 1.0.
  EXPECT_EQ(b.manager->to_string(), "StreamingVadManager(provider=FakeProvider, threshold=1.0, sr=8000)");
  EXPECT_EQ(b.manager->provider(), "FakeProvider");
  // A failing installer passes its error through unchanged.
  EnsureModelFn failing = [](const std::string& id) -> std::filesystem::path {
    throw sonara::RuntimeError("download failed for " + id);
  };
  try {
    // No path is given, so the factory has to call the installer. The id in the caught message
    // shows which model it asked for.
    create_streaming_vad(std::nullopt, 0.5, 16000, true, failing);
    ADD_FAILURE();
  } catch (const sonara::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "download failed for silero-vad-v4");
  }
}

}  // namespace
}  // namespace voxmill
