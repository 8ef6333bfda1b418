/*
 * Prepares audio for a Whisper model and reads the model's output tokens back. On the way in,
 * whisper_log_mel pads one window of samples, takes each frame's power spectrum, weights it with
 * whisper_mel_filters and compresses the result. On the way out, whisper_token_segments lets
 * timestamp tokens cut the text and decodes the ordinary tokens through whisper_bpe_to_text. The
 * two halves share no state.
 */
#include "voxmill/engines/ct2feats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace voxmill {

namespace {

// The spectrum of real samples is symmetric, so the bins from 0 to half the frame size, both
// included, are enough.
constexpr int N_BINS = WHISPER_N_FFT / 2 + 1;

// Slaney mel scale: linear below 1 kHz, logarithmic above.
double hz_to_mel(double hz) {
  constexpr double f_sp = 200.0 / 3.0;
  constexpr double min_log_hz = 1000.0;
  constexpr double min_log_mel = min_log_hz / f_sp;
  // 1000 Hz is mel 15, and each 27 mels above that multiply the frequency by 6.4, so 6400 Hz is
  // mel 42. mel_to_hz repeats these constants and must stay its exact inverse.
  const double logstep = std::log(6.4) / 27.0;
  if (hz < min_log_hz) return hz / f_sp;
  return min_log_mel + std::log(hz / min_log_hz) / logstep;
}

double mel_to_hz(double mel) {
  constexpr double f_sp = 200.0 / 3.0;
  constexpr double min_log_hz = 1000.0;
  constexpr double min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  if (mel < min_log_mel) return mel * f_sp;
  return min_log_hz * std::exp(logstep * (mel - min_log_mel));
}

// Inverse of GPT-2's byte-to-character table: printable Latin-1 bytes map to
// themselves, the rest to U+0100 onwards in byte order.
std::array<int, 512> char_to_byte_table() {
  // Indexed by code point, with -1 for a character that stands for no byte. U+0120 is entry 288
  // and yields 0x20, the blank.
  std::array<int, 512> table{};
  table.fill(-1);
  auto printable = [](int b) { return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); };
  int next = 0;
  for (int b = 0; b < 256; ++b) {
    if (printable(b)) {
      table[b] = b;
    } else {
      table[256 + next++] = b;
    }
  }
  return table;
}

bool parse_timestamp(const std::string& tok, double& seconds) {
  // Five characters leave at least one between the brackets. "<|1.50|>" gives 1.5, while "<|en|>"
  // fails the digit test.
  if (tok.size() < 5 || tok.compare(0, 2, "<|") != 0 || tok.compare(tok.size() - 2, 2, "|>") != 0) return false;
  const std::string body = tok.substr(2, tok.size() - 4);
  if (body.empty() || body.find_first_not_of("0123456789.") != std::string::npos) return false;
  seconds = std::strtod(body.c_str(), nullptr);
  return true;
}

