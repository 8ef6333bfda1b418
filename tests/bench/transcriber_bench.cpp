// The transcriber's own cost over 10 minutes of segmented speech: espeak-ng
// phrases tiled to ten minutes, cut by the real segmenter, recognised by the
// generated tiny-size whisper model through the real factory. The engine's
// decode time is measured around each decode; the worker's overhead is the
// wall time from the first segment queued to the last result taken, minus the
// decode time: queueing, PCM conversion, text assembly, the hallucination
// filter, log lines (written to /dev/null) and result records. It should stay
// under 2% of the decode time.
//
//   build/tests/bench/transcriber_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/audioconvert.h"
#include "sonara_engine/ggmlscribe.h"
#include "sonara_engine/utils/log.h"
#include "sonara_engine/voicegate.h"
#include "support/modelfixtures.h"
#include "support/speech.h"
#include "support/testutil.h"

namespace {

namespace st = sonara::testing;
using Clock = std::chrono::steady_clock;

constexpr double kAudioSeconds = 600.0;
constexpr size_t kRate = 16000;
constexpr size_t kChunkBytes = 1024;

// Ten minutes of phrases and pauses, cut into speech segments.
std::vector<std::string> speech_segments() {
  const std::vector<int16_t> samples = st::tiled_speech(kAudioSeconds);
  const std::string stream = sonara::samples_to_chunk(samples);
  sonara::SileroSegmentedVADManager gate(
      std::nullopt, std::nullopt, [](const std::optional<std::string>&) { return std::filesystem::path(SONARA_SILERO_MODEL); });
  std::vector<std::string> out;
  for (size_t pos = 0; pos + kChunkBytes <= stream.size(); pos += kChunkBytes) {
    for (auto& s : gate.process_audio(std::string_view(stream).substr(pos, kChunkBytes))) out.push_back(std::move(s));
  }
  return out;
}

// Times every decode of the real engine; tags each text with its number so no
// result is dropped as a repetition and every segment yields one result.
class TimedEngine : public voxmill::ASREngine {
 public:
  explicit TimedEngine(std::shared_ptr<voxmill::ASREngine> inner)
      : ASREngine(voxmill::EngineConfig{}), inner_(std::move(inner)) {}
  std::string engine_name() const override { return inner_->engine_name(); }
  void load() override {}
  voxmill::TranscriptionResult transcribe(const voxmill::AudioInput& audio,
                                          const voxmill::TranscribeOptions& options) override {
    const auto begin = Clock::now();
    voxmill::TranscriptionResult r = inner_->transcribe(audio, options);
    decode_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
    r.segments.insert(r.segments.begin(), voxmill::Segment{0.0, 0.0, "第" + std::to_string(++decodes) + "段 ", 1.0});
    return r;
  }
  std::atomic<int64_t> decode_ns{0};
  std::atomic<int> decodes{0};

 private:
  std::shared_ptr<voxmill::ASREngine> inner_;
};

void BM_TranscriberOverhead(benchmark::State& state) {
  static const std::vector<std::string> segments = speech_segments();
  st::TempDir dir;
  st::install_generated_whisper(dir / "models", st::generated_whisper_bench_model());

  // Log lines are formatted and written as in a verbose run, to /dev/null.
  sonara::Logger& log = sonara::get_logger();
  auto sink = std::make_shared<sonara::PlainStreamHandler>(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  log.add_handler(sink);
  log.set_level(sonara::LogLevel::kInfo);

  double audio_s = 0;
  for (const auto& s : segments) audio_s += static_cast<double>(s.size()) / 2.0 / kRate;

  for (auto _ : state) {
    std::shared_ptr<TimedEngine> engine;
    sonara::TranscriberSeams seams = sonara::default_transcriber_seams();
    sonara::ModelLoader real = seams.load_model;
    seams.load_model = [&](const sonara::ModelLoadRequest& r) -> std::shared_ptr<voxmill::ASREngine> {
      sonara::ModelLoadRequest capped = r;
      capped.config["max_tokens"] = 8;
      capped.config["temperature_inc"] = 0.0;
      engine = std::make_shared<TimedEngine>(real(capped));
      return engine;
    };
    seams.data_dir = [&] { return (dir / "data").string(); };
    sonara::TranscriberOptions o;
    o.models_root = (dir / "models").string();
    o.language = "en";
    o.extra = sonara::Transcriber::get_realtime_params();
    sonara::Transcriber t(o, seams);
    t.start();  // the model load is not part of the figure

    const auto begin = Clock::now();
    for (const auto& s : segments) t.put_audio(s);
    size_t results = 0;
    while (results < segments.size()) {
      if (!t.get_result(true, std::chrono::seconds(120))) break;
      ++results;
    }
    const double wall_s = std::chrono::duration<double>(Clock::now() - begin).count();
    t.stop();

    const double decode_s = static_cast<double>(engine->decode_ns.load()) / 1e9;
    state.SetIterationTime(wall_s);
    state.counters["segments"] = static_cast<double>(segments.size());
    state.counters["results"] = static_cast<double>(results);
    state.counters["audio_s"] = audio_s;
    state.counters["decode_s"] = decode_s;
    state.counters["overhead_ms"] = (wall_s - decode_s) * 1e3;
    state.counters["overhead_pct"] = (wall_s - decode_s) / decode_s * 100.0;
  }
  log.remove_handler(sink);
  ::close(sink->fd());
}
BENCHMARK(BM_TranscriberOverhead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
