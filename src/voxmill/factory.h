// The recognition engines' registry and capability table.
//
//   Json caps = voxmill::list_engines();
//   caps["sherpa-onnx"]["providers"];   // ["cpu"] on a machine with CPU only
//
// Engines are registered by an explicit call from the module that builds them
// (register_engine), never by static objects. The registry's keys and order
// are fixed; an engine whose class is not registered cannot be created.
//
// Thread-safe: the registrations are read and changed under a lock;
// list_engines builds a new map on every call and probes the runtimes again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonio.h"
#include "common/logcore.h"
#include "voxmill/core/base.h"
#include "voxmill/models/installation.h"

namespace voxmill {

// Vocabularies shared by the engines, the catalog and settings.
inline const std::vector<std::string> ENGINE_KEYS = {"faster-whisper", "pywhispercpp", "sherpa-onnx"};
inline const std::vector<std::string> LOADERS = {"whisper_cpp_file", "ctranslate2_dir", "sherpa_transducer",
                                                 "sherpa_whisper", "sherpa_sensevoice"};
inline const std::vector<std::string> MODEL_FORMATS = {"ct2_dir", "ggml_bin", "whisper_onnx", "nemo_transducer_onnx",
                                                       "sensevoice_onnx"};
inline const std::vector<std::string> MODEL_FAMILIES = {"whisper",    "parakeet", "sensevoice",
                                                        "paraformer", "moonshine", "canary"};
inline const std::vector<std::string> EXECUTION_PROVIDERS = {"cpu", "cuda", "vulkan", "metal", "coreml", "directml"};

// Builds an engine from its construction values (not yet loaded).
using EngineCreator = std::function<std::unique_ptr<ASREngine>(EngineConfig config)>;

struct EngineRegistration {
  std::string key;             // engine key
  std::string runtime_module;  // the recognition runtime it needs ("ctranslate2", "whisper_cpp", "sherpa_onnx")
  EngineCreator create;        // empty until the engine's module registers it
};

// What the registry asks of the machine. Both are called on the caller's
// thread, without the registry's lock held.
struct RuntimeProbe {
  // Whether a recognition runtime's shared library can be found (or is already
  // loaded); nothing is loaded to find out.
  std::function<bool(const std::string& module_name)> module_available;
  // ONNX Runtime's available execution providers ("CPUExecutionProvider", ...);
  // empty when ONNX Runtime cannot be found. Only ONNX Runtime is loaded.
  std::function<std::vector<std::string>()> onnxruntime_providers;
};

// The probes of this machine: library folders (LD_LIBRARY_PATH, the
// executable's folder, the bundled runtime folder of a development build, the
// system folders) and the ONNX Runtime found there.
RuntimeProbe system_runtime_probe();

// One registry per process in programs (default_engine_registry()); tests
// build their own with a scripted probe.
class EngineRegistry {
 public:
  // An empty member of `probe` falls back to the system probe's.
  explicit EngineRegistry(RuntimeProbe probe = system_runtime_probe());

  // The registrations in their fixed order: "faster-whisper", "pywhispercpp", "sherpa-onnx".
  std::vector<EngineRegistration> engines() const;
  // A key outside ENGINE_KEYS is a sonara::ValueError "未知引擎: {engine}".
  void register_engine(const std::string& key, EngineCreator create);
  // Marks a recognition runtime as built into this program (a statically
  // linked runtime has no library file to find).
  void register_builtin_runtime(const std::string& module_name);

  // Built in, or found by the probe.
  bool module_available(const std::string& module_name) const;
  std::vector<std::string> onnxruntime_providers() const;
  // {engine key: {available, families, formats, providers}} in registry order;
  // a new map, probed afresh, on every call.
  sonara::Json list_engines() const;
  // Constructs the engine registered under `engine` with `config` and runs its
  // load() once. Unknown key: sonara::ValueError "未知引擎: {engine}"; an extra
  // option in config.engine_kwargs that repeats a construction field, or a
  // runtime_files or defaults that is neither a map nor null:
  // sonara::TypeError, before anything is constructed; a key without a registered class: sonara::MissingFacilityError.
  std::unique_ptr<ASREngine> create_engine(const std::string& engine, EngineConfig config) const;

