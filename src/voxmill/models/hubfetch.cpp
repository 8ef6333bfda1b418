/*
 * Downloads one distribution's payload from the model hub into a given folder, as a whole snapshot
 * or as a single file, and reports byte progress on the way. The downloader makes one reporter per
 * download and hands the hub client a factory, which builds a small adapter for each file
 * transferred. Those adapters feed the shared reporter, which adds up all files under one mutex
 * and calls the caller's callback at a limited rate. Once the target folder exists, failures of
 * either path leave as ModelScopeDownloadError with the original exception attached.
 */
#include "voxmill/models/hubfetch.h"

#include <chrono>
#include <cmath>

namespace voxmill {

namespace fs = std::filesystem;

namespace {

// Forwards one file's transfer events to the shared reporter. Construction registers the file, so
// its size enters the totals before its first bytes arrive.
class ReporterCallback : public HubProgressCallback {
 public:
  ReporterCallback(std::string filename, int64_t file_size, std::shared_ptr<DownloadProgressReporter> reporter)
      : HubProgressCallback(std::move(filename), file_size), reporter_(std::move(reporter)) {
    // The base members are read through this-> because the constructor parameter of the same name
    // has already been moved from.
    reporter_->register_file(this->filename, this->file_size);
  }
  void update(int64_t size) override { reporter_->update(filename, size); }
  void end() override { reporter_->finish(filename); }

 private:
  std::shared_ptr<DownloadProgressReporter> reporter_;
};

}  // namespace

// A missing, zero or negative target size is stored as 0, which means "not declared" and makes the
// target the sum of the registered file sizes.
DownloadProgressReporter::DownloadProgressReporter(std::optional<int64_t> target_size,
                                                   DownloadProgressCallback progress_callback,
                                                   double emit_interval_seconds, const sonara::Clock& clock)
    : _target_size(target_size && *target_size > 0 ? *target_size : 0),
      _progress_callback(std::move(progress_callback)),
      _emit_interval_seconds(emit_interval_seconds),
      clock_(clock) {}

void DownloadProgressReporter::register_file(const std::string& filename, int64_t file_size) {
  std::lock_guard<std::mutex> lock(_lock);
  _file_sizes[filename] = file_size < 0 ? 0 : file_size;
  // Registering a name again replaces its size but keeps the bytes already counted, since
  // try_emplace leaves an existing entry alone.
  _file_progress.try_emplace(filename, 0);
  _emit_locked(true, filename);
}

void DownloadProgressReporter::update(const std::string& filename, int64_t delta_size) {
  std::lock_guard<std::mutex> lock(_lock);
  // Negative deltas count as 0, so an update never lowers a file's progress. An unregistered name
  // gets an entry starting at 0.
  _file_progress[filename] += delta_size < 0 ? 0 : delta_size;
  _emit_locked(false, filename);
}

void DownloadProgressReporter::finish(const std::string& filename) {
  std::lock_guard<std::mutex> lock(_lock);
  auto it = _file_sizes.find(filename);
  // Progress jumps to the registered size, whatever the updates added up to; an unregistered file
  // keeps its count.
  if (it != _file_sizes.end()) _file_progress[filename] = it->second;
  _emit_locked(true, filename);
}

int64_t DownloadProgressReporter::current_size() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _current_size_locked();
}

int64_t DownloadProgressReporter::target_size() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _target_size_locked();
}

double DownloadProgressReporter::last_emit_at() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _last_emit_at;
}

int64_t DownloadProgressReporter::_current_size_locked() const {
  int64_t sum = 0;
  for (const auto& [name, n] : _file_progress) sum += n;
  return sum;
}

// A declared size wins over the sum. Without one, files of 100 and 300 bytes give a target of 400,
// and the target grows as further files register.
int64_t DownloadProgressReporter::_target_size_locked() const {
  if (_target_size > 0) return _target_size;
  int64_t sum = 0;
  for (const auto& [name, n] : _file_sizes) sum += n;
  return sum;
}

// The caller must hold _lock. The callback runs under that lock, so it must not call this
// reporter's public methods, which would lock the same mutex again.
void DownloadProgressReporter::_emit_locked(bool force, const std::optional<std::string>& filename) {
  if (!_progress_callback) return;
  // Whole microseconds, so that a gap equal to the interval is not lost to
  // floating-point rounding of large clock readings.
  const int64_t now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(clock_.steady_now().time_since_epoch()).count();
  const int64_t interval_us = std::llround(_emit_interval_seconds * 1e6);
  // With an interval of 0.2 s, a gap of 199999 microseconds is skipped and one of 200000 is
  // reported. Registering and finishing pass force, so those events are reported whatever the gap.
  if (!force && now_us - last_emit_us_ < interval_us) return;
  int64_t current = _current_size_locked();
  const int64_t target = _target_size_locked();
  // Keeps the reported progress from passing 100% when more bytes arrive than declared. A target
  // of 0 is unknown, so the count is then passed on uncapped.
  if (target > 0 && current > target) current = target;
  Json payload = Json::object();
  payload["filename"] = filename ? Json(*filename) : Json(nullptr);
  _progress_callback(current, target, payload);
  // Set only after the callback returns, so a callback that throws does not start a new interval.
  last_emit_us_ = now_us;
  _last_emit_at = static_cast<double>(now_us) / 1e6;
}

