#include "voxmill/factory.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <onnxruntime_c_api.h>

#include "common/errors.h"
#include "common/userdirs.h"

namespace voxmill {

namespace fs = std::filesystem;
using sonara::Json;

namespace {

#ifndef VOXMILL_RUNTIME_DIRS
#define VOXMILL_RUNTIME_DIRS ""
#endif

std::vector<EngineRegistration> initial_engines() {
  return {{"faster-whisper", "ctranslate2", nullptr},
          {"pywhispercpp", "whisper_cpp", nullptr},
          {"sherpa-onnx", "sherpa_onnx", nullptr}};
}

// The shared library each runtime ships as.
const char* library_of(const std::string& module_name) {
  if (module_name == "ctranslate2") return "libctranslate2.so";
  if (module_name == "whisper_cpp") return "libwhisper.so";
  if (module_name == "sherpa_onnx") return "libsherpa-onnx-c-api.so";
  if (module_name == "onnxruntime") return "libonnxruntime.so";
  return nullptr;
}

std::vector<fs::path> library_dirs() {
  std::vector<fs::path> dirs;
  auto add_list = [&](const std::string& list) {
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) dirs.emplace_back(list.substr(start, end - start));
      start = end + 1;
    }
  };
  if (const char* ld = std::getenv("LD_LIBRARY_PATH")) add_list(ld);
  const std::string exe = sonara::executable_path();
  if (!exe.empty()) dirs.push_back(fs::path(exe).parent_path());
  add_list(VOXMILL_RUNTIME_DIRS);
  for (const char* d : {"/usr/local/lib", "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64",
                        "/usr/lib", "/lib"}) {
    dirs.emplace_back(d);
  }
  return dirs;
}

// A file of the library (plain or versioned name) in one of the folders.
std::optional<fs::path> find_library_file(const std::string& library) {
  std::error_code ec;
  for (const auto& dir : library_dirs()) {
    fs::path exact = dir / library;
    if (fs::exists(exact, ec)) return exact;
    if (!fs::is_directory(dir, ec)) continue;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(library + ".", 0) == 0) return it->path();
    }
  }
  return std::nullopt;
}

bool real_module_available(const std::string& module_name) {
  const char* library = library_of(module_name);
  if (!library) return false;
  // Already part of the process: RTLD_NOLOAD never loads anything.
  if (void* h = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD)) {
    ::dlclose(h);
    return true;
  }
  return find_library_file(library).has_value();
}

void* onnxruntime_handle() {
  static void* handle = [] {
    void* h = ::dlopen("libonnxruntime.so", RTLD_LAZY | RTLD_LOCAL);
    if (!h) {
      if (auto file = find_library_file("libonnxruntime.so")) h = ::dlopen(file->c_str(), RTLD_LAZY | RTLD_LOCAL);
    }
    return h;
  }();
  return handle;
}

std::vector<std::string> real_onnxruntime_providers() {
  void* h = onnxruntime_handle();
  if (!h) return {};
  using GetApiBaseFn = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBaseFn>(::dlsym(h, "OrtGetApiBase"));
  if (!get_base) throw sonara::RuntimeError("ONNX Runtime 缺少 OrtGetApiBase。");
  const OrtApi* api = get_base()->GetApi(27);
  if (!api) throw sonara::RuntimeError("ONNX Runtime 不支持 API 27。");
  char** names = nullptr;
  int count = 0;
  if (OrtStatus* st = api->GetAvailableProviders(&names, &count)) {
    std::string msg = api->GetErrorMessage(st);
    api->ReleaseStatus(st);
    throw sonara::RuntimeError("无法获取 ONNX Runtime 执行提供程序: " + msg);
  }
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.emplace_back(names[i]);
  if (OrtStatus* st = api->ReleaseAvailableProviders(names, count)) api->ReleaseStatus(st);
  return out;
}

Json string_list(const std::vector<std::string>& words) {
  Json a = Json::array();
  for (const auto& w : words) a.push_back(w);
  return a;
}

bool has(const std::vector<std::string>& list, const char* word) {
  for (const auto& w : list) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

RuntimeProbe system_runtime_probe() {
  return RuntimeProbe{real_module_available, real_onnxruntime_providers};
}

EngineRegistry::EngineRegistry(RuntimeProbe probe) : probe_(std::move(probe)), engines_(initial_engines()) {
  if (!probe_.module_available) probe_.module_available = real_module_available;
  if (!probe_.onnxruntime_providers) probe_.onnxruntime_providers = real_onnxruntime_providers;
}

std::vector<EngineRegistration> EngineRegistry::engines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return engines_;
}

