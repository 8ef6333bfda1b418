/*
 * Offers model management in two forms: an object that owns one ModelContext, and free functions
 * that work on one process-wide object. A free function calls the method of the same name on
 * default_model_management(), and the method passes its context to a namespace function or asks
 * the context's locations. These forwarding layers keep no results and catch no errors, so
 * failures reach the caller as thrown. The two record types also get their JSON form here, from
 * one shared template.
 */
#include "sonara_engine/utils/weightkit.h"

#include "sonara_engine/utils/catalogcopy.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_engine/utils/modelpick.h"
#include "sonara_engine/utils/modelsetup.h"
#include "sonara_engine/utils/modelstate_internal.h"
#include "sonara_engine/utils/oldlayout.h"
#include "sonara_engine/utils/weightkit_internal.h"

namespace sonara::weightkit {

namespace fs = std::filesystem;

// Resolved at the first call and kept for the rest of the process, so a later change of what
// get_file would return is not noticed. The static is initialized once even when threads race for
// it; if resolving throws, the next call tries again.
fs::path DEFAULT_CATALOG_SOURCE() {
  static const fs::path source = _absolute_resolved(get_file(CATALOG_FILENAME));
  return source;
}

namespace {

// The nine fields both records open with, in their order.
template <typename Record>
Json choice_json(const Record& r) {
  // Works on any type with these nine members, so the two records need no common base. A field
  // added here appears in the JSON of both.
  Json j = Json::object();
  j["model_id"] = r.model_id;
  j["kind"] = r.kind;
  j["family"] = r.family;
  j["engine"] = r.engine;
  j["distribution"] = r.distribution;
  j["provider"] = r.provider;
  j["models_root"] = r.models_root;
  j["display_name"] = r.display_name;
  j["description"] = r.description;
  return j;
}

}  // namespace

Json ResolvedModel::to_json() const { return choice_json(*this); }

// Extends the JSON of a resolved choice, so a reader of that form can read this one too. Runtime
// files and defaults go in as nested JSON, not as text.
Json ResolvedInstalledModel::to_json() const {
  Json j = choice_json(*this);
  j["install_dir"] = install_dir;
  j["entry_path"] = entry_path;
  j["loader"] = loader;
  j["runtime_files"] = runtime_files;
  j["defaults"] = defaults;
  return j;
}

// ---- the object -------------------------------------------------------------

ModelManagement::ModelManagement(ModelManagementSeams seams)
    : ctx_(std::make_unique<ModelContext>(seams.clock ? *seams.clock : system_clock(), std::move(seams.speech_library),
                                          seams.catalog_source ? *seams.catalog_source : DEFAULT_CATALOG_SOURCE(),
                                          std::move(seams.data_dir))) {}

// Defaulted here because ModelContext is a complete type in this source. The unique_ptr built by
// the constructor needs the full type to delete it; in a header with only a forward declaration
// this would not compile.
ModelManagement::~ModelManagement() = default;

// The three paths are asked of the context's locations at every call, with no copy kept in this
// object.
std::string ModelManagement::get_model_dir() { return ctx_->locations.model_dir(); }
std::string ModelManagement::get_model_catalog_path() { return ctx_->locations.catalog_path(); }
std::string ModelManagement::get_model_state_path() { return ctx_->locations.state_path(); }
// Passes the caller's choice about the environment override through, unlike
// get_effective_models_root, which leaves it to the default of the locations object.
fs::path ModelManagement::resolve_models_root(const std::optional<std::string>& models_root,
                                              bool allow_env_override) {
  return ctx_->locations.resolve_models_root(models_root, allow_env_override);
}
// Uses the same resolver as resolve_models_root and returns the path as text.
std::string ModelManagement::get_effective_models_root(const std::optional<std::string>& models_root) {
  return ctx_->locations.resolve_models_root(models_root).string();
}

// The weightkit:: qualifier is needed here and in the methods below. Inside a member function the
// unqualified name finds the member first and hides the namespace function, so the call with a
// context would not compile.
ResolvedModel ModelManagement::resolve_asr_model(const AsrChoice& choice) {
  return weightkit::resolve_asr_model(*ctx_, choice);
}
ResolvedModel ModelManagement::get_default_model(const std::optional<std::string>& models_root) {
  return weightkit::get_default_model(*ctx_, models_root);
}
ResolvedModel ModelManagement::resolve_legacy_model(const std::string& model_size,
                                                    const std::optional<std::string>& provider,
                                                    const std::optional<std::string>& models_root) {
  return weightkit::resolve_legacy_model(*ctx_, model_size, provider, models_root);
}
// The given config is const and the result is a separate value, so a caller that wants the
// upgraded form must store what is returned.
Json ModelManagement::upgrade_legacy_task_config(const Json& config) {
  return weightkit::upgrade_legacy_task_config(*ctx_, config);
}
Json ModelManagement::task_config_for_display(const Json& config) {
  return weightkit::task_config_for_display(*ctx_, config);
}

Json ModelManagement::migrate_legacy_model_layout(const std::optional<std::string>& models_root) {
  return weightkit::migrate_legacy_model_layout(*ctx_, models_root);
}

std::string ModelManagement::refresh_model_catalog(const std::optional<std::string>& source_path) {
  return weightkit::refresh_model_catalog(*ctx_, source_path);
}
// Returns the catalog by value: editing the result changes only the caller's copy.
Json ModelManagement::load_model_catalog(bool refresh_if_missing) {
  return weightkit::load_model_catalog(*ctx_, refresh_if_missing);
}
std::vector<Json> ModelManagement::list_downloadable_models(const std::optional<std::string>& kind,
                                                            const std::optional<std::string>& models_root) {
  return weightkit::list_downloadable_models(*ctx_, kind, models_root);
}

Json ModelManagement::get_model_install_status(const std::string& model_id, const ModelQuery& query,
                                               bool verify_paths) {
  return weightkit::get_model_install_status(*ctx_, model_id, query, verify_paths);
}
// Runs in the calling thread as far as this layer goes; it starts no thread and takes no lock of
// its own.
std::string ModelManagement::ensure_model_installed(const std::string& model_id, const InstallOptions& options) {
  return weightkit::ensure_model_installed(*ctx_, model_id, options);
}
std::string ModelManagement::download_model(const std::string& model_id, const InstallOptions& options) {
  return weightkit::download_model(*ctx_, model_id, options);
}

ResolvedInstalledModel ModelManagement::prepare_asr_model(const PrepareAsrOptions& options) {
  return weightkit::prepare_asr_model(*ctx_, options);
}
ResolvedInstalledModel ModelManagement::prepare_vad_model(const PrepareVadOptions& options) {
  return weightkit::prepare_vad_model(*ctx_, options);
}
// Returns the path as text, whereas get_vad_model_path gives a filesystem path.
std::string ModelManagement::get_model_path(const std::string& model_id, const ModelQuery& query) {
  return weightkit::get_model_path(*ctx_, model_id, query);
}
bool ModelManagement::is_model_downloaded(const std::string& model_id, const ModelQuery& query) {
  return weightkit::is_model_downloaded(*ctx_, model_id, query);
}
fs::path ModelManagement::get_vad_model_path(const std::optional<std::string>& models_root) {
  return weightkit::get_vad_model_path(*ctx_, models_root);
}
bool ModelManagement::is_vad_model_downloaded(const std::optional<std::string>& models_root) {
  return weightkit::is_vad_model_downloaded(*ctx_, models_root);
}
bool ModelManagement::remove_model(const std::string& model_id, const ModelQuery& query) {
  return weightkit::remove_model(*ctx_, model_id, query);
}
Json ModelManagement::list_engine_capabilities() { return weightkit::list_engine_capabilities(*ctx_); }
std::vector<voxmill::ModelManifest> ModelManagement::list_catalog_models(const std::optional<std::string>& kind) {
  return weightkit::list_catalog_models(*ctx_, kind);
}

// Built by the first facade call that needs it, with default seams: the system clock and
// DEFAULT_CATALOG_SOURCE. Initialization happens once even when several threads arrive together. A
// ModelManagement made elsewhere has its own context, so what is injected there does not affect
// this one.
ModelManagement& default_model_management() {
  // Never destroyed, so a thread still installing while the program exits
  // finds it intact.
  static ModelManagement* instance = new ModelManagement();
  return *instance;
}

// ---- the facade ---------------------------------------------------------------

std::string get_model_dir() { return default_model_management().get_model_dir(); }
std::string get_model_catalog_path() { return default_model_management().get_model_catalog_path(); }
std::string get_model_state_path() { return default_model_management().get_model_state_path(); }
// Both arguments are passed on explicitly, so a default declared on the method has no effect for
// callers of this function. The same holds for the other flags forwarded below.
fs::path resolve_models_root(const std::optional<std::string>& models_root, bool allow_env_override) {
  return default_model_management().resolve_models_root(models_root, allow_env_override);
}
std::string get_effective_models_root(const std::optional<std::string>& models_root) {
  return default_model_management().get_effective_models_root(models_root);
}

// Shares its name with the overload that takes a ModelContext first. Code that already holds a
// context must call that one: this overload would resolve against the process-wide object and
// ignore the context at hand.
ResolvedModel resolve_asr_model(const AsrChoice& choice) { return default_model_management().resolve_asr_model(choice); }
ResolvedModel get_default_model(const std::optional<std::string>& models_root) {
  return default_model_management().get_default_model(models_root);
}
ResolvedModel resolve_legacy_model(const std::string& model_size, const std::optional<std::string>& provider,
                                   const std::optional<std::string>& models_root) {
  return default_model_management().resolve_legacy_model(model_size, provider, models_root);
}
Json upgrade_legacy_task_config(const Json& config) {
  return default_model_management().upgrade_legacy_task_config(config);
}
Json task_config_for_display(const Json& config) { return default_model_management().task_config_for_display(config); }

Json migrate_legacy_model_layout(const std::optional<std::string>& models_root) {
  return default_model_management().migrate_legacy_model_layout(models_root);
}

// Works with the catalog location of the process-wide object, not with that of a separately built
// ModelManagement.
std::string refresh_model_catalog(const std::optional<std::string>& source_path) {
  return default_model_management().refresh_model_catalog(source_path);
}
Json load_model_catalog(bool refresh_if_missing) {
  return default_model_management().load_model_catalog(refresh_if_missing);
}
std::vector<Json> list_downloadable_models(const std::optional<std::string>& kind,
                                           const std::optional<std::string>& models_root) {
  return default_model_management().list_downloadable_models(kind, models_root);
}

Json get_model_install_status(const std::string& model_id, const ModelQuery& query, bool verify_paths) {
  return default_model_management().get_model_install_status(model_id, query, verify_paths);
}
// Install failures pass through as exceptions; there is no error value in the returned text to
// check for.
std::string ensure_model_installed(const std::string& model_id, const InstallOptions& options) {
  return default_model_management().ensure_model_installed(model_id, options);
}
std::string download_model(const std::string& model_id, const InstallOptions& options) {
  return default_model_management().download_model(model_id, options);
}

ResolvedInstalledModel prepare_asr_model(const PrepareAsrOptions& options) {
  return default_model_management().prepare_asr_model(options);
}
ResolvedInstalledModel prepare_vad_model(const PrepareVadOptions& options) {
  return default_model_management().prepare_vad_model(options);
}
std::string get_model_path(const std::string& model_id, const ModelQuery& query) {
  return default_model_management().get_model_path(model_id, query);
}
bool is_model_downloaded(const std::string& model_id, const ModelQuery& query) {
  return default_model_management().is_model_downloaded(model_id, query);
}
fs::path get_vad_model_path(const std::optional<std::string>& models_root) {
  return default_model_management().get_vad_model_path(models_root);
}
bool is_vad_model_downloaded(const std::optional<std::string>& models_root) {
  return default_model_management().is_vad_model_downloaded(models_root);
}
// An absent models root in the query is passed on as absent; this layer fills in no default before
// the removal.
bool remove_model(const std::string& model_id, const ModelQuery& query) {
  return default_model_management().remove_model(model_id, query);
}
Json list_engine_capabilities() { return default_model_management().list_engine_capabilities(); }
// The manifests come back in a vector of the caller's own, so changing or sorting it does not
// touch the shared object.
std::vector<voxmill::ModelManifest> list_catalog_models(const std::optional<std::string>& kind) {
  return default_model_management().list_catalog_models(kind);
}

}  // namespace sonara::weightkit
