/*
 * Converts audio between sample formats, channel counts and rates, with 16-bit mono as the common
 * result. Float results that could leave the 16-bit range go through to_int16_clipped, so rounding
 * and saturation are the same across the conversions. Rates change either through a windowed-sinc
 * polyphase filter, whose taps are built once in the constructor and reused by process(), or
 * through plain linear interpolation. Both treat each block on its own and carry no samples over
 * to the next.
 */
#include "common/audioconvert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/errors.h"
#include "common/textform.h"

namespace sonara {

// NaN is tested first because it fails both range comparisons, and casting it to an integer is
// undefined. The bounds then keep the cast in range: 40000.0 gives 32767, -1.9 gives -1.
int16_t to_int16_clipped(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 32767.0) return 32767;
  if (value <= -32768.0) return -32768;
  return static_cast<int16_t>(value);  // truncation toward zero
}

std::vector<int16_t> mix_to_mono_int16(const int16_t* samples, size_t frames, int channels) {
  std::vector<int16_t> out(frames);
  if (channels <= 1) {
    std::copy(samples, samples + frames, out.begin());
    return out;
  }
  for (size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    const int16_t* frame = samples + f * static_cast<size_t>(channels);
    for (int c = 0; c < channels; ++c) sum += frame[c];
    out[f] = static_cast<int16_t>(sum / channels);  // a mean of int16 values stays in range
  }
  return out;
}

// Averages before scaling and clipping, so channels that cancel out are not clipped separately.
// Full scale is 32767 here: 1.0 gives 32767 and -1.0 gives -32767.
std::vector<int16_t> mix_scale_float_block(const float* samples, size_t frames, int channels) {
  std::vector<int16_t> out(frames);
  if (channels <= 1) {
    for (size_t f = 0; f < frames; ++f) out[f] = to_int16_clipped(samples[f] * 32767.0f);
    return out;
  }
  for (size_t f = 0; f < frames; ++f) {
    const float* frame = samples + f * static_cast<size_t>(channels);
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) sum += frame[c];
    float mean = sum / static_cast<float>(channels);
    out[f] = to_int16_clipped(mean * 32767.0f);
  }
  return out;
}

namespace {

// Window weight of tap i: r runs from -1 to 1 across the taps, and the weight peaks at 1 in the
// middle. The max() keeps rounding from putting a negative number under the root; n == 1 would
// divide by zero.
double kaiser(int i, int n, double beta) {
  if (n == 1) return 1.0;
  double r = 2.0 * i / (n - 1) - 1.0;
  return std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / std::cyl_bessel_i(0.0, beta);
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  return std::sin(M_PI * x) / (M_PI * x);
}

}  // namespace

// Reduces the ratio first, as the filter length follows the larger factor. For up 16000 and down
// 48000 this leaves 1 and 3, so half_len_ is 30, there are 61 taps and the cutoff is 1/3.
PolyphaseResampler::PolyphaseResampler(int up, int down) {
  if (up <= 0 || down <= 0) {
    throw ValueError(sformat("重采样因子必须为正整数: up=%s, down=%s", up, down));
  }
  int g = std::gcd(up, down);
  up_ = up / g;
  down_ = down / g;
  int max_rate = std::max(up_, down_);
  half_len_ = 10 * max_rate;
  int n = 2 * half_len_ + 1;
  double cutoff = 1.0 / max_rate;  // of the upsampled Nyquist frequency
  taps_.resize(n);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    double t = i - half_len_;
    taps_[i] = cutoff * sinc(cutoff * t) * kaiser(i, n, 5.0);
    sum += taps_[i];
  }
  // Unity gain at DC after the zero insertion, which divides the level by up.
  for (double& h : taps_) h = h / sum * up_;
}

