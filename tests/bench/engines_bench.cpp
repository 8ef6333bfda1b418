// Recognition cost on the generated tiny-size whisper model (384 state, 4
// layers, random weights; decoding capped the same way everywhere):
//
//  - the whisper.cpp engine against whisper.cpp's own whisper_full with the
//    same settings on 30 s of speech: the engine's own work (settings, result
//    conversion) should stay within 5 % of the decode;
//  - the speech-span pipeline (Silero spans, one decode per span) against one
//    whisper_full over 5 minutes of espeak-ng speech, half of it silence.
//
//   build/tests/bench/engines_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <whisper.h>

#include "support/modelfixtures.h"
#include "support/speech.h"
#include "support/testutil.h"
#include "voxmill/engines/ggmlrunner.h"
#include "voxmill/vad/load_audio.h"

namespace {

namespace st = sonara::testing;
namespace fs = std::filesystem;

constexpr int kThreads = 4;
constexpr int kMaxTokens = 24;

const std::vector<std::string>& phrases() {
  static const std::vector<std::string> p = {
      "The quick brown fox jumps over the lazy dog.",
      "Voice activity detection finds speech in long recordings.",
      "Live subtitles appear while the meeting goes on.",
      "Please translate this sentence into another language.",
      "A longer sentence keeps on going for a while without a pause, so the segment grows.",
      "Numbers like three hundred and twelve are spoken too.",
  };
  return p;
}

// Speech phrases, each followed by silence as long as itself when
// `half_silence`, tiled until `seconds` and cut there.
std::vector<float> speech(double seconds, bool half_silence) {
  st::TempDir dir;
  std::vector<fs::path> parts;
  for (size_t i = 0; i < phrases().size(); ++i) {
    const auto p = dir / ("p" + std::to_string(i) + ".wav");
    st::make_speech_wav(p, phrases()[i]);
    parts.push_back(p);
    if (half_silence) {
      const auto s = dir / ("s" + std::to_string(i) + ".wav");
      st::make_silence_wav(s, st::wav_duration(p));
      parts.push_back(s);
    }
  }
  const auto block = dir / "block.wav";
  st::concat_wavs(parts, block);
  const std::vector<float> one = voxmill::load_audio(block).samples;
  std::vector<float> out;
  const size_t want = static_cast<size_t>(seconds * 16000);
  while (out.size() < want) out.insert(out.end(), one.begin(), one.end());
  out.resize(want);
  return out;
}

// The settings both sides decode with.
whisper_full_params raw_params() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = kThreads;
  p.language = "en";
  p.max_tokens = kMaxTokens;
  p.temperature = 0.0f;
  p.temperature_inc = 0.0f;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  // One decoder pass per 30 s window: with random weights, timestamps cut
  // segments short and whisper.cpp would re-encode the window many times.
  p.single_segment = true;
  return p;
}

voxmill::TranscribeOptions engine_options() {
  voxmill::TranscribeOptions o;
  o.language = "en";
  o.beam_size = 1;
  o.extra = {{"max_tokens", kMaxTokens}, {"temperature_inc", 0.0}, {"single_segment", true}};
  return o;
}

std::unique_ptr<voxmill::PyWhisperCppEngine> engine() {
  voxmill::EngineConfig c;
  c.model_path = st::generated_whisper_bench_model().string();
  c.engine_kwargs = {{"n_threads", kThreads}};
  auto e = std::make_unique<voxmill::PyWhisperCppEngine>(std::move(c));
  e->load();
  return e;
}

whisper_context* raw_context() {
  static whisper_context* ctx = [] {
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    return whisper_init_from_file_with_params(st::generated_whisper_bench_model().c_str(), cp);
  }();
  return ctx;
}

const std::vector<float>& speech30() {
  static const std::vector<float> s = speech(30.0, false);
  return s;
}

const std::vector<float>& speech300() {
  static const std::vector<float> s = speech(300.0, true);
  return s;
}

// Both sides in every iteration, in alternating order, so the load of a
// shared machine falls on both alike; the counters give each side's mean and
// the ratio of the sums.
void BM_Parity30s(benchmark::State& state) {
  whisper_context* ctx = raw_context();
  auto e = engine();
  const std::vector<float>& audio = speech30();
  const voxmill::TranscribeOptions o = engine_options();
  using clock = std::chrono::steady_clock;
  double raw_s = 0.0;
  double ours_s = 0.0;
  int64_t n = 0;
  std::vector<double> raw_each, ours_each;
  auto run_raw = [&] {
    const auto t0 = clock::now();
    if (whisper_full(ctx, raw_params(), audio.data(), static_cast<int>(audio.size())) != 0) {
      state.SkipWithError("whisper_full failed");
    }
    raw_s += std::chrono::duration<double>(clock::now() - t0).count();
  };
  std::string ours_text;
  auto run_ours = [&] {
    const auto t0 = clock::now();
    voxmill::TranscriptionResult r = e->transcribe(audio, o);
    ours_s += std::chrono::duration<double>(clock::now() - t0).count();
    ours_text.clear();
    for (const auto& seg : r.segments) ours_text += seg.text;
  };
  auto raw_text = [&] {
    std::string t;
    for (int i = 0; i < whisper_full_n_segments(ctx); ++i) t += whisper_full_get_segment_text(ctx, i);
    return t;
  };
  for (auto _ : state) {
    const double raw_before = raw_s;
    const double ours_before = ours_s;
    if (n % 2 == 0) {
      run_raw();
      run_ours();
    } else {
      run_ours();
      run_raw();
    }
    raw_each.push_back(raw_s - raw_before);
    ours_each.push_back(ours_s - ours_before);
    ++n;
    // Same settings, same model: the same text, or the comparison means nothing.
    if (raw_text() != ours_text) {
      state.SkipWithError("the engine and whisper_full decoded different texts");
      break;
    }
  }
  state.counters["tokens_text_bytes"] = static_cast<double>(ours_text.size());
  state.counters["whisper_full_s"] = raw_s / static_cast<double>(n);
  state.counters["ggmlrunner_s"] = ours_s / static_cast<double>(n);
  state.counters["ratio"] = ours_s / raw_s;
  // Medians resist the odd run slowed down by the rest of a shared machine.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2.0;
  };
  state.counters["whisper_full_median_s"] = median(raw_each);
  state.counters["ggmlrunner_median_s"] = median(ours_each);
  state.counters["median_ratio"] = median(ours_each) / median(raw_each);
}

void BM_WhisperFull5minHalfSilence(benchmark::State& state) {
  whisper_context* ctx = raw_context();
  const auto& audio = speech300();
  for (auto _ : state) {
    if (whisper_full(ctx, raw_params(), audio.data(), static_cast<int>(audio.size())) != 0) {
      state.SkipWithError("whisper_full failed");
      break;
    }
    state.counters["segments"] = whisper_full_n_segments(ctx);
  }
}

void BM_SpeechSpans5minHalfSilence(benchmark::State& state) {
  auto e = engine();
  const std::vector<float>& audio = speech300();
  voxmill::TranscribeOptions o = engine_options();
  o.vad_filter = true;
  o.vad_model = SONARA_SILERO_MODEL;
  for (auto _ : state) {
    voxmill::TranscriptionResult r = e->transcribe(audio, o);
    state.counters["segments"] = static_cast<double>(r.segments.size());
    state.counters["failed_spans"] = r.failed_spans;
  }
}

BENCHMARK(BM_Parity30s)->Unit(benchmark::kSecond)->Iterations(16);
BENCHMARK(BM_WhisperFull5minHalfSilence)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_SpeechSpans5minHalfSilence)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
