// The live engine end to end.
//
// Latency: espeak-ng phrases with pauses played at real time by the fake
// source, cut by the real Silero segmenter, recognised by the generated
// tiny-size whisper model (decodes capped). Per utterance: from the moment the
// end of its segment was played to the subtitle callback, against the
// recogniser's own time for that utterance. The engine's share is its own
// part: end of the segment played -> hand-over (capture granularity,
// segmenting, the segment file) and result -> callback returned (record,
// delivery); time queued behind an earlier decode is reported apart.
//
// Engine against whisper.cpp's own `whisper-cli` (built from the same sources
// by whisper.cpp's own CMake: whisper_cli_reference), on the scripted
// tiny-size model (384 state, 4 layers, 6 heads), the same espeak-ng phrase,
// one run of each in every iteration, alternating which goes first. Whole
// run: our engine's load and recognition of the WAV file in this process
// against the whole `whisper-cli` process; recognition: the engine's
// transcribe call against whisper-cli's "total time" less its "load time";
// encode and decode (sampling, decoder and prompt steps): whisper.cpp's own
// timings on both sides. Medians; the goal is a whole-run ratio of at most
// 1.05. The same parameters on both sides:
//   4 threads                 -t 4               n_threads 4
//   greedy, best of 5         -bs 1              beam_size 1 (whisper.cpp's greedy default)
//   temperature 0, fallback   defaults           defaults (0, +0.2 steps)
//   timestamps on             default            default
//   language en               -l en              language "en"
//   flash attention on, CPU   defaults           defaults
// whisper-cli is missing until built by hand:
//   cmake --build build --target engine_bench whisper_cli_reference
//
// Soak: one hour of speech and silence played 100 times faster than real time
// through the whole engine (real Silero segmenter, segment and audio files,
// the transcriber over a recogniser that answers in 20 ms). Resident memory
// after the first minute of audio and at the end, and the threads and file
// descriptors left after stop.
//
//   build/tests/bench/engine_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/childproc.h"
#include "sonara_engine/core.h"
#include "sonara_engine/utils/log.h"
#include "common/textform.h"
#include "support/fakelivesource.h"
#include "support/modelfixtures.h"
#include "support/speech.h"
#include "support/testutil.h"
#include "voxmill/engines/ggmlrunner.h"
#include "voxmill/engines/ggmlrunner_internal.h"
#include "voxmill/factory.h"

namespace {

namespace fs = std::filesystem;
namespace st = sonara::testing;
using namespace std::chrono_literals;

// Phrases with pauses long enough for each to be recognised before the next.
std::vector<int16_t> phrases_with_pauses(const fs::path& dir, double pause) {
  const std::vector<std::string> phrases = {
      "The quick brown fox jumps over the lazy dog.", "Live subtitles appear while the meeting goes on.",
      "Please translate this sentence into another language.", "Short words.",
      "Voice activity detection finds speech in long recordings.", "Good morning everyone."};
  std::vector<fs::path> parts;
  st::make_silence_wav(dir / "pause.wav", pause);
  for (size_t i = 0; i < phrases.size(); ++i) {
    st::make_speech_wav(dir / ("p" + std::to_string(i) + ".wav"), phrases[i]);
    parts.push_back(dir / "pause.wav");
    parts.push_back(dir / ("p" + std::to_string(i) + ".wav"));
  }
  parts.push_back(dir / "pause.wav");
  st::concat_wavs(parts, dir / "block.wav");
  return st::read_wav16(dir / "block.wav").samples;
}

void quiet_logs() {
  // Log lines go to the null device; the engine's own lines are part of its cost.
  const int fd = ::open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    ::dup2(fd, 2);
    ::close(fd);
  }
}

