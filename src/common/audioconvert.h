// Sample conversions shared by the capture sources, the capture-program
// bridge and the segmenter: mixing, scaling, the two block resamplers, and
// 16-bit PCM bytes to and from floats.
//
//   auto mono = sonara::mix_to_mono_int16(block.data(), frames, 2);
//   auto at16k = sonara::PolyphaseResampler(1, 3).process(mono.data(), mono.size());
//   std::string chunk = sonara::samples_to_chunk(at16k);
//
// Each call converts one block on its own and carries no state between
// blocks. Stateless; callable from any thread (a PolyphaseResampler is
// read-only once built).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonara {

// A real value to a 16-bit sample: clipped to -32768..32767, truncated toward
// zero; NaN gives 0.
int16_t to_int16_clipped(double value);

// Each frame of `channels` interleaved samples becomes the mean of its samples
// (in double, truncated toward zero).
std::vector<int16_t> mix_to_mono_int16(const int16_t* samples, size_t frames, int channels);

// The float mean of each frame (one channel taken as is) × 32767, clipped and
// truncated; NaN gives 0.
std::vector<int16_t> mix_scale_float_block(const float* samples, size_t frames, int channels);

// Polyphase resampling by up/down with a Kaiser-windowed sinc low-pass
// (beta 5, half length 10·max(up, down) taps of the upsampled rate, unity
// passband gain), zero phase. One block on its own, no state carried:
// ceil(n·up/down) samples out for n in, clipped to the 16-bit range.
class PolyphaseResampler {
 public:
  PolyphaseResampler(int up, int down);  // both > 0 (reduced by their divisor); throws ValueError
  std::vector<int16_t> process(const int16_t* samples, size_t n) const;
  int up() const { return up_; }
  int down() const { return down_; }

 private:
  int up_;
  int down_;
  int half_len_;
  std::vector<double> taps_;  // 2·half_len_+1 taps, gain `up_` at DC
};

std::vector<int16_t> resample_poly(const std::vector<int16_t>& samples, int up, int down);

// Linear resampling of one block from `from_rate` to `to_rate`: L =
// floor(n·to/from) samples, sample k taken at input position k·n/L (past the
// last input sample: the last sample). Throws ValueError when L is 0.
std::vector<int16_t> resample_linear(const std::vector<int16_t>& samples, int to_rate, int from_rate);

// The bytes of 16-bit samples in machine order (little-endian on every
// platform we build for).
std::string samples_to_chunk(const std::vector<int16_t>& samples);

// float32 samples (machine byte order) as signed 16-bit little-endian
// samples: x * 32768 in single precision, clipped, truncated toward zero; NaN
// gives 0. Bytes past the last whole sample (at most 3) are dropped.
std::string convert_float32_block(std::string_view bytes);

// 16-bit little-endian samples as floats / 32768. An odd byte count is
// refused with ValueError before `out` is touched; `out` is resized, so a
// reused vector does not allocate.
std::vector<float> pcm16_to_float(std::string_view bytes);
void pcm16_to_float(std::string_view bytes, std::vector<float>& out);

// Floats × 32768 as 16-bit little-endian samples, clipped and truncated.
std::string float_to_pcm16(std::span<const float> samples);

}  // namespace sonara
