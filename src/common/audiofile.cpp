#include "common/audiofile.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/jsonio.h"
#include "common/textform.h"

namespace sonara {

namespace {

namespace fs = std::filesystem;

constexpr sf_count_t kBlockFrames = 16384;

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

[[noreturn]] void refuse(const fs::path& path, const std::string& why) {
  throw ValueError("无法读取音频文件 " + path.string() + ": " + why);
}

std::string rate_range_text() {
  return sformat("%s–%s Hz", MIN_AUDIO_FILE_RATE, MAX_AUDIO_FILE_RATE);
}

// The limits every file must meet before its samples are read.
void check_format(const fs::path& path, const SF_INFO& info) {
  if (info.samplerate < MIN_AUDIO_FILE_RATE || info.samplerate > MAX_AUDIO_FILE_RATE) {
    refuse(path, sformat("采样率 %s Hz 超出范围 (%s)", info.samplerate, rate_range_text()));
  }
  if (info.channels < 1 || info.channels > MAX_AUDIO_FILE_CHANNELS) {
    refuse(path, sformat("声道数 %s 无效 (应为 1–%s)", info.channels, MAX_AUDIO_FILE_CHANNELS));
  }
  const sf_count_t max_frames = static_cast<sf_count_t>(info.samplerate) * MAX_AUDIO_FILE_SECONDS;
  // An unknown length is reported as the largest count; reading enforces the cap then.
  if (info.frames < 0 || (info.frames != SF_COUNT_MAX && info.frames > max_frames)) {
    refuse(path, sformat("帧数 %s 超出上限 (%s 秒)", static_cast<long long>(info.frames), MAX_AUDIO_FILE_SECONDS));
  }
}

// A growing byte buffer that libsndfile writes a whole file into.
struct MemoryFile {
  std::string bytes;
  sf_count_t pos = 0;
};

sf_count_t mem_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  sf_count_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? static_cast<sf_count_t>(m->bytes.size()) : 0;
  if (base + offset < 0) return -1;
  m->pos = base + offset;
  return m->pos;
}

sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
  if (m->pos >= size || count <= 0) return 0;
  const sf_count_t n = std::min(count, size - m->pos);
  std::memcpy(ptr, m->bytes.data() + m->pos, static_cast<size_t>(n));
  m->pos += n;
  return n;
}

sf_count_t mem_write(const void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  if (count <= 0) return 0;
  const size_t end = static_cast<size_t>(m->pos + count);
  if (m->bytes.size() < end) m->bytes.resize(end, '\0');
  std::memcpy(m->bytes.data() + m->pos, ptr, static_cast<size_t>(count));
  m->pos += count;
  return count;
}

sf_count_t mem_tell(void* user) { return static_cast<MemoryFile*>(user)->pos; }

}  // namespace

AudioFileData read_audio_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("音频文件不存在: " + path.string());
  const auto file_size = fs::file_size(path, ec);

  SF_INFO info{};
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) refuse(path, std::string("不是可识别的音频文件 (") + sf_strerror(nullptr) + ")");
  check_format(path, info);

  const size_t channels = static_cast<size_t>(info.channels);
  const sf_count_t max_frames = static_cast<sf_count_t>(info.samplerate) * MAX_AUDIO_FILE_SECONDS;
  AudioFileData out;
  out.sample_rate = info.samplerate;
  out.channels = info.channels;
  if (info.frames != SF_COUNT_MAX && !ec) {
    // A header's claim is trusted only as far as the file's size backs it.
    const auto claimed = static_cast<unsigned long long>(info.frames) * channels;
    out.samples.reserve(static_cast<size_t>(std::min<unsigned long long>(claimed, file_size)));
  }
  std::vector<float> block(static_cast<size_t>(kBlockFrames) * channels);
  sf_count_t total = 0;
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), kBlockFrames);
    if (got <= 0) break;
    total += got;
    if (total > max_frames) refuse(path, sformat("时长超出上限 (%s 秒)", MAX_AUDIO_FILE_SECONDS));
    out.samples.insert(out.samples.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(got * info.channels));
  }
  const int err = sf_error(file.get());
  if (err != SF_ERR_NO_ERROR && total == 0) {
    refuse(path, std::string("解码失败 (") + sf_error_number(err) + ")");
  }
  out.samples.shrink_to_fit();
  return out;
}

void write_wav_pcm16(const fs::path& path, std::span<const int16_t> samples, int sample_rate, int channels) {
  if (sample_rate < MIN_AUDIO_FILE_RATE || sample_rate > MAX_AUDIO_FILE_RATE) {
    throw ValueError(sformat("采样率 %s Hz 超出范围 (%s)", sample_rate, rate_range_text()));
  }
  if (channels < 1 || channels > MAX_AUDIO_FILE_CHANNELS) {
    throw ValueError(sformat("声道数 %s 无效 (应为 1–%s)", channels, MAX_AUDIO_FILE_CHANNELS));
  }
  if (samples.size() % static_cast<size_t>(channels) != 0) {
    throw ValueError(sformat("采样数 %s 不是 %s 声道的整帧", samples.size(), channels));
  }
  MemoryFile mem;
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  {
    SndfilePtr file(sf_open_virtual(&io, SFM_WRITE, &info, &mem));
    if (!file) throw RuntimeError(std::string("无法生成 WAV 数据: ") + sf_strerror(nullptr));
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / static_cast<size_t>(channels));
    if (frames > 0 && sf_writef_short(file.get(), samples.data(), frames) != frames) {
      throw RuntimeError(std::string("无法生成 WAV 数据: ") + sf_strerror(file.get()));
    }
  }  // closing writes the final header sizes
  write_text_atomic(path, mem.bytes);
}

}  // namespace sonara