const std::vector<std::string> ModelScopeDownloader::SNAPSHOT_IGNORE_PATTERNS = {"README.md", "configuration.json"};
const std::vector<std::string> ModelScopeDownloader::SNAPSHOT_METADATA_FILES = {".msc", ".mv"};

ModelScopeDownloader::ModelScopeDownloader(std::shared_ptr<const HubApi> api, const sonara::Clock& clock)
    : api_(std::move(api)), clock_(clock) {}

HubProgressCallbackFactory ModelScopeDownloader::_build_progress_callback_type(
    const std::shared_ptr<DownloadProgressReporter>& reporter) {
  // Capturing the shared pointer by value keeps the reporter alive as long as the factory or an
  // adapter made from it exists.
  return [reporter](const std::string& filename, int64_t file_size) -> std::unique_ptr<HubProgressCallback> {
    return std::make_unique<ReporterCallback>(filename, file_size, reporter);
  };
}

fs::path ModelScopeDownloader::download(const DistributionManifest& distribution, const fs::path& download_dir,
                                        const DownloadProgressCallback& progress_callback) {
  const fs::path download_path = download_dir;
  // A folder the disk refuses is a local failure, not a download one: it
  // reaches the caller as it is.
  fs::create_directories(download_path);
  auto reporter = std::make_shared<DownloadProgressReporter>(distribution.artifact.size, progress_callback, 0.2, clock_);
  const DistributionSource& source = distribution.source;
  try {
    if (distribution.artifact.kind == "snapshot") {
      if (!api_) api_ = std::make_shared<HubApi>();
      SnapshotOptions opts;
      opts.revision = source.revision;
      opts.ignore_patterns = SNAPSHOT_IGNORE_PATTERNS;
      opts.progress_callbacks = {_build_progress_callback_type(reporter)};
      fs::path snapshot_path = snapshot_download(source.repo_id, download_path, opts, api_.get());
      for (const auto& name : SNAPSHOT_METADATA_FILES) {
        std::error_code ec;
        // The existence check swallows its error, but a failed removal throws and fails the whole
        // download.
        if (fs::exists(snapshot_path / name, ec)) fs::remove(snapshot_path / name);
      }
      return snapshot_path;
    }
    return _download_single_file(distribution, download_path, reporter);
  } catch (const fs::filesystem_error& e) {
    // The library's text ("filesystem error: ...") stays in the chain.
    throw ModelScopeDownloadError("下载失败: " + sonara::file_failure_text(e), std::current_exception());
  } catch (const std::exception& e) {
    // Filesystem errors are caught first because they also derive from std::exception and would
    // otherwise lose their special text here.
    throw ModelScopeDownloadError(e.what(), std::current_exception());
  } catch (...) {
    throw ModelScopeDownloadError(sonara::error_text(std::current_exception()), std::current_exception());
  }
}

fs::path ModelScopeDownloader::_download_single_file(const DistributionManifest& distribution,
                                                     const fs::path& download_path,
                                                     const std::shared_ptr<DownloadProgressReporter>& reporter) {
  const DistributionSource& source = distribution.source;
  auto [temporary_cache_dir, cache] = create_temporary_directory_and_cache(download_path);
  if (!api_) api_ = std::make_shared<HubApi>();
  const HubApi& api = *api_;
  const std::optional<HubCookies> cookies = api.get_cookies();
  const std::string endpoint = api.get_endpoint_for_read(source.repo_id);
  // The resolved revision serves both the listing and the download URL, so the record found and
  // the file fetched belong together.
  const std::string revision = api.get_valid_revision(source.repo_id, source.revision, cookies, endpoint);
  const std::vector<Json> files = api.get_model_files(source.repo_id, revision, true, cookies, endpoint);

  const std::string remote_path = source.remote_path.value_or("");
  const Json* file_record = nullptr;
  for (const auto& f : files) {
    auto type = f.find("Type");
    // Folder entries are skipped, so a folder with the wanted path cannot match. The path must be
    // equal character for character.
    if (type != f.end() && type->is_string() && type->get_ref<const std::string&>() == "tree") continue;
    auto path = f.find("Path");
    if (path != f.end() && path->is_string() && path->get_ref<const std::string&>() == remote_path) {
      // Points into files, which must stay alive and unmodified until download_file has returned.
      file_record = &f;
      break;
    }
  }
  if (!file_record) {
    // Thrown inside the try block of download, so its caller receives this as a
    // ModelScopeDownloadError.
    throw sonara::FileNotFoundError("未在远端仓库 `" + source.repo_id + "` 中找到文件 `" + remote_path + "`。");
  }
  const sonara::HttpPairs headers = {{"user-agent", ModelScopeConfig::get_user_agent()},
                                     {"snapshot-identifier", "voxmill-file-download"}};
  std::vector<HubProgressCallbackFactory> callbacks;
  if (reporter) callbacks.push_back(_build_progress_callback_type(reporter));
  const std::string url = get_file_download_url(source.repo_id, remote_path, revision, endpoint);
  fs::path local = download_file(url, *file_record, temporary_cache_dir, cache, headers, cookies, callbacks, &api);
  std::error_code ec;
  fs::remove(temporary_cache_dir, ec);  // only when empty
  return local;
}

}  // namespace voxmill
