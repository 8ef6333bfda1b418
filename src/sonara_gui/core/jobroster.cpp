/*
 * Connects a task history view in Qt to the task folders on disk, the SQLite index over them and
 * the engine's re-transcription. Reads go straight to the index once it is ready; until then
 * queryTasks queues its build on the index thread, returns an empty page, and taskListChanged
 * tells the view to ask again. Index writes run at once or wait behind that build by the same
 * test. Re-transcription runs one task at a time on a second thread, which plans from a template,
 * calls the engine, refreshes the index row and then reports. Both threads reach the manager only
 * through Shared::post, which queues onto the manager's thread.
 */
#include "sonara_gui/core/jobroster.h"

#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/blockingqueue.h"
#include "common/errors.h"
#include "common/ownedthread.h"
#include "common/textform.h"
#include "sonara_engine/utils/weightkit.h"
#include "sonara_gui/core/jobledger.h"
#include "sonara_gui/core/presetshelf.h"
#include "sonara_gui/core/weightlist.h"
#include "sonara_gui/utils/glosshelpers.h"
#include "sonara_gui/utils/hostprobe.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/osaction.h"
#include "sonara_gui/utils/qtjson.h"
#include "sonara_gui/utils/slotguard.h"

namespace sonara::gui {

namespace fs = std::filesystem;

namespace {

// The longest an idle thread sleeps in one queue read, and so about the longest it takes to see a
// stop request when no job arrives.
constexpr auto kQueuePoll = std::chrono::milliseconds(100);

// The message shown for a delete refused while the task is re-transcribed.
constexpr const char* kDeleteWhileRetranscribing = "任务正在重新转写，无法删除";

std::string text_of(const QString& s) { return s.toStdString(); }
QString qtext(const std::string& s) { return QString::fromStdString(s); }

void notify(const std::string& text) { user_notices().post(qtext(text)); }

// A stored text field, or none when it is absent, not a text or empty.
std::optional<std::string> nonempty_text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// A stored text field, `fallback` when it is absent or null (a stored empty
// text stays empty).
std::string text_or(const Json& record, const char* key, const char* fallback) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  // A value that is neither text nor null comes back as its JSON text, so a stored 5 reads as "5"
  // and a stored true as "true".
  return it->dump();
}

// Only a missing key gives the fallback. A stored null is returned as null, unlike in text_or.
Json value_or(const Json& record, const char* key, Json fallback) {
  auto it = record.find(key);
  return it == record.end() ? std::move(fallback) : *it;
}

// A number of a progress map cut toward zero, as an integer conversion does.
double progress_number(const Json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // NaN and infinity are refused here, since either would spread through the percentage and
    // upset the comparison in the progress gate.
    if (!std::isfinite(v)) throw ValueError(std::string("进度值无效: ") + key);
    return std::trunc(v);
  }
  throw TypeError(std::string("进度值不是数字: ") + key + "=" + value.dump());
}

// The file URL of a task's stored audio file name; none when the stored name
// is not a plain file name inside the task folder.
std::optional<Json> audio_value(const fs::path& task_dir, const Json& record) {
  auto it = record.find("audio_file");
  // An optional that holds JSON null: the task simply has no audio. It must stay distinct from
  // nullopt, which means a refused name and makes loadTask log a warning.
  if (it == record.end()) return Json(nullptr);
  if (!it->is_string() || it->get<std::string>().empty()) return *it;
  const std::string name = it->get<std::string>();
  const fs::path p(name);
  // Both separators are tested on every platform, because a backslash is an ordinary file name
  // character outside Windows and the path class would not treat it as a separator there.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || p.is_absolute() ||
      name == "." || name == "..") {
    return std::nullopt;
  }
  return Json(QUrl::fromLocalFile(qtext((task_dir / name).string())).toString().toStdString());
}

}  // namespace

// ---- plain rules --------------------------------------------------------------

std::string format_duration(double seconds) {
  // For example 3725.9 gives 1 hour, a rest of 125.9 and so 2 minutes, and 5.9 seconds cut to 5:
  // "01:02:05". Below one hour the hours part is dropped, so 65 gives "01:05".
  if (!std::isfinite(seconds)) return "00:00";
  const double hours = std::floor(seconds / 3600.0);
  double rest = std::fmod(seconds, 3600.0);
  // fmod takes the sign of its dividend, so a negative remainder is moved up by one whole period:
  // -5 becomes 3595 here and 55 in the seconds below.
  if (rest < 0) rest += 3600.0;
  const double minutes = std::floor(rest / 60.0);
  double secs = std::fmod(seconds, 60.0);
  if (secs < 0) secs += 60.0;
  // Cut before printing, because "%02.0f" rounds: 59.7 seconds would otherwise show as 60.
  secs = std::trunc(secs);
  char buf[64];
  if (hours > 0) {
    // The hours have no upper bound, and a huge double can print hundreds of digits. snprintf then
    // shortens the text to the buffer and never writes past it.
    std::snprintf(buf, sizeof buf, "%02.0f:%02.0f:%02.0f", hours, minutes, secs);
  } else {
    std::snprintf(buf, sizeof buf, "%02.0f:%02.0f", minutes, secs);
  }
  return buf;
}

