// Live runs on this machine's private PulseAudio null sink, as a user runs
// them, with the small generated whisper model (64 state, 1 layer, 2 heads,
// 64-token text context; the latency runs also the tiny-size one) and 4
// decode threads.
//
// Processor time (whole process, from /proc/<pid>/stat):
//   BM_ProgramSilent   the built `sonara` in a tmux terminal hearing silence for
//                      20 s: CPU-seconds per second (goal <= 0.05).
//   BM_ProgramSpeech   the same program hearing a minute of speech and pauses:
//                      CPU-seconds per second of audio.
//   BM_StreamSilent / BM_StreamSpeech (step 3000 and 500 ms): whisper.cpp's own
//                      `stream` example on the same sink, model and threads,
//                      when it was built (it needs SDL2).
// Latency (the engine in this process, the sink's monitor as its default
// input, four phrases with pauses, decodes capped as said at `capped`):
//   BM_SpeechEndToSubtitle/<busy>/<state>: idle (0) or with four busy loops
//                      beside it (4), on the small scripted model (64 state)
//                      or the scripted tiny-size one (384 state, 4 layers,
//                      6 heads): from the end of a phrase's speech as played
//                      (its last audible sample, not the silence espeak-ng
//                      leaves after it) to its subtitle callback, median and
//                      p95, against the decode of the same segment alone
//                      (median), and the segmenter's share (speech end to
//                      hand-over: its silence hangover).
//
// The machine is shared: every benchmark reports the load average at its start.
//
//   build/tests/bench/live_bench [--program=/path/to/sonara] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sonara_engine/core.h"
#include "support/cliprogram.h"
#include "support/modelfixtures.h"
#include "support/pulsebox.h"
#include "support/speech.h"
#include "support/testutil.h"
#include "voxmill/factory.h"

namespace {

namespace fs = std::filesystem;
namespace st = sonara::testing;
using namespace std::chrono_literals;

std::string g_program = SONARA_CLI_PROGRAM;

// utime + stime of a process, in seconds.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t process_threads(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    (void)e;
    ++n;
  }
  return n;
}

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// CPU-seconds the process used per wall second over `seconds`.
double cpu_rate(pid_t pid, double seconds) {
  const double c0 = process_cpu(pid), t0 = now_s();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return (process_cpu(pid) - c0) / (now_s() - t0);
}

// A minute of speech and pauses as a WAV.
fs::path minute_of_speech(const fs::path& dir) {
  const fs::path wav = dir / "minute.wav";
  if (!fs::exists(wav)) {
    const std::vector<int16_t> samples = st::tiled_speech(60.0);
    const fs::path raw = dir / "minute.raw";
    st::write_file(raw, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
    st::run_command("sox -t raw -r 16000 -e signed -b 16 -c 1 " + st::shell_quote(raw.string()) + " " +
                    st::shell_quote(wav.string()));
  }
  return wav;
}

// Installs the whisper model (the small scripted one unless told) and Silero into `root`.
void install_models(const fs::path& root, const fs::path& whisper = st::generated_short_whisper_model()) {
  st::install_generated_whisper(root, whisper);
  st::install_generated_distribution(root, "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
}

// The program's listing line for the PulseAudio device.
std::string pulse_device(const st::CliProgram& prog) {
  const sonara::RunResult r = prog.run({"--list-devices"});
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("[", 0) == 0 && l.find("] pulse (") != std::string::npos) return l.substr(1, l.find(']') - 1);
  }
  return "";
}

// The built program listening on the box in a tmux pane; its pid.
struct RunningProgram {
  st::CliProgram prog;
  std::unique_ptr<st::TmuxPane> pane;
  pid_t pid = -1;

  bool start(const st::PulseBox& box, std::string* why) {
    prog.env.emplace_back("PULSE_SERVER", box.server());
    if (g_program != SONARA_CLI_PROGRAM) fs::copy_file(g_program, prog.program(), fs::copy_options::overwrite_existing);
    const fs::path root = prog.dir() / "models";
    install_models(root);
    const std::string device = pulse_device(prog);
    if (device.empty()) {
      *why = "no pulse device listed";
      return false;
    }
    const std::string cmd = prog.command_line({"--device", device, "--transcribe-only", "-k", "-s", "en",
                                               "--models-root", root.string()});
    pane = std::make_unique<st::TmuxPane>("sh -c " + st::shell_quote("echo SONARA_PID=$$; exec " + cmd));
    if (!pane->wait_for("按 Ctrl+C 停止...", 120s)) {
      *why = "the program did not get ready: " + pane->capture();
      return false;
    }
    const std::string screen = pane->capture();
    pid = std::stoi(screen.substr(screen.find("SONARA_PID=") + 11));
    std::this_thread::sleep_for(2s);  // the ready chime has played, start-up work is done
    return true;
  }
  void stop() {
    if (!pane) return;
    pane->send_keys({"C-c"});
    pane->wait_for("任务已保存", 120s);
  }
};