 private:
  RuntimeProbe probe_;
  mutable std::mutex mu_;
  std::vector<EngineRegistration> engines_;    // guarded by mu_
  std::vector<std::string> builtin_runtimes_;  // guarded by mu_
};

// The process's registry over the system probe, built at first use. The
// functions below are its facade.
EngineRegistry& default_engine_registry();

std::vector<EngineRegistration> ENGINE_REGISTRY();
// Called once by each engine's module.
void register_engine(const std::string& key, EngineCreator create);
void register_builtin_runtime(const std::string& module_name);
bool _module_available(const std::string& module_name);
std::vector<std::string> _get_onnxruntime_providers();
sonara::Json list_engines();
std::unique_ptr<ASREngine> _create_engine(const std::string& engine, EngineConfig config);

// Registers the built-in engine classes and the runtimes linked into this
// program; default_engine_registry() does it when it is built.
void register_builtin_engines(EngineRegistry& registry);

// ---- Model loading ----

// What load_model is asked for. Exactly one of model_id and model_path
// (an empty text counts as given).
struct LoadModelOptions {
  std::optional<std::string> model_id;    // catalog road
  std::optional<std::string> model_path;  // a model file or directory, or a managed install directory
  std::optional<std::string> engine;      // catalog road: a filter; bare path: the engine (inferred when empty)
  std::optional<std::string> distribution;  // catalog road only
  std::optional<std::string> provider;      // none: automatic
  bool auto_install = false;                // catalog road: install a missing distribution first
  std::optional<std::string> models_root;   // none: the store's default
  // Extra engine options, handed to the engine ("n_threads", "num_threads",
  // "debug", ...). On the bare-path road of "sherpa-onnx", "loader" is taken
  // out to choose the layout; anywhere else a construction field or one of
  // the options above is a sonara::TypeError.
  Json engine_options = Json::object();
};

// The store services the loader uses.
class ModelStoreAccess {
 public:
  virtual ~ModelStoreAccess() = default;
  virtual ModelManifest model_manifest(const std::string& model_id) = 0;
  virtual ResolvedDistribution resolve(const std::string& model_id, const ResolveOptions& options) = 0;
  virtual void ensure(const std::string& model_id, const ModelQuery& query) = 0;
  virtual InstalledModel installed(const std::string& model_id, const ModelQuery& query) = 0;
  virtual InstalledModel load_installed(const std::filesystem::path& install_dir) = 0;
  virtual std::filesystem::path models_root(const std::optional<std::string>& models_root) = 0;
};

// The library's own store functions.
ModelStoreAccess& default_model_store_access();

using CreateEngineFn = std::function<std::unique_ptr<ASREngine>(const std::string& engine, EngineConfig config)>;

class ModelLoader {
 public:
  // `create_engine` constructs and loads (the registry's _create_engine);
  // `log` receives the one provider warning ("voxmill.factory").
  ModelLoader(ModelStoreAccess& store, CreateEngineFn create_engine, sonara::Logger& log);

  // A constructed and loaded engine, or an error and no engine (see the
  // messages in factory.cpp). Nothing is cached between calls.
  std::unique_ptr<ASREngine> load_model(const LoadModelOptions& options) const;

  std::string _resolve_models_root_for_install_dir(const std::filesystem::path& install_dir,
                                                   const std::optional<std::string>& model_id,
                                                   const std::optional<std::string>& models_root) const;
  std::optional<std::string> _provider_hint_for_direct_engine(const std::string& engine,
                                                              const std::optional<std::string>& provider) const;

 private:
  ModelStoreAccess& store_;
  CreateEngineFn create_engine_;
  sonara::Logger& log_;
};

// The factory's logger channel, "voxmill.factory".
sonara::Logger& factory_logger();

// Facade: a loader over the library's store and registry.
std::unique_ptr<ASREngine> load_model(const LoadModelOptions& options);

// "pywhispercpp" for a regular file named "*.bin" (any case); for a
// directory without "voxmill_model.json": "faster-whisper" when it holds
// "model.bin" or "config.json" and no "*.onnx", "sherpa-onnx" when it holds
// any "*.onnx"; none otherwise.
std::optional<std::string> _infer_engine_from_path(const std::filesystem::path& model_path);

struct SherpaRuntime {
  std::string loader;
  Json runtime_files = Json::object();  // role -> path text, in layout order
  std::string family;
  bool operator==(const SherpaRuntime&) const = default;
};

// A loader among the three sherpa layouts is taken as given; otherwise the
// transducer then the Whisper file sets are looked for. A lone model.onnx +
// tokens.txt, or nothing that fits: sonara::ValueError.
SherpaRuntime _infer_sherpa_runtime(const std::filesystem::path& model_path, const std::optional<std::string>& loader);

}  // namespace voxmill
