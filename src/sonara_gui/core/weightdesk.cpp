/*
 * Offers the model catalogue, install status, download and removal as Qt calls, each run inside
 * guard_slot with a fallback value to return on failure. One download at a time runs on worker_,
 * described by active_, which the worker's code never touches. The worker shares the job, the
 * cache and the relay through shared pointers and sends progress and its end back as calls queued
 * on the manager's thread. _on_download_finished then clears active_, which lets the next download
 * start.
 */
#include "sonara_gui/core/weightdesk.h"

#include <QMetaObject>

#include <functional>
#include <mutex>

#include "common/errors.h"
#include "common/httpclient.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/qtjson.h"
#include "sonara_gui/utils/slotguard.h"

namespace sonara::gui {

// The worker's only way to reach the manager. It is held by shared_ptr, so a worker that outlives
// the manager still finds a valid relay, with `owner` null.
struct ModelManager::Relay {
  std::mutex mu;
  ModelManager* owner = nullptr;  // guarded by mu; cleared by the manager's destructor

  // Runs `fn` on the manager's thread, unless the manager is gone by then.
  void post(std::function<void(ModelManager&)> fn) {
    // Held until the call is queued, so the destructor cannot clear `owner` between the test and
    // the use of the pointer. Qt drops calls still queued for a destroyed object, so the raw
    // pointer in the closure is never used after that.
    std::lock_guard<std::mutex> lock(mu);
    if (owner == nullptr) return;
    ModelManager* m = owner;
    // Queued even when posted from the manager's own thread, so `fn` runs after the current call
    // has returned and must own what it uses.
    QMetaObject::invokeMethod(m, [m, fn = std::move(fn)] { fn(*m); }, Qt::QueuedConnection);
  }
};

// One per download, so a cancel meant for an earlier run cannot stop a later one. The manager sets
// `cancel` and the worker's progress callback reads it.
struct ModelManager::Job {
  std::atomic<bool> cancel{false};
  std::mutex mu;
  DownloadProgressThrottle throttle;  // guarded by mu
};

std::string download_failure_text(const std::exception_ptr& error) {
  const std::string lead = "下载失败: ";
  if (const auto http = find_http_error(error)) {
    if (http->failure() == HttpFailure::kStatus && http->status() == 404) {
      return lead + "模型仓库中没有这个模型 (HTTP 404)";
    }
    return lead + http_failure_text(*http);
  }
  const std::string text = error_text(error);
  // A text that already begins with the lead is kept, so the user does not read it twice.
  return text.rfind(lead, 0) == 0 ? text : lead + text;
}

namespace {

// Blank text becomes "no kind" instead of a kind with an empty name.
std::optional<std::string> kind_of(const QString& kind) {
  const QString k = kind.trimmed();
  if (k.isEmpty()) return std::nullopt;
  return k.toStdString();
}

QVariantList to_list(const std::vector<Json>& rows) {
  QVariantList out;
  out.reserve(static_cast<qsizetype>(rows.size()));
  for (const Json& row : rows) out.push_back(to_qvariant(row));
  return out;
}

}  // namespace

ModelManager::ModelManager(QObject* parent) : ModelManager(ModelManagerOptions{}, parent) {}

ModelManager::ModelManager(weightkit::ModelManagement& models, QObject* parent)
    : ModelManager(ModelManagerOptions{&models, nullptr, std::chrono::seconds(5)}, parent) {}

ModelManager::ModelManager(ModelManagerOptions options, QObject* parent)
    : QObject(parent),
      options_(options),
      models_(options.models ? *options.models : weightkit::default_model_management()),
      notices_(options.notices ? *options.notices : user_notices()),
      cache_(std::make_shared<ModelCatalogCache>(models_)),
      relay_(std::make_shared<Relay>()),
      worker_(OwnedThreadOptions{"ModelDownload", &logger(), options.join_bound,
                                 "模型下载线程仍在运行，已放弃等待"}) {
  // Needs no lock: no download has started yet, so no other thread has the relay.
  relay_->owner = this;
}

// The order matters. Clearing the owner first discards whatever the worker posts from here on,
// then the job is cancelled, and only then is the thread stopped, with a bounded wait.
ModelManager::~ModelManager() {
  {
    std::lock_guard<std::mutex> lock(relay_->mu);
    relay_->owner = nullptr;
  }
  if (active_) active_->job->cancel = true;
  // The download's next progress report sees the stop and ends the transfer.
  worker_.stop();
}

QString ModelManager::downloadingModelId() const {
  return active_ ? QString::fromStdString(active_->model_id) : QString();
}

QString ModelManager::downloadingDistribution() const {
  return active_ ? QString::fromStdString(active_->distribution) : QString();
}

// Goes through the relay, so the signal is emitted from the event loop and not inside the caller.
void ModelManager::_emit_models_changed() {
  relay_->post([](ModelManager& m) { Q_EMIT m.modelsChanged(); });
}

bool ModelManager::refreshModelCatalog() {
  return guard_slot(
      "刷新模型列表", false,
      [&] {
        // Refreshed before the signal, so a view that reads the models in response gets the new
        // catalogue.
        cache_->refresh();
        _emit_models_changed();
        return true;
      },
      notices_);
}

QVariantList ModelManager::getModels(const QString& kind) {
  return guard_slot(
      "读取模型列表", QVariantList(), [&] { return to_list(cache_->models(kind_of(kind))); }, notices_);
}

QVariantList ModelManager::getDownloadableModels(const QString& kind) {
  return guard_slot(
      "读取模型列表", QVariantList(), [&] { return to_list(cache_->downloadable_models(kind_of(kind))); }, notices_);
}

// Asks the model store directly and has the paths verified, while the two list calls above read
// from the cache.
QVariantMap ModelManager::getModelStatus(const QString& modelId, const QString& distribution) {
  return guard_slot(
      "读取模型状态", QVariantMap(),
      [&] {
        const std::string id = modelId.trimmed().toStdString();
        if (id.empty()) throw ValueError("未指定模型。");
        weightkit::ModelQuery q;
        if (!distribution.trimmed().isEmpty()) q.distribution = distribution.trimmed().toStdString();
        return to_qvariant(models_.get_model_install_status(id, q, /*verify_paths=*/true)).toMap();
      },
      notices_);
}

QVariantMap ModelManager::resolveModelChoice(const QString& modelId, const QString& distribution,
                                             const QString& engine) {
  return guard_slot(
      "解析模型", QVariantMap(),
      [&] {
        auto given = [](const QString& text) -> std::optional<std::string> {
          const QString t = text.trimmed();
          return t.isEmpty() ? std::nullopt : std::optional<std::string>(t.toStdString());
        };
        weightkit::AsrChoice choice;
        choice.model_id = given(modelId);
        // Only the model is required; a blank distribution or engine is left unset for
        // resolve_asr_model to settle.
        if (!choice.model_id) throw ValueError("未指定模型。");
        choice.distribution = given(distribution);
        choice.engine = given(engine);
        const weightkit::ResolvedModel r = models_.resolve_asr_model(choice);
        return QVariantMap{{"model_id", QString::fromStdString(r.model_id)},
                           {"distribution", QString::fromStdString(r.distribution)},
                           {"engine", QString::fromStdString(r.engine)},
                           {"display_name", QString::fromStdString(r.display_name)}};
      },
      notices_);
}

// Returning true means the download has started; its result comes later through downloadFinished.
// False means it was refused or the thread could not start.
bool ModelManager::downloadModel(const QString& modelId, const QString& distribution) {
  return guard_slot(
      "下载模型", false,
      [&] {
        const std::string id = modelId.trimmed().toStdString();
        const std::string dist = distribution.trimmed().toStdString();
        if (id.empty() || dist.empty()) throw ValueError("下载模型时必须同时提供模型与 distribution。");
        // A cancelled download still counts as active until its end has been handled on this
        // thread, so a new one is refused until then.
        if (active_) {
          throw RuntimeError("模型 " + active_->model_id + " / " + active_->distribution +
                             " 正在下载，请等待其完成或取消后再试。");
        }
        // The last run has already handed back its end; it returns at once.
        if (worker_.joinable()) worker_.join_for(options_.join_bound);

        auto job = std::make_shared<Job>();
        // Comes before the thread starts, so the worker's update_download calls follow it.
        cache_->begin_download(id, dist);
        active_ = Active{id, dist, job};
        // Captures no `this`, since the body may still run after the manager is gone. `models` is
        // captured by reference, so the store must outlive the worker.
        auto body = [relay = relay_, cache = cache_, job, &models = models_, id, dist](ThreadControl& ctl) {
          weightkit::InstallOptions o;
          o.distribution = dist;
          // Called on this thread and on the store's download threads, one report at a time.
          o.progress_callback = [&](const std::string& status, const weightkit::ProgressPayload& payload) {
            // The closing reports "error" and "finished" pass even after a stop, so a cancel
            // arriving that late does not throw over an end already reached.
            if (status != "error" && status != "finished" && (job->cancel.load() || ctl.stop_requested())) {
              throw RuntimeError(DOWNLOAD_CANCELLED_MESSAGE);  // the store ends the transfer on a throw
            }
            std::optional<DownloadProgressStep> step;
            {
              // Reports can come from several threads and the throttle keeps state between them.
              // The lock covers only that state; the cache and the relay are called outside it.
              std::lock_guard<std::mutex> lock(job->mu);
              step = job->throttle.feed(status, payload);
            }
            if (!step) return;
            cache->update_download(*step);
            relay->post([id, s = *step](ModelManager& m) { m._on_download_progress(id, s); });
          };
          bool ok = false;
          std::string message;
          try {
            message = models.download_model(id, o);
            ok = true;
          } catch (...) {
            message = download_failure_text(std::current_exception());
            if (!job->cancel.load() && !ctl.stop_requested()) {
              logger().error("下载模型失败: %s / %s: %s", id, dist, error_chain_text(std::current_exception()));
            }
          }
          // After a stop, whatever error came out is reported as a cancellation, and
          // _on_download_finished recognises it by this exact text. A download that completed
          // despite the stop keeps `ok` and counts as a success.
          if (!ok && (job->cancel.load() || ctl.stop_requested())) message = DOWNLOAD_CANCELLED_MESSAGE;
          try {
            // Runs after success and failure alike, before the end is posted, so modelsChanged
            // finds the new state. Its errors are only logged: if they escaped, the end would not
            // be posted and active_ would block later downloads.
            cache->refresh();
          } catch (const std::exception& e) {
            logger().error("刷新模型列表失败: %s", std::string(e.what()));
          }
          relay->post([id, ok, message](ModelManager& m) { m._on_download_finished(id, ok, message); });
        };
        try {
          worker_.start(std::move(body));
        } catch (...) {
          // The body will not run, so nothing else would undo begin_download or release active_.
          // The rethrow lets guard_slot return false.
          active_.reset();
          cache_->end_download();
          throw;
        }
        logger().info("开始下载模型: %s / %s", id, dist);
        Q_EMIT downloadingChanged();
        return true;
      },
      notices_);
}

// True means the stop was requested, not that the transfer has ended. It takes effect at the next
// progress report, and downloadFinished follows.
bool ModelManager::cancelDownload() {
  return guard_slot(
      "取消下载", false,
      [&] {
        if (!active_) return false;
        active_->job->cancel = true;
        logger().info("取消下载模型: %s / %s", active_->model_id, active_->distribution);
        return true;
      },
      notices_);
}

bool ModelManager::removeModel(const QString& modelId, const QString& distribution) {
  return guard_slot(
      "删除模型", false,
      [&] {
        const std::string id = modelId.trimmed().toStdString();
        const std::string dist = distribution.trimmed().toStdString();
        if (id.empty()) throw ValueError("未指定模型。");
        // A blank distribution addresses the model as a whole, so it also collides with the
        // running download. While m / a is downloading, removing m or m / a is refused, but m / b
        // goes ahead.
        if (active_ && active_->model_id == id && (dist.empty() || dist == active_->distribution)) {
          throw RuntimeError("模型 " + id + " / " + active_->distribution + " 正在下载，不能删除。");
        }
        weightkit::ModelQuery q;
        if (!dist.empty()) q.distribution = dist;
        const bool removed = models_.remove_model(id, q);
        if (removed) logger().info("模型已删除: %s / %s", id, dist);
        cache_->refresh();
        _emit_models_changed();
        return removed;
      },
      notices_);
}

void ModelManager::_on_download_progress(const std::string& model_id, const DownloadProgressStep& step) {
  // Drops a queued report that does not belong to the active download.
  if (!active_ || active_->model_id != model_id) return;
  Q_EMIT downloadProgress(QString::fromStdString(model_id), step.percent, QString::fromStdString(step.status));
}

void ModelManager::_on_download_finished(const std::string& model_id, bool success, const std::string& message) {
  // Copied before the reset, because the log lines below still need it.
  const std::string dist = active_ ? active_->distribution : std::string();
  // Cleared before any signal, so a handler of downloadingChanged reads empty ids and a handler of
  // downloadFinished may start the next download at once.
  active_.reset();
  cache_->end_download();
  Q_EMIT downloadingChanged();
  if (success) {
    logger().info("模型下载完成: %s / %s", model_id, dist);
  } else if (message == DOWNLOAD_CANCELLED_MESSAGE) {
    logger().info("模型下载已取消: %s / %s", model_id, dist);
  }
  // A failure is said once, by the view that asked for the download (the
  // message below); the technical chain went to the log.
  Q_EMIT downloadFinished(QString::fromStdString(model_id), success, QString::fromStdString(message));
  Q_EMIT modelsChanged();
}

}  // namespace sonara::gui
