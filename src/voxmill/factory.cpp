/*
 * Turns a request for a speech model into a loaded engine. load_model() passes to ModelLoader,
 * which fills an EngineConfig from a catalog id, an installed folder or a bare path, and hands it
 * through _create_engine() to the process's registry, whose creator builds the engine before
 * load() is called on it. The registry starts with three fixed keys and empty creators, so
 * register_builtin_engines() has to run before an engine can be made. Its mutex guards the engine
 * list and the built-in runtime names; probes and creators run outside that lock.
 */
#include "voxmill/factory.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <onnxruntime_c_api.h>

#include "common/errors.h"
#include "common/ortversion.h"
#include "common/userdirs.h"
#include "voxmill/engines/ct2runner.h"
#include "voxmill/engines/ggmlrunner.h"
#include "voxmill/engines/k2runner.h"
#include "voxmill/models/weightindex.h"

namespace voxmill {

namespace fs = std::filesystem;
using sonara::Json;

namespace {

#ifndef VOXMILL_RUNTIME_DIRS
// A colon-separated folder list that library_dirs() splits; a definition given by the build takes
// precedence over this one.
#define VOXMILL_RUNTIME_DIRS ""
#endif

// The creators are null until register_engine() fills them. That call cannot add a key, so a
// further engine has to be listed here first.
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
  // Null makes real_module_available() answer false without searching any folder.
  return nullptr;
}

// Folders in search order. find_library_file() stops at the first hit, so LD_LIBRARY_PATH beats
// the executable's folder, which beats the build's folders, which beat the system ones.
std::vector<fs::path> library_dirs() {
  std::vector<fs::path> dirs;
  auto add_list = [&](const std::string& list) {
    size_t start = 0;
    // Empty pieces are skipped. For "/a::/b" the pieces are 0-2 ("/a"), 3-3 (dropped) and 4-6
    // ("/b"); start then becomes 7, past the size of 6, and the loop ends.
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
  // The error_code overloads keep a missing or unreadable folder from throwing; the search just
  // goes on to the next one.
  std::error_code ec;
  for (const auto& dir : library_dirs()) {
    // The plain name is tried first, but only within its own folder: a versioned file in an
    // earlier folder still wins over a plain one in a later folder.
    fs::path exact = dir / library;
    if (fs::exists(exact, ec)) return exact;
    if (!fs::is_directory(dir, ec)) continue;
    // increment(ec) stands in for ++, which would throw if reading the folder failed halfway.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The added dot is part of the match: "libwhisper.so.1" fits, "libwhisper.so-old" does not.
      // Directory order is unspecified, so with several versions side by side either may be
      // returned.
      if (name.rfind(library + ".", 0) == 0) return it->path();
    }
  }
  return std::nullopt;
}

// Answers without loading the library. A found file counts as present, which does not prove that
// it will load. The dlclose gives back the reference a successful RTLD_NOLOAD open takes.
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

// Opened once, on first use, and kept open so that function pointers taken from it stay valid. A
// failure is remembered too: a library that appears later is not noticed by this process.
void* onnxruntime_handle() {
  static void* handle = [] {
    void* h = ::dlopen("libonnxruntime.so", RTLD_LAZY | RTLD_LOCAL);
    if (!h) {
      // Reached when the loader's own search fails, for instance when only a versioned file exists
      // or its folder is not searched; the full path gets around both.
      if (auto file = find_library_file("libonnxruntime.so")) h = ::dlopen(file->c_str(), RTLD_LAZY | RTLD_LOCAL);
    }
    return h;
  }();
  return handle;
}

// No ONNX Runtime at all is an ordinary answer, the empty list. A library that is there but cannot
// be used throws, and that error also ends list_engines().
std::vector<std::string> real_onnxruntime_providers() {
  void* h = onnxruntime_handle();
  if (!h) return {};
  using GetApiBaseFn = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBaseFn>(::dlsym(h, "OrtGetApiBase"));
  if (!get_base) throw sonara::RuntimeError("ONNX Runtime 缺少 OrtGetApiBase。");
  // GetApi returns null when the library is too old for the requested API version, hence the check
  // before the first use of api.
  const OrtApi* api = get_base()->GetApi(sonara::ORT_API_VERSION_USED);
  if (!api) throw sonara::RuntimeError("ONNX Runtime 不支持 API " + std::to_string(sonara::ORT_API_VERSION_USED) + "。");
  char** names = nullptr;
  int count = 0;
  if (OrtStatus* st = api->GetAvailableProviders(&names, &count)) {
    // The message text belongs to the status, so it is copied before ReleaseStatus frees it.
    std::string msg = api->GetErrorMessage(st);
    api->ReleaseStatus(st);
    throw sonara::RuntimeError("无法获取 ONNX Runtime 执行提供程序: " + msg);
  }
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.emplace_back(names[i]);
  // The names are already copied into out, so the library's array can go. A failed release only
  // has its own status freed, since the result is complete by now.
  if (OrtStatus* st = api->ReleaseAvailableProviders(names, count)) api->ReleaseStatus(st);
  return out;
}

Json string_list(const std::vector<std::string>& words) {
  // Starting from an array keeps an empty list as [] and not null.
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

// A probe function left empty gets the real one, so a caller may replace just one of the two and
// later calls still find both set.
EngineRegistry::EngineRegistry(RuntimeProbe probe) : probe_(std::move(probe)), engines_(initial_engines()) {
  if (!probe_.module_available) probe_.module_available = real_module_available;
  if (!probe_.onnxruntime_providers) probe_.onnxruntime_providers = real_onnxruntime_providers;
}

// Returns a copy, so callers can walk the list and run creators without holding the lock.
std::vector<EngineRegistration> EngineRegistry::engines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return engines_;
}

// Replaces the creator of an existing key. Engines already built are unaffected; later
// create_engine() calls use the new one.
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

// Marks a runtime as present whatever the probe would say. Repeating a name changes nothing.
void EngineRegistry::register_builtin_runtime(const std::string& module_name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!has(builtin_runtimes_, module_name.c_str())) builtin_runtimes_.push_back(module_name);
}

