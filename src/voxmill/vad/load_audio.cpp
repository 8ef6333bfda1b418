/*
 * Produces mono float samples at a requested rate, from a file or from memory. A file is read,
 * averaged to one channel and then resampled if its rate differs; samples in memory are just
 * checked and labelled with the rate. Both ways check the requested rate first, so a bad one fails
 * before any file is read or sample copied.
 */
#include "voxmill/vad/load_audio.h"

#include <soxr.h>

#include <cmath>
#include <utility>

#include "common/audiofile.h"
#include "common/errors.h"

namespace voxmill {

namespace {

// Channels averaged frame by frame (in double), so mono input passes unchanged.
LoadedAudio read_mono(const std::filesystem::path& path) {
  sonara::AudioFileData file = sonara::read_audio_file(path);
  LoadedAudio out;
  out.sample_rate = file.sample_rate;
  if (file.channels == 1) {
    out.samples = std::move(file.samples);
    return out;
  }
  const size_t channels = static_cast<size_t>(file.channels);
  const size_t frames = file.frames();
  out.samples.resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    double sum = 0;
    // Samples are interleaved, so frame i starts at i * channels; a stereo frame of 0.5 and -0.25
    // averages to 0.125.
    for (size_t c = 0; c < channels; ++c) sum += file.samples[i * channels + c];
    out.samples[i] = static_cast<float>(sum / static_cast<double>(channels));
  }
  return out;
}

// The rates audio files may have: resampling between them stays within a
// factor of 384, so the output is never sized by a wild rate.
void check_rate(int rate) {
  if (rate < 1) throw sonara::ValueError("采样率必须为正整数: " + std::to_string(rate));
  if (rate < sonara::MIN_AUDIO_FILE_RATE || rate > sonara::MAX_AUDIO_FILE_RATE) {
    throw sonara::ValueError("采样率超出范围 [" + std::to_string(sonara::MIN_AUDIO_FILE_RATE) + ", " +
                             std::to_string(sonara::MAX_AUDIO_FILE_RATE) + "]: " + std::to_string(rate));
  }
}

}  // namespace

std::vector<float> resample_audio(std::span<const float> samples, int from_rate, int to_rate) {
  check_rate(from_rate);
  check_rate(to_rate);
  if (from_rate == to_rate || samples.empty()) return std::vector<float>(samples.begin(), samples.end());
  const double ratio = static_cast<double>(to_rate) / from_rate;
  // Rounded up with 16 samples to spare, so the end of the signal has room: 100 samples from 8000
  // to 16000 Hz get a buffer of 216.
  const size_t out_len = static_cast<size_t>(std::ceil(static_cast<double>(samples.size()) * ratio)) + 16;
  std::vector<float> out(out_len);
  size_t done = 0;
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  // One call handles the whole signal, so no filter state carries over between calls. The null io
  // spec means float samples in and out.
  soxr_error_t err = soxr_oneshot(from_rate, to_rate, 1, samples.data(), samples.size(), nullptr, out.data(),
                                  out.size(), &done, nullptr, &q, nullptr);
  // The error is a C string, null on success.
  if (err) throw sonara::RuntimeError(std::string("重采样失败: ") + err);
  // Cuts the spare room down to what was really written.
  out.resize(done);
  return out;
}

LoadedAudio load_audio(const std::filesystem::path& path, std::optional<int> sample_rate) {
  const int want = sample_rate.value_or(DEFAULT_AUDIO_RATE);
  check_rate(want);
  LoadedAudio audio = read_mono(path);
  if (audio.sample_rate != want) {
    // The file's own rate gets its range check inside resample_audio.
    audio.samples = resample_audio(audio.samples, audio.sample_rate, want);
    audio.sample_rate = want;
  }
  return audio;
}

LoadedAudio load_audio(std::span<const float> samples, std::optional<int> sample_rate) {
  const int want = sample_rate.value_or(DEFAULT_AUDIO_RATE);
  check_rate(want);
  for (size_t i = 0; i < samples.size(); ++i) {
    if (!std::isfinite(samples[i])) {
      throw sonara::ValueError("音频采样值不是有限数 (NaN 或无穷大): 第 " + std::to_string(i) + " 个采样");
    }
  }
  // Nothing is resampled here: the caller must pass the rate the samples already have.
  return LoadedAudio{std::vector<float>(samples.begin(), samples.end()), want};
}

}  // namespace voxmill