size_t count_entries(const char* dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

double rss_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_UtteranceLatency(benchmark::State& state) {
  st::TempDir dir;
  const auto audio = phrases_with_pauses(dir.path(), 6.0);
  st::install_generated_whisper(dir / "models", st::generated_whisper_bench_model());
  st::install_generated_distribution(dir / "models", "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);

  for (auto _ : state) {
    st::FakeLiveSourceOptions so;
    so.speed = 1.0;
    auto src = std::make_shared<st::FakeLiveSource>(audio, so);
    sonara::EngineSeams seams;
    seams.make_audio_source = st::FakeLiveSource::factory(src);
    seams.load_model = [](const voxmill::LoadModelOptions& o) {
      voxmill::LoadModelOptions capped = o;
      capped.engine_options["max_tokens"] = 8;
      capped.engine_options["temperature_inc"] = 0.0;
      capped.engine_options["audio_ctx"] = 256;  // short utterances need no 30 s window
      // A numbered result: the hallucination filter keeps every utterance.
      auto number = [](int n) { return "#" + std::to_string(n) + " "; };
      return std::make_unique<st::LabelledEngine>(voxmill::load_model(capped), number);
    };
    sonara::EngineTuning tuning;
    tuning.recognizer_stop_bound = 300s;  // stop waits for every utterance
    sonara::SonaraEngine engine(dir / "tasks", seams, tuning);
    std::atomic<int> delivered{0};
    engine.set_callback([&](const sonara::SubtitleResult&) { ++delivered; });
    sonara::StartOptions o;
    o.model_id = "whisper-small";
    o.models_root = (dir / "models").string();
    o.source_lang = "en";
    engine.start(o);
    while (!src->finished()) std::this_thread::sleep_for(20ms);
    engine.stop();

    // The engine's own part: from the end of the segment being played to its
    // hand-over (capture granularity, segmenting, the segment file), and from
    // the result to the callback's return (record, delivery). Waiting in the
    // recogniser's queue behind an earlier decode is reported apart.
    double latency = 0, recognition = 0, share_max = 0, own = 0, queued = 0;
    int n = 0;
    for (const auto& m : engine.latency_marks()) {
      const double played = std::chrono::duration<double>(src->played_at(m.end_sample).time_since_epoch()).count();
      const double mine = (m.handed_at - played) + (m.delivered_at - m.result_at);
      latency += m.delivered_at - played;
      recognition += m.recognition_s;
      own += mine;
      queued += std::max(0.0, (m.result_at - m.recognition_s) - m.handed_at);
      share_max = std::max(share_max, mine / m.recognition_s);
      ++n;
    }
    if (n == 0) {
      state.SkipWithError("no utterance came through");
      return;
    }
    state.counters["utterances"] = n;
    state.counters["latency_ms"] = latency / n * 1000;
    state.counters["recognition_ms"] = recognition / n * 1000;
    state.counters["own_ms"] = own / n * 1000;
    state.counters["queue_wait_ms"] = queued / n * 1000;
    state.counters["engine_share_pct"] = own / recognition * 100;
    state.counters["engine_share_max_pct"] = share_max * 100;
  }
}
BENCHMARK(BM_UtteranceLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2.0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One figure of whisper.cpp's timing report ("encode time = 512.30 ms"), in
// seconds; negative when the report lacks it.
double reported_s(const std::string& report, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(name + R"( time =\s*([0-9.]+) ms)"))) return -1.0;
  return std::stod(m[1]) / 1000.0;
}

// Sampling, decoder and prompt steps of a timing report, in seconds.
double decode_s(const std::string& report) {
  return reported_s(report, "sample") + reported_s(report, "decode") + reported_s(report, "batchd") +
         reported_s(report, "prompt");
}

// whisper.cpp's timing report of a context (whisper_print_timings), caught
// from its log. The engine routes whisper.cpp's log once, at its first load;
// this takes the log over from then on, and drops every other line.
std::string* g_timing_report = nullptr;
std::string timing_report(whisper_context* ctx) {
  std::string report;
  whisper_log_set(
      [](ggml_log_level, const char* text, void*) {
        if (g_timing_report && text) *g_timing_report += text;
      },
      nullptr);
  g_timing_report = &report;
  whisper_print_timings(ctx);
  g_timing_report = nullptr;
  return report;
}

// The text of a run: whisper-cli's segment lines ("[00:00:00.000 --> ...]   text")
// or the engine's segments, each trimmed, joined by "|".
std::string cli_text(const std::string& out) {
  std::string text;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t close = line.find("]  ");
    if (line.rfind("[", 0) != 0 || close == std::string::npos) continue;
    text += (text.empty() ? "" : "|") + sonara::ascii_trim(line.substr(close + 1));
  }
  return text;
}

