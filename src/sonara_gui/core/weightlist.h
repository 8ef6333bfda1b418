// The model list of the interface without Qt: the catalog's downloadable
// distributions as display rows, cached for the GUI thread, with the install
// state of each and the progress of the one download that may be running.
// ModelManager (weightdesk.h) is the thin Qt layer over it.
//
//   ModelCatalogCache cache(default_model_management());
//   cache.refresh();                                   // off the GUI thread: reads the catalog and state files
//   for (const Json& row : cache.downloadable_models("asr")) show(row["display_name"], row["installed"]);
//
//   DownloadProgressThrottle throttle;
//   if (auto step = throttle.feed(status, payload)) report(step->percent, step->status);
//
// Rows are records with these keys, in this order:
//   "model_id", "display_name", "description" (both through the catalog's
//   translations), "kind", "family", "distribution", "engine", "default"
//   (the model's default distribution), "size" (bytes, 0 when the catalog does
//   not say), "size_text" ("" when unknown), "installed", "status" (the state
//   file's word: "installed", "not_installed", "queued", "downloading", ...;
//   "cancelled" for an error that was a cancelled download; a failed download
//   shows as not installed, its message was said when it happened),
//   "downloading", "percent" (0-100), "last_error" (message text, "" when
//   none or after a failed download).
//
// Threads: ModelCatalogCache is thread-safe; a refresh runs on the calling
// thread and readers never wait for one. DownloadProgressThrottle is not
// thread-safe (one per download, fed one report at a time).
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonio.h"
#include "sonara_engine/utils/weightkit.h"

namespace sonara::gui {

// The message of a download ended by the user.
inline constexpr const char* DOWNLOAD_CANCELLED_MESSAGE = "下载已取消。";

// The display row of one row of list_downloadable_models (see the top of this
// file). Throws the engine's kinds on a row missing a field it needs.
Json make_model_row(const Json& catalog_row);

// Rows grouped per model, in the order of their first row: "model_id",
// "display_name", "description", "kind", "family", "installed" (any
// distribution), "downloading" (any), "distributions" (the rows).
std::vector<Json> group_model_rows(const std::vector<Json>& rows);

// ---- a model that must be installed first ---------------------------------

// A model the user has to install before a task can run, as the views offer
// it: "model_id", "distribution", "kind" ("asr", "vad"), "display_name" (the
// catalog's name in the user's language; the model id when it has none).
Json missing_model_record(const std::string& model_id, const std::string& distribution, const std::string& kind,
                          const std::string& catalog_display_name);
// The record of the first voxmill::ModelNotInstalledError in `error` or in
// the errors it was raised from; none when the failure has another cause.
std::optional<Json> missing_model_in(std::exception_ptr error);
// The model as a sentence names it: "语音识别模型 Whisper Small（pywhispercpp-ggml）",
// "语音活动检测模型 Silero VAD V4（silero-onnx）".
std::string missing_model_label(const Json& record);

// One progress step worth showing.
struct DownloadProgressStep {
  std::string status;  // the report's status word ("downloading", "finished", ...)
  int percent = 0;     // 0-100, never falls during one download
  bool operator==(const DownloadProgressStep&) const = default;
};

// Turns the engine's progress reports into the steps a progress bar shows:
// one per change of status word, and within "downloading" one per whole
// percent risen. "downloading_detail" repeats the totals of the "downloading"
// report before it and shows nothing; "finished" is 100 %.
class DownloadProgressThrottle {
 public:
  std::optional<DownloadProgressStep> feed(const std::string& status, const weightkit::ProgressPayload& payload);

  // The last step shown, or none before the first.
  const std::optional<DownloadProgressStep>& last() const { return last_; }

 private:
  std::optional<DownloadProgressStep> last_;
};

class ModelCatalogCache {
 public:
  // `models` must outlive the cache.
  explicit ModelCatalogCache(weightkit::ModelManagement& models);

  // Reads the per-user catalog (copied from the shipped one when missing) and
  // the state of every downloadable distribution under the default models
  // root. A distribution recorded as installed whose files are gone is
  // checked again by the engine (which records it as not installed). On
  // failure the error propagates and the rows read before stay.
  void refresh();
  // Whether a refresh has succeeded since construction.
  bool loaded() const;

  // The cached rows of `kind` (every kind when none), in catalog order; refreshes
  // first on the calling thread when nothing was read yet.
  std::vector<Json> downloadable_models(const std::optional<std::string>& kind);
  std::vector<Json> models(const std::optional<std::string>& kind);

  // The running download, shown in its row as "downloading" and "percent".
  void begin_download(const std::string& model_id, const std::string& distribution);
  void update_download(const DownloadProgressStep& step);
  void end_download();

  weightkit::ModelManagement& management() { return models_; }

 private:
  struct ActiveDownload {
    std::string model_id;
    std::string distribution;
    DownloadProgressStep step;
  };

  weightkit::ModelManagement& models_;
  std::mutex refresh_mu_;  // one refresh at a time; taken before mu_
  mutable std::mutex mu_;
  std::optional<std::vector<Json>> rows_;  // guarded by mu_: display rows without the download overlay
  std::optional<ActiveDownload> active_;   // guarded by mu_
};

}  // namespace sonara::gui
