#include "sonara_gui/backend.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QRect>
#include <QScreen>
#include <QWindow>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "common/errors.h"
#include "common/ownedthread.h"
#include "common/logcore.h"
#include "sonara_engine/core.h"
#include "sonara_engine/utils/log.h"
#include "sonara_gui/backend_internal.h"
#include "sonara_gui/core/captionpane.h"
#include "sonara_gui/core/captionstyles.h"
#include "sonara_gui/core/presetshelf.h"
#include "sonara_gui/core/weightdesk.h"
#include "sonara_gui/core/weightlist.h"
#include "sonara_engine/utils/weightkit.h"
#include "voxmill/models/installation.h"
#include "sonara_gui/settings.h"
#include "sonara_gui/utils/glosshelpers.h"
#include "sonara_gui/utils/hostprobe.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/qtjson.h"
#include "sonara_gui/utils/slotguard.h"

namespace sonara::gui {

namespace {

// A model that is not installed fails a start with a FileNotFoundError, or
// with an error raised from one: the way on is the models view.
bool caused_by_missing_file(std::exception_ptr error) {
  for (int depth = 0; error && depth < 16; ++depth) {
    try {
      std::rethrow_exception(error);
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::kFileNotFound) return true;
      error = e.cause();
    } catch (...) {
      return false;
    }
  }
  return false;
}

// The voice-activity model every live task needs, by its catalog ids.
constexpr const char* LIVE_VAD_MODEL_ID = "silero-vad-v4";
constexpr const char* LIVE_VAD_DISTRIBUTION = "silero-onnx";

// Whether the store holds the distribution under `models_root` in a form
// that loads.
bool installed_in_store(const std::string& model_id, const std::string& distribution, const std::string& models_root) {
  voxmill::ModelQuery q;
  q.distribution = distribution;
  q.models_root = std::filesystem::path(models_root);
  try {
    voxmill::get_installed_model(model_id, q);
    return true;
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kFileNotFound || e.kind() == ErrorKind::kValue || e.kind() == ErrorKind::kKey) {
      return false;
    }
    throw;
  }
}

// A start given up because a stop came while it was preparing.
class StartCancelled : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A start that cannot go on: the sentence the user reads and, when a model is
// what is missing, that model (its record of missing_model_record).
class StartRefusal : public RuntimeError {
 public:
  StartRefusal(const std::string& message, std::optional<Json> model, std::exception_ptr cause)
      : RuntimeError(message, cause), model_(std::move(model)) {}
  const std::optional<Json>& model() const { return model_; }

 private:
  std::optional<Json> model_;
};

// ---- options -> plan ----------------------------------------------------

std::optional<std::string> text_option(const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ValueError(std::string("任务参数 ") + key + " 应为文本");
  return it->get<std::string>();
}

std::optional<bool> flag_option(const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw ValueError(std::string("任务参数 ") + key + " 应为是或否");
  return it->get<bool>();
}

std::optional<double> number_option(const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw ValueError(std::string("任务参数 ") + key + " 应为数字");
  const double v = it->get<double>();
  if (!std::isfinite(v)) throw ValueError(std::string("任务参数 ") + key + " 应为数字");
  return v;
}

std::optional<int> device_option(const Json& options) {
  const std::optional<double> v = number_option(options, "device_index");
  if (!v) return std::nullopt;
  // QML sends whole numbers as reals.
  if (*v != std::floor(*v) || *v < -1 || *v > 100000) throw ValueError("任务参数 device_index 应为设备编号");
  if (*v < 0) return std::nullopt;
  return static_cast<int>(*v);
}

// "" counts as not given for the choices a form may leave blank.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

