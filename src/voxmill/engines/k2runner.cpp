/*
 * Runs speech recognition through a sherpa-onnx library opened with dlopen and called through its
 * C functions. Building a recognizer binds the library, resolves the settings, checks the model
 * files, and only then hands a C configuration to the library. load() keeps one such recognizer as
 * the default; transcribe() picks that one, a cached one or a fresh one, and sends samples through
 * _transcribe_chunk and _decode_once to Recognizer::decode, whose JSON becomes segments. The
 * binding is shared by the whole process under a mutex, while the recognizers belong to the
 * engine.
 */
#include "voxmill/engines/k2runner.h"

#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/errors.h"
#include "common/jsonio.h"
#include "common/textform.h"
#include "common/userdirs.h"
#include "voxmill/engines/gatedscribe.h"
#include "voxmill/engines/k2result.h"
#include "voxmill/engines/k2runner_internal.h"
#include "voxmill/vad/load_audio.h"
#include "voxmill/vad/ortenv.h"

#ifndef VOXMILL_RUNTIME_DIRS
#define VOXMILL_RUNTIME_DIRS ""
#endif

namespace voxmill {

using sonara::ascii_trim;

namespace k2_internal {

// The layout of the library's configuration (x86-64 and AArch64, LP64).
static_assert(sizeof(void*) == 8, "the sherpa-onnx declarations assume LP64");
// The library reads these structs by byte offset, so a member added, dropped or reordered would
// shift what follows it and make the library read the wrong fields. These checks turn that into a
// compile error.
static_assert(sizeof(abi::Whisper) == 48);
static_assert(sizeof(abi::SenseVoice) == 24);
static_assert(sizeof(abi::Transducer) == 24);
static_assert(sizeof(abi::FunAsrNano) == 88);
static_assert(sizeof(abi::Qwen3Asr) == 64);
static_assert(sizeof(abi::ModelConfig) == 504);
static_assert(offsetof(abi::ModelConfig, tokens) == 96);
static_assert(offsetof(abi::ModelConfig, provider) == 112);
static_assert(offsetof(abi::ModelConfig, sense_voice) == 152);
static_assert(offsetof(abi::ModelConfig, cohere_transcribe) == 472);
static_assert(sizeof(abi::RecognizerConfig) == 608);
// model_config starts at 8 and takes 504 bytes, so it ends at 512; decoding_method at 528 leaves
// 16 bytes for what lies between them.
static_assert(offsetof(abi::RecognizerConfig, model_config) == 8);
static_assert(offsetof(abi::RecognizerConfig, decoding_method) == 528);
static_assert(offsetof(abi::RecognizerConfig, hr) == 584);

const char* const SHERPA_MISSING_MESSAGE =
    "sherpa-onnx 运行库（1.13.4）未安装或无法加载，请运行 `bash scripts/install.sh` 安装依赖。";

namespace {

using sonara::MissingFacilityError;
using sonara::TypeError;
using sonara::ValueError;

// Looks up one function and casts it to the type of the member it fills. A missing name throws, so
// no SherpaApi leaves the binding with an unset function.
template <typename Fn>
Fn symbol(void* handle, const char* name) {
  void* p = ::dlsym(handle, name);
  if (!p) throw sonara::RuntimeError(std::string("sherpa-onnx 运行库缺少函数 ") + name);
  return reinterpret_cast<Fn>(p);
}

}  // namespace

// The match is exact, so a newer patch release is refused too. A null version is treated as an
// empty one and shown as unknown. The user sees the install message; the version found travels in
// the cause.
void check_sherpa_version(const char* version) {
  const std::string v = version ? version : "";
  if (v != SHERPA_VERSION) {
    auto cause = std::make_exception_ptr(sonara::RuntimeError("sherpa-onnx 运行库版本为 " + (v.empty() ? "未知" : v) +
                                                              "，需要 " + SHERPA_VERSION));
    throw MissingFacilityError(SHERPA_MISSING_MESSAGE, cause);
  }
}

// Tries the candidates in order. One that cannot be opened is noted and skipped, but the first
// that opens decides: if it lacks a function or has another version the call throws, and later
// candidates are not tried.
SherpaApi bind_sherpa_library(const std::vector<std::string>& candidates) {
  std::string reasons;
  for (const std::string& c : candidates) {
    // RTLD_NOW resolves the library's symbols here, so an unmet dependency shows up as a failed
    // open and not in the middle of a decode. RTLD_LOCAL keeps its symbols from serving libraries
    // loaded later.
    void* h = ::dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      // dlerror clears its message when read, so it is called once and kept; the path stands in if
      // there is no message.
      const char* err = ::dlerror();
      reasons += (reasons.empty() ? "" : "; ") + std::string(err ? err : c);
      continue;
    }
    // The handle stays open for the life of the process: recognizers made
    // from it may live until exit.
    SherpaApi api;
    try {
      api.version = symbol<decltype(api.version)>(h, "SherpaOnnxGetVersionStr");
      api.create_recognizer = symbol<decltype(api.create_recognizer)>(h, "SherpaOnnxCreateOfflineRecognizer");
      api.destroy_recognizer = symbol<decltype(api.destroy_recognizer)>(h, "SherpaOnnxDestroyOfflineRecognizer");
      api.create_stream = symbol<decltype(api.create_stream)>(h, "SherpaOnnxCreateOfflineStream");
      api.destroy_stream = symbol<decltype(api.destroy_stream)>(h, "SherpaOnnxDestroyOfflineStream");
      api.accept_waveform = symbol<decltype(api.accept_waveform)>(h, "SherpaOnnxAcceptWaveformOffline");
      api.decode = symbol<decltype(api.decode)>(h, "SherpaOnnxDecodeOfflineStream");
      api.result_json = symbol<decltype(api.result_json)>(h, "SherpaOnnxGetOfflineStreamResultAsJson");
      api.destroy_result_json = symbol<decltype(api.destroy_result_json)>(h, "SherpaOnnxDestroyOfflineStreamResultJson");
    } catch (...) {
      // The caller gets the same missing-dependency error as for an absent library, with the name
      // of the function in the cause.
      throw MissingFacilityError(SHERPA_MISSING_MESSAGE, std::current_exception());
    }
    // Outside the try block, because this call throws the missing-dependency error itself and
    // would otherwise be wrapped twice.
    check_sherpa_version(api.version());
    return api;
  }
  auto cause = std::make_exception_ptr(
      sonara::RuntimeError("无法加载 " + std::string(SHERPA_LIBRARY) + (reasons.empty() ? "" : ": " + reasons)));
  throw MissingFacilityError(SHERPA_MISSING_MESSAGE, cause);
}

// Lists where to look, in order of preference: a copy already in the process, the executable's
// directory, the configured runtime directories, and last the dynamic loader's own search.
std::vector<std::string> sherpa_library_candidates() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  // RTLD_NOLOAD loads nothing and gives a handle only if the library is already resident. That
  // handle counts as a reference, so it is closed again; bind_sherpa_library takes its own.
  if (void* h = ::dlopen(SHERPA_LIBRARY, RTLD_LAZY | RTLD_NOLOAD)) {
    ::dlclose(h);
    out.emplace_back(SHERPA_LIBRARY);
  }
  const std::string exe = sonara::executable_path();
  if (!exe.empty()) out.push_back((fs::path(exe).parent_path() / SHERPA_LIBRARY).string());
  const std::string dirs = VOXMILL_RUNTIME_DIRS;
  size_t start = 0;
  while (start < dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // Empty pieces are skipped: "/a::/b" gives two directories.
    if (end > start) out.push_back((fs::path(dirs.substr(start, end - start)) / SHERPA_LIBRARY).string());
    start = end + 1;
  }
  out.emplace_back(SHERPA_LIBRARY);
  std::vector<std::string> existing;
  for (const auto& c : out) {
    std::error_code ec;
    // A bare name has no path to test and is kept for the loader to resolve. Paths that do not
    // exist are dropped, which keeps them out of the error's list of reasons. The error_code
    // overload makes an unreadable directory count as absent instead of throwing.
    if (c.find('/') == std::string::npos || fs::exists(c, ec)) existing.push_back(c);
  }
  return existing;
}

