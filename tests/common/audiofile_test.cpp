// Audio files: every encoding read back, the limits that guard allocation,
// and atomic 16-bit WAV writing.
#include "common/audiofile.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/errors.h"
#include "support/testutil.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
namespace st = sonara::testing;

// A 440 Hz tone of `frames` frames at half scale, the same in every channel.
std::vector<float> tone(int rate, int channels, int frames) {
  std::vector<float> out;
  for (int i = 0; i < frames; ++i) {
    const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
    for (int c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

// Writes `samples` with libsndfile itself in `format`.
void sf_write(const fs::path& path, int format, int rate, int channels, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(f);
}

std::string le(uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// A plain 16-bit PCM WAV whose header says `rate` and `channels`.
std::string pcm16_wav(uint32_t rate, uint32_t channels, size_t data_bytes) {
  const uint32_t block = channels * 2;
  std::string fmt = le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * block, 4) + le(block, 2) + le(16, 2);
  std::string body = "WAVE" + std::string("fmt ") + le(16, 4) + fmt + "data" +
                     le(static_cast<uint32_t>(data_bytes), 4) + std::string(data_bytes, '\x01');
  return "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
}

TEST(AudioFile, ReadsEveryEncodingBack) {
  st::TempDir dir;
  struct Case {
    const char* name;
    const char* file;
    int format;
    int rate;
    int channels;
    double tolerance;  // largest sample error the encoding allows
    bool exact_length;
  } const cases[] = {
      {"wav 16-bit", "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 1.0 / 32768, true},
      {"wav 8-bit unsigned", "b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8000, 1, 1.0 / 128, true},
      {"wav 24-bit stereo", "c.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 1e-6, true},
      {"wav 32-bit integer", "d.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 22050, 1, 1e-6, true},
      {"wav float", "e.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, 0, true},
      {"wav double", "f.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 16000, 1, 1e-7, true},
      {"wav mu-law", "g.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 8000, 1, 0.02, true},
      {"wav A-law", "h.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 8000, 1, 0.02, true},
      {"aiff 16-bit", "i.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 1, 1.0 / 32768, true},
      {"flac", "j.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 2, 1.0 / 32768, true},
      // Lossy codecs: the length and the loudness survive, not each sample.
      {"ogg vorbis", "k.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1, -1, true},
      {"ogg opus", "l.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1, -1, false},
      {"mp3", "m.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int frames = c.rate / 2;
    const auto want = tone(c.rate, c.channels, frames);
    sf_write(dir / c.file, c.format, c.rate, c.channels, want);
    const AudioFileData got = read_audio_file(dir / c.file);
    EXPECT_EQ(got.sample_rate, c.rate);
    EXPECT_EQ(got.channels, c.channels);
    if (c.exact_length) {
      EXPECT_EQ(got.frames(), static_cast<size_t>(frames));
    } else {
      EXPECT_NEAR(static_cast<double>(got.frames()), frames, c.rate * 0.1);  // codec padding
    }
    if (c.tolerance >= 0) {
      ASSERT_EQ(got.samples.size(), want.size());
      double worst = 0;
      for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(double(got.samples[i]) - want[i]));
      EXPECT_LE(worst, c.tolerance);
    } else {
      // The level of the middle half: a half-scale sine has an RMS of 0.5/sqrt(2).
      const size_t n = got.samples.size();
      double sum = 0;
      for (size_t i = n / 4; i < 3 * n / 4; ++i) sum += double(got.samples[i]) * got.samples[i];
      EXPECT_NEAR(std::sqrt(sum / double(n / 2)), 0.5 / std::sqrt(2.0), 0.03);
    }
  }
}

// Reading `path` fails with the value error naming it and saying `why`.
void expect_refused(const fs::path& path, const std::string& why) {
  try {
    read_audio_file(path);
    ADD_FAILURE() << "read";
  } catch (const ValueError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("无法读取音频文件 " + path.string() + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(why), std::string::npos) << text;
  }
}

TEST(AudioFile, RefusesWhatItCannotOrMustNotRead) {
  st::TempDir dir;
  // A FLAC file whose stream header claims 2^36-1 samples (about 49 days at 16 kHz).
  sf_write(dir / "long.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, tone(16000, 1, 1600));
  std::string flac = st::read_file(dir / "long.flac");
  ASSERT_EQ(flac.substr(0, 4), "fLaC");
  flac[21] = static_cast<char>(flac[21] | 0x0f);  // low 4 bits of byte 21 + bytes 22-25: the sample count
  for (int i = 22; i < 26; ++i) flac[i] = '\xff';
  st::write_file(dir / "long.flac", flac);

  struct Case {
    const char* name;
    std::string bytes;
    std::string why;
  } const cases[] = {
      // 160 KB claiming 1 Hz: sized from the header it would be ten gigabytes of output.
      {"rate 1 Hz", pcm16_wav(1, 1, 160000), "采样率 1 Hz 超出范围 (1000–384000 Hz)"},
      {"rate 2^31-1", pcm16_wav(0x7fffffff, 1, 2), "采样率 2147483647 Hz 超出范围 (1000–384000 Hz)"},
      {"rate 999 Hz", pcm16_wav(999, 1, 2), "采样率 999 Hz 超出范围"},
      {"33 channels", pcm16_wav(16000, 33, 66), "声道数 33 无效 (应为 1–32)"},
      {"text", "hello, this is not audio at all", "不是可识别的音频文件"},
      {"header only", pcm16_wav(16000, 1, 0).substr(0, 36), "不是可识别的音频文件"},
      {"claimed length", flac, "帧数 68719476735 超出上限 (43200 秒)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "bad.wav";
    st::write_file(path, c.bytes);
    expect_refused(path, c.why);
  }
  EXPECT_THROW(read_audio_file(dir / "missing.wav"), FileNotFoundError);
  EXPECT_THROW(read_audio_file(dir.path()), FileNotFoundError);
  // The limits themselves are inside the range.
  for (int rate : {MIN_AUDIO_FILE_RATE, MAX_AUDIO_FILE_RATE}) {
    SCOPED_TRACE(rate);
    st::write_file(dir / "edge.wav", pcm16_wav(static_cast<uint32_t>(rate), 32, 64));
    EXPECT_EQ(read_audio_file(dir / "edge.wav").channels, 32);
  }
}

// A float file of NaN or infinities holds no sound; read on, the recognisers
// spend minutes on it. One such sample anywhere refuses the whole file.
TEST(AudioFile, RefusesSamplesThatAreNotFinite) {
  st::TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    int format;
    int channels;
    size_t at;  // index of the bad sample (interleaved)
    float value;
    std::string why;
  } const cases[] = {
      {"all NaN", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 0, nan, "第 0 帧的采样值不是有限数"},
      {"NaN in a later block", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 40000, nan, "第 40000 帧"},
      {"infinity, second channel", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 2 * 20000 + 1, inf, "第 20000 帧"},
      {"minus infinity, double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 123, -inf, "第 123 帧"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples = tone(16000, c.channels, 48000);
    if (std::string(c.name) == "all NaN") std::fill(samples.begin(), samples.end(), nan);
    samples[c.at] = c.value;
    const fs::path path = dir / "bad.wav";
    sf_write(path, c.format, 16000, c.channels, samples);
    expect_refused(path, c.why);
  }
  // Finite values beyond full scale are still sound.
  std::vector<float> loud = tone(16000, 1, 1600);
  loud[5] = 3.0e38f;
  sf_write(dir / "loud.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, loud);
  EXPECT_EQ(read_audio_file(dir / "loud.wav").samples[5], 3.0e38f);
}

TEST(AudioFile, WritesPcm16WavAtomically) {
  st::TempDir dir;
  const fs::path path = dir / "out.wav";
  st::write_file(path, "an older file");
  const std::vector<int16_t> stereo{0, 16384, -32768, 32767, 1, -1};
  write_wav_pcm16(path, stereo, 16000, 2);
  const AudioFileData back = read_audio_file(path);
  EXPECT_EQ(back.sample_rate, 16000);
  EXPECT_EQ(back.channels, 2);
  ASSERT_EQ(back.samples.size(), stereo.size());
  for (size_t i = 0; i < stereo.size(); ++i) EXPECT_EQ(back.samples[i], stereo[i] / 32768.0f) << i;
  EXPECT_EQ(st::read_file(path).size(), 44u + 12u);  // the canonical header and the samples

  write_wav_pcm16(path, {}, 8000, 1);  // no samples: a valid empty file
  EXPECT_EQ(read_audio_file(path).frames(), 0u);

  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    int rate;
    int channels;
  } const refused[] = {
      {"rate", {1, 2}, 999, 1},
      {"channels", {1, 2}, 16000, 0},
      {"too many channels", std::vector<int16_t>(33), 16000, 33},
      {"partial frame", {1, 2, 3}, 16000, 2},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(write_wav_pcm16(path, c.samples, c.rate, c.channels), ValueError);
  }
  EXPECT_EQ(read_audio_file(path).sample_rate, 8000);  // untouched by the refusals
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  EXPECT_THROW(write_wav_pcm16(dir / "no" / "such" / "dir.wav", stereo, 16000, 2), FileSystemError);
}

TEST(AudioFile, StreamedWavAppearsOnlyWhenCommitted) {
  st::TempDir dir;
  const fs::path whole = dir / "whole.wav";
  const fs::path streamed = dir / "streamed.wav";
  std::vector<int16_t> samples(40000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7);
  write_wav_pcm16(whole, samples, 16000, 1);
  {
    Pcm16WavWriter wav(streamed, 16000, 1);
    for (size_t at = 0; at < samples.size(); at += 16384) {
      wav.write(std::span<const int16_t>(samples).subspan(at, std::min<size_t>(16384, samples.size() - at)));
      EXPECT_FALSE(fs::exists(streamed));
    }
    wav.commit();
  }
  EXPECT_EQ(st::read_file(streamed), st::read_file(whole));

  // Dropped before the commit (a failed export): nothing at the path, no temporary left.
  {
    Pcm16WavWriter wav(dir / "dropped.wav", 16000, 1);
    wav.write(samples);
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace sonara