LivePlan plan_live_task(const Json& given, const LivePlanSources& sources) {
  if (!given.is_object()) throw ValueError("任务参数应为映射");
  Json own = given;
  // "translate" is the view's short name of the template's flag.
  if (own.contains("translate") && !own.contains("enable_translation")) own["enable_translation"] = own["translate"];
  own.erase("translate");
  Json options = Json::object();
  if (const auto template_id = non_empty(text_option(given, "template_id"))) {
    Json entry = sources.template_entry ? sources.template_entry(*template_id) : Json::object();
    if (!entry.is_object() || entry.empty()) throw ValueError("模板不存在: " + *template_id);
    for (const auto& [key, value] : entry.items()) {
      if (key != "id" && key != "name") options[key] = value;
    }
  }
  for (const auto& [key, value] : own.items()) {
    if (key != "template_id") options[key] = value;
  }

  LivePlan plan;
  StartOptions& s = plan.start;
  s.device_index = device_option(options);
  s.audio_source = text_option(options, "audio_source").value_or(LIVE_DEFAULT_AUDIO_SOURCE);
  s.model_id = non_empty(text_option(options, "model_id"));
  s.distribution = non_empty(text_option(options, "distribution"));
  s.engine = non_empty(text_option(options, "engine"));
  s.provider = non_empty(text_option(options, "provider"));
  s.models_root = non_empty(text_option(options, "models_root"));
  if (!s.models_root) s.models_root = sources.models_root;
  if (auto v = non_empty(text_option(options, "source_lang"))) s.source_lang = *v;
  if (auto v = non_empty(text_option(options, "target_lang"))) s.target_lang = *v;
  s.vad_max_duration = number_option(options, "cutoff").value_or(LIVE_DEFAULT_CUTOFF);
  s.start_buffer = number_option(options, "start_buffer").value_or(0.0);
  s.keep_audio = flag_option(options, "keep_audio").value_or(true);

  if (flag_option(options, "enable_translation").value_or(false)) {
    plan.translator_type = non_empty(text_option(options, "translator_type")).value_or(LIVE_DEFAULT_TRANSLATOR);
    TranslatorOptions t;
    t.translator_type = get_actual_translator_type(plan.translator_type);
    t.source_lang = s.source_lang;
    t.target_lang = s.target_lang;
    const Json kwargs = sources.translator_kwargs ? sources.translator_kwargs(plan.translator_type) : Json::object();
    auto text_of = [&kwargs](const char* key) -> std::optional<std::string> {
      auto it = kwargs.find(key);
      if (it == kwargs.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    t.llm_provider = text_of("llm_provider");
    t.llm_model = non_empty(text_of("llm_model"));
    t.llm_key = non_empty(text_of("llm_key"));
    t.llm_base = non_empty(text_of("llm_base"));
    t.api_key = non_empty(text_of("api_key"));
    if (auto it = kwargs.find("openai_append"); it != kwargs.end() && it->is_boolean()) t.openai_append = it->get<bool>();
    if (t.translator_type == "llm" && !t.llm_key) {
      throw ValueError(sources.llm_key_refusal ? sources.llm_key_refusal(plan.translator_type)
                                               : llm_key_missing_message(""));
    }
    if (sources.proxy_url) t.proxy = sources.proxy_url();
    plan.translator = std::move(t);
  }
  return plan;
}

// ---- the state shared by the GUI side and the worker ----------------------

namespace {

enum class CommandKind { kStart, kStop, kListDevices };

struct Command {
  CommandKind kind;
  Json options;
};

}  // namespace

struct Backend::Core {
  explicit Core(BackendSeams s) : seams(std::move(s)) {}

  BackendSeams seams;

  // Where results go: the backend on the GUI thread, or nowhere once it is gone.
  std::mutex relay_mu;
  Backend* owner = nullptr;  // guarded by relay_mu

  // Runs `fn` with the backend on the GUI thread, later; dropped when the
  // backend is gone by then.
  void post(std::function<void(Backend&)> fn) {
    std::lock_guard<std::mutex> lock(relay_mu);
    if (owner == nullptr) return;
    Backend* b = owner;
    QMetaObject::invokeMethod(
        b, [b, fn = std::move(fn)] { fn(*b); }, Qt::QueuedConnection);
  }

  void post_warning(const QString& text) {
    post([text](Backend& b) { b.on_warning(text); });
  }

  // A stop asked for while the start still downloads what it needs: the
  // download ends and the task never starts.
  std::atomic<bool> stop_while_preparing{false};

  std::mutex mu;
  std::condition_variable cv;  // signalled when a command is queued or quit is set
  std::deque<Command> queue;  // guarded by mu
  bool listing_queued = false;  // guarded by mu
  bool quit = false;            // guarded by mu

  void push(Command command) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (command.kind == CommandKind::kListDevices) {
        if (listing_queued) return;
        listing_queued = true;
      }
      queue.push_back(std::move(command));
    }
    cv.notify_all();
  }

  // The device lists; set by the worker.
  std::mutex dev_mu;
  std::condition_variable dev_cv;
  std::optional<Json> microphones;  // guarded by dev_mu
  std::optional<Json> loopbacks;    // guarded by dev_mu
  std::optional<std::string> microphone_error;  // guarded by dev_mu: the last listing's failures
  std::optional<std::string> loopback_error;    // guarded by dev_mu
  uint64_t listings = 0;            // guarded by dev_mu: listings finished (or given up)

  // Worker only.
  std::unique_ptr<SonaraEngine> engine;
  bool engine_translates = false;  // a translator was set on `engine` (it cannot be unset)
  bool live = false;               // engine runs a task started here

  void run(ThreadControl& ctl);
  void handle_start(const Json& options);
  // Downloads the voice-activity model when it is not installed, the
  // progress shown in the live view; throws StartRefusal when that fails.
  void prepare_vad(const StartOptions& start);
  weightkit::ModelManagement& models() {
    return seams.models ? *seams.models : weightkit::default_model_management();
  }
  void handle_stop(const std::optional<std::string>& failure);
  void handle_list_devices();
  SonaraEngine& ensure_engine();
  LivePlanSources plan_sources() const;
};

