// Real speech for tests: phrases spoken by espeak-ng, shaped with sox.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonara::testing {

// Runs a command line through /bin/sh; throws std::runtime_error with the
// command and its output when it exits non-zero.
std::string run_command(const std::string& command);

// Quotes one argument for /bin/sh.
std::string shell_quote(const std::string& arg);

// Speaks `text` with espeak-ng (voice `voice`, e.g. "en") into a 16-bit WAV at
// `rate` Hz with `channels` channels.
void make_speech_wav(const std::filesystem::path& out, const std::string& text, int rate = 16000,
                     int channels = 1, const std::string& voice = "en");

// `seconds` of silence (or, with noise_amplitude > 0, white noise of that peak
// amplitude in 0..1) as a 16-bit WAV.
void make_silence_wav(const std::filesystem::path& out, double seconds, int rate = 16000, int channels = 1,
                      double noise_amplitude = 0.0);

// Joins WAVs of the same format end to end with sox.
void concat_wavs(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& out);

// Duration of a sound file in seconds (soxi -D).
double wav_duration(const std::filesystem::path& path);

// Samples of a 16-bit PCM WAV (all channels interleaved) and its rate/channels.
struct WavData {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;
};
WavData read_wav16(const std::filesystem::path& path);

// Seconds from the start of a 16-bit WAV to the end of its last audible
// sample: the last frame in which a channel's magnitude exceeds `threshold`
// (a fraction of full scale; the default is -40 dBFS). espeak-ng ends its
// speech with about 0.3 s of silence, which this leaves out. 0 when nothing
// is audible.
double last_audible_second(const std::filesystem::path& wav, double threshold = 0.01);

// Root mean square of 16-bit samples, in 0..32768.
double rms16(const int16_t* samples, size_t count);

// Six espeak-ng phrases with pauses of several lengths (some holding faint
// noise), tiled to `seconds` of 16 kHz mono: the long recording of benchmarks.
std::vector<int16_t> tiled_speech(double seconds);

}  // namespace sonara::testing