// The inner block releases the lock before the probe runs, because the probe may search folders
// and is code supplied from outside.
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
  // Walks a copy from engines(). Holding mu_ here would deadlock, as module_available() locks the
  // same non-recursive mutex.
  for (const auto& e : engines()) {
    Json rec = Json::object();
    // Tells whether the runtime was found, not whether a creator is registered.
    rec["available"] = module_available(e.runtime_module);
    if (e.key == "faster-whisper") {
      rec["families"] = string_list({"whisper"});
      rec["formats"] = string_list({"ct2_dir"});
      // CUDA is judged by ONNX Runtime's provider list for this engine too, so without ONNX
      // Runtime only cpu is shown.
      rec["providers"] = cuda ? string_list({"cpu", "cuda"}) : string_list({"cpu"});
    } else if (e.key == "pywhispercpp") {
      rec["families"] = string_list({"whisper"});
      rec["formats"] = string_list({"ggml_bin"});
      // A fixed list, independent of what was probed.
      rec["providers"] = string_list({"cpu", "vulkan", "metal", "cuda"});
    } else {
      rec["families"] = string_list(MODEL_FAMILIES);
      rec["formats"] = string_list({"whisper_onnx", "nemo_transducer_onnx", "sensevoice_onnx"});
      std::vector<std::string> providers = {"cpu"};
      // cpu comes first and the rest keep this order: with CUDA and DirectML present the result is
      // cpu, cuda, directml.
      for (auto [word, present] : {std::pair{"cuda", cuda}, {"coreml", coreml}, {"directml", directml}}) {
        if (present) providers.emplace_back(word);
      }
      rec["providers"] = string_list(providers);
    }
    out[e.key] = std::move(rec);
  }
  return out;
}