bool is_special(const std::string& tok) {
  return tok.size() >= 4 && tok.compare(0, 2, "<|") == 0 && tok.compare(tok.size() - 2, 2, "|>") == 0;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

std::vector<float> whisper_mel_filters(int n_mels) {
  std::vector<double> fft_hz(N_BINS);
  for (int i = 0; i < N_BINS; ++i) fft_hz[i] = i * (WHISPER_SAMPLE_RATE / 2.0) / (N_BINS - 1);
  const double mel_max = hz_to_mel(WHISPER_SAMPLE_RATE / 2.0);
  // Each triangle needs three edges and shares two with its neighbour, so n_mels filters take
  // n_mels + 2 points, evenly spaced in mel.
  std::vector<double> pts(n_mels + 2);
  for (int i = 0; i < n_mels + 2; ++i) pts[i] = mel_to_hz(mel_max * i / (n_mels + 1));

  std::vector<float> w(static_cast<size_t>(n_mels) * N_BINS, 0.0f);
  for (int m = 0; m < n_mels; ++m) {
    const double lo = pts[m], mid = pts[m + 1], hi = pts[m + 2];
    // Gives each triangle an area of one in Hz, so the wider high bands do not weigh more.
    const double enorm = 2.0 / (hi - lo);
    for (int k = 0; k < N_BINS; ++k) {
      const double up = (fft_hz[k] - lo) / (mid - lo);
      const double down = (hi - fft_hz[k]) / (hi - mid);
      // Outside the triangle one of the slopes is negative, and the clamp turns it into zero.
      w[static_cast<size_t>(m) * N_BINS + k] = static_cast<float>(std::max(0.0, std::min(up, down)) * enorm);
    }
  }
  return w;
}

std::vector<float> whisper_log_mel(std::span<const float> samples, int n_mels) {
  constexpr int pad = WHISPER_N_FFT / 2;
  // 30 s of audio, zero-padded, then reflected by half a frame at each end
  // so frame t is centred on sample t * hop.
  std::vector<float> x(WHISPER_WINDOW_SAMPLES + 2 * pad, 0.0f);
  // Longer audio is cut to the window; shorter audio leaves zeros behind it.
  const size_t n = std::min<size_t>(samples.size(), WHISPER_WINDOW_SAMPLES);
  std::copy_n(samples.begin(), n, x.begin() + pad);
  for (int i = 0; i < pad; ++i) {
    // The mirror leaves out the edge sample itself: for i = 0, x[pad - 1] takes x[pad + 1].
    x[pad - 1 - i] = x[pad + 1 + i];
    x[pad + WHISPER_WINDOW_SAMPLES + i] = x[pad + WHISPER_WINDOW_SAMPLES - 2 - i];
  }

  std::vector<double> hann(WHISPER_N_FFT), cos_t(WHISPER_N_FFT), sin_t(WHISPER_N_FFT);
  for (int i = 0; i < WHISPER_N_FFT; ++i) {
    hann[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / WHISPER_N_FFT);  // periodic
    cos_t[i] = std::cos(2.0 * std::numbers::pi * i / WHISPER_N_FFT);
    sin_t[i] = std::sin(2.0 * std::numbers::pi * i / WHISPER_N_FFT);
  }
  const std::vector<float> filters = whisper_mel_filters(n_mels);

  std::vector<float> mel(static_cast<size_t>(n_mels) * WHISPER_WINDOW_FRAMES);
  std::vector<double> frame(WHISPER_N_FFT), power(N_BINS);
  for (int t = 0; t < WHISPER_WINDOW_FRAMES; ++t) {
    const float* src = x.data() + static_cast<size_t>(t) * WHISPER_HOP;
    // An all-zero frame has an all-zero spectrum, so the costly loop can be skipped for padding.
    bool silent = true;
    for (int i = 0; i < WHISPER_N_FFT; ++i) {
      frame[i] = src[i] * hann[i];
      silent = silent && frame[i] == 0.0;
    }
    if (silent) {
      std::fill(power.begin(), power.end(), 0.0);
    } else {
      for (int k = 0; k < N_BINS; ++k) {
        double re = 0.0, im = 0.0;
        int idx = 0;
        for (int i = 0; i < WHISPER_N_FFT; ++i) {
          re += frame[i] * cos_t[idx];
          im -= frame[i] * sin_t[idx];
          // `idx` is k * i modulo the frame size. As k is at most half of that size, one
          // subtraction is enough to wrap it.
          idx += k;
          if (idx >= WHISPER_N_FFT) idx -= WHISPER_N_FFT;
        }
        power[k] = re * re + im * im;
      }
    }
    for (int m = 0; m < n_mels; ++m) {
      const float* row = filters.data() + static_cast<size_t>(m) * N_BINS;
      double acc = 0.0;
      for (int k = 0; k < N_BINS; ++k) acc += row[k] * power[k];
      // The floor keeps the logarithm finite: silence becomes -10.
      mel[static_cast<size_t>(m) * WHISPER_WINDOW_FRAMES + t] = static_cast<float>(std::log10(std::max(acc, 1e-10)));
    }
  }
  // The maximum spans the whole window, so this must wait for the last frame. With a top of 2,
  // values below -6 are raised to -6, and the range becomes -0.5 to 1.5. Complete silence gives
  // -1.5 throughout.
  const float top = *std::max_element(mel.begin(), mel.end());
  for (float& v : mel) v = (std::max(v, top - 8.0f) + 4.0f) / 4.0f;
  return mel;
}

std::string whisper_bpe_to_text(const std::string& token) {
  static const std::array<int, 512> table = char_to_byte_table();
  std::string out;
  for (size_t i = 0; i < token.size();) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    int cp = -1, len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < token.size()) {
      cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(token[i + 1]) & 0x3F);
      len = 2;
    }
    // "Ġ" is C4 A0, code point 288, and becomes a blank. A character outside the table is copied
    // byte by byte, unchanged.
    if (cp >= 0 && cp < 512 && table[cp] >= 0) {
      out.push_back(static_cast<char>(table[cp]));
      i += len;
    } else {
      out.push_back(token[i]);
      ++i;
    }
  }
  return out;
}

std::vector<WhisperTokenSegment> whisper_token_segments(const std::vector<std::string>& tokens, double offset,
                                                        double window_end) {
  std::vector<WhisperTokenSegment> out;
  std::string text;
  double start = offset;
  // Each timestamp closes the text before it and opens the next; the model
  // writes the pair "<|end|><|start|>" between segments, which this reads the
  // same way.
  for (const auto& tok : tokens) {
    double s = 0.0;
    if (parse_timestamp(tok, s)) {
      // With offset 30 and window_end 45, the tokens "<|0.00|>", " hi", "<|2.00|>", " yo" give "
      // hi" from 30 to 32 and " yo" from 32 to 45. The max below keeps a timestamp that runs
      // backwards from giving a negative length.
      const double at = std::min(offset + s, window_end);
      if (!blank(text)) out.push_back({start, std::max(start, at), text});
      text.clear();
      start = at;
      continue;
    }
    // Must follow the timestamp test, as timestamps wear the same brackets and would be dropped
    // here.
    if (is_special(tok)) continue;
    // Bytes are appended as they come, so a character split over two tokens is whole again in the
    // joined text.
    text += whisper_bpe_to_text(tok);
  }
  // Text without a closing timestamp runs to the end of the window.
  if (!blank(text)) out.push_back({start, std::max(start, window_end), text});
  return out;
}

}  // namespace voxmill
