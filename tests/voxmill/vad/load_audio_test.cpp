// Audio loading: sample formats, channel mixing, resampling and refusals.
#include "voxmill/vad/load_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/errors.h"
#include "support/speech.h"
#include "support/testutil.h"

namespace voxmill {
namespace {

namespace st = sonara::testing;

// A minimal PCM/float WAV with the given sample bytes.
std::string wav_bytes(int tag, int channels, int rate, int bits, const std::string& data, bool extensible = false) {
  // Low byte first, as RIFF requires: 0xFFFE becomes the bytes FE FF.
  auto u16 = [](int v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; };
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                       static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
  };
  // Bytes in one frame over all channels: 2 channels of 16 bits give 4. The byte rate in the
  // header is derived from it.
  const int block = channels * bits / 8;
  std::string fmt = u16(extensible ? 0xFFFE : tag) + u16(channels) + u32(static_cast<uint32_t>(rate)) +
                    u32(static_cast<uint32_t>(rate * block)) + u16(block) + u16(bits);
  // The plain format chunk has 16 bytes. This branch adds 24 for a total of 40: a size field of 2,
  // then the 22 bytes it announces (2 + 4 + 2 + 14). The real format tag moves in here, as the
  // leading tag is 0xFFFE.
  if (extensible) {
    // The sub-format GUID: the format tag, then the fixed KSDATAFORMAT suffix.
    fmt += u16(22) + u16(bits) + u32(0) + u16(tag) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
  }
  std::string body = "WAVE" + std::string("fmt ") + u32(static_cast<uint32_t>(fmt.size())) + fmt;
  // The declared size is 3 but the chunk takes up 4 bytes. A reader that steps by the declared
  // size alone lands on the pad byte and misses the data chunk.
  body += "LIST" + u32(3) + "abc" + std::string(1, '\0');  // an odd chunk with its pad byte
  body += "data" + u32(static_cast<uint32_t>(data.size())) + data;
  // The RIFF size counts everything after itself, which is why "WAVE" is already part of the body.
  return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

std::string le16s(std::initializer_list<int> v) {
  std::string out;
  for (int x : v) {
    // Going through int16_t to uint16_t keeps the two's complement bits and makes the shift below
    // work on an unsigned value: -32768 becomes 0x8000, stored as 00 80.
    const auto u = static_cast<uint16_t>(static_cast<int16_t>(x));
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// Copies the values in the host's byte order, which matches the WAV layout on a little-endian
// machine. Two int32_t values give 8 bytes.
template <typename T>
std::string raw(std::initializer_list<T> v) {
  std::string out(v.size() * sizeof(T), '\0');
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}

TEST(LoadAudio, SampleFormats) {
  st::TempDir dir;
  // Integer formats are divided by half their range: 16384 / 32768 is 0.5, and the 24-bit bytes 00
  // 00 40 are 4194304 / 8388608, also 0.5. 8-bit data is centred on 128 first, so 0xc0 gives 64 /
  // 128. The stereo pair 16384 and 0 averages to 8192, or 0.25. Floats keep their value even
  // beyond full scale, as 1.5 shows.
  struct Case {
    const char* name;
    std::string file;
    std::vector<float> want;
  } const cases[] = {
      {"16-bit", wav_bytes(1, 1, 16000, 16, le16s({0, 16384, -32768, 32767})),
       {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}},
      {"16-bit stereo averaged", wav_bytes(1, 2, 16000, 16, le16s({16384, 0, -16384, -16384})), {0.25f, -0.5f}},
      {"8-bit unsigned", wav_bytes(1, 1, 16000, 8, std::string{'\x80', '\xc0', '\x00'}), {0.0f, 0.5f, -1.0f}},
      {"24-bit", wav_bytes(1, 1, 16000, 24, std::string{'\x00', '\x00', '\x40', '\x00', '\x00', '\x80'}),
       {0.5f, -1.0f}},
      {"32-bit integer", wav_bytes(1, 1, 16000, 32, raw<int32_t>({1 << 30, INT32_MIN})), {0.5f, -1.0f}},
      {"32-bit float", wav_bytes(3, 1, 16000, 32, raw<float>({0.25f, -0.75f})), {0.25f, -0.75f}},
      {"64-bit float", wav_bytes(3, 1, 16000, 64, raw<double>({0.125, 1.5})), {0.125f, 1.5f}},
      {"extensible 16-bit", wav_bytes(1, 1, 16000, 16, le16s({8192}), true), {0.25f}},
      {"trailing partial frame ignored", wav_bytes(1, 1, 16000, 16, le16s({8192}) + "x"), {0.25f}},
      // G.711 codes: A-law 0xd5/0x55 are +8/-8, mu-law 0x80/0x00 are +32124/-32124.
      {"A-law", wav_bytes(6, 1, 16000, 8, std::string{'\xd5', '\x55'}), {8 / 32768.0f, -8 / 32768.0f}},
      {"mu-law", wav_bytes(7, 1, 16000, 8, std::string{'\x80', '\x00', '\xff'}),
       {32124 / 32768.0f, -32124 / 32768.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "a.wav";
    st::write_file(path, c.file);
    const LoadedAudio a = load_audio(path);
    EXPECT_EQ(a.sample_rate, 16000);
    // Exact comparison is possible because the files are already at the default 16 kHz and no
    // resampling touches the values.
    EXPECT_EQ(a.samples, c.want);
  }
}

TEST(LoadAudio, ResamplesToTheAskedRate) {
  st::TempDir dir;
  const auto path = dir / "tone.wav";
  // One second of a 440 Hz tone at 44.1 kHz, stereo.
  st::run_command("sox -n -b 16 -r 44100 -c 2 " + st::shell_quote(path.string()) + " synth 1.0 sine 440 vol 0.5");
  const LoadedAudio a = load_audio(path);
  EXPECT_EQ(a.sample_rate, 16000);
  // The resampled length may be off by a sample or two, so it is not compared exactly.
  EXPECT_NEAR(static_cast<double>(a.samples.size()), 16000.0, 2.0);
  // Still 440 Hz: count rising zero crossings over the middle of the tone.
  int crossings = 0;
  // Looks at samples 1600 to 14399, that is 0.1 s to 0.9 s, leaving out both ends of the tone. At
  // 440 Hz those 0.8 s hold about 352 rising crossings.
  for (size_t i = 1601; i < 14400; ++i) crossings += a.samples[i - 1] < 0 && a.samples[i] >= 0;
  EXPECT_NEAR(crossings, 0.8 * 440, 3);
  double peak = 0;
  for (float v : a.samples) peak = std::max(peak, static_cast<double>(std::fabs(v)));
  // Mixing two equal channels by averaging keeps the peak at 0.5; adding them would give 1.0.
  EXPECT_NEAR(peak, 0.5, 0.02);

  const LoadedAudio b = load_audio(path, 8000);
  EXPECT_EQ(b.sample_rate, 8000);
  EXPECT_NEAR(static_cast<double>(b.samples.size()), 8000.0, 2.0);
  // Same rate: the samples as stored.
  const LoadedAudio c = load_audio(path, 44100);
  // Exact, unlike the counts above, since no conversion takes place.
  EXPECT_EQ(c.samples.size(), 44100u);
}

TEST(LoadAudio, SamplesInMemoryAndRefusals) {
  const std::vector<float> mem{0.1f, -0.2f};
  const LoadedAudio a = load_audio(std::span<const float>(mem));
  EXPECT_EQ(a.samples, mem);
  // Samples in memory bring no header, so the reported rate is the argument or its default of
  // 16000.
  EXPECT_EQ(a.sample_rate, 16000);
  EXPECT_EQ(load_audio(std::span<const float>(mem), 8000).sample_rate, 8000);

  st::TempDir dir;
  EXPECT_THROW(load_audio(dir / "missing.wav"), sonara::FileNotFoundError);
  st::write_file(dir / "text.wav", "hello, not audio");
  EXPECT_THROW(load_audio(dir / "text.wav"), sonara::ValueError);
  // The header claims 1 Hz for 80,000 samples. Brought to 16 kHz they would become 1.28 billion,
  // so the load must be refused before that output is allocated.
  st::write_file(dir / "rate1.wav", wav_bytes(1, 1, 1, 16, std::string(160000, '\x01')));
  EXPECT_THROW(load_audio(dir / "rate1.wav"), sonara::ValueError);
  // Keeps the 12 bytes of the RIFF header, the 8 of the chunk header and the 16 of the format
  // itself. The file ends there, with a valid format but no data chunk.
  st::write_file(dir / "nodata.wav", wav_bytes(1, 1, 16000, 16, "").substr(0, 12 + 8 + 16));
  EXPECT_THROW(load_audio(dir / "nodata.wav"), sonara::ValueError);
  // A readable file, so the refusals that use it come from the asked rate alone.
  st::write_file(dir / "ok.wav", wav_bytes(1, 1, 16000, 16, le16s({1, 2})));
  EXPECT_THROW(load_audio(dir / "ok.wav", 0), sonara::ValueError);
  EXPECT_THROW(resample_audio(mem, 16000, -1), sonara::ValueError);
  // An asked rate of 2^31-1 sized the resampled output at 134,218 times the
  // input; 1 Hz input to 16 kHz at 16,000 times.
  EXPECT_THROW(load_audio(dir / "ok.wav", 2147483647), sonara::ValueError);
  EXPECT_THROW(resample_audio(std::vector<float>(100000, 0.0f), 1, 16000), sonara::ValueError);
  // This and the next check fix the upper limit: 384001 is refused and 384000 is accepted, even at
  // a ratio of 384 to 1.
  EXPECT_THROW(resample_audio(mem, 16000, 384001), sonara::ValueError);
  EXPECT_GT(resample_audio(mem, 1000, 384000).size(), mem.size());
}

// NaN or infinite samples are no sound: refused in memory as in a file (a
// float WAV of 32-bit IEEE values), before any resampling.
TEST(LoadAudio, SamplesThatAreNotFiniteAreRefused) {
  st::TempDir dir;
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    std::vector<float> mem(16000, 0.25f);
    // One bad value deep inside an otherwise valid second of audio, so looking at the first
    // samples alone would not find it.
    mem[777] = bad;
    try {
      load_audio(std::span<const float>(mem));
      ADD_FAILURE() << "loaded";
    } catch (const sonara::ValueError& e) {
      // The message must name the zero-based index of the bad sample, 777 here.
      EXPECT_NE(std::string(e.what()).find("第 777 个采样"), std::string::npos) << e.what();
    }
    std::string data(mem.size() * 4, '\0');
    std::memcpy(data.data(), mem.data(), data.size());
    // Written at 8000 Hz, so a load at the default 16 kHz would have to resample and could spread
    // the bad value over its neighbours.
    st::write_file(dir / "float.wav", wav_bytes(3, 1, 8000, 32, data));
    EXPECT_THROW(load_audio(dir / "float.wav"), sonara::ValueError);
  }
}

}  // namespace
}  // namespace voxmill
