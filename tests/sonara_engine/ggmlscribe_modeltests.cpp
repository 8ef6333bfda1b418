// The transcriber end to end: the generated random-weight whisper model
// installed in a temp models root, loaded through the real factory, fed with
// espeak-ng phrases cut by the real segmenter on the real Silero model.
// Decodes are capped (max_tokens) so they stay short; the text means nothing,
// so counts, order, structure and timing are checked.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "common/errors.h"
#include "sonara_engine/ggmlscribe.h"
#include "sonara_engine/utils/log.h"
#include "sonara_engine/voicegate.h"
#include "support/modelfixtures.h"
#include "support/testutil.h"
#include "voxmill/vad/vad_speech_scene.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Drives Transcriber through its life: start, queued audio, results, stop, restart, another model
// and failed loads. The suite cuts one synthetic speech scene into segments once, and the tests
// feed that shared list to transcribers of their own. The fixture's seams wrap each engine the
// real loader returns in a counter and keep it in engines_, so a test can see how many decodes
// began and ended. Decoding runs on a worker thread, hence the atomic counters and the waits with
// time limits.
constexpr size_t kChunkBytes = 1024;  // 512 samples, as the capture fronts deliver

// Counts decodes and tags each result with its order, so results can be told
// apart whatever the random weights say. The decode itself is the real one.
class CountingEngine : public voxmill::ASREngine {
 public:
  CountingEngine(std::shared_ptr<voxmill::ASREngine> inner, bool tag)
      : ASREngine(voxmill::EngineConfig{}), inner_(std::move(inner)), tag_(tag) {
    // Read through inner_, because the parameter has already been moved from. The tests read this
    // path on the wrapper to see which models root was used.
    model_path = inner_->model_path;
  }
  std::string engine_name() const override { return inner_->engine_name(); }
  void load() override {}
  voxmill::TranscriptionResult transcribe(const voxmill::AudioInput& audio,
                                          const voxmill::TranscribeOptions& options) override {
    // Counted before the decode and finished after it, so started is ahead of finished while a
    // decode runs, and stays ahead if one throws.
    const int n = ++started;
    voxmill::TranscriptionResult r = inner_->transcribe(audio, options);
    ++finished;
    // The tag becomes the first segment, so the result text begins with 第1段, 第2段 and so on.
    if (tag_) r.segments.insert(r.segments.begin(), voxmill::Segment{0.0, 0.0, "第" + std::to_string(n) + "段 ", 1.0});
    return r;
  }
  std::atomic<int> started{0};
  std::atomic<int> finished{0};

 private:
  std::shared_ptr<voxmill::ASREngine> inner_;
  bool tag_;
};