// Empty texts and zeros mean "not given" and get the defaults: "week", "all", page 1 and the
// standard page size. Other values, negative numbers included, pass through unchanged, so the
// index has to deal with them.
TaskQuery normalize_task_query(const std::string& time_range, const std::string& audio_source,
                               const std::string& search_text, long long page, long long page_size) {
  TaskQuery q;
  q.time_range = time_range.empty() ? "week" : time_range;
  q.audio_source = audio_source.empty() ? "all" : audio_source;
  q.search_text = search_text;
  q.page = page == 0 ? 1 : page;
  q.page_size = page_size == 0 ? TASK_LIST_PAGE_SIZE_DEFAULT : page_size;
  return q;
}

// Has the same keys as a page from query_tasks, so a view needs no special case for it. It reports
// one page in total even though it holds no items.
Json empty_task_page(long long page_size) {
  Json page = Json::object();
  page["items"] = Json::array();
  page["total"] = 0;
  page["page"] = 1;
  page["pageSize"] = page_size == 0 ? TASK_LIST_PAGE_SIZE_DEFAULT : page_size;
  page["totalPages"] = 1;
  return page;
}

// Translates the stored snake_case fields into the camelCase keys of the detail view. The config,
// its label and the audio URL come in as arguments because loadTask has already converted or
// checked them; the raw fields in the record must not be used in their place.
Json build_task_detail(const std::string& task_id, const Json& record, const Json& config,
                       const std::string& model_label, const Json& audio_file) {
  Json d = Json::object();
  d["taskId"] = task_id;
  d["description"] = value_or(record, "description", nullptr);
  d["createdAt"] = value_or(record, "created_at", nullptr);
  d["endedAt"] = value_or(record, "ended_at", nullptr);
  d["duration"] = value_or(record, "duration", 0);
  d["status"] = value_or(record, "status", "unknown");
  d["config"] = config;
  d["modelDisplayName"] = model_label;
  d["audioFile"] = audio_file;
  d["sampleRate"] = value_or(record, "sample_rate", 16000);
  d["chunkCount"] = value_or(record, "chunk_count", 0);
  d["vadSegmentCount"] = value_or(record, "vad_segment_count", 0);
  d["realtimeResults"] = value_or(record, "realtime_results", Json::array());
  d["resultCount"] = value_or(record, "result_count", 0);
  d["retranscribeStatus"] = value_or(record, "retranscribe_status", nullptr);
  return d;
}

// Accepts the payload shapes the engine reports. A pair of 30 and 120 gives 25. A map with sizes
// is treated the same way, and one that holds only current_size 40 gives 40, because the total
// starts at 100. A payload of no known shape counts as 0 percent.
double RetranscribeProgressGate::percent_of(const voxmill::ProgressPayload& payload) {
  double current = 0;
  double total = 100;
  if (const auto* pair = voxmill::progress_pair(payload)) {
    current = static_cast<double>(pair->first);
    total = static_cast<double>(pair->second);
  } else if (const Json* map = voxmill::progress_map(payload); map && map->is_object()) {
    // One size key is enough to choose this branch, so a "percent" in the same map is then
    // ignored.
    const bool sized = map->contains("current_size") || map->contains("target_size");
    if (sized) {
      if (auto it = map->find("current_size"); it != map->end()) current = progress_number(*it, "current_size");
      if (auto it = map->find("target_size"); it != map->end()) total = progress_number(*it, "target_size");
    } else if (auto it = map->find("percent"); it != map->end() && it->is_number()) {
      // The engine's transcription reports carry seconds and their own percent.
      const double p = it->get<double>();
      // The engine's own percentage is passed on as it is, neither cut to whole numbers nor
      // limited to 0 to 100. A value that is not finite becomes 0.
      return std::isfinite(p) ? p : 0.0;
    }
  }
  // A total of zero or less gives 0 instead of a division by zero or a negative percentage.
  return total > 0 ? current / total * 100.0 : 0.0;
}

// Thins out progress reports, so the GUI thread is not flooded with queued signals. A report
// passes when its status differs from the last one that passed, or when it has gained at least 3
// points.
std::optional<double> RetranscribeProgressGate::report(const std::string& status,
                                                       const voxmill::ProgressPayload& payload) {
  const double percent = percent_of(payload);
  if (status != last_status_ || percent - last_progress_ >= 3.0) {
    // The reference point moves only when a report passes, so small steps add up. After 10 has
    // passed, 12 is held back, and 13 passes because it is compared with 10 and not with 12. A
    // drop under the same status is held back too.
    last_progress_ = percent;
    last_status_ = status;
    return percent;
  }
  return std::nullopt;
}

