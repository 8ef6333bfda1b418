// The engine's view of speech models, on top of the speech library's model
// store: which model, distribution, engine and provider a choice means, where
// models live, what the per-user catalog offers for download, the per-user
// state file `model_state.json`, installing with progress, and the prepared
// models the engines and the voice-activity segmenter load.
//
//   auto vad = sonara::weightkit::get_vad_model_path();           // installs when missing
//   auto r = sonara::weightkit::resolve_asr_model({.model_id = "whisper-small"});
//   sonara::weightkit::download_model("silero-vad-v4", {.distribution = "silero-onnx",
//                                                      .progress_callback = printer});
//
// The free functions are a facade over default_model_management(), the one
// ModelManagement a program uses. A ModelManagement holds the outside things
// (clock, speech library, shipped catalog, per-user data directory) and the
// state that belongs to one process (the cached state file, the models roots
// already migrated); tests and embedders build their own with other seams.
//
// Every operation that touches the store resolves the choice first and hands
// the store the resolved models root explicitly.
//
// Threads: any thread may call these functions. Progress callbacks may be
// called on the store's download threads, one at a time; the state file is
// updated under the model-state lock before the caller's callback runs. No
// operation holds that lock while it calls the store.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/jsonio.h"
#include "sonara_engine/utils/modelstate.h"
#include "sonara_engine/utils/speechlib.h"
#include "voxmill/core/manifest.h"

namespace sonara::weightkit {

// The shipped catalog: get_file(CATALOG_FILENAME) made absolute with links
// resolved, fixed at its first use (program entries set the base directory
// from the executable before that).
std::filesystem::path DEFAULT_CATALOG_SOURCE();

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
  // The nine fields in this order, as text.
  Json to_json() const;
};

// 已安装且可运行的模型。A record of its own (not a ResolvedModel with more
// fields): the choice's nine fields, in ResolvedModel's order and meaning, then
// what the installation adds.
struct ResolvedInstalledModel {
  std::string model_id;
  std::string kind;  // "asr", "vad"
  std::string family;
  std::string engine;
  std::string distribution;
  std::string provider;     // "auto" or a lower-case hint
  std::string models_root;  // absolute
  std::string display_name;
  std::string description;
  std::string install_dir;
  std::string entry_path;
  std::string loader;
  Json runtime_files = Json::object();  // role -> path text, in the store's order
  Json defaults = Json::object();       // the distribution's runtime defaults
  bool operator==(const ResolvedInstalledModel&) const = default;
  // The fourteen fields in this order.
  Json to_json() const;
};

// ---- arguments ------------------------------------------------------------
// Absent fields are "none". ModelQuery: see speechlib.h.

struct InstallOptions {
  std::optional<std::string> distribution = std::nullopt;  // required by download_model
  std::optional<std::string> engine = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> models_root = std::nullopt;
  ProgressCallback progress_callback = {};  // may be empty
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

// ---- the object -----------------------------------------------------------

// The outside things of model management. Absent members take the real ones.
struct ModelManagementSeams {
  const Clock* clock = nullptr;  // every timestamp; must outlive the object. None: system_clock()
  SpeechLibrary::Loader speech_library;                 // none: the model store (speechlib.h)
  std::optional<std::filesystem::path> catalog_source;  // the shipped catalog; none: DEFAULT_CATALOG_SOURCE()
  // The per-user data directory holding the default models root, the catalog
  // copy and the state file; none: the platform's, looked up at each use.
  std::optional<std::filesystem::path> data_dir;
};

struct ModelContext;  // the shared inside, weightkit_internal.h

// One per process in programs; one per test in tests. Thread-safe.
class ModelManagement {
 public:
  explicit ModelManagement(ModelManagementSeams seams = {});
  ~ModelManagement();
  ModelManagement(const ModelManagement&) = delete;
  ModelManagement& operator=(const ModelManagement&) = delete;

  // Locations. get_model_dir creates "<data>/model"; the catalog and state
  // paths create only the data directory.
  std::string get_model_dir();
  std::string get_model_catalog_path();
  std::string get_model_state_path();
  std::filesystem::path resolve_models_root(const std::optional<std::string>& models_root = std::nullopt,
                                            bool allow_env_override = false);
  std::string get_effective_models_root(const std::optional<std::string>& models_root = std::nullopt);

