// Choosing one distribution of a model.
//
//   voxmill::ResolveOptions opts;
//   opts.engine = "pywhispercpp";
//   auto r = voxmill::resolve_distribution(manifest, opts);
//   r.distribution.id;  // "pywhispercpp-ggml"
//
// (Option structs are filled member by member: GCC 12 warns on designated
// initializers that leave members out.)
//
// The look-up by model id through the catalog is
// voxmill::resolve_distribution(model_id, options) in "voxmill/models/weightindex.h".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/platform.h"
#include "voxmill/core/manifest.h"

namespace voxmill {

struct ResolvedDistribution {
  ModelManifest manifest;
  DistributionManifest distribution;
  std::optional<std::string> provider;  // normalised hint; none: automatic
  bool operator==(const ResolvedDistribution&) const = default;
};

struct ResolveOptions {
  std::optional<std::string> distribution;  // an explicit distribution id
  std::optional<std::string> engine;        // engine key filter, exact
  std::optional<std::string> provider;      // provider hint ("auto", "cpu", "cuda", ...)
  std::optional<std::filesystem::path> catalog_dir;  // none: the built-in catalog
  std::optional<sonara::Platform> platform;  // none: this build's platform
};

// "cpu", "CUDA " -> "cpu", "cuda"; none, "", "auto" -> none (automatic).
// Other words are returned trimmed and lower-cased.
std::optional<std::string> normalize_provider_hint(const std::optional<std::string>& hint);

// The rule:
//  - an explicit `distribution` is taken by id and must match `engine` when
//    one is given;
//  - otherwise the candidates are the distributions whose engine equals
//    `engine` (when given), whose supported platforms (when listed) hold the
//    platform word and whose supported providers (when listed) hold the
//    provider hint (when not automatic); the manifest's default distribution
//    wins among them, else the first in manifest order.
// `catalog_dir` is not used here. Nothing fits: sonara::ValueError
// "模型 `{model_id}` 没有符合条件的分发: distribution=…, engine=…, provider=…".
ResolvedDistribution resolve_distribution(const ModelManifest& manifest, const ResolveOptions& options = {});

}  // namespace voxmill