void BM_EngineVsWhisperCli(benchmark::State& state) {
  state.counters["load_avg_1m"] = st::load_average();
  const std::string cli = WHISPER_CLI_PROGRAM;
  if (!fs::exists(cli)) {
    return state.SkipWithError(("whisper-cli is not built (" + cli +
                                "): cmake --build build --target whisper_cli_reference").c_str());
  }
  st::TempDir dir;
  const fs::path wav = dir / "phrase.wav";
  st::make_speech_wav(wav, "The quick brown fox jumps over the lazy dog.");
  const std::string model = st::generated_scripted_bench_whisper_model().string();
  constexpr int kThreads = 4;

  std::vector<double> ours_whole, ours_recognition, ours_encode, ours_decode;
  std::vector<double> cli_whole, cli_recognition, cli_encode, cli_decode;
  std::string ours_text, theirs_text;
  auto run_ours = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    voxmill::EngineConfig c;
    c.model_path = model;
    c.engine_kwargs = {{"n_threads", kThreads}};
    voxmill::PyWhisperCppEngine engine(std::move(c));
    engine.load();
    const auto t1 = std::chrono::steady_clock::now();
    voxmill::TranscribeOptions o;
    o.language = "en";
    o.beam_size = 1;
    const voxmill::TranscriptionResult r = engine.transcribe(wav, o);
    ours_recognition.push_back(seconds_since(t1));
    ours_whole.push_back(seconds_since(t0));
    // whisper.cpp's own report of the run, as whisper-cli prints it.
    const std::string report = timing_report(voxmill::ggml_internal::_loaded(engine)->ctx);
    ours_encode.push_back(reported_s(report, "encode"));
    ours_decode.push_back(decode_s(report));
    ours_text.clear();
    for (const auto& seg : r.segments) ours_text += (ours_text.empty() ? "" : "|") + sonara::ascii_trim(seg.text);
  };
  auto run_cli = [&]() -> bool {
    sonara::RunOptions ro;
    ro.search_path = false;
    ro.timeout_s = 600.0;
    const auto t0 = std::chrono::steady_clock::now();
    const sonara::RunResult r = sonara::run_process(
        {cli, "-m", model, "-f", wav.string(), "-t", std::to_string(kThreads), "-bs", "1", "-l", "en"}, ro);
    cli_whole.push_back(seconds_since(t0));
    const double total = reported_s(r.err, "total"), load = reported_s(r.err, "load");
    if (!r.status.success() || total < 0 || load < 0) {
      state.SkipWithError(("whisper-cli failed: " + r.err).c_str());
      return false;
    }
    cli_recognition.push_back(total - load);
    cli_encode.push_back(reported_s(r.err, "encode"));
    cli_decode.push_back(decode_s(r.err));
    theirs_text = cli_text(r.out);
    return true;
  };
  int64_t n = 0;
  for (auto _ : state) {
    if (n++ % 2 == 0) {
      run_ours();
      if (!run_cli()) return;
    } else {
      if (!run_cli()) return;
      run_ours();
    }
    // Same model, audio and parameters: the same text, or the comparison means nothing.
    if (ours_text != theirs_text) {
      return state.SkipWithError(("different texts: engine \"" + ours_text + "\", whisper-cli \"" + theirs_text +
                                  "\"").c_str());
    }
  }
  state.counters["engine_whole_s"] = median(ours_whole);
  state.counters["cli_whole_s"] = median(cli_whole);
  state.counters["ratio_whole"] = median(ours_whole) / median(cli_whole);
  state.counters["engine_recognition_s"] = median(ours_recognition);
  state.counters["cli_recognition_s"] = median(cli_recognition);
  state.counters["ratio_recognition"] = median(ours_recognition) / median(cli_recognition);
  state.counters["engine_encode_s"] = median(ours_encode);
  state.counters["cli_encode_s"] = median(cli_encode);
  state.counters["engine_decode_s"] = median(ours_decode);
  state.counters["cli_decode_s"] = median(cli_decode);
  state.counters["load_avg_1m_end"] = st::load_average();
}
BENCHMARK(BM_EngineVsWhisperCli)->Iterations(10)->Unit(benchmark::kSecond)->UseRealTime();