// Binds on first use. If binding throws, bound stays null and the next call tries again. The
// object is never freed because each Recognizer built on it holds a reference and needs it in its
// destructor.
const SherpaApi& sherpa_api() {
  static std::mutex mu;
  static SherpaApi* bound = nullptr;  // guarded by mu; never freed
  std::lock_guard<std::mutex> lock(mu);
  if (!bound) bound = new SherpaApi(bind_sherpa_library(sherpa_library_candidates()));
  return *bound;
}

const std::string& RecognizerSettings::file(const std::string& role) const {
  for (const auto& [r, path] : files) {
    if (r == role) return path;
  }
  throw sonara::KeyError("缺少运行文件角色: " + role);
}

// The configuration borrows its strings: every pointer set here points into s, which must stay
// alive and unchanged until the library has created the recognizer.
abi::RecognizerConfig to_abi(const RecognizerSettings& s) {
  // Value-initialised, so members that the chosen branch does not set hold no garbage.
  abi::RecognizerConfig c{};
  // The rate the features are made for; the rate of the audio itself is passed with each waveform
  // in Recognizer::decode.
  c.feat_config.sample_rate = 16000;
  c.feat_config.feature_dim = 80;
  auto& m = c.model_config;
  m.tokens = s.file("tokens").c_str();
  m.num_threads = s.num_threads;
  m.debug = s.debug ? 1 : 0;
  m.provider = s.provider.c_str();
  if (s.loader == "sherpa_transducer") {
    m.transducer.encoder = s.file("encoder").c_str();
    m.transducer.decoder = s.file("decoder").c_str();
    m.transducer.joiner = s.file("joiner").c_str();
    // model_type and decoding_method are set for this layout only.
    m.model_type = s.model_type.c_str();
    c.decoding_method = s.decoding_method.c_str();
  } else if (s.loader == "sherpa_sensevoice") {
    m.sense_voice.model = s.file("model").c_str();
    m.sense_voice.language = s.language.c_str();
    m.sense_voice.use_itn = s.use_itn ? 1 : 0;
  } else if (s.loader == "sherpa_whisper") {
    m.whisper.encoder = s.file("encoder").c_str();
    m.whisper.decoder = s.file("decoder").c_str();
    m.whisper.language = s.language.c_str();
    m.whisper.task = s.task.c_str();
    m.whisper.tail_paddings = s.tail_paddings;
    m.whisper.enable_token_timestamps = s.enable_token_timestamps ? 1 : 0;
    m.whisper.enable_segment_timestamps = s.enable_segment_timestamps ? 1 : 0;
  } else {
    throw ValueError("不支持的 sherpa-onnx loader: " + s.loader);
  }
  return c;
}

