// The live engine on fakes: tone bursts from a fake source through the real
// segmenter (an energy detector in place of Silero), the real transcriber over
// a scripted recogniser, the real task records. Checks that stopping keeps the
// last utterance, that failing callbacks, translators and capture never take
// the task down, the contract in every state, and re-transcription refusing
// ids that name no task.
#include "sonara_engine/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "common/errors.h"
#include "common/httpclient.h"
#include "common/jsonio.h"
#include "common/logcore.h"
#include "sonara_engine/core_internal.h"
#include "sonara_engine/voicegate.h"
#include "sonara_engine/utils/log.h"
#include "support/fakechat.h"
#include "support/fakelivesource.h"
#include "support/fakerecognition.h"
#include "support/testutil.h"
#include "verbalis/utils/log.h"
#include "verbalis/verbalis.h"
#include "voxmill/factory.h"
#include "voxmill/vad/streaming.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sonara::testing::FakeLiveSource;
using sonara::testing::FakeLiveSourceOptions;
using sonara::testing::ScriptedAsr;
using sonara::testing::TempDir;
using sonara::testing::tone_bursts;

// Polls from the test thread every 5 ms, since the engine works on its own threads and offers no
// event to wait for. The predicate is tested before the clock, so a condition that came true
// during the last sleep still counts even when the bound has passed by then. It returns false on a
// time-out and reports nothing itself, so callers wrap it in ASSERT_TRUE or EXPECT_TRUE.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::duration<double> bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Translates "第N句" to "T:第N句"; fails or dawdles on the texts it is told.
class ScriptedTranslator : public verbalis::BaseTranslator {
 public:
  using BaseTranslator::BaseTranslator;
  // Matches the whole text, not a part of it. The slow case still returns a normal translation
  // after 1200 ms. It tests the caller's time-out only while that is shorter, as the 1 s used
  // below is.
  std::string _translate_text(const std::string& text, const std::string&, const std::string&) override {
    if (text == fail) throw std::runtime_error("服务不可用");
    if (text == slow) std::this_thread::sleep_for(1200ms);
    return "T:" + text;
  }
  std::string fail;
  std::string slow;
};

// Holds what the engine's seams record. The seam lambdas capture this and write into the fields,
// so an engine built from them must be gone before the fixture is. The tests meet that by making
// their engines local to the test body.
class EngineTest : public ::testing::Test {
 protected:
  // The file holds four bytes of text and no model. It only gives the segmenter factory below a
  // path that exists.
  void SetUp() override {
    model_file_ = dir_ / "silero_vad.onnx";
    testing::write_file(model_file_, "onnx");
  }

  // Replaces just the audio source, the model loader and the segmenter; what a test needs beyond
  // these, such as a translator, it adds to the returned struct. asr_delay is handed to each
  // recogniser the loader makes, which is how tests build up a backlog.
  EngineSeams seams(std::shared_ptr<FakeLiveSource> src, std::chrono::milliseconds asr_delay = 0ms) {
    EngineSeams s;
    s.make_audio_source = FakeLiveSource::factory(std::move(src));
    s.load_model = [this, asr_delay](const voxmill::LoadModelOptions& o) -> std::unique_ptr<voxmill::ASREngine> {
      load_requests_.push_back(o);
      auto e = std::make_unique<ScriptedAsr>(asr_delay);
      // The engine takes ownership on return, so asr_ only observes. It is valid while that engine
      // keeps its recogniser, and the next load overwrites it.
      asr_ = e.get();
      return e;
    };
    s.make_segmenter = [this](const VADConfig& c, const std::optional<std::string>&) {
      vad_configs_.push_back(c);
      return testing::energy_segmenter(c, model_file_);
    };
    return s;
  }
  // Names no keep_audio, detector or buffer, so tests get the defaults for those and change only
  // what they are about. models_root is never created, because the load seam records the path
  // without opening it.
  StartOptions opts() {
    StartOptions o;
    o.model_id = "whisper-small";
    o.models_root = (dir_ / "models").string();
    o.source_lang = "zh";
    o.target_lang = "en";
    return o;
  }
  // Reads the file back from disk, so the checks cover what was saved and not just the record that
  // stop() returned. The task directory is named by the task id.
  Json session_json(const Json& record) {
    return read_json_file(dir_ / "tasks" / record["task_id"].get<std::string>() / "session.json");
  }

  TempDir dir_;
  fs::path model_file_;
  // One entry per model load, so its size tells whether a recogniser was reused or loaded afresh.
  // It grows over all engines made within one test.
  std::vector<voxmill::LoadModelOptions> load_requests_;
  std::vector<VADConfig> vad_configs_;
  ScriptedAsr* asr_ = nullptr;
  LogCapture logs_{get_logger()};
};

