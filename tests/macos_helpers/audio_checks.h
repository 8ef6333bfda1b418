// Speech checks shared by the capture-program tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace sonara::testing {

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

}  // namespace sonara::testing