void EngineRegistry::register_engine(const std::string& key, EngineCreator create) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& e : engines_) {
    if (e.key == key) {
      e.create = std::move(create);
      return;
    }
  }
  throw sonara::ValueError("未知引擎: " + key);
}

void EngineRegistry::register_builtin_runtime(const std::string& module_name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!has(builtin_runtimes_, module_name.c_str())) builtin_runtimes_.push_back(module_name);
}

bool EngineRegistry::module_available(const std::string& module_name) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (has(builtin_runtimes_, module_name.c_str())) return true;
  }
  return probe_.module_available(module_name);
}

std::vector<std::string> EngineRegistry::onnxruntime_providers() const { return probe_.onnxruntime_providers(); }

Json EngineRegistry::list_engines() const {
  const std::vector<std::string> ort = onnxruntime_providers();
  const bool cuda = has(ort, "CUDAExecutionProvider");
  const bool coreml = has(ort, "CoreMLExecutionProvider");
  const bool directml = has(ort, "DmlExecutionProvider");

  Json out = Json::object();
  for (const auto& e : engines()) {
    Json rec = Json::object();
    rec["available"] = module_available(e.runtime_module);
    if (e.key == "faster-whisper") {
      rec["families"] = string_list({"whisper"});
      rec["formats"] = string_list({"ct2_dir"});
      rec["providers"] = cuda ? string_list({"cpu", "cuda"}) : string_list({"cpu"});
    } else if (e.key == "pywhispercpp") {
      rec["families"] = string_list({"whisper"});
      rec["formats"] = string_list({"ggml_bin"});
      rec["providers"] = string_list({"cpu", "vulkan", "metal", "cuda"});
    } else {
      rec["families"] = string_list(MODEL_FAMILIES);
      rec["formats"] = string_list({"whisper_onnx", "nemo_transducer_onnx", "sensevoice_onnx"});
      std::vector<std::string> providers = {"cpu"};
      for (auto [word, present] : {std::pair{"cuda", cuda}, {"coreml", coreml}, {"directml", directml}}) {
        if (present) providers.emplace_back(word);
      }
      rec["providers"] = string_list(providers);
    }
    out[e.key] = std::move(rec);
  }
  return out;
}

std::unique_ptr<ASREngine> EngineRegistry::create_engine(const std::string& engine, EngineConfig config) const {
  EngineCreator create;
  bool known = false;
  for (const auto& e : engines()) {
    if (e.key == engine) {
      known = true;
      create = e.create;
    }
  }
  if (!known) throw sonara::ValueError("未知引擎: " + engine);
  static const char* kFields[] = {"model_id", "family",   "loader",   "distribution_id", "model_path",
                                  "runtime_files", "defaults", "provider", "models_root"};
  if (config.engine_kwargs.is_object()) {
    for (const char* f : kFields) {
      if (config.engine_kwargs.contains(f)) {
        throw sonara::TypeError(std::string("引擎参数重复: ") + f);
      }
    }
  }
  if (!create) throw sonara::MissingFacilityError("引擎未注册: " + engine);
  std::unique_ptr<ASREngine> made = create(std::move(config));
  made->load();
  return made;
}

// ---- the process's registry --------------------------------------------------

EngineRegistry& default_engine_registry() {
  // Never destroyed, so a thread still asking while the program exits finds it intact.
  static EngineRegistry* registry = new EngineRegistry();
  return *registry;
}

std::vector<EngineRegistration> ENGINE_REGISTRY() { return default_engine_registry().engines(); }

void register_engine(const std::string& key, EngineCreator create) {
  default_engine_registry().register_engine(key, std::move(create));
}

void register_builtin_runtime(const std::string& module_name) {
  default_engine_registry().register_builtin_runtime(module_name);
}

bool _module_available(const std::string& module_name) { return default_engine_registry().module_available(module_name); }

std::vector<std::string> _get_onnxruntime_providers() { return default_engine_registry().onnxruntime_providers(); }

Json list_engines() { return default_engine_registry().list_engines(); }

std::unique_ptr<ASREngine> _create_engine(const std::string& engine, EngineConfig config) {
  return default_engine_registry().create_engine(engine, std::move(config));
}

}  // namespace voxmill
