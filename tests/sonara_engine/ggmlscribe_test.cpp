// The transcriber with the real model resolution and a scripted engine, so
// queue, drain and stop cases are exact.
#include "sonara_engine/ggmlscribe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "sonara_engine/utils/log.h"
#include "support/testutil.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using voxmill::Segment;
using voxmill::TranscriptionResult;

// Polls the predicate every 5 ms until it holds or the bound has passed. The predicate is tried
// before the clock is read, so a condition that already holds returns true at once. Callers must
// check the result, since a timeout gives false and does not throw.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::duration<double> bound = 20s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Bytes of s16le samples.
std::string pcm(std::initializer_list<int16_t> samples) {
  std::string out;
  for (int16_t s : samples) {
    // Low byte first, as s16le asks. The cast to uint16_t keeps the shift below free of sign
    // extension: -32768 is 0x8000 and gives the bytes 00 80.
    out.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xff));
    out.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}

// Decodes by script: each call takes the next result (the last one repeats);
// a closed gate holds decodes until it opens.
class ScriptedEngine : public voxmill::ASREngine {
 public:
  ScriptedEngine() : ASREngine(voxmill::EngineConfig{}) {}
  std::string engine_name() const override { return "scripted"; }
  void load() override {}

  voxmill::TranscriptionResult transcribe(const voxmill::AudioInput& audio,
                                          const voxmill::TranscribeOptions& options) override {
    // Counted before mu_ is taken, so a second decode that overlaps a held one shows up in
    // max_active_ even while it waits for the lock.
    int now = ++active_;
    int seen = max_active_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends when
    // this call has stored its count or another call has stored one at least as high.
    while (now > seen && !max_active_.compare_exchange_weak(seen, now)) {
    }
    // The lock covers the rest of the call, but the wait below gives it up while the gate is
    // closed. That is what lets a test call entered() or open() during a held decode.
    std::unique_lock<std::mutex> lock(mu_);
    samples_.push_back(std::get<std::vector<float>>(audio));
    languages_.push_back(options.language);
    // Raised before the gate, so once entered() reaches n a test knows that the nth decode has
    // begun, even if it is still held.
    ++entered_;
    cv_.wait(lock, [&] { return open_; });
    TranscriptionResult r;
    // The entry is taken after the gate opens, so a script set during a held decode applies to
    // that decode. With entries A and B the calls give A, B, B; with an empty script they give a
    // default result.
    if (!script_.empty()) {
      r = script_.front();
      if (script_.size() > 1) script_.pop_front();
    }
    // The flag works once. A failing call has already taken its script entry, so it uses up one of
    // several entries but leaves a single one in place for the next call.
    bool fail = fail_next_;
    fail_next_ = false;
    // Lowered before the throw so that a failed decode does not stay counted as active.
    --active_;
    if (fail) throw RuntimeError("解码失败");
    return r;
  }

  // Replaces what is left of the old script; nothing is appended.
  void script(std::vector<TranscriptionResult> results) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.assign(results.begin(), results.end());
  }
  // One segment from 0 to `end` seconds, repeated for each later decode until a new script is set.
  void say(const std::string& text, double end = 2.0) { script({{{Segment{0.0, end, text, 0.9}}, "en"}}); }
  void fail_next() {
    std::lock_guard<std::mutex> lock(mu_);
    fail_next_ = true;
  }
  // Holds decodes that reach the gate from now on; one that has already passed it is not stopped.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  // Notifies under the lock: the last decode may free the engine as soon as it returns.
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }
  std::vector<std::vector<float>> samples() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }
  std::vector<std::optional<std::string>> languages() {
    std::lock_guard<std::mutex> lock(mu_);
    return languages_;
  }
  int max_active() const { return max_active_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;                           // guarded by mu_
  bool fail_next_ = false;                     // guarded by mu_
  int entered_ = 0;                            // guarded by mu_
  std::deque<TranscriptionResult> script_;     // guarded by mu_
  std::vector<std::vector<float>> samples_;    // guarded by mu_
  std::vector<std::optional<std::string>> languages_;  // guarded by mu_
  std::atomic<int> active_{0};
  std::atomic<int> max_active_{0};
};