// Turns a template into engine options, or into a refusal with one text for the log and one for
// the user. The plan holds options only on success, and that is what the worker tests. The
// settings come in as functions, so they are read only when a translation needs them; an exception
// from one of them goes through to the worker.
RetranscribePlan plan_retranscription(const std::string& task_id, bool translate, const std::string& template_id,
                                      const Json& template_record,
                                      const std::function<Json(const std::string&)>& translator_kwargs,
                                      const std::function<std::optional<std::string>()>& proxy_url,
                                      const std::function<std::string(const std::string&)>& llm_key_refusal) {
  RetranscribePlan plan;
  if (!template_record.is_object() || template_record.empty()) {
    plan.error_log = "模板不存在: " + template_id;
    plan.message = "模板不存在";
    return plan;
  }
  const auto model_id = nonempty_text(template_record, "model_id");
  const auto distribution = nonempty_text(template_record, "distribution");
  const auto engine = nonempty_text(template_record, "engine");
  const std::string translator_type = text_or(template_record, "translator_type", "microsoft");
  const std::string target_lang = text_or(template_record, "target_lang", "zh");
  // The engine needs all three to choose a model, so an absent, empty or non-text value in one of
  // them refuses the whole run before any work starts.
  if (!model_id || !distribution || !engine) {
    plan.error_log = "模板缺少模型配置: " + template_id;
    plan.message = "模板未配置有效模型";
    return plan;
  }
  RetranscribeOptions o;
  o.task_id = task_id;
  o.translate = translate;
  // Two forms of the type are in use from here on: the options carry the resolved one, while the
  // settings lookup and the key refusal below are asked with the type as the template stores it.
  o.translator_type = translate ? get_actual_translator_type(translator_type) : "microsoft";
  o.model_id = model_id;
  o.distribution = distribution;
  o.engine = engine;
  if (translate) {
    const Json kwargs = translator_kwargs(translator_type);
    if (kwargs.is_object()) {
      for (const auto& [key, value] : kwargs.items()) {
        if (key == "openai_append") {
          // This is the one setting that must be a boolean; the others must be texts. A value of
          // the wrong kind, or a key not listed here, is skipped and the option keeps its default.
          if (value.is_boolean()) o.openai_append = value.get<bool>();
          continue;
        }
        if (!value.is_string()) continue;
        const std::string text = value.get<std::string>();
        if (key == "llm_provider") o.llm_provider = text;
        else if (key == "llm_model") o.llm_model = text;
        else if (key == "llm_key") o.llm_key = text;
        else if (key == "llm_base") o.llm_base = text;
        else if (key == "api_key") o.api_key = text;
      }
    }
    // Must come after the loop above, because that is where the key is filled in. Refusing here
    // spares the user a full transcription that would fail only at the translation step.
    if (o.translator_type == "llm" && (!o.llm_key || o.llm_key->empty())) {
      plan.message = llm_key_refusal ? llm_key_refusal(translator_type) : llm_key_missing_message("");
      plan.error_log = "重新转写被拒绝: " + plan.message;
      return plan;
    }
    o.target_lang = target_lang;
    if (auto proxy = proxy_url(); proxy && !proxy->empty()) o.proxy = *proxy;
  }
  plan.options = std::move(o);
  return plan;
}

// ---- the Qt object ------------------------------------------------------------

// What the GUI thread, the index thread and the re-transcription worker share.
// The threads hold it by shared_ptr, so a thread the destructor gave up on
// still has the engine, the index and the seams it uses.
struct TaskListManager::Shared {
  fs::path output_dir;
  TaskListSeams seams;
  std::shared_ptr<TaskIndexStore> index;

  // Where signals go; cleared by the destructor, so late work reports to no one.
  std::mutex relay_mu;
  TaskListManager* owner = nullptr;  // guarded by relay_mu

  // Id of the task being re-transcribed, "" when none: set on the GUI thread,
  // cleared by the worker.
  std::mutex running_mu;
  std::string running;  // guarded by running_mu

  // Index jobs (builds, rebuilds, writes that came before the build ended),
  // in order; `pending` counts the ones not finished yet.
  BlockingQueue<std::function<void()>> index_jobs;
  std::atomic<int> pending{0};
  // True from the moment a first build is queued until it ends, so that repeated page requests in
  // the meantime do not each queue another one.
  std::atomic<bool> build_queued{false};

  // Each job receives the thread's control, because one run can last long and must see a stop
  // request while it is inside the engine.
  BlockingQueue<std::function<void(ThreadControl&)>> worker_jobs;

  // Tasks whose run was killed are finished once, before the first index
  // build reads them.
  std::once_flag recovery_once;
  void recover_interrupted_tasks() {
    // The exception is caught inside the call, so the flag counts as used even after a failure and
    // recovery is not tried again in this manager. A second thread that arrives during the
    // recovery waits here until it is done.
    std::call_once(recovery_once, [this] {
      try {
        TaskManager(output_dir).recover_interrupted_tasks();
      } catch (const std::exception& e) {
        logger().error("恢复中断的任务失败: %s", std::string(e.what()));
      }
    });
  }

  std::string running_task() {
    std::lock_guard<std::mutex> lock(running_mu);
    return running;
  }
  void clear_running() {
    std::lock_guard<std::mutex> lock(running_mu);
    running.clear();
  }