// Answers at once with a new text each time (so the filter keeps it).
class QuickAsr : public voxmill::ASREngine {
 public:
  QuickAsr() : ASREngine(voxmill::EngineConfig{}) {}
  std::string engine_name() const override { return "quick"; }
  void load() override {}
  voxmill::TranscriptionResult transcribe(const voxmill::AudioInput& audio, const voxmill::TranscribeOptions&) override {
    std::this_thread::sleep_for(20ms);
    const double seconds = static_cast<double>(std::get<std::vector<float>>(audio).size()) / 16000.0;
    return {{voxmill::Segment{0.0, seconds, "utterance number " + std::to_string(++n_), 0.9}}, "en"};
  }

 private:
  int n_ = 0;
};

void BM_OneHourSoak(benchmark::State& state) {
  st::TempDir dir;
  const auto block = phrases_with_pauses(dir.path(), 1.5);
  st::install_generated_distribution(dir / "models", "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
  constexpr int64_t kHour = 3600LL * 16000;

  for (auto _ : state) {
    const size_t threads_before = count_entries("/proc/self/task");
    const size_t fds_before = count_entries("/proc/self/fd");
    st::FakeLiveSourceOptions so;
    so.speed = 100.0;
    so.total_samples = kHour;
    auto src = std::make_shared<st::FakeLiveSource>(block, so);
    sonara::EngineSeams seams;
    seams.make_audio_source = st::FakeLiveSource::factory(src);
    seams.load_model = [](const voxmill::LoadModelOptions&) { return std::make_unique<QuickAsr>(); };
    double rss_minute = 0, rss_end = 0;
    size_t threads_running = 0;
    int64_t results = 0;
    {
      sonara::SonaraEngine engine(dir / "tasks", seams);
      std::atomic<int64_t> delivered{0};
      engine.set_callback([&](const sonara::SubtitleResult&) { ++delivered; });
      sonara::StartOptions o;
      o.model_id = "whisper-small";
      o.models_root = (dir / "models").string();
      o.source_lang = "en";
      engine.start(o);
      threads_running = count_entries("/proc/self/task");
      while (src->position() < 60 * 16000) std::this_thread::sleep_for(10ms);
      rss_minute = rss_mib();
      while (!src->finished()) std::this_thread::sleep_for(50ms);
      rss_end = rss_mib();
      auto record = engine.stop();
      results = record ? (*record)["result_count"].get<int64_t>() : -1;
    }
    state.counters["results"] = static_cast<double>(results);
    state.counters["rss_1min_MiB"] = rss_minute;
    state.counters["rss_end_MiB"] = rss_end;
    state.counters["rss_growth_pct"] = (rss_end - rss_minute) / rss_minute * 100;
    state.counters["threads_while_running"] = static_cast<double>(threads_running);
    state.counters["threads_left"] = static_cast<double>(count_entries("/proc/self/task")) - threads_before;
    state.counters["fds_left"] = static_cast<double>(count_entries("/proc/self/fd")) - fds_before;
  }
}
BENCHMARK(BM_OneHourSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
