#include "voxmill/vad/load_audio.h"

#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "common/errors.h"

namespace voxmill {

namespace {

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

[[noreturn]] void bad_wav(const std::filesystem::path& path, const std::string& why) {
  throw sonara::ValueError("无法读取音频文件 " + path.string() + ": " + why);
}

struct WavFormat {
  int tag = 0;  // 1 integer PCM, 3 IEEE float
  int channels = 0;
  int rate = 0;
  int bits = 0;
};

float sample_at(const unsigned char* p, const WavFormat& f) {
  if (f.tag == 3) {
    if (f.bits == 32) {
      float v;
      uint32_t u = le32(p);
      std::memcpy(&v, &u, 4);
      return v;
    }
    uint64_t u = static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
    double v;
    std::memcpy(&v, &u, 8);
    return static_cast<float>(v);
  }
  switch (f.bits) {
    case 8:
      return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    case 16:
      return static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
    case 24: {
      int32_t v = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                       (static_cast<uint32_t>(p[2]) << 24)) >> 8;
      return static_cast<float>(v) / 8388608.0f;
    }
    default:
      return static_cast<float>(static_cast<double>(static_cast<int32_t>(le32(p))) / 2147483648.0);
  }
}

LoadedAudio read_wav_mono(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw sonara::FileNotFoundError("音频文件不存在: " + path.string());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw sonara::FileSystemError("无法打开音频文件: " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  if (n < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) {
    bad_wav(path, "不是 WAV 文件");
  }
  WavFormat fmt;
  const unsigned char* data = nullptr;
  size_t data_len = 0;
  size_t pos = 12;
  while (pos + 8 <= n) {
    const unsigned char* id = b + pos;
    size_t len = le32(b + pos + 4);
    size_t body = pos + 8;
    size_t avail = n - body;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (len < 16 || avail < 16) bad_wav(path, "fmt 块不完整");
      fmt.tag = le16(b + body);
      fmt.channels = le16(b + body + 2);
      fmt.rate = static_cast<int>(le32(b + body + 4));
      fmt.bits = le16(b + body + 14);
      if (fmt.tag == 0xFFFE) {
        if (len < 40 || avail < 40) bad_wav(path, "fmt 块不完整");
        fmt.tag = le16(b + body + 24);  // first bytes of the sub-format GUID
      }
    } else if (std::memcmp(id, "data", 4) == 0) {
      data = b + body;
      data_len = std::min(len, avail);  // streamed files may carry a bogus size
      break;
    }
    if (len > avail) break;
    pos = body + len + (len & 1);
  }
  if (fmt.channels == 0) bad_wav(path, "缺少 fmt 块");
  if (!data) bad_wav(path, "缺少 data 块");
  const bool int_ok = fmt.tag == 1 && (fmt.bits == 8 || fmt.bits == 16 || fmt.bits == 24 || fmt.bits == 32);
  const bool float_ok = fmt.tag == 3 && (fmt.bits == 32 || fmt.bits == 64);
  if (!int_ok && !float_ok) {
    bad_wav(path, "不支持的采样格式 (format=" + std::to_string(fmt.tag) + ", bits=" + std::to_string(fmt.bits) + ")");
  }
  if (fmt.rate < 1) bad_wav(path, "采样率无效");
  const size_t width = static_cast<size_t>(fmt.bits / 8);
  const size_t frame_bytes = width * static_cast<size_t>(fmt.channels);
  const size_t frames = data_len / frame_bytes;
  LoadedAudio out;
  out.sample_rate = fmt.rate;
  out.samples.resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    const unsigned char* p = data + i * frame_bytes;
    if (fmt.channels == 1) {
      out.samples[i] = sample_at(p, fmt);
    } else {
      double sum = 0;
      for (int c = 0; c < fmt.channels; ++c) sum += sample_at(p + static_cast<size_t>(c) * width, fmt);
      out.samples[i] = static_cast<float>(sum / fmt.channels);
    }
  }
  return out;
}

void check_rate(int rate) {
  if (rate < 1) throw sonara::ValueError("采样率必须为正整数: " + std::to_string(rate));
}

}  // namespace

std::vector<float> resample_audio(std::span<const float> samples, int from_rate, int to_rate) {
  check_rate(from_rate);
  check_rate(to_rate);
  if (from_rate == to_rate || samples.empty()) return std::vector<float>(samples.begin(), samples.end());
  const double ratio = static_cast<double>(to_rate) / from_rate;
  const size_t out_len = static_cast<size_t>(std::ceil(static_cast<double>(samples.size()) * ratio)) + 16;
  std::vector<float> out(out_len);
  size_t done = 0;
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = soxr_oneshot(from_rate, to_rate, 1, samples.data(), samples.size(), nullptr, out.data(),
                                  out.size(), &done, nullptr, &q, nullptr);
  if (err) throw sonara::RuntimeError(std::string("重采样失败: ") + err);
  out.resize(done);
  return out;
}

LoadedAudio load_audio(const std::filesystem::path& path, std::optional<int> sample_rate) {
  const int want = sample_rate.value_or(DEFAULT_AUDIO_RATE);
  check_rate(want);
  LoadedAudio audio = read_wav_mono(path);
  if (audio.sample_rate != want) {
    audio.samples = resample_audio(audio.samples, audio.sample_rate, want);
    audio.sample_rate = want;
  }
  return audio;
}

LoadedAudio load_audio(std::span<const float> samples, std::optional<int> sample_rate) {
  const int want = sample_rate.value_or(DEFAULT_AUDIO_RATE);
  check_rate(want);
  return LoadedAudio{std::vector<float>(samples.begin(), samples.end()), want};
}

}  // namespace voxmill
