// Download progress and install marks: every change of a model state entry's
// status and download record, the download summary, and the check that a
// recorded installation is still on disk. Part of model management
// (weightkit.h is its face).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/jsonio.h"
#include "sonara_engine/utils/weightkit.h"

namespace sonara::weightkit {

// The artifact size the user catalog gives for the distribution; 0 when the
// catalog has none or no such distribution. Reads the catalog.
int64_t _catalog_target_size(ModelContext& ctx, const std::string& model_id,
                             const std::optional<std::string>& distribution = std::nullopt,
                             const std::optional<std::string>& engine = std::nullopt);
// The same for a resolved choice.
int64_t _catalog_size_of(ModelContext& ctx, const ResolvedModel& resolved);

// `updates` is an object of named updates: "status", "detail", "percent",
// "downloading", "last_error", "installed", "install_dir", "entry_path",
// "installed_at", "verified_at". A key with null counts as given (except
// "status"); other keys are ignored. `catalog_size`: the distribution's
// catalog size when the caller has just read it (else it is read here).
void _set_download_state(ModelContext& ctx, const std::string& models_root, const std::string& model_id,
                         const std::string& distribution, const Json& updates,
                         std::optional<int64_t> catalog_size = std::nullopt);
// {downloading, percent, status, last_error, detail}.
Json _get_download_state(ModelContext& ctx, const std::string& models_root, const std::string& model_id,
                         const std::string& distribution);

void _mark_model_not_installed(ModelContext& ctx, const ResolvedModel& resolved, bool keep_last_error = false);
void _mark_model_installed(ModelContext& ctx, const ResolvedModel& resolved, const std::string& entry_path,
                           const std::string& install_dir,
                           const std::optional<std::string>& installed_at = std::nullopt,
                           const std::optional<std::string>& verified_at = std::nullopt);
// Records a failure: "error" / "failed", not installed, the paths kept.
void _mark_model_error(ModelContext& ctx, const ResolvedModel& resolved, const std::string& code,
                       const std::string& message, const std::optional<std::string>& detail = std::nullopt);
// Records a failed install, unless the store holds the distribution installed
// in place (another install completed it, or a failed reinstall kept the old
// copy): then the entry is marked installed instead. A refusal to install is
// no failed install: it is recorded with _mark_model_error.
void _mark_install_failed(ModelContext& ctx, const ResolvedModel& resolved, const std::string& code,
                          const std::string& message, const std::optional<std::string>& detail = std::nullopt);

// The install folder of an entry path: as many parents up as the relative
// entry path has components.
std::string _resolve_install_dir_from_entry_path(const std::string& entry_path,
                                                 const std::string& runtime_entry_relpath);
// The recorded installation when it is still on disk and the store reads it
// (marked again as installed); else the entry is marked not installed.
std::optional<ResolvedInstalledModel> _verify_installed_state(ModelContext& ctx, const ResolvedModel& resolved);
// The store's record of the installed distribution of the choice.
ResolvedInstalledModel _to_resolved_installed_model(ModelContext& ctx, const ResolvedModel& resolved);

// The store's query for a resolved choice.
StoreQuery _store_query_of(const ResolvedModel& resolved, bool with_engine = true);
// Value and JSON-decode errors: what a broken installation fails with.
bool _is_value_like(const Error& e);

}  // namespace sonara::weightkit
