/*
 * Decodes a sound file into interleaved floats and writes 16-bit WAV files that reach their final
 * name only when complete. Reading opens the file, checks the header, then decodes block by block
 * and checks length and finiteness again on what really came out. Writing goes through a temporary
 * beside the target: the constructor makes it, write() appends whole frames, commit() closes,
 * syncs and renames it, and the Impl destructor removes it if commit() never got that far. In both
 * directions libsndfile borrows a descriptor it does not own, so handle and descriptor are closed
 * separately.
 */
#include "common/audiofile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/fileread.h"
#include "common/jsonio.h"
#include "common/textform.h"

namespace sonara {

namespace {

namespace fs = std::filesystem;

// At the limit of 32 channels one block is 16384 × 32 = 524288 floats, or 2 MiB.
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
  // Widened before multiplying: 384000 Hz × 43200 s is 16,588,800,000 frames, which does not fit
  // in a 32-bit int.
  const sf_count_t max_frames = static_cast<sf_count_t>(info.samplerate) * MAX_AUDIO_FILE_SECONDS;
  // An unknown length is reported as the largest count; reading enforces the cap then.
  if (info.frames < 0 || (info.frames != SF_COUNT_MAX && info.frames > max_frames)) {
    refuse(path, sformat("帧数 %s 超出上限 (%s 秒)", static_cast<long long>(info.frames), MAX_AUDIO_FILE_SECONDS));
  }
}

}  // namespace

AudioFileData read_audio_file(const fs::path& path) {
  // An optional lets the open sit inside the try while the file stays open for the whole function.
  std::optional<RegularFile> opened;
  try {
    opened.emplace(open_regular_file(path));
  } catch (const FileNotFoundError&) {
    throw FileNotFoundError("音频文件不存在: " + path.string());
  } catch (const NotRegularFileError&) {
    throw FileNotFoundError("音频文件不存在: " + path.string());
  }
  const uintmax_t file_size = opened->size();

  // For reading, libsndfile wants the format field zero on entry and fills in the rest.
  SF_INFO info{};
  // The descriptor stays ours (closed after the library's handle).
  SndfilePtr file(sf_open_fd(opened->fd(), SFM_READ, &info, SF_FALSE));
  // With no handle to ask, the null argument fetches the reason of the failed open.
  if (!file) refuse(path, std::string("不是可识别的音频文件 (") + sf_strerror(nullptr) + ")");
  check_format(path, info);

  const size_t channels = static_cast<size_t>(info.channels);
  const sf_count_t max_frames = static_cast<sf_count_t>(info.samplerate) * MAX_AUDIO_FILE_SECONDS;
  AudioFileData out;
  out.sample_rate = info.samplerate;
  out.channels = info.channels;
  if (info.frames != SF_COUNT_MAX) {
    // A header's claim is trusted only as far as the file's size backs it.
    const auto claimed = static_cast<unsigned long long>(info.frames) * channels;
    // A header claiming 1,000,000 stereo frames in a 50,000-byte file reserves only 50,000 floats.
    // Compressed sound may decode to more than that, and the vector then grows as blocks arrive.
    out.samples.reserve(static_cast<size_t>(std::min<unsigned long long>(claimed, file_size)));
  }
  std::vector<float> block(static_cast<size_t>(kBlockFrames) * channels);
  sf_count_t total = 0;
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), kBlockFrames);
    if (got <= 0) break;
    total += got;
    // Counts decoded frames, so it also covers a file whose header gave no length. It comes before
    // the append, so the block that goes over is never stored.
    if (total > max_frames) refuse(path, sformat("时长超出上限 (%s 秒)", MAX_AUDIO_FILE_SECONDS));
    // A float file may hold NaN or infinities; no sound is made of them, and
    // the recognisers spend minutes on them.
    const auto values = static_cast<size_t>(got) * channels;
    for (size_t i = 0; i < values; ++i) {
      if (!std::isfinite(block[i])) {
        // total already includes this block, so total - got is its first frame. For the second
        // full stereo block and i = 5 that gives 16384 + 2 = frame 16386, counted from zero.
        refuse(path, sformat("第 %s 帧的采样值不是有限数 (NaN 或无穷大)",
                             static_cast<long long>(total - got) + static_cast<long long>(i / channels)));
      }
    }
    // The last block is usually short; past got frames the buffer still holds values of the
    // previous read.
    out.samples.insert(out.samples.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(got * info.channels));
  }
  const int err = sf_error(file.get());
  if (err != SF_ERR_NO_ERROR && total == 0) {
    refuse(path, std::string("解码失败 (") + sf_error_number(err) + ")");
  }
  out.samples.shrink_to_fit();
  return out;
}