void BM_ProgramSilent(benchmark::State& state) {
  state.counters["load_avg_1m"] = st::load_average();
  std::string why;
  auto box = st::PulseBox::start(&why);
  if (!box) return state.SkipWithError(("no PulseAudio server: " + why).c_str());
  for (auto _ : state) {
    RunningProgram run;
    if (!run.start(*box, &why)) return state.SkipWithError(why.c_str());
    state.counters["threads"] = static_cast<double>(process_threads(run.pid));
    state.counters["cpu_s_per_s"] = cpu_rate(run.pid, 20.0);
    run.stop();
  }
}
BENCHMARK(BM_ProgramSilent)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ProgramSpeech(benchmark::State& state) {
  state.counters["load_avg_1m"] = st::load_average();
  std::string why;
  auto box = st::PulseBox::start(&why);
  if (!box) return state.SkipWithError(("no PulseAudio server: " + why).c_str());
  for (auto _ : state) {
    RunningProgram run;
    if (!run.start(*box, &why)) return state.SkipWithError(why.c_str());
    const fs::path wav = minute_of_speech(run.prog.dir());
    const double audio = st::wav_duration(wav);
    const double c0 = process_cpu(run.pid);
    box->play_file(wav.string());
    std::this_thread::sleep_for(3s);  // the last utterance is recognised
    state.counters["cpu_s_per_audio_s"] = (process_cpu(run.pid) - c0) / audio;
    run.stop();
    const std::string screen = run.pane->capture();
    size_t subtitles = 0;
    for (size_t at = screen.find("[en] "); at != std::string::npos; at = screen.find("[en] ", at + 5)) ++subtitles;
    state.counters["subtitles"] = static_cast<double>(subtitles);
  }
}
BENCHMARK(BM_ProgramSpeech)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

#ifdef WHISPER_STREAM_PROGRAM
// whisper.cpp's `stream` example on the box's default input.
pid_t start_stream(const st::PulseBox& box, int step_ms, const fs::path& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PULSE_SERVER", box.server().c_str(), 1);
    ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    const std::string model = st::generated_short_whisper_model().string();
    const std::string step = std::to_string(step_ms);
    FILE* out = std::fopen(log.c_str(), "w");
    if (out) {
      ::dup2(fileno(out), 1);
      ::dup2(fileno(out), 2);
    }
    ::execl(WHISPER_STREAM_PROGRAM, WHISPER_STREAM_PROGRAM, "-m", model.c_str(), "-t", "4", "--step", step.c_str(),
            "--length", "10000", "-l", "en", nullptr);
    ::_exit(127);
  }
  return pid;
}

