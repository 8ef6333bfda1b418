// Streaming frame manager and its factory on the real Silero model.
#include "voxmill/vad/streaming.h"

#include <gtest/gtest.h>

#include "support/testutil.h"
#include "voxmill/vad/vad_speech_scene.h"
#include "voxmill/vad/vad_store_seed.h"

namespace voxmill {
namespace {

namespace st = sonara::testing;

TEST(StreamingOnModel, FactoryWithAPathLeavesTheStoreAlone) {
  int installs = 0;
  // Stands in for the model store and counts its calls. It captures the counter by reference, so
  // the count can be read after the factory returns.
  EnsureModelFn counting = [&](const std::string&) {
    ++installs;
    return std::filesystem::path(SONARA_SILERO_MODEL);
  };
  auto vad = create_streaming_vad(std::filesystem::path(SONARA_SILERO_MODEL), 0.5, 16000, true, counting);
  EXPECT_EQ(installs, 0);
  // DirectML is asked for first and dropped: this runtime offers the CPU only.
  ASSERT_TRUE(vad->config.providers.has_value());
  // The config keeps the request as made, while provider() reports what was left after filtering.
  EXPECT_EQ(*vad->config.providers,
            (std::vector<std::string>{"DmlExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(vad->provider(), "CPUExecutionProvider");
  EXPECT_EQ(vad->to_string(), "StreamingVadManager(provider=CPUExecutionProvider, threshold=0.5, sr=16000)");
  // 16000 samples per second times 30 ms gives 480; the 8000 Hz manager below gets 240.
  EXPECT_EQ(vad->config.frame_size(), 480);

  auto platform_default = create_streaming_vad(std::filesystem::path(SONARA_SILERO_MODEL), 0.3, 8000, false);
  // With the flag off, providers stay unset and the platform default decides, which on this
  // runtime also ends at the CPU.
  EXPECT_FALSE(platform_default->config.providers.has_value());
  EXPECT_EQ(platform_default->provider(), "CPUExecutionProvider");
  EXPECT_EQ(platform_default->config.frame_size(), 240);
}

TEST(StreamingOnModel, FactoryWithoutAPathAsksTheModelStore) {
  std::vector<std::string> asked;
  EnsureModelFn store = [&](const std::string& id) {
    asked.push_back(id);
    return std::filesystem::path(SONARA_SILERO_MODEL);
  };
  auto vad = create_streaming_vad(std::nullopt, 0.5, 16000, true, store);
  // Comparing the whole list checks the model id and also that the store is asked exactly once.
  EXPECT_EQ(asked, (std::vector<std::string>{"silero-vad-v4"}));
  EXPECT_EQ(vad->config.model_path, SONARA_SILERO_MODEL);
}

TEST(StreamingOnModel, FactoryDefaultsToTheSpeechLibraryStore) {
  st::TempDir root;
  const auto entry = testing::seed_installed_silero(root.path());
  // Must be set before the factory runs, which then finds the seeded entry under this root.
  // Declared after the directory, it is undone before the directory goes away.
  st::ScopedEnv env("VOXMILL_MODELS_ROOT", root.path().string());
  auto vad = create_streaming_vad();
  EXPECT_EQ(std::filesystem::path(vad->config.model_path), entry);
  EXPECT_EQ(vad->provider(), "CPUExecutionProvider");
}

TEST(StreamingOnModel, SpeechIsEnteredAndLeftAroundAPhrase) {
  st::TempDir dir;
  const auto scene =
      testing::make_speech_scene(dir.path(), "s", {"Voice activity detection finds speech in audio."}, 1.0);
  StreamingVadConfig cfg;
  cfg.model_path = SONARA_SILERO_MODEL;
  StreamingVadManager vad(cfg);
  // -1 means not seen yet, so the first entry and the first exit after it are recorded and later
  // changes are ignored.
  double entered = -1, left = -1;
  size_t emitted_samples = 0;
  // Chunks of an awkward length, as 16-bit samples.
  const size_t chunk = 700;
  // 700 is no multiple of the 480-sample frame: the first chunk gives one frame and leaves 220,
  // the second gives one and leaves 440, the third gives two and leaves 180. A last piece shorter
  // than a chunk is not fed.
  for (size_t pos = 0; pos + chunk <= scene.samples.size(); pos += chunk) {
    auto seq = vad.process_audio(std::span<const int16_t>(scene.samples.data() + pos, chunk));
    while (auto r = seq.next()) emitted_samples += r->audio.size();
    // Taken at the end of the chunk, so a change can be dated up to 700 samples, about 0.044 s,
    // after the frame that caused it.
    const double t = static_cast<double>(pos + chunk) / 16000.0;
    if (vad.in_speech() && entered < 0) entered = t;
    if (!vad.in_speech() && entered >= 0 && left < 0) left = t;
    ASSERT_LT(vad.buffered_samples(), 480u);
  }
  const auto [a, b] = scene.phrases.at(0);
  EXPECT_GE(entered, a);
  EXPECT_LE(entered, a + 0.15);
  EXPECT_GE(left, b);
  // The default hangover of 15 frames at 30 ms already holds speech for 0.45 s after the last
  // voiced frame; the rest allows for the detector and the chunk length.
  EXPECT_LE(left, b + 0.6);
  // Everything from the prefill to the end of the hangover was passed on.
  EXPECT_GE(static_cast<double>(emitted_samples) / 16000.0, (b - a));
}

}  // namespace
}  // namespace voxmill