// The metadata keys a model must carry, by loader and role. An empty list, as for Whisper's
// decoder or a transducer's joiner, means the model only has to open.
std::vector<std::string> required_metadata(const std::string& loader, const std::string& role) {
  if (loader == "sherpa_sensevoice" && role == "model") {
    return {"vocab_size", "lfr_window_size", "lfr_window_shift", "normalize_samples", "with_itn", "without_itn",
            "lang_auto",  "lang_zh",         "lang_en",          "lang_ja",           "lang_ko",  "lang_yue",
            "neg_mean",   "inv_stddev"};
  }
  if (loader == "sherpa_whisper" && role == "encoder") {
    return {"n_mels", "n_text_layer", "n_text_ctx",    "n_text_state",  "n_vocab",   "sot",          "eot",
            "blank_id", "translate",  "transcribe",    "is_multilingual", "no_timestamps", "no_speech",
            "sot_sequence"};
  }
  if (loader == "sherpa_transducer" && role == "encoder") {
    return {"vocab_size", "subsampling_factor", "pred_rnn_layers", "pred_hidden"};
  }
  return {};
}

namespace {

// A metadata value the library reads as a count: digits, not negative.
bool non_negative_integer(const std::string& v) {
  const std::string t = ascii_trim(v);
  if (t.empty()) return false;
  char* end = nullptr;
  const long long n = std::strtoll(t.c_str(), &end, 10);
  // strtoll leaves end at the start when no digits lead, which tells "abc" from a real 0; "-1"
  // parses but fails the sign test.
  return n >= 0 && end != t.c_str();
}

void check_tokens_file(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  // The size is tested before reading, so an oversized file is never pulled into memory. A failed
  // size query sets ec and ends in the same error.
  if (ec || size == 0 || size > MAX_TOKENS_TEXT_BYTES) {
    throw ValueError("词表文件为空、过大或无法读取: " + path.string());
  }
  check_tokens_text(sonara::read_text_file(path, MAX_TOKENS_TEXT_BYTES), path.string());
}

void check_onnx_model(const std::filesystem::path& path, const std::vector<std::string>& keys) {
  Ort::Env& env = ort_env();  // initialises the API before any Ort:: object
  try {
    // Opened to read its metadata only: no optimisation, no pool.
    OrtSessionSettings settings;
    settings.optimization = GraphOptimizationLevel::ORT_DISABLE_ALL;
    // Creating the session is itself a check: ONNX Runtime throws if it cannot load the model, so
    // files without required keys are tested too.
    Ort::Session session(env, path.c_str(), make_session_options(settings));
    if (keys.empty()) return;
    Ort::ModelMetadata meta = session.GetModelMetadata();
    Ort::AllocatorWithDefaultOptions allocator;
    for (const std::string& key : keys) {
      Ort::AllocatedStringPtr value = meta.LookupCustomMetadataMapAllocated(key.c_str(), allocator);
      // The lookup gives null for an absent key, which becomes empty text and fails both tests
      // below.
      const std::string text = value ? value.get() : "";
      // These three hold lists of values rather than one count, so they only need to be non-empty.
      const bool is_vector = key == "neg_mean" || key == "inv_stddev" || key == "sot_sequence";
      if (is_vector ? ascii_trim(text).empty() : !non_negative_integer(text)) {
        throw ValueError("模型文件缺少元数据 `" + key + "` 或其值无效: " + path.string());
      }
    }
  } catch (const sonara::Error&) {
    // Lets the metadata error from the loop through unchanged; only ONNX Runtime's own exceptions
    // are reworded below.
    throw;
  } catch (const Ort::Exception& e) {
    throw ValueError("模型文件无法打开: " + path.string() + ": " + sonara::sanitize_utf8(e.what()));
  }
}

}  // namespace

