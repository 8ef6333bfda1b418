// The speech models as QML sees them ("ModelManager"): the catalog's
// downloadable distributions with their install state, the status record of
// one distribution, one download at a time with progress, cancelling it, and
// removing an installed distribution.
//
//   auto* models = new ModelManager();             // the program's model management
//   models->refreshModelCatalog();                 // e.g. on the start-up preload thread
//   QVariantList rows = models->getDownloadableModels("asr");
//   models->downloadModel("whisper-small", "pywhispercpp-ggml");   // progress by signal
//
// Rows are the records of weightlist.h (keys "model_id", "display_name",
// "description", "distribution", "engine", "size", "size_text", "installed",
// "status", "downloading", "percent", ...). The list is read from a cache that
// refreshModelCatalog fills; a list asked for before the first refresh fills it
// on the calling thread (two small files).
//
// Threads: refreshModelCatalog, getModels and getDownloadableModels may be
// called from any thread. Everything else runs on the GUI thread. A download
// runs on the manager's one "ModelDownload" thread; its progress, its end and
// modelsChanged are emitted on the GUI thread. Every slot reports a failure as
// a user notice (slotguard.h) and returns its fallback.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <exception>
#include <string>

#include "common/ownedthread.h"
#include "sonara_engine/utils/weightkit.h"
#include "sonara_gui/core/weightlist.h"

namespace sonara::gui {

class UserNotices;

struct ModelManagerOptions {
  weightkit::ModelManagement* models = nullptr;  // default_model_management() when null; must outlive the manager
  UserNotices* notices = nullptr;                // user_notices() when null
  // The destructor cancels a running download and waits this long for it.
  std::chrono::duration<double> join_bound{5.0};
};

// The one sentence the user reads when a download fails: the hub has no such
// model (404), the network, the proxy, a time-out, the server's status; other
// failures (a file that does not match its checksum, a full disk) by their own
// message. Always begins with "下载失败: ".
std::string download_failure_text(const std::exception_ptr& error);

class ModelManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY downloadingChanged)
  Q_PROPERTY(QString downloadingModelId READ downloadingModelId NOTIFY downloadingChanged)
  Q_PROPERTY(QString downloadingDistribution READ downloadingDistribution NOTIFY downloadingChanged)

 public:
  explicit ModelManager(QObject* parent = nullptr);
  explicit ModelManager(weightkit::ModelManagement& models, QObject* parent = nullptr);
  explicit ModelManager(ModelManagerOptions options, QObject* parent = nullptr);
  // Cancels a running download and waits for it (join_bound).
  ~ModelManager() override;

  bool isDownloading() const { return active_.has_value(); }
  QString downloadingModelId() const;
  QString downloadingDistribution() const;

  // The cache behind the lists, for tests and the C++ side.
  ModelCatalogCache& catalog() { return *cache_; }

 public Q_SLOTS:
  // Re-reads the catalog and the install state into the cache; true on
  // success. Emits modelsChanged (on the GUI thread).
  bool refreshModelCatalog();
  // One record per model of `kind` ("" for every kind), its downloadable
  // distributions under "distributions".
  QVariantList getModels(const QString& kind = QStringLiteral("asr"));
  // One record per downloadable distribution of `kind` ("" for every kind).
  QVariantList getDownloadableModels(const QString& kind = QStringLiteral("asr"));
  // The engine's status record of the distribution (its default one when
  // `distribution` is empty), with the files checked on disk; {} on failure.
  QVariantMap getModelStatus(const QString& modelId, const QString& distribution = QString());
  // The speech model a live task runs for this choice: an empty distribution
  // or engine is resolved the way the live run resolves it. {"model_id",
  // "distribution", "engine", "display_name"}; {} and a notice when the choice
  // names no speech model of the catalog.
  QVariantMap resolveModelChoice(const QString& modelId, const QString& distribution, const QString& engine);
  // Starts downloading and installing the distribution; false (and a notice)
  // when another download runs or the request is malformed.
  bool downloadModel(const QString& modelId, const QString& distribution);
  // Asks the running download to stop; it ends with downloadFinished(false,
  // DOWNLOAD_CANCELLED_MESSAGE). False when nothing runs.
  bool cancelDownload();
  // Removes the installed distribution; false (and a notice) while it is
  // being downloaded or when removal fails; false without a notice when it
  // was not installed.
  bool removeModel(const QString& modelId, const QString& distribution);

 Q_SIGNALS:
  // At most one per change of status word or per whole percent risen.
  void downloadProgress(const QString& modelId, int percent, const QString& status);
  // `message` is the entry path on success, the reason otherwise (one
  // sentence, download_failure_text; the technical chain is in the log).
  void downloadFinished(const QString& modelId, bool success, const QString& message);
  void downloadingChanged();
  void modelsChanged();

 private:
  struct Relay;  // the way back from the download thread; may outlive the manager
  struct Job;    // one download's own state, shared with its thread
  struct Active {
    std::string model_id;
    std::string distribution;
    std::shared_ptr<Job> job;
  };

  void _emit_models_changed();
  void _on_download_progress(const std::string& model_id, const DownloadProgressStep& step);
  void _on_download_finished(const std::string& model_id, bool success, const std::string& message);

  ModelManagerOptions options_;
  weightkit::ModelManagement& models_;
  UserNotices& notices_;
  std::shared_ptr<ModelCatalogCache> cache_;  // shared with the download thread
  std::shared_ptr<Relay> relay_;
  std::optional<Active> active_;  // GUI thread only
  OwnedThread worker_;
};

}  // namespace sonara::gui
