// The real speech-library table of weightkit: the model store's functions and
// the engine registry, adapted to plain calls.
#include "common/errors.h"
#include "sonara_engine/utils/weightkit.h"
#include "voxmill/factory.h"
#include "voxmill/models/installation.h"
#include "voxmill/models/weightindex.h"

namespace sonara::weightkit {

namespace {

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
  api.remove_model = [](const std::string& model_id, const StoreQuery& q) {
    return voxmill::remove_model(model_id, model_query(q));
  };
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
  api.resolve_distribution = [](const std::string& model_id, const StoreQuery& q) {
    voxmill::ResolveOptions o;
    o.distribution = q.distribution;
    o.engine = q.engine;
    o.provider = q.provider;
    return voxmill::resolve_distribution(model_id, o);
  };
  return api;
}

}  // namespace sonara::weightkit
