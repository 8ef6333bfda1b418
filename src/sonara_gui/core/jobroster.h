// The task history as QML sees it ("TaskListManager"): pages of saved tasks
// from the SQLite task index, one task's details fresh from its session.json,
// description edits, deletion, opening folders, and the re-transcription of a
// saved task with a template's model and translator.
//
//   auto* tasks = new TaskListManager();          // made once by the main window
//   preload_thread: tasks->prepareIndex();        // the one full index build
//   QVariant page = tasks->queryTasks("week", "all", "", 1, 20);
//   tasks->retranscribe(task_id, true, template_id);   // retranscribeProgress ... retranscribeFinished
//
// Every change goes to the task folder first, then to the index, and ends with
// taskListChanged; the view then asks again. A task id that is not one plain
// path component, or names a folder that is a link, names no folder: such a
// request fails without touching the output root or anything outside a task
// folder. Before the first index build the tasks of killed runs are finished
// (TaskManager::recover_interrupted_tasks), so the history never shows a dead
// run as running.
//
// The GUI thread never builds the index. Until the first build is done (and
// while an explicit rebuild runs) queries answer an empty page at once, index
// writes wait in order on the index thread, and taskListChanged follows when
// the build ends. isIndexReady() tells the view which of the two it sees.
//
// Threads: the object lives on the GUI thread and every slot runs there;
// prepareIndex runs on the start-up preload thread. The object owns two
// threads: the index thread (first build on demand, explicit rebuilds, index
// writes queued before the build ended) and the re-transcription worker (one
// run at a time). Every signal reaches receivers on the GUI thread, in the
// order the work produced it. The destructor stops both threads with a bound;
// a run still inside the engine then ends on its own with the state it holds.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/jsonio.h"
#include "common/ownedthread.h"
#include "sonara_engine/core.h"
#include "sonara_engine/jobbook.h"

namespace sonara::gui {

class TaskIndexStore;

// What the start-up preload thread calls on the task list: a plain C++ face,
// kept off the interface QML sees.
class IndexPreparer {
 public:
  virtual ~IndexPreparer() = default;
  // The one-time index build; failures are logged, nothing is raised.
  virtual void prepareIndex() = 0;
};

// The real-time engine's re-transcription (SonaraEngine::retranscribe, the
// task library's form): returns when done, throws FileNotFoundError when the
// task or its audio is missing (a voxmill::ModelNotInstalledError, also one,
// or an error raised from it, when the model is) and any other error when it
// fails.
using RetranscribeFunction = std::function<RetranscribeResult(const RetranscribeOptions&)>;
// A task template by id: the template map, or an empty object when unknown.
using TemplateLookup = std::function<Json(const std::string& template_id)>;

// What the task list reaches outside the task folders and the index. Every
// empty member takes the real one.
struct TaskListSeams {
  RetranscribeFunction retranscribe;                              // a SonaraEngine on the output dir
  TemplateLookup template_lookup;                                 // TemplateManager over cfg()
  std::function<Json(const std::string& translator_type)> translator_kwargs;  // get_translator_kwargs
  std::function<std::string(const std::string& translator_type)> llm_key_refusal;  // llm_key_refusal
  std::function<std::optional<std::string>()> proxy_url;          // get_proxy_url
  std::function<Json(const Json& config)> upgrade_config;         // weightkit::task_config_for_display
  std::function<void(const std::string& path)> open_path;         // openfile
  // Starts one of the list's two threads ("TaskIndex", "Retranscribe") on its
  // body; throws, and nothing runs, when the thread cannot be made.
  std::function<void(OwnedThread& thread, OwnedThread::Body body)> start_thread;  // thread.start(body)
  // The destructor waits this long for each of its threads.
  std::chrono::duration<double> join_bound{5.0};
};

// ---- the plain rules behind the slots ---------------------------------------

// "MM:SS", or "HH:MM:SS" from one hour on; fractions of a second are dropped,
// the hours have no upper limit. A value that is not finite gives "00:00".
std::string format_duration(double seconds);

// The arguments handed to the index query with the defaults filled in: an
// empty time range is "week", an empty source "all", page 0 is 1, page size 0
// is TASK_LIST_PAGE_SIZE_DEFAULT; every other value passes unchanged.
struct TaskQuery {
  std::string time_range;
  std::string audio_source;
  std::string search_text;
  long long page = 1;
  long long page_size = 0;
};
TaskQuery normalize_task_query(const std::string& time_range, const std::string& audio_source,
                               const std::string& search_text, long long page, long long page_size);
// The page shown when the index cannot answer: no items, total 0, page 1,
// one page in all, the given page size (the default for 0).
Json empty_task_page(long long page_size);

// The TaskDetail record of the task in folder `task_id`, from its loaded
// record (session.json, "segments" already dropped from its results) whose
// config has been upgraded to `config`; `audio_file` is the value shown for the
// audio (a file URL, or the stored null / empty text). The task is named by its
// folder, as the index names it, whatever id the record holds (none included).
Json build_task_detail(const std::string& task_id, const Json& record, const Json& config,
                       const std::string& model_label, const Json& audio_file);

// Turns the engine's progress reports of one run into at most one signal per
// new status or per rise of 3 percentage points. One per run; not thread-safe.
class RetranscribeProgressGate {
 public:
  // The percent of one report: a (current, total) pair gives current/total*100
  // (0 when total is not above 0); a map gives current_size / target_size
  // (0 and 100 when absent, cut to integers), or, without either key, its own
  // "percent" as the engine's transcription reports carry it; anything else 0.
  // Not clamped. Throws TypeError for a map value that is not a number.
  static double percent_of(const voxmill::ProgressPayload& payload);
  // The percent to emit for this report, or none.
  std::optional<double> report(const std::string& status, const voxmill::ProgressPayload& payload);