// A non-null file means still open for writing; fd >= 0 means the temporary is ours to remove.
struct Pcm16WavWriter::Impl {
  fs::path path;
  fs::path tmp;
  int channels = 1;
  int fd = -1;
  SNDFILE* file = nullptr;

  ~Impl() {
    // Comes first because closing the handle still writes the header through fd.
    if (file) sf_close(file);
    if (fd >= 0) {
      std::error_code ec;
      fs::remove(tmp, ec);
      ::close(fd);
    }
  }
  [[noreturn]] void fail(const std::string& why) {
    throw FileSystemError("无法写入音频文件 " + path.string() + ": " + why);
  }
};

Pcm16WavWriter::Pcm16WavWriter(fs::path path, int sample_rate, int channels) : impl_(std::make_unique<Impl>()) {
  if (sample_rate < MIN_AUDIO_FILE_RATE || sample_rate > MAX_AUDIO_FILE_RATE) {
    throw ValueError(sformat("采样率 %s Hz 超出范围 (%s)", sample_rate, rate_range_text()));
  }
  if (channels < 1 || channels > MAX_AUDIO_FILE_CHANNELS) {
    throw ValueError(sformat("声道数 %s 无效 (应为 1–%s)", channels, MAX_AUDIO_FILE_CHANNELS));
  }
  impl_->path = std::move(path);
  impl_->channels = channels;
  // Locked until renamed or removed: a temporary left unlocked is a dead writer's.
  const int fd = open_temp_beside(impl_->path, impl_->tmp, O_RDWR, 0644);
  if (fd < 0) impl_->fail(std::strerror(errno));
  // From here a throw destroys impl_, whose destructor closes the descriptor and removes the
  // temporary.
  impl_->fd = fd;
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // The descriptor stays ours, so it can be flushed to disk after libsndfile closes.
  impl_->file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!impl_->file) impl_->fail(sf_strerror(nullptr));
}

Pcm16WavWriter::~Pcm16WavWriter() = default;

void Pcm16WavWriter::write(std::span<const int16_t> samples) {
  const auto channels = static_cast<size_t>(impl_->channels);
  if (samples.size() % channels != 0) {
    throw ValueError(sformat("采样数 %s 不是 %s 声道的整帧", samples.size(), impl_->channels));
  }
  if (!impl_->file) impl_->fail("已关闭");
  const auto frames = static_cast<sf_count_t>(samples.size() / channels);
  // An empty span writes nothing and succeeds; fewer frames written than asked is a failure.
  if (frames > 0 && sf_writef_short(impl_->file, samples.data(), frames) != frames) {
    impl_->fail(sf_strerror(impl_->file));
  }
}

void Pcm16WavWriter::commit() {
  if (!impl_->file) impl_->fail("已关闭");
  // Closing writes the final header sizes.
  const int rc = sf_close(impl_->file);
  // Cleared before rc is looked at, so the destructor does not close the handle a second time.
  impl_->file = nullptr;
  if (rc != 0) impl_->fail(sf_error_number(rc));
  // Synced before the rename, so the final name does not come to point at samples that are not on
  // disk yet.
  if (::fsync(impl_->fd) != 0) impl_->fail(std::strerror(errno));
  const int fd = impl_->fd;
  // Takes the temporary away from the destructor; removing it and closing the descriptor are now
  // done below.
  impl_->fd = -1;
  const bool renamed = ::rename(impl_->tmp.c_str(), impl_->path.c_str()) == 0;
  // Saved because remove and close may overwrite errno before it is reported.
  const int err = errno;
  if (!renamed) {
    std::error_code ec;
    fs::remove(impl_->tmp, ec);
  }
  // Closed only now: its lock marks the temporary as a live writer's.
  ::close(fd);
  if (!renamed) impl_->fail(std::strerror(err));
}

void write_wav_pcm16(const fs::path& path, std::span<const int16_t> samples, int sample_rate, int channels) {
  Pcm16WavWriter wav(path, sample_rate, channels);
  wav.write(samples);
  wav.commit();
}

}  // namespace sonara
