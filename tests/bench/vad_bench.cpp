// Voice-activity cost over 10 minutes of speech and silence: the bare Silero
// model on every 30 ms frame, then the whole segmenter from 512-sample capture
// chunks to finished segments. Both are reported as real-time factors (RTF:
// processing time / audio time); the segmenter's framing, smoothing and
// buffering should add little to the model itself. Wall time alone cannot
// show a runtime's pool threads burning processors beside the caller, so the
// processor time of the whole process is reported too: CPU_RTF (process CPU
// seconds per audio second) and cpu_per_wall (process CPU seconds per wall
// second; 1.0 when the calling thread alone does the work).
//
//   build/tests/bench/vad_bench
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sonara_engine/voicegate.h"
#include "support/speech.h"
#include "support/testutil.h"
#include "voxmill/vad/gatenet.h"

namespace {

namespace st = sonara::testing;

constexpr double kAudioSeconds = 600.0;

// Espeak phrases with pauses of several lengths, tiled to ten minutes.
const std::vector<int16_t>& audio() {
  static const std::vector<int16_t> samples = st::tiled_speech(kAudioSeconds);
  return samples;
}

// RTF = processing seconds per audio second (printed with SI prefixes: 4m is
// 0.004); x_realtime is its inverse, audio seconds handled per second.
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wall_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Process CPU and wall time across the timed loop (taken around it, so
// setup is left out).
struct CpuMeter {
  double cpu0 = process_cpu_seconds();
  double wall0 = wall_seconds();
  void report(benchmark::State& state) const {
    const double cpu = process_cpu_seconds() - cpu0;
    const double wall = wall_seconds() - wall0;
    const double audio = kAudioSeconds * static_cast<double>(state.iterations());
    state.counters["CPU_RTF"] = cpu / audio;
    state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0.0;
  }
};

void report(benchmark::State& state) {
  state.counters["RTF"] = benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
  state.counters["x_realtime"] = benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BareSileroEveryFrame(benchmark::State& state) {
  const auto& pcm = audio();
  std::vector<float> samples(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
  voxmill::SileroVadOnnx vad(SONARA_SILERO_MODEL, std::vector<std::string>{voxmill::CPU_PROVIDER});
  size_t voiced = 0;
  const CpuMeter meter;
  for (auto _ : state) {
    vad.reset();
    voiced = 0;
    for (size_t pos = 0; pos + 480 <= samples.size(); pos += 480) {
      voiced += vad.is_speech(std::span<const float>(samples.data() + pos, 480));
    }
    benchmark::DoNotOptimize(voiced);
  }
  meter.report(state);
  state.counters["voiced_frames"] = static_cast<double>(voiced);
  report(state);
}

void BM_SegmenterFromChunks(benchmark::State& state) {
  const auto& pcm = audio();
  std::string bytes(pcm.size() * 2, '\0');
  for (size_t i = 0; i < pcm.size(); ++i) {
    const auto u = static_cast<uint16_t>(pcm[i]);
    bytes[2 * i] = static_cast<char>(u & 0xff);
    bytes[2 * i + 1] = static_cast<char>(u >> 8);
  }
  sonara::SileroSegmentedVADManager gate(std::nullopt, std::nullopt,
                                         [](const std::optional<std::string>&) {
                                           return std::filesystem::path(SONARA_SILERO_MODEL);
                                         });
  const std::string_view stream(bytes);
  size_t segments = 0;
  const CpuMeter meter;
  for (auto _ : state) {
    gate.reset();
    segments = 0;
    for (size_t pos = 0; pos + 1024 <= stream.size(); pos += 1024) {
      segments += gate.process_audio(stream.substr(pos, 1024)).size();
    }
    benchmark::DoNotOptimize(segments);
  }
  meter.report(state);
  state.counters["segments"] = static_cast<double>(segments);
  report(state);
}

BENCHMARK(BM_BareSileroEveryFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SegmenterFromChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
