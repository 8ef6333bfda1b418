/*
 * Makes audio fixtures by running espeak-ng, sox and soxi through the shell, and measures the
 * results in memory. The generators quote paths and text with shell_quote and pass the line to
 * run_command, whose exception stops a test at the first tool that fails. read_wav16 brings a
 * finished file back as interleaved samples for last_audible_second and tiled_speech. tiled_speech
 * chains the steps: speak, make pauses, join, read back, then repeat in memory.
 */
#include "support/speech.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/testutil.h"

namespace sonara::testing {

// Within single quotes the shell takes all but the quote itself literally, so each quote closes
// the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty argument
// becomes '' and so still counts as an argument.
std::string shell_quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string run_command(const std::string& command) {
  // Folds stderr into the pipe so that a tool's own error message ends up in the exception text.
  std::string full = command + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run: " + command);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  // pclose gives a wait status, not the plain exit code: on Linux a tool that exits with 1 shows
  // up as 256 in the message.
  int status = ::pclose(p);
  if (status != 0) throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command + "\n" + output);
  return output;
}

void make_speech_wav(const std::filesystem::path& out, const std::string& text, int rate, int channels,
                     const std::string& voice) {
  // espeak-ng picks its own sample rate, so its output goes to a neighbour of `out` (a.wav gives
  // a.wav.espeak.wav) and sox converts that to the wanted format.
  std::filesystem::path raw = out;
  raw += ".espeak.wav";
  run_command("espeak-ng -v " + shell_quote(voice) + " -w " + shell_quote(raw.string()) + " " + shell_quote(text));
  run_command("sox " + shell_quote(raw.string()) + " -b 16 -r " + std::to_string(rate) + " -c " +
              std::to_string(channels) + " " + shell_quote(out.string()));
  std::filesystem::remove(raw);
}

void make_silence_wav(const std::filesystem::path& out, double seconds, int rate, int channels,
                      double noise_amplitude) {
  char dur[64];
  std::snprintf(dur, sizeof dur, "%.6f", seconds);
  std::string cmd = "sox -n -b 16 -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " +
                    shell_quote(out.string()) + " synth " + dur;
  if (noise_amplitude > 0) {
    char amp[64];
    std::snprintf(amp, sizeof amp, "%.6f", noise_amplitude);
    cmd += std::string(" whitenoise vol ") + amp;
  } else {
    // The synth effect sets the length, so silence needs a signal too; vol 0 mutes it.
    cmd += " sine 0 vol 0";
  }
  run_command(cmd);
}

void concat_wavs(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& out) {
  std::string cmd = "sox";
  for (const auto& p : parts) cmd += " " + shell_quote(p.string());
  cmd += " " + shell_quote(out.string());
  run_command(cmd);
}

double wav_duration(const std::filesystem::path& path) {
  return std::stod(run_command("soxi -D " + shell_quote(path.string())));
}

WavData read_wav16(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error("not a WAV file: " + path.string());
  }
  // WAV numbers are little-endian. The uint8_t casts keep a byte such as 0x80 from turning
  // negative: 0x80 0x3E reads as 0x3E80, which is 16000.
  auto u16 = [&](size_t off) { return static_cast<uint16_t>(static_cast<uint8_t>(bytes[off]) | (static_cast<uint8_t>(bytes[off + 1]) << 8)); };
  auto u32 = [&](size_t off) { return static_cast<uint32_t>(u16(off) | (static_cast<uint32_t>(u16(off + 2)) << 16)); };
  WavData wav;
  int bits = 0;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::string id = bytes.substr(pos, 4);
    uint32_t size = u32(pos + 4);
    size_t body = pos + 8;
    if (id == "fmt ") {
      wav.channels = u16(body + 2);
      wav.rate = static_cast<int>(u32(body + 4));
      bits = u16(body + 14);
    } else if (id == "data") {
      // bits is still 0 when no fmt chunk came first, so that order is refused here as well.
      if (bits != 16) throw std::runtime_error("not 16-bit PCM: " + path.string());
      // A data size larger than the file is cut to the bytes present, and an odd last byte is
      // dropped.
      size_t n = std::min<size_t>(size, bytes.size() - body) / 2;
      wav.samples.resize(n);
      std::memcpy(wav.samples.data(), bytes.data() + body, n * 2);
      return wav;
    }
    // RIFF pads chunks to an even length: a chunk of 5 bytes takes up 6.
    pos = body + size + (size & 1);
  }
  throw std::runtime_error("no data chunk: " + path.string());
}

std::vector<int16_t> tiled_speech(double seconds) {
  TempDir dir;
  const std::vector<std::string> phrases = {
      "The quick brown fox jumps over the lazy dog.",
      "Voice activity detection finds speech in long recordings.",
      "Live subtitles appear while the meeting goes on.",
      "Please translate this sentence into another language.",
      "Short words.",
      "A longer sentence keeps on going for a while without a pause, so the segment grows.",
  };
  const double pauses[] = {0.4, 1.5, 0.8, 2.5, 0.6, 1.2};
  std::vector<std::filesystem::path> parts;
  for (size_t i = 0; i < phrases.size(); ++i) {
    const auto speech = dir / ("p" + std::to_string(i) + ".wav");
    const auto pause = dir / ("s" + std::to_string(i) + ".wav");
    make_speech_wav(speech, phrases[i]);
    make_silence_wav(pause, pauses[i], 16000, 1, i % 2 ? 0.005 : 0.0);
    parts.push_back(speech);
    parts.push_back(pause);
  }
  const auto block = dir / "block.wav";
  concat_wavs(parts, block);
  const auto one = read_wav16(block).samples;
  const auto total = static_cast<size_t>(seconds * 16000.0);
  std::vector<int16_t> out;
  out.reserve(total);
  while (out.size() < total) {
    // The last copy is cut so that the result has exactly `total` samples; 2 seconds give 32000.
    out.insert(out.end(), one.begin(), one.begin() + static_cast<long>(std::min(one.size(), total - out.size())));
  }
  return out;
}

double last_audible_second(const std::filesystem::path& wav, double threshold) {
  const WavData w = read_wav16(wav);
  if (w.rate <= 0 || w.channels <= 0) return 0.0;
  const double limit = threshold * 32768.0;
  // Scans from the end; i is one past the sample tested, so the unsigned counter can stop at 0.
  // With threshold 0.01 the limit is 327.68, so a magnitude of 328 counts.
  for (size_t i = w.samples.size(); i > 0; --i) {
    if (std::abs(static_cast<double>(w.samples[i - 1])) > limit) {
      // Samples are interleaved: in stereo, index 7 lies in frame 3, and that frame ends at 4 /
      // rate.
      const size_t frame = (i - 1) / static_cast<size_t>(w.channels);
      return static_cast<double>(frame + 1) / w.rate;
    }
  }
  return 0.0;
}

double rms16(const int16_t* samples, size_t count) {
  if (count == 0) return 0.0;
  double acc = 0;
  for (size_t i = 0; i < count; ++i) acc += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(acc / static_cast<double>(count));
}

}  // namespace sonara::testing
