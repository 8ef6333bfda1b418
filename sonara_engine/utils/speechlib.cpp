/*
 * Adapts the voxmill model store to a table of callables, so that callers depend on the table and
 * a different loader can supply another one. Each adapter turns a StoreQuery into the option
 * struct its voxmill call expects and converts returned paths to strings. SpeechLibrary keeps only
 * the loader: a request runs it, checks that the table is complete and hands the result out by
 * value. The under-way query stands apart from the table and goes straight to voxmill.
 */
#include "sonara_engine/utils/speechlib.h"

#include "common/errors.h"
#include "voxmill/factory.h"
#include "voxmill/models/installation.h"
#include "voxmill/models/weightindex.h"

namespace sonara::weightkit {

namespace {

constexpr const char* kLibraryMissing = "未安装 voxmill，请先确保依赖已正确安装。";

// An absent root stays absent instead of turning into an empty path, so voxmill can tell "not
// given" from a given root.
std::optional<std::filesystem::path> root_of(const StoreQuery& q) {
  if (!q.models_root) return std::nullopt;
  return std::filesystem::path(*q.models_root);
}

voxmill::InstallOptions install_options(const StoreQuery& q, bool force, const ProgressCallback& cb) {
  voxmill::InstallOptions o;
  o.distribution = q.distribution;
  o.engine = q.engine;
  o.provider = q.provider;
  o.models_root = root_of(q);
  o.force = force;
  o.progress_callback = cb;
  return o;
}

voxmill::ModelQuery model_query(const StoreQuery& q) {
  voxmill::ModelQuery m;
  m.distribution = q.distribution;
  m.engine = q.engine;
  m.provider = q.provider;
  m.models_root = root_of(q);
  return m;
}

}  // namespace

SpeechLibraryApi voxmill_store_api() {
  SpeechLibraryApi api;
  api.ensure_model = [](const std::string& model_id, const StoreQuery& q, const ProgressCallback& cb) {
    return voxmill::ensure_model(model_id, install_options(q, false, cb)).string();
  };
  api.install_model = [](const std::string& model_id, const StoreQuery& q, bool force, const ProgressCallback& cb) {
    return voxmill::install_model(model_id, install_options(q, force, cb)).string();
  };
  api.list_engines = [] { return voxmill::list_engines(); };
  api.load_model = [](const voxmill::LoadModelOptions& o) { return voxmill::load_model(o); };
  api.remove_model = [](const std::string& model_id, const StoreQuery& q) {
    return voxmill::remove_model(model_id, model_query(q));
  };
  // The lambda returns by value, so the dereference copies the manifest and the caller's copy does
  // not depend on voxmill's object.
  api.get_model_manifest = [](const std::string& model_id) { return *voxmill::get_model_manifest(model_id); };
  api.list_models = [](const std::optional<std::string>& kind) {
    voxmill::ListModelsOptions o;
    o.kind = kind;
    std::vector<voxmill::ModelManifest> out;
    for (const auto& m : voxmill::list_models(o)) out.push_back(*m);
    return out;
  };
  api.get_installed_model = [](const std::string& model_id, const StoreQuery& q) {
    voxmill::InstalledModel m = voxmill::get_installed_model(model_id, model_query(q));
    return StoreInstalledModel{std::move(m.manifest), std::move(m.distribution), m.install_dir.string(),
                               m.entry_path.string(), std::move(m.runtime_files)};
  };
  // Only distribution, engine and provider are passed on; q.models_root has no effect here, unlike
  // in the install and query adapters.
  api.resolve_distribution = [](const std::string& model_id, const StoreQuery& q) {
    voxmill::ResolveOptions o;
    o.distribution = q.distribution;
    o.engine = q.engine;
    o.provider = q.provider;
    return voxmill::resolve_distribution(model_id, o);
  };
  return api;
}

// The parameters follow the InstallUnderWay order, root first, while voxmill takes the root last.
// Model and distribution ids are both strings, so swapping them would still compile.
bool store_install_under_way(const std::string& models_root, const std::string& model_id,
                             const std::string& distribution) {
  return voxmill::install_under_way(model_id, distribution, std::filesystem::path(models_root));
}

// An empty loader selects the voxmill table.
SpeechLibrary::SpeechLibrary(Loader load) : load_(load ? std::move(load) : Loader(voxmill_store_api)) {}

// The loader runs again on every call; nothing is cached.
SpeechLibraryApi SpeechLibrary::require_runtime_api() const {
  try {
    SpeechLibraryApi api = load_();
    const std::pair<const char*, bool> present[] = {
        {"ensure_model", bool(api.ensure_model)},
        {"install_model", bool(api.install_model)},
        {"list_engines", bool(api.list_engines)},
        {"load_model", bool(api.load_model)},
        {"remove_model", bool(api.remove_model)},
        {"get_model_manifest", bool(api.get_model_manifest)},
        {"list_models", bool(api.list_models)},
        {"get_installed_model", bool(api.get_installed_model)},
        {"resolve_distribution", bool(api.resolve_distribution)},
    };
    for (const auto& [name, ok] : present) {
      // Caught just below: callers see the general message, and the function's name travels only
      // in the attached cause.
      if (!ok) throw MissingFacilityError(std::string("voxmill 缺少函数 ") + name);
    }
    return api;
  } catch (const MissingFacilityError&) {
    // A MissingFacilityError thrown by the loader itself is converted the same way; other
    // exception types pass through unchanged.
    throw RuntimeError(kLibraryMissing, std::current_exception());
  }
}

// The whole table is checked first, so a missing list_models, for example, makes this throw too.
std::function<voxmill::ModelManifest(const std::string&)> SpeechLibrary::require_manifest_api() const {
  return require_runtime_api().get_model_manifest;
}

}  // namespace sonara::weightkit