// Goes over the files twice: all must exist before the first is opened, so a missing file is
// reported without the cost of loading the large models listed before it.
void precheck_model_files(const RecognizerSettings& s) {
  for (const auto& [role, path] : s.files) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
      throw sonara::FileNotFoundError("sherpa-onnx 模型文件不存在: " + path);
    }
  }
  for (const auto& [role, path] : s.files) {
    if (role == "tokens") {
      check_tokens_file(path);
    } else {
      check_onnx_model(path, required_metadata(s.loader, role));
    }
  }
}

// One built recognizer, destroyed with the library's own call.
class Recognizer {
 public:
  // Takes ownership of handle, which must not be null, and keeps only a reference to api, which
  // must outlive the recognizer.
  Recognizer(const SherpaApi& api, const void* handle) : api_(api), handle_(handle) {}
  ~Recognizer() { api_.destroy_recognizer(handle_); }
  // A copy would hold the same handle and destroy it a second time.
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // One decode of the whole waveform; the result as JSON.
  Json decode(std::span<const float> samples, int sample_rate) const {
    const void* stream = api_.create_stream(handle_);
    if (!stream) throw sonara::RuntimeError("sherpa-onnx 无法创建识别流。");
    // Destroys the stream on every way out, including the throws below.
    struct StreamGuard {
      const SherpaApi& api;
      const void* s;
      ~StreamGuard() { api.destroy_stream(s); }
    } guard{api_, stream};
    // The order is fixed: the samples go into the stream, the stream is decoded, and only then is
    // there a result to fetch.
    api_.accept_waveform(stream, sample_rate, samples.data(), static_cast<int32_t>(samples.size()));
    api_.decode(handle_, stream);
    const char* json = api_.result_json(stream);
    if (!json) throw sonara::RuntimeError("sherpa-onnx 没有返回识别结果。");
    // The text is copied and the library's buffer given back before parsing, so a parse error
    // cannot leave the buffer behind.
    std::string text(json);
    api_.destroy_result_json(json);
    return parse_result_json(text);
  }

