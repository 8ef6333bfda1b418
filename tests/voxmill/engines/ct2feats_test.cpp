/*
 * Checks the Whisper front end: the mel filterbank, the log-mel window built on it, and the way
 * from decoded tokens back to text and timed segments. The numeric tests share one layout, a flat
 * array with a row per mel band, so band m starts at m times the row length. The tone test takes
 * its expected band from the filterbank itself, so when both fail the filter test is the one to
 * read first.
 */
#include "voxmill/engines/ct2feats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace voxmill {
namespace {

// A real FFT of N samples has N / 2 + 1 distinct bins, from 0 Hz to half the sample rate; this is
// the row length of the filterbank.
constexpr int BINS = WHISPER_N_FFT / 2 + 1;

TEST(WhisperMelFilters, MatchTheTrainedFilterbank) {
  const auto w = whisper_mel_filters(80);
  ASSERT_EQ(w.size(), 80u * BINS);
  // The first filter spans 0..74.5 Hz; bin 1 (40 Hz) sits on its falling side.
  EXPECT_NEAR(w[1], 0.0248626f, 1e-6);
  EXPECT_FLOAT_EQ(w[0], 0.0f);
  for (int m = 0; m < 80; ++m) {
    SCOPED_TRACE(m);
    const float* row = w.data() + m * BINS;
    EXPECT_TRUE(std::all_of(row, row + BINS, [](float v) { return v >= 0.0f; }));
    // Wide filters hold unit area in Hz (40 Hz per bin).
    if (m >= 40) {
      // Low filters are narrow and catch few bins, so a sum over bins is a poor integral there;
      // from band 40 up it comes within 0.1 of 1.
      double area = 0.0;
      for (int k = 0; k < BINS; ++k) area += row[k] * 40.0;
      EXPECT_NEAR(area, 1.0, 0.1);  // sampled every 40 Hz
    }
  }
  EXPECT_EQ(whisper_mel_filters(128).size(), 128u * BINS);
}

TEST(WhisperLogMel, ToneLandsInItsBandAndPaddingSitsAtTheFloor) {
  std::vector<float> tone(2 * WHISPER_SAMPLE_RATE);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / WHISPER_SAMPLE_RATE));
  }
  for (int n_mels : {80, 128}) {
    SCOPED_TRACE(n_mels);
    const auto mel = whisper_log_mel(tone, n_mels);
    ASSERT_EQ(mel.size(), static_cast<size_t>(n_mels) * WHISPER_WINDOW_FRAMES);
    const auto filters = whisper_mel_filters(n_mels);
    // The filter with the most weight on the 1 kHz bin (25) is the loudest band.
    int want = 0;
    for (int m = 1; m < n_mels; ++m) {
      if (filters[m * BINS + 25] > filters[want * BINS + 25]) want = m;
    }
    auto at = [&](int m, int t) { return mel[static_cast<size_t>(m) * WHISPER_WINDOW_FRAMES + t]; };
    int loudest = 0;
    for (int m = 1; m < n_mels; ++m) {
      // Frames come 100 a second, so frame 100 is 1 s in, the middle of the tone and clear of its
      // edges.
      if (at(m, 100) > at(loudest, 100)) loudest = m;
    }
    EXPECT_EQ(loudest, want);
    const float top = *std::max_element(mel.begin(), mel.end());
    const float floor = *std::min_element(mel.begin(), mel.end());
    EXPECT_NEAR(top - floor, 2.0f, 1e-5);  // 8 decades / 4
    EXPECT_FLOAT_EQ(at(0, 2500), floor);   // zero padding after 2 s
  }
}

TEST(WhisperLogMel, CutsAudioLongerThanAWindow) {
  std::vector<float> loud(WHISPER_WINDOW_SAMPLES + 16000, 0.0f);
  std::fill(loud.begin() + WHISPER_WINDOW_SAMPLES, loud.end(), 0.9f);  // past 30 s only
  const auto mel = whisper_log_mel(loud, 80);
  EXPECT_EQ(mel.size(), 80u * WHISPER_WINDOW_FRAMES);
  // A flat result proves the cut: had the 0.9 samples got in, their frames would rise above the
  // silent ones.
  EXPECT_EQ(*std::max_element(mel.begin(), mel.end()), *std::min_element(mel.begin(), mel.end()));
}

TEST(WhisperBpeToText, MapsTheByteAlphabetBack) {
  // The GPT-2 byte alphabet gives each byte a printable character: 0x20 is U+0120 and 0x0A is
  // U+010A. The Chinese case holds U+00E4, U+00BD and U+0142, which stand for the bytes E4, BD and
  // A0, one UTF-8 character together.
  struct Case { const char* name; std::string in; std::string want; };
  const Case cases[] = {
      {"space", "\xC4\xA0hello", " hello"},
      {"newline", "\xC4\x8A", "\n"},
      {"chinese", "\xC3\xA4\xC2\xBD\xC5\x82", "\xE4\xBD\xA0"},  // 你
      {"ascii", "abc!", "abc!"},
      {"outside the alphabet kept", "\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whisper_bpe_to_text(c.in), c.want);
  }
}

TEST(WhisperTokenSegments, SplitsAtTimestamps) {
  struct Want { double start, end; std::string text; };
  // `offset` is added to the stamps, while `end` is already on the recording's clock: with offset
  // 30 a stamp of 1.50 becomes 31.5, and 29.98 against an end of 10.0 is cut to 10.0.
  struct Case { const char* name; std::vector<std::string> tokens; double offset, end; std::vector<Want> want; };
  const std::string sp = "\xC4\xA0";
  const Case cases[] = {
      {"pairs with offset",
       {"<|0.00|>", sp + "Hello", "<|1.50|>", "<|1.50|>", sp + "world", "<|3.00|>", "<|endoftext|>"},
       30.0, 60.0, {{30.0, 31.5, " Hello"}, {31.5, 33.0, " world"}}},
      {"no timestamps", {sp + "Hi"}, 0.0, 5.0, {{0.0, 5.0, " Hi"}}},
      {"unclosed tail ends with the window",
       {"<|0.00|>", sp + "a", "<|2.00|>", "<|2.00|>", sp + "b"}, 0.0, 4.2, {{0.0, 2.0, " a"}, {2.0, 4.2, " b"}}},
      {"stamp past the audio is clamped", {"<|0.00|>", sp + "x", "<|29.98|>"}, 0.0, 10.0, {{0.0, 10.0, " x"}}},
      {"blank text dropped", {"<|0.00|>", sp, "<|1.00|>", "<|nospeech|>"}, 0.0, 5.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = whisper_token_segments(c.tokens, c.offset, c.end);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].start, c.want[i].start, 1e-9);
      EXPECT_NEAR(got[i].end, c.want[i].end, 1e-9);
      EXPECT_EQ(got[i].text, c.want[i].text);
    }
  }
}

}  // namespace
}  // namespace voxmill