// Checks run from the cheapest up, and nothing is built until they have passed. The engine
// returned is already loaded; if load() throws, the unique_ptr destroys it on the way out.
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
  // A key that repeats an EngineConfig field would give that field two values. ModelLoader tests a
  // longer list, but callers of _create_engine() arrive here without it.
  if (config.engine_kwargs.is_object()) {
    for (const char* f : kFields) {
      if (config.engine_kwargs.contains(f)) {
        throw sonara::TypeError(std::string("引擎参数重复: ") + f);
      }
    }
  }
  for (const auto& [name, value] : {std::pair<const char*, const Json&>{"runtime_files", config.runtime_files},
                                    std::pair<const char*, const Json&>{"defaults", config.defaults}}) {
    // Null means not given and passes; an array or a text is refused here, before a creator sees
    // it.
    if (!value.is_null() && !value.is_object()) throw sonara::TypeError(std::string(name) + " 必须是映射。");
  }
  // The key is known but its creator is still null, which is a different error from an unknown
  // key.
  if (!create) throw sonara::MissingFacilityError("引擎未注册: " + engine);
  std::unique_ptr<ASREngine> made = create(std::move(config));
  made->load();
  return made;
}

// ---- the process's registry --------------------------------------------------

EngineRegistry& default_engine_registry() {
  // Never destroyed, so a thread still asking while the program exits finds it intact.
  static EngineRegistry* registry = [] {
    // CTranslate2 counts as present only with a backend built in: a library
    // file alone cannot run the engine.
    RuntimeProbe probe = system_runtime_probe();
    // For CTranslate2 both conditions must hold: a backend in this build and a library found by
    // the original probe. Other modules go straight to that probe.
    probe.module_available = [found = probe.module_available](const std::string& module) {
      if (module == "ctranslate2" && !builtin_ct2_backend()) return false;
      return found(module);
    };
    auto* r = new EngineRegistry(std::move(probe));
    // Done inside the static's initializer, so the first caller already sees filled creators. The
    // registry is passed by reference because calling default_engine_registry() from here would
    // re-enter the initialization.
    register_builtin_engines(*r);
    return r;
  }();
  return *registry;
}

// A snapshot: changing the returned list does not change the registry.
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

void register_builtin_engines(EngineRegistry& registry) {
  registry.register_engine("faster-whisper",
                           [](EngineConfig c) { return std::make_unique<FasterWhisperEngine>(std::move(c)); });
  registry.register_engine("pywhispercpp",
                           [](EngineConfig c) { return std::make_unique<PyWhisperCppEngine>(std::move(c)); });
  // whisper_cpp is reported as present without a library file; the other two runtimes still depend
  // on the probe.
  registry.register_builtin_runtime("whisper_cpp");
  registry.register_engine("sherpa-onnx",
                           [](EngineConfig c) { return std::make_unique<SherpaOnnxEngine>(std::move(c)); });
}

// ---- Model loading ----

namespace {

// Holds no state; it forwards ModelLoader's store calls to the model library's free functions, so
// another ModelStoreAccess can take its place.
class LibraryStore : public ModelStoreAccess {
 public:
  ModelManifest model_manifest(const std::string& model_id) override { return *get_model_manifest(model_id); }
  ResolvedDistribution resolve(const std::string& model_id, const ResolveOptions& options) override {
    return resolve_distribution(model_id, options);
  }
  void ensure(const std::string& model_id, const ModelQuery& query) override {
    // Only these four fields are carried over; other install options keep their defaults.
    InstallOptions o;
    o.distribution = query.distribution;
    o.engine = query.engine;
    o.provider = query.provider;
    o.models_root = query.models_root;
    ensure_model(model_id, o);
  }
  InstalledModel installed(const std::string& model_id, const ModelQuery& query) override {
    return get_installed_model(model_id, query);
  }
  InstalledModel load_installed(const fs::path& install_dir) override { return load_installed_model(install_dir); }
  fs::path models_root(const std::optional<std::string>& root) override {
    return get_models_root(root ? std::optional<fs::path>(fs::path(*root)) : std::nullopt);
  }
};

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Looks at direct entries only, and case matters: "model.ONNX" does not count. The size test keeps
// size() - 5 from wrapping on short names.
bool has_top_level_onnx(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".onnx") == 0) return true;
  }
  return false;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct SherpaLayout {
  const char* loader;
  const char* family;
  std::vector<std::pair<const char*, const char*>> files;  // role, file name
};

