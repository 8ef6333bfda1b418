// Pure pieces of the CTranslate2 Whisper backend: the log-mel features the
// model takes (CTranslate2 takes features, not samples), and the reading of
// a decoded window's tokens back into timed text.
//
//   auto filters = whisper_mel_filters(80);
//   auto mel = whisper_log_mel(window, 80);   // 80 x 3000, row-major
//   auto segs = whisper_token_segments(tokens, 30.0, 60.0);
//
// All functions are pure and thread-safe.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace voxmill {

inline constexpr int WHISPER_SAMPLE_RATE = 16000;
inline constexpr int WHISPER_N_FFT = 400;            // 25 ms
inline constexpr int WHISPER_HOP = 160;              // 10 ms
inline constexpr int WHISPER_WINDOW_SAMPLES = 480000;  // 30 s
inline constexpr int WHISPER_WINDOW_FRAMES = 3000;

// Slaney-style triangular mel filters over the 201 bins of a 400-point FFT
// at 16 kHz, area-normalised: n_mels rows of 201, row-major.
std::vector<float> whisper_mel_filters(int n_mels);

// Log-mel of `samples` (16 kHz mono) padded with zeros or cut to 30 s:
// n_mels rows of 3000 frames, row-major, scaled as the model was trained
// (log10, floor at max - 8, then (x + 4) / 4). n_mels: 80 or 128.
std::vector<float> whisper_log_mel(std::span<const float> samples, int n_mels);

// Byte-level BPE token text ("Ġhello") back to UTF-8 ("\x20hello").
// Characters outside the byte alphabet are kept as they are.
std::string whisper_bpe_to_text(const std::string& token);

struct WhisperTokenSegment {
  double start = 0.0;  // seconds, offset included
  double end = 0.0;
  std::string text;
};

// Splits one window's decoded tokens at the timestamp tokens ("<|1.24|>").
// Special tokens other than timestamps are dropped. Text after the last
// timestamp ends at `window_end`. Text with no timestamps at all becomes one
// segment over the window. Segments with only white space are dropped.
std::vector<WhisperTokenSegment> whisper_token_segments(const std::vector<std::string>& tokens,
                                                        double offset, double window_end);

}  // namespace voxmill