// Gives each test a temporary directory, a log capture and a scripted engine. The transcribers
// that tests build call back into the fixture through the seams, so they must be gone before it
// is; the tests keep them in local variables.
class TranscriberTest : public ::testing::Test {
 protected:
  // The real resolution over the built-in catalog; loading hands out
  // `engine_` (a fresh one after each release) or fails as scripted.
  TranscriberSeams seams() {
    TranscriberSeams s = default_transcriber_seams();
    // The request is recorded before the scripted error is thrown, so requests_ counts failed
    // attempts too. The fixture holds its own reference to the engine: after a release the next
    // load hands out the same engine, with its script and counts, unless the test has reset
    // engine_.
    s.load_model = [this](const ModelLoadRequest& r) -> std::shared_ptr<voxmill::ASREngine> {
      requests_.push_back(r);
      if (load_error_) std::rethrow_exception(load_error_);
      if (!engine_) engine_ = std::make_shared<ScriptedEngine>();
      return engine_;
    };
    // Keeps the data directory inside the temporary one, apart from the user's own.
    s.data_dir = [this] { return (tmp_ / "data").string(); };
    return s;
  }
  TranscriberOptions opts() {
    TranscriberOptions o;
    o.models_root = (tmp_ / "models").string();
    return o;
  }
  std::unique_ptr<Transcriber> make(TranscriberOptions o) { return std::make_unique<Transcriber>(std::move(o), seams()); }
  std::unique_ptr<Transcriber> make() { return make(opts()); }

  // Messages logged since a mark taken earlier. The mark is clamped to the current size, so one
  // taken before the log was cleared gives an empty or shorter list instead of an iterator past
  // the end.
  std::vector<std::string> messages_from(size_t first) {
    auto all = logs_.messages();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(first, all.size())), all.end());
  }

  TempDir tmp_;
  LogCapture logs_{get_logger()};
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  // While set, every load fails with it; null lets loads succeed again.
  std::exception_ptr load_error_;
  std::vector<ModelLoadRequest> requests_;
};

TEST_F(TranscriberTest, ConstructionResolvesTheChoiceAndLoadsNothing) {
  auto t = make();
  EXPECT_EQ(t->model_id, "whisper-small");
  EXPECT_EQ(t->family, "whisper");
  EXPECT_EQ(t->engine, "pywhispercpp");
  EXPECT_EQ(t->distribution, "pywhispercpp-ggml");
  EXPECT_EQ(t->provider, "auto");
  EXPECT_EQ(t->models_root, fs::absolute(tmp_ / "models").string());
  EXPECT_TRUE(fs::is_directory(tmp_ / "models"));
  EXPECT_EQ(t->language, "zh");
  EXPECT_EQ(t->config(), Json::object());
  EXPECT_EQ(t->model(), nullptr);
  EXPECT_FALSE(t->is_running());
  EXPECT_TRUE(requests_.empty());

  // The legacy alias wins over the model and engine given.
  auto o = opts();
  o.model_id = "sensevoice-small";
  o.engine = "sherpa-onnx";
  o.extra = {{"model_size", "small"}};
  auto legacy = make(o);
  EXPECT_EQ(legacy->model_id, "whisper-small");
  EXPECT_EQ(legacy->distribution, "pywhispercpp-ggml");
  EXPECT_EQ(legacy->engine, "pywhispercpp");

  // A null alias counts as not given, so the model and engine set above are used after all.
  o.extra = {{"model_size", nullptr}};
  EXPECT_EQ(make(o)->engine, "sherpa-onnx");

  // An alias value that is not known is refused at construction, and so are extras that are not a
  // JSON object.
  o.extra = {{"model_size", "large"}};
  EXPECT_THROW(make(o), ValueError);
  o.extra = Json::array();
  EXPECT_THROW(make(o), TypeError);
}