// The order is relied on: _infer_sherpa_runtime() addresses the layouts by index 0, 1 and 2, so a
// new one belongs at the end.
const std::vector<SherpaLayout>& sherpa_layouts() {
  static const std::vector<SherpaLayout> layouts = {
      {"sherpa_transducer",
       "parakeet",
       {{"encoder", "encoder.int8.onnx"}, {"decoder", "decoder.onnx"}, {"joiner", "joiner.int8.onnx"},
        {"tokens", "tokens.txt"}}},
      {"sherpa_whisper", "whisper", {{"encoder", "encoder.onnx"}, {"decoder", "decoder.onnx"}, {"tokens", "tokens.txt"}}},
      {"sherpa_sensevoice", "sensevoice", {{"model", "model.onnx"}, {"tokens", "tokens.txt"}}},
  };
  return layouts;
}

// Builds paths without checking that they exist: for folder /m the transducer's encoder becomes
// /m/encoder.int8.onnx.
SherpaRuntime runtime_of(const SherpaLayout& layout, const fs::path& dir) {
  SherpaRuntime r;
  r.loader = layout.loader;
  r.family = layout.family;
  for (const auto& [role, file] : layout.files) r.runtime_files[role] = (dir / file).string();
  return r;
}

bool all_exist(const SherpaLayout& layout, const fs::path& dir) {
  for (const auto& [role, file] : layout.files) {
    if (!path_exists(dir / file)) return false;
  }
  return true;
}

// Names load_model takes itself or hands to every engine; an extra engine
// option may not repeat them.
const char* const kReservedOptions[] = {"model_id",      "family",   "loader",   "distribution_id", "model_path",
                                        "runtime_files", "defaults", "provider", "models_root",     "engine",
                                        "distribution",  "auto_install"};

// Anything but an object becomes an empty object, so the mapping check in create_engine() holds
// for installed models.
Json runtime_files_text(const Json& files) {
  Json out = Json::object();
  if (files.is_object()) {
    for (const auto& [k, v] : files.items()) out[k] = v;
  }
  return out;
}

// The fields every road that ends in an installed distribution sets alike.
EngineConfig config_of_install(const InstalledModel& installed) {
  // provider and models_root stay unset here, because the catalog and the folder road work them
  // out differently.
  EngineConfig c;
  c.model_id = installed.manifest.model_id;
  c.family = installed.manifest.family;
  c.loader = installed.distribution.loader;
  c.distribution_id = installed.distribution.id;
  c.model_path = installed.entry_path.string();
  c.runtime_files = runtime_files_text(installed.runtime_files);
  c.defaults = installed.distribution.runtime.defaults;
  return c;
}

}  // namespace

ModelStoreAccess& default_model_store_access() {
  // Allocated once and not destroyed, so the reference stays usable while the program exits.
  static LibraryStore* store = new LibraryStore();
  return *store;
}

sonara::Logger& factory_logger() {
  static sonara::Logger* log = new sonara::Logger("voxmill.factory");
  return *log;
}

// Guesses from file names alone; no model is opened. Nothing returned means the caller must ask
// for an explicit engine.
std::optional<std::string> _infer_engine_from_path(const fs::path& model_path) {
  // Requires a regular file, so a folder named "x.bin" goes on to the folder tests; "X.BIN" is
  // accepted through lower().
  if (is_file(model_path) && lower(model_path.extension().string()) == ".bin") return "pywhispercpp";
  std::error_code ec;
  if (!fs::is_directory(model_path, ec)) return std::nullopt;
  // A folder with a manifest names its own engine, and load_model() handles it before guessing.
  if (path_exists(model_path / MANIFEST_FILENAME)) return std::nullopt;
  const bool onnx = has_top_level_onnx(model_path);
  // config.json can sit beside either kind of model, so an .onnx file decides: config.json alone
  // gives faster-whisper, config.json with encoder.onnx gives sherpa-onnx.
  if ((path_exists(model_path / "model.bin") || path_exists(model_path / "config.json")) && !onnx) return "faster-whisper";
  if (onnx) return "sherpa-onnx";
  return std::nullopt;
}