  // Runs `fn` on the GUI thread with the manager, if it still exists.
  void post(std::function<void(TaskListManager&)> fn) {
    // The lock is held until the call is queued, so the destructor cannot clear the owner between
    // the test and the use of the pointer. If the manager is destroyed later, Qt drops the calls
    // still queued for it, and the raw pointer in the lambda is never followed.
    std::lock_guard<std::mutex> lock(relay_mu);
    if (owner == nullptr) return;
    TaskListManager* target = owner;
    // Queued even when the caller is already on the GUI thread. Signal handlers therefore run
    // after the posting function has returned and released its locks.
    QMetaObject::invokeMethod(
        target, [target, fn = std::move(fn)] { fn(*target); }, Qt::QueuedConnection);
  }
  void post_list_changed() {
    post([](TaskListManager& m) { Q_EMIT m.taskListChanged(); });
  }
  void post_finished(const std::string& task_id, bool success, const std::string& message) {
    post([id = qtext(task_id), success, text = qtext(message)](TaskListManager& m) {
      Q_EMIT m.retranscribeFinished(id, success, text);
    });
  }
  void post_needs_model(const std::string& task_id, const Json& model) {
    post([id = qtext(task_id), m = to_qvariant(model).toMap()](TaskListManager& tl) {
      Q_EMIT tl.retranscribeNeedsModel(id, m);
    });
  }
  void post_progress(const std::string& task_id, double percent, const std::string& status) {
    post([id = qtext(task_id), percent, st = qtext(status)](TaskListManager& m) {
      Q_EMIT m.retranscribeProgress(id, percent, st);
    });
  }
};

namespace {

// Fills only the seams left empty, so a test can replace one of them and keep the real behaviour
// of the rest.
TaskListSeams with_defaults(TaskListSeams seams, const fs::path& output_dir) {
  if (!seams.retranscribe) {
    // One engine, owned by the function itself, so that it lives as long as any copy of the seams,
    // even after the manager is gone.
    auto engine = std::make_shared<SonaraEngine>(output_dir);
    seams.retranscribe = [engine](const RetranscribeOptions& o) { return engine->retranscribe(o); };
  }
  if (!seams.template_lookup) {
    // A template manager of its own for each lookup, made on the worker.
    seams.template_lookup = [](const std::string& id) { return TemplateManager().template_entry(id); };
  }
  if (!seams.translator_kwargs) {
    seams.translator_kwargs = [](const std::string& type) { return get_translator_kwargs(type); };
  }
  if (!seams.llm_key_refusal) {
    seams.llm_key_refusal = [](const std::string& type) { return llm_key_refusal(type); };
  }
  if (!seams.proxy_url) seams.proxy_url = [] { return get_proxy_url(); };
  if (!seams.upgrade_config) seams.upgrade_config = [](const Json& c) { return weightkit::task_config_for_display(c); };
  if (!seams.open_path) seams.open_path = [](const std::string& p) { openfile(p); };
  if (!seams.start_thread) {
    seams.start_thread = [](OwnedThread& thread, OwnedThread::Body body) { thread.start(std::move(body)); };
  }
  return seams;
}

}  // namespace

TaskListManager::TaskListManager(QObject* parent)
    : TaskListManager(get_runtime_output_dir(), get_runtime_file("tasks.db"), TaskListSeams{}, parent) {}

TaskListManager::TaskListManager(fs::path output_dir, fs::path db_path, TaskListSeams seams, QObject* parent)
    : QObject(parent), _output_dir(std::move(output_dir)), _jobbook(_output_dir), shared_(std::make_shared<Shared>()) {
  shared_->output_dir = _output_dir;
  shared_->seams = with_defaults(std::move(seams), _output_dir);
  TaskIndexOptions io;
  io.db_path = std::move(db_path);
  io.output_dir = _output_dir;
  shared_->index = std::make_shared<TaskIndexStore>(std::move(io));
  shared_->owner = this;
  user_notices();  // made here, on the GUI thread, before a worker posts to it
  const auto bound = shared_->seams.join_bound;
  // No thread runs yet. Each is started by the first job that needs it, so a manager that is only
  // constructed and destroyed starts none.
  index_thread_ = std::make_unique<OwnedThread>(
      OwnedThreadOptions{"TaskIndex", &logger(), bound, "任务索引线程仍在运行，已放弃等待"});
  worker_thread_ = std::make_unique<OwnedThread>(
      OwnedThreadOptions{"Retranscribe", &logger(), bound, "重新转写线程仍在运行，已放弃等待"});
}

TaskListManager::~TaskListManager() {
  {
    // Comes before the threads are stopped, so a job that ends during the wait cannot queue a
    // signal to an object being destroyed. Taking the lock also waits for a post that is under
    // way.
    std::lock_guard<std::mutex> lock(shared_->relay_mu);
    shared_->owner = nullptr;
  }
  // A run inside the engine notices the stop at its next progress report; the
  // index thread after its current job.
  worker_thread_->stop();
  index_thread_->stop();
}

void TaskListManager::ensure_index_thread() {
  // Nothing guards the gap between this test and the start below, so calls must come from one
  // thread, the GUI thread.
  if (index_thread_->joinable()) return;
  // The loop captures the shared state and not the manager, because it may outlive the manager
  // when the destructor gives up waiting.
  shared_->seams.start_thread(*index_thread_, [s = shared_](ThreadControl& ctl) {
    // The stop is tested between jobs, so jobs still in the queue at that point are not run. The
    // index loses nothing for good by that: the task folders hold the truth and a build reads them
    // again.
    while (!ctl.stop_requested()) {
      if (auto job = s->index_jobs.get(true, kQueuePoll)) (*job)();
    }
  });
}

void TaskListManager::ensure_worker_thread() {
  if (worker_thread_->joinable()) return;
  shared_->seams.start_thread(*worker_thread_, [s = shared_](ThreadControl& ctl) {
    while (!ctl.stop_requested()) {
      if (auto job = s->worker_jobs.get(true, kQueuePoll)) (*job)(ctl);
    }
  });
}