// The seams capture the fixture, so a transcriber must not outlive its test. engines_ shares
// ownership, which keeps the counters readable after the transcriber has released its model.
class TranscriberModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto scene = voxmill::testing::make_speech_scene(
        dir_->path(), "talk",
        {"Good morning everyone.", "The weather is fine today.", "Let us begin the meeting.",
         "Please open your books."},
        1.5);
    std::string stream(scene.samples.size() * 2, '\0');
    // Packs 16-bit samples as little-endian bytes. Going through uint16_t keeps the sign out of
    // the shift: -2 becomes 0xFFFE and is stored as FE FF.
    for (size_t i = 0; i < scene.samples.size(); ++i) {
      const auto u = static_cast<uint16_t>(scene.samples[i]);
      stream[2 * i] = static_cast<char>(u & 0xff);
      stream[2 * i + 1] = static_cast<char>(u >> 8);
    }
    segments_ = new std::vector<std::string>();
    SileroSegmentedVADManager gate(std::nullopt, std::nullopt,
                                   [](const std::optional<std::string>&) { return fs::path(SONARA_SILERO_MODEL); });
    // The gate carries state between calls, so chunks go in order, and a last piece under 1024
    // bytes is dropped. Nothing flushes the gate afterwards, so the scene's own trailing audio
    // must close the last phrase.
    for (size_t pos = 0; pos + kChunkBytes <= stream.size(); pos += kChunkBytes) {
      for (auto& s : gate.process_audio(std::string_view(stream).substr(pos, kChunkBytes))) {
        segments_->push_back(std::move(s));
      }
    }
    testing::install_generated_whisper(dir_->path() / "models");
  }
  static void TearDownTestSuite() {
    delete segments_;
    delete dir_;
  }

  // The real resolution and factory; every engine is counted, decodes capped.
  TranscriberSeams seams(bool tag = false) {
    TranscriberSeams s = default_transcriber_seams();
    // Copied before load_model is replaced below; the new loader calls this one.
    ModelLoader real = s.load_model;
    s.load_model = [this, real, tag](const ModelLoadRequest& r) -> std::shared_ptr<voxmill::ASREngine> {
      ModelLoadRequest capped = r;
      capped.config["max_tokens"] = 6;
      // whisper.cpp retries a poor decode at raised temperatures, and output from random weights
      // easily looks poor. A step of 0 turns the retries off.
      capped.config["temperature_inc"] = 0.0;
      // If the real loader throws, nothing is added, so engines_ lists only engines that loaded.
      auto engine = std::make_shared<CountingEngine>(real(capped), tag);
      engines_.push_back(engine);
      return engine;
    };
    s.data_dir = [this] { return (tmp_ / "data").string(); };
    return s;
  }
  // The default root is evaluated at each call, by which time SetUpTestSuite has set dir_.
  TranscriberOptions opts(const fs::path& root = dir_->path() / "models") {
    TranscriberOptions o;
    o.models_root = root.string();
    o.language = "en";
    o.extra = {{"n_threads", 2}};  // CI machines have two cores
    return o;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::vector<std::string>* segments_ = nullptr;
  TempDir tmp_;
  LogCapture logs_{get_logger()};
  std::vector<std::shared_ptr<CountingEngine>> engines_;
};

// All four segments, one per phrase, are queued before a result is read, so the tag of the i-th
// result proves that order is kept.
TEST_F(TranscriberModelTest, SegmentsOfRealSpeechComeBackInOrder) {
  ASSERT_EQ(segments_->size(), 4u);
  Transcriber t(opts(), seams(true));
  t.start();
  ASSERT_EQ(engines_.size(), 1u);
  EXPECT_TRUE(fs::path(*engines_[0]->model_path).string().rfind((dir_->path() / "models").string(), 0) == 0);
  for (const auto& s : *segments_) t.put_audio(s);

  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    auto r = t.get_result(true, 120s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text.rfind("第" + std::to_string(i) + "段", 0), 0u) << r->text;
    EXPECT_EQ(r->language, "en");
    EXPECT_EQ(r->probability, 0.0);
    ASSERT_FALSE(r->segments.empty());
    // Starts at 1 because entry 0 is the tag. Random weights may yield no further segments, and
    // the loop then checks nothing.
    for (size_t k = 1; k < r->segments.size(); ++k) {
      EXPECT_GE(r->segments[k].end, r->segments[k].start);
      EXPECT_GE(r->segments[k].probability, 0.0);
      EXPECT_LE(r->segments[k].probability, 1.0);
    }
    EXPECT_GT(r->elapsed_time, 0.0);
  }
  EXPECT_EQ(engines_[0]->finished.load(), 4);
  t.stop();
  EXPECT_TRUE(logs_.contains("[Transcriber.stop] 转录线程已安全退出"));
  EXPECT_EQ(logs_.messages_at(LogLevel::kError), std::vector<std::string>{});
}