SherpaRuntime _infer_sherpa_runtime(const fs::path& model_path, const std::optional<std::string>& loader) {
  for (const auto& layout : sherpa_layouts()) {
    // A named loader wins without a look at the files. A name that matches no layout falls through
    // to detection by files.
    if (loader && *loader == layout.loader) return runtime_of(layout, model_path);
  }
  const auto& layouts = sherpa_layouts();
  // Detection needs a layout's complete file set. decoder.onnx and tokens.txt occur in both the
  // transducer and the Whisper set, so the encoder's name and the joiner tell them apart.
  if (all_exist(layouts[0], model_path)) return runtime_of(layouts[0], model_path);
  if (all_exist(layouts[1], model_path)) return runtime_of(layouts[1], model_path);
  // model.onnx with tokens.txt is too general a pair to settle the loader, so the caller is told
  // to name it.
  if (all_exist(layouts[2], model_path)) {
    throw sonara::ValueError(
        "检测到单文件 ONNX 目录，但无法判断具体 loader。请在 load_model(..., engine='sherpa-onnx', "
        "loader='sherpa_sensevoice') 中显式指定 loader。");
  }
  throw sonara::ValueError("无法从路径 `" + model_path.string() + "` 推断 sherpa-onnx 运行文件。");
}

ModelLoader::ModelLoader(ModelStoreAccess& store, CreateEngineFn create_engine, sonara::Logger& log)
    : store_(store), create_engine_(std::move(create_engine)), log_(log) {}

// Works back from an install folder to its root. With model id "m", /data/models/m/d gives
// /data/models, since the parent folder is named after the model. Any other shape falls back to
// the store's root.
std::string ModelLoader::_resolve_models_root_for_install_dir(const fs::path& install_dir,
                                                              const std::optional<std::string>& model_id,
                                                              const std::optional<std::string>& models_root) const {
  const fs::path parent = install_dir.parent_path();
  if (model_id && !model_id->empty() && parent.filename().string() == *model_id) {
    return sonara::absolute_user_path(parent.parent_path().string()).string();
  }
  return store_.models_root(models_root).string();
}

std::optional<std::string> ModelLoader::_provider_hint_for_direct_engine(
    const std::string& engine, const std::optional<std::string>& provider) const {
  std::optional<std::string> hint = normalize_provider_hint(provider);
  // An empty hint passes without a warning. This is used on the path roads only; the catalog road
  // takes its provider from the resolved distribution.
  if (engine == "pywhispercpp" && hint) {
    log_.warning("`pywhispercpp` 当前不保证运行时 provider 切换；将忽略 provider `%s` 并回退到自动模式。", *hint);
    return std::nullopt;
  }
  return hint;
}

