// Real speech for the detector tests: espeak-ng phrases separated by silences
// of known length, joined with sox, with the spoken part of each phrase found
// from its loudness. Header-only; used by the speech library's and the
// engine's model tests.
#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/speech.h"

namespace voxmill::testing {

struct SpeechScene {
  std::filesystem::path wav;
  std::vector<int16_t> samples;  // 16 kHz mono
  // Spoken part of each phrase, seconds from the start of the scene.
  std::vector<std::pair<double, double>> phrases;
  double seconds() const { return static_cast<double>(samples.size()) / 16000.0; }
};

// First and last 10 ms window louder than about -40 dBFS, in seconds.
inline std::pair<double, double> loud_bounds(const std::vector<int16_t>& s) {
  const size_t win = 160;
  double first = -1, last = -1;
  for (size_t i = 0; i + win <= s.size(); i += win) {
    if (sonara::testing::rms16(s.data() + i, win) > 300.0) {
      if (first < 0) first = static_cast<double>(i) / 16000.0;
      last = static_cast<double>(i + win) / 16000.0;
    }
  }
  return {first, last};
}

// gap | phrase | gap | phrase | ... | gap, at 16 kHz mono 16-bit. With
// noise_amplitude > 0 the gaps hold white noise of that peak instead of silence.
inline SpeechScene make_speech_scene(const std::filesystem::path& dir, const std::string& name,
                                     const std::vector<std::string>& texts, double gap_seconds,
                                     double noise_amplitude = 0.0) {
  namespace st = sonara::testing;
  SpeechScene scene;
  const auto gap = dir / (name + "_gap.wav");
  st::make_silence_wav(gap, gap_seconds, 16000, 1, noise_amplitude);
  const size_t gap_samples = st::read_wav16(gap).samples.size();
  std::vector<std::filesystem::path> parts{gap};
  size_t offset = gap_samples;
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto p = dir / (name + "_phrase" + std::to_string(i) + ".wav");
    st::make_speech_wav(p, texts[i]);
    const auto s = st::read_wav16(p).samples;
    const auto [a, b] = loud_bounds(s);
    scene.phrases.push_back({static_cast<double>(offset) / 16000.0 + a, static_cast<double>(offset) / 16000.0 + b});
    offset += s.size() + gap_samples;
    parts.push_back(p);
    parts.push_back(gap);
  }
  scene.wav = dir / (name + ".wav");
  st::concat_wavs(parts, scene.wav);
  scene.samples = st::read_wav16(scene.wav).samples;
  return scene;
}

}  // namespace voxmill::testing
