// Sample conversions: clipping, mixing, the resamplers and PCM bytes.
#include "common/audioconvert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/errors.h"

namespace sonara {
namespace {

// Covers samples from `from` up to but not including `to`, so `to` must be the larger or the mean
// divides by zero. The sum is kept in double because squares of 16-bit samples soon outgrow an
// int.
double rms(const std::vector<int16_t>& s, size_t from, size_t to) {
  double acc = 0;
  for (size_t i = from; i < to; ++i) acc += static_cast<double>(s[i]) * s[i];
  return std::sqrt(acc / static_cast<double>(to - from));
}

// `amplitude` must stay within the 16-bit range: the cast does not clip, and converting a double
// that does not fit is undefined.
std::vector<int16_t> sine(double freq, double rate, size_t n, double amplitude) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * freq * i / rate));
  return out;
}

// Gives the raw bytes in the host's byte order. The empty case skips memcpy because an empty
// vector's data() may be null.
std::string floats(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Joins byte pairs low byte first whatever the host's order, so bytes 00 C0 give 0xC000, which is
// -16384. The unsigned char casts stop a low byte of 0x80 or more from sign-extending over the
// high byte. An odd last byte is ignored.
std::vector<int16_t> samples16(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8)));
  }
  return out;
}

// Truncation is toward zero, so -1.9 gives -1 and not -2. NaN, the infinities and 1e300 are here
// because a plain cast of them to an integer is undefined; they have to be caught before it.
TEST(AudioConvert, ToInt16ClipsTruncatesAndMapsNanToZero) {
  struct Case {
    double in;
    int16_t want;
  } cases[] = {{0.0, 0},          {1.9, 1},          {-1.9, -1},           {32766.7, 32766},
               {32767.0, 32767},  {40000.0, 32767},  {-32768.0, -32768},   {-40000.0, -32768},
               {1e300, 32767},    {-1e300, -32768},  {std::numeric_limits<double>::quiet_NaN(), 0},
               {std::numeric_limits<double>::infinity(), 32767}, {-std::numeric_limits<double>::infinity(), -32768}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_int16_clipped(c.in), c.want);
  }
}