TEST_F(TranscriberTest, LoadOptionsTheEngineDoesNotTakeAreDropped) {
  struct Case {
    const char* name;
    std::string engine;
    Json extra;
    Json want;
    std::string want_log;
  };
  // Each row gives the extras passed in, the part the engine keeps, and the debug line naming the
  // rest. The dropped names are expected in sorted order: `verbose` is passed before `beam_size`
  // but logged after it.
  const Case cases[] = {
      {"faster-whisper takes none", "faster-whisper", {{"n_threads", 4}}, Json::object(),
       "已忽略不受支持的模型加载参数(faster-whisper): n_threads"},
      {"pywhispercpp", "pywhispercpp", {{"verbose", true}, {"n_threads", 4}, {"beam_size", 5}}, {{"n_threads", 4}},
       "已忽略不受支持的模型加载参数(pywhispercpp): beam_size, verbose"},
      {"sherpa-onnx keeps both", "sherpa-onnx", {{"num_threads", 2}, {"debug", false}},
       {{"num_threads", 2}, {"debug", false}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = opts();
    o.engine = c.engine;
    o.extra = c.extra;
    logs_.clear();
    auto t = make(o);
    EXPECT_EQ(t->config(), c.want);
    EXPECT_EQ(o.extra, c.extra);  // the caller's map is untouched
    auto debug = logs_.messages_at(LogLevel::kDebug);
    // Rows that drop nothing have an empty want_log, which must not be found; the others must find
    // their exact line.
    bool logged = std::find(debug.begin(), debug.end(), c.want_log) != debug.end();
    EXPECT_EQ(logged, !c.want_log.empty());
  }
}

TEST_F(TranscriberTest, ParamsAndModelIdentity) {
  // The thread count is 4 for realtime use and 8 for full transcription, and the key depends on
  // the engine. Names are matched with their case, so "PyWhisperCpp" gets an empty object like an
  // engine without such a parameter.
  EXPECT_EQ(Transcriber::get_realtime_params(), (Json{{"n_threads", 4}}));
  EXPECT_EQ(Transcriber::get_realtime_params("sherpa-onnx"), (Json{{"num_threads", 4}}));
  EXPECT_EQ(Transcriber::get_realtime_params("faster-whisper"), Json::object());
  EXPECT_EQ(Transcriber::get_realtime_params("PyWhisperCpp"), Json::object());
  EXPECT_EQ(Transcriber::get_full_transcribe_params(), (Json{{"n_threads", 8}}));
  EXPECT_EQ(Transcriber::get_full_transcribe_params("sherpa-onnx"), (Json{{"num_threads", 8}}));
  // Each call returns its own object: changing one copy to 1 must leave the next call at 4.
  Json mine = Transcriber::get_realtime_params();
  mine["n_threads"] = 1;
  EXPECT_EQ(Transcriber::get_realtime_params()["n_threads"], 4);

  auto t = make();
  const std::string root = t->models_root;
  // The comparison is exact on all five fields. A missing provider does not equal "auto", and a
  // trailing slash makes the same directory a different root.
  EXPECT_TRUE(t->matches_model("whisper-small", "pywhispercpp-ggml", "pywhispercpp", "auto", root));
  EXPECT_FALSE(t->matches_model("whisper-small", "pywhispercpp-ggml", "pywhispercpp", std::nullopt, root));
  EXPECT_FALSE(t->matches_model("whisper-small", "pywhispercpp-ggml", "pywhispercpp", "AUTO", root));
  EXPECT_FALSE(t->matches_model("whisper-small", "pywhispercpp-ggml", "pywhispercpp", "auto", root + "/"));
  EXPECT_FALSE(t->matches_model("whisper-small", "faster-whisper-ct2", "pywhispercpp", "auto", root));
}

TEST_F(TranscriberTest, LoadingAndReleasingTheEngine) {
  auto o = opts();
  o.extra = {{"n_threads", 3}};
  auto t = make(o);
  logs_.clear();
  t->initialize_model();
  const std::string loading = "正在加载模型: model_id=whisper-small, distribution=pywhispercpp-ggml, engine=pywhispercpp, "
                              "provider=auto, models_root=" + t->models_root;
  EXPECT_EQ(logs_.messages(), (std::vector<std::string>{loading, "模型加载成功"}));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].model_id, "whisper-small");
  EXPECT_EQ(requests_[0].distribution, "pywhispercpp-ggml");
  EXPECT_EQ(requests_[0].engine, "pywhispercpp");
  EXPECT_EQ(requests_[0].provider, "auto");
  EXPECT_EQ(requests_[0].models_root, t->models_root);
  EXPECT_EQ(requests_[0].config, (Json{{"n_threads", 3}}));
  EXPECT_EQ(t->model(), engine_);

  // With an engine loaded, a plain call returns without a log line or a new request.
  logs_.clear();
  t->initialize_model();
  EXPECT_TRUE(logs_.messages().empty());
  EXPECT_EQ(requests_.size(), 1u);

  // Forcing releases the old engine before it asks for the new one, as the order of the log lines
  // shows.
  t->initialize_model(true);
  EXPECT_EQ(logs_.messages(), (std::vector<std::string>{"正在释放模型...", "模型已释放", loading, "模型加载成功"}));
  EXPECT_EQ(requests_.size(), 2u);

  logs_.clear();
  t->release_model();
  // The second release finds no engine and logs nothing, so the two calls together leave one pair
  // of lines.
  t->release_model();
  EXPECT_EQ(logs_.messages(), (std::vector<std::string>{"正在释放模型...", "模型已释放"}));
  EXPECT_EQ(t->model(), nullptr);

  // Without an engine a forced load is a plain one.
  logs_.clear();
  t->initialize_model(true);
  EXPECT_EQ(logs_.messages(), (std::vector<std::string>{loading, "模型加载成功"}));
}

TEST_F(TranscriberTest, LoadFailures) {
  auto t = make();
  load_error_ = std::make_exception_ptr(FileNotFoundError("模型 `whisper-small` 的分发 `pywhispercpp-ggml` 尚未安装。"));
  logs_.clear();
  // A missing model is turned into a RuntimeError that tells the user what to do, with the
  // original error kept as its cause. It is not logged as an error.
  try {
    t->initialize_model();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "模型 `whisper-small/pywhispercpp-ggml` 未安装。\n请确认 `" + t->models_root +
                                         "` 下已存在受管模型目录，或先调用模型下载接口完成安装。");
    EXPECT_THROW(std::rethrow_exception(e.cause()), FileNotFoundError);
  }
  EXPECT_TRUE(logs_.messages_at(LogLevel::kError).empty());
  EXPECT_EQ(t->model(), nullptr);

  // Other load errors reach the caller with their type unchanged and are logged once.
  load_error_ = std::make_exception_ptr(ValueError("未知引擎: nope"));
  logs_.clear();
  EXPECT_THROW(t->initialize_model(), ValueError);
  EXPECT_EQ(logs_.messages_at(LogLevel::kError), std::vector<std::string>{"模型加载失败: 未知引擎: nope"});
  // start loads the model before the worker runs, so a load error comes out of start itself and
  // leaves the transcriber stopped.
  EXPECT_THROW(t->start(), ValueError);
  EXPECT_FALSE(t->is_running());

  // A later call tries again.
  load_error_ = nullptr;
  t->initialize_model();
  EXPECT_NE(t->model(), nullptr);

  // No speech library at all.
  auto s = seams();
  // A null load_model stands for a build without the speech library; construction still works and
  // only the load fails.
  s.load_model = nullptr;
  Transcriber bare(opts(), s);
  try {
    bare.initialize_model();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "未安装 voxmill，请先确保依赖已正确安装。");
    EXPECT_NE(e.cause(), nullptr);
  }
}

TEST_F(TranscriberTest, SegmentsBecomeResultsInOrder) {
  auto t = make();
  engine_->script({
      {{Segment{0.0, 1.5, " 第一句话", 0.8}}, "zh"},
      {{Segment{0.0, 0.8, "  second ", std::nullopt}, Segment{0.8, 2.5, "part  ", 0.5}}, ""},
  });
  t->start();
  EXPECT_TRUE(t->is_running());
  t->put_audio(pcm({1, -32768}));
  t->put_audio(pcm({0, 0, 0}));
  auto first = t->get_result(true, 20s);
  auto second = t->get_result(true, 20s);
  ASSERT_TRUE(first && second);

  // Samples are divided by 32768, so 1 becomes 1/32768 and -32768 becomes exactly -1.0. Both
  // results have been received by now, so both decodes have stored their samples.
  EXPECT_EQ(engine_->samples()[0], (std::vector<float>{1.0f / 32768.0f, -1.0f}));
  EXPECT_EQ(engine_->samples()[1].size(), 3u);
  EXPECT_EQ(engine_->languages()[0], "zh");

  EXPECT_EQ(first->text, "第一句话");
  EXPECT_EQ(first->language, "zh");
  // The overall probability stays 0.0 even though the only segment has 0.8; it is not derived from
  // the segments.
  EXPECT_EQ(first->probability, 0.0);
  // Segments keep their text as decoded, leading blank included. Only the joined text is trimmed:
  // "  second " and "part  " give "second part".
  EXPECT_EQ(first->segments, (std::vector<TranscriberSegment>{{" 第一句话", 0.0, 1.5, 0.8}}));
  EXPECT_GE(first->elapsed_time, 0.0);

  // Segment texts are joined without a blank of their own; the result's text wins.
  EXPECT_EQ(second->text, "second part");
  EXPECT_EQ(second->language, "zh");  // the result named none: the transcriber's
  // A segment without a probability is reported as 0.0.
  EXPECT_EQ(second->segments[0], (TranscriberSegment{"  second ", 0.0, 0.8, 0.0}));
  EXPECT_EQ(second->segments[1].probability, 0.5);
  // The order of the keys is part of the expected output, so they are collected in iteration order
  // and not compared as a set.
  Json j = second->to_json();
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "language", "probability", "segments", "elapsed_time"}));
  EXPECT_EQ(j["segments"][0].dump(), R"({"text":"  second ","start":0.0,"end":0.8,"probability":0.0})");
  TranscriberOutput no_language;
  EXPECT_TRUE(no_language.to_json()["language"].is_null());

  // Accepted texts went to the filter's history before they were queued.
  EXPECT_EQ(t->phantomsieve().recent_transcriptions(), (std::vector<std::string>{"第一句话", "second part"}));
  auto info = logs_.messages_at(LogLevel::kInfo);
  EXPECT_NE(std::find(info.begin(), info.end(), "转录器工作线程已启动"), info.end());
  // Only the start of the line is compared because the elapsed time varies; the "0." still
  // requires a decode shorter than one second.
  EXPECT_TRUE(std::any_of(info.begin(), info.end(),
                          [](const std::string& m) { return m.rfind("转录完成: 第一句话 (耗时: 0.", 0) == 0; }));
  t->stop();
}

TEST_F(TranscriberTest, FilteredEmptyAndFailingSegmentsQueueNothing) {
  auto o = opts();
  // With no language set there is nothing to fall back on, so a result that names none must come
  // back without one.
  o.language = std::nullopt;
  auto t = make(o);
  t->start();

  struct Case {
    const char* name;
    std::optional<TranscriptionResult> result;  // none: never decoded
    std::string bytes;
    std::string want_debug;  // "" for none
    size_t want_errors;
  };
  const Case cases[] = {
      {"short exact phrase", TranscriptionResult{{Segment{0.0, 0.5, "Thank you.", 0.9}}, "en"}, pcm({1}),
       "已过滤幻觉: Thank you.", 0},
      {"substring phrase", TranscriptionResult{{Segment{0.0, 3.0, "请订阅我的频道", 0.9}}, "zh"}, pcm({1}),
       "已过滤幻觉: 请订阅我的频道", 0},
      {"empty recognition", TranscriptionResult{{}, ""}, pcm({1}), "", 0},
      {"blank recognition", TranscriptionResult{{Segment{0.0, 0.2, "\u3000 ", 0.9}}, ""}, pcm({1}), "", 0},
      {"odd length", std::nullopt, std::string("\x01\x00\x02", 3), "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The next, normal segment shows the one under test is done.
    TranscriptionResult normal{{Segment{0.0, 2.0, std::string("正常的句子") + c.name, 0.9}}, ""};
    // The normal text carries the case name because a text that repeats an earlier one would be
    // filtered out. For the odd-length case the script holds only the normal result, as the bad
    // segment fails before the engine is called and takes no entry.
    if (c.result) {
      engine_->script({*c.result, normal});
    } else {
      engine_->script({normal});
    }
    // Marks the end of the log so that the checks below see only the lines of this case.
    size_t mark = logs_.messages().size();
    int entered = engine_->entered();
    const uint64_t tested = t->put_audio(c.bytes);
    const uint64_t next = t->put_audio(pcm({2}));
    EXPECT_EQ(next, tested + 1);
    auto r = t->get_result(true, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, std::string("正常的句子") + c.name);
    // The result names its segment; the one that gave none counts as answered.
    EXPECT_EQ(r->sequence, next);
    // Polled because receiving the result does not show that the worker has counted the segment
    // yet.
    EXPECT_TRUE(wait_until([&] { return t->segments_done() >= next; }));
    EXPECT_EQ(r->language, std::nullopt);
    EXPECT_EQ(t->output_queue_size(), 0u);
    auto msgs = messages_from(mark);
    std::vector<std::string> debug;
    for (const auto& m : msgs) {
      if (m.rfind("已过滤幻觉", 0) == 0) debug.push_back(m);
    }
    EXPECT_EQ(debug, c.want_debug.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_debug});
    size_t errors = std::count_if(msgs.begin(), msgs.end(),
                                  [](const std::string& m) { return m.rfind("[Transcriber._process_loop] ", 0) == 0; });
    EXPECT_EQ(errors, c.want_errors);
    if (c.want_errors) {
      EXPECT_EQ(engine_->entered(), entered + 1);  // only the normal segment was decoded
      EXPECT_TRUE(logs_.contains("[Transcriber._process_loop] 当前状态: is_running=True, model_loaded=True"));
      EXPECT_TRUE(logs_.contains("[Transcriber._process_loop] 堆栈信息:\nsonara::ValueError: "));
    }
  }

  // A failing engine: three error lines, the worker goes on.
  engine_->script({{{Segment{0.0, 2.0, "失败之后", 0.9}}, ""}});
  // The script has a single entry, so the failing decode leaves it for the second segment. One
  // worker handles them in order, so the error lines are complete once the second result arrives.
  engine_->fail_next();
  logs_.clear();
  t->put_audio(pcm({1}));
  t->put_audio(pcm({1}));
  auto r = t->get_result(true, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "失败之后");
  EXPECT_EQ(logs_.messages_at(LogLevel::kError),
            (std::vector<std::string>{"[Transcriber._process_loop] 转录循环错误: 解码失败",
                                      "[Transcriber._process_loop] 当前状态: is_running=True, model_loaded=True",
                                      "[Transcriber._process_loop] 堆栈信息:\nsonara::RuntimeError: 解码失败"}));

  // No engine held during a run: every segment fails with model_loaded=False.
  t->release_model();
  logs_.clear();
  t->put_audio(pcm({1}));
  ASSERT_TRUE(wait_until([&] { return logs_.messages_at(LogLevel::kError).size() == 3; }));
  EXPECT_EQ(logs_.messages_at(LogLevel::kError)[1],
            "[Transcriber._process_loop] 当前状态: is_running=True, model_loaded=False");
  t->stop();
}