 private:
  std::string last_status_;
  double last_progress_ = 0.0;
};

// The template's model and translator turned into the engine's options, or
// the failure to report. `translator_kwargs` and `proxy` are asked only when
// translating; an LLM translator without a key is refused as a live start
// refuses it, in the words of `llm_key_refusal`.
struct RetranscribePlan {
  std::optional<RetranscribeOptions> options;  // none: `error_log` / `message` say why
  std::string error_log;                       // the error line, "" on success
  std::string message;                         // the text of retranscribeFinished on failure
};
RetranscribePlan plan_retranscription(const std::string& task_id, bool translate, const std::string& template_id,
                                      const Json& template_record,
                                      const std::function<Json(const std::string&)>& translator_kwargs,
                                      const std::function<std::optional<std::string>()>& proxy_url,
                                      const std::function<std::string(const std::string&)>& llm_key_refusal = nullptr);

// ---- the Qt object ------------------------------------------------------------

class TaskListManager : public QObject, public IndexPreparer {
  Q_OBJECT

 public:
  // The interface's runtime output dir and "tasks.db" beside it, a SonaraEngine
  // on that dir, the real templates and settings.
  explicit TaskListManager(QObject* parent = nullptr);
  // Tasks under `output_dir`, the index in `db_path`; seams as given.
  TaskListManager(std::filesystem::path output_dir, std::filesystem::path db_path, TaskListSeams seams,
                  QObject* parent = nullptr);
  ~TaskListManager() override;
  TaskListManager(const TaskListManager&) = delete;
  TaskListManager& operator=(const TaskListManager&) = delete;

  // The one-time index build, called by the start-up preload thread; not part
  // of the QML interface. Failures are logged; emits nothing itself. Called on
  // the GUI thread it only starts the build on the index thread.
  void prepareIndex() override;

  static QString formatDuration(double seconds);

 public Q_SLOTS:
  void clearCache();
  QVariantList listTasks();
  QVariant queryTasks(const QString& time_range, const QString& audio_source, const QString& search_text, int page,
                      int page_size);
  // Whether the filtered list (queryTasks with these filters, any page)
  // holds the task; true while the index cannot answer, which is no reason
  // to drop what the view shows.
  bool taskInList(const QString& time_range, const QString& audio_source, const QString& search_text,
                  const QString& task_id);
  // Starts a full rebuild on the index thread: true when it was started,
  // taskListChanged when it is done.
  bool rebuildIndex();
  // True once the first build is done and no rebuild runs: queries then
  // answer from the index.
  bool isIndexReady();
  void onTaskSessionCreated(const QVariant& task_data);
  void onTaskSaved(const QVariant& task_data);
  QVariant loadTask(const QString& task_id);
  // The task's last re-transcription as the details show it: {"fullText",
  // "modelId", "segments": [{"start", "end", "text", "translation"}]}; {} when
  // the task has none or it cannot be read (logged).
  QVariantMap loadRetranscription(const QString& task_id);
  bool deleteTask(const QString& task_id);
  bool setTaskDescription(const QString& task_id, const QString& description);
  void retranscribe(const QString& task_id, bool translate, const QString& template_id);
  QString getOutputDir();
  void openOutputDir();
  void openTaskDir(const QString& task_id);
  bool isRetranscribing();
  QString getRetranscribingTask();
  QString formatDurationSlot(double seconds);

 Q_SIGNALS:
  void taskListChanged();
  void retranscribeProgress(const QString& taskId, double percent, const QString& status);
  void retranscribeFinished(const QString& taskId, bool success, const QString& message);
  // Just before a retranscribeFinished that failed for want of a model: the
  // model to install ({"model_id", "distribution", "kind", "display_name"}).
  void retranscribeNeedsModel(const QString& taskId, const QVariantMap& model);

 private:
  struct Shared;

  bool index_ready() const;
  void ensure_index_thread();
  void ensure_worker_thread();
  // Queues a job on the index thread; isIndexReady() is false until it ends.
  // A job that returns true is followed by taskListChanged.
  void post_index_job(std::function<bool()> job);
  // The first build on the index thread, once, with taskListChanged after it.
  void start_index_build();
  // A backend task map into the index (a copy; anything but a map counts as
  // an empty one), with taskListChanged after it.
  void upsert_backend_task(const QVariant& task_data, const char* what, const char* failure_format);
  // Runs `write` on the index now when it is ready (taskListChanged follows;
  // its errors reach the caller), else queues it behind the build on the index
  // thread (errors logged there with `failure_format` and posted).
  void write_index(std::function<void(TaskIndexStore&)> write, const char* failure_format);
  static void _retranscribe_thread(const std::shared_ptr<Shared>& shared, ThreadControl& control,
                                   const std::string& task_id, bool translate, const std::string& template_id);

  std::filesystem::path _output_dir;
  TaskManager _jobbook;  // GUI thread only
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<OwnedThread> index_thread_;   // GUI thread only
  std::unique_ptr<OwnedThread> worker_thread_;  // GUI thread only
};

}  // namespace sonara::gui
