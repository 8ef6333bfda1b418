// What model management asks of the speech library, as a table of plain
// calls, and the on-demand access to it.
//
//   SpeechLibrary library;                         // the model store and engine registry
//   SpeechLibraryApi api = library.require_runtime_api();
//   api.ensure_model("silero-vad-v4", {.distribution = "silero-onnx", .models_root = root}, cb);
//
// The table is asked for anew by every operation that needs it, so a library
// that cannot be loaded fails only those operations, each time they run.
// Tests give a loader of their own: one that returns a scripted table, or one
// that throws MissingFacilityError to stand for a missing library.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonio.h"
#include "voxmill/core/base.h"
#include "voxmill/core/manifest.h"
#include "voxmill/core/progress.h"
#include "voxmill/core/resolver.h"
#include "voxmill/factory.h"

namespace sonara::weightkit {

// (status word, payload): the store's events passed on unchanged, plus "error".
using ProgressCallback = voxmill::ProgressCallback;
using ProgressPayload = voxmill::ProgressPayload;

// Which distribution of a model, and under which models root. Absent fields
// are "none".
struct ModelQuery {
  std::optional<std::string> distribution = std::nullopt;
  std::optional<std::string> engine = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> models_root = std::nullopt;
};
// The store takes the same four choices a query does.
using StoreQuery = ModelQuery;

struct StoreInstalledModel {
  voxmill::ModelManifest manifest;
  voxmill::DistributionManifest distribution;
  std::string install_dir;
  std::string entry_path;
  Json runtime_files = Json::object();  // role -> path text
};

// The nine functions, in the library's order. A loader that leaves one of
// them empty stands for a library without it.
struct SpeechLibraryApi {
  std::function<std::string(const std::string& model_id, const StoreQuery&, const ProgressCallback&)> ensure_model;
  // `force` stays false unless the caller asked for a forced reinstall.
  std::function<std::string(const std::string& model_id, const StoreQuery&, bool force, const ProgressCallback&)>
      install_model;
  std::function<Json()> list_engines;
  // The engine factory: creates and loads a recognition engine. Model
  // management takes it into the table and calls it nowhere.
  std::function<std::unique_ptr<voxmill::ASREngine>(const voxmill::LoadModelOptions&)> load_model;
  std::function<bool(const std::string& model_id, const StoreQuery&)> remove_model;
  std::function<voxmill::ModelManifest(const std::string& model_id)> get_model_manifest;
  std::function<std::vector<voxmill::ModelManifest>(const std::optional<std::string>& kind)> list_models;
  std::function<StoreInstalledModel(const std::string& model_id, const StoreQuery&)> get_installed_model;
  std::function<voxmill::ResolvedDistribution(const std::string& model_id, const StoreQuery&)> resolve_distribution;
};

// The real table over the model store and the engine registry.
SpeechLibraryApi voxmill_store_api();

// Whether the store's install of the distribution in the models root is under
// way, in this process or another (its install lock is held): a look at the
// store's lock file that needs no table and never waits.
bool store_install_under_way(const std::string& models_root, const std::string& model_id,
                             const std::string& distribution);

class SpeechLibrary {
 public:
  // Returns the table, or throws MissingFacilityError when the library cannot
  // be loaded. Called from any thread.
  using Loader = std::function<SpeechLibraryApi()>;

  // `load` empty: voxmill_store_api.
  explicit SpeechLibrary(Loader load = {});

  // The library's nine functions; a missing library, or a table without one
  // of them, is the RuntimeError "未安装 voxmill，请先确保依赖已正确安装。"
  // with the load failure as cause.
  SpeechLibraryApi require_runtime_api() const;
  // The manifest lookup alone, with the same failure.
  std::function<voxmill::ModelManifest(const std::string&)> require_manifest_api() const;

 private:
  Loader load_;
};

}  // namespace sonara::weightkit