TEST_F(EngineTest, StopRightAfterStartKeepsEveryUtteranceAlsoTheOneStillOpen) {
  // The last burst runs to the end of the audio: only the segmenter's flush
  // at stop hands it over. Everything is queued at once, so stop comes while
  // nearly all of it is still waiting for segmenting and recognition.
  const auto audio = tone_bursts({{1.0, 0.8}, {1.0, 0.8}, {1.2, 0.0}});
  auto src = std::make_shared<FakeLiveSource>(audio);
  // While the first segment is decoded for 150 ms, the other two wait behind it with about 1.0 +
  // 1.2 = 2.2 s of speech. That is over the 1.5 s threshold, so the warning checked near the end
  // must appear.
  EngineTuning tuning;
  tuning.backlog_warning_seconds = 1.5;
  SonaraEngine engine(dir_ / "tasks", seams(src, 150ms), tuning);
  // Both vectors are filled by the engine's delivering thread without a lock. They are therefore
  // read only after stop() has returned and the deliveries are over.
  std::vector<SubtitleResult> got;
  std::vector<std::thread::id> threads;
  engine.set_callback([&](const SubtitleResult& r) {
    got.push_back(r);
    threads.push_back(std::this_thread::get_id());
  });
  StartOptions o = opts();
  o.keep_audio = true;
  // A value unlike its neighbours, so that finding it again in session.json and in the VADConfig
  // proves it was passed through. It is also longer than every burst here, so no utterance is cut.
  o.vad_max_duration = 7.5;
  engine.start(o);
  ASSERT_NE(engine.current_session(), nullptr);
  ASSERT_TRUE(engine.task_start_time().has_value());
  EXPECT_TRUE(engine.is_running());
  // Copied now because stop() clears the current session, and the id is needed afterwards to find
  // the task directory.
  const std::string id = engine.current_session()->task_id;

  auto record = engine.stop();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["task_id"], id);
  EXPECT_EQ((*record)["result_count"], 3);
  EXPECT_EQ((*record)["status"], "completed");
  EXPECT_EQ(engine.current_session(), nullptr);
  EXPECT_EQ(engine.task_start_time(), std::nullopt);
  // The source has to be stopped and closed exactly once: zero would leave the device held, two
  // would mean a double release.
  EXPECT_EQ(src->stops, 1);
  EXPECT_EQ(src->closes, 1);

  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // With no translator set, the translation and its error stay empty and the lasting flag is
    // false. For i = 0 the text is "第1句", so the comparison also fixes the order of delivery.
    EXPECT_EQ(got[i], (SubtitleResult{"第" + std::to_string(i + 1) + "句", "", "zh", "en", "", false}));
    EXPECT_NE(threads[i], std::this_thread::get_id());
  }
  ASSERT_EQ(asr_->seconds.size(), 3u);
  EXPECT_NEAR(asr_->seconds[2], 1.2, 0.1);  // the open segment came out whole

  const fs::path task = dir_ / "tasks" / id;
  EXPECT_TRUE(fs::exists(task / "segments" / "0003.pcm"));
  // The flush at stop may hand over the open utterance but must not add an empty segment after it.
  EXPECT_FALSE(fs::exists(task / "segments" / "0004.pcm"));
  // A plain WAV header takes 44 bytes and each 16-bit mono sample two more, so a single lost or
  // doubled sample changes the size.
  EXPECT_EQ(fs::file_size(task / "audio.wav"), 44 + audio.size() * 2);  // every sample recorded
  const Json state = session_json(*record);
  ASSERT_EQ(state["realtime_results"].size(), 3u);
  EXPECT_EQ(state["config"]["vad_max_duration"], 7.5);
  EXPECT_EQ(vad_configs_.at(0).max_duration, 7.5);
  EXPECT_EQ(load_requests_.at(0).models_root, o.models_root);
  // Segment start times on the audio timeline: 0.5 s lead, then 1.8 s per burst.
  for (int i = 0; i < 3; ++i) {
    // For the third burst, i = 2, this gives 0.5 + 3.6 = 4.1 s. The 0.1 s of tolerance leaves room
    // for a detector that decides on blocks of audio and not on single samples.
    EXPECT_NEAR(state["realtime_results"][i]["timestamp"].get<double>(), 0.5 + 1.8 * i, 0.1) << i;
  }

  // One mark per utterance, in order, each step after the one before; the
  // last utterance ends where the audio ends.
  const auto marks = engine.latency_marks();
  ASSERT_EQ(marks.size(), 3u);
  for (const auto& m : marks) {
    EXPECT_LE(m.read_at, m.handed_at);
    EXPECT_LE(m.handed_at, m.result_at);
    EXPECT_LE(m.result_at, m.delivered_at);
    // The scripted recogniser takes 150 ms per call, so a smaller figure would mean that the
    // decode itself was not measured.
    EXPECT_GT(m.recognition_s, 0.1);
  }
  EXPECT_LT(marks[0].end_sample, marks[1].end_sample);
  EXPECT_EQ(marks[2].end_sample, static_cast<int64_t>(audio.size()));
  EXPECT_TRUE(logs_.contains("识别积压: "));
  // The task was collected by the first stop, so a second one has nothing to return.
  EXPECT_EQ(engine.stop(), std::nullopt);
}