SonaraEngine& Backend::Core::ensure_engine() {
  if (!engine) {
    engine = seams.make_engine ? seams.make_engine()
                               : std::make_unique<SonaraEngine>(get_runtime_output_dir());
    engine_translates = false;
  }
  return *engine;
}

LivePlanSources Backend::Core::plan_sources() const {
  LivePlanSources p;
  p.template_entry = seams.template_entry;
  if (!p.template_entry) {
    p.template_entry = [](const std::string& id) {
      TemplateManager templates(cfg());
      return templates.template_entry(id);
    };
  }
  p.translator_kwargs = seams.translator_kwargs;
  if (!p.translator_kwargs) p.translator_kwargs = [](const std::string& type) { return get_translator_kwargs(type); };
  p.llm_key_refusal = [](const std::string& type) { return llm_key_refusal(type); };
  p.proxy_url = seams.proxy_url;
  if (!p.proxy_url) p.proxy_url = [] { return get_proxy_url(); };
  p.models_root = seams.models_root;
  return p;
}

void Backend::Core::run(ThreadControl& ctl) {
  for (;;) {
    std::optional<Command> command;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, seams.watch_interval, [this] { return quit || !queue.empty(); });
      if (quit || ctl.stop_requested()) break;
      if (!queue.empty()) {
        command = std::move(queue.front());
        queue.pop_front();
        if (command->kind == CommandKind::kListDevices) listing_queued = false;
      }
    }
    if (command) {
      switch (command->kind) {
        case CommandKind::kStart: handle_start(command->options); break;
        case CommandKind::kStop: handle_stop(std::nullopt); break;
        case CommandKind::kListDevices: handle_list_devices(); break;
      }
    } else if (live && engine && !engine->is_running()) {
      // The capture failed and the engine ended the task by itself.
      handle_stop(std::string(LIVE_TASK_ENDED));
    }
  }
  // Leaving: a running task is still stopped and saved.
  if (live) handle_stop(std::nullopt);
  std::lock_guard<std::mutex> lock(dev_mu);
  ++listings;
  dev_cv.notify_all();
}

void Backend::Core::handle_start(const Json& options) {
  try {
    LivePlan plan = plan_live_task(options, plan_sources());
    // An engine that had a translator keeps it: a task without translation
    // gets a fresh engine.
    if (engine && engine_translates && !plan.translator) engine.reset();
    SonaraEngine& e = ensure_engine();
    e.set_callback([this](const SubtitleResult& r) {
      const QString text = QString::fromStdString(r.text);
      const QString translated = QString::fromStdString(r.translated);
      const QString failed = QString::fromStdString(r.translation_error);
      const bool lasting = r.translation_error_lasting;
      post([text, translated, failed, lasting](Backend& b) { b.on_subtitle(text, translated, failed, lasting); });
    });
    if (plan.translator) {
      e.set_translator(*plan.translator);
      engine_translates = true;
    }
    logger().info("启动实时任务: 音源 %s, 模型 %s", plan.start.audio_source,
                  plan.start.model_id.value_or("默认"));
    prepare_vad(plan.start);
    e.start(plan.start);
    live = true;
    Json record = Json::object();
    if (auto session = e.current_session()) {
      try {
        record = e.jobbook().load_task(session->task_id);
      } catch (const std::exception& ex) {
        logger().warning("读取任务记录失败: %s", std::string(ex.what()));
        record = session->to_dict();
      }
    }
    post([record](Backend& b) { b.on_started(record); });
  } catch (const StartCancelled&) {
    // The stop queued behind this start ends it; nothing failed.
    logger().info("实时任务在准备模型时被停止");
    post([](Backend& b) { b.on_preparation(QString(), -1); });
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // The whole technical chain goes to the log; the user reads one sentence.
    logger().error("启动实时任务失败: %s", error_chain_text(error));
    std::string text = error_text(error);
    std::optional<Json> missing;
    bool needs_model = false;
    try {
      std::rethrow_exception(error);
    } catch (const StartRefusal& refusal) {
      missing = refusal.model();
      needs_model = missing.has_value();
    } catch (...) {
      missing = missing_model_in(error);
      if (missing) {
        text = missing_model_label(*missing) + "未安装。请前往模型页下载后再开始。";
        needs_model = true;
      } else {
        // A model file that is gone, without the model's name.
        needs_model = caused_by_missing_file(error);
      }
    }
    if (engine) {
      try {
        engine->stop();
      } catch (...) {
      }
    }
    live = false;
    const QString message = QString::fromStdString(text);
    const QVariantMap model = missing ? to_qvariant(*missing).toMap() : QVariantMap();
    post([message, needs_model, model](Backend& b) { b.on_start_failed(message, needs_model, model); });
  }
}

