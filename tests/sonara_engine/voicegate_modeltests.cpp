// Speech segmenter on the real Silero model and real speech (espeak-ng + sox).
#include "sonara_engine/voicegate.h"

#include <gtest/gtest.h>

#include "sonara_engine/utils/dirhelpers.h"
#include "support/speech.h"
#include "support/testutil.h"
#include "voxmill/vad/vad_speech_scene.h"
#include "voxmill/vad/vad_store_seed.h"

namespace sonara {
namespace {

using voxmill::testing::SpeechScene;

constexpr size_t kChunkBytes = 1024;  // 512 samples, as the capture fronts deliver

std::filesystem::path real_model(const std::optional<std::string>&) { return SONARA_SILERO_MODEL; }

std::string bytes_of(const std::vector<int16_t>& samples) {
  std::string out(samples.size() * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<uint16_t>(samples[i]);
    out[2 * i] = static_cast<char>(u & 0xff);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

struct Found {
  double start, end;  // seconds in the stream
  std::string bytes;
};

// Feeds the stream in 512-sample chunks; each segment is located in the input.
std::vector<Found> segment(SileroSegmentedVADManager& gate, const std::string& stream) {
  std::vector<Found> out;
  size_t search_from = 0;
  for (size_t pos = 0; pos + kChunkBytes <= stream.size(); pos += kChunkBytes) {
    auto segs = gate.process_audio(std::string_view(stream).substr(pos, kChunkBytes));
    EXPECT_LE(segs.size(), 1u);
    for (auto& s : segs) {
      const size_t at = stream.find(s, search_from);
      EXPECT_NE(at, std::string::npos) << "segment is not a run of the input";
      if (at == std::string::npos) continue;
      EXPECT_EQ(at % kChunkBytes, 0u) << "segment does not start on a chunk boundary";
      EXPECT_EQ(s.size() % kChunkBytes, 0u);
      if (gate.in_speech()) {  // cut at the maximum: this chunk closes it
        EXPECT_EQ(at + s.size(), pos + kChunkBytes);
      } else {
        EXPECT_LE(at + s.size(), pos) << "the chunk that ended speech is part of the segment";
      }
      search_from = at + s.size();
      out.push_back({static_cast<double>(at) / 32000.0, static_cast<double>(at + s.size()) / 32000.0, std::move(s)});
    }
  }
  return out;
}

class GateOnSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    two_ = new SpeechScene(voxmill::testing::make_speech_scene(
        dir_->path(), "two",
        {"The quick brown fox jumps over the lazy dog.", "Voice activity detection finds speech in audio."}, 1.5));
  }
  static void TearDownTestSuite() {
    delete two_;
    delete dir_;
  }
  static inline testing::TempDir* dir_ = nullptr;
  static inline SpeechScene* two_ = nullptr;
};

TEST_F(GateOnSpeech, OneSegmentPerPhraseCoveringIt) {
  SileroSegmentedVADManager gate(std::nullopt, std::nullopt, real_model);
  EXPECT_EQ(gate.provider(), "CPUExecutionProvider");
  const auto found = segment(gate, bytes_of(two_->samples));
  ASSERT_EQ(found.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("phrase " + std::to_string(i));
    const auto [a, b] = two_->phrases[i];
    // Speech is entered on the second voiced frame: at most about 0.1 s of the
    // start is clipped. The end follows the last voiced frame by 448-480 ms.
    EXPECT_LE(found[i].start, a + 0.12) << found[i].start << " vs " << a;
    EXPECT_GE(found[i].start, a - 0.1);
    EXPECT_GE(found[i].end, b);
    EXPECT_LE(found[i].end, b + 0.65) << found[i].end << " vs " << b;
  }
  EXPECT_FALSE(gate.in_speech());
}

TEST_F(GateOnSpeech, SilenceAndLowNoiseGiveNothing) {
  for (double noise : {0.0, 0.01}) {
    SCOPED_TRACE(noise);
    const auto wav = dir_->path() / ("quiet" + std::to_string(noise) + ".wav");
    testing::make_silence_wav(wav, 6.0, 16000, 1, noise);
    const auto samples = testing::read_wav16(wav).samples;
    if (noise > 0) {
      ASSERT_GT(testing::rms16(samples.data(), samples.size()), 50.0);
    }
    SileroSegmentedVADManager gate(std::nullopt, std::nullopt, real_model);
    const std::string stream = bytes_of(samples);
    bool ever = false;
    for (size_t pos = 0; pos + kChunkBytes <= stream.size(); pos += kChunkBytes) {
      EXPECT_TRUE(gate.process_audio(std::string_view(stream).substr(pos, kChunkBytes)).empty());
      ever = ever || gate.in_speech();
    }
    EXPECT_FALSE(ever);
  }
}

TEST_F(GateOnSpeech, LongSpeechIsCutAtTheMaximum) {
  VADConfig cfg;
  cfg.max_duration = 0.75;  // 12000 samples: cuts of 24 chunks (12288 samples)
  SileroSegmentedVADManager gate(cfg, std::nullopt, real_model);
  const auto found = segment(gate, bytes_of(two_->samples));
  size_t cuts = 0;
  for (const auto& f : found) {
    if (f.bytes.size() == 24 * kChunkBytes) ++cuts;
    EXPECT_LE(f.bytes.size(), 24 * kChunkBytes);
    EXPECT_GE(f.bytes.size(), 1600u * 2);
  }
  // Each phrase lasts well over 1.5 s, so each is cut at least twice.
  EXPECT_GE(cuts, 4u);
  EXPECT_GE(found.size(), cuts);
  // Cuts leave no gap: the next segment starts with the following chunk.
  size_t adjacent = 0;
  for (size_t i = 1; i < found.size(); ++i) adjacent += found[i].start == found[i - 1].end;
  EXPECT_GE(adjacent, 2u);
}

TEST_F(GateOnSpeech, ResetStartsTheNextStreamFromAFreshDetector) {
  const std::string stream = bytes_of(two_->samples);
  SileroSegmentedVADManager fresh(std::nullopt, std::nullopt, real_model);
  const auto want = segment(fresh, stream);
  SileroSegmentedVADManager reused(std::nullopt, std::nullopt, real_model);
  // Half a stream first, stopped in the middle of the first phrase.
  const size_t mid = static_cast<size_t>((two_->phrases[0].first + 0.8) * 16000) * 2 / kChunkBytes * kChunkBytes;
  segment(reused, stream.substr(0, mid));
  ASSERT_TRUE(reused.in_speech());
  reused.reset();
  const auto got = segment(reused, stream);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, want[i].bytes);
}

TEST(GateModelLookup, DefaultFindsTheInstalledModelUnderTheModelsRoot) {
  // A models root holding the installed distribution as the store lays it out;
  // per-user files go to a private home and working directory.
  testing::TempDir home, root, cwd;
  testing::ScopedEnv h("HOME", home.path().string());
  testing::ScopedEnv x("XDG_DATA_HOME", (home.path() / "data").string());
  testing::ScopedEnv c("XDG_CONFIG_HOME", (home.path() / "config").string());
  testing::ScopedCwd in(cwd.path());
  voxmill::testing::seed_installed_silero(root.path());
  // As a program entry does: the shipped catalog lies beside the executable.
  set_basedir_from_executable();
  SileroSegmentedVADManager gate(std::nullopt, root.path().string());
  EXPECT_EQ(gate.provider(), "CPUExecutionProvider");
  EXPECT_EQ(gate.models_root, std::optional<std::string>(root.path().string()));
  EXPECT_TRUE(gate.process_audio(std::string(1024, '\0')).empty());
}

}  // namespace
}  // namespace sonara