 private:
  const SherpaApi& api_;
  const void* handle_;
};

}  // namespace k2_internal

namespace {

using k2_internal::RecognizerSettings;

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so bytes of 0x80 and above are cast
  // to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool truthy(const Json& v) { return !sonara::is_empty(v); }

// Python's int(): integers, truncated floats and integer texts.
int to_int(const Json& v, const char* name) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) {
    const double d = std::trunc(v.get<double>());
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    // Truncation came first: 2.9 gives 2 and -2.9 gives -2.
    if (!(d >= INT32_MIN && d <= INT32_MAX)) throw sonara::ValueError(std::string(name) + " 超出范围。");
    return static_cast<int>(d);
  }
  if (v.is_string()) {
    const std::string t = sonara::ascii_trim(v.get<std::string>());
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for a failure here.
    errno = 0;
    const long n = t.empty() ? 0 : std::strtol(t.c_str(), &end, 10);
    // The whole trimmed text must be consumed: " 4 " gives 4, while "4x" stops at the x and is
    // refused. long is 64 bits wide on LP64, so values strtol accepts can still lie outside int
    // and are tested separately.
    if (t.empty() || end != t.c_str() + t.size() || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) {
      throw sonara::ValueError(std::string(name) + " 不是整数: " + v.get<std::string>());
    }
    return static_cast<int>(n);
  }
  throw sonara::TypeError(std::string(name) + " 必须是整数。");
}

std::string text_value(const Json& v, const char* name) {
  if (!v.is_string()) throw sonara::TypeError(std::string(name) + " 必须是文本。");
  return v.get<std::string>();
}

}  // namespace

SherpaOnnxEngine::SherpaOnnxEngine(EngineConfig config, std::function<const k2_internal::SherpaApi&()> api)
    : ASREngine(std::move(config)), api_(std::move(api)) {
  // The binding is wrapped and not called, so an engine can be constructed on a machine without
  // the library.
  if (!api_) api_ = [] () -> const k2_internal::SherpaApi& { return k2_internal::sherpa_api(); };
  std::string word;
  if (provider && !provider->empty()) {
    word = *provider;
  } else if (auto it = defaults.find("provider"); it != defaults.end() && it->is_string() && !it->get<std::string>().empty()) {
    word = it->get<std::string>();
  } else {
    word = "cpu";
  }
  // Set on every path, which is why _recognizer_settings may dereference provider without a test.
  provider = lower(word);
  _recognizer_options = _engine_kwargs;
}

SherpaOnnxEngine::~SherpaOnnxEngine() = default;

