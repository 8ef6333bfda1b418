// Audio files on disk, through libsndfile: reading every format it reads
// (WAV in all its encodings, mu-law and A-law included, AIFF, FLAC, Ogg
// Vorbis and Opus, MP3, ...) and writing 16-bit PCM WAV.
//
//   sonara::AudioFileData a = sonara::read_audio_file("talk.flac");
//   // a.samples: a.frames() frames of a.channels interleaved floats
//   sonara::write_wav_pcm16("task/audio.wav", pcm, 16000, 1);
//
// A file is outside input: before anything large is allocated, a sample rate
// outside MIN_AUDIO_FILE_RATE..MAX_AUDIO_FILE_RATE, a channel count outside
// 1..MAX_AUDIO_FILE_CHANNELS, more than MAX_AUDIO_FILE_SECONDS of sound, a
// sample that is NaN or infinite (float encodings), or a file libsndfile does
// not take for audio is refused with the value error
// "无法读取音频文件 {path}: {what is wrong}". Memory grows with the samples
// actually decoded, never with what a header claims.
//
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace sonara {

inline constexpr int MIN_AUDIO_FILE_RATE = 1000;      // Hz
inline constexpr int MAX_AUDIO_FILE_RATE = 384000;    // Hz
inline constexpr int MAX_AUDIO_FILE_CHANNELS = 32;
inline constexpr int MAX_AUDIO_FILE_SECONDS = 12 * 3600;

struct AudioFileData {
  std::vector<float> samples;  // interleaved; integer encodings scaled by full scale (16-bit: 1/32768)
  int sample_rate = 0;         // Hz
  int channels = 0;
  size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// Throws FileNotFoundError "音频文件不存在: {path}" when no regular file is
// there, the value error above for what libsndfile cannot read or the limits
// refuse, FileSystemError when reading fails part-way.
AudioFileData read_audio_file(const std::filesystem::path& path);

// Writes `samples` (interleaved frames of `channels`) as a 16-bit PCM WAV file,
// atomically: a temporary file in the same folder renamed over `path`. Throws
// the value error for a rate or channel count outside the limits above or a
// sample count that is not a whole number of frames, FileSystemError when the
// file cannot be written.
void write_wav_pcm16(const std::filesystem::path& path, std::span<const int16_t> samples, int sample_rate,
                     int channels);

// The same file written piece by piece, in constant memory:
//   Pcm16WavWriter wav(path, 16000, 1);
//   while (...) wav.write(block);
//   wav.commit();            // the file appears at `path` only now
// Until commit() it lives under a temporary name beside `path`; a writer
// dropped without a successful commit removes it, so a failed write never
// leaves a partial file at `path`. One thread at a time.
class Pcm16WavWriter {
 public:
  // Throws the value error for a rate or channel count outside the limits,
  // FileSystemError when the temporary file cannot be made.
  Pcm16WavWriter(std::filesystem::path path, int sample_rate, int channels);
  ~Pcm16WavWriter();
  Pcm16WavWriter(const Pcm16WavWriter&) = delete;
  Pcm16WavWriter& operator=(const Pcm16WavWriter&) = delete;

  // Appends whole frames (interleaved); the value error for a partial frame,
  // FileSystemError when writing fails.
  void write(std::span<const int16_t> samples);
  // Finishes the header, flushes the file to disk and renames it over `path`.
  // Throws FileSystemError; the temporary file is then gone.
  void commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonara
