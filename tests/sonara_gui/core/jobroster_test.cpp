/*
 * Exercises the GUI's task list, TaskListManager, from its plain helper functions up to
 * re-transcription by the real engine. The fixture writes finished tasks through TaskManager into
 * a temporary output folder, then puts a TaskListManager over the same folder, with callables in
 * TaskListSeams standing in for the engine, the template store, the translator settings and the
 * folder opener. Index builds and re-transcriptions run on other threads and report by signal, so
 * a test must run the event loop (pump_until, pump_for or QSignalSpy::wait) before it can see
 * their results. Tests that count list changes from zero call wait_ready first, so the build's own
 * signal is already spent.
 */
#include "sonara_gui/core/jobroster.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/logcore.h"
#include "sonara_engine/jobbook.h"
#include "sonara_gui/core/jobledger.h"
#include "sonara_gui/utils/glosshelpers.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/qtjson.h"
#include "sonara_gui/utils/slotguard.h"
#include "sonara_gui/utils/stallwatch.h"
#include "support/modelfixtures.h"
#include "support/speech.h"
#include "support/testutil.h"
#include "voxmill/models/installation.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sonara::testing::TempDir;
using sonara::testing::read_file;
using sonara::testing::write_file;

// Runs the event loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  // The condition is tested before the clock, so one that already holds returns true without
  // handling an event. It runs on the calling thread between batches of events. A timeout only
  // returns false, so a caller must assert on the result to make it a failure.
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    // Both calls are bounded: 20 ms at most for the pending events, then a 2 ms sleep, so the wait
    // leaves the processor to the worker threads and still looks at the condition often.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Runs the event loop for a while, so queued signals that should not come
// would arrive.
void pump_for(std::chrono::milliseconds span) {
  // Used before asserting that a count did not grow. It proves absence only within the span: a
  // signal queued after it ends goes unseen.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < span.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

Json page_of(const QVariant& v) { return from_qvariant(v); }

// Keeps the page's order and any duplicates, so comparing the result with a one-element vector
// also proves that no other row is on the page.
std::vector<std::string> ids_of(const Json& page) {
  std::vector<std::string> ids;
  for (const auto& item : page["items"]) ids.push_back(item["taskId"].get<std::string>());
  return ids;
}

// A gate the fake engine waits at until the test opens it.
struct Latch {
  // Guards both flags, which the engine's thread and the test's thread share.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  // The flag stays set, so a release that comes before the engine reaches the gate is not lost:
  // the wait then finds its condition true and returns at once.
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  // Marks the arrival before waiting, so the test can tell "the engine is running" from "the run
  // was only requested". The 60 s bound lets the worker go on by itself when a failed ASSERT ends
  // the test before release() is called.
  void enter_and_wait() {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, 60s, [&] { return open; });
  }
  // Made for polling from pump_until. The test's thread must not block on the condition variable,
  // because it also has to deliver the manager's queued signals.
  bool has_entered() {
    std::lock_guard<std::mutex> l(mu);
    return entered;
  }
};

// GoogleTest makes a new fixture object for each test, so the folders, counters and templates
// start fresh; only the data folder of SetUpTestSuite is shared. A manager from make() holds
// callables that point back into this object. It must therefore be destroyed first, which a local
// variable of the test body is.
class JobRosterTest : public ::testing::Test {
 protected:
  // Model resolution keeps its catalog copy and state in the per-user data
  // folder: a private one for this program.
  static void SetUpTestSuite() {
    // The object is never deleted, so the folder named by the environment variable exists until
    // the program ends, whatever still uses it after the last test.
    static TempDir* data = new TempDir();
    ::setenv("XDG_DATA_HOME", data->path().c_str(), 1);
  }

  // Must stay above the three paths: members are initialized in the order of their declaration,
  // and each path is built from this folder.
  TempDir tmp_;
  fs::path out_ = tmp_ / "output";
  fs::path db_ = tmp_ / "rt" / "tasks.db";
  fs::path models_ = tmp_ / "models";
  std::vector<std::string> opened_;
  // Atomic because the re-transcription worker increments it while the test's thread reads it.
  std::atomic<int> engine_calls_{0};
  // Counts translator settings and proxy lookups together, so a value of 0 proves that neither was
  // asked for.
  std::atomic<int> settings_reads_{0};
  // make() copies this object, so a test has to add its templates before it makes the manager.
  Json templates_ = Json::object();

  void SetUp() override {
    // A complete template: with it a request gets past the planning step and reaches the engine,
    // whether or not it translates. Tests derive their faulty templates from it.
    templates_["tpl"] = Json{{"id", "tpl"},           {"name", "会议"},
                             {"model_id", "whisper-small"}, {"distribution", "pywhispercpp-ggml"},
                             {"engine", "pywhispercpp"},  {"translator_type", "microsoft"},
                             {"target_lang", "zh"}};
  }

  // The manager over the temp folders; anything not given records or fails.
  std::unique_ptr<TaskListManager> make(TaskListSeams seams = {}) {
    // A test can supply retranscribe, template_lookup and open_path, and these defaults fill in
    // only what it left empty. translator_kwargs, proxy_url and join_bound are overwritten
    // whatever the caller passed, while start_thread goes through unchanged.
    if (!seams.retranscribe) {
      seams.retranscribe = [this](const RetranscribeOptions&) {
        ++engine_calls_;
        return RetranscribeResult{};
      };
    }
    if (!seams.template_lookup) {
      // The lookup owns its own copy, so it needs no lock whichever thread asks, and later changes
      // to templates_ do not reach this manager.
      const Json tpls = templates_;
      seams.template_lookup = [tpls](const std::string& id) {
        // An unknown id yields an empty object rather than an error; plan_retranscription reads
        // that as a template that does not exist.
        return tpls.contains(id) ? tpls[id] : Json::object();
      };
    }
    seams.translator_kwargs = [this](const std::string&) {
      ++settings_reads_;
      return Json::object();
    };
    seams.proxy_url = [this]() -> std::optional<std::string> {
      ++settings_reads_;
      return std::nullopt;
    };
    if (!seams.open_path) seams.open_path = [this](const std::string& p) { opened_.push_back(p); };
    seams.join_bound = 10s;
    return std::make_unique<TaskListManager>(out_, db_, std::move(seams));
  }

  // A finished task written by the task root itself; returns its id.
  std::string make_task(const std::string& text = "hello", bool keep_audio = false, const std::string& pcm = "") {
    // The root lives only for this call and its task is finished, so nothing still holds the task
    // as a live recording when the manager under test opens the folder. That matters to the real
    // engine, which refuses a task that is still being recorded.
    TaskManager root(out_);
    Json config{{"audio_source", "microphone"}, {"source_lang", "en"},      {"target_lang", "zh"},
                {"model_id", "whisper-small"},  {"distribution", "pywhispercpp-ggml"}, {"engine", "pywhispercpp"},
                {"models_root", models_.string()}, {"keep_audio", keep_audio}};
    auto task = root.create_task(config);
    task->add_audio_chunk(pcm.empty() ? std::string(3200, '\0') : pcm);
    // One result for each task, which is why the tests expect a resultCount of 1 and a single
    // entry in realtimeResults.
    task->add_result(text, "transcription", "en", {.translation = "你好"});
    root.finish_current_task("completed");
    return task->task_id;
  }

  // Starts the first build and waits until the index answers from the
  // database and the build's own taskListChanged has come.
  void wait_ready(TaskListManager& m) {
    // The spy has to exist before the query, because the query is what starts the build. For the
    // same reason the manager must not be built yet: without a build there is no signal, and the
    // wait would run into its limit.
    QSignalSpy built(&m, &TaskListManager::taskListChanged);
    m.queryTasks("all", "all", "", 1, 20);
    // The index can be ready before the queued signal has been delivered. Waiting for both means
    // that a spy created afterwards counts only what the test itself causes. A failed ASSERT here
    // leaves this helper, not the test that called it.
    ASSERT_TRUE(pump_until([&] { return m.isIndexReady() && built.count() >= 1; }));
  }
};

// ---- plain rules ------------------------------------------------------------

TEST(JobRosterRules, FormatDuration) {
  struct Case {
    double seconds;
    const char* want;
  };
  // Fractions are cut, never rounded: 59.9 stays at 00:59, and 3599.5 stays at 59:59 instead of
  // becoming an hour. The hour part appears from 3600 on and may grow past two digits, as 360000 /
  // 3600 = 100 shows. -1 wraps round to 3599 seconds and prints as 59:59 without a sign; a NaN
  // counts as zero.
  const Case cases[] = {{0, "00:00"},       {59.9, "00:59"},       {61, "01:01"},
                        {3599.5, "59:59"},  {3600, "01:00:00"},   {3661.9, "01:01:01"},
                        {360000, "100:00:00"}, {-1, "59:59"},      {std::nan(""), "00:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_duration(c.seconds), c.want);
    // The method that the views call must agree with the free function for each value.
    EXPECT_EQ(TaskListManager::formatDuration(c.seconds).toStdString(), c.want);
  }
}

TEST(JobRosterRules, QueryDefaultsAndEmptyPage) {
  // An empty string or a zero means "not given". The default range is a week, not everything, so
  // tests that want all rows pass "all" explicitly.
  TaskQuery q = normalize_task_query("", "", "", 0, 0);
  EXPECT_EQ(q.time_range, "week");
  EXPECT_EQ(q.audio_source, "all");
  EXPECT_EQ(q.search_text, "");
  EXPECT_EQ(q.page, 1);
  EXPECT_EQ(q.page_size, TASK_LIST_PAGE_SIZE_DEFAULT);
  q = normalize_task_query("month", "loopback", "abc", -2, -5);  // negatives pass unchanged
  EXPECT_EQ(q.time_range, "month");
  EXPECT_EQ(q.audio_source, "loopback");
  EXPECT_EQ(q.page, -2);
  EXPECT_EQ(q.page_size, -5);

  // Comparing the dumped text pins the order of the keys as well as their values. An empty list
  // still has one page, so page 1 of 1 is a valid position.
  EXPECT_EQ(dump_json(empty_task_page(20), -1), R"({"items":[],"total":0,"page":1,"pageSize":20,"totalPages":1})");
  EXPECT_EQ(empty_task_page(0)["pageSize"], TASK_LIST_PAGE_SIZE_DEFAULT);
}

TEST(JobRosterRules, TaskDetailKeysAndDefaults) {
  // A record with only three keys, so that everything else in the detail has to come from the
  // defaults.
  const Json record = parse_json(R"({"task_id":"20250101_1200_abc123","description":"d","config":{}})");
  const Json d = build_task_detail("20250101_1200_abc123", record, Json{{"model_id", "m"}}, "m", nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // Compared as an ordered list: a key that is added, dropped, renamed or moved fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "description", "createdAt", "endedAt", "duration", "status",
                                            "config", "modelDisplayName", "audioFile", "sampleRate", "chunkCount",
                                            "vadSegmentCount", "realtimeResults", "resultCount",
                                            "retranscribeStatus"}));
  // Absent values differ by kind: the status becomes a word, counts and the duration become 0,
  // lists become empty, and times and the re-transcription status stay null.
  EXPECT_EQ(d["status"], "unknown");
  EXPECT_EQ(d["sampleRate"], 16000);
  EXPECT_EQ(d["resultCount"], 0);
  EXPECT_EQ(d["duration"], 0);
  EXPECT_TRUE(d["createdAt"].is_null());
  EXPECT_EQ(d["realtimeResults"], Json::array());
  EXPECT_TRUE(d["retranscribeStatus"].is_null());
}

TEST(JobRosterRules, ProgressArithmetic) {
  using voxmill::ProgressPair;
  using voxmill::ProgressPayload;
  struct Case {
    const char* name;
    ProgressPayload payload;
    double want;
  };
  // A pair gives first / second * 100 without clamping, so 150 of 100 is 150 and -10 of 100 is
  // -10, while a total of 0 gives 0 instead of a division. In a map both sizes are cut to integers
  // first: 50.9 and 200.7 become 50 / 200 = 25, where the uncut values would give about 25.4.
  // Without a target size the current size counts against 100. Lists, bare numbers and null give
  // 0.
  const Case cases[] = {
      {"pair", ProgressPayload(ProgressPair{1, 4}), 25.0},
      {"pair total 0", ProgressPayload(ProgressPair{5, 0}), 0.0},
      {"pair beyond total", ProgressPayload(ProgressPair{150, 100}), 150.0},
      {"pair negative", ProgressPayload(ProgressPair{-10, 100}), -10.0},
      {"map", ProgressPayload(Json{{"current_size", 50}, {"target_size", 200}}), 25.0},
      {"map cut to integers", ProgressPayload(Json{{"current_size", 50.9}, {"target_size", 200.7}}), 25.0},
      {"map current only", ProgressPayload(Json{{"current_size", 30}}), 30.0},
      {"map without keys", ProgressPayload(Json{{"task_id", "x"}}), 0.0},
      {"list", ProgressPayload(Json::array({5, 10})), 0.0},
      {"number", ProgressPayload(Json(7)), 0.0},
      {"nothing", ProgressPayload(Json()), 0.0},
      {"engine transcription report", ProgressPayload(Json{{"current", 1.5}, {"total", 3.0}, {"percent", 50.0}}),
       50.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(RetranscribeProgressGate::percent_of(c.payload), c.want);
  }
  // Text where a number belongs is an error, unlike a payload of an unexpected shape, which
  // quietly counts as 0.
  EXPECT_THROW(RetranscribeProgressGate::percent_of(ProgressPayload(Json{{"current_size", "a lot"}})), TypeError);

  // One signal per new status or per rise of 3 points; a fall emits nothing.
  RetranscribeProgressGate gate;
  struct Step {
    const char* status;
    ProgressPair at;
    std::optional<double> want;
  };
  // The steps share one gate, so their order matters. Rises are measured from the last emitted
  // value, not the last reported one: after 1 is emitted, 2 and 3 are only 1 and 2 points up and
  // stay silent, and 4 is 3 points up and passes. The last step drops to 1 but still emits,
  // because its empty status differs from "downloading".
  const Step steps[] = {{"resolving", {0, 0}, 0.0},       {"downloading", {1, 100}, 1.0},
                        {"downloading", {2, 100}, std::nullopt}, {"downloading", {3, 100}, std::nullopt},
                        {"downloading", {4, 100}, 4.0},     {"downloading", {2, 100}, std::nullopt},
                        {"", {1, 100}, 1.0}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.status) + " " + std::to_string(s.at.first));
    EXPECT_EQ(gate.report(s.status, ProgressPayload(s.at)), s.want);
  }
  // A fresh run: an empty status below 3 points emits nothing.
  RetranscribeProgressGate fresh;
  // A new gate starts with the empty status and 0 points. The empty status is therefore no change
  // here, unlike in the last step above, and 2 points are too few.
  EXPECT_EQ(fresh.report("", ProgressPayload(ProgressPair{2, 100})), std::nullopt);
}

TEST(JobRosterRules, PlanFromTemplate) {
  // Holds just what makes a template usable. It has no translator and no target language, so each
  // section below adds its own and the defaults show.
  const Json base{{"model_id", "whisper-small"}, {"distribution", "pywhispercpp-ggml"}, {"engine", "pywhispercpp"}};
  // Both callbacks count here, which lets the test prove that a plan did not look at settings it
  // had no use for.
  int reads = 0;
  auto kwargs = [&](const std::string& type) {
    ++reads;
    if (type == "deepl") return Json{{"api_key", "k-123"}};
    // A prefix test: the type carries the id of one configured translator after "llm:", so it
    // cannot be compared as a whole.
    if (type.rfind("llm:", 0) == 0)
      return Json{{"llm_provider", "openai"}, {"llm_model", "gpt"}, {"llm_key", "sk"}, {"openai_append", false}};
    return Json::object();
  };
  std::optional<std::string> proxy = "http://127.0.0.1:8080";
  // The proxy is captured by reference, so assigning it further down changes what this same
  // callback returns.
  auto proxy_url = [&] {
    ++reads;
    return proxy;
  };

  struct Case {
    const char* name;
    Json tpl;
    bool translate;
    std::string error_log;
    std::string message;
  };
  // Two forms of the same lack, an empty value and an absent key; both must lead to the same
  // refusal.
  Json no_engine = base;
  no_engine["engine"] = "";
  Json no_dist = base;
  no_dist.erase("distribution");
  // Each refusal carries two texts: error_log names the template for the log, and message is what
  // the user reads, without the id.
  const Case failures[] = {
      {"unknown template", Json::object(), true, "模板不存在: t1", "模板不存在"},
      {"empty engine", no_engine, false, "模板缺少模型配置: t1", "模板未配置有效模型"},
      {"no distribution", no_dist, true, "模板缺少模型配置: t1", "模板未配置有效模型"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    reads = 0;
    const RetranscribePlan p = plan_retranscription("20250101_1200_abc123", c.translate, "t1", c.tpl, kwargs, proxy_url);
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.error_log, c.error_log);
    EXPECT_EQ(p.message, c.message);
    // The template is judged before any settings are read, so a request that cannot run does not
    // touch keys or the proxy.
    EXPECT_EQ(reads, 0);
  }

  // Not translating: "microsoft" whatever the template says, no settings read.
  Json llm = base;
  llm["translator_type"] = "llm:abc";
  reads = 0;
  RetranscribePlan p = plan_retranscription("20250101_1200_abc123", false, "t1", llm, kwargs, proxy_url);
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.options->task_id, "20250101_1200_abc123");
  EXPECT_FALSE(p.options->translate);
  EXPECT_EQ(p.options->translator_type, "microsoft");
  EXPECT_EQ(p.options->model_id, "whisper-small");
  EXPECT_EQ(p.options->distribution, "pywhispercpp-ggml");
  EXPECT_EQ(p.options->engine, "pywhispercpp");
  EXPECT_FALSE(p.options->llm_key);
  EXPECT_FALSE(p.options->proxy);
  EXPECT_EQ(reads, 0);

  // Translating with an LLM translator: its options, "llm" as the type.
  p = plan_retranscription("20250101_1200_abc123", true, "t1", llm, kwargs, proxy_url);
  ASSERT_TRUE(p.options);
  // The id after "llm:" serves only to find the translator's settings; the engine gets the bare
  // type and the options found that way.
  EXPECT_EQ(p.options->translator_type, "llm");
  EXPECT_EQ(p.options->llm_provider, "openai");
  EXPECT_EQ(p.options->llm_key, "sk");
  EXPECT_FALSE(p.options->openai_append);
  EXPECT_EQ(p.options->target_lang, "zh");  // the template has none

  // An LLM translator without a key is refused before the engine, named by
  // its display name, as the live start refuses it.
  for (const Json& no_key : {Json{{"llm_provider", "openai"}}, Json{{"llm_key", ""}}}) {
    SCOPED_TRACE(no_key.dump());
    // Runs once with the key absent and once with it empty, since either leaves the translator
    // without a usable key.
    auto keyless = [&](const std::string&) { return no_key; };
    // Answers with a name only for the full type "llm:abc". If the plan passed the shortened
    // "llm", the name would be empty and the comparison of the message would fail.
    auto refusal = [](const std::string& type) {
      return llm_key_missing_message(type == "llm:abc" ? "本地模型" : "");
    };
    p = plan_retranscription("20250101_1200_abc123", true, "t1", llm, keyless, proxy_url, refusal);
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.message, "LLM 翻译器“本地模型”缺少 API 密钥，请先在翻译器设置中填写密钥");
    EXPECT_NE(p.error_log.find(p.message), std::string::npos);
  }

  // DeepL with a key, a target language of its own and a proxy.
  Json deepl = base;
  deepl["translator_type"] = "deepl";
  deepl["target_lang"] = "ja";
  p = plan_retranscription("20250101_1200_abc123", true, "t1", deepl, kwargs, proxy_url);
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.options->translator_type, "deepl");
  EXPECT_EQ(p.options->api_key, "k-123");
  EXPECT_EQ(p.options->target_lang, "ja");
  EXPECT_EQ(p.options->proxy, "http://127.0.0.1:8080");

  // An empty proxy setting passes no proxy.
  proxy = "";
  p = plan_retranscription("20250101_1200_abc123", true, "t1", deepl, kwargs, proxy_url);
  ASSERT_TRUE(p.options);
  EXPECT_FALSE(p.options->proxy);
}

// ---- the index behind the GUI thread -----------------------------------------

TEST_F(JobRosterTest, FirstQueryAnswersAtOnceAndTheBuildRunsOffTheGuiThread) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(make_task("t" + std::to_string(i)));
  auto m = make();
  QSignalSpy changed(m.get(), &TaskListManager::taskListChanged);
  // Started before the first query, so the measurement covers the request, the build and the
  // arrival of its signal.
  GuiStallWatch watch;
  watch.start();

  // Not built: an empty page now, the build on the index thread.
  EXPECT_FALSE(m->isIndexReady());
  // The empty page still echoes the requested size of 50, so a pager keeps its setting while the
  // build runs.
  const Json first = page_of(m->queryTasks("all", "all", "", 1, 50));
  EXPECT_EQ(first["items"], Json::array());
  EXPECT_EQ(first["pageSize"], 50);
  // Writes that come before the build ends wait behind it, in order.
  EXPECT_TRUE(m->deleteTask(QString::fromStdString(ids[0])));
  // The folder is gone when the call returns; only the removal of the index row has to wait. The
  // build may or may not have seen the folder by then, and the result has to be the same either
  // way.
  EXPECT_FALSE(fs::exists(out_ / ids[0]));

  ASSERT_TRUE(pump_until([&] { return m->isIndexReady() && changed.count() >= 1; }));
  const Json page = page_of(m->queryTasks("all", "all", "", 1, 50));
  // Twelve tasks less the deleted one. A row removal that overtook the build could leave the
  // deleted task listed, which would make 12.
  EXPECT_EQ(page["total"], 11);
  const auto got = ids_of(page);
  EXPECT_EQ(std::count(got.begin(), got.end(), ids[0]), 0);
  EXPECT_EQ(m->listTasks().size(), 11);
  watch.stop();
  std::printf("[ stall ] first index build: GUI thread's longest stall %.1f ms (%.1f ms blocked, %.1f ms busy)\n",
              watch.max_stall_ms(), watch.max_blocked_ms(), watch.max_busy_ms());
  // Only the busy time has a limit. The longest stall and the blocked time are printed for the
  // reader but cannot fail the test.
  EXPECT_LT(watch.max_busy_ms(), 250.0);
}

TEST_F(JobRosterTest, PreloadThreadBuildsTheIndexWithoutASignal) {
  // A plain method for the preload thread, not something QML can call.
  EXPECT_EQ(TaskListManager::staticMetaObject.indexOfMethod("prepareIndex()"), -1);
  const std::string id = make_task();
  auto m = make();
  QSignalSpy changed(m.get(), &TaskListManager::taskListChanged);
  // Joining without running the event loop shows that, off the GUI thread, prepareIndex does the
  // whole build itself and needs nothing from this thread to finish.
  std::thread preload([&] { m->prepareIndex(); });
  preload.join();
  EXPECT_TRUE(m->isIndexReady());
  // Gives a queued signal the chance to arrive, so that the zero below means "not sent" and not
  // "not delivered yet".
  pump_for(50ms);
  EXPECT_EQ(changed.count(), 0);
  // Empty arguments select the default range of a week, which a task created moments ago falls
  // into.
  EXPECT_EQ(ids_of(page_of(m->queryTasks("", "", "", 0, 0))), std::vector<std::string>{id});

  // A build that cannot run is logged; the next operation tries again.
  TempDir other;
  // A folder where the database file should be cannot be opened as a database, so the build fails
  // whatever rights the test runs with.
  fs::create_directories(other / "db-is-a-folder");
  TaskListSeams seams;
  auto broken = std::make_unique<TaskListManager>(other / "out", other / "db-is-a-folder", seams);
  // Has to be in place before the thread starts, because the error is logged from there.
  LogCapture log(logger());
  std::thread failing([&] { broken->prepareIndex(); });
  failing.join();
  EXPECT_FALSE(log.messages_at(LogLevel::kError).empty());
  EXPECT_EQ(log.messages_at(LogLevel::kError)[0].rfind("预热任务索引失败: ", 0), 0u);

  // Called on the GUI thread it only starts the build on the index thread.
  auto later = make();
  // Unlike the build on the preload thread, this one announces itself, so the spy must be
  // connected before the call that starts it.
  QSignalSpy built(later.get(), &TaskListManager::taskListChanged);
  later->prepareIndex();
  ASSERT_TRUE(built.wait(30000));
  EXPECT_TRUE(later->isIndexReady());
}

TEST_F(JobRosterTest, FailedQueryGivesTheEmptyPageAndRebuildRestoresIt) {
  const std::string id = make_task();
  auto m = make();
  wait_ready(*m);
  // The notices object is shared by the whole program; the spy counts only what is posted from
  // here on.
  QSignalSpy notices(&user_notices(), &UserNotices::noticePosted);
  // The file goes away behind the program: the query fails, the page is empty.
  fs::remove(db_);
  // SQLite's write-ahead log and its shared memory file sit next to the database and belong to it.
  // Removing them too leaves nothing of the old index to read. Removing a file that does not exist
  // is no error.
  fs::remove(fs::path(db_.string() + "-wal"));
  fs::remove(fs::path(db_.string() + "-shm"));
  LogCapture log(logger());
  // Asks for page 3 so that the answer tells the fallback apart: the empty page says page 1
  // whatever was asked, and keeps only the size.
  const Json page = page_of(m->queryTasks("month", "all", "", 3, 20));
  EXPECT_EQ(page["items"], Json::array());
  EXPECT_EQ(page["total"], 0);
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["pageSize"], 20);
  EXPECT_EQ(page["totalPages"], 1);
  EXPECT_TRUE(log.contains("查询任务列表失败: "));
  EXPECT_EQ(notices.count(), 1);

  // rebuildIndex returns as soon as the rebuild is accepted. Its end is known only by the signal,
  // so the spy comes first.
  QSignalSpy changed(m.get(), &TaskListManager::taskListChanged);
  EXPECT_TRUE(m->rebuildIndex());
  ASSERT_TRUE(changed.wait(30000));
  ASSERT_TRUE(pump_until([&] { return m->isIndexReady(); }));
  EXPECT_EQ(ids_of(page_of(m->queryTasks("all", "all", "", 1, 20))), std::vector<std::string>{id});
}

TEST_F(JobRosterTest, BackendTaskMapsReachTheIndex) {
  auto m = make();
  wait_ready(*m);
  QSignalSpy changed(m.get(), &TaskListManager::taskListChanged);
  // No folder with this id exists, so whatever the index shows about it can only come from the
  // map.
  QVariantMap running{{"taskId", "20250101_1200_abc123"},
                      {"createdAt", "2099-01-01T12:00:00"},
                      {"status", "running"},
                      {"config", QVariantMap{{"audio_source", "loopback"}}}};
  m->onTaskSessionCreated(running);
  // Read without running the event loop: the handler emits the signal before it returns.
  EXPECT_EQ(changed.count(), 1);
  // The same id with a new status must update the row and not add a second one, hence the single
  // item below.
  running["status"] = "completed";
  m->onTaskSaved(running);
  EXPECT_EQ(changed.count(), 2);
  Json page = page_of(m->queryTasks("all", "loopback", "", 1, 20));
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["status"], "completed");

  // A map without an id, an empty or a null payload: no row, still a signal.
  m->onTaskSaved(QVariantMap{{"status", "completed"}});
  m->onTaskSaved(QVariant());
  m->onTaskSessionCreated(QVariantMap());
  // Two signals from the valid maps and three from the useless ones. The list is told to refresh
  // even when no row was written.
  EXPECT_EQ(changed.count(), 5);
  EXPECT_EQ(page_of(m->queryTasks("all", "all", "", 1, 20))["total"], 1);
}

// ---- details, edits, deletion -------------------------------------------------

TEST_F(JobRosterTest, LoadTaskDetail) {
  // keep_audio decides whether the finished task has an audio.wav, so the pair covers an offered
  // audio file and a null one.
  const std::string with_audio = make_task("hello", true);
  const std::string without = make_task("bye", false);
  auto m = make();
  wait_ready(*m);

  const Json d = from_qvariant(m->loadTask(QString::fromStdString(with_audio)));
  EXPECT_EQ(d["taskId"], with_audio);
  EXPECT_EQ(d["status"], "completed");
  EXPECT_EQ(d["resultCount"], 1);
  EXPECT_EQ(d["realtimeResults"].size(), 1u);
  EXPECT_EQ(d["realtimeResults"][0]["text"], "hello");
  // The detail carries a file URL and not a bare path, so the expected value is built with QUrl as
  // well, which also takes care of the escaping.
  EXPECT_EQ(d["audioFile"], QUrl::fromLocalFile(QString::fromStdString((out_ / with_audio / "audio.wav").string()))
                                .toString()
                                .toStdString());
  EXPECT_EQ(d["config"]["model_id"], "whisper-small");
  EXPECT_EQ(d["modelDisplayName"], "whisper-small (pywhispercpp-ggml)");
  EXPECT_TRUE(from_qvariant(m->loadTask(QString::fromStdString(without)))["audioFile"].is_null());

  // An old task naming its model by size: resolved in memory, the file unchanged.
  const std::string old_id = "20240101_0900_old001";
  fs::create_directories(out_ / old_id);
  // The state has neither a model id nor a status, sample rate or results. The first must be
  // worked out from the size, the others must come from the defaults.
  const std::string old_text = R"({"task_id":")" + old_id + R"(","config":{"model_size":"small","models_root":")" +
                               models_.string() + R"("}})";
  write_file(out_ / old_id / "session.json", old_text);
  const Json old = from_qvariant(m->loadTask(QString::fromStdString(old_id)));
  EXPECT_EQ(old["config"]["model_id"], "whisper-small");
  // The resolved id is added next to the old key, not in its place.
  EXPECT_EQ(old["config"]["model_size"], "small");
  EXPECT_EQ(old["modelDisplayName"], "whisper-small (pywhispercpp-ggml)");
  EXPECT_EQ(old["status"], "unknown");
  EXPECT_EQ(old["sampleRate"], 16000);
  EXPECT_EQ(old["resultCount"], 0);
  // Compared as text, so even a rewrite with equal content but another layout would be noticed.
  EXPECT_EQ(read_file(out_ / old_id / "session.json"), old_text);

  // A stored audio name that leaves the task folder is not offered.
  const std::string sneaky = "20240101_0901_sneak1";
  fs::create_directories(out_ / sneaky);
  write_file(out_ / sneaky / "session.json", R"({"task_id":")" + sneaky + R"(","audio_file":"../../secret.wav"})");
  EXPECT_TRUE(from_qvariant(m->loadTask(QString::fromStdString(sneaky)))["audioFile"].is_null());
}

// A task whose model the catalog no longer holds still shows its details,
// with the model it was made with; its file is not changed.
TEST_F(JobRosterTest, LoadTaskDetailOfATaskWhoseModelTheCatalogNoLongerHolds) {
  struct Case {
    const char* name;
    Json config;
    std::string model_id;
    std::string label;
  };
  // In the first case the id is kept and labelled with its distribution. In the second the old
  // size name itself becomes the id, and with no distribution the label is the bare name.
  const Case cases[] = {
      {"a model no longer in the catalog",
       Json{{"model_id", "whisper-huge"}, {"distribution", "pywhispercpp-ggml"}, {"engine", "pywhispercpp"}},
       "whisper-huge", "whisper-huge (pywhispercpp-ggml)"},
      {"a legacy name no longer supported", Json{{"model_size", "medium"}}, "medium", "medium"},
  };
  auto m = make();
  wait_ready(*m);
  LogCapture log(logger());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made after the index build and never announced to the manager, so the details must come from
    // the task's folder and not from an index row.
    const std::string id = make_task("hello");
    Json state = read_json_file(out_ / id / "session.json");
    // Replaces the whole config, including the models folder that make_task wrote.
    state["config"] = c.config;
    const std::string text = dump_json(state);
    write_file(out_ / id / "session.json", text);
    const Json d = from_qvariant(m->loadTask(QString::fromStdString(id)));
    // An empty detail would make the lookups below read keys that do not exist, so the test stops
    // here and prints what it got.
    ASSERT_TRUE(d.contains("taskId")) << dump_json(d);
    EXPECT_EQ(d["taskId"], id);
    EXPECT_EQ(d["config"]["model_id"], c.model_id);
    EXPECT_EQ(d["modelDisplayName"], c.label);
    EXPECT_EQ(d["realtimeResults"].size(), 1u);
    EXPECT_FALSE(log.contains("加载任务详情失败"));
    EXPECT_EQ(read_file(out_ / id / "session.json"), text);
  }
}

TEST_F(JobRosterTest, LoadTaskOfBrokenOrVanishedTask) {
  const std::string broken = make_task("a");
  const std::string gone = make_task("b");
  auto m = make();
  wait_ready(*m);
  QSignalSpy changed(m.get(), &TaskListManager::taskListChanged);
  LogCapture log(logger());

  // Damage is not absence: the folder is still there, so loading fails without a signal and the
  // row stays, and the user can still see or delete the task.
  write_file(out_ / broken / "session.json", "{not json");
  EXPECT_TRUE(m->loadTask(QString::fromStdString(broken)).toMap().isEmpty());
  EXPECT_TRUE(log.contains("加载任务详情失败: " + broken + ", "));
  EXPECT_EQ(changed.count(), 0);

  // With the folder gone the row points at nothing, so loading removes it and signals the change,
  // which makes this the first signal of the test.
  fs::remove_all(out_ / gone);
  EXPECT_TRUE(m->loadTask(QString::fromStdString(gone)).toMap().isEmpty());
  EXPECT_TRUE(log.contains("任务不存在，清理索引: " + gone));
  EXPECT_EQ(changed.count(), 1);
  // The broken task keeps its row; the vanished one lost it.
  EXPECT_EQ(ids_of(page_of(m->queryTasks("all", "all", "", 1, 20))), std::vector<std::string>{broken});
}

TEST_F(JobRosterTest, DeleteAndDescribe) {
  const std::string keep = make_task("keep");
  const std::string drop = make_task("drop");
  auto m = make();
  wait_ready(*m);
  QSignalSpy changed(m.get(), &TaskListManager::taskListChanged);
  LogCapture log(logger());

  // One call has to update two places: the task's state file, read directly on the next line, and
  // the index, which the search for the new words goes through.
  EXPECT_TRUE(m->setTaskDescription(QString::fromStdString(keep), "周会 记录"));
  EXPECT_EQ(read_json_file(out_ / keep / "session.json")["description"], "周会 记录");
  Json page = page_of(m->queryTasks("all", "all", "周会", 1, 20));
  EXPECT_EQ(ids_of(page), std::vector<std::string>{keep});
  EXPECT_EQ(changed.count(), 1);

  EXPECT_TRUE(m->deleteTask(QString::fromStdString(drop)));
  EXPECT_FALSE(fs::exists(out_ / drop));
  EXPECT_TRUE(log.contains("任务已删除: " + drop));
  EXPECT_EQ(changed.count(), 2);
  // Already gone: the row is cleared, and it counts as deleted.
  EXPECT_TRUE(m->deleteTask(QString::fromStdString(drop)));
  EXPECT_TRUE(log.contains("任务目录不存在，仅清理索引: " + drop));

  // A description for a task without a folder: false, its row removed.
  m->onTaskSaved(QVariantMap{{"taskId", "20250101_1200_nodir1"}, {"createdAt", "2099-01-01T00:00:00"}});
  // The kept task and the row without a folder: the index takes what the backend reports without
  // looking at the disk.
  EXPECT_EQ(page_of(m->queryTasks("all", "all", "", 1, 20))["total"], 2);
  EXPECT_FALSE(m->setTaskDescription("20250101_1200_nodir1", "x"));
  EXPECT_TRUE(log.contains("任务不存在，清理索引: 20250101_1200_nodir1"));
  EXPECT_EQ(ids_of(page_of(m->queryTasks("all", "all", "", 1, 20))), std::vector<std::string>{keep});
}

TEST_F(JobRosterTest, MalformedIdsTouchNothing) {
  const std::string id = make_task();
  // The folder lies next to the output folder, where "../victim" leads, and holds the files that
  // loading a task or a re-transcription reads. A path that escaped would therefore return or
  // change something visible, and not merely fail for want of a file.
  fs::create_directories(tmp_ / "victim");
  write_file(tmp_ / "victim" / "session.json", R"({"task_id":"victim","description":"keep me"})");
  write_file(tmp_ / "victim" / "full_transcription.json", R"({"full_text":"outside","segments":[{"text":"outside"}]})");
  write_file(out_ / "loose.txt", "root file");
  const std::string state = read_file(out_ / id / "session.json");
  auto m = make();
  wait_ready(*m);
  QSignalSpy finished(m.get(), &TaskListManager::retranscribeFinished);

  // A folder that is a link to somewhere else names no task either.
  fs::create_directory_symlink(tmp_ / "victim", out_ / "linked");
  fs::create_directory_symlink(tmp_ / "victim", out_ / "20250101_1200_lnkabc");
  // Some of these lead somewhere real: the id followed by "/.." is the output folder itself, and
  // "../output/" plus the id is the genuine task. They are refused because they are not plain
  // folder names. The last one has the form of a proper id, so looking at the name alone is not
  // enough: the folder must not be a link.
  const std::string cases[] = {"", ".", "..", "a/b", "../victim", (tmp_ / "victim").string(), id + "/..",
                               "../output/" + id, "a\nb", "linked", "20250101_1200_lnkabc"};
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad);
    const QString q = QString::fromStdString(bad);
    EXPECT_FALSE(m->deleteTask(q));
    EXPECT_FALSE(m->setTaskDescription(q, "overwritten"));
    EXPECT_TRUE(m->loadTask(q).toMap().isEmpty());
    EXPECT_TRUE(m->loadRetranscription(q).isEmpty());
    m->openTaskDir(q);
    m->retranscribe(q, false, "tpl");
    // The refusal never sets the running mark, so a bad request cannot block the next one.
    EXPECT_FALSE(m->isRetranscribing());
  }
  pump_for(100ms);
  // Each refused request still ends with exactly one signal, since a view that asked waits for an
  // end. None of the other calls in the loop sends this signal.
  EXPECT_EQ(finished.count(), static_cast<int>(std::size(cases)));
  for (const auto& args : finished) EXPECT_FALSE(args.at(1).toBool());
  EXPECT_EQ(engine_calls_.load(), 0);
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(read_file(tmp_ / "victim" / "session.json"), R"({"task_id":"victim","description":"keep me"})");
  EXPECT_EQ(read_file(out_ / "loose.txt"), "root file");
  EXPECT_EQ(read_file(out_ / id / "session.json"), state);
  EXPECT_EQ(ids_of(page_of(m->queryTasks("all", "all", "", 1, 20))), std::vector<std::string>{id});
}

TEST_F(JobRosterTest, SqlTextInSearchAndIdsIsOnlyText) {
  const std::string a = make_task("alpha");
  const std::string b = make_task("beta");
  auto m = make();
  wait_ready(*m);
  // Each text tries to close the string literal around it. If one were run as part of the
  // statement, an always-true condition or the UNION would return rows, so a total of 0 shows that
  // it was only searched for.
  const char* searches[] = {"' OR '1'='1", "%' OR 1=1 --", "'; DROP TABLE tasks; --", "\") OR (\"1\"=\"1",
                            "alpha' UNION SELECT * FROM tasks --"};
  for (const char* s : searches) {
    SCOPED_TRACE(s);
    const Json page = page_of(m->queryTasks("all", "all", s, 1, 20));
    EXPECT_EQ(page["total"], 0);
  }
  // These contain no path separator, so they are acceptable as folder names and get as far as the
  // index, which is the part under test here.
  const char* ids[] = {"x' OR '1'='1", "20250101_1200_abc123' OR 1=1 --", "'; DELETE FROM tasks; --"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    // Plain names of no folder: only their (absent) index rows are touched.
    m->deleteTask(id);
    EXPECT_FALSE(m->setTaskDescription(id, "x"));
  }
  // A backend map whose id carries SQL: stored as text or ignored, never run.
  m->onTaskSaved(QVariantMap{{"taskId", "20250101_1200_abc123'); DROP TABLE tasks; --"}});
  // The query answering at all shows that the table still exists. The two tasks are counted by id
  // and not by the total, because the map above may have left a row of its own.
  const Json page = page_of(m->queryTasks("all", "all", "", 1, 20));
  const auto got = ids_of(page);
  EXPECT_EQ(std::count(got.begin(), got.end(), a), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), b), 1);
}

TEST_F(JobRosterTest, OpeningFolders) {
  const std::string id = make_task();
  auto m = make();
  LogCapture log(logger());
  // No build is awaited in this test: opening folders works from the paths alone.
  EXPECT_EQ(m->getOutputDir().toStdString(), out_.string());
  m->openOutputDir();
  m->openTaskDir(QString::fromStdString(id));
  m->openTaskDir("20250101_1200_nodir1");
  // Three calls but two entries: a task without a folder is logged and the opener is not called.
  EXPECT_EQ(opened_, (std::vector<std::string>{out_.string(), (out_ / id).string()}));
  EXPECT_TRUE(log.contains("打开任务目录: " + (out_ / id).string()));
  EXPECT_TRUE(log.contains("任务目录不存在: " + (out_ / "20250101_1200_nodir1").string()));

  // An opener that fails reaches the user as a notice, not a crash.
  TaskListSeams seams;
  seams.open_path = [](const std::string&) { throw FileNotFoundError("找不到 xdg-open"); };
  auto failing = make(seams);
  QSignalSpy notices(&user_notices(), &UserNotices::noticePosted);
  failing->openOutputDir();
  ASSERT_TRUE(pump_until([&] { return notices.count() >= 1; }, 5s));
  EXPECT_TRUE(notices.at(0).at(0).toString().contains("找不到 xdg-open"));
}

// ---- re-transcription -----------------------------------------------------------

TEST_F(JobRosterTest, AnyPlainFolderNameIsATaskTheListCanOpenDescribeAndDelete) {
  // A task folder renamed by hand: its state still names the old id, the
  // folder's name is the task's.
  const std::string id = make_task();
  // Saved under the old id, because the folder still has that name. The rename below then moves
  // the state and the transcription together.
  TaskManager(out_).save_full_transcription(
      id, Json{{"full_text", "重新转写的文字"}, {"model_id", "m"}, {"segments", Json::array({{{"text", "重新转写的文字"}}})}});
  // Renamed before the manager exists, so the first build already meets a folder whose name
  // disagrees with its state.
  fs::rename(out_ / id, out_ / "my-task");
  auto m = make();
  wait_ready(*m);
  EXPECT_EQ(ids_of(page_of(m->queryTasks("all", "all", "", 1, 20))), std::vector<std::string>{"my-task"});
  const QString name = QStringLiteral("my-task");
  EXPECT_EQ(m->loadTask(name).toMap().value("taskId").toString().toStdString(), "my-task");
  EXPECT_EQ(m->loadRetranscription(name).value("fullText").toString().toStdString(), "重新转写的文字");
  // Loading the task did not rewrite the stored id; the folder's name wins only in what the
  // manager returns.
  EXPECT_EQ(parse_json(read_file(out_ / "my-task" / "session.json"))["task_id"], id);
  EXPECT_TRUE(m->setTaskDescription(name, "改名的任务"));
  EXPECT_EQ(parse_json(read_file(out_ / "my-task" / "session.json"))["description"], "改名的任务");
  m->openTaskDir(name);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], (out_ / "my-task").string());
  EXPECT_TRUE(m->deleteTask(name));
  EXPECT_FALSE(fs::exists(out_ / "my-task"));
}

TEST_F(JobRosterTest, AKilledRunIsFinishedBeforeTheFirstIndexBuild) {
  std::string id;
  {
    // The run records and its process dies: no finish.
    TaskManager root(out_);
    auto task = root.create_task(Json{{"audio_source", "microphone"}, {"keep_audio", true}});
    // 32000 bytes are one second of 16-bit audio at 16 kHz. At this point they are in the raw file
    // audio_temp.pcm, not in a WAV.
    task->add_audio_chunk(std::string(32000, '\x10'));
    id = task->task_id;
  }
  // Checks the starting point: without a state that still says "running" the rest would prove
  // nothing.
  ASSERT_EQ(parse_json(read_file(out_ / id / "session.json"))["status"], "running");
  auto m = make();
  std::thread preload([&] { m->prepareIndex(); });
  preload.join();
  const auto items = page_of(m->queryTasks("all", "all", "", 1, 20))["items"];
  ASSERT_EQ(items.size(), 1u);
  // The recovery comes before the indexing, so the very first answer shows the final status. The
  // raw recording has become audio.wav, and the temporary file is gone.
  EXPECT_EQ(items[0]["status"], "interrupted");
  EXPECT_EQ(items[0]["hasAudio"], true);
  EXPECT_TRUE(fs::exists(out_ / id / "audio.wav"));
  EXPECT_FALSE(fs::exists(out_ / id / "audio_temp.pcm"));
}

TEST_F(JobRosterTest, AFailedStartOfTheWorkerClearsTheRunningMark) {
  const std::string id = make_task();
  // The first start of the re-transcription worker finds no room for a
  // thread, as a process at its limits does; later starts succeed.
  std::atomic<int> worker_starts{0};
  TaskListSeams seams;
  // The seam also sees other threads of the manager, so it picks the worker by name and lets the
  // rest start normally. fetch_add returns the old value, so only the first worker start gives 0
  // and throws.
  seams.start_thread = [&worker_starts](OwnedThread& thread, OwnedThread::Body body) {
    if (thread.name() == "Retranscribe" && worker_starts.fetch_add(1) == 0) {
      throw RuntimeError("线程创建失败: Resource temporarily unavailable");
    }
    thread.start(std::move(body));
  };
  auto m = make(seams);
  wait_ready(*m);
  QSignalSpy finished(m.get(), &TaskListManager::retranscribeFinished);

  // The failure to start must not come out of this call: it is reported through the finished
  // signal like any other failed run.
  m->retranscribe(QString::fromStdString(id), false, "tpl");
  EXPECT_EQ(worker_starts.load(), 1);
  EXPECT_FALSE(m->isRetranscribing()) << "the mark stayed set after the failed start";
  EXPECT_TRUE(m->getRetranscribingTask().isEmpty());
  // The view waits for one end: it gets it, as a failure.
  ASSERT_TRUE(pump_until([&] { return finished.count() >= 1; }, 5s));
  EXPECT_EQ(finished.at(0).at(0).toString().toStdString(), id);
  EXPECT_FALSE(finished.at(0).at(1).toBool());
  EXPECT_EQ(engine_calls_.load(), 0);

  // With room for the thread, the same request runs.
  m->retranscribe(QString::fromStdString(id), false, "tpl");
  ASSERT_TRUE(pump_until([&] { return finished.count() >= 2; }));
  EXPECT_TRUE(finished.at(1).at(1).toBool()) << finished.at(1).at(2).toString().toStdString();
  EXPECT_FALSE(m->isRetranscribing());
  EXPECT_EQ(worker_starts.load(), 2);
  // Two requests and two attempts to start a thread, but the engine ran only once.
  EXPECT_EQ(engine_calls_.load(), 1);
}

TEST_F(JobRosterTest, RetranscriptionSignalsRefusalsAndDeletion) {
  const std::string id = make_task("one");
  const std::string next = make_task("two");
  // Shared with the engine callable, so the gate stays alive as long as a worker can still be
  // standing at it.
  auto latch = std::make_shared<Latch>();
  std::vector<RetranscribeOptions> calls;
  // Guards the list of calls, which the worker appends to and the test reads at the end.
  std::mutex calls_mu;
  TaskListSeams seams;
  seams.retranscribe = [&, latch](const RetranscribeOptions& o) {
    {
      // The inner block drops the lock before the engine waits at the gate, so the mutex is not
      // held for the length of the wait.
      std::lock_guard<std::mutex> l(calls_mu);
      calls.push_back(o);
    }
    // Only the first task stops at the gate and reports progress. The second, started from the
    // handler, runs straight through.
    if (o.task_id == id) {
      latch->enter_and_wait();
      using voxmill::ProgressPair;
      o.progress_callback("resolving", ProgressPair{0, 0});
      // Four reports of 1 to 4 percent, of which the gate should let 1 and 4 through.
      for (int i = 1; i <= 4; ++i) o.progress_callback("downloading", ProgressPair{i, 100});
    }
    return RetranscribeResult{};
  };
  auto m = make(seams);
  wait_ready(*m);
  QSignalSpy progress(m.get(), &TaskListManager::retranscribeProgress);
  QSignalSpy notices(&user_notices(), &UserNotices::noticePosted);
  LogCapture log(logger());

  // The view's order of events, and a handler that starts the next run.
  std::vector<std::string> events;
  // Starts as true so that the later check also fails if the handler never ran.
  bool running_in_handler = true;
  QObject::connect(m.get(), &TaskListManager::taskListChanged, [&] { events.push_back("changed"); });
  QObject::connect(m.get(), &TaskListManager::retranscribeFinished,
                   [&](const QString& task, bool ok, const QString& message) {
                     events.push_back("finished " + task.toStdString() + " " + (ok ? "ok " : "failed ") +
                                      message.toStdString());
                     if (task.toStdString() == id) {
                       // A handler may start the next run at once, which works only if the mark is
                       // cleared before the signal is sent. Otherwise the nested request would be
                       // refused.
                       running_in_handler = m->isRetranscribing();
                       m->retranscribe(QString::fromStdString(next), false, "tpl");
                     }
                   });

  m->retranscribe(QString::fromStdString(id), false, "tpl");
  // The mark is set within the call, before the worker has reached the engine, so a second request
  // cannot slip in between.
  EXPECT_TRUE(m->isRetranscribing());
  EXPECT_EQ(m->getRetranscribingTask().toStdString(), id);
  ASSERT_TRUE(pump_until([&] { return latch->has_entered(); }));

  // A second request is refused, naming the one that runs.
  m->retranscribe(QString::fromStdString(next), false, "tpl");
  EXPECT_TRUE(log.contains("已有任务正在重新转写: " + id));
  EXPECT_EQ(m->getRetranscribingTask().toStdString(), id);

  // The task being re-transcribed cannot be deleted.
  EXPECT_FALSE(m->deleteTask(QString::fromStdString(id)));
  EXPECT_TRUE(fs::exists(out_ / id / "session.json"));
  ASSERT_GE(notices.count(), 1);
  EXPECT_EQ(notices.last().at(0).toString().toStdString(), "任务正在重新转写，无法删除");

  latch->release();
  ASSERT_TRUE(pump_until([&] { return events.size() >= 4; }));
  // For each run the list change comes before the end of the run, so a handler of the finished
  // signal finds the list already refreshed. The second pair exists only because the handler's own
  // request was accepted.
  EXPECT_EQ(events, (std::vector<std::string>{"changed", "finished " + id + " ok 重新转写完成", "changed",
                                              "finished " + next + " ok 重新转写完成"}));
  EXPECT_FALSE(running_in_handler);
  EXPECT_FALSE(m->isRetranscribing());

  // Progress of the first run: loading, then the gate's picks.
  std::vector<std::pair<double, std::string>> first;
  // The second run reports progress through the same signal, so the entries are picked by task id.
  for (const auto& args : progress) {
    if (args.at(0).toString().toStdString() == id)
      first.emplace_back(args.at(1).toDouble(), args.at(2).toString().toStdString());
  }
  // The loading step is reported by the manager before the engine starts. Of the engine's five
  // reports three remain: 0 and 1 each bring a new status, 2 and 3 are too close to 1, and 4 is
  // three points up.
  EXPECT_EQ(first, (std::vector<std::pair<double, std::string>>{
                       {0, "loading_task"}, {0, "resolving"}, {1, "downloading"}, {4, "downloading"}}));
  std::lock_guard<std::mutex> l(calls_mu);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].translator_type, "microsoft");
  EXPECT_EQ(calls[0].model_id, "whisper-small");
  // Neither run translates, so neither the translator settings nor the proxy were needed.
  EXPECT_EQ(settings_reads_.load(), 0);

  // Deletion works again once the run is over.
  EXPECT_TRUE(m->deleteTask(QString::fromStdString(id)));
}

TEST_F(JobRosterTest, RetranscriptionOutcomes) {
  const std::string id = make_task();
  // Added before the manager is made, since make() copies the templates.
  templates_["noengine"] = templates_["tpl"];
  templates_["noengine"]["engine"] = "";
  templates_["boom"] = templates_["tpl"];
  // A plain string that the worker reads. It is changed only between runs, after the finished
  // signal of the previous one has come, so the two threads do not touch it at the same time.
  std::string behaviour;
  TaskListSeams seams;
  seams.retranscribe = [&](const RetranscribeOptions&) -> RetranscribeResult {
    ++engine_calls_;
    if (behaviour == "missing") throw FileNotFoundError("音频文件不存在: x");
    if (behaviour == "error") throw RuntimeError("解码器崩溃");
    const voxmill::ModelNotInstalledError no_model("模型 `whisper-small` 的分发 `pywhispercpp-ggml` 尚未安装。",
                                                   "whisper-small", "pywhispercpp-ggml", "asr", "Whisper Small");
    if (behaviour == "no model") throw no_model;
    // The lack of a model is only the cause carried inside a more general error. The manager has
    // to look behind the outer error to give the user the same helpful message.
    if (behaviour == "no model under a load error") throw RuntimeError("模型加载失败", std::make_exception_ptr(no_model));
    if (behaviour == "recording") throw RuntimeError("任务正在录制，无法重新转写: " + id);
    return RetranscribeResult{};
  };
  struct Case {
    const char* name;
    std::string tpl;
    std::string behaviour;
    bool success;
    std::string message;
    bool engine_called;
    int list_changes;
    std::string log;
    bool needs_model = false;
  };
  const std::string no_model_text =
      "语音识别模型 Whisper Small（pywhispercpp-ggml）未安装，无法重新转写。请前往模型页下载后再试。";
  // A request refused because of its template changes no list and never reaches the engine. Once
  // the engine has been called the list changes exactly once, even on failure, since the task's
  // record may be different by then.
  const Case cases[] = {
      {"unknown template", "nope", "", false, "模板不存在", false, 0, "模板不存在: nope"},
      {"template without engine", "noengine", "", false, "模板未配置有效模型", false, 0, "模板缺少模型配置: noengine"},
      {"task or audio missing", "tpl", "missing", false, "任务不存在或无音频文件", true, 1,
       "任务不存在或无音频文件: " + id},
      {"engine error", "tpl", "error", false, "重新转写失败: 解码器崩溃", true, 1, "重新转写失败: " + id},
      // The task and its audio are there: the model is what is missing.
      {"model not installed", "tpl", "no model", false, no_model_text, true, 1, "重新转写失败，模型未安装: " + id,
       true},
      {"model not installed, said by the error behind", "tpl", "no model under a load error", false, no_model_text,
       true, 1, "重新转写失败，模型未安装: " + id, true},
      {"refused while recording", "tpl", "recording", false, "重新转写失败: 任务正在录制，无法重新转写: " + id, true,
       1, "重新转写失败: " + id},
      {"empty result is success", "tpl", "", true, "重新转写完成", true, 1, "重新转写完成: " + id},
  };
  auto m = make(seams);
  wait_ready(*m);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behaviour = c.behaviour;
    engine_calls_ = 0;
    LogCapture log(logger());
    QSignalSpy finished(m.get(), &TaskListManager::retranscribeFinished);
    QSignalSpy changed(m.get(), &TaskListManager::taskListChanged);
    QSignalSpy needs_model(m.get(), &TaskListManager::retranscribeNeedsModel);
    // Always asks for a translation, which the log line checked below has to show.
    m->retranscribe(QString::fromStdString(id), true, QString::fromStdString(c.tpl));
    ASSERT_TRUE(finished.wait(30000));
    // Keeps the loop running a little longer, so that a second end or a surplus list change would
    // be counted by the exact comparisons that follow.
    pump_for(50ms);
    ASSERT_EQ(finished.count(), 1);
    ASSERT_EQ(needs_model.count(), c.needs_model ? 1 : 0);
    if (c.needs_model) {
      EXPECT_EQ(needs_model.at(0).at(0).toString().toStdString(), id);
      const QVariantMap model = needs_model.at(0).at(1).toMap();
      EXPECT_EQ(model.value("model_id").toString(), "whisper-small");
      EXPECT_EQ(model.value("distribution").toString(), "pywhispercpp-ggml");
      EXPECT_EQ(model.value("kind").toString(), "asr");
      EXPECT_EQ(model.value("display_name").toString(), "Whisper Small");
    }
    EXPECT_EQ(finished.at(0).at(0).toString().toStdString(), id);
    EXPECT_EQ(finished.at(0).at(1).toBool(), c.success);
    EXPECT_EQ(finished.at(0).at(2).toString().toStdString(), c.message);
    EXPECT_EQ(engine_calls_.load() > 0, c.engine_called);
    EXPECT_EQ(changed.count(), c.list_changes);
    EXPECT_TRUE(log.contains(c.log));
    if (behaviour == "missing") {
      // The error line names the task alone; the engine's own words go to a debug line.
      const auto errors = log.messages_at(LogLevel::kError);
      EXPECT_NE(std::find(errors.begin(), errors.end(), c.log), errors.end());
      const auto debug = log.messages_at(LogLevel::kDebug);
      EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [&](const std::string& line) {
        return line.find(id) != std::string::npos && line.find("音频文件不存在: x") != std::string::npos;
      }));
    }
    // Expected in each case, including those whose template is refused.
    EXPECT_TRUE(log.contains("开始重新转写任务: " + id + ", translate=True, template=" + c.tpl));
    EXPECT_FALSE(m->isRetranscribing());
  }

  // A template store that fails still frees the slot for the next request.
  TaskListSeams throwing;
  throwing.template_lookup = [](const std::string&) -> Json { throw RuntimeError("设置文件损坏"); };
  auto t = make(throwing);
  QSignalSpy finished(t.get(), &TaskListManager::retranscribeFinished);
  t->retranscribe(QString::fromStdString(id), false, "tpl");
  ASSERT_TRUE(finished.wait(30000));
  EXPECT_EQ(finished.at(0).at(2).toString().toStdString(), "重新转写失败: 设置文件损坏");
  EXPECT_FALSE(t->isRetranscribing());
}