void Backend::Core::prepare_vad(const StartOptions& start) {
  weightkit::ModelManagement& mm = models();
  std::string vad_name;
  try {
    // The speech model first: a start that fails for it downloads nothing.
    // Both are looked for in the store itself, where the engine loads them.
    weightkit::AsrChoice choice;
    choice.model_id = start.model_id;
    choice.distribution = start.distribution;
    choice.engine = start.engine;
    choice.provider = start.provider;
    choice.models_root = start.models_root;
    const weightkit::ResolvedModel asr =
        start.model_id ? mm.resolve_asr_model(choice) : mm.get_default_model(start.models_root);
    if (!installed_in_store(asr.model_id, asr.distribution, asr.models_root)) return;
    const std::string root = mm.get_effective_models_root(start.models_root);
    if (installed_in_store(LIVE_VAD_MODEL_ID, LIVE_VAD_DISTRIBUTION, root)) return;
    weightkit::ModelQuery vad_query;
    vad_query.distribution = LIVE_VAD_DISTRIBUTION;
    vad_query.models_root = start.models_root;
    vad_name = mm.get_model_install_status(LIVE_VAD_MODEL_ID, vad_query).value("display_name", std::string());
  } catch (const std::exception& e) {
    // The engine asks again and reports what it finds.
    logger().warning("查询模型安装状态失败: %s", std::string(e.what()));
    return;
  }

  const Json vad = missing_model_record(LIVE_VAD_MODEL_ID, LIVE_VAD_DISTRIBUTION, "vad", vad_name);
  const std::string label = missing_model_label(vad);
  const QString downloading = QString::fromStdString("正在下载" + label + "，下载完成后任务会自动开始…");
  logger().info("语音活动检测模型未安装，开始下载: %s / %s", std::string(LIVE_VAD_MODEL_ID),
                std::string(LIVE_VAD_DISTRIBUTION));
  post([downloading](Backend& b) { b.on_preparation(downloading, -1); });
  auto throttle = std::make_shared<DownloadProgressThrottle>();
  auto lock = std::make_shared<std::mutex>();
  weightkit::PrepareVadOptions o;
  o.models_root = start.models_root;
  // Called on the store's download threads, one report at a time.
  o.progress_callback = [this, throttle, lock, downloading](const std::string& word,
                                                             const weightkit::ProgressPayload& payload) {
    // The store ends the transfer on a throw.
    if (word != "error" && word != "finished" && stop_while_preparing.load()) {
      throw RuntimeError(DOWNLOAD_CANCELLED_MESSAGE);
    }
    std::optional<DownloadProgressStep> step;
    {
      std::lock_guard<std::mutex> guard(*lock);
      step = throttle->feed(word, payload);
    }
    if (!step || step->status != "downloading") return;
    const int percent = step->percent;
    post([downloading, percent](Backend& b) { b.on_preparation(downloading, percent); });
  };
  try {
    mm.prepare_vad_model(o);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    post([](Backend& b) { b.on_preparation(QString(), -1); });
    if (stop_while_preparing.load()) throw StartCancelled(DOWNLOAD_CANCELLED_MESSAGE, error);
    std::string cause = download_failure_text(error);
    const std::string lead = "下载失败: ";
    if (cause.rfind(lead, 0) == 0) cause.erase(0, lead.size());
    throw StartRefusal(label + "下载失败: " + cause + "。可前往模型页下载后再开始。", vad, error);
  }
  logger().info("语音活动检测模型已下载");
  post([](Backend& b) { b.on_preparation(QString(), -1); });
}