TEST_F(EngineTest, BacklogWarningCountsTheSpeechWaitingBehindTheSegmentInRecognition) {
  // Every burst is queued at once and each decode takes 500 ms, so each
  // segment is handed while the first is still being recognised.
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> bursts;
    bool warns;
  };
  // In the first case 3.0 s of speech is twice the threshold, but it is itself being decoded and
  // so does not count as waiting. In the second, one waiting segment makes 1.0 s, under 1.5 s, and
  // the next makes 2.0 s. That gives a single warning, which names two segments.
  const Case cases[] = {
      {"one long utterance in recognition, nothing behind it", {{3.0, 0.8}}, false},
      {"two segments waiting behind the first", {{1.0, 0.8}, {1.0, 0.8}, {1.0, 0.8}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture and its log capture live through both cases, so a warning from an earlier case
    // would otherwise be counted here.
    logs_.clear();
    auto src = std::make_shared<FakeLiveSource>(tone_bursts(c.bursts));
    EngineTuning tuning;
    tuning.backlog_warning_seconds = 1.5;
    SonaraEngine engine(dir_ / "tasks", seams(src, 500ms), tuning);
    engine.start(opts());
    // Each burst is followed by 0.8 s of silence that closes it, so every segment reaches the
    // recogniser without the flush at stop. Waiting for one call per burst puts the hand-over
    // before stop().
    ASSERT_TRUE(wait_until([&] { return asr_ && asr_->calls == static_cast<int>(c.bursts.size()); }));
    auto record = engine.stop();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["result_count"], static_cast<int>(c.bursts.size()));
    const auto warnings = logs_.messages_at(LogLevel::kWarning);
    if (c.warns) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind("识别积压: ", 0), 0u) << warnings[0];
      EXPECT_NE(warnings[0].find(" 秒语音等待识别 (2 个片段)，模型可能跟不上实时音频"), std::string::npos) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
  }
}

// Four utterances cover the combinations. The first fails in both translator and callback, the
// second times out in translation, the third translates but its callback throws, and the fourth
// goes through. All four must still be delivered and saved.
TEST_F(EngineTest, FailingCallbackAndTranslatorNeverStopTheTask) {
  auto src = std::make_shared<FakeLiveSource>(tone_bursts({{0.8, 0.8}, {0.8, 0.8}, {0.8, 0.8}, {0.8, 0.8}}));
  EngineSeams s = seams(src);
  std::vector<TranslatorOptions> asked;
  s.make_translator = [&](const TranslatorOptions& t) {
    asked.push_back(t);
    auto tr = std::make_unique<ScriptedTranslator>(translator_config(t));
    // Set before the move into the wrapper; after std::move the local pointer is null.
    tr->fail = "第1句";
    tr->slow = "第2句";
    return std::make_unique<verbalis::Verbalis>(translator_config(t), std::move(tr), [](double) {});
  };
  EngineTuning tuning;
  // Shorter than the translator's 1200 ms sleep, so the second utterance runs into it. The same
  // value shows up as 1.0 in the expected log line and in the error text.
  tuning.translation_timeout = 1s;
  SonaraEngine engine(dir_ / "tasks", s, tuning);
  std::vector<SubtitleResult> got;
  engine.set_callback([&](const SubtitleResult& r) {
    // Stored before the throw, so got counts deliveries, including those whose callback then
    // fails.
    got.push_back(r);
    if (r.text == "第1句" || r.text == "第3句") throw std::runtime_error("界面已关闭");
  });
  engine.set_translator({.translator_type = "google", .source_lang = "zh", .target_lang = "en"});
  engine.start(opts());
  ASSERT_TRUE(wait_until([&] { return asr_ && asr_->calls == 4; }));
  auto record = engine.stop();
  ASSERT_TRUE(record);

  // The factory is called once for the whole task, and neither a failure nor a time-out makes the
  // engine build a new translator.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].translator_type, "google");
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::string> want = {"", "", "T:第3句", "T:第4句"};
  // The caller learns why each missing translation is missing.
  const std::vector<std::string> why = {"服务不可用", "翻译服务在 1.0 秒内没有回复", "", ""};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].text, "第" + std::to_string(i + 1) + "句");
    EXPECT_EQ(got[i].translated, want[i]);
    EXPECT_EQ(got[i].translation_error, why[i]);
    // A plain exception and a time-out both count as passing trouble, so neither sets the lasting
    // flag.
    EXPECT_FALSE(got[i].translation_error_lasting);
  }
  EXPECT_TRUE(logs_.contains("翻译失败，字幕不带翻译: 服务不可用"));
  EXPECT_TRUE(logs_.contains("翻译超时 (1.0s)，字幕不带翻译: 第2句"));
  EXPECT_EQ(logs_.messages_at(LogLevel::kError).size(), 2u);  // the two callback failures
  EXPECT_TRUE(logs_.contains("字幕回调出错: 界面已关闭"));

  const Json results = session_json(*record)["realtime_results"];
  ASSERT_EQ(results.size(), 4u);
  // A missing translation leaves the key out of the saved result; it is not stored as an empty
  // string.
  EXPECT_FALSE(results[0].contains("translation"));
  EXPECT_EQ(results[2]["translation"], "T:第3句");
  EXPECT_EQ(session_json(*record)["config"]["translator_type"], "google");
}


