// The speech model store on disk: the models root, installed distributions,
// artifact checks and the install itself.
//
//   voxmill::InstallOptions opts;
//   opts.models_root = root;
//   opts.progress_callback = cb;
//   std::filesystem::path entry = voxmill::ensure_model("silero-vad-v4", opts);
//
//   voxmill::ModelQuery q;
//   q.distribution = "pywhispercpp-ggml";
//   voxmill::InstalledModel m = voxmill::get_installed_model("whisper-small", q);
//
// Layout: <models root>/<model id>/<distribution id>/ holds the payload,
// "voxmill_model.json" (the whole model manifest) and "install_state.json".
// An install is built and checked in a staging folder inside the models root
// ("<model>-<distribution>-<suffix>") and moved into place with one rename, so
// a distribution folder is either complete or absent; a forced reinstall
// keeps the old copy until the new one is complete.
//
// Error kinds are contract: a distribution that is not installed is a
// sonara::FileNotFoundError, so callers install only after that kind.
// Every install holds a shared lock on ".install-staging.lock" in the models
// root while its staging folder exists; an install that finds no other one
// under way first removes the staging folders of installs that were killed
// (see _clean_stale_staging). Installs of one distribution from two threads or
// processes take turns on a lock file in the model's folder: the later one
// sends "waiting", waits for the first and then returns what it installed (a
// forced one installs again).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/jsonio.h"
#include "voxmill/core/manifest.h"
#include "voxmill/core/progress.h"
#include "voxmill/core/resolver.h"

namespace voxmill {

class HubApi;

inline constexpr const char* MODELS_ROOT_ENV = "VOXMILL_MODELS_ROOT";
inline constexpr const char* MODELS_APP_NAME = "voxmill";
inline constexpr const char* MODELS_APP_AUTHOR = "brennic";
inline constexpr const char* MODELS_SUBDIR = "models";
inline constexpr const char* MANIFEST_FILENAME = "voxmill_model.json";
inline constexpr const char* STATE_FILENAME = "install_state.json";

// A distribution that is not installed, naming it: still a
// sonara::FileNotFoundError for every caller that branches on the kind, and
// the model's identity for one that tells the user which model to install.
class ModelNotInstalledError : public sonara::FileNotFoundError {
 public:
  ModelNotInstalledError(const std::string& message, std::string model_id, std::string distribution_id,
                         std::string kind, std::string display_name)
      : sonara::FileNotFoundError(message),
        model_id_(std::move(model_id)),
        distribution_id_(std::move(distribution_id)),
        kind_(std::move(kind)),
        display_name_(std::move(display_name)) {}
  const std::string& model_id() const noexcept { return model_id_; }
  const std::string& distribution_id() const noexcept { return distribution_id_; }
  const std::string& kind() const noexcept { return kind_; }  // "asr", "vad"
  // The catalog's display name ("" when it has none).
  const std::string& display_name() const noexcept { return display_name_; }