void Backend::Core::handle_stop(const std::optional<std::string>& failure) {
  std::optional<std::string> problem = failure;
  std::optional<Json> record;
  bool written = true;
  if (engine) {
    try {
      // The session says what its finish put on disk.
      const std::shared_ptr<TaskSession> session = engine->current_session();
      std::optional<Json> final_record = engine->stop();
      if (session) {
        if (const std::optional<FinalSave> saved = session->final_save()) {
          written = saved->written;
          if (std::optional<std::string> notice = final_save_notice(session->task_id, *saved)) {
            logger().warning("%s", *notice);
            if (!problem) problem = std::move(notice);
          }
        }
      }
      if (final_record && final_record->is_object() && final_record->contains("task_id")) {
        const std::string id = (*final_record)["task_id"].get<std::string>();
        try {
          record = engine->jobbook().load_task(id);
        } catch (const std::exception& ex) {
          logger().warning("读取任务记录失败: %s", std::string(ex.what()));
          record = *final_record;
        }
      }
    } catch (...) {
      const std::string text = error_text(std::current_exception());
      logger().error("停止实时任务失败: %s", text);
      problem = text;
    }
  }
  live = false;
  if (record) {
    if (written) logger().info("实时任务已保存: %s", record->value("task_id", std::string()));
    // What the task folder holds now, saved or not, goes to the task list.
    post([r = *record](Backend& b) { b.on_saved(r); });
  }
  const bool saved = record.has_value();
  std::optional<QString> message;
  if (problem) message = QString::fromStdString(*problem);
  post([message, saved](Backend& b) {
    b.on_stopped(message);
    if (saved) Q_EMIT b.taskFinished();
  });
}

void Backend::Core::handle_list_devices() {
  if (live) {
    // The audio layer is not opened a second time under a running capture:
    // the lists of before the start stand.
    std::lock_guard<std::mutex> lock(dev_mu);
    if (microphones && loopbacks) {
      ++listings;
      dev_cv.notify_all();
      post([](Backend& b) { Q_EMIT b.devicesChanged(); });
      return;
    }
  }
  // Each list on its own: a system without loopback capture still lists its
  // microphones.
  auto list = [this](const char* what, auto&& call, std::optional<Json>& into, std::optional<std::string>& error) {
    try {
      Json l = Json::array();
      for (const auto& d : call(ensure_engine())) l.push_back(d);
      into = std::move(l);
    } catch (...) {
      error = error_text(std::current_exception());
      logger().error("获取%s失败: %s", std::string(what), *error);
    }
  };
  std::optional<Json> mics, loops;
  std::optional<std::string> mic_error, loop_error;
  list("麦克风列表", [](SonaraEngine& e) { return e.get_devices(); }, mics, mic_error);
  list("内录设备列表", [](SonaraEngine& e) { return e.list_loopback_devices(); }, loops, loop_error);
  {
    std::lock_guard<std::mutex> lock(dev_mu);
    // A failed listing keeps the last good list; there is always one.
    if (mics) microphones = std::move(mics);
    if (loops) loopbacks = std::move(loops);
    if (!microphones) microphones = Json::array();
    if (!loopbacks) loopbacks = Json::array();
    microphone_error = mic_error;
    loopback_error = loop_error;
    ++listings;
  }
  dev_cv.notify_all();
  post([](Backend& b) { Q_EMIT b.devicesChanged(); });
}

// ---- the Qt object ----------------------------------------------------------

namespace {

// A slot's body through guard_slot (logged, posted to the notices, fallback
// returned); the live view also sees the message as lastError.
template <typename T, typename F>
T guarded(Backend& backend, const char* what, T fallback, F&& body) {
  return guard_slot(what, std::move(fallback), [&]() -> T {
    try {
      return body();
    } catch (const std::exception& e) {
      backend.show_error(QString::fromUtf8(e.what()));
      throw;
    }
  });
}

// The engine logs a warning starting so when speech waits longer for
// recognition than it should; the user sees it in the live view.
constexpr const char* BACKLOG_LOG_PREFIX = "识别积压";
constexpr const char* BACKLOG_ADVICE = "。字幕会越来越晚，可换用更小或更快的模型。";

// Said of a translation failure that repeating cannot mend (no network, a
// refused key): each line still waits for the translator's repeats.
constexpr const char* TRANSLATION_LASTING_ADVICE =
    "这个问题不会自行恢复，每行字幕都会先等待重试再显示；请解决后重新开始任务，或关闭翻译。";

// Hands the engine's backlog warnings to the backend's GUI thread.
class BacklogRelay : public LogHandler {
 public:
  explicit BacklogRelay(std::weak_ptr<Backend::Core> core) : core_(std::move(core)) {}
  void emit(const LogRecord& record) override;

 private:
  std::weak_ptr<Backend::Core> core_;
};

bool on_gui_thread(const QObject& object) { return QThread::currentThread() == object.thread(); }

// How long a caller off the GUI thread waits for a device listing (the worker
// may be loading a model first).
constexpr std::chrono::seconds DEVICE_WAIT{60};

}  // namespace

Backend::Backend(QObject* parent) : Backend(BackendSeams{}, parent) {}

void BacklogRelay::emit(const LogRecord& record) {
  if (record.level < LogLevel::kWarning || record.message.rfind(BACKLOG_LOG_PREFIX, 0) != 0) return;
  std::shared_ptr<Backend::Core> core = core_.lock();
  if (!core) return;
  const QString text = QString::fromStdString(record.message) + QString::fromUtf8(BACKLOG_ADVICE);
  core->post_warning(text);
}