void stop_child(pid_t pid) {
  ::kill(pid, SIGINT);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void BM_StreamSilent(benchmark::State& state) {
  state.counters["load_avg_1m"] = st::load_average();
  std::string why;
  auto box = st::PulseBox::start(&why);
  if (!box) return state.SkipWithError(("no PulseAudio server: " + why).c_str());
  st::TempDir dir;
  for (auto _ : state) {
    const pid_t pid = start_stream(*box, static_cast<int>(state.range(0)), dir / "stream.log");
    std::this_thread::sleep_for(5s);  // model loaded, capture running
    state.counters["cpu_s_per_s"] = cpu_rate(pid, 20.0);
    stop_child(pid);
  }
}
BENCHMARK(BM_StreamSilent)->Arg(3000)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_StreamSpeech(benchmark::State& state) {
  state.counters["load_avg_1m"] = st::load_average();
  std::string why;
  auto box = st::PulseBox::start(&why);
  if (!box) return state.SkipWithError(("no PulseAudio server: " + why).c_str());
  st::TempDir dir;
  const fs::path wav = minute_of_speech(dir.path());
  const double audio = st::wav_duration(wav);
  for (auto _ : state) {
    const pid_t pid = start_stream(*box, static_cast<int>(state.range(0)), dir / "stream.log");
    std::this_thread::sleep_for(5s);
    const double c0 = process_cpu(pid);
    box->play_file(wav.string());
    std::this_thread::sleep_for(3s);
    state.counters["cpu_s_per_audio_s"] = (process_cpu(pid) - c0) / audio;
    stop_child(pid);
  }
}
BENCHMARK(BM_StreamSpeech)->Arg(3000)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
#endif

// Four processes that keep a core each busy until destroyed.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

std::vector<float> read_pcm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto v = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

// Random weights never find the end of the text, and their timestamps make
// whisper.cpp step through a segment in many small windows: the latency runs
// cap the decode (greedy, no temperature fallback, 8 tokens, one window), the
// same for the live run and for the decode alone.
voxmill::LoadModelOptions capped(voxmill::LoadModelOptions o) {
  o.engine_options["max_tokens"] = 8;
  o.engine_options["temperature_inc"] = 0.0;
  o.engine_options["single_segment"] = true;
  return o;
}

void BM_SpeechEndToSubtitle(benchmark::State& state) {
  state.counters["load_avg_1m"] = st::load_average();
  std::string why;
  auto box = st::PulseBox::start(&why);  // before the audio library first starts
  if (!box) return state.SkipWithError(("no PulseAudio server: " + why).c_str());
  st::TempDir dir;
  const fs::path root = dir / "models";
  install_models(root, state.range(1) == 384 ? st::generated_scripted_bench_whisper_model()
                                             : st::generated_short_whisper_model());
  const std::vector<std::string> phrases = {"The quick brown fox jumps over the lazy dog.",
                                            "Live subtitles appear while the meeting goes on.",
                                            "Please translate this sentence into another language.",
                                            "Good morning everyone."};
  std::vector<fs::path> parts;
  std::vector<double> phrase_end;  // seconds into the played file: each phrase's last audible sample
  double t = 0;
  st::make_silence_wav(dir / "pause.wav", 3.0);
  for (size_t i = 0; i < phrases.size(); ++i) {
    const fs::path p = dir / ("p" + std::to_string(i) + ".wav");
    st::make_speech_wav(p, phrases[i]);
    parts.push_back(dir / "pause.wav");
    parts.push_back(p);
    t += st::wav_duration(dir / "pause.wav");
    phrase_end.push_back(t + st::last_audible_second(p));
    t += st::wav_duration(p);
  }
  parts.push_back(dir / "pause.wav");
  st::concat_wavs(parts, dir / "phrases.wav");

  BusyLoops busy(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    sonara::EngineTuning tuning;
    tuning.recognizer_stop_bound = 30s;
    sonara::EngineSeams seams;
    seams.load_model = [](const voxmill::LoadModelOptions& o) -> std::unique_ptr<voxmill::ASREngine> {
      // A numbered result: the hallucination filter keeps every utterance.
      auto number = [](int n) { return "#" + std::to_string(n) + " "; };
      return std::make_unique<st::LabelledEngine>(voxmill::load_model(capped(o)), number);
    };
    sonara::SonaraEngine engine(dir / "tasks", seams, tuning);
    sonara::StartOptions o;
    o.model_id = "whisper-small";
    o.models_root = root.string();
    o.source_lang = "en";
    engine.start(o);
    std::this_thread::sleep_for(1s);
    const double t0 = now_s();
    box->play_file((dir / "phrases.wav").string());
    std::this_thread::sleep_for(2s);
    const auto record = engine.stop();
    if (!record) return state.SkipWithError("no task");
    const fs::path segments = dir / "tasks" / (*record)["task_id"].get<std::string>() / "segments";

    auto alone = voxmill::load_model([&] {
      voxmill::LoadModelOptions lo;
      lo.model_id = "whisper-small";
      lo.models_root = root.string();
      lo.engine_options = {{"n_threads", 4}};
      return capped(lo);
    }());
    voxmill::TranscribeOptions to;
    to.language = "en";
    std::vector<double> latency, decode_alone, decode_live, hangover;
    for (const auto& m : engine.latency_marks()) {
      // The phrase this segment ends: the last one to end before its hand-over.
      double end = -1;
      for (double e : phrase_end) {
        if (t0 + e <= m.handed_at) end = t0 + e;
      }
      if (end < 0) continue;
      latency.push_back(m.delivered_at - end);
      hangover.push_back(m.handed_at - end);
      decode_live.push_back(m.recognition_s);
      char name[32];
      std::snprintf(name, sizeof name, "%04lld.pcm", static_cast<long long>(m.index));
      const auto samples = read_pcm(segments / name);
      const double d0 = now_s();
      alone->transcribe(samples, to);
      decode_alone.push_back(now_s() - d0);
    }
    if (latency.empty()) return state.SkipWithError("no subtitle came");
    state.counters["utterances"] = static_cast<double>(latency.size());
    state.counters["end_to_subtitle_median_s"] = percentile(latency, 0.5);
    state.counters["end_to_subtitle_p95_s"] = percentile(latency, 0.95);
    state.counters["decode_alone_median_s"] = percentile(decode_alone, 0.5);
    state.counters["decode_in_run_median_s"] = percentile(decode_live, 0.5);
    state.counters["end_to_handover_median_s"] = percentile(hangover, 0.5);
  }
}
BENCHMARK(BM_SpeechEndToSubtitle)
    ->ArgNames({"busy", "state"})
    ->ArgsProduct({{0, 4}, {64, 384}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--program=", 0) == 0) {
      g_program = a.substr(10);
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