TEST_F(TranscriberTest, RepeatedTextsAreDroppedUntilCleared) {
  auto t = make();
  engine_->say("同一句话");
  t->start();
  t->put_audio(pcm({1}));
  ASSERT_TRUE(t->get_result(true, 20s));
  t->put_audio(pcm({1}));
  t->put_audio(pcm({1}));
  // The third decode having begun and the input queue being empty does not prove that the last
  // text was judged, so the next line allows another 300 ms for a result that must not come.
  ASSERT_TRUE(wait_until([&] { return engine_->entered() == 3 && t->input_queue_size() == 0; }));
  EXPECT_FALSE(t->get_result(true, 300ms));
  // The text was dropped twice but is listed once.
  EXPECT_EQ(t->phantomsieve().temp_blacklist(), std::vector<std::string>{"同一句话"});

  // Clearing makes the same text acceptable again.
  t->clear_temp_blacklist();
  t->put_audio(pcm({1}));
  ASSERT_TRUE(t->get_result(true, 20s));

  // The phrase joins the partial matches, while the complete match added next does not: the phrase
  // is still the last entry. Adding it again as a partial match leaves the size at 14.
  t->add_to_blacklist("另一");
  t->add_complete_match("Bye Now");
  auto partial = t->phantomsieve().partial_match_phrases();
  EXPECT_EQ(partial.back(), "另一");
  EXPECT_EQ(partial.size(), 14u);
  t->add_partial_match("另一");
  EXPECT_EQ(t->phantomsieve().partial_match_phrases().size(), 14u);
  t->stop();
}