  // Selection.
  ResolvedModel resolve_asr_model(const AsrChoice& choice = {});
  ResolvedModel get_default_model(const std::optional<std::string>& models_root = std::nullopt);
  ResolvedModel resolve_legacy_model(const std::string& model_size,
                                     const std::optional<std::string>& provider = std::nullopt,
                                     const std::optional<std::string>& models_root = std::nullopt);
  // A new settings object with "model_id", "family", "engine", "distribution",
  // "provider", "models_root" set from the resolved choice. Throws TypeError
  // when `config` is not an object.
  Json upgrade_legacy_task_config(const Json& config);
  // A saved task's settings for showing the task: upgrade_legacy_task_config's,
  // or, when the catalog no longer resolves the model they name (a model,
  // distribution or legacy model name it does not hold), the settings as
  // stored, older ones with their legacy model name as "model_id". Throws
  // TypeError as upgrade_legacy_task_config does.
  Json task_config_for_display(const Json& config);

  // Moves legacy files of the root into the managed layout, once per root and
  // object; returns {"model/distribution": entry path} for what it moved.
  Json migrate_legacy_model_layout(const std::optional<std::string>& models_root = std::nullopt);

  // The per-user catalog.
  std::string refresh_model_catalog(const std::optional<std::string>& source_path = std::nullopt);
  Json load_model_catalog(bool refresh_if_missing = true);
  std::vector<Json> list_downloadable_models(const std::optional<std::string>& kind = std::nullopt,
                                             const std::optional<std::string>& models_root = std::nullopt);

  // The 21-key install status record.
  Json get_model_install_status(const std::string& model_id, const ModelQuery& query = {}, bool verify_paths = false);
  // Makes sure the distribution is installed; returns its runtime entry path.
  // Throws ModelDownloadError when the download or installation fails.
  std::string ensure_model_installed(const std::string& model_id, const InstallOptions& options = {});
  // The same with the distribution required (TypeError without it).
  std::string download_model(const std::string& model_id, const InstallOptions& options);

  // Prepared models and queries.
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

  // The shared inside, for the model-management modules.
  ModelContext& context() { return *ctx_; }

 private:
  std::unique_ptr<ModelContext> ctx_;
};

// The program's instance over the real seams, built at first use.
ModelManagement& default_model_management();

// ---- the facade over default_model_management() ----------------------------

std::string get_model_dir();
std::string get_model_catalog_path();
std::string get_model_state_path();
std::filesystem::path resolve_models_root(const std::optional<std::string>& models_root = std::nullopt,
                                          bool allow_env_override = false);
std::string get_effective_models_root(const std::optional<std::string>& models_root = std::nullopt);

ResolvedModel resolve_asr_model(const AsrChoice& choice = {});
ResolvedModel get_default_model(const std::optional<std::string>& models_root = std::nullopt);
ResolvedModel resolve_legacy_model(const std::string& model_size,
                                   const std::optional<std::string>& provider = std::nullopt,
                                   const std::optional<std::string>& models_root = std::nullopt);
Json upgrade_legacy_task_config(const Json& config);
Json task_config_for_display(const Json& config);

Json migrate_legacy_model_layout(const std::optional<std::string>& models_root = std::nullopt);

std::string refresh_model_catalog(const std::optional<std::string>& source_path = std::nullopt);
Json load_model_catalog(bool refresh_if_missing = true);
std::vector<Json> list_downloadable_models(const std::optional<std::string>& kind = std::nullopt,
                                           const std::optional<std::string>& models_root = std::nullopt);

Json get_model_install_status(const std::string& model_id, const ModelQuery& query = {}, bool verify_paths = false);
std::string ensure_model_installed(const std::string& model_id, const InstallOptions& options = {});
std::string download_model(const std::string& model_id, const InstallOptions& options);

ResolvedInstalledModel prepare_asr_model(const PrepareAsrOptions& options = {});
ResolvedInstalledModel prepare_vad_model(const PrepareVadOptions& options = {});
std::string get_model_path(const std::string& model_id, const ModelQuery& query = {});
bool is_model_downloaded(const std::string& model_id, const ModelQuery& query = {});
std::filesystem::path get_vad_model_path(const std::optional<std::string>& models_root = std::nullopt);
bool is_vad_model_downloaded(const std::optional<std::string>& models_root = std::nullopt);
bool remove_model(const std::string& model_id, const ModelQuery& query = {});
Json list_engine_capabilities();
std::vector<voxmill::ModelManifest> list_catalog_models(const std::optional<std::string>& kind = std::nullopt);

}  // namespace sonara::weightkit