std::unique_ptr<ASREngine> ModelLoader::load_model(const LoadModelOptions& options) const {
  // Equal flags mean both or neither was given. A text that is set but empty still counts as
  // given.
  if (options.model_id.has_value() == options.model_path.has_value()) {
    throw sonara::ValueError("必须且只能提供 `model_id` 或 `model_path` 之一。");
  }
  if (!options.engine_options.is_object() && !options.engine_options.is_null()) {
    throw sonara::TypeError("引擎参数必须是映射。");
  }
  // A copy, since the sherpa-onnx branch erases from it; null becomes an empty object so that the
  // lookups below work.
  Json extras = options.engine_options.is_object() ? options.engine_options : Json::object();

  // The catalog, installed-folder and bare-path roads all end here, so reserved names are refused
  // alike on each.
  auto create = [&](const std::string& engine, EngineConfig config, Json engine_extras) {
    for (const char* name : kReservedOptions) {
      if (engine_extras.contains(name)) throw sonara::TypeError(std::string("引擎参数重复: ") + name);
    }
    config.engine_kwargs = std::move(engine_extras);
    return create_engine_(engine, std::move(config));
  };

  // Catalog road.
  if (options.model_id) {
    const std::string& model_id = *options.model_id;
    const ModelManifest manifest = store_.model_manifest(model_id);
    // Tested before resolving and installing, so a model of another kind is turned down before
    // ensure() is reached.
    if (manifest.kind != "asr") {
      throw sonara::ValueError("模型 `" + model_id + "` 不是 ASR 模型，不能通过 load_model() 加载。");
    }
    ResolveOptions ro;
    ro.distribution = options.distribution;
    ro.engine = options.engine;
    ro.provider = options.provider;
    const ResolvedDistribution resolved = store_.resolve(model_id, ro);
    ModelQuery q;
    // Pins the resolved choice, so ensure() and installed() below work on the same distribution
    // and provider.
    q.distribution = resolved.distribution.id;
    q.provider = resolved.provider;
    if (options.models_root) q.models_root = fs::path(*options.models_root);
    // Without auto_install the lookup below runs on whatever is already installed.
    if (options.auto_install) store_.ensure(model_id, q);
    const InstalledModel installed = store_.installed(model_id, q);

    EngineConfig c = config_of_install(installed);
    // The id the caller asked for replaces the one config_of_install() took from the manifest.
    c.model_id = model_id;
    c.provider = resolved.provider;
    c.models_root = store_.models_root(options.models_root).string();
    return create(installed.distribution.engine, std::move(c), std::move(extras));
  }

  // Path road.
  const fs::path path = sonara::absolute_user_path(*options.model_path);
  if (!path_exists(path)) throw sonara::FileNotFoundError("模型路径不存在: " + path.string());

  std::error_code ec;
  // The manifest decides the engine, loader and files here; options.engine is not consulted on
  // this road.
  if (fs::is_directory(path, ec) && path_exists(path / MANIFEST_FILENAME)) {
    const InstalledModel installed = store_.load_installed(path);
    EngineConfig c = config_of_install(installed);
    c.provider = _provider_hint_for_direct_engine(installed.distribution.engine, options.provider);
    c.models_root = _resolve_models_root_for_install_dir(installed.install_dir, installed.manifest.model_id,
                                                         options.models_root);
    return create(installed.distribution.engine, std::move(c), std::move(extras));
  }

  std::optional<std::string> engine;
  // An empty engine text counts as not given and leads to guessing.
  if (options.engine && !options.engine->empty()) {
    engine = options.engine;
  } else {
    engine = _infer_engine_from_path(path);
  }
  if (!engine) throw sonara::ValueError("无法从 model_path 推断引擎，请显式指定 `engine`。");
  const std::string models_root = store_.models_root(options.models_root).string();
  const std::optional<std::string> provider = _provider_hint_for_direct_engine(*engine, options.provider);

  EngineConfig c;
  c.model_path = path.string();
  c.provider = provider;
  c.models_root = models_root;
  // Right for the first two engines; the sherpa-onnx branch overwrites it with the layout's
  // family.
  c.family = "whisper";
  if (*engine == "pywhispercpp") {
    c.loader = "whisper_cpp_file";
    c.runtime_files = Json::object({{"model", path.string()}});
  } else if (*engine == "faster-whisper") {
    c.loader = "ctranslate2_dir";
    c.runtime_files = Json::object({{"model_dir", path.string()}});
  } else if (*engine == "sherpa-onnx") {
    std::optional<std::string> loader;
    // loader is a reserved name, so it is taken out of extras before create() would refuse it. A
    // null loader is removed as well and means detection. With the other two engines it stays in
    // and is rejected.
    if (auto it = extras.find("loader"); it != extras.end()) {
      if (it->is_string()) {
        loader = it->get<std::string>();
      } else if (!it->is_null()) {
        throw sonara::TypeError("loader 必须是文本。");
      }
      extras.erase(it);
    }
    SherpaRuntime rt = _infer_sherpa_runtime(path, loader);
    c.loader = rt.loader;
    c.family = rt.family;
    c.runtime_files = std::move(rt.runtime_files);
  } else {
    // Only an explicitly given engine gets here, as guessing returns one of the three names above.
    throw sonara::ValueError("未知引擎: " + *engine);
  }
  return create(*engine, std::move(c), std::move(extras));
}

std::unique_ptr<ASREngine> load_model(const LoadModelOptions& options) {
  // Built on the first call and shared afterwards. It keeps references to the store and the
  // logger, which both outlive it because they are not destroyed.
  static const ModelLoader loader(default_model_store_access(), _create_engine, factory_logger());
  return loader.load_model(options);
}

}  // namespace voxmill
