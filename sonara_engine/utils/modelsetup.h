// Installing models with progress, and the questions asked of installed
// models: the install status record, installing (mirroring every event of the
// store into the state file before passing it on), prepared models, paths,
// removal and the library's listings. Part of model management (weightkit.h
// is its face).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonio.h"
#include "sonara_engine/utils/weightkit.h"

namespace sonara::weightkit {

Json get_model_install_status(ModelContext& ctx, const std::string& model_id, const ModelQuery& query,
                              bool verify_paths);
// The callback the store gets: records each event in the state file (reading
// the catalog at most once per event), then calls `progress_callback`.
ProgressCallback _build_progress_wrapper(ModelContext& ctx, const ResolvedModel& resolved,
                                         ProgressCallback progress_callback);
std::string ensure_model_installed(ModelContext& ctx, const std::string& model_id, const InstallOptions& options);
std::string download_model(ModelContext& ctx, const std::string& model_id, const InstallOptions& options);

ResolvedInstalledModel prepare_asr_model(ModelContext& ctx, const PrepareAsrOptions& options);
ResolvedInstalledModel prepare_vad_model(ModelContext& ctx, const PrepareVadOptions& options);
std::string get_model_path(ModelContext& ctx, const std::string& model_id, const ModelQuery& query);
bool is_model_downloaded(ModelContext& ctx, const std::string& model_id, const ModelQuery& query);
std::filesystem::path get_vad_model_path(ModelContext& ctx, const std::optional<std::string>& models_root);
bool is_vad_model_downloaded(ModelContext& ctx, const std::optional<std::string>& models_root);
bool remove_model(ModelContext& ctx, const std::string& model_id, const ModelQuery& query);
Json list_engine_capabilities(ModelContext& ctx);
std::vector<voxmill::ModelManifest> list_catalog_models(ModelContext& ctx, const std::optional<std::string>& kind);

}  // namespace sonara::weightkit