TEST_F(JobRosterTest, DestroyedWhileTheEngineRuns) {
  const std::string id = make_task();
  // Both flags are held by the engine callable as well, so a worker that is still running when the
  // test ends early writes to live memory.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  TaskListSeams seams;
  // An engine that reports progress until its report fails.
  seams.retranscribe = [entered, stopped](const RetranscribeOptions& o) {
    *entered = true;
    // Ends the loop by itself if the stop never arrives, so the run cannot go on for ever.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        o.progress_callback("transcribing", Json{{"percent", 10.0}});
      } catch (const RuntimeError&) {
        *stopped = true;  // the stop reaches the engine as an error of its report
        // Passed on, so that the run ends as an error in the manager too and is not taken for a
        // finished transcription.
        throw;
      }
      std::this_thread::sleep_for(10ms);
    }
    return RetranscribeResult{};
  };
  auto m = make(seams);
  m->retranscribe(QString::fromStdString(id), false, "tpl");
  ASSERT_TRUE(pump_until([&] { return entered->load(); }));
  m.reset();  // joins the worker; its late signals go nowhere
  // No waiting is needed: the destruction has joined the worker, so the flag is final.
  EXPECT_TRUE(stopped->load());
}

// The task list re-transcribes through the engine, which refuses a task whose
// live run still records it: the refusal reaches the finished signal, and
// nothing is written into the task.
TEST_F(JobRosterTest, RetranscriptionOfATaskStillRecordingIsRefused) {
  // Stays alive with its task unfinished through the whole request, which is what makes the task
  // count as still recording.
  TaskManager live_root(out_);
  auto live = live_root.create_task(Json{{"audio_source", "microphone"}, {"keep_audio", true}});
  live->add_audio_chunk(std::string(3200, '\x01'));
  live->add_result("first words", "transcription", "en");
  const std::string id = live->task_id;

  // No speech model is installed in this test. A refusal that speaks of the recording therefore
  // also shows that this check comes before the model is looked for.
  auto engine = std::make_shared<SonaraEngine>(out_);
  TaskListSeams seams;
  seams.retranscribe = [engine](const RetranscribeOptions& o) { return engine->retranscribe(o); };
  auto m = make(seams);
  wait_ready(*m);
  QSignalSpy finished(m.get(), &TaskListManager::retranscribeFinished);
  m->retranscribe(QString::fromStdString(id), false, "tpl");
  ASSERT_TRUE(finished.wait(30000));
  ASSERT_EQ(finished.count(), 1);
  EXPECT_FALSE(finished.at(0).at(1).toBool());
  const std::string message = finished.at(0).at(2).toString().toStdString();
  EXPECT_NE(message.find("任务正在录制，无法重新转写: " + id), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(out_ / id / "full_transcription.json"));
  EXPECT_FALSE(fs::exists(out_ / id / "transcription.srt"));

  // The live run must be able to finish as usual after the refused request, with its single result
  // and no trace of a re-transcription in the record.
  const Json record = *live_root.finish_current_task("stopped");
  EXPECT_EQ(record["result_count"], 1);
  EXPECT_TRUE(record["retranscribe_status"].is_null());
}

// A real task, the engine on the generated whisper model and the real Silero
// model, and the GUI thread's longest stall while it runs.
TEST_F(JobRosterTest, RealRetranscriptionOfASavedTask) {
  testing::clear_proxy_env();
  testing::install_generated_whisper(models_);
  testing::install_generated_distribution(models_, "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
  const fs::path wav = tmp_ / "speech.wav";
  testing::make_speech_wav(wav, "Good morning everyone. The weather is fine today.");
  const testing::WavData speech = testing::read_wav16(wav);
  // The samples have 16 bits each, so the byte count is twice the sample count.
  std::string pcm(reinterpret_cast<const char*>(speech.samples.data()), speech.samples.size() * 2);
  // Audio has to be kept here: the engine transcribes the saved audio.wav, and the text "live
  // text" is only what the live run would have shown.
  const std::string id = make_task("live text", true, pcm);
  ASSERT_TRUE(fs::exists(out_ / id / "audio.wav"));

  EngineTuning tuning;
  // Keeps the run short: few tokens for each piece, two threads, and with a temperature increment
  // of 0 whisper does not retry a weak result at higher temperatures.
  tuning.retranscribe_model_options = Json{{"max_tokens", 6}, {"temperature_inc", 0.0}, {"n_threads", 2}};
  auto engine = std::make_shared<SonaraEngine>(out_, EngineSeams{}, tuning);
  TaskListSeams seams;
  const std::string root = models_.string();
  seams.retranscribe = [engine, root](const RetranscribeOptions& o) {
    // The options arrive as const, so the models folder is replaced in a copy.
    RetranscribeOptions with_root = o;
    with_root.models_root = root;  // the test's models, not the user's
    return engine->retranscribe(with_root);
  };
  auto m = make(seams);
  wait_ready(*m);
  QSignalSpy progress(m.get(), &TaskListManager::retranscribeProgress);
  QSignalSpy finished(m.get(), &TaskListManager::retranscribeFinished);
  GuiStallWatch watch;
  watch.start();
  m->retranscribe(QString::fromStdString(id), false, "tpl");
  // Waiting on the spy runs the event loop, so the GUI thread stays live and the stall watch
  // measures it during the transcription.
  ASSERT_TRUE(finished.wait(180000));
  watch.stop();
  std::printf("[ stall ] re-transcription: GUI thread's longest stall %.1f ms (%.1f ms blocked, %.1f ms busy) over "
              "%lld ticks\n",
              watch.max_stall_ms(), watch.max_blocked_ms(), watch.max_busy_ms(), watch.ticks());
  EXPECT_LT(watch.max_busy_ms(), 250.0);

  ASSERT_EQ(finished.count(), 1);
  EXPECT_TRUE(finished.at(0).at(1).toBool()) << finished.at(0).at(2).toString().toStdString();
  // At least the loading step and one report from the engine, since the first entry is read by
  // index just below.
  ASSERT_GE(progress.count(), 2);
  EXPECT_EQ(progress.at(0).at(2).toString().toStdString(), "loading_task");
  EXPECT_EQ(progress.at(0).at(1).toDouble(), 0.0);
  std::vector<std::string> statuses;
  for (const auto& args : progress) statuses.push_back(args.at(2).toString().toStdString());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "transcribing"), statuses.end());
  EXPECT_TRUE(fs::exists(out_ / id / "transcription.srt"));
  // The index row was refreshed from the task's new record.
  const Json page = page_of(m->queryTasks("all", "all", "", 1, 20));
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_FALSE(page["items"][0]["retranscribeCompletedAt"].get<std::string>().empty());
}

// A saved task with its audio and a template whose model is not installed:
// the real engine's failure names the model, not a missing task.
TEST_F(JobRosterTest, RealRetranscriptionWithoutTheModelNamesTheModel) {
  testing::clear_proxy_env();
  // Only the voice detection model is installed, so the speech model is the one thing the run
  // lacks.
  testing::install_generated_distribution(models_, "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
  const fs::path wav = tmp_ / "speech.wav";
  testing::make_speech_wav(wav, "Good morning everyone.");
  const testing::WavData speech = testing::read_wav16(wav);
  std::string pcm(reinterpret_cast<const char*>(speech.samples.data()), speech.samples.size() * 2);
  // The audio is kept and checked to exist, so a failure cannot be put down to a task without
  // sound.
  const std::string id = make_task("live text", true, pcm);
  ASSERT_TRUE(fs::exists(out_ / id / "audio.wav"));

  auto engine = std::make_shared<SonaraEngine>(out_);
  TaskListSeams seams;
  const std::string root = models_.string();
  seams.retranscribe = [engine, root](const RetranscribeOptions& o) {
    RetranscribeOptions with_root = o;
    with_root.models_root = root;  // no speech model installed there
    return engine->retranscribe(with_root);
  };
  auto m = make(seams);
  wait_ready(*m);
  QSignalSpy needs_model(m.get(), &TaskListManager::retranscribeNeedsModel);
  QSignalSpy finished(m.get(), &TaskListManager::retranscribeFinished);
  m->retranscribe(QString::fromStdString(id), false, "tpl");
  ASSERT_TRUE(finished.wait(60000));
  ASSERT_EQ(finished.count(), 1);
  EXPECT_FALSE(finished.at(0).at(1).toBool());
  // The text uses the display name, although the template holds only the id "whisper-small"; the
  // name has to come with the engine's error.
  EXPECT_EQ(finished.at(0).at(2).toString().toStdString(),
            "语音识别模型 Whisper Small（pywhispercpp-ggml）未安装，无法重新转写。请前往模型页下载后再试。");
  ASSERT_EQ(needs_model.count(), 1);
  EXPECT_EQ(needs_model.at(0).at(1).toMap().value("model_id").toString(), "whisper-small");
  EXPECT_EQ(needs_model.at(0).at(1).toMap().value("distribution").toString(), "pywhispercpp-ggml");
}

}  // namespace
}  // namespace sonara::gui
