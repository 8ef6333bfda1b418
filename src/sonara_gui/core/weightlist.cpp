/*
 * Builds the display rows of the model list from the engine's catalog rows and answers readers
 * from a cache. A refresh fetches the engine's rows, checks again those whose files are gone,
 * converts each one and swaps in the finished list. Readers get copies of the rows, with the
 * running download laid over the matching one. The stored rows hold no download state, so ending a
 * download only clears the overlay. The throttle that thins progress reports and the helpers that
 * describe a missing model share no state with the cache.
 */
#include "sonara_gui/core/weightlist.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "common/errors.h"
#include "sonara_engine/cli.h"
#include "sonara_gui/generated/weightnames.h"
#include "voxmill/models/installation.h"

namespace sonara::gui {

namespace fs = std::filesystem;

namespace {

// An absent or null field reads as "", and a value that is not a string comes back as its JSON
// text, so the number 5 gives "5".
std::string text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Only an absent key throws; a null value is returned as it is. The reference points into `row`
// and must not outlive it.
const Json& need(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) throw KeyError(std::string("模型列表缺少字段: ") + key);
  return *it;
}

// Catalog sizes are whole byte counts; an absent, null or odd value is unknown.
int64_t size_of(const Json& value) {
  // A negative count becomes 0, which the rows treat as unknown.
  if (value.is_number_integer()) return std::max<int64_t>(0, value.get<int64_t>());
  if (value.is_number_float() && std::isfinite(value.get<double>()) && value.get<double>() > 0) {
    return static_cast<int64_t>(value.get<double>());
  }
  return 0;
}

bool is_installed(const Json& row) { return row.value("installed", false) == true; }

// Bytes of the regular files under an installed model's folder (a file
// itself counts as one); 0 when it cannot be read. Looks at most at
// `kMaxEntries` entries.
int64_t size_on_disk(const std::string& path) {
  // The limit bounds the time spent on a huge folder; folders count as entries too, and beyond the
  // limit the result is a partial sum.
  constexpr int kMaxEntries = 20000;
  namespace fs = std::filesystem;
  std::error_code ec;
  if (path.empty()) return 0;
  if (fs::is_regular_file(path, ec)) {
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(n);
  }
  if (!fs::is_directory(path, ec)) return 0;
  int64_t total = 0;
  int seen = 0;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator() && seen < kMaxEntries; it.increment(ec), ++seen) {
    // A separate error code per file: a file whose size cannot be read is left out of the sum,
    // while an error in `ec` would end the whole walk.
    std::error_code file_ec;
    if (it->is_regular_file(file_ec)) {
      const auto n = it->file_size(file_ec);
      if (!file_ec) total += static_cast<int64_t>(n);
    }
  }
  return total;
}

}  // namespace

Json missing_model_record(const std::string& model_id, const std::string& distribution, const std::string& kind,
                          const std::string& catalog_display_name) {
  const std::string name = translate_model_catalog_text(catalog_display_name);
  return Json{{"model_id", model_id},
              {"distribution", distribution},
              {"kind", kind.empty() ? std::string("asr") : kind},
              {"display_name", name.empty() ? model_id : name}};
}

