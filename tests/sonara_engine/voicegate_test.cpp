// Speech segmenter on a scripted detector: exact chunk tables for the rising
// and falling edges, the maximum-length cut and the noise threshold.
#include "sonara_engine/voicegate.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/errors.h"
#include "sonara_engine/utils/log.h"
#include "support/testutil.h"
#include "voxmill/vad/scripted_engine.h"

namespace sonara {
namespace {

// Voiced frames by index, counted over the detector's life.
using FrameScript = voxmill::testing::ScriptedEngine;

// The range is half-open and counts detector frames, not chunks: voiced_between(10, 40) voices the
// thirty frames 10 to 39. A gate fed 512-sample chunks completes 480-sample frames, so frame and
// chunk numbers drift apart as the stream goes on.
std::function<bool(size_t)> voiced_between(size_t from, size_t to) {
  return [=](size_t f) { return f >= from && f < to; };
}

// A 16-bit chunk whose every sample holds `tag`, so segments name their chunks.
std::string chunk_bytes(int tag, size_t samples = 512) {
  // Samples are written low byte first. The tag goes through int16_t to uint16_t before the shift,
  // so a negative tag would still give its two's complement bytes.
  std::string out;
  for (size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(tag));
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

// Tags of the chunks a segment is made of, checking each is whole.
std::vector<int> tags_of(const std::string& segment, size_t samples = 512) {
  // The tag is read from the first sample of a chunk, then the whole chunk is rebuilt from it and
  // compared. A segment that starts or is cut inside a chunk therefore fails here instead of
  // giving plausible tags. `samples` must match the chunk size that was fed.
  std::vector<int> tags;
  EXPECT_EQ(segment.size() % (samples * 2), 0u);
  for (size_t i = 0; i < segment.size(); i += samples * 2) {
    // The casts to uint8_t come first because char may be signed: a low byte of 0x80 or more would
    // otherwise extend its sign over the high byte.
    EXPECT_EQ(segment.substr(i, samples * 2), chunk_bytes(static_cast<int16_t>(
                                                  static_cast<uint8_t>(segment[i]) | (static_cast<uint8_t>(segment[i + 1]) << 8)),
                                              samples));
    tags.push_back(static_cast<int16_t>(static_cast<uint8_t>(segment[i]) | (static_cast<uint8_t>(segment[i + 1]) << 8)));
  }
  return tags;
}

// Both ends are included, so span_of(11, 51) holds 41 tags and compares directly with what tags_of
// returns.
std::vector<int> span_of(int from, int to_inclusive) {
  std::vector<int> v;
  for (int i = from; i <= to_inclusive; ++i) v.push_back(i);
  return v;
}

// Builds gates over a scripted detector and keeps a raw view of that detector. engine_ points into
// the gate made last, so it may be used only while that gate lives, and a second make() moves it
// to the new detector.
class Gate : public ::testing::Test {
 protected:
  // A segmenter over `script`; the model file is only checked for existence.
  std::unique_ptr<SileroSegmentedVADManager> make(std::function<bool(size_t)> script,
                                                  std::optional<VADConfig> cfg = std::nullopt) {
    // The file has to exist before the constructor runs, since the lookup lambda hands out model_
    // and a path with no file is refused.
    write_file_once();
    auto engine = std::make_unique<FrameScript>(std::move(script));
    // The raw pointer is taken before ownership moves on; afterwards the test has no other way to
    // count calls or to script a failure.
    engine_ = engine.get();
    // The unique_ptr sits inside a shared_ptr so that the builder lambda stays copyable, which a
    // directly captured unique_ptr would prevent. The detector is moved out on the first run, so
    // one builder can supply one frame manager.
    auto shared = std::make_shared<std::unique_ptr<FrameScript>>(std::move(engine));
    return std::make_unique<SileroSegmentedVADManager>(
        cfg, std::nullopt, [this](const std::optional<std::string>&) { return model_; },
        [this, shared](const voxmill::StreamingVadConfig& s) {
          // Keeps a copy of the settings the gate derived, for the test that compares them with
          // its VADConfig.
          built_ = s;
          return std::make_unique<voxmill::StreamingVadManager>(s, std::move(*shared), "CPUExecutionProvider");
        });
  }
  void write_file_once() {
    // An empty model_ means nothing was written yet, so repeated make() calls in a test share one
    // file.
    if (model_.empty()) {
      model_ = dir_.path() / "silero_vad.onnx";
      testing::write_file(model_, "onnx");
    }
  }

  // Feeds chunks 0..n-1 (tag = index); returns segments by the chunk that completed them.
  std::vector<std::pair<int, std::vector<int>>> feed(SileroSegmentedVADManager& gate, int n, int first_tag = 0) {
    // The first member of a pair is the tag of the chunk being processed when the segment came
    // out, which need not belong to the segment: an ended phrase is reported by a chunk after its
    // last one.
    std::vector<std::pair<int, std::vector<int>>> out;
    for (int i = first_tag; i < first_tag + n; ++i) {
      auto segs = gate.process_audio(chunk_bytes(i));
      EXPECT_LE(segs.size(), 1u);
      for (const auto& s : segs) out.push_back({i, tags_of(s)});
    }
    return out;
  }

  testing::TempDir dir_;
  std::filesystem::path model_;
  FrameScript* engine_ = nullptr;
  std::optional<voxmill::StreamingVadConfig> built_;
};

using Segs = std::vector<std::pair<int, std::vector<int>>>;

// Chunk 11 brings the total to 6144 samples, 12.8 frames, so frame 11 is its last complete one.
// Chunk 52 brings it to 27136 samples, 56.5 frames, completing frame 55, the sixteenth unvoiced
// frame in a row after frame 39. The segment is thus chunks 11 to 51.
TEST_F(Gate, EdgesFallOnChunkBoundaries) {
  // 512-sample chunks, 480-sample frames: chunk c completes frames up to
  // floor(512 (c+1) / 480) - 1. Voiced frames 10..39: speech is entered on
  // frame 11 (chunk 11) and left on frame 55 (chunk 52, not collected).
  auto gate = make(voiced_between(10, 40));
  EXPECT_EQ(feed(*gate, 80), (Segs{{52, span_of(11, 51)}}));
  EXPECT_FALSE(gate->in_speech());
  // The detector runs once per complete frame. Of the 40960 samples fed, 85 frames use 40800 and
  // the last 160 wait for more input.
  EXPECT_EQ(engine_->calls(), 85u);  // floor(80 * 512 / 480)
}

// The limit of 160000 samples is 312.5 chunks, and a cut falls on a whole chunk, so a segment
// closes with its 313th.
TEST_F(Gate, ContinuousSpeechIsCutAtTheMaximum) {
  auto gate = make([](size_t) { return true; });
  const Segs got = feed(*gate, 700);
  // Entered on frame 1 (chunk 1); each cut holds 313 chunks = 160256 samples.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<int, std::vector<int>>{313, span_of(1, 313)}));
  // The second segment starts at 314, right after the first cut: no chunk is lost or repeated, and
  // the gate needs no new onset to go on collecting.
  EXPECT_EQ(got[1], (std::pair<int, std::vector<int>>{626, span_of(314, 626)}));
  EXPECT_TRUE(gate->in_speech());
  // Chunks 627 to 699 are still open after the second cut, which makes 73.
  EXPECT_EQ(gate->_get_segment_samples(), 73u * 512);
  EXPECT_EQ(gate->max_duration_samples, 160000);
}

TEST_F(Gate, NoiseThresholdAndShortSegments) {
  // Onset 1, hangover 0: voiced frames [a, b) give the chunks from the one
  // completing frame a up to the one before the chunk completing frame b.
  VADConfig quick;
  // With an onset of one frame and no hangover, a single voiced frame opens speech and a single
  // unvoiced one closes it, so segment lengths follow straight from the script.
  quick.silero_onset_frames = 1;
  quick.silero_hangover_frames = 0;
  // The threshold is 1600 samples. Frames 20 to 36 open on chunk 19 and close on chunk 35, leaving
  // 16 chunks, 8192 samples or about 0.51 s. Chunk 14 ends at sample 7680, exactly 16 frames, so
  // it completes voiced frame 14 and unvoiced frame 15 together and nothing is collected.
  struct Case {
    const char* name;
    size_t from, to;
    Segs want;
  } const cases[] = {
      {"four chunks (2048 samples) kept", 0, 4, {{4, span_of(0, 3)}}},
      {"three chunks (1536 samples) dropped", 0, 3, {}},
      {"half a second kept despite min_duration 1.0", 20, 37, {{35, span_of(19, 34)}}},
      {"speech starting and ending inside one chunk", 14, 15, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script counts frames over the detector's life, so a case needs a new gate to start again
    // from frame 0.
    auto gate = make(voiced_between(c.from, c.to), quick);
    EXPECT_EQ(feed(*gate, 60), c.want);
  }
}

TEST_F(Gate, SegmentOfExactlyTheNoiseThresholdIsKept) {
  VADConfig quick;
  quick.silero_onset_frames = 1;
  quick.silero_hangover_frames = 0;
  // Chunks of 480 samples complete one frame apiece, 1440 samples in all. The tail adds 160 or
  // 159, for 1600 or 1599 samples, one on either side of the comparison.
  for (size_t tail : {160u, 159u}) {
    SCOPED_TRACE(tail);
    auto gate = make(voiced_between(0, 3), quick);
    // Three voiced frames, a short chunk that completes none (still in
    // speech), then the chunk completing the unvoiced fourth frame.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate->process_audio(chunk_bytes(i, 480)).empty());
    EXPECT_TRUE(gate->process_audio(chunk_bytes(3, tail)).empty());
    // The tail completes no frame, yet it is collected, because speech is still open when it
    // arrives.
    EXPECT_EQ(gate->_get_segment_samples(), 1440 + tail);
    // 480 - tail fills the frame the tail began. That frame is unvoiced, so this chunk closes the
    // segment and stays out of it.
    auto segs = gate->process_audio(chunk_bytes(4, 480 - tail));
    EXPECT_FALSE(gate->in_speech());
    if (tail == 160) {  // 1600 samples: exactly the threshold
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0], chunk_bytes(0, 480) + chunk_bytes(1, 480) + chunk_bytes(2, 480) + chunk_bytes(3, tail));
    } else {
      EXPECT_TRUE(segs.empty());
    }
    // The buffer is emptied whether the segment was handed over or dropped, so a dropped piece
    // cannot lengthen the next segment.
    EXPECT_EQ(gate->_get_segment_samples(), 0u);
  }
}

TEST_F(Gate, EmptyAndOddChunks) {
  auto gate = make(voiced_between(0, 1000));
  EXPECT_TRUE(gate->process_audio(std::string()).empty());
  EXPECT_EQ(engine_->calls(), 0u);
  // 1023 bytes end in half a sample. They also hold more than one frame of whole samples, so zero
  // detector calls shows that the length is checked before any audio is passed on.
  EXPECT_THROW(gate->process_audio(std::string(1023, '\0')), ValueError);
  EXPECT_EQ(engine_->calls(), 0u);
  feed(*gate, 3);
  ASSERT_TRUE(gate->in_speech());
  // Speech opened on chunk 1, so two chunks are held here. Neither an empty chunk nor a refused
  // one may change that count.
  const size_t before = gate->_get_segment_samples();
  EXPECT_TRUE(gate->process_audio(std::string()).empty());
  EXPECT_EQ(gate->_get_segment_samples(), before);
  EXPECT_THROW(gate->process_audio(std::string(3, '\0')), ValueError);
  EXPECT_EQ(gate->_get_segment_samples(), before);
}

// Ten chunks complete frames 0 to 9. The script goes on counting across the reset, so the frames
// after it are 10 and 11, both voiced.
TEST_F(Gate, ResetDiscardsTheOpenSegmentAndNeedsANewOnset) {
  auto gate = make([](size_t f) { return f < 20 || f >= 22; });
  feed(*gate, 10);
  ASSERT_TRUE(gate->in_speech());
  ASSERT_GT(gate->_get_segment_samples(), 0u);
  gate->reset();
  EXPECT_FALSE(gate->in_speech());
  EXPECT_EQ(gate->_get_segment_samples(), 0u);
  EXPECT_EQ(engine_->resets, 1);
  // Frames 10.. continue voiced: the first chunk after the reset completes one
  // frame (onset 1 of 2), so speech is entered again only on the next chunk.
  EXPECT_TRUE(gate->process_audio(chunk_bytes(100)).empty());
  EXPECT_FALSE(gate->in_speech());
  EXPECT_TRUE(gate->process_audio(chunk_bytes(101)).empty());
  EXPECT_TRUE(gate->in_speech());
  // Just the chunk that completed the onset is held; the one before it is not collected
  // afterwards.
  EXPECT_EQ(gate->_get_segment_samples(), 512u);
}

TEST_F(Gate, FlushHandsOverTheOpenSegmentAndStartsAfresh) {
  // Speech that is still going when the stream ends: the open segment is the
  // last utterance and comes out whole; a second flush has nothing.
  auto gate = make(voiced_between(10, 1000));
  EXPECT_TRUE(feed(*gate, 30).empty());
  ASSERT_TRUE(gate->in_speech());
  auto last = gate->flush();
  ASSERT_TRUE(last.has_value());
  // Speech opened on chunk 11 and chunk 29 was the last one fed, so flush hands over 19 chunks
  // without any falling edge.
  EXPECT_EQ(tags_of(*last), span_of(11, 29));
  EXPECT_FALSE(gate->in_speech());
  EXPECT_EQ(gate->_get_segment_samples(), 0u);
  EXPECT_EQ(gate->flush(), std::nullopt);

  // An open segment shorter than the noise threshold is dropped, not handed over.
  auto quiet = make(voiced_between(10, 1000));
  // Twelve chunks end with the one that opens speech, so a single chunk of 512 samples is held,
  // below the 1600 needed.
  feed(*quiet, 12);
  ASSERT_TRUE(quiet->in_speech());
  ASSERT_LT(static_cast<long>(quiet->_get_segment_samples()), quiet->noise_threshold_samples);
  EXPECT_EQ(quiet->flush(), std::nullopt);
}

TEST_F(Gate, DetectorErrorCollectsNothingAndActsOnNoEdge) {
  auto gate = make(voiced_between(0, 1000));
  feed(*gate, 3);
  ASSERT_TRUE(gate->in_speech());
  const size_t before = gate->_get_segment_samples();
  // Three chunks made three calls, so calls() is 3, the index of the next frame, and the following
  // chunk is the one that completes it.
  engine_->fail_at(engine_->calls());
  EXPECT_THROW(gate->process_audio(chunk_bytes(3)), std::runtime_error);
  // The failed chunk is not added and speech stays open, so the caller keeps the audio collected
  // before the error.
  EXPECT_EQ(gate->_get_segment_samples(), before);
  EXPECT_TRUE(gate->in_speech());
}

// Nearly every value differs from the defaults, so a setting that was dropped or swapped on its
// way to the frame manager would show.
TEST_F(Gate, SettingsReachTheFrameManager) {
  VADConfig cfg;
  cfg.backend = "not-silero";
  cfg.silero_threshold = 0.42;
  cfg.sample_rate = 8000;
  cfg.frame_duration_ms = 20;
  cfg.silero_onset_frames = 3;
  cfg.silero_hangover_frames = 7;
  cfg.silero_prefill_frames = 5;
  // The capture has to exist before make(), because the message is logged during construction.
  LogCapture logs(get_logger());
  auto gate = make([](size_t) { return false; }, cfg);
  ASSERT_TRUE(built_.has_value());
  EXPECT_EQ(built_->model_path, model_.string());
  EXPECT_EQ(built_->threshold, 0.42);
  EXPECT_EQ(built_->sample_rate, 8000);
  EXPECT_EQ(built_->frame_duration_ms, 20);
  EXPECT_EQ(built_->onset_frames, 3);
  EXPECT_EQ(built_->hangover_frames, 7);
  EXPECT_EQ(built_->prefill_frames, 5);
  EXPECT_EQ(built_->providers, (std::vector<std::string>{"CPUExecutionProvider"}));
  EXPECT_EQ(gate->provider(), "CPUExecutionProvider");
  EXPECT_EQ(logs.messages_at(LogLevel::kInfo),
            (std::vector<std::string>{"SileroSegmentedVADManager 初始化完成, provider=CPUExecutionProvider"}));
  EXPECT_EQ(gate->sample_rate, 8000);
  // Durations in seconds are scaled by the configured rate: 1.0 s, 10 s and 0.1 s at 8000 Hz give
  // 8000, 80000 and 800 samples.
  EXPECT_EQ(gate->min_duration_samples, 8000);
  EXPECT_EQ(gate->max_duration_samples, 80000);
  EXPECT_EQ(gate->noise_threshold_samples, 800);

  auto defaults = make([](size_t) { return false; });
  EXPECT_EQ(defaults->config, VADConfig{});
  EXPECT_EQ(defaults->min_duration_samples, 16000);
  EXPECT_EQ(defaults->noise_threshold_samples, 1600);
}

// The maximum must be strictly greater than the noise threshold once both are in samples: 0.1 s
// against 0.1 s is 1600 against 1600 and is refused, while 0.1001 s is just past 1601 and passes.
TEST_F(Gate, RefusesSettingsThatNeverYieldASegment) {
  struct Case {
    const char* name;
    double max_duration, noise_threshold;
    int frame_ms;
    const char* names;  // empty: accepted
  } const cases[] = {
      {"maximum below the noise threshold", 0.05, 0.1, 30, "max_duration"},
      {"maximum equal to the noise threshold", 0.1, 0.1, 30, "max_duration"},
      {"zero maximum", 0.0, 0.1, 30, "max_duration"},
      {"maximum one sample above", 0.1001, 0.1, 30, ""},
      {"frame of no samples", 10.0, 0.1, 0, "frame_duration_ms"},
      // Seconds to samples of 1e300 was undefined (a threshold that dropped nothing).
      {"noise threshold beyond its range", 10.0, 1e300, 30, "noise_threshold"},
      {"maximum beyond its range", 1e20, 0.1, 30, "max_duration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VADConfig cfg;
    cfg.max_duration = c.max_duration;
    cfg.noise_threshold = c.noise_threshold;
    cfg.frame_duration_ms = c.frame_ms;
    // Counts model lookups. A refused configuration must leave it at zero, so that bad settings
    // are reported before any work is done to find the model.
    int lookups = 0;
    auto build = [&] {
      SileroSegmentedVADManager gate(
          cfg, std::nullopt,
          [&](const std::optional<std::string>&) {
            ++lookups;
            write_file_once();
            return model_;
          },
          [](const voxmill::StreamingVadConfig& s) {
            return std::make_unique<voxmill::StreamingVadManager>(
                s, std::make_unique<FrameScript>([](size_t) { return false; }), "CPUExecutionProvider");
          });
    };
    if (*c.names == '\0') {
      EXPECT_NO_THROW(build());
      EXPECT_EQ(lookups, 1);
    } else {
      try {
        build();
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& e) {
        // The message has to name the offending setting. An exception of another type is not
        // caught here and fails the test.
        EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
      }
      EXPECT_EQ(lookups, 0) << "refused only after looking up the model";
    }
  }
}

// No builder is given in either half, since construction ends at the lookup or at the check for
// the file.
TEST_F(Gate, MissingModelFileAndLookupFailures) {
  const auto missing = dir_.path() / "nope" / "silero_vad.onnx";
  std::optional<std::string> seen_root;
  try {
    SileroSegmentedVADManager gate(std::nullopt, std::string("/models/root"),
                                   [&](const std::optional<std::string>& root) {
                                     // Records the root the lookup received, to show that the
                                     // constructor passes its second argument through unchanged.
                                     seen_root = root;
                                     return missing;
                                   });
    ADD_FAILURE();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Silero VAD 模型不存在: " + missing.string() +
                                         "\n请确认受管模型目录中已安装 `silero-vad-v4/silero-onnx`。");
  }
  EXPECT_EQ(seen_root, std::optional<std::string>("/models/root"));
  try {
    // The return type is spelled out because the body only throws and would otherwise be deduced
    // as void. The lookup's own exception must come out with its text unaltered.
    SileroSegmentedVADManager gate(std::nullopt, std::nullopt, [](const std::optional<std::string>&) -> std::filesystem::path {
      throw RuntimeError("download failed");
    });
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "download failed");
  }
}

// Walks all 65536 values in rising order, so value v lies at index v + 32768. Dividing by 32768, a
// power of two, is exact in a float, which is why plain equality holds: 16384 gives 0.5 and 32767
// stays just below 1.
TEST(VoiceGateConversions, SixteenBitRoundTripIsExact) {
  std::string all;
  for (int v = -32768; v <= 32767; ++v) {
    const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
    all.push_back(static_cast<char>(u & 0xff));
    all.push_back(static_cast<char>(u >> 8));
  }
  const auto floats = SileroSegmentedVADManager::_bytes_to_float32(all);
  ASSERT_EQ(floats.size(), 65536u);
  EXPECT_EQ(floats.front(), -1.0f);
  EXPECT_EQ(floats.back(), 32767.0f / 32768.0f);
  EXPECT_EQ(floats[32768 + 16384], 0.5f);
  EXPECT_EQ(SileroSegmentedVADManager::_float32_to_bytes(floats), all);
  EXPECT_THROW(SileroSegmentedVADManager::_bytes_to_float32(std::string(3, '\0')), ValueError);
}

}  // namespace
}  // namespace sonara
