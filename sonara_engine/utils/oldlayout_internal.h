// The steps of the legacy layout migration, for its tests.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sonara::weightkit {

struct ModelContext;

// Builds <root>/<model>/<distribution> from the legacy files (relative place,
// legacy path) in a staging folder and renames it in; returns the entry path.
// An existing distribution folder is left alone.
std::filesystem::path _materialize_legacy_distribution(
    ModelContext& ctx, const std::string& model_id, const std::string& distribution,
    const std::vector<std::pair<std::string, std::filesystem::path>>& source_files,
    const std::filesystem::path& models_root);
// Marks a migrated distribution installed in the state file when the store
// reads it and the state file does not know it yet; a failure is logged.
void _record_migrated_distribution(ModelContext& ctx, const std::string& model_id, const std::string& distribution,
                                   const std::string& kind, const std::filesystem::path& models_root);
// "install_state.json" of a migrated distribution, with "source" saying so.
void _write_install_state(ModelContext& ctx, const std::filesystem::path& install_dir, const std::string& model_id,
                          const std::string& distribution);

}  // namespace sonara::weightkit
