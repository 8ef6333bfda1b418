// The engine's view of speech models, on top of the speech library's model
// store: which model, distribution, engine and provider a choice means, where
// models live, what the per-user catalog offers for download, the per-user
// state file `model_state.json` (see modelstate.h), installing with progress,
// and the prepared models the engines and the voice-activity segmenter load.
//
//   auto vad = sonara::weightkit::get_vad_model_path();           // installs when missing
//   auto r = sonara::weightkit::resolve_asr_model({.model_id = "whisper-small"});
//   sonara::weightkit::download_model("silero-vad-v4", {.distribution = "silero-onnx",
//                                                      .progress_callback = printer});
//
// Every operation that touches the store resolves the choice first and hands
// the store the resolved models root explicitly.
//
// Threads: any thread may call these functions. Progress callbacks may be
// called on the store's download threads, one at a time; the state file is
// updated under the model-state lock before the caller's callback runs. No
// operation holds that lock while it calls the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/jsonio.h"
#include "sonara_engine/utils/modelstate.h"
#include "voxmill/core/manifest.h"
#include "voxmill/core/progress.h"
#include "voxmill/core/resolver.h"

namespace sonara::weightkit {

inline constexpr const char* DEFAULT_VAD_MODEL_ID = "silero-vad-v4";
inline constexpr const char* DEFAULT_VAD_DISTRIBUTION = "silero-onnx";

// The shipped catalog: get_file(CATALOG_FILENAME) made absolute with links
// resolved, fixed at its first use (program entries set the base directory
// from the executable before that).
std::filesystem::path DEFAULT_CATALOG_SOURCE();
// Tests point the shipped catalog elsewhere (nullopt restores the real one).
void _set_default_catalog_source_for_testing(const std::optional<std::filesystem::path>& path);

// (status word, payload): the store's events passed on unchanged, plus "error".
using ProgressCallback = voxmill::ProgressCallback;
using ProgressPayload = voxmill::ProgressPayload;

// 模型下载或安装失败。
class ModelDownloadError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// 解析后的模型选择结果。
struct ResolvedModel {
  std::string model_id;
  std::string kind;  // "asr", "vad"
  std::string family;
  std::string engine;
  std::string distribution;
  std::string provider;     // "auto" or a lower-case hint
  std::string models_root;  // absolute
  std::string display_name;
  std::string description;
  bool operator==(const ResolvedModel&) const = default;
};

// 已安装且可运行的模型。
struct ResolvedInstalledModel {
  std::string model_id;
  std::string kind;
  std::string family;
  std::string engine;
  std::string distribution;
  std::string provider;
  std::string models_root;
  std::string display_name;
  std::string description;
  std::string install_dir;
  std::string entry_path;
  std::string loader;
  Json runtime_files = Json::object();  // role -> path text, in the store's order
  Json defaults = Json::object();       // the distribution's runtime defaults
  bool operator==(const ResolvedInstalledModel&) const = default;
};

// ---- arguments ------------------------------------------------------------
// Absent fields are "none".
struct ModelQuery {
  std::optional<std::string> distribution = std::nullopt;
  std::optional<std::string> engine = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> models_root = std::nullopt;
};

struct InstallOptions {
  std::optional<std::string> distribution = std::nullopt;  // required by download_model
  std::optional<std::string> engine = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> models_root = std::nullopt;
  ProgressCallback progress_callback;  // may be empty
  bool force = false;
};

struct AsrChoice {
  std::optional<std::string> model_id = std::nullopt;
  std::optional<std::string> distribution = std::nullopt;
  std::optional<std::string> engine = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> models_root = std::nullopt;
  std::optional<std::string> legacy_model = std::nullopt;  // old model-size alias ("small")
};

struct SelectionArgs {
  std::optional<std::string> model_id = std::nullopt;
  std::optional<std::string> distribution = std::nullopt;
  std::optional<std::string> engine = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> models_root = std::nullopt;
  std::optional<std::string> kind = std::nullopt;
  std::optional<std::string> legacy_model = std::nullopt;
};

struct PrepareAsrOptions {
  std::optional<std::string> model_id = std::nullopt;
  std::optional<std::string> distribution = std::nullopt;
  std::optional<std::string> engine = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> models_root = std::nullopt;
  ProgressCallback progress_callback;
  bool force = false;
};

struct PrepareVadOptions {
  std::optional<std::string> models_root = std::nullopt;
  ProgressCallback progress_callback;
  bool force = false;
};

// ---- the speech library ---------------------------------------------------
// What weightkit asks of the speech library, as plain calls. The real table
// adapts the model store; tests may install another (or none, to stand for a
// missing library).
// The store takes the same four choices a query does.
using StoreQuery = ModelQuery;

struct StoreInstalledModel {
  voxmill::ModelManifest manifest;
  voxmill::DistributionManifest distribution;
  std::string install_dir;
  std::string entry_path;
  Json runtime_files = Json::object();  // role -> path text
};

struct SpeechLibraryApi {
  std::function<std::string(const std::string& model_id, const StoreQuery&, const ProgressCallback&)> ensure_model;
  // `force` stays false unless the caller asked for a forced reinstall.
  std::function<std::string(const std::string& model_id, const StoreQuery&, bool force, const ProgressCallback&)>
      install_model;
  std::function<Json()> list_engines;
  std::function<bool(const std::string& model_id, const StoreQuery&)> remove_model;
  std::function<voxmill::ModelManifest(const std::string& model_id)> get_model_manifest;
  std::function<std::vector<voxmill::ModelManifest>(const std::optional<std::string>& kind)> list_models;
  std::function<StoreInstalledModel(const std::string& model_id, const StoreQuery&)> get_installed_model;
  std::function<voxmill::ResolvedDistribution(const std::string& model_id, const StoreQuery&)> resolve_distribution;
};

// The library's functions; throws RuntimeError "未安装 voxmill，请先确保依赖已正确安装。"
// (with the load failure as cause) when it is not available.
SpeechLibraryApi _require_voxmill_runtime_api();
std::function<voxmill::ModelManifest(const std::string&)> _require_manifest_api();
// Test seam: a replacement table; `unavailable` makes the library "missing".
void _set_speech_library_for_testing(std::optional<SpeechLibraryApi> api, bool unavailable = false);
// The real table over the model store (defined in speechlib.cpp).
SpeechLibraryApi voxmill_store_api();

// ---- selection (resolution) -------------------------------------------------
ResolvedModel _resolve_model_selection(const SelectionArgs& args);
ResolvedModel resolve_asr_model(const AsrChoice& choice = {});
ResolvedModel get_default_model(const std::optional<std::string>& models_root = std::nullopt);
ResolvedModel resolve_legacy_model(const std::string& model_size,
                                   const std::optional<std::string>& provider = std::nullopt,
                                   const std::optional<std::string>& models_root = std::nullopt);
// A new settings object with "model_id", "family", "engine", "distribution",
// "provider", "models_root" set from the resolved choice. Throws TypeError when
// `config` is not an object.
Json upgrade_legacy_task_config(const Json& config);

// ---- legacy layout ------------------------------------------------------------
// Moves legacy files of the root into the managed layout, once per root and
// process; returns {"model/distribution": entry path} for what it moved.
Json migrate_legacy_model_layout(const std::optional<std::string>& models_root = std::nullopt);
std::filesystem::path _materialize_legacy_distribution(const std::string& model_id, const std::string& distribution,
                                                       const std::vector<std::pair<std::string, std::filesystem::path>>& source_files,
                                                       const std::filesystem::path& models_root);
void _write_install_state(const std::filesystem::path& install_dir, const std::string& model_id,
                          const std::string& distribution);
void _reset_migrated_roots_for_testing();

// ---- user catalog ---------------------------------------------------------------
std::string refresh_model_catalog(const std::optional<std::string>& source_path = std::nullopt);
Json load_model_catalog(bool refresh_if_missing = true);
std::vector<Json> list_downloadable_models(const std::optional<std::string>& kind = std::nullopt,
                                           const std::optional<std::string>& models_root = std::nullopt);
Json _find_catalog_distribution(const std::string& model_id,
                                const std::optional<std::string>& distribution = std::nullopt,
                                const std::optional<std::string>& engine = std::nullopt);

// ---- progress and install marks ---------------------------------------------------
int64_t _catalog_target_size(const std::string& model_id, const std::optional<std::string>& distribution = std::nullopt,
                             const std::optional<std::string>& engine = std::nullopt);
// `updates` is an object of named updates: "status", "detail", "percent",
// "downloading", "last_error", "installed", "install_dir", "entry_path",
// "installed_at", "verified_at". A key with null counts as given (except
// "status"); other keys are ignored.
void _set_download_state(const std::string& models_root, const std::string& model_id,
                         const std::string& distribution, const Json& updates);
// {downloading, percent, status, last_error, detail}.
Json _get_download_state(const std::string& models_root, const std::string& model_id,
                         const std::string& distribution);
void _mark_model_not_installed(const ResolvedModel& resolved, bool keep_last_error = false);
void _mark_model_installed(const ResolvedModel& resolved, const std::string& entry_path,
                           const std::string& install_dir,
                           const std::optional<std::string>& installed_at = std::nullopt,
                           const std::optional<std::string>& verified_at = std::nullopt);
void _mark_model_error(const ResolvedModel& resolved, const std::string& code, const std::string& message,
                       const std::optional<std::string>& detail = std::nullopt);
std::string _resolve_install_dir_from_entry_path(const std::string& entry_path,
                                                 const std::string& runtime_entry_relpath);
std::optional<ResolvedInstalledModel> _verify_installed_state(const ResolvedModel& resolved);
ResolvedInstalledModel _to_resolved_installed_model(const ResolvedModel& resolved);

// ---- status and installing ---------------------------------------------------------
// The 21-key install status record.
Json get_model_install_status(const std::string& model_id, const ModelQuery& query = {}, bool verify_paths = false);
ProgressCallback _build_progress_wrapper(const ResolvedModel& resolved, ProgressCallback progress_callback);
// Makes sure the distribution is installed; returns its runtime entry path.
// Throws ModelDownloadError when the download or installation fails.
std::string ensure_model_installed(const std::string& model_id, const InstallOptions& options = {});
// The same with the distribution required (TypeError without it).
std::string download_model(const std::string& model_id, const InstallOptions& options);

// ---- prepared models and queries ------------------------------------------------------
ResolvedInstalledModel prepare_asr_model(const PrepareAsrOptions& options = {});
ResolvedInstalledModel prepare_vad_model(const PrepareVadOptions& options = {});

std::string get_model_path(const std::string& model_id, const ModelQuery& query = {});
bool is_model_downloaded(const std::string& model_id, const ModelQuery& query = {});
// Installs the voice-activity model when it is missing (a download).
std::filesystem::path get_vad_model_path(const std::optional<std::string>& models_root = std::nullopt);
bool is_vad_model_downloaded(const std::optional<std::string>& models_root = std::nullopt);
bool remove_model(const std::string& model_id, const ModelQuery& query = {});
Json list_engine_capabilities();
std::vector<voxmill::ModelManifest> list_catalog_models(const std::optional<std::string>& kind = std::nullopt);

}  // namespace sonara::weightkit
