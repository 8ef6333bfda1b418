/*
 * Turns a folder of JSON manifests into an ordered id-to-manifest map and answers look-ups on it.
 * Listing and look-up both get their map from source_map: a given folder is read afresh on every
 * call, while no folder leads to one process-wide map that is loaded on first use. The mutex
 * guards just the pointer to that map, never the reading of files. Resolving a distribution is a
 * look-up followed by the resolver's overload for a manifest.
 */
#include "voxmill/models/weightindex.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "common/errors.h"
#include "common/purepath.h"
#include "common/userdirs.h"

#ifndef VOXMILL_CATALOG_SOURCE_DIR
// A relative fallback, looked up against the working directory unless the build defines another
// path.
#define VOXMILL_CATALOG_SOURCE_DIR "catalog"
#endif

namespace voxmill {

namespace fs = std::filesystem;

namespace {

std::mutex g_cache_mu;
std::shared_ptr<const ManifestMap> g_cache;  // guarded by g_cache_mu

bool ends_with_json(const std::string& name) {
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

std::shared_ptr<const ManifestMap> source_map(const std::optional<fs::path>& catalog_dir) {
  if (catalog_dir) return std::make_shared<const ManifestMap>(load_manifests(catalog_dir));
  return _load_builtin_manifests();
}

}  // namespace

ManifestPtr ManifestMap::find(const std::string& model_id) const {
  for (const auto& [id, m] : entries) {
    if (id == model_id) return m;
  }
  return nullptr;
}

fs::path get_catalog_dir(const std::optional<fs::path>& catalog_dir) {
  if (catalog_dir) return *catalog_dir;
  if (sonara::is_packaged()) {
    // An empty executable path falls through to the source folder below.
    std::string exe = sonara::executable_path();
    if (!exe.empty()) return fs::path(sonara::pp_parent(exe)) / "catalog";
  }
  return fs::path(VOXMILL_CATALOG_SOURCE_DIR);
}

ManifestMap load_manifests(const std::optional<fs::path>& catalog_dir) {
  const fs::path dir = get_catalog_dir(catalog_dir);
  ManifestMap map;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return map;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, which is the loop's stop condition: an entry whose status can't be read
    // is skipped and the scan goes on.
    std::error_code sec;
    // Only regular files: a folder or a link named *.json is not a manifest.
    if (!fs::is_regular_file(it->symlink_status(sec))) continue;
    if (!ends_with_json(it->path().filename().string())) continue;
    files.push_back(it->path());
  }
  if (ec) throw sonara::FileSystemError("无法读取模型目录: " + dir.string() + " (" + ec.message() + ")");
  // Directory order is unspecified, and order decides which duplicate wins: if a.json and b.json
  // both hold id x, b's manifest ends up in a's position.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& f : files) {
    auto m = std::make_shared<const ModelManifest>(ModelManifest::from_path(f));
    bool replaced = false;
    for (auto& [id, held] : map.entries) {
      if (id == m->model_id) {
        held = m;
        replaced = true;
      }
    }
    // Keeps ids unique, so find can stop at its first match.
    if (!replaced) map.entries.emplace_back(m->model_id, m);
  }
  return map;
}

std::shared_ptr<const ManifestMap> _load_builtin_manifests() {
  {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    if (g_cache) return g_cache;
  }
  // Read outside the lock; a failed load leaves the cache empty.
  auto loaded = std::make_shared<const ManifestMap>(load_manifests(std::nullopt));
  std::lock_guard<std::mutex> lock(g_cache_mu);
  // Two threads may both have loaded; the first to store wins and both return that same map.
  if (!g_cache) g_cache = loaded;
  return g_cache;
}

void clear_builtin_manifest_cache() {
  std::lock_guard<std::mutex> lock(g_cache_mu);
  // Maps already handed out stay alive through their own shared_ptr.
  g_cache.reset();
}

std::vector<ManifestPtr> list_models(const ListModelsOptions& options) {
  auto map = source_map(options.catalog_dir);
  std::vector<ManifestPtr> out;
  for (const auto& [id, m] : map->entries) {
    if (!options.kind || m->kind == *options.kind) out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(), [](const ManifestPtr& a, const ManifestPtr& b) { return a->model_id < b->model_id; });
  return out;
}

ManifestPtr get_model_manifest(const std::string& model_id, const std::optional<fs::path>& catalog_dir) {
  auto map = source_map(catalog_dir);
  // The manifest shares ownership, so it outlives a map built just for this call.
  if (auto m = map->find(model_id)) return m;
  throw sonara::KeyError("未找到模型 `" + model_id + "`。", std::make_exception_ptr(std::out_of_range(model_id)));
}

ResolvedDistribution resolve_distribution(const std::string& model_id, const ResolveOptions& options) {
  ManifestPtr manifest = get_model_manifest(model_id, options.catalog_dir);
  return resolve_distribution(*manifest, options);
}

}  // namespace voxmill
