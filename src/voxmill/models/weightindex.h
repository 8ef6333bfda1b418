// The catalog of model manifests: a folder of JSON files, one ModelManifest
// each. The built-in catalog ships as the folder "catalog" beside the
// executable (installed build) or in the source tree (development build) and
// is read once per process.
//
//   auto m = voxmill::get_model_manifest("whisper-small");   // built-in, cached
//   voxmill::ListModelsOptions only_asr;
//   only_asr.kind = "asr";
//   auto asr = voxmill::list_models(only_asr);
//   auto r = voxmill::resolve_distribution("whisper-small");  // the default distribution
//
// Thread-safe. Manifests handed out are shared and immutable.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "voxmill/core/manifest.h"
#include "voxmill/core/resolver.h"

namespace voxmill {

using ManifestPtr = std::shared_ptr<const ModelManifest>;

// Model id -> manifest, in the order the ids were first met while loading.
struct ManifestMap {
  std::vector<std::pair<std::string, ManifestPtr>> entries;
  ManifestPtr find(const std::string& model_id) const;  // null when absent
  size_t size() const { return entries.size(); }
};

// `catalog_dir` unchanged when given, else the built-in catalog folder.
std::filesystem::path get_catalog_dir(const std::optional<std::filesystem::path>& catalog_dir = std::nullopt);

// Reads every regular file "*.json" directly in the folder, in code-point
// order of the names; a later file with a model id already read replaces it
// in place. A missing folder gives an empty map; one bad file fails the load.
ManifestMap load_manifests(const std::optional<std::filesystem::path>& catalog_dir = std::nullopt);

// The built-in map, read on first use and kept until cleared.
std::shared_ptr<const ManifestMap> _load_builtin_manifests();
void clear_builtin_manifest_cache();

struct ListModelsOptions {
  std::optional<std::string> kind;                   // exact filter
  std::optional<std::filesystem::path> catalog_dir;  // none: the cached built-in catalog
};

// A new list sorted by model id.
std::vector<ManifestPtr> list_models(const ListModelsOptions& options = {});

// sonara::KeyError "未找到模型 `{model_id}`。" when absent.
ManifestPtr get_model_manifest(const std::string& model_id,
                               const std::optional<std::filesystem::path>& catalog_dir = std::nullopt);

// The catalog look-up (options.catalog_dir) followed by the rule of
// voxmill/core/resolver.h.
ResolvedDistribution resolve_distribution(const std::string& model_id, const ResolveOptions& options = {});

}  // namespace voxmill