// Each pass rethrows the current error to learn its type, then moves on to its cause. A null cause
// or an error of a foreign type ends the search with none, and the depth limit ends it after 16
// errors even if the chain loops.
std::optional<Json> missing_model_in(std::exception_ptr error) {
  for (int depth = 0; error && depth < 16; ++depth) {
    try {
      std::rethrow_exception(error);
    } catch (const voxmill::ModelNotInstalledError& e) {
      return missing_model_record(e.model_id(), e.distribution_id(), e.kind(), e.display_name());
    } catch (const Error& e) {
      error = e.cause();
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Every kind other than "vad" is worded as speech recognition, and an empty distribution leaves
// out the brackets.
std::string missing_model_label(const Json& record) {
  const std::string kind = text_of(record, "kind");
  std::string name = text_of(record, "display_name");
  if (name.empty()) name = text_of(record, "model_id");
  const std::string distribution = text_of(record, "distribution");
  std::string label = (kind == "vad" ? "语音活动检测模型 " : "语音识别模型 ") + name;
  if (!distribution.empty()) label += "（" + distribution + "）";
  return label;
}

Json make_model_row(const Json& catalog_row) {
  if (!catalog_row.is_object()) throw TypeError("模型列表的行必须是映射。");
  Json out = Json::object();
  const std::string distribution = text_of(catalog_row, "distribution");
  out["model_id"] = text_of(catalog_row, "model_id");
  out["display_name"] = translate_model_catalog_text(text_of(catalog_row, "display_name"));
  out["description"] = translate_model_catalog_text(text_of(catalog_row, "description"));
  out["kind"] = text_of(catalog_row, "kind");
  out["family"] = text_of(catalog_row, "family");
  out["distribution"] = distribution;
  out["engine"] = text_of(catalog_row, "engine");
  // Without the test for empty, a row lacking both fields would compare "" with "" and count as
  // the default.
  out["default"] = !distribution.empty() && distribution == text_of(catalog_row, "default_distribution");
  int64_t size = size_of(catalog_row.value("artifact_size", Json()));
  // The field must be present, or the row is refused with KeyError; an empty value means not
  // installed.
  const bool installed = !is_empty(need(catalog_row, "installed"));
  // The catalog gives no size for most speech models: an installed one is
  // measured where it lies.
  if (size <= 0 && installed) {
    const Json dir = catalog_row.value("install_dir", Json());
    if (dir.is_string()) size = size_on_disk(dir.get<std::string>());
  }
  out["size"] = size;
  out["size_text"] = size > 0 ? cli::_format_size(size) : std::string();
  out["installed"] = installed;
  const Json last_error = catalog_row.value("last_error", Json());
  const std::string error_text = last_error.is_object()   ? text_of(last_error, "message")
                                 : last_error.is_string() ? last_error.get<std::string>()
                                                          : std::string();
  std::string status = text_of(catalog_row, "status");
  if (status.empty()) status = installed ? "installed" : "not_installed";
  // The engine records a cancelled download as a failure; the user asked for it.
  if (status == "error" && error_text.find(DOWNLOAD_CANCELLED_MESSAGE) != std::string::npos) status = "cancelled";
  // A failed download was said when it happened; the row does not keep
  // repeating it (the engine's state file and the log keep the record).
  const bool failed = status == "error";
  // For example, status "error" with a message about a full disk, on a model not installed,
  // becomes "not_installed" with an empty last_error. A cancelled download has already left
  // "error" by now, so it keeps its message.
  if (failed) status = installed ? "installed" : "not_installed";
  out["status"] = status;
  // Stays false in the cache; downloadable_models sets it on the copy it hands out.
  out["downloading"] = false;
  out["percent"] = installed ? 100 : 0;
  out["last_error"] = failed ? std::string() : error_text;
  return out;
}

std::vector<Json> group_model_rows(const std::vector<Json>& rows) {
  std::vector<Json> models;
  // Maps a model id to its position in `models`, not to an address, because push_back may move the
  // elements.
  std::map<std::string, size_t> index;
  for (const Json& row : rows) {
    const std::string id = text_of(row, "model_id");
    auto it = index.find(id);
    if (it == index.end()) {
      Json m = Json::object();
      m["model_id"] = id;
      m["display_name"] = row.value("display_name", Json(""));
      m["description"] = row.value("description", Json(""));
      m["kind"] = row.value("kind", Json(""));
      m["family"] = row.value("family", Json(""));
      m["installed"] = false;
      m["downloading"] = false;
      m["distributions"] = Json::array();
      // The size is read before the push_back, so it is the position the new record is about to
      // take.
      it = index.emplace(id, models.size()).first;
      models.push_back(std::move(m));
    }
    Json& m = models[it->second];
    if (is_installed(row)) m["installed"] = true;
    if (row.value("downloading", false) == true) m["downloading"] = true;
    m["distributions"].push_back(row);
  }
  return models;
}

std::optional<DownloadProgressStep> DownloadProgressThrottle::feed(const std::string& status,
                                                                   const weightkit::ProgressPayload& payload) {
  // Returns before `last_` is touched, so a detail report between two "downloading" reports does
  // not count as a change of status.
  if (status == "downloading_detail") return std::nullopt;
  const int before = last_ ? last_->percent : 0;
  int percent = before;
  if (status == "downloading") {
    if (const auto* pair = voxmill::progress_pair(payload)) {
      const auto [current, total] = *pair;
      // Whole percents, rounded down: 100 only once every byte is in.
      const double raw = total > 0 ? static_cast<double>(current) * 100.0 / static_cast<double>(total) : 0.0;
      // 1999 of 2000 bytes is 99.95 and shows 99; the clamp covers a count above its total. If 50
      // of 100 is followed by 50 of 200, the 25 computed here gives way to the earlier 50.
      percent = static_cast<int>(std::clamp(std::floor(raw), 0.0, 100.0));
      // Snapshot targets grow as files are announced; the bar does not go back.
      percent = std::max(percent, before);
    }
  } else if (status == "finished") {
    percent = 100;
  }
  // A new status word passes even at the same percent: after "queued" at 0, "downloading" at 0.4 %
  // is shown as 0, the next report at 0.9 % is swallowed, and 1.0 % is shown as 1.
  const bool changed = !last_ || last_->status != status;
  if (!changed && percent <= last_->percent) return std::nullopt;
  last_ = DownloadProgressStep{status, percent};
  return last_;
}

ModelCatalogCache::ModelCatalogCache(weightkit::ModelManagement& models) : models_(models) {}

void ModelCatalogCache::refresh() {
  // Held for the whole refresh, whereas mu_ is taken only for the final swap, so readers do not
  // wait on file access. An exception before the swap leaves the old rows in place.
  std::lock_guard<std::mutex> one(refresh_mu_);
  std::vector<Json> engine_rows = models_.list_downloadable_models();
  std::vector<Json> rows;
  rows.reserve(engine_rows.size());
  for (Json& r : engine_rows) {
    if (is_installed(r)) {
      // The state file says installed; a user may have deleted the files since.
      std::error_code ec;
      const std::string entry = text_of(r, "entry_path");
      // With the error code overload, a path that cannot be examined counts as gone and leads to
      // the engine's check instead of an exception.
      if (entry.empty() || !fs::exists(entry, ec)) {
        weightkit::ModelQuery q;
        q.distribution = text_of(r, "distribution");
        const Json status = models_.get_model_install_status(text_of(r, "model_id"), q, /*verify_paths=*/true);
        r["installed"] = status.value("installed", false);
        r["status"] = status.value("status", Json("not_installed"));
      }
    }
    rows.push_back(make_model_row(r));
  }
  std::lock_guard<std::mutex> lock(mu_);
  rows_ = std::move(rows);
}

bool ModelCatalogCache::loaded() const {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty catalog counts as loaded, since the test is for the list's presence and not its
  // length.
  return rows_.has_value();
}

std::vector<Json> ModelCatalogCache::downloadable_models(const std::optional<std::string>& kind) {
  // Must come before the lock below, because refresh takes mu_ itself. A failed first refresh
  // throws out of here, so `rows_` is set whenever the loop is reached.
  if (!loaded()) refresh();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Json> out;
  for (const Json& row : *rows_) {
    if (kind && row["kind"] != *kind) continue;
    Json r = row;
    // Both ids must match, as one model can have several distributions and only one of them is
    // being downloaded.
    if (active_ && active_->model_id == row["model_id"] && active_->distribution == row["distribution"]) {
      r["downloading"] = true;
      r["status"] = "downloading";
      r["percent"] = active_->step.percent;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Json> ModelCatalogCache::models(const std::optional<std::string>& kind) {
  // Grouping runs after the overlay, so a model shows as downloading when one of its distributions
  // is.
  return group_model_rows(downloadable_models(kind));
}

void ModelCatalogCache::begin_download(const std::string& model_id, const std::string& distribution) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces an earlier entry. The row reads "downloading" at 0 % at once, because the overlay
  // shows the percent but not the step's own status word.
  active_ = ActiveDownload{model_id, distribution, DownloadProgressStep{"queued", 0}};
}

void ModelCatalogCache::update_download(const DownloadProgressStep& step) {
  std::lock_guard<std::mutex> lock(mu_);
  // A step that arrives after end_download is dropped and does not revive the entry.
  if (active_) active_->step = step;
}

// The row falls back to what the last refresh stored, so a newly installed model shows as
// installed only after another refresh.
void ModelCatalogCache::end_download() {
  std::lock_guard<std::mutex> lock(mu_);
  active_.reset();
}

}  // namespace sonara::gui