Backend::Backend(BackendSeams seams, QObject* parent)
    : QObject(parent), core_(std::make_shared<Core>(std::move(seams))) {
  backlog_relay_ = std::make_shared<BacklogRelay>(core_);
  get_logger().add_handler(backlog_relay_);
  subtitle_window_ = core_->seams.subtitle_window;
  user_notices();  // made on the GUI thread, where it lives
  {
    std::lock_guard<std::mutex> lock(core_->relay_mu);
    core_->owner = this;
  }
  worker_ = std::make_unique<OwnedThread>(
      OwnedThreadOptions{"BackendWorker", &logger(), core_->seams.join_bound, "实时任务线程未能及时结束"});
  worker_->start([core = core_](ThreadControl& ctl) { core->run(ctl); });
}

Backend::~Backend() {
  get_logger().remove_handler(backlog_relay_);
  {
    std::lock_guard<std::mutex> lock(core_->relay_mu);
    core_->owner = nullptr;
  }
  // The worker stops and saves a running task on its way out.
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->quit = true;
  }
  core_->cv.notify_all();
  worker_->stop();
  if (overlay_) overlay_->disconnect(this);
}

SubtitleOverlay* Backend::overlay() const { return overlay_.get(); }

bool Backend::isRunning() const { return state_ == QStringLiteral("running"); }

void Backend::set_state(const QString& state) {
  if (state_ == state) return;
  state_ = state;
  Q_EMIT stateChanged(state_);
}

void Backend::show_error(const QString& message, bool needs_model) {
  last_error_ = message;
  error_needs_model_ = needs_model;
  if (!needs_model) missing_model_.clear();
  Q_EMIT lastErrorChanged();
  Q_EMIT errorOccurred(message);
}

void Backend::clear_messages() {
  if (!last_error_.isEmpty() || error_needs_model_) {
    last_error_.clear();
    error_needs_model_ = false;
    missing_model_.clear();
    Q_EMIT lastErrorChanged();
  }
  if (!last_warning_.isEmpty()) {
    last_warning_.clear();
    Q_EMIT lastWarningChanged();
  }
  if (!translation_issue_.isEmpty() || untranslated_lines_ != 0) {
    translation_issue_.clear();
    untranslated_lines_ = 0;
    Q_EMIT translationIssueChanged();
  }
}

void Backend::clearMissingModelError() {
  if (!error_needs_model_) return;
  last_error_.clear();
  error_needs_model_ = false;
  missing_model_.clear();
  Q_EMIT lastErrorChanged();
}

void Backend::on_warning(const QString& message) {
  // Only while a task of this backend is under way.
  if (state_ != QStringLiteral("running") && state_ != QStringLiteral("starting")) return;
  if (last_warning_ == message) return;
  last_warning_ = message;
  Q_EMIT lastWarningChanged();
}

void Backend::report_error(const QString& message) {
  show_error(message);
  user_notices().post(message);
}

void Backend::setParentWindow(QObject* window) { parent_window_ = window; }

void Backend::setThemeManager(QObject* object) {
  auto* manager = qobject_cast<SubtitleThemeManager*>(object);
  if (object != nullptr && manager == nullptr) {
    guard_slot("设置字幕主题管理器", [] { throw ValueError("不是字幕主题管理器"); });
    return;
  }
  if (themes_) themes_->disconnect(this);
  themes_ = manager;
  if (!manager) return;
  connect(manager, &SubtitleThemeManager::currentThemeChanged, this, [this](const QVariantMap& theme) {
    guarded(*this, "应用字幕主题", 0, [&] {
      if (overlay_) overlay_->set_theme(theme);
      return 0;
    });
  });
  // The theme editor's preview: the window shows the draft at once.
  connect(manager, &SubtitleThemeManager::themePreviewed, this, [this](const QVariantMap& theme) {
    guarded(*this, "预览字幕主题", 0, [&] {
      if (!subtitle_window_) return 0;
      if (SubtitleOverlay* o = ensure_overlay()) {
        o->set_theme(theme);
        o->show();
        o->raise();
      }
      return 0;
    });
  });
}

