// The recognition engines' registry and capability table.
//
//   Json caps = voxmill::list_engines();
//   caps["sherpa-onnx"]["providers"];   // ["cpu"] on a machine with CPU only
//
// Engines are registered by an explicit call from the module that builds them
// (register_engine), never by static objects. The registry's keys and order
// are fixed; an engine whose class is not registered cannot be created.
//
// Thread-safe: the registry is read under a lock; list_engines builds a new
// map on every call and probes the runtimes again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonio.h"
#include "voxmill/core/base.h"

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

// The registry in its fixed order: "faster-whisper", "pywhispercpp", "sherpa-onnx".
std::vector<EngineRegistration> ENGINE_REGISTRY();

// Called once by each engine's module; a key outside ENGINE_KEYS is a
// sonara::ValueError "未知引擎: {engine}".
void register_engine(const std::string& key, EngineCreator create);

// Marks a recognition runtime as built into this program (a statically linked
// runtime has no library file to find).
void register_builtin_runtime(const std::string& module_name);

// Whether the runtime can be found: built in, already loaded in the process,
// or its shared library present in a library folder. Nothing is loaded.
bool _module_available(const std::string& module_name);

// ONNX Runtime's available execution providers ("CPUExecutionProvider", ...);
// empty when ONNX Runtime cannot be found. Only ONNX Runtime is loaded.
std::vector<std::string> _get_onnxruntime_providers();

// {engine key: {available, families, formats, providers}} in registry order.
sonara::Json list_engines();

// Constructs the engine registered under `engine` with `config` and runs its
// load() once. Unknown key: sonara::ValueError "未知引擎: {engine}"; an extra
// option in config.engine_kwargs that repeats a construction field:
// sonara::TypeError; a key without a registered class: sonara::MissingFacilityError.
std::unique_ptr<ASREngine> _create_engine(const std::string& engine, EngineConfig config);

// Test seams: a replacement runtime locator and provider list (nullopt/empty
// function restores the real probes).
void _set_module_locator_for_testing(std::function<bool(const std::string&)> locator);
void _set_onnxruntime_providers_for_testing(std::optional<std::vector<std::string>> providers);
void _reset_engine_registry_for_testing();

}  // namespace voxmill
