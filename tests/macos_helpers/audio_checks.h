// Helpers shared by the tests of the capture program and of the engine's
// system-audio source: 16-bit sample decoding, speech checks, deadline waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sonara::testing {

// Signed 16-bit little-endian samples of a chunk.
inline std::vector<int16_t> samples16(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    auto lo = static_cast<uint8_t>(bytes[2 * i]);
    auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return out;
}

// Polls `done` until it holds or `limit` has passed; its last answer.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Root mean square of each 512-sample window of 16-bit samples.
inline std::vector<double> window_rms(const std::vector<int16_t>& s) {
  std::vector<double> out;
  for (size_t i = 0; i + 512 <= s.size(); i += 512) {
    double sum = 0;
    for (size_t j = i; j < i + 512; ++j) sum += static_cast<double>(s[j]) * s[j];
    out.push_back(std::sqrt(sum / 512));
  }
  return out;
}

// Seconds at 16 kHz from the first to the last window louder than a tenth of
// the loudest one: the length of the spoken phrase, whatever silence surrounds it.
inline double speech_span_s(const std::vector<double>& rms) {
  if (rms.empty()) return 0;
  double peak = *std::max_element(rms.begin(), rms.end());
  size_t first = rms.size(), last = 0;
  for (size_t i = 0; i < rms.size(); ++i) {
    if (rms[i] > peak / 10) {
      first = std::min(first, i);
      last = i;
    }
  }
  return first > last ? 0 : static_cast<double>(last - first + 1) * 512 / 16000;
}

// The captured phrase is the played one: speech energy at the level it was
// played, lasting as long at 16 kHz mono as it was spoken (another rate or
// interleaved channels would stretch or squeeze it).
inline void expect_same_speech(const std::vector<double>& source_rms, const std::vector<double>& captured_rms) {
  ASSERT_FALSE(source_rms.empty());
  ASSERT_FALSE(captured_rms.empty());
  double source_peak = *std::max_element(source_rms.begin(), source_rms.end());
  double captured_peak = *std::max_element(captured_rms.begin(), captured_rms.end());
  EXPECT_GT(captured_peak, 0.5 * source_peak);
  EXPECT_LT(captured_peak, 2.0 * source_peak);
  double want = speech_span_s(source_rms);
  EXPECT_NEAR(speech_span_s(captured_rms), want, 0.15 * want);
}

}  // namespace sonara::testing