RecognizerSettings SherpaOnnxEngine::_recognizer_settings(bool enable_token_timestamps, bool enable_segment_timestamps,
                                                          const std::optional<std::string>& language,
                                                          const std::string& task) const {
  engine_options_map(_recognizer_options);
  RecognizerSettings s;
  // An engine without a loader gets an empty name, matches no branch and ends in the
  // unsupported-loader error.
  s.loader = loader.value_or("");
  s.num_threads = _recognizer_options.contains("num_threads")
                      ? to_int(_recognizer_options["num_threads"], "num_threads")
                      : 1;
  s.debug = _recognizer_options.contains("debug") && truthy(_recognizer_options["debug"]);
  s.provider = *provider;
  // Copies a file's path into the settings and throws if the role is absent. Order counts: the
  // first role asked for becomes files.front(), the path _build_recognizer names when creation
  // fails, so the encoder or the main model is listed first.
  auto role = [&](const char* r) {
    auto it = runtime_files.find(r);
    if (it == runtime_files.end()) throw sonara::KeyError(std::string("缺少运行文件角色: ") + r);
    s.files.emplace_back(r, text_value(*it, r));
  };
  // An absent key gives the fallback, but a key that is present with a value other than text
  // throws.
  auto default_text = [&](const char* key, const std::string& fallback) {
    auto it = defaults.find(key);
    return it == defaults.end() ? fallback : text_value(*it, key);
  };
  // An empty language counts as not asked for and leaves the choice to the defaults.
  const bool asked_language = language && !language->empty();
  if (s.loader == "sherpa_transducer") {
    for (const char* r : {"encoder", "decoder", "joiner", "tokens"}) role(r);
    s.decoding_method = default_text("decoding_method", "greedy_search");
    s.model_type = default_text("model_type", "nemo_transducer");
  } else if (s.loader == "sherpa_sensevoice") {
    for (const char* r : {"model", "tokens"}) role(r);
    s.language = asked_language ? *language : default_text("language", "");
    s.use_itn = defaults.contains("use_itn") && truthy(defaults["use_itn"]);
  } else if (s.loader == "sherpa_whisper") {
    for (const char* r : {"encoder", "decoder", "tokens"}) role(r);
    s.language = asked_language ? *language : default_text("language", "en");
    s.task = task;
    s.tail_paddings = defaults.contains("tail_paddings") ? to_int(defaults["tail_paddings"], "tail_paddings") : -1;
    // The timestamp switches reach Whisper only; for the other two layouts the arguments are
    // ignored.
    s.enable_token_timestamps = enable_token_timestamps;
    s.enable_segment_timestamps = enable_segment_timestamps;
  } else {
    throw sonara::ValueError("不支持的 sherpa-onnx loader: " + s.loader);
  }
  if (s.num_threads < 1) throw sonara::ValueError("num_threads 必须至少为 1。");
  return s;
}

std::shared_ptr<k2_internal::Recognizer> SherpaOnnxEngine::_build_recognizer(
    bool enable_token_timestamps, bool enable_segment_timestamps, const std::optional<std::string>& language,
    const std::string& task) const {
  const k2_internal::SherpaApi& api = api_();
  const RecognizerSettings s = _recognizer_settings(enable_token_timestamps, enable_segment_timestamps, language, task);
  // Has to come before create_recognizer: a model the library rejects can end the process, while a
  // failure here is an exception the caller can handle.
  k2_internal::precheck_model_files(s);
  const k2_internal::abi::RecognizerConfig config = k2_internal::to_abi(s);
  // config points into s, so s has to stay in scope until this call returns.
  const void* handle = api.create_recognizer(&config);
  if (!handle) {
    throw sonara::RuntimeError("sherpa-onnx 无法创建识别器（" + s.loader + "），请检查模型文件: " + s.files.front().second);
  }
  return std::make_shared<k2_internal::Recognizer>(api, handle);
}

void SherpaOnnxEngine::load() {
  auto flag = [&](const char* key) { return defaults.contains(key) && truthy(defaults[key]); };
  std::optional<std::string> language;
  if (auto it = defaults.find("language"); it != defaults.end()) language = text_value(*it, "language");
  std::string task = "transcribe";
  if (auto it = defaults.find("task"); it != defaults.end()) task = text_value(*it, "task");
  const bool token_ts = flag("enable_token_timestamps");
  const bool segment_ts = flag("enable_segment_timestamps");
  // Built into a local first. If this or the settings call after it throws, the engine keeps its
  // earlier recognizer and the fields that describe it.
  std::shared_ptr<k2_internal::Recognizer> built = _build_recognizer(token_ts, segment_ts, language, task);
  // Read again for the resolved values. With no default language Whisper's settings say "en", so a
  // later request for "en" is matched with the default recognizer and builds nothing.
  const RecognizerSettings settings = _recognizer_settings(token_ts, segment_ts, language, task);
  model_ = std::move(built);
  _model = model_;
  model_language_ = settings.language;
  model_task_ = settings.task;
  model_token_timestamps_ = token_ts;
  model_segment_timestamps_ = segment_ts;
  // The cached recognizer was built with the earlier timestamp flags, which its key does not
  // record, so it cannot be reused after a reload.
  asked_.reset();
  asked_key_.clear();
}