// The mean also truncates toward zero: -1 and -2 sum to -3 and give -1, while 31 over six channels
// gives 5. The full-scale stereo frames sum to 65534 and -65536, so the sum needs more than 16
// bits.
TEST(AudioConvert, MixToMonoAveragesEachFrame) {
  struct Case {
    const char* name;
    int channels;
    std::vector<int16_t> in;
    std::vector<int16_t> want;
  } cases[] = {
      {"stereo", 2, {1, 2, -1, -2, 32767, 32767, -32768, -32768}, {1, -1, 32767, -32768}},
      {"six channels", 6, {6, 6, 6, 6, 6, 1, -1, -1, -1, -1, -1, -1}, {5, -1}},
      {"mono passes", 1, {5, -7, 9}, {5, -7, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument counts frames, not samples, hence the division by the channel count.
    EXPECT_EQ(mix_to_mono_int16(c.in.data(), c.in.size() / c.channels, c.channels), c.want);
  }
}

// With a scale of 32767, -1.0 gives -32767, and -32768 is reached only by clipping, as for -1.5.
// 0.5 becomes 16383.5 and is cut to 16383. In stereo, one NaN channel silences its whole frame,
// even beside a valid 1.0.
TEST(AudioConvert, MixScaleFloatBy32767By32767ClipAndTruncate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> mono = {1.0f, -1.0f, 0.5f, 1.5f, -1.5f, 0.0f, nan};
  EXPECT_EQ(mix_scale_float_block(mono.data(), mono.size(), 1),
            (std::vector<int16_t>{32767, -32767, 16383, 32767, -32768, 0, 0}));
  std::vector<float> stereo = {1.0f, 0.0f, -1.0f, -1.0f, 0.25f, 0.75f, nan, 1.0f};
  EXPECT_EQ(mix_scale_float_block(stereo.data(), 4, 2), (std::vector<int16_t>{16383, -32767, 16383, 0}));
}

TEST(AudioConvert, ResampledLengthsPerDeviceBlock) {
  struct Case {
    int device_rate;
    int up, down;
    // Output samples for a 512-sample block: the polyphase length rounds up and the linear one
    // rounds down. At 44100 Hz, 512 * 160 / 441 is 185.76, giving 186 and 185; at 32000 Hz the
    // ratio is exact and both give 256.
    size_t poly, linear;
  } cases[] = {{48000, 1, 3, 171, 170}, {44100, 160, 441, 186, 185}, {96000, 1, 6, 86, 85}, {32000, 1, 2, 256, 256}};
  std::vector<int16_t> block(512, 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_rate);
    PolyphaseResampler rs(16000, c.device_rate);  // reduced by their common divisor
    EXPECT_EQ(rs.up(), c.up);
    EXPECT_EQ(rs.down(), c.down);
    EXPECT_EQ(rs.process(block.data(), block.size()).size(), c.poly);
    EXPECT_EQ(resample_linear(block, 16000, c.device_rate).size(), c.linear);
  }
}

TEST(AudioConvert, PolyphaseKeepsTheLevelAndRemovesWhatCannotBeRepresented) {
  for (int device_rate : {48000, 44100}) {
    SCOPED_TRACE(device_rate);
    PolyphaseResampler rs(16000, device_rate);
    // A 1 kHz tone keeps its level away from the block edges.
    auto in = sine(1000.0, device_rate, 4800, 10000.0);
    auto out = rs.process(in.data(), in.size());
    // A sine's RMS is its amplitude over the square root of 2, here about 7071, so the tolerance
    // of 150 is about 2%.
    EXPECT_NEAR(rms(out, 100, out.size() - 100), 10000.0 / std::sqrt(2.0), 150.0);
    // A 10 kHz tone lies above the new Nyquist frequency (8 kHz): it is filtered out.
    auto high = sine(10000.0, device_rate, 4800, 10000.0);
    auto gone = rs.process(high.data(), high.size());
    // Without the filter this tone would fold down to 16 - 10 = 6 kHz at full level. The limit of
    // 100 against about 7071 asks for roughly 37 dB of attenuation.
    EXPECT_LT(rms(gone, 100, gone.size() - 100), 100.0);
  }
}

TEST(AudioConvert, PolyphaseOvershootIsClippedNotWrapped) {
  // A full-scale square wave (48 samples high, 48 low at 48 kHz) makes the
  // low-pass ring past the 16-bit range next to each edge.
  std::vector<int16_t> square(1536);
  auto high = [](size_t pos) { return (pos / 48) % 2 == 0; };
  for (size_t i = 0; i < square.size(); ++i) square[i] = high(i) ? 32767 : -32768;
  auto out = resample_poly(square, 1, 3);
  ASSERT_EQ(out.size(), 512u);
  int clipped = 0;
  for (size_t j = 0; j < out.size(); ++j) {
    // Output j is compared with input 3 * j, which holds only if the resampler makes up for its
    // filter's delay.
    size_t pos = 3 * j;
    // Distance to the nearest edge. Both `pos` and 48 are multiples of 3, so the skip below drops
    // just the samples exactly on an edge: 48 gives 0 and is skipped, 45 and 51 give 3 and are
    // checked.
    size_t from_edge = std::min(pos % 48, 48 - pos % 48);
    if (from_edge < 3) continue;  // at an edge the level passes through zero
    // A wrapped overshoot would flip the sign of a sample next to an edge.
    if (high(pos)) {
      EXPECT_GT(out[j], 20000) << j;
    } else {
      EXPECT_LT(out[j], -20000) << j;
    }
    clipped += out[j] == 32767 || out[j] == -32768;
  }
  EXPECT_GT(clipped, 0);  // the overshoot was there, and was clipped
}

// The target rate comes before the source rate. Going from 48000 to 16000 steps 3 inputs at a time
// and reads positions 0 and 3. Doubling the rate steps by 0.5, and the last position, 2.5, lies
// past the end and repeats the final 20. Two samples at a third of the rate leave less than one
// output, which throws.
TEST(AudioConvert, LinearInterpolatesAndRefusesAnEmptyResult) {
  EXPECT_EQ(resample_linear({0, 30, 60, 90, 120, 150}, 16000, 48000), (std::vector<int16_t>{0, 90}));
  EXPECT_EQ(resample_linear({0, 10, 20}, 32000, 16000), (std::vector<int16_t>{0, 5, 10, 15, 20, 20}));
  EXPECT_THROW(resample_linear({1, 2}, 16000, 48000), ValueError);
}

TEST(ConvertFloat32Block, FollowsTheConversionTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int16_t want;
  } cases[] = {{1.0f, 32767},     {-1.0f, -32768}, {0.5f, 16384},  {-0.5f, -16384}, {0.1f, 3276},
               {-0.1f, -3276},    {-0.00001f, 0},  {2.0f, 32767},  {-3.0f, -32768}, {0.0f, 0},
               {nan, 0},          {-nan, 0},       {inf, 32767},   {-inf, -32768},  {32767.0f / 32768.0f, 32767},
               {-0.99999f, -32767}};
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.in);
  std::string out = convert_float32_block(floats(in));
  // Fatal on a mismatch, because the loop below indexes `got` by the input's length.
  ASSERT_EQ(out.size(), in.size() * 2);
  auto got = samples16(out);
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(cases[i].in);
    EXPECT_EQ(got[i], cases[i].want);
  }
  // Little-endian on the wire: 16384 = 0x4000, -16384 = 0xC000.
  EXPECT_EQ(out.substr(4, 4), std::string("\x00\x40\x00\xC0", 4));
}