TEST_F(TranscriberTest, GetResultWaits) {
  auto t = make();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(t->get_result(true, 200ms));
  // The bound is 10 ms below the timeout to allow for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 190ms);
  begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(t->get_result(false));
  // A call that does not block ignores its timeout, so both calls together must take far less than
  // the 5 s given.
  EXPECT_FALSE(t->get_result(false, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_THROW(t->get_result(true, -1s), ValueError);

  // Without a timeout it waits for the record to come.
  engine_->say("等一等");
  t->start();
  // Feeds the segment from another thread after a delay, since get_result() without arguments
  // blocks this one until a record comes.
  std::thread feeder([&] {
    std::this_thread::sleep_for(100ms);
    t->put_audio(pcm({1}));
  });
  auto r = t->get_result();
  feeder.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "等一等");
  t->stop();
}

TEST_F(TranscriberTest, StopOfATranscriberThatNeverStarted) {
  auto t = make();
  t->put_audio(pcm({1}));
  logs_.clear();
  // With no worker there is no thread to wait for, yet the queued segment is still dropped and
  // counted. The empty output queue gets no cleanup line.
  t->stop();
  EXPECT_EQ(logs_.messages(), (std::vector<std::string>{
                                  "[Transcriber.stop] 开始停止转录器...",
                                  "[Transcriber.stop] 当前状态: is_running=False, thread_alive=False, model_loaded=False",
                                  "[Transcriber.stop] 队列状态: input_queue=1, output_queue=0",
                                  "[Transcriber.stop] 已清理 1 个待处理音频片段",
                                  "[Transcriber.stop] 转录器停止完成",
                              }));
  EXPECT_EQ(t->input_queue_size(), 0u);
}

TEST_F(TranscriberTest, StopDrainsBothQueuesAndDropsTheDecodeInFlight) {
  auto t = make();
  // The three texts differ so that the repeat filter drops none of them.
  engine_->script({{{Segment{0.0, 2.0, "第一", 0.9}}, ""}, {{Segment{0.0, 2.0, "第二", 0.9}}, ""},
                   {{Segment{0.0, 2.0, "第三", 0.9}}, ""}});
  t->start();
  t->put_audio(pcm({1}));
  t->put_audio(pcm({1}));
  // The gate may close only after two results are queued, or one of those decodes would be held as
  // well.
  ASSERT_TRUE(wait_until([&] { return t->output_queue_size() == 2; }));
  engine_->close();
  t->put_audio(pcm({1}));
  // The third segment has left the queue and is inside the engine, so the three put next are what
  // stop finds waiting.
  ASSERT_TRUE(wait_until([&] { return engine_->entered() == 3; }));
  for (int i = 0; i < 3; ++i) t->put_audio(pcm({1}));

  // Opens the gate while stop is waiting, well within its 5 s bound, so the decode returns after
  // the transcriber has been told to stop.
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);
    engine_->open();
  });
  logs_.clear();
  t->stop();
  opener.join();
  auto msgs = logs_.messages();
  auto has = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); };
  auto pos = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  EXPECT_TRUE(has("[Transcriber.stop] 当前状态: is_running=True, thread_alive=True, model_loaded=True"));
  EXPECT_TRUE(has("[Transcriber.stop] 队列状态: input_queue=3, output_queue=2"));
  EXPECT_TRUE(has("[Transcriber.stop] 已清理 3 个待处理音频片段"));
  EXPECT_TRUE(has("[Transcriber.stop] 已清理 2 个残留转录结果"));
  EXPECT_TRUE(has("转录器已停止，丢弃当前结果"));
  // The worker drops its result during the wait and before it is reported as ended, so that result
  // cannot reach the output queue after the drain.
  EXPECT_LT(pos("[Transcriber.stop] 等待转录线程退出 (超时: 5s)..."), pos("转录器已停止，丢弃当前结果"));
  EXPECT_LT(pos("转录器已停止，丢弃当前结果"), pos("[Transcriber.stop] 转录线程已安全退出"));
  EXPECT_EQ(msgs.back(), "[Transcriber.stop] 转录器停止完成");
  EXPECT_FALSE(has("正在释放模型..."));
  EXPECT_EQ(t->output_queue_size(), 0u);
  EXPECT_EQ(t->input_queue_size(), 0u);
  // A plain stop keeps the engine loaded; releasing it needs stop(true).
  EXPECT_NE(t->model(), nullptr);

  // A second stop finds the finished worker.
  logs_.clear();
  t->stop();
  EXPECT_TRUE(logs_.contains("[Transcriber.stop] 转录线程已安全退出"));
  EXPECT_TRUE(logs_.contains("[Transcriber.stop] 当前状态: is_running=False, thread_alive=False, model_loaded=True"));
}

TEST_F(TranscriberTest, IdleWorkerEndsAndReleaseComesLast) {
  auto t = make();
  t->start();
  t->start();  // running: nothing happens
  EXPECT_EQ(requests_.size(), 1u);
  logs_.clear();
  t->stop(true);
  auto msgs = logs_.messages();
  ASSERT_GE(msgs.size(), 4u);
  // The release comes after the worker has ended, so the idle worker never sees its engine go
  // away.
  EXPECT_EQ(std::vector<std::string>(msgs.end() - 4, msgs.end()),
            (std::vector<std::string>{"[Transcriber.stop] 转录线程已安全退出", "正在释放模型...", "模型已释放",
                                      "[Transcriber.stop] 转录器停止完成"}));
  EXPECT_TRUE(logs_.contains("[Transcriber._process_loop] 工作线程已停止 (is_running=False)"));
  EXPECT_EQ(t->model(), nullptr);

  // A segment put while stopped waits for the next start, which loads again.
  engine_->say("停止后放入");
  t->put_audio(pcm({1}));
  // Gives a worker that should not exist time to take the segment; it must still be queued.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t->input_queue_size(), 1u);
  t->start();
  EXPECT_EQ(requests_.size(), 2u);
  auto r = t->get_result(true, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "停止后放入");
  t->stop();
}

