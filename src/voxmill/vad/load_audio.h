// Audio for the speech library: any audio file libsndfile reads (WAV in every
// encoding, FLAC, Ogg Vorbis/Opus, MP3, ...) as mono 32-bit float samples at
// the rate asked for (16 kHz by default), resampled with libsoxr when needed.
//
//   auto audio = voxmill::load_audio("talk.wav");        // 16 kHz mono
//   recognise(audio.samples, audio.sample_rate);
//
// Stateless; callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace voxmill {

inline constexpr int DEFAULT_AUDIO_RATE = 16000;

struct LoadedAudio {
  std::vector<float> samples;  // mono, nominally within [-1, 1]
  int sample_rate = DEFAULT_AUDIO_RATE;
};

// Reads the file with sonara::read_audio_file, averages its channels to mono
// and resamples to `sample_rate` (DEFAULT_AUDIO_RATE when absent). Integer
// samples are divided by their full scale (16-bit: 32768). Throws
// sonara::FileNotFoundError for a missing file, sonara::ValueError for a file
// that is not audio or breaks the reader's limits (rate, channels, length,
// NaN or infinite samples),
// and for an asked rate outside the file rates the reader takes
// (sonara::MIN_AUDIO_FILE_RATE..MAX_AUDIO_FILE_RATE).
LoadedAudio load_audio(const std::filesystem::path& path, std::optional<int> sample_rate = std::nullopt);

// Samples already in memory are taken as mono at the asked rate (the default
// when absent) and returned as they are; a NaN or infinite sample is a
// sonara::ValueError, as it is in a file.
LoadedAudio load_audio(std::span<const float> samples, std::optional<int> sample_rate = std::nullopt);

// Mono float samples from `from_rate` to `to_rate` Hz through libsoxr (a copy
// when the rates are equal). Throws sonara::ValueError for a rate outside
// sonara::MIN_AUDIO_FILE_RATE..MAX_AUDIO_FILE_RATE and
// sonara::RuntimeError when libsoxr fails.
std::vector<float> resample_audio(std::span<const float> samples, int from_rate, int to_rate);

}  // namespace voxmill