QVariantList Backend::device_list(bool loopback) {
  const bool gui = on_gui_thread(*this);
  {
    std::unique_lock<std::mutex> lock(core_->dev_mu);
    const std::optional<Json>& cached = loopback ? core_->loopbacks : core_->microphones;
    const std::optional<std::string>& failed = loopback ? core_->loopback_error : core_->microphone_error;
    // The GUI thread gets what there is; another caller learns that the last
    // listing failed.
    if (cached && failed && !gui) throw RuntimeError(*failed);
    if (cached) return to_qvariant(*cached).toList();
    if (gui) {
      lock.unlock();
      refreshDevices();
      return {};
    }
  }
  // Another thread (the preload): wait for the worker's listing.
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(core_->dev_mu);
    seen = core_->listings;
  }
  core_->push({CommandKind::kListDevices, Json()});
  std::unique_lock<std::mutex> lock(core_->dev_mu);
  if (!core_->dev_cv.wait_for(lock, DEVICE_WAIT, [&] { return core_->listings != seen; })) {
    throw RuntimeError("获取音频设备超时");
  }
  const std::optional<std::string>& failed = loopback ? core_->loopback_error : core_->microphone_error;
  if (failed) throw RuntimeError(*failed);
  const std::optional<Json>& listed = loopback ? core_->loopbacks : core_->microphones;
  return listed ? to_qvariant(*listed).toList() : QVariantList{};
}

QVariantList Backend::getMicrophones() {
  if (!on_gui_thread(*this)) return device_list(false);  // the caller handles failures
  return guarded(*this, "获取麦克风列表", QVariantList{}, [&] { return device_list(false); });
}

QVariantList Backend::getLoopbackDevices() {
  if (!on_gui_thread(*this)) return device_list(true);
  return guarded(*this, "获取内录设备列表", QVariantList{}, [&] { return device_list(true); });
}

void Backend::refreshDevices() { core_->push({CommandKind::kListDevices, Json()}); }

bool Backend::startTask(const QVariantMap& options) {
  return guarded(*this, "启动实时任务", false, [&] {
    if (state_ != QStringLiteral("idle")) throw RuntimeError(LIVE_TASK_BUSY);
    core_->stop_while_preparing = false;
    Json json = from_qvariant(QVariant(options));
    if (!json.is_object()) json = Json::object();
    core_->push({CommandKind::kStart, std::move(json)});
    // The last task's subtitle would read as the new one's.
    set_latest(QString(), QString());
    clear_messages();
    task_id_.clear();
    set_state(QStringLiteral("starting"));
    return true;
  });
}

bool Backend::stopTask() {
  return guarded(*this, "停止实时任务", false, [&] {
    if (state_ != QStringLiteral("starting") && state_ != QStringLiteral("running")) return false;
    if (state_ == QStringLiteral("starting")) core_->stop_while_preparing = true;
    core_->push({CommandKind::kStop, Json()});
    set_state(QStringLiteral("stopping"));
    return true;
  });
}

void Backend::on_started(const Json& record) {
  on_preparation(QString(), -1);
  task_id_ = QString::fromStdString(record.value("task_id", std::string()));
  // A stop asked for while starting is already queued behind the start.
  if (state_ == QStringLiteral("starting")) set_state(QStringLiteral("running"));
  Q_EMIT taskSessionCreated(QVariant(to_qvariant(record).toMap()));
  guarded(*this, "显示字幕窗口", 0, [&] {
    if (subtitle_window_) showSubtitleWindow();
    return 0;
  });
}

void Backend::on_preparation(const QString& text, int percent) {
  if (preparation_ == text && preparation_percent_ == percent) return;
  preparation_ = text;
  preparation_percent_ = percent;
  Q_EMIT preparationChanged();
}

void Backend::set_latest(const QString& text, const QString& translated) {
  if (latest_text_ == text && latest_translation_ == translated) return;
  latest_text_ = text;
  latest_translation_ = translated;
  Q_EMIT latestSubtitleChanged();
}

void Backend::on_start_failed(const QString& message, bool needs_model, const QVariantMap& model) {
  on_preparation(QString(), -1);
  set_latest(QString(), QString());
  task_id_.clear();
  set_state(QStringLiteral("idle"));
  missing_model_ = needs_model ? model : QVariantMap();
  show_error(message, needs_model);
  user_notices().post(message);
}

void Backend::on_saved(const Json& record) { Q_EMIT taskSaved(QVariant(to_qvariant(record).toMap())); }

void Backend::on_stopped(const std::optional<QString>& failure) {
  set_state(QStringLiteral("idle"));
  // Recognition no longer runs behind anything.
  if (!last_warning_.isEmpty()) {
    last_warning_.clear();
    Q_EMIT lastWarningChanged();
  }
  // The ended task's last line would read as if it were still live.
  if (overlay_) overlay_->clear_text();
  if (failure) report_error(*failure);
}