// Queues work for the index thread. The job returns whether the list changed, and only then is
// taskListChanged sent.
void TaskListManager::post_index_job(std::function<bool()> job) {
  ensure_index_thread();  // throws when no thread can be made; nothing is counted then
  // Counted before the job is queued. The other way round, the thread could finish the job first
  // and take the count below zero.
  shared_->pending.fetch_add(1);
  shared_->index_jobs.put([s = shared_, job = std::move(job)] {
    bool changed = false;
    try {
      changed = job();
    } catch (...) {
      // Each job reports its own failures; nothing may end the thread.
    }
    // Counted done before the signal, so a view that asks again on it finds
    // the index ready.
    s->pending.fetch_sub(1);
    if (changed) s->post_list_changed();
  });
}

// Both halves are needed. A pending job may hold the index's lock for a whole rebuild, which would
// block the GUI thread, and a direct write could overtake an earlier write that is still queued.
bool TaskListManager::index_ready() const {
  return shared_->index->is_initialized() && shared_->pending.load() == 0;
}

void TaskListManager::start_index_build() {
  // exchange sets the flag and returns its old value in one step, so of several callers only the
  // first queues a build.
  if (shared_->build_queued.exchange(true)) return;
  post_index_job([s = shared_] {
    s->recover_interrupted_tasks();
    try {
      s->index->ensure_initialized();
      s->build_queued = false;
      return true;
    } catch (const std::exception& e) {
      // Cleared on failure as well, so the next page request can try again. The false result sends
      // no taskListChanged; otherwise a view that queries on that signal would restart a failing
      // build in a loop.
      s->build_queued = false;
      logger().error("预热任务索引失败: %s", std::string(e.what()));
      notify(std::string("预热任务索引失败: ") + e.what());
      return false;
    }
  });
}

// The write may run later on the index thread, so it must own everything it captures, and the
// format must be text that outlives the call, such as a literal. A direct write throws its errors
// to the caller; a queued one logs them and posts a notice itself.
void TaskListManager::write_index(std::function<void(TaskIndexStore&)> write, const char* failure_format) {
  if (index_ready()) {
    write(*shared_->index);
    Q_EMIT taskListChanged();
    return;
  }
  post_index_job([s = shared_, write = std::move(write), failure_format] {
    try {
      // Builds the index if no earlier job managed to, so the write always meets a complete table.
      // Once the build has succeeded this returns at once.
      s->index->ensure_initialized();
      write(*s->index);
      return true;
    } catch (const std::exception& e) {
      logger().error(failure_format, std::string(e.what()));
      notify(sformat(failure_format, std::string(e.what())));
      return false;
    }
  });
}

void TaskListManager::prepareIndex() {
  // On the manager's own thread the build is only queued. A caller on another thread runs it right
  // here and blocks until it ends; a failure is then only logged, and no signal is sent in either
  // case from that path.
  if (QThread::currentThread() == thread()) {
    start_index_build();
    return;
  }
  shared_->recover_interrupted_tasks();
  try {
    shared_->index->ensure_initialized();
  } catch (const std::exception& e) {
    logger().error("预热任务索引失败: %s", std::string(e.what()));
  }
}

QString TaskListManager::formatDuration(double seconds) { return qtext(format_duration(seconds)); }

void TaskListManager::clearCache() {
  logger().debug("clearCache 已调用，当前使用 SQLite 索引，无需清理额外缓存");
}

QVariantList TaskListManager::listTasks() {
  // Goes through queryTasks, so the list is empty until the index is ready, and a single page of
  // 5000 is asked for.
  const QVariantMap page = queryTasks("all", "all", "", 1, 5000).toMap();
  return page.value("items").toList();
}

QVariant TaskListManager::queryTasks(const QString& time_range, const QString& audio_source,
                                     const QString& search_text, int page, int page_size) {
  const TaskQuery q =
      normalize_task_query(text_of(time_range), text_of(audio_source), text_of(search_text), page, page_size);
  return guard_slot("查询任务列表", QVariant(to_qvariant(empty_task_page(page_size))), [&] {
    if (!index_ready()) {
      // Never build on the GUI thread: the page comes after the build.
      start_index_build();
      return to_qvariant(empty_task_page(page_size));
    }
    try {
      return to_qvariant(
          shared_->index->query_tasks(q.time_range, q.audio_source, q.search_text, q.page, q.page_size));
    } catch (const std::exception& e) {
      logger().error("查询任务列表失败: %s", std::string(e.what()));
      notify(std::string("查询任务列表失败: ") + e.what());
      // The raw page size is enough here, because empty_task_page puts the default in place of
      // zero itself.
      return to_qvariant(empty_task_page(page_size));
    }
  });
}

bool TaskListManager::taskInList(const QString& time_range, const QString& audio_source,
                                 const QString& search_text, const QString& task_id) {
  // The page values are placeholders: membership does not depend on the page, and only the three
  // filter fields are used below.
  const TaskQuery q = normalize_task_query(text_of(time_range), text_of(audio_source), text_of(search_text), 1, 0);
  return guard_slot("查询任务列表", true, [&] {
    // When the answer cannot be known, because the index is not ready or the query fails, the task
    // counts as kept. Unlike queryTasks, this starts no build.
    if (!index_ready()) return true;
    try {
      return shared_->index->task_in_list(q.time_range, q.audio_source, q.search_text, text_of(task_id));
    } catch (const std::exception& e) {
      logger().error("查询任务列表失败: %s", std::string(e.what()));
      return true;
    }
  });
}