// A key that the translation service echoes JSON-escaped (a gateway that
// quotes the request it refused) shows in no spelling in the line the
// command line prints for the failed translation, nor in the reason the
// subtitle carries to the desktop.
TEST_F(EngineTest, AKeyTheServiceEchoesEscapedShowsInNoFailureText) {
  // Proxy variables in the environment could send the request for the local fake server elsewhere,
  // and the scripted 401 would never arrive.
  sonara::testing::clear_proxy_env();
  sonara::testing::FakeChat chat;
  const std::string key = "sk-live-echoed-0123456789";
  chat.push_reply(401, "gateway refused key " + sonara::testing::json_escaped(key));
  LogCapture translation_log(verbalis::logger());
  auto src = std::make_shared<FakeLiveSource>(tone_bursts({{0.8, 0.8}}));
  SonaraEngine engine(dir_ / "tasks", seams(src));
  std::vector<SubtitleResult> got;
  engine.set_callback([&](const SubtitleResult& r) { got.push_back(r); });
  engine.set_translator({.translator_type = "llm",
                         .source_lang = "zh",
                         .target_lang = "en",
                         .llm_provider = "custom",
                         .llm_model = "m",
                         .llm_key = key,
                         .llm_base = chat.url() + "/v1"});
  engine.start(opts());
  ASSERT_TRUE(wait_until([&] { return asr_ && asr_->calls == 1; }));
  ASSERT_TRUE(engine.stop());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].translated, "");
  // A refused login is not retried: one request, then the failure is reported.
  EXPECT_EQ(chat.server().hits(), 1u);
  const std::vector<std::string> lines = logs_.messages_at(LogLevel::kWarning);
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("翻译失败，字幕不带翻译: LLM 认证失败: HTTP 401", 0) == 0;
  });
  // An assertion and not an expectation, because the iterator is dereferenced right after.
  ASSERT_NE(failed, lines.end());
  // Three places where the service's reply can surface: the translation library's own log, the
  // engine's warning, and the reason carried by the subtitle.
  std::vector<std::string> texts = translation_log.messages();
  texts.push_back(*failed);
  texts.push_back(got[0].translation_error);
  for (const std::string& text : texts) {
    for (size_t i = 0; i + 8 <= key.size(); ++i) EXPECT_EQ(text.find(key.substr(i, 8)), std::string::npos) << text;
    EXPECT_EQ(text.find("\\u00"), std::string::npos) << text;
  }
  // The rest of the service's message must survive with the key masked; dropping the whole message
  // would pass the checks above but tell the user nothing.
  EXPECT_NE(failed->find("gateway refused key ***"), std::string::npos) << *failed;
}
TEST_F(EngineTest, CaptureFailureEndsTheTaskAsFailedAndKeepsItsAudio) {
  // Two whole bursts, then the device is lost in the middle of the third.
  const auto audio = tone_bursts({{1.0, 0.8}, {1.0, 0.8}, {1.0, 0.8}});
  FakeLiveSourceOptions so;
  // Works out as 4.6 s * 16000 / 512 = 143.75, cut to 143 chunks or about 4.58 s. The third burst
  // starts at 4.1 s, so nearly half a second of it comes in before the device fails.
  so.fail_after_chunks = static_cast<int64_t>((0.5 + 1.8 * 2 + 0.5) * 16000 / 512);
  auto src = std::make_shared<FakeLiveSource>(audio, so);
  SonaraEngine engine(dir_ / "tasks", seams(src));
  // Atomic because the engine's thread raises it while the test thread may be running.
  std::atomic<int> delivered{0};
  engine.set_callback([&](const SubtitleResult&) { ++delivered; });
  engine.start(opts());  // keep_audio off
  // Nobody has called stop() yet: the failure alone has to end the run. The stop() after it only
  // collects the finished record.
  ASSERT_TRUE(wait_until([&] { return !engine.is_running(); }));
  EXPECT_NE(engine.current_session(), nullptr);  // ended, not yet collected
  auto record = engine.stop();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["status"], "error");
  EXPECT_EQ((*record)["result_count"], 3);  // the cut third burst too
  EXPECT_EQ(delivered, 3);
  EXPECT_TRUE(logs_.contains("音频采集失败，任务结束: 设备已断开"));
  const fs::path task = dir_ / "tasks" / (*record)["task_id"].get<std::string>();
  // The start options did not ask for the audio to be kept, but a task that ended in an error
  // keeps it, so the recording can still be used.
  EXPECT_TRUE(fs::exists(task / "audio.wav"));
  EXPECT_EQ(session_json(*record)["error"], "音频采集失败: 设备已断开");
}