std::pair<std::vector<Segment>, std::string> SherpaOnnxEngine::_decode_once(
    const k2_internal::Recognizer& recognizer, std::span<const float> waveform, int sample_rate,
    const std::optional<std::string>& language, double duration_seconds) const {
  // language does not steer the decode, since the recognizer was built for its own; it only fills
  // in when the result names none.
  return k2_internal::segments_from_result(recognizer.decode(waveform, sample_rate), language, duration_seconds);
}

TranscriptionResult SherpaOnnxEngine::_transcribe_chunk(const k2_internal::Recognizer& recognizer,
                                                        std::span<const float> waveform, int sample_rate,
                                                        const std::optional<std::string>& language) const {
  // Tested before the division below. 40000 samples at 16000 Hz make a duration of 2.5 seconds.
  if (sample_rate <= 0) throw sonara::ValueError("sample_rate 必须大于 0。");
  const double duration = static_cast<double>(waveform.size()) / sample_rate;
  auto [segments, lang] = _decode_once(recognizer, waveform, sample_rate, language, duration);
  TranscriptionResult r;
  r.segments = std::move(segments);
  r.language = std::move(lang);
  return r;
}

TranscriptionResult SherpaOnnxEngine::transcribe(const AudioInput& audio, const TranscribeOptions& given) {
  const TranscribeOptions options = _take_pipeline_options(given);
  const bool whisper = loader && *loader == "sherpa_whisper";

  if (options.vad_filter) {
    std::shared_ptr<const k2_internal::Recognizer> rec = _build_recognizer(
        options.word_timestamps, options.word_timestamps && whisper, options.language, options.task);
    // Holds the recognizer by shared pointer and the language by value, so both last as long as
    // the callable does.
    auto chunk = [this, rec, language = options.language](std::span<const float> samples, int rate) {
      return _transcribe_chunk(*rec, samples, rate, language);
    };
    return transcribe_with_vad(audio, _vad_call(options, models_root, chunk));
  }

  // Comes after the vad_filter branch, so a call that uses it never builds the default recognizer.
  if (!model_) load();
  LoadedAudio loaded;
  if (const auto* path = std::get_if<std::filesystem::path>(&audio)) {
    loaded = load_audio(*path, options.sample_rate);
  } else {
    loaded = load_audio(std::span<const float>(std::get<std::vector<float>>(audio)), options.sample_rate);
  }
  const auto& progress = options.progress_callback;
  if (progress) progress(0.0, 1.0);
  std::shared_ptr<const k2_internal::Recognizer> rec = model_;
  // Transducer settings carry no language, so asking for one would build an identical recognizer;
  // there it only serves as the fallback label of the result.
  const bool language_aware = whisper || (loader && *loader == "sherpa_sensevoice");
  const bool other_language = language_aware && options.language && !options.language->empty() &&
                              *options.language != model_language_;
  const bool other_task = whisper && options.task != model_task_;
  if (whisper && options.word_timestamps) {
    // Tested before the language and task, which are passed along here, so this recognizer covers
    // those differences as well. It is not stored in asked_ and goes when the call ends.
    rec = _build_recognizer(true, true, options.language, options.task);
  } else if (other_language || other_task) {
    // The caller's language and task are honoured, not left to the defaults
    // the model was loaded with.
    const std::string key = options.language.value_or("") + '\n' + options.task;
    if (!asked_ || asked_key_ != key) {
      // The old recognizer is released before the new one is built, so two cached models are not
      // in memory at once. If the build throws, asked_ stays null and the next call builds again,
      // whatever asked_key_ still holds.
      asked_.reset();
      // Takes over the default recognizer's timestamp flags, so changing the language or task does
      // not change the kind of timing asked for.
      asked_ = _build_recognizer(model_token_timestamps_, model_segment_timestamps_, options.language, options.task);
      asked_key_ = key;
    }
    rec = asked_;
  }
  TranscriptionResult r = _transcribe_chunk(*rec, loaded.samples, loaded.sample_rate, options.language);
  // A failed decode throws before this line, so 1.0 is reported only for a finished result.
  if (progress) progress(1.0, 1.0);
  return r;
}

}  // namespace voxmill