// True means only that the rebuild is queued. Its end shows as taskListChanged, or as a notice
// when it fails. Until then index_ready is false, so queries return empty pages and writes line up
// behind the rebuild.
bool TaskListManager::rebuildIndex() {
  return guard_slot("重建任务索引", false, [&] {
    post_index_job([s = shared_] {
      try {
        // Before the first build the build itself is the rebuild.
        if (s->index->is_initialized()) {
          s->index->rebuild();
        } else {
          s->index->ensure_initialized();
        }
        return true;
      } catch (const std::exception& e) {
        logger().error("重建任务索引失败: %s", std::string(e.what()));
        notify(std::string("重建任务索引失败: ") + e.what());
        return false;
      }
    });
    return true;
  });
}

bool TaskListManager::isIndexReady() { return index_ready(); }

void TaskListManager::upsert_backend_task(const QVariant& task_data, const char* what, const char* failure_format) {
  guard_slot(what, [&] {
    Json payload = from_qvariant(task_data);
    // An empty map has no task id, and the index ignores such a map, so a payload of the wrong
    // kind changes no row.
    if (!payload.is_object()) payload = Json::object();
    try {
      write_index([payload](TaskIndexStore& index) { index.upsert_task(payload); }, failure_format);
    } catch (const std::exception& e) {
      logger().error(failure_format, std::string(e.what()));
      notify(sformat(failure_format, std::string(e.what())));
    }
  });
}

void TaskListManager::onTaskSessionCreated(const QVariant& task_data) {
  upsert_backend_task(task_data, "写入运行中任务索引", "写入运行中任务索引失败: %s");
}

void TaskListManager::onTaskSaved(const QVariant& task_data) {
  upsert_backend_task(task_data, "更新任务索引", "更新任务索引失败: %s");
}

// The most segments the details show of one re-transcription.
constexpr size_t kMaxShownSegments = 20000;

