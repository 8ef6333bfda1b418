// Fetching one distribution's artifact from the ModelScope hub, with one
// throttled stream of byte progress over all files of the download.
//
//   voxmill::ModelScopeDownloader dl;
//   fs::path artifact = dl.download(distribution, tmp / "download",
//       [](int64_t current, int64_t target, const Json& payload) { ... });
//
// Kind "snapshot" downloads the whole repository (without README.md and
// configuration.json) and returns its folder; every other kind downloads the
// file `source.remote_path` and returns its path. Every failure of the
// download is a ModelScopeDownloadError carrying the original error's text
// and the error as its cause.
//
// One downloader per install; `download` runs on the caller's thread, and the
// progress callback is called from the download thread, one report at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/jsonio.h"
#include "voxmill/core/manifest.h"
#include "voxmill/models/hubclient.h"

namespace voxmill {

using sonara::Json;

// "ModelScope 下载失败。"
class ModelScopeDownloadError : public sonara::RuntimeError {
 public:
  using sonara::RuntimeError::RuntimeError;
};

// (current bytes over all files, target bytes, {"filename": name}).
using DownloadProgressCallback =
    std::function<void(int64_t current_size, int64_t target_size, const Json& payload)>;

// "聚合 ModelScope 的多文件下载进度。" Thread-safe: each operation holds the
// one lock for its whole run, the report included, so a callback must not
// call back into its reporter.
class DownloadProgressReporter {
 public:
  // target_size none, 0 or negative: the target is the sum of the announced
  // file sizes.
  DownloadProgressReporter(std::optional<int64_t> target_size, DownloadProgressCallback progress_callback,
                           double emit_interval_seconds = 0.2, const sonara::Clock& clock = sonara::system_clock());

  void register_file(const std::string& filename, int64_t file_size);  // always reports
  void update(const std::string& filename, int64_t delta_size);        // reports when the interval has passed
  void finish(const std::string& filename);                             // always reports

  // Read-outs (each takes the lock).
  int64_t current_size() const;
  int64_t target_size() const;
  double last_emit_at() const;  // monotonic seconds of the last report; 0.0 before any

 private:
  int64_t _current_size_locked() const;
  int64_t _target_size_locked() const;
  void _emit_locked(bool force, const std::optional<std::string>& filename);

  const int64_t _target_size;
  const DownloadProgressCallback _progress_callback;
  const double _emit_interval_seconds;
  const sonara::Clock& clock_;
  std::map<std::string, int64_t> _file_sizes;     // guarded by _lock
  std::map<std::string, int64_t> _file_progress;  // guarded by _lock
  double _last_emit_at = 0.0;                     // guarded by _lock; seconds, for read-outs
  int64_t last_emit_us_ = 0;                      // guarded by _lock; the same moment in whole microseconds
  mutable std::mutex _lock;
};

// "统一封装 ModelScope 下载接口。"
class ModelScopeDownloader {
 public:
  static const std::vector<std::string> SNAPSHOT_IGNORE_PATTERNS;  // "README.md", "configuration.json"
  static const std::vector<std::string> SNAPSHOT_METADATA_FILES;   // ".msc", ".mv"

  // Loads nothing; hub traffic goes to `api` when given, else to a client
  // made at the first download. `clock` times the progress throttling and
  // must outlive the downloader.
  explicit ModelScopeDownloader(std::shared_ptr<const HubApi> api = nullptr,
                                const sonara::Clock& clock = sonara::system_clock());

  // Creates `download_dir` (existing is fine) and fetches the artifact there.
  // A download failure: ModelScopeDownloadError; a failure to create the
  // folder is the file system's error, as it is.
  std::filesystem::path download(const DistributionManifest& distribution, const std::filesystem::path& download_dir,
                                 const DownloadProgressCallback& progress_callback = nullptr);

  // A per-file progress factory bound to `reporter`.
  static HubProgressCallbackFactory _build_progress_callback_type(const std::shared_ptr<DownloadProgressReporter>& reporter);
  std::filesystem::path _download_single_file(const DistributionManifest& distribution,
                                              const std::filesystem::path& download_path,
                                              const std::shared_ptr<DownloadProgressReporter>& reporter);

 private:
  std::shared_ptr<const HubApi> api_;
  const sonara::Clock& clock_;
};

}  // namespace voxmill