TEST_F(EngineTest, FailedStartsLeaveNothingRunningAndTheEngineStartsAgain) {
  struct Case {
    const char* name;
    std::function<void(StartOptions&, FakeLiveSourceOptions&)> change;
    std::string want;  // a part of the message
  };
  // Zero, negative, non-finite and too large values each need their own check. NaN makes every
  // ordered comparison false, so a range test alone would let it through. 1e308 is finite and so
  // reaches the upper limit, while 601 lies just past the 600 s limit.
  const Case cases[] = {
      {"device cannot open", [](StartOptions&, FakeLiveSourceOptions& s) { s.fail_start = "设备忙"; }, "设备忙"},
      {"unknown source", [](StartOptions& o, FakeLiveSourceOptions&) { o.audio_source = "radio"; }, "radio"},
      {"unknown detector", [](StartOptions& o, FakeLiveSourceOptions&) { o.vad_backend = "webrtc"; }, "webrtc"},
      {"no cut length", [](StartOptions& o, FakeLiveSourceOptions&) { o.vad_max_duration = 0; }, "vad_max_duration"},
      {"cut length past the range", [](StartOptions& o, FakeLiveSourceOptions&) { o.vad_max_duration = 601; },
       "vad_max_duration 不能超过 600.0 秒"},
      {"negative buffer", [](StartOptions& o, FakeLiveSourceOptions&) { o.start_buffer = -1; }, "start_buffer"},
      {"buffer not a number", [](StartOptions& o, FakeLiveSourceOptions&) { o.start_buffer = NAN; },
       "start_buffer 不是有限数: nan"},
      {"infinite buffer", [](StartOptions& o, FakeLiveSourceOptions&) { o.start_buffer = INFINITY; },
       "start_buffer 不是有限数: inf"},
      {"infinite cut length", [](StartOptions& o, FakeLiveSourceOptions&) { o.vad_max_duration = INFINITY; },
       "vad_max_duration 不是有限数: inf"},
      {"buffer past the range", [](StartOptions& o, FakeLiveSourceOptions&) { o.start_buffer = 1e308; },
       "start_buffer 不能超过 60.0 秒"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions o = opts();
    FakeLiveSourceOptions so;
    c.change(o, so);
    auto src = std::make_shared<FakeLiveSource>(tone_bursts({{1.0, 1.0}}), so);
    // Each case gets a new engine on the same task directory. The empty list at the end of a case
    // therefore also shows that no earlier failed start left a record behind.
    SonaraEngine engine(dir_ / "tasks", seams(src));
    try {
      engine.start(o);
      ADD_FAILURE() << "start did not fail";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
    EXPECT_EQ(engine.current_session(), nullptr);
    EXPECT_EQ(engine.task_start_time(), std::nullopt);
    EXPECT_FALSE(engine.is_running());
    EXPECT_EQ(engine.stop(), std::nullopt);
    EXPECT_EQ(engine.stop(), std::nullopt);
    EXPECT_TRUE(engine.list_tasks().empty());
  }

  // After a failed start the same engine runs a task, and start_buffer
  // returns only once that much audio has come in.
  FakeLiveSourceOptions paced;
  // The audio has to arrive over time here. If everything were queued at once, the check on
  // start_buffer could pass without start() having waited.
  paced.speed = 4.0;
  auto src = std::make_shared<FakeLiveSource>(tone_bursts({{1.0, 1.0}, {1.0, 1.0}}), paced);
  FakeLiveSourceOptions busy;
  busy.fail_start = "设备忙";
  auto broken = std::make_shared<FakeLiveSource>(tone_bursts({{1.0, 1.0}}), busy);
  EngineSeams s = seams(broken);
  int made = 0;
  s.make_audio_source = [&](const std::string& kind) {
    // The counter gives the failing source to the first start and the working one to later starts,
    // so both go through the same engine.
    return FakeLiveSource::factory(made++ == 0 ? broken : src)(kind);
  };
  SonaraEngine engine(dir_ / "tasks", s);
  // Drops the loads recorded by the table's engines, so the count at the end covers this engine
  // alone.
  load_requests_.clear();
  EXPECT_THROW(engine.start(opts()), std::runtime_error);
  StartOptions o = opts();
  o.start_buffer = 2.0;
  engine.start(o);
  // A buffer of 2.0 s at 16 kHz is 32000 samples, which must have been read by the time start()
  // returns.
  EXPECT_GE(src->position(), 2 * 16000);
  ASSERT_TRUE(wait_until([&] { return src->finished(); }));
  auto record = engine.stop();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["result_count"], 2);
  EXPECT_EQ(engine.list_tasks().size(), 1u);
  EXPECT_EQ(load_requests_.size(), 1u);  // one recogniser load for both starts
}

TEST_F(EngineTest, ACallbackThatNeverReturnsDoesNotHoldUpStop) {
  auto src = std::make_shared<FakeLiveSource>(tone_bursts({{1.0, 0.8}, {1.0, 0.8}}));
  EngineTuning tuning;
  // Both bounds are cut short so that stop() can give up on the stuck callback well inside the
  // five seconds allowed below.
  tuning.callback_bound = 300ms;
  tuning.translation_timeout = 100ms;
  // Declared before the engine: the thread left behind still uses them after stop().
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  SonaraEngine engine(dir_ / "tasks", seams(src), tuning);
  engine.set_callback([&](const SubtitleResult&) {
    ++entered;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    ++left;
  });
  engine.start(opts());
  // Waits for the exact state under test: the first result is stuck in the callback while the
  // second has reached the recogniser and cannot be delivered. Stopping earlier could give another
  // result count.
  ASSERT_TRUE(wait_until([&] { return entered == 1 && asr_->calls == 2; }));
  const auto t0 = std::chrono::steady_clock::now();
  auto record = engine.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["result_count"], 1);  // the second waits behind the stuck callback
  // The next task does not share a recogniser with the thread left behind.
  engine.set_callback(nullptr);
  engine.start(opts());
  engine.stop();
  // Two loads, where a restart after an ordinary failed start needs only one: the abandoned thread
  // may still be using the first recogniser.
  EXPECT_EQ(load_requests_.size(), 2u);
  {
    // Set under the mutex, so the change cannot fall between the waiter's test of the predicate
    // and its going to sleep, which would lose the wake-up.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // The abandoned callback must be out of the lock before the test's locals go.
  EXPECT_TRUE(wait_until([&] { return left == 1; }));
}

TEST(SonaraEngineContract, StopIsSafeInEveryStateAndConstructionOpensNothing) {
  TempDir dir;
  const auto root = dir / "tasks";
  SonaraEngine engine(root);
  EXPECT_FALSE(fs::exists(root));  // nothing made before it is used
  EXPECT_EQ(engine.stop(), std::nullopt);
  EXPECT_EQ(engine.stop(), std::nullopt);
  EXPECT_EQ(engine.current_session(), nullptr);
  EXPECT_EQ(engine.task_start_time(), std::nullopt);
  EXPECT_TRUE(engine.list_tasks().empty());
  EXPECT_EQ(engine.jobbook().output_dir(), root);
}

TEST(SonaraEngineContract, RetranscribeRefusesIdsThatNameNoTaskAndTasksWithoutAudio) {
  TempDir dir;
  SonaraEngine engine(dir.path());
  fs::create_directories(dir / "outside");
  // The first id is well formed but names nothing. The empty string and "." lead to the task root
  // itself and ".." to its parent, so testing whether the path exists would not refuse them.
  // Joining "/etc" to a root gives "/etc", because an absolute right-hand path replaces the left
  // one.
  for (const std::string id : {"20250101_1200_abc123", "", ".", "..", "../outside", "a/b", "/etc"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(engine.retranscribe(id), FileNotFoundError);
    RetranscribeOptions o;
    o.task_id = id;
    EXPECT_THROW(engine.retranscribe(o), FileNotFoundError);
  }
  // A task with neither audio.wav nor segments: both forms refuse it; the task
  // library's form refuses a task without audio.wav even when it has segments.
  auto task = engine.jobbook().create_task(Json::object());
  // 3200 zero bytes are 1600 samples of 16 bits, or 0.1 s of silence at 16 kHz. The task now has a
  // segment but no audio.wav, which is the state the options form must refuse.
  task->save_vad_segment(std::string(3200, '\0'));
  engine.jobbook().finish_current_task("completed");
  RetranscribeOptions o;
  o.task_id = task->task_id;
  try {
    engine.retranscribe(o);
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "音频文件不存在: " + (task->task_dir / "audio.wav").string());
  }
}

TEST(TranslationFailures, NameWhatTheUserCanActOnAndWhetherItPassesByItself) {
  // Throws the given error, wraps it as the cause of a RuntimeError and returns the outer one, so
  // translation_failure has to follow the chain to reach the HTTP error. The parameter is generic
  // so that the inner exception keeps its own type when thrown.
  auto raised = [](auto&& inner) {
    try {
      try {
        throw inner;
      } catch (...) {
        throw RuntimeError("微软翻译失败: 出错了", std::current_exception());
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  // Status 0 stands for a request that got no answer. The failure detail is set only when given,
  // so the table holds errors with and without it.
  auto http = [](HttpErrorKind kind, long status, std::optional<HttpFailure> failure = std::nullopt) {
    HttpError e(kind, "curl: refused", status);
    if (failure) e.set_failure(*failure);
    return e;
  };
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string cause;
    bool lasting;
  };
  // Connection, name, proxy and login trouble need the user to act and are marked lasting; a 503
  // and a time-out may pass by themselves. With no HTTP error in the chain the outer message is
  // shown as it is.
  const std::vector<Case> cases = {
      {"no network", raised(http(HttpErrorKind::kOther, 0, HttpFailure::kConnect)),
       "无法连接到服务器，请检查网络连接", true},
      {"name lookup", raised(http(HttpErrorKind::kOther, 0, HttpFailure::kResolveHost)),
       "无法解析服务器地址，请检查网络连接", true},
      {"proxy", raised(http(HttpErrorKind::kOther, 0, HttpFailure::kProxy)), "代理服务器连接失败，请检查代理设置",
       true},
      {"refused key", raised(http(HttpErrorKind::kStatus, 401)), "服务器拒绝了访问，请检查密钥或登录信息 (HTTP 401)",
       true},
      {"busy server", raised(http(HttpErrorKind::kStatus, 503)), "服务器出错，请稍后重试 (HTTP 503)", false},
      {"time-out", raised(http(HttpErrorKind::kTimeout, 0)), "网络连接超时，请检查网络后重试", false},
      {"no HTTP in the chain", raised(ValueError("译文行数不符")), "微软翻译失败: 出错了", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TranslationFailure f = translation_failure(c.error);
    EXPECT_EQ(f.cause, c.cause);
    EXPECT_EQ(f.lasting, c.lasting);
  }
}

TEST(DecodeThreads, NeverMoreThanTheCoresLeftFree) {
  struct Case {
    const char* name;
    Json options;
    unsigned cores, reserved;
    Json want;
  };
  // With four or more cores the cap is cores minus reserved, with fewer it is all of them, and it
  // never falls below one. Four cores with one reserved give 3; four with nine reserved give 1,
  // where an unsigned subtraction would wrap to a huge number. Zero cores means the count is
  // unknown and nothing is lowered. A value under the cap keeps its form, as 2.5 does.
  const Case cases[] = {
      {"fits", {{"n_threads", 4}}, 8, 1, {{"n_threads", 4}}},
      {"lowered beside the segmenter", {{"n_threads", 4}}, 4, 1, {{"n_threads", 3}}},
      {"eight cores: one left to the segmenter", {{"n_threads", 16}}, 8, 1, {{"n_threads", 7}}},
      {"three cores: all of them decode", {{"n_threads", 4}}, 3, 1, {{"n_threads", 3}}},
      {"two cores: both decode", {{"n_threads", 4}}, 2, 1, {{"n_threads", 2}}},
      {"two cores, two asked: kept", {{"n_threads", 2}}, 2, 1, {{"n_threads", 2}}},
      {"sherpa-onnx's name too", {{"num_threads", 8}, {"debug", false}}, 2, 0, {{"num_threads", 2}, {"debug", false}}},
      {"one core", {{"n_threads", 4}}, 1, 1, {{"n_threads", 1}}},
      {"at least one", {{"n_threads", 4}}, 4, 9, {{"n_threads", 1}}},
      {"unknown machine", {{"n_threads", 64}}, 0, 1, {{"n_threads", 64}}},
      {"no number: left to the engine's checks", {{"n_threads", "4"}, {"max_tokens", 9}}, 2, 1,
       {{"n_threads", "4"}, {"max_tokens", 9}}},
      {"fraction above the cap", {{"n_threads", 3.5}}, 4, 1, {{"n_threads", 3}}},
      {"fraction below the cap", {{"n_threads", 2.5}}, 3, 1, {{"n_threads", 2.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cap_decode_threads(c.options, c.cores, c.reserved), c.want);
  }
}

#if defined(__linux__)
// A process held to fewer cores (taskset, a container's CPU set) counts those,
// not the machine's: more decode threads than that only spin at their barriers.
TEST(DecodeThreads, CountTheCoresTheProcessMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
  // The first core the process may use is looked up, because core 0 need not be in the mask it was
  // given.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned held = 0;
  // Linux keeps the affinity mask per thread, so narrowing it in a short-lived thread leaves the
  // test thread and later tests with all their cores. If the call is refused, held stays 0 and the
  // check below fails.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) held = usable_cores();
  }).join();
  EXPECT_EQ(held, 1u);
}
#endif

TEST_F(EngineTest, LiveRecogniserThreadsLeaveACoreToTheSegmenter) {
  auto src = std::make_shared<FakeLiveSource>(tone_bursts({{0.5, 0.8}}));
  EngineTuning tuning;
  // Far above the core count of ordinary machines, so the cap decides the number and not the
  // request. With eight cores the expected value is 7, with two it is 2.
  tuning.live_model_options = {{"n_threads", 1000}};
  SonaraEngine engine(dir_ / "tasks", seams(src), tuning);
  engine.start(opts());
  ASSERT_TRUE(engine.stop());
  ASSERT_EQ(load_requests_.size(), 1u);
  // A core is left to the segmenter only where there are four or more.
  const auto cores = static_cast<int>(usable_cores());
  EXPECT_EQ(load_requests_[0].engine_options["n_threads"], cores >= 4 ? cores - 1 : cores);
}

TEST(SrtForm, CuesStayInOrderAndInsideTheAudio) {
  voxmill::TranscriptionResult r;
  // With 4.0 s of audio, the second segment's start moves from 1.2 to 1.5, where the first cue
  // ends. The blank third one is dropped, and the fourth is cut from 9.0 to 4.0. The last one has
  // no time left after 4.0, so its text goes onto the cue before it.
  r.segments = {{0.2, 1.5, " 你好 ", 0.9}, {1.2, 2.0, "重叠", 0.9}, {2.5, 2.5, "  ", 0.9},
                {3.0, 9.0, "超出\n\n结尾", 0.9}, {-1.0, 0.5, "倒退", 0.9}};
  const auto cues = srt_cues(r, 4.0);
  // No cue is left without length: text with no time left joins the cue before it.
  EXPECT_EQ(cues, (std::vector<SrtCue>{{0.2, 1.5, "你好"}, {1.5, 2.0, "重叠"}, {3.0, 4.0, "超出\n\n结尾\n倒退"}}));
  voxmill::TranscriptionResult late;
  late.segments = {{5.0, 6.0, "过晚", 0.9}, {7.0, 8.0, "更晚", 0.9}};
  // Both segments start after the audio ends and there is no earlier cue to join. Their text is
  // kept in one cue over the whole length instead of being lost.
  EXPECT_EQ(srt_cues(late, 4.0), (std::vector<SrtCue>{{0.0, 4.0, "过晚\n更晚"}}));
  // A blank line ends a cue in SRT, so the empty line inside the text has to go or the rest would
  // be read as a broken cue.
  EXPECT_EQ(build_srt({cues[0], {3.0, 4.0, "超出\n\n结尾"}}),
            "1\n00:00:00,200 --> 00:00:01,500\n你好\n\n2\n00:00:03,000 --> 00:00:04,000\n超出\n结尾\n\n");
  // 3725 s is 1 h, 2 min and 5 s. The fraction .0019 becomes 002, which shows that milliseconds
  // are rounded and not cut off.
  EXPECT_EQ(build_srt({{3725.0019, 3725.5, "x"}}), "1\n01:02:05,002 --> 01:02:05,500\nx\n\n");
}

}  // namespace
}  // namespace sonara