std::vector<int16_t> PolyphaseResampler::process(const int16_t* x, size_t n) const {
  if (n == 0) return {};
  const long long up = up_;
  const long long down = down_;
  const long long n_up = static_cast<long long>(n) * up;  // length of the zero-stuffed signal
  // Rounds up: 512 samples at 1:3 give 171 outputs.
  const size_t n_out = static_cast<size_t>((n_up + down - 1) / down);
  const long long taps = static_cast<long long>(taps_.size());
  std::vector<int16_t> out(n_out);
  for (size_t j = 0; j < n_out; ++j) {
    // Output j sits at position t of the upsampled signal; the filter is centred on it.
    const long long t = static_cast<long long>(j) * down + half_len_;
    // Only taps k with (t - k) a multiple of up meet a real sample x[(t - k) / up].
    long long k = t % up;
    // The sample index must stay below n: t - k < n_up.
    if (t - k >= n_up) k += ((t - k - n_up) / up + 1) * up;
    // Starts at the newest usable sample and walks back in time, stopping before the block's
    // start; positions outside the block count as silence. With n = 4, up 1, down 3 and j = 0, t
    // is 30, k moves from 0 to 27, and the first sample used is x[3].
    double acc = 0.0;
    for (; k < taps; k += up) {
      long long m = t - k;
      if (m < 0) break;
      acc += taps_[static_cast<size_t>(k)] * x[m / up];
    }
    out[j] = to_int16_clipped(acc);
  }
  return out;
}

std::vector<int16_t> resample_poly(const std::vector<int16_t>& samples, int up, int down) {
  return PolyphaseResampler(up, down).process(samples.data(), samples.size());
}

// The target rate comes before the source rate. The length rounds down, so 512 samples from 48000
// to 16000 Hz give 170; a length of zero, as for an empty block, throws.
std::vector<int16_t> resample_linear(const std::vector<int16_t>& x, int to_rate, int from_rate) {
  const size_t n = x.size();
  const size_t L = from_rate > 0 ? static_cast<size_t>(static_cast<long long>(n) * to_rate / from_rate) : 0;
  if (L == 0) {
    throw ValueError(sformat("音频块太短，无法重采样: %s 个采样, %sHz -> %sHz", n, from_rate, to_rate));
  }
  std::vector<int16_t> out(L);
  // Taken from the two lengths rather than the rates, so the rounded-down output still spans the
  // whole block.
  const double step = static_cast<double>(n) / static_cast<double>(L);
  for (size_t k = 0; k < L; ++k) {
    double pos = static_cast<double>(k) * step;
    size_t i = static_cast<size_t>(pos);
    // Past the last pair there is nothing to interpolate towards, so the last sample is held: 0,
    // 100 at double rate becomes 0, 50, 100, 100.
    if (i + 1 >= n) {
      out[k] = x[n - 1];
    } else {
      double v = x[i] + (static_cast<double>(x[i + 1]) - x[i]) * (pos - static_cast<double>(i));
      out[k] = to_int16_clipped(v);
    }
  }
  return out;
}

// Copies in the host's byte order. The guard avoids handing memcpy a null pointer for an empty
// vector.
std::string samples_to_chunk(const std::vector<int16_t>& samples) {
  std::string chunk(samples.size() * sizeof(int16_t), '\0');
  if (!samples.empty()) std::memcpy(chunk.data(), samples.data(), chunk.size());
  return chunk;
}

// One to three bytes left over at the end are ignored. memcpy reads each float because the byte
// view need not be aligned for one.
std::string convert_float32_block(std::string_view bytes) {
  const size_t n = bytes.size() / 4;
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    float x;
    std::memcpy(&x, bytes.data() + 4 * i, 4);
    const auto u = static_cast<uint16_t>(to_int16_clipped(x * 32768.0f));  // exact: a power of two
    out[2 * i] = static_cast<char>(u & 0xff);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

std::vector<float> pcm16_to_float(std::string_view bytes) {
  std::vector<float> out;
  pcm16_to_float(bytes, out);
  return out;
}

// The length check precedes the resize, so a throw leaves `out` untouched; reusing one vector
// across calls saves allocations.
void pcm16_to_float(std::string_view bytes, std::vector<float>& out) {
  if (bytes.size() % 2 != 0) {
    throw ValueError("音频块长度必须是偶数个字节 (16 位 PCM): " + std::to_string(bytes.size()));
  }
  out.resize(bytes.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < out.size(); ++i) {
    // Bytes are read unsigned so the low one cannot sign-extend over the high one: 00 80 joins to
    // 0x8000, which is -32768 and becomes -1.0.
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
    out[i] = static_cast<float>(v) / 32768.0f;
  }
}

// Scales by the same 32768 that pcm16_to_float divides by, so its values return exactly; 1.0,
// which it cannot produce, clips to 32767.
std::string float_to_pcm16(std::span<const float> samples) {
  std::string out(samples.size() * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<uint16_t>(to_int16_clipped(samples[i] * 32768.0f));
    out[2 * i] = static_cast<char>(v & 0xff);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace sonara