void Backend::on_subtitle(const QString& text, const QString& translated, const QString& translation_error,
                          bool lasting) {
  if (!translation_error.isEmpty()) {
    ++untranslated_lines_;
    // One sentence that keeps its place and counts on; the latest cause.
    QString issue = QStringLiteral("翻译失败: ") + translation_error + QStringLiteral("。");
    if (lasting) issue += QString::fromUtf8(TRANSLATION_LASTING_ADVICE);
    issue += QStringLiteral("已有 %1 行字幕没有译文。").arg(untranslated_lines_);
    translation_issue_ = issue;
    Q_EMIT translationIssueChanged();
  }
  latest_text_ = text;
  latest_translation_ = translated;
  if (overlay_) overlay_->set_text(text, translated);
  Q_EMIT latestSubtitleChanged();
  Q_EMIT subtitleReceived(text, translated);
}

void Backend::showSubtitleWindow() {
  guarded(*this, "显示字幕窗口", 0, [&] {
    // While a question asks the window stays aside (a live start that comes
    // through meanwhile among others): it comes back once the question is answered.
    if (overlay_stepped_aside_) return 0;
    if (SubtitleOverlay* o = ensure_overlay()) {
      o->show();
      o->raise();
    }
    return 0;
  });
}

void Backend::hideSubtitleWindow() {
  overlay_stepped_aside_ = false;
  if (overlay_) overlay_->hide();
}

void Backend::stepSubtitleWindowAside(const QRectF& area) {
  if (!overlay_ || !overlay_->isVisible()) return;
  // The frame as the window system knows it (frameGeometry may not have
  // heard of it yet).
  const QRect covered = overlay_->geometry().marginsAdded(
      overlay_->windowHandle() ? overlay_->windowHandle()->frameMargins() : QMargins());
  if (!covered.united(overlay_->frameGeometry()).intersects(area.toAlignedRect())) return;
  overlay_stepped_aside_ = true;
  overlay_->hide();
}

void Backend::raiseSubtitleWindow() {
  if (!overlay_) return;
  if (overlay_stepped_aside_) {
    overlay_stepped_aside_ = false;
    overlay_->show();
  }
  if (overlay_->isVisible()) overlay_->raise();
}

SubtitleOverlay* Backend::ensure_overlay() {
  if (overlay_) return overlay_.get();
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    logger().warning("没有 QApplication，字幕窗口不可用");
    return nullptr;
  }
  OverlayOptions options;
  if (themes_) {
    const QVariantMap current = themes_->getCurrentConfig();
    bool ok = false;
    const int width = current.value("width").toInt(&ok);
    if (ok && width > 0) options.width = std::clamp(width, 400, 1600);
  }
  overlay_ = std::make_unique<SubtitleOverlay>(options);
  apply_overlay_settings(*overlay_);
  connect_overlay(*overlay_);
  return overlay_.get();
}

void Backend::apply_overlay_settings(SubtitleOverlay& overlay) {
  if (!themes_) return;
  overlay.set_theme(themes_->getCurrentTheme());
  const QVariantMap current = themes_->getCurrentConfig();
  if (!current.contains("position_x") || !current.contains("position_y")) return;
  const int x = current.value("position_x").toInt();
  const int y = current.value("position_y").toInt();
  if (x == 0 && y == 0) return;  // never moved: keep the place above the screen's bottom
  // A place on a screen that is no longer attached would hide the window.
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen->geometry().adjusted(-50, -50, 0, 0).contains(x + 50, y + 50)) {
      overlay.set_position(x, y);
      return;
    }
  }
  logger().warning("字幕窗口位置不在任何屏幕内, 使用默认位置: %s, %s", std::to_string(x), std::to_string(y));
}

void Backend::store_overlay_setting(const char* what, const char* key, const QVariant& value) {
  guarded(*this, what, 0, [&] {
    if (themes_) themes_->saveCurrentConfig(key, value);
    return 0;
  });
}

void Backend::connect_overlay(SubtitleOverlay& overlay) {
  connect(&overlay, &SubtitleOverlay::positionChanged, this, [this](int x, int y) {
    guarded(*this, "保存字幕窗口位置", 0, [&] {
      if (themes_) themes_->saveOverlayPosition(x, y);
      return 0;
    });
  });
  connect(&overlay, &SubtitleOverlay::displayModeChanged, this,
          [this](const QString& mode) { store_overlay_setting("保存字幕显示模式", "display_mode", mode); });
  connect(&overlay, &SubtitleOverlay::framelessChanged, this,
          [this](bool frameless) { store_overlay_setting("保存字幕窗口边框", "frameless", frameless); });
  connect(&overlay, &SubtitleOverlay::fontSizeChanged, this,
          [this](int size) { store_overlay_setting("保存字幕字号", "font_size", size); });
  connect(&overlay, &SubtitleOverlay::widthChanged, this,
          [this](int width) { store_overlay_setting("保存字幕窗口宽度", "width", width); });
}

}  // namespace sonara::gui
