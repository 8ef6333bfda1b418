// Cost of turning one second of 48 kHz stereo loopback audio into 16 kHz mono
// chunks, block by block as the capture paths do it (512-frame device blocks).
// Must stay far below real time: under 1% (10 ms per second of audio) on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "common/audioconvert.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;

std::vector<int16_t> stereo_int16_second() {
  std::vector<int16_t> s(2 * kRate);
  for (int i = 0; i < kRate; ++i) {
    s[2 * i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * i / kRate));
    s[2 * i + 1] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 660.0 * i / kRate));
  }
  return s;
}

// Windows path: 16-bit stereo blocks, mixed to mono, polyphase 48 -> 16 kHz.
void BM_Int16StereoToMono16k(benchmark::State& state) {
  auto audio = stereo_int16_second();
  sonara::PolyphaseResampler rs(16000, kRate);
  for (auto _ : state) {
    size_t out = 0;
    for (int f = 0; f + kBlock <= kRate; f += kBlock) {
      auto mono = sonara::mix_to_mono_int16(audio.data() + 2 * f, kBlock, 2);
      auto chunk = sonara::samples_to_chunk(rs.process(mono.data(), mono.size()));
      out += chunk.size();
    }
    benchmark::DoNotOptimize(out);
  }
}

// macOS path: float stereo blocks, mixed and scaled, polyphase 48 -> 16 kHz.
void BM_FloatStereoToMono16k(benchmark::State& state) {
  std::vector<float> audio(2 * kRate);
  for (int i = 0; i < 2 * kRate; ++i) audio[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * (i / 2) / kRate));
  sonara::PolyphaseResampler rs(16000, kRate);
  for (auto _ : state) {
    size_t out = 0;
    for (int f = 0; f + kBlock <= kRate; f += kBlock) {
      auto mono = sonara::mix_scale_float_block(audio.data() + 2 * f, kBlock, 2);
      auto chunk = sonara::samples_to_chunk(rs.process(mono.data(), mono.size()));
      out += chunk.size();
    }
    benchmark::DoNotOptimize(out);
  }
}

// The 44.1 kHz case has the longest filter (160/441).
void BM_Int16StereoToMono16kFrom44k(benchmark::State& state) {
  std::vector<int16_t> audio(2 * 44100, 1000);
  sonara::PolyphaseResampler rs(16000, 44100);
  for (auto _ : state) {
    size_t out = 0;
    for (int f = 0; f + kBlock <= 44100; f += kBlock) {
      auto mono = sonara::mix_to_mono_int16(audio.data() + 2 * f, kBlock, 2);
      out += rs.process(mono.data(), mono.size()).size();
    }
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_Int16StereoToMono16k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatStereoToMono16k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Int16StereoToMono16kFrom44k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