TEST_F(TranscriberTest, ReleasedEngineLivesUntilItsDecodeReturns) {
  auto t = make();
  engine_->say("释放中");
  t->start();
  engine_->close();
  t->put_audio(pcm({1}));
  ASSERT_TRUE(wait_until([&] { return engine_->entered() == 1; }));
  std::weak_ptr<ScriptedEngine> watch = engine_;
  // Keeps a way to open the gate after the fixture and the transcriber have given up their
  // references.
  auto held = engine_;
  engine_.reset();
  t->release_model();
  EXPECT_FALSE(watch.expired());
  held->open();
  // From here the decode's own reference is what keeps the engine alive.
  held.reset();
  // Releasing the model does not cancel the decode: its result is still delivered. The engine is
  // freed shortly after, hence the poll.
  auto r = t->get_result(true, 20s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(wait_until([&] { return watch.expired(); }));
  t->stop();
}

// One slow case: a decode that outlives the 5 s bound.
TEST_F(TranscriberTest, WorkerOutlivingStopIsWaitedForBeforeRestart) {
  auto t = make();
  engine_->say("很慢的解码");
  t->start();
  engine_->close();
  t->put_audio(pcm({1}));
  ASSERT_TRUE(wait_until([&] { return engine_->entered() == 1; }));

  logs_.clear();
  auto begin = std::chrono::steady_clock::now();
  t->stop();
  // The gate stays closed, so stop must use up its whole 5 s bound; 100 ms are left for timer
  // slack.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 4900ms);
  auto warnings = logs_.messages_at(LogLevel::kWarning);
  EXPECT_EQ(warnings, std::vector<std::string>{"[Transcriber.stop] 转录线程未能在超时时间内退出"});
  EXPECT_FALSE(logs_.contains("[Transcriber.stop] 转录线程已安全退出"));
  EXPECT_EQ(logs_.messages().back(), "[Transcriber.stop] 转录器停止完成");

  // start waits for the old worker: it drops its result and ends first.
  t->put_audio(pcm({2}));
  // The gate must be opened from another thread because start blocks this one until the old worker
  // has ended.
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);
    engine_->open();
  });
  t->start();
  opener.join();
  auto msgs = logs_.messages();
  auto dropped = std::find(msgs.begin(), msgs.end(), "转录器已停止，丢弃当前结果");
  ASSERT_NE(dropped, msgs.end());
  // This comes from the segment put after the stop. Both decodes say the same text, so its arrival
  // also shows that the dropped result did not count as a repeat.
  auto r = t->get_result(true, 20s);
  ASSERT_TRUE(r);
  // At no time were two decodes active, so the old and the new worker did not overlap in the
  // engine.
  EXPECT_EQ(engine_->max_active(), 1);
  EXPECT_EQ(engine_->entered(), 2);
  t->stop();
}

TEST_F(TranscriberTest, DestructionWaitsForTheLastDecode) {
  std::weak_ptr<ScriptedEngine> watch = engine_;
  // Declared outside the block so that it can be joined after the transcriber is destroyed.
  std::thread opener;
  {
    auto t = make();
    engine_->say("最后一句");
    t->start();
    engine_->close();
    t->put_audio(pcm({1}));
    ASSERT_TRUE(wait_until([&] { return engine_->entered() == 1; }));
    // A raw pointer, since a shared one held by the thread would keep the engine alive and spoil
    // the expiry check below.
    ScriptedEngine* e = engine_.get();  // kept alive by the decode
    opener = std::thread([e] {
      std::this_thread::sleep_for(300ms);
      e->open();
    });
    // Drops the fixture's reference, leaving those on the transcriber's side. The end of the block
    // then destroys the transcriber while the decode is still held.
    engine_.reset();
  }
  // The transcriber is gone only after the decode returned and dropped the engine.
  EXPECT_TRUE(watch.expired());
  opener.join();
}

}  // namespace
}  // namespace sonara