QVariantMap TaskListManager::loadRetranscription(const QString& task_id) {
  const std::string id = text_of(task_id);
  // The rule every task operation follows: a plain name, a real folder
  // directly under the output root.
  const std::optional<fs::path> folder = task_folder(_output_dir, id);
  if (!folder) return QVariantMap();
  const fs::path path = *folder / "full_transcription.json";
  std::error_code ec;
  // With the error code argument a failed lookup counts as "no such file" and does not throw, so a
  // task without a re-transcription gives an empty map and no log line.
  if (!fs::is_regular_file(path, ec)) return QVariantMap();
  try {
    const Json record = read_json_file(path);
    if (!record.is_object()) throw TypeError("full_transcription.json 的顶层不是对象");
    // This helper and the next read a missing field, or one of the wrong kind, as an empty text or
    // 0, so one bad field does not discard the whole result.
    auto text = [](const Json& map, const char* key) {
      auto it = map.find(key);
      return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [](const Json& map, const char* key) {
      auto it = map.find(key);
      return it != map.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    Json segments = Json::array();
    if (auto it = record.find("segments"); it != record.end() && it->is_array()) {
      for (const Json& s : *it) {
        // Compares the number of segments kept so far, so skipped entries do not use up the limit.
        if (segments.size() >= kMaxShownSegments) break;
        if (!s.is_object()) continue;
        segments.push_back(Json{{"start", number(s, "start")},
                                {"end", number(s, "end")},
                                {"text", text(s, "text")},
                                {"translation", text(s, "translation")}});
      }
    }
    return to_qvariant(Json{{"fullText", text(record, "full_text")},
                            {"modelId", text(record, "model_id")},
                            {"segments", std::move(segments)}})
        .toMap();
  } catch (const std::exception& e) {
    logger().warning("读取重新转写结果失败: %s, %s", id, std::string(e.what()));
    return QVariantMap();
  }
}

QVariant TaskListManager::loadTask(const QString& task_id) {
  const std::string id = text_of(task_id);
  return guard_slot("加载任务详情", QVariant(QVariantMap()), [&]() -> QVariant {
    const std::optional<fs::path> folder = task_folder(_output_dir, id);
    if (!folder) {
      logger().warning("无效的任务 ID: %s", id);
      return QVariantMap();
    }
    try {
      Json record = _jobbook.load_task(id);
      // A missing, null or empty config becomes an empty object, so the upgrade step and the model
      // label are given a map in those cases.
      Json config = record.contains("config") && !is_empty(record["config"]) ? record["config"] : Json::object();
      Json upgraded = shared_->seams.upgrade_config(config);
      const Json results = value_or(record, "realtime_results", Json::array());
      // The count is taken only from a real array; a value of another kind is logged as 0 results.
      logger().info("加载任务详情: %s, 结果数: %s", id, std::to_string(results.is_array() ? results.size() : 0));
      std::optional<Json> audio = audio_value(*folder, record);
      if (!audio) {
        logger().warning("任务音频文件名无效，已忽略: %s", id);
        audio = Json(nullptr);
      }
      // The label is made from the upgraded config, the same one the view receives, so the two
      // cannot disagree.
      Json detail = build_task_detail(id, record, upgraded, format_model_label(upgraded), *audio);
      return to_qvariant(detail);
    } catch (const FileNotFoundError&) {
      logger().warning("任务不存在，清理索引: %s", id);
      // The folder is gone but its row may remain, so the row is removed and the list is told to
      // refresh. An error thrown here is not caught by the handler below, which covers only the
      // try block; it goes on to guard_slot.
      write_index([id](TaskIndexStore& index) { index.remove_task(id); }, "清理任务索引失败: %s");
      return QVariantMap();
    } catch (const std::exception& e) {
      logger().error("加载任务详情失败: %s, %s", id, std::string(e.what()));
      notify("加载任务详情失败: " + id + ", " + e.what());
      return QVariantMap();
    }
  });
}

bool TaskListManager::deleteTask(const QString& task_id) {
  const std::string id = text_of(task_id);
  return guard_slot("删除任务", false, [&] {
    if (!task_folder(_output_dir, id)) {
      logger().warning("无效的任务 ID: %s", id);
      return false;
    }
    // The engine works inside this folder during a run. The mark is set on the GUI thread, so with
    // deletes called there too, no run can begin between this test and the removal.
    if (shared_->running_task() == id) {
      logger().warning("%s: %s", std::string(kDeleteWhileRetranscribing), id);
      notify(kDeleteWhileRetranscribing);
      return false;
    }
    try {
      // The folder goes first. If that fails, the exception skips the index write and the row
      // still matches what is on disk.
      const bool removed = _jobbook.delete_task(id);
      // Done even when no folder was removed, so that a leftover row disappears as well; the
      // result is true in both cases.
      write_index([id](TaskIndexStore& index) { index.remove_task(id); }, "删除任务失败: %s");
      if (removed) {
        logger().info("任务已删除: %s", id);
      } else {
        logger().warning("任务目录不存在，仅清理索引: %s", id);
      }
      return true;
    } catch (const std::exception& e) {
      logger().error("删除任务失败: %s, %s", id, std::string(e.what()));
      notify("删除任务失败: " + id + ", " + e.what());
      return false;
    }
  });
}

bool TaskListManager::setTaskDescription(const QString& task_id, const QString& description) {
  const std::string id = text_of(task_id);
  const std::string text = text_of(description);
  return guard_slot("设置任务描述", false, [&] {
    if (!task_folder(_output_dir, id)) {
      logger().warning("无效的任务 ID: %s", id);
      return false;
    }
    try {
      // Written to the task's own file before the index, because a rebuild reads descriptions from
      // there. A change made only in the index would be lost at the next rebuild.
      _jobbook.set_task_description(id, text);
      write_index([id, text](TaskIndexStore& index) { index.update_description(id, text); }, "设置任务描述失败: %s");
      return true;
    } catch (const FileNotFoundError&) {
      logger().warning("任务不存在，清理索引: %s", id);
      write_index([id](TaskIndexStore& index) { index.remove_task(id); }, "清理任务索引失败: %s");
      return false;
    } catch (const std::exception& e) {
      logger().error("设置任务描述失败: %s, %s", id, std::string(e.what()));
      notify("设置任务描述失败: " + id + ", " + e.what());
      return false;
    }
  });
}

void TaskListManager::retranscribe(const QString& task_id, bool translate, const QString& template_id) {
  const std::string id = text_of(task_id);
  const std::string tpl = text_of(template_id);
  guard_slot("重新转写", [&] {
    {
      // Testing for a running task and setting the mark happen under one lock, so two requests
      // cannot both claim the worker. The block ends before the thread is started, so the lock is
      // not held during that.
      std::lock_guard<std::mutex> lock(shared_->running_mu);
      if (!shared_->running.empty()) {
        logger().warning("已有任务正在重新转写: %s", shared_->running);
        // A second request is dropped with only a log line. No finished signal is sent, since a
        // handler could take it for the end of the run in progress.
        return;
      }
      if (!task_folder(shared_->output_dir, id)) {
        logger().warning("无效的任务 ID: %s", id);
        // Posting under running_mu works only because post queues the signal. A handler run
        // directly here that called isRetranscribing would try to lock the same mutex again.
        shared_->post_finished(id, false, "任务不存在或无音频文件");
        return;
      }
      shared_->running = id;
    }
    try {
      ensure_worker_thread();
      shared_->worker_jobs.put([s = shared_, id, translate, tpl](ThreadControl& ctl) {
        _retranscribe_thread(s, ctl, id, translate, tpl);
      });
    } catch (const std::exception& e) {
      // The worker never got the run: nothing else would clear the mark.
      shared_->clear_running();
      logger().error("重新转写失败: %s\n%s", id, std::string(e.what()));
      shared_->post_finished(id, false, std::string("重新转写失败: ") + e.what());
    } catch (...) {
      shared_->clear_running();
      logger().error("重新转写失败: %s\n%s", id, std::string("未知错误"));
      shared_->post_finished(id, false, "重新转写失败: 未知错误");
    }
  });
}

// Runs one re-transcription on the worker thread. Every branch only sets the result and its
// message, and the single finished signal at the end reports them, so each accepted run that gets
// here ends with exactly one.
void TaskListManager::_retranscribe_thread(const std::shared_ptr<Shared>& s, ThreadControl& ctl,
                                           const std::string& task_id, bool translate,
                                           const std::string& template_id) {
  logger().info("开始重新转写任务: %s, translate=%s, template=%s", task_id, translate, template_id);
  bool reached_engine = false;
  bool success = false;
  std::string message;
  try {
    const Json tpl = s->seams.template_lookup(template_id);
    RetranscribePlan plan =
        plan_retranscription(task_id, translate, template_id, tpl, s->seams.translator_kwargs, s->seams.proxy_url,
                             s->seams.llm_key_refusal);
    if (!plan.options) {
      logger().error("%s", plan.error_log);
      message = plan.message;
    } else {
      // Set before the call, because a run that fails halfway may already have changed the task's
      // files; the row is then read again whatever the outcome. A refused plan leaves it false and
      // touches nothing.
      reached_engine = true;
      RetranscribeOptions options = std::move(*plan.options);
      // Shared, because a std::function may be copied and all copies must compare against the same
      // last report. A gate captured by value would start again in each copy.
      auto gate = std::make_shared<RetranscribeProgressGate>();
      // The thread's control is held by reference, so the engine must not call this after the run
      // has returned.
      options.progress_callback = [s, &ctl, gate, task_id](const std::string& status,
                                                           const voxmill::ProgressPayload& payload) {
        // Shutting down: an error here ends the engine's work early.
        if (ctl.stop_requested()) throw RuntimeError("重新转写已取消");
        if (auto percent = gate->report(status, payload)) s->post_progress(task_id, *percent, status);
      };
      try {
        // Sent around the gate, so the view shows a start at once and the gate's stored values
        // stay as they were for the engine's first report.
        s->post_progress(task_id, 0.0, "loading_task");
        s->seams.retranscribe(options);
        logger().info("重新转写完成: %s", task_id);
        success = true;
        message = "重新转写完成";
      } catch (const std::exception& e) {
        // The engine says "not found" of the task, its audio and the model
        // alike; a missing model is named by the error itself (or one it was
        // raised from).
        const std::exception_ptr error = std::current_exception();
        if (std::optional<Json> model = missing_model_in(error)) {
          logger().error("重新转写失败，模型未安装: %s\n%s", task_id, error_chain_text(error));
          message = missing_model_label(*model) + "未安装，无法重新转写。请前往模型页下载后再试。";
          s->post_needs_model(task_id, *model);
        } else if (dynamic_cast<const FileNotFoundError*>(&e) != nullptr) {
          logger().error("任务不存在或无音频文件: %s", task_id);
          logger().debug("任务不存在或无音频文件的原因: %s: %s", task_id, std::string(e.what()));
          message = "任务不存在或无音频文件";
        } else {
          // The line, then the error's text in place of a trace.
          logger().error("重新转写失败: %s\n%s", task_id, std::string(e.what()));
          message = std::string("重新转写失败: ") + e.what();
        }
      }
    }
  } catch (const std::exception& e) {
    // The template or the translator settings could not be read.
    logger().error("重新转写失败: %s\n%s", task_id, std::string(e.what()));
    message = std::string("重新转写失败: ") + e.what();
  } catch (...) {
    logger().error("重新转写失败: %s\n%s", task_id, std::string("未知错误"));
    message = "重新转写失败: 未知错误";
  }
  if (reached_engine) {
    try {
      // The row is read back from the folder and not built from the options, so it shows what the
      // engine really saved.
      s->index->refresh_task_from_disk(task_id);
    } catch (const std::exception& e) {
      logger().error("刷新任务索引失败: %s, %s", task_id, std::string(e.what()));
    }
    // Posted before the finished signal, and Qt delivers calls queued for one object in order, so
    // a view has been told to reload by the time it hears of the end.
    s->post_list_changed();
  }
  // Cleared before the finished signal, so its handler may start the next one.
  s->clear_running();
  s->post_finished(task_id, success, message);
}

QString TaskListManager::getOutputDir() { return qtext(_output_dir.string()); }

void TaskListManager::openOutputDir() {
  guard_slot("打开输出目录", [&] {
    const std::string path = _output_dir.string();
    logger().info("打开输出目录: %s", path);
    shared_->seams.open_path(path);
  });
}

void TaskListManager::openTaskDir(const QString& task_id) {
  const std::string id = text_of(task_id);
  guard_slot("打开任务目录", [&] {
    const std::optional<fs::path> folder = task_folder(_output_dir, id);
    if (!folder) {
      logger().warning("无效的任务 ID: %s", id);
      return;
    }
    const std::string path = folder->string();
    std::error_code ec;
    // A failed lookup counts as "does not exist" and does not throw, so it ends in the warning
    // below.
    if (fs::exists(path, ec)) {
      logger().info("打开任务目录: %s", path);
      shared_->seams.open_path(path);
    } else {
      logger().warning("任务目录不存在: %s", path);
    }
  });
}

// Shows the state at the moment of the call. The worker clears the mark just before it posts the
// finished signal, so this can already be false while that signal is still queued.
bool TaskListManager::isRetranscribing() { return !shared_->running_task().empty(); }

QString TaskListManager::getRetranscribingTask() { return qtext(shared_->running_task()); }

QString TaskListManager::formatDurationSlot(double seconds) { return formatDuration(seconds); }

}  // namespace sonara::gui