// Four input bytes make two output bytes, and a partial float is dropped without an error: 2047
// bytes hold 511 whole floats and give 1022 bytes.
TEST(ConvertFloat32Block, DropsBytesPastTheLastWholeSample) {
  struct Case {
    size_t bytes;
    size_t want;
  } cases[] = {{0, 0}, {3, 0}, {4, 2}, {6, 2}, {7, 2}, {2048, 1024}, {2047, 1022}};
  std::string src = floats(std::vector<float>(512, 0.5f));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string out = convert_float32_block(std::string_view(src).substr(0, c.bytes));
    EXPECT_EQ(out.size(), c.want);
    for (int16_t s : samples16(out)) EXPECT_EQ(s, 16384);
  }
}

TEST(AudioConvert, Pcm16BytesAndFloats) {
  const std::string bytes = samples_to_chunk({0, 16384, -32768, 32767, -1});
  EXPECT_EQ(pcm16_to_float(bytes), (std::vector<float>{0.0f, 0.5f, -1.0f, 32767 / 32768.0f, -1 / 32768.0f}));
  // A 16-bit value divided by 32768 fits a float's 24-bit significand exactly, so scaling back
  // loses nothing.
  EXPECT_EQ(float_to_pcm16(pcm16_to_float(bytes)), bytes);  // exact both ways
  // Out of range is clipped, not wrapped.
  EXPECT_EQ(samples16(float_to_pcm16(std::vector<float>{1.0f, -2.0f, 1.5f})),
            (std::vector<int16_t>{32767, -32768, 32767}));
  std::vector<float> reused(100, 9.0f);
  // Three bytes are not whole 16-bit samples. The length has to be checked before the output
  // vector is resized or written.
  EXPECT_THROW(pcm16_to_float(std::string(3, '\0'), reused), ValueError);
  EXPECT_EQ(reused.size(), 100u);  // untouched by the refusal
  // Four bytes are two samples, so the vector must shrink from 100 elements to 2, with none of the
  // old 9.0 values left behind.
  pcm16_to_float(bytes.substr(0, 4), reused);
  EXPECT_EQ(reused, (std::vector<float>{0.0f, 0.5f}));
}

}  // namespace
}  // namespace sonara