 private:
  std::string model_id_;
  std::string distribution_id_;
  std::string kind_;
  std::string display_name_;
};

// One installed distribution. Paths keep the form the caller gave (a
// relative install dir gives relative paths).
struct InstalledModel {
  ModelManifest manifest;               // read from "voxmill_model.json"
  DistributionManifest distribution;    // that manifest's distribution
  std::filesystem::path install_dir;
  std::filesystem::path entry_path;     // install_dir / runtime.entry_relpath
  Json runtime_files = Json::object();  // role -> path text (install_dir / relpath), manifest order
  bool operator==(const InstalledModel&) const = default;
};

// Which distribution of which store.
struct ModelQuery {
  std::optional<std::string> distribution;
  std::optional<std::string> engine;
  std::optional<std::string> provider;
  std::optional<std::filesystem::path> models_root;  // none: VOXMILL_MODELS_ROOT, else the per-user default
  std::optional<std::filesystem::path> catalog_dir;  // none: the built-in catalog
};

struct InstallOptions {
  std::optional<std::string> distribution;
  std::optional<std::string> engine;
  std::optional<std::string> provider;
  std::optional<std::filesystem::path> models_root;
  std::optional<std::filesystem::path> catalog_dir;
  bool force = false;  // reinstall an installed distribution (ignored by ensure_model)
  ProgressCallback progress_callback;
  // Seams: the hub client (none: one for MODELSCOPE_DOMAIN); the clock of
  // "installed_at" and of the progress throttling (none: the system clock);
  // the download itself (none: a ModelScopeDownloader), called as
  // download(distribution, download_dir, report) and returning the artifact.
  std::shared_ptr<const HubApi> hub;
  const sonara::Clock* clock = nullptr;
  std::function<std::filesystem::path(const DistributionManifest&, const std::filesystem::path&,
                                      const std::function<void(int64_t, int64_t, const Json&)>&)>
      download;
};

// ---- Models root and installed distributions ----

// Absolute, "~" expanded, symbolic links and ".." resolved; nothing created.
// An explicit value wins (an explicit "" is the current folder); then a
// non-empty VOXMILL_MODELS_ROOT; then <per-user data dir of voxmill>/models.
std::filesystem::path get_models_root(const std::optional<std::filesystem::path>& models_root = std::nullopt);

// <root>/<model_id>/<distribution_id>; an id that is not one path component:
// sonara::ValueError before any path is used.
std::filesystem::path _distribution_install_dir(const std::string& model_id, const std::string& distribution_id,
                                                const std::optional<std::filesystem::path>& models_root = std::nullopt);

// Whether an install of the distribution is under way in the models root,
// in this process or another: one holds its install lock. Never waits and
// creates nothing (the look holds the lock shared for a moment only); ids
// that are not one path component, and a lock file that is not a regular
// file, answer false.
bool install_under_way(const std::string& model_id, const std::string& distribution_id,
                       const std::optional<std::filesystem::path>& models_root = std::nullopt);

// Writes "install_state.json": {"model_id", "distribution_id", "installed_at"}.
void _write_install_state(const std::filesystem::path& install_dir, const ResolvedDistribution& resolved,
                          const sonara::Clock& clock = sonara::system_clock());

// Checks the entry ("运行入口不存在: {path}") and the required files
// ("缺少必需文件: {path}") and reads the installed manifest.
InstalledModel _validate_installed_layout(const std::filesystem::path& install_dir,
                                          const DistributionManifest& distribution);

// Reads an installed distribution folder: its manifest, the distribution its
// install state names, the layout check.
InstalledModel load_installed_model(const std::filesystem::path& install_dir);

// Resolves, then reads the distribution folder. Not installed:
// ModelNotInstalledError "模型 `{model_id}` 的分发 `{distribution_id}` 尚未安装。".
// A folder whose install state names another distribution: sonara::ValueError.
InstalledModel get_installed_model(const std::string& model_id, const ModelQuery& query = {});

// Removes one distribution (when a distribution, engine or provider is
// given) or the whole model; true when something was removed. Only managed
// folders are removed: a distribution folder must hold "install_state.json",
// and a model folder at least one such distribution folder or nothing at all
// (else sonara::ValueError and nothing is touched).
bool remove_model(const std::string& model_id, const ModelQuery& query = {});

// ---- Artifact checks and materialisation ----

// A file's size; a folder's: the sum over all files below it (links to files
// count with their target, linked folders are not entered); missing: 0.
int64_t _path_size(const std::filesystem::path& path);
// A file: SHA-256 of its content. A folder: one SHA-256 over, for each file in
// component-wise path order, its "/"-joined relative path (UTF-8) followed by
// its content, with nothing in between; read in 1 MiB chunks.
std::string _path_sha256(const std::filesystem::path& path);

// Declared size first ("下载产物大小不匹配: 期望 {declared}, 实际 {measured}"),
// then the declared SHA-256 ("下载产物 SHA256 不匹配: 期望 {declared}, 实际 {computed}").
void _validate_downloaded_artifact(const DistributionManifest& distribution,
                                   const std::filesystem::path& artifact_path);

// Lays the artifact out below stage_install_dir / install.target_relpath:
// "file" copied, "archive" extracted as zip, "snapshot" copied as a tree.
void _materialize_distribution(const ResolvedDistribution& resolved, const std::filesystem::path& artifact_path,
                               const std::filesystem::path& stage_install_dir);

// Extraction ceilings. Model archives hold weights that barely compress, so
// an archive may unpack to at most ZIP_MAX_EXPANSION times its declared size,
// or to ZIP_MAX_EXTRACTED_BYTES when no size is declared.
inline constexpr int64_t ZIP_MAX_EXPANSION = 20;
inline constexpr int64_t ZIP_MAX_EXTRACTED_BYTES = int64_t{8} << 30;  // 8 GiB
// The ceiling for an archive of that declared size (none: the fixed one).
int64_t _zip_extraction_limit(const std::optional<int64_t>& declared_archive_size);

// Member names are split at "/" with "", "." and ".." dropped, so nothing
// lands outside target_dir. Each member stops at the size the archive
// declares for it, and the declared sizes together must stay within
// max_total_bytes; otherwise sonara::ValueError, before the excess is written.
void _extract_zip(const std::filesystem::path& archive_path, const std::filesystem::path& target_dir,
                  bool strip_top_level, int64_t max_total_bytes = ZIP_MAX_EXTRACTED_BYTES);

// Merges src into dst (content, permission bits, modification time). Symbolic
// links below src are skipped, never followed.
void _copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

// ---- Installing ----

// Removes the staging folders in `root` that no live install holds, when no
// install of any process is under way (else nothing). A staging folder is one
// an install marked as its own when it made it (a ".voxmill-staging" file)
// holding nothing else but "download" and "install"; a folder of the user's is
// never taken for one, whatever its name, and neither is one left by a version
// that did not mark them. A folder holding an old installation set aside
// ("previous") is left for the user. Returns the folders removed; never throws
// for a folder it cannot remove.
std::vector<std::filesystem::path> _clean_stale_staging(const std::filesystem::path& root);

// Installs the distribution (see the top of this file); returns its entry
// path. Installed and not forced: the installed entry path, no event.
std::filesystem::path install_model(const std::string& model_id, const InstallOptions& options = {});

// The installed entry path, or install_model (not forced) when and only when
// reading the installation fails with sonara::FileNotFoundError.
std::filesystem::path ensure_model(const std::string& model_id, const InstallOptions& options = {});

// Event helpers (callback may be empty: nothing is sent).
void _emit(const ProgressCallback& callback, const std::string& status, const ProgressPayload& payload);
void _emit_dict(const ProgressCallback& callback, const std::string& status, const Json& entries);
// Clamps both numbers to >= 0 and current to target when target > 0, then
// sends "downloading" (current, target) and "downloading_detail"
// {"current_size", "target_size", entries...}.
void _emit_download_progress(const ProgressCallback& callback, int64_t current_size, int64_t target_size,
                             const Json& entries);

}  // namespace voxmill
