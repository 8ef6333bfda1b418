// The engine for real: espeak-ng phrases through the real Silero segmenter
// and the generated whisper model installed in a temporary models root (live
// run from a fake source, and through a private PulseAudio server and the
// real microphone capture), then re-transcription of the saved task with and
// without translation against a loopback translation service. Decodes are
// capped; the random-weight text means nothing, so each live result is tagged
// with its number and the checks are on counts, order, files and times.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "common/jsonio.h"
#include "sonara_engine/core.h"
#include "sonara_engine/utils/log.h"
#include "support/fakelivesource.h"
#include "support/loopserver.h"
#include "support/modelfixtures.h"
#include "support/pulsebox.h"
#include "support/testutil.h"
#include "verbalis/verbalis.h"
#include "voxmill/factory.h"
#include "voxmill/vad/vad_speech_scene.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

template <typename Pred>
bool wait_until(Pred pred, std::chrono::duration<double> bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Cue {
  double start = 0, end = 0;
  std::string text;
};

double srt_seconds(const std::string& t) {
  return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stoi(t.substr(6, 2)) +
         std::stoi(t.substr(9, 3)) / 1000.0;
}

// Parses SubRip strictly: numbered from 1, one time line, text, blank line.
std::vector<Cue> parse_srt(const fs::path& path) {
  std::ifstream in(path);
  std::vector<Cue> cues;
  std::string line;
  const std::regex times(R"((\d\d:\d\d:\d\d,\d\d\d) --> (\d\d:\d\d:\d\d,\d\d\d))");
  while (std::getline(in, line)) {
    EXPECT_EQ(line, std::to_string(cues.size() + 1));
    std::string t;
    EXPECT_TRUE(std::getline(in, t));
    std::smatch m;
    EXPECT_TRUE(std::regex_match(t, m, times)) << t;
    if (m.empty()) return cues;
    Cue c{srt_seconds(m[1]), srt_seconds(m[2]), ""};
    while (std::getline(in, line) && !line.empty()) c.text += (c.text.empty() ? "" : "\n") + line;
    EXPECT_FALSE(c.text.empty());
    cues.push_back(c);
  }
  return cues;
}

void expect_in_order_inside(const std::vector<Cue>& cues, double duration) {
  double last = 0;
  for (const auto& c : cues) {
    EXPECT_GE(c.start, last);
    EXPECT_LE(c.start, c.end);
    EXPECT_LE(c.end, duration + 0.001);
    last = c.end;
  }
}

class EngineModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    scene_ = new voxmill::testing::SpeechScene(voxmill::testing::make_speech_scene(
        dir_->path(), "scene", {"Good morning everyone.", "The weather is fine today.", "Please open your books."},
        1.2));
    // The scene without the silence after its last phrase.
    std::vector<fs::path> parts;
    for (size_t i = 0; i < scene_->phrases.size(); ++i) {
      parts.push_back(dir_->path() / "scene_gap.wav");
      parts.push_back(dir_->path() / ("scene_phrase" + std::to_string(i) + ".wav"));
    }
    testing::concat_wavs(parts, dir_->path() / "scene_tail.wav");
    testing::install_generated_whisper(root());
    testing::install_generated_distribution(root(), "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
  }
  static void TearDownTestSuite() {
    delete scene_;
    delete dir_;
  }
  static fs::path root() { return dir_->path() / "models"; }

  void SetUp() override { testing::clear_proxy_env(); }

  // Real loading with capped decodes; the live recogniser is tagged.
  EngineSeams seams() {
    EngineSeams s;
    s.load_model = [this](const voxmill::LoadModelOptions& o) -> std::unique_ptr<voxmill::ASREngine> {
      voxmill::LoadModelOptions capped = o;
      capped.engine_options["max_tokens"] = 6;
      capped.engine_options["temperature_inc"] = 0.0;
      capped.engine_options["n_threads"] = 2;  // CI machines have two cores
      ++loads_;
      auto e = voxmill::load_model(capped);
      // "第N段" leads each result so the hallucination filter keeps every utterance.
      auto tag = [](int n) { return "第" + std::to_string(n) + "段 "; };
      if (live_load_) return std::make_unique<testing::LabelledEngine>(std::move(e), tag);
      return e;
    };
    s.make_translator = [this](const TranslatorOptions& t) {
      verbalis::TranslatorConfig cfg = translator_config(t);
      cfg.services.google_translate = svc_.url() + "/translate_a/single";
      cfg.retry.retry_delay = 0.2;
      return std::make_unique<verbalis::Verbalis>(cfg);
    };
    return s;
  }
  // A loaded CI machine decodes slowly: stop waits for every utterance.
  static EngineTuning tuning() {
    EngineTuning t;
    t.recognizer_stop_bound = std::chrono::seconds(120);
    return t;
  }
  StartOptions opts() {
    StartOptions o;
    o.model_id = "whisper-small";
    o.models_root = root().string();
    o.source_lang = "en";
    o.target_lang = "zh";
    o.keep_audio = true;
    return o;
  }

  // Runs the live task and returns its id; checks one segment and one
  // subtitle per phrase.
  std::string live_run(SonaraEngine& engine, const std::function<void()>& feed) {
    std::vector<SubtitleResult> got;
    std::mutex mu;
    engine.set_callback([&](const SubtitleResult& r) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(r);
    });
    live_load_ = true;
    engine.start(opts());
    const std::string id = engine.current_session()->task_id;
    feed();
    auto record = engine.stop();
    live_load_ = false;
    EXPECT_TRUE(record);
    if (!record) return id;
    const size_t phrases = scene_->phrases.size();
    EXPECT_EQ((*record)["result_count"], phrases);
    EXPECT_EQ((*record)["status"], "completed");
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(got.size(), phrases);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text.rfind("第" + std::to_string(i + 1) + "段", 0), 0u) << got[i].text;
      EXPECT_EQ(got[i].source, "en");
      EXPECT_EQ(got[i].translated, "");
    }
    const fs::path task = dir_->path() / "tasks" / id;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(task / "segments")) files += e.path().extension() == ".pcm";
    EXPECT_EQ(files, phrases);
    EXPECT_TRUE(fs::exists(task / "audio.wav"));
    EXPECT_TRUE(fs::exists(task / "script.txt"));
    return id;
  }

  static inline TempDir* dir_ = nullptr;
  static inline voxmill::testing::SpeechScene* scene_ = nullptr;
  std::atomic<int> loads_{0};
  std::atomic<bool> live_load_{false};
  std::atomic<int> translations_{0};
  testing::LoopServer svc_{[this](httplib::Server& s, testing::LoopServer& self) {
    s.Get("/translate_a/single", [this, &self](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      ++translations_;
      res.set_content(R"([[["译文","x",null,null,10]],null,"en"])", "application/json");
    });
  }};
};