// Queues 3 x 4 = 12 segments, far more than the worker should get through before the stop.
TEST_F(TranscriberModelTest, StopWhileDecodingDropsTheRest) {
  // The stop waits for the decode under way however slowly a busy machine
  // runs it; what it must not wait for are the segments still queued.
  TranscriberOptions options = opts();
  options.stop_wait = std::chrono::minutes(5);
  Transcriber t(options, seams());
  t.start();
  for (int round = 0; round < 3; ++round) {
    for (const auto& s : *segments_) t.put_audio(s);
  }
  auto engine = engines_.at(0);
  // Waits until a decode has begun, so that stop meets a busy worker. The deadline turns a hang
  // into a failure.
  ASSERT_TRUE([&] {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (engine->started.load() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }());
  // Lines logged earlier must not satisfy the checks on the stop.
  logs_.clear();
  t.stop();
  EXPECT_TRUE(logs_.contains("[Transcriber.stop] 转录线程已安全退出"));
  EXPECT_TRUE(logs_.contains("[Transcriber._process_loop] 工作线程已停止 (is_running=False)"));
  EXPECT_EQ(t.input_queue_size(), 0u);
  EXPECT_EQ(t.output_queue_size(), 0u);
  const int decoded = engine->finished.load();
  EXPECT_LT(decoded, 12);
  EXPECT_EQ(engine->started.load(), decoded);  // nothing decodes after stop returned
  // A plain stop empties both queues but keeps the model, which lets the restart below reuse it.
  EXPECT_NE(t.model(), nullptr);

  // The same transcriber starts again with its engine and goes on.
  t.put_audio(segments_->at(0));
  t.start();
  // Still one engine: the restart did not call the loader. The segment queued while stopped must
  // also survive start, since the wait below depends on it.
  EXPECT_EQ(engines_.size(), 1u);
  EXPECT_TRUE([&] {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The counters run on across the restart, so progress is measured against the count at the
    // stop, not against zero.
    while (engine->finished.load() == decoded) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }());
  t.stop(true);
  EXPECT_EQ(t.model(), nullptr);
}

// Both roots hold a model under the same names, so the root path alone has to tell them apart in
// matches_model.
TEST_F(TranscriberModelTest, RestartWithAnotherModel) {
  TempDir other;
  testing::install_generated_whisper(other.path() / "models");

  auto first = std::make_unique<Transcriber>(opts(), seams(true));
  first->start();
  first->put_audio(segments_->at(1));
  ASSERT_TRUE(first->get_result(true, 120s));
  EXPECT_FALSE(first->matches_model("whisper-small", "pywhispercpp-ggml", "pywhispercpp", "auto",
                                    fs::absolute(other.path() / "models").string()));
  first->stop(true);
  first.reset();

  Transcriber second(opts(other.path() / "models"), seams(true));
  EXPECT_TRUE(second.matches_model("whisper-small", "pywhispercpp-ggml", "pywhispercpp", "auto",
                                   fs::absolute(other.path() / "models").string()));
  second.start();
  ASSERT_EQ(engines_.size(), 2u);
  EXPECT_EQ(fs::path(*engines_[1]->model_path).string().rfind(fs::absolute(other.path()).string(), 0), 0u);
  second.put_audio(segments_->at(2));
  auto r = second.get_result(true, 120s);
  ASSERT_TRUE(r);
  // A new engine counts from one. Had the first engine been reused, the tag would read 第2段.
  EXPECT_EQ(r->text.rfind("第1段", 0), 0u);
  second.stop();
}

// The junk file is installed like a real model, so it is found and the failure comes from loading
// it. That gives exactly one error line and leaves no model behind.
TEST_F(TranscriberModelTest, ModelThatFailsToLoad) {
  TempDir broken;
  fs::path junk = broken / "ggml-small.bin";
  testing::write_file(junk, std::string(4096, 'x'));
  testing::install_generated_whisper(broken.path() / "models", junk);

  Transcriber t(opts(broken.path() / "models"), seams());
  logs_.clear();
  EXPECT_THROW(t.start(), Error);
  EXPECT_FALSE(t.is_running());
  EXPECT_EQ(t.model(), nullptr);
  auto errors = logs_.messages_at(LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("模型加载失败: ", 0), 0u) << errors[0];
  // Stopping after a failed start must return normally.
  t.stop();
}

// Here the lookup fails before any load, so the caller gets an exception with advice and nothing
// is logged as an error, unlike the failed load above.
TEST_F(TranscriberModelTest, MissingModel) {
  TempDir empty;
  Transcriber t(opts(empty.path() / "models"), seams());
  logs_.clear();
  try {
    t.start();
    FAIL() << "started without a model";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "模型 `whisper-small/pywhispercpp-ggml` 未安装。\n请确认 `" + t.models_root +
                                         "` 下已存在受管模型目录，或先调用模型下载接口完成安装。");
    // The cause is held as an exception pointer, so rethrowing it is the way to check its type.
    EXPECT_THROW(std::rethrow_exception(e.cause()), FileNotFoundError);
  }
  EXPECT_FALSE(t.is_running());
  EXPECT_TRUE(logs_.messages_at(LogLevel::kError).empty());
}

}  // namespace
}  // namespace sonara