TEST_F(EngineModelTest, LiveRunThenRetranscriptionWithAndWithoutTranslation) {
  // The audio ends 0.1 s after the last phrase, while the segmenter is still
  // in speech: only the flush at stop hands that phrase over.
  std::vector<int16_t> samples(scene_->samples.begin(),
                               scene_->samples.begin() + static_cast<long>((scene_->phrases.back().second + 0.1) * 16000));
  auto src = std::make_shared<testing::FakeLiveSource>(samples);
  EngineSeams s = seams();
  s.make_audio_source = testing::FakeLiveSource::factory(src);
  SonaraEngine engine(dir_->path() / "tasks", s, tuning());
  const std::string id = live_run(engine, [&] {
    ASSERT_TRUE(wait_until([&] { return src->finished(); }, 60s));
  });

  const double duration = static_cast<double>(samples.size()) / 16000.0;
  RetranscribeOptions o;
  o.model_id = "whisper-small";
  o.models_root = root().string();
  std::vector<std::string> reports;
  o.progress_callback = [&](const std::string& status, const voxmill::ProgressPayload&) { reports.push_back(status); };
  const RetranscribeResult plain = engine.retranscribe(id, o);
  EXPECT_EQ(plain.model_id, "whisper-small");
  EXPECT_EQ(plain.engine, "pywhispercpp");
  EXPECT_NEAR(plain.duration, duration, 0.05);
  EXPECT_GT(plain.elapsed_time, 0.0);
  ASSERT_TRUE(plain.srt_path);
  EXPECT_FALSE(plain.translated_srt_path);
  const auto cues = parse_srt(*plain.srt_path);
  ASSERT_FALSE(cues.empty());
  expect_in_order_inside(cues, duration);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), "finished");

  const fs::path task = dir_->path() / "tasks" / id;
  const Json full = read_json_file(task / "full_transcription.json");
  EXPECT_EQ(full["segments"].size(), cues.size());
  EXPECT_EQ(full["srt_path"], *plain.srt_path);
  EXPECT_EQ(read_json_file(task / "session.json")["retranscribe_status"]["srt_path"], *plain.srt_path);

  // With translation, through the task library's form.
  RetranscribeOptions t = o;
  t.task_id = id;
  t.translate = true;
  t.translator_type = "google";
  t.target_lang = "zh";
  const RetranscribeResult translated = engine.retranscribe(t);
  ASSERT_TRUE(translated.translated_srt_path);
  const auto tcues = parse_srt(*translated.translated_srt_path);
  const auto again = parse_srt(*translated.srt_path);
  ASSERT_EQ(tcues.size(), again.size());
  expect_in_order_inside(tcues, duration);
  for (size_t i = 0; i < tcues.size(); ++i) {
    EXPECT_EQ(tcues[i].text, "译文");
    EXPECT_EQ(tcues[i].start, again[i].start);
  }
  EXPECT_EQ(translations_.load(), static_cast<int>(tcues.size()));
  EXPECT_EQ(read_json_file(task / "full_transcription.json")["segments"][0]["translation"], "译文");
}

TEST_F(EngineModelTest, PhrasesThroughThePulseAudioMicrophoneUpToTheLastOneBeforeStop) {
  if (testing::audio_skip_requested()) GTEST_SKIP() << "audio tests skipped on request";
  SONARA_START_PULSEBOX(box);
  SonaraEngine engine(dir_->path() / "tasks", seams(), tuning());  // the real capture front
  live_run(engine, [&] {
    std::this_thread::sleep_for(500ms);  // the server starts feeding a new recording stream
    // Stop comes right as the last phrase ends.
    box->play_file((dir_->path() / "scene_tail.wav").string());
  });
}

}  // namespace
}  // namespace sonara
