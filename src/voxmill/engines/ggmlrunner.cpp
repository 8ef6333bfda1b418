/*
 * Runs speech recognition on a ggml model file through whisper.cpp. Named options are turned into
 * one parameter struct: the engine options are applied once when the model loads, then each decode
 * copies that result and lays the call's own settings over it. A load checks the options, then the
 * file, then creates the context; a transcription, whole or in speech spans, ends in the same
 * single decode on that context. C++ exceptions are kept from crossing the C library, and its
 * error lines are gathered per thread to word the exceptions thrown afterwards.
 */
#include "voxmill/engines/ggmlrunner.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>

#include <whisper.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/errors.h"
#include "common/textform.h"
#include "voxmill/engines/gatedscribe.h"
#include "voxmill/engines/ggmlfile.h"
#include "voxmill/engines/ggmlrunner_internal.h"
#include "voxmill/vad/load_audio.h"

namespace voxmill {

namespace {

using sonara::TypeError;
using sonara::ValueError;

// whisper.cpp (and ggml) log through one process-wide sink. We keep the lines
// of the thread that is inside one of our calls, to word its errors, and drop
// everything else.
thread_local std::string* t_log_capture = nullptr;

// The cap is tested before appending, so one line may overrun it: with 4,000 bytes held, a
// 200-byte line is still taken whole and the next is dropped. Levels other than error and warning
// are left out, so a reason is not buried in load chatter.
void whisper_log_sink(ggml_log_level level, const char* text, void*) {
  if (!t_log_capture || !text) return;
  if (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_WARN) {
    try {
      if (t_log_capture->size() < 4096) *t_log_capture += text;
    } catch (...) {  // nothing may leave a C callback; the reason is only lost
    }
  }
}

// Both loading and decoding call this before they open a capture; call_once keeps a second engine
// on another thread from registering the sink again at the same time.
void install_log_sink() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(whisper_log_sink, nullptr); });
}

// Points the thread's capture at this object's own text for as long as the scope lasts. The
// earlier pointer is put back on leaving, also when an exception unwinds, so a nested scope hands
// over to the outer one and the sink is never left with a dead string.
class LogCaptureScope {
 public:
  LogCaptureScope() : saved_(t_log_capture) { t_log_capture = &text_; }
  ~LogCaptureScope() { t_log_capture = saved_; }
  // Trailing newlines and spaces go because the text is put at the end of an error message. Empty
  // when nothing was logged, in which case the callers leave out the colon too.
  std::string reason() const {
    std::string t = text_;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return sonara::sanitize_utf8(t);
  }

 private:
  std::string* saved_;
  std::string text_;
};

// Accepts numbers as flags: 0 is false, while 1, -2 and 0.5 are true. A string such as "true" is
// refused rather than interpreted.
bool truthy_number(const Json& v, const std::string& name) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  throw TypeError("whisper.cpp 参数 `" + name + "` 必须是布尔值。");
}

// Truncates toward zero before the range test: 4.9 gives 4, -0.5 gives 0. A boolean is refused,
// though a flag setting does accept a number.
int int_of(const Json& v, const std::string& name) {
  if (v.is_number() && !v.is_boolean()) {
    const double d = std::trunc(v.get<double>());
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    // The test must come before the cast, since casting a double outside int's range is undefined.
    if (!(d >= INT32_MIN && d <= INT32_MAX)) throw ValueError("whisper.cpp 参数 `" + name + "` 超出范围。");
    return static_cast<int>(d);
  }
  throw TypeError("whisper.cpp 参数 `" + name + "` 必须是整数。");
}

float float_of(const Json& v, const std::string& name) {
  if (v.is_number() && !v.is_boolean()) return static_cast<float>(v.get<double>());
  throw TypeError("whisper.cpp 参数 `" + name + "` 必须是数字。");
}

// Null means "not set". An empty string comes back as an empty string, and what it means is
// decided where the setting is stored or handed out.
std::optional<std::string> text_of(const Json& v, const std::string& name) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  throw TypeError("whisper.cpp 参数 `" + name + "` 必须是文本。");
}

}  // namespace

namespace ggml_internal {

// The three text pointers stay null inside params_; the strings live in the members beside it and
// c_params() joins them up. Copying this object therefore never copies a pointer into another
// object's string.
WhisperParams::WhisperParams(whisper_sampling_strategy strategy) : params_(whisper_full_default_params(strategy)) {
  params_.print_progress = false;
  params_.print_realtime = false;
  params_.print_timestamps = false;
  params_.print_special = false;
  params_.language = nullptr;
  params_.initial_prompt = nullptr;
  params_.suppress_regex = nullptr;
}

// Looks the name up in the three tables of plain fields first, then among the settings that need
// their own handling. A map setting is applied key by key, so a refused key can leave earlier ones
// already set; the callers here work on a local object that the exception discards.
void WhisperParams::set(const std::string& name, const Json& value) {
  auto& p = params_;
  struct BoolField { const char* name; bool whisper_full_params::*field; };
  struct IntField { const char* name; int whisper_full_params::*field; };
  struct FloatField { const char* name; float whisper_full_params::*field; };
  // Member pointers let one loop serve all the flags; a new flag needs only a row. The last two
  // rows are two names for one field, so whichever is set later wins.
  static const BoolField kBools[] = {
      {"translate", &whisper_full_params::translate},
      {"no_context", &whisper_full_params::no_context},
      {"no_timestamps", &whisper_full_params::no_timestamps},
      {"single_segment", &whisper_full_params::single_segment},
      {"print_special", &whisper_full_params::print_special},
      {"print_progress", &whisper_full_params::print_progress},
      {"print_realtime", &whisper_full_params::print_realtime},
      {"print_timestamps", &whisper_full_params::print_timestamps},
      {"token_timestamps", &whisper_full_params::token_timestamps},
      {"split_on_word", &whisper_full_params::split_on_word},
      {"debug_mode", &whisper_full_params::debug_mode},
      {"tdrz_enable", &whisper_full_params::tdrz_enable},
      {"carry_initial_prompt", &whisper_full_params::carry_initial_prompt},
      {"detect_language", &whisper_full_params::detect_language},
      {"suppress_blank", &whisper_full_params::suppress_blank},
      {"suppress_nst", &whisper_full_params::suppress_nst},
      {"suppress_non_speech_tokens", &whisper_full_params::suppress_nst},
  };
  static const IntField kInts[] = {
      {"n_threads", &whisper_full_params::n_threads},
      {"n_max_text_ctx", &whisper_full_params::n_max_text_ctx},
      {"offset_ms", &whisper_full_params::offset_ms},
      {"duration_ms", &whisper_full_params::duration_ms},
      {"max_len", &whisper_full_params::max_len},
      {"max_tokens", &whisper_full_params::max_tokens},
      {"audio_ctx", &whisper_full_params::audio_ctx},
  };
  static const FloatField kFloats[] = {
      {"thold_pt", &whisper_full_params::thold_pt},
      {"thold_ptsum", &whisper_full_params::thold_ptsum},
      {"temperature", &whisper_full_params::temperature},
      {"max_initial_ts", &whisper_full_params::max_initial_ts},
      {"length_penalty", &whisper_full_params::length_penalty},
      {"temperature_inc", &whisper_full_params::temperature_inc},
      {"entropy_thold", &whisper_full_params::entropy_thold},
      {"logprob_thold", &whisper_full_params::logprob_thold},
      {"no_speech_thold", &whisper_full_params::no_speech_thold},
  };
  for (const auto& f : kBools) {
    if (name == f.name) {
      p.*(f.field) = truthy_number(value, name);
      return;
    }
  }
  for (const auto& f : kInts) {
    if (name == f.name) {
      const int v = int_of(value, name);
      // Checked here as well as at load, because a call's extra options can carry a thread count
      // of their own. 0.9 is refused too: it has been truncated to 0 by now.
      if (name == "n_threads" && v < 1) throw ValueError("whisper.cpp 参数 `n_threads` 必须至少为 1。");
      p.*(f.field) = v;
      return;
    }
  }
  for (const auto& f : kFloats) {
    if (name == f.name) {
      p.*(f.field) = float_of(value, name);
      return;
    }
  }
  if (name == "language") {
    language_ = text_of(value, name);
    // Empty counts as none, so a per-call extra of "" or null undoes a language set in the engine
    // options and brings back auto-detection.
    if (language_ && language_->empty()) language_.reset();
  } else if (name == "initial_prompt") {
    initial_prompt_ = text_of(value, name);
  } else if (name == "suppress_regex") {
    suppress_regex_ = text_of(value, name);
  } else if (name == "best_of") {
    p.greedy.best_of = int_of(value, name);
  } else if (name == "greedy") {
    if (!value.is_object()) throw TypeError("whisper.cpp 参数 `greedy` 必须是映射。");
    // Only the keys given are written: an empty map changes nothing, and the value from the
    // strategy's defaults or an earlier call stays.
    for (const auto& [k, v] : value.items()) {
      if (k != "best_of") throw ValueError("未知的 whisper.cpp 参数: greedy." + k);
      p.greedy.best_of = int_of(v, "greedy.best_of");
    }
  } else if (name == "beam_search") {
    if (!value.is_object()) throw TypeError("whisper.cpp 参数 `beam_search` 必须是映射。");
    for (const auto& [k, v] : value.items()) {
      if (k == "beam_size") {
        p.beam_search.beam_size = int_of(v, "beam_search.beam_size");
      } else if (k == "patience") {
        p.beam_search.patience = float_of(v, "beam_search.patience");
      } else {
        throw ValueError("未知的 whisper.cpp 参数: beam_search." + k);
      }
    }
  } else {
    throw ValueError("未知的 whisper.cpp 参数: " + name);
  }
}

whisper_full_params WhisperParams::c_params() const {
  // The returned struct is a copy, but its text pointers lead into this object's strings. Take it
  // after the last set(), and keep this object alive until the decode has returned.
  whisper_full_params p = params_;
  p.language = language_ ? language_->c_str() : "auto";
  p.initial_prompt = initial_prompt_ && !initial_prompt_->empty() ? initial_prompt_->c_str() : nullptr;
  p.suppress_regex = suppress_regex_ && !suppress_regex_->empty() ? suppress_regex_->c_str() : nullptr;
  return p;
}

// Temperature is written for every call, so it overrides one from the engine options. The other
// entries are left out when the call does not ask for them, which lets the model-level value show
// through.
Json _decode_settings(const TranscribeOptions& o) {
  Json s = Json::object();
  s["temperature"] = static_cast<double>(o.temperature);
  if (o.language && !o.language->empty()) s["language"] = *o.language;
  if (o.task == "translate") s["translate"] = true;
  if (o.beam_size > 1) {
    Json beam = Json::object();
    beam["beam_size"] = o.beam_size;
    beam["patience"] = 1.0;
    s["beam_search"] = beam;
  }
  if (o.initial_prompt && !o.initial_prompt->empty()) s["initial_prompt"] = *o.initial_prompt;
  if (o.word_timestamps) s["token_timestamps"] = true;
  if (o.extra.is_object()) {
    // Replaces the whole entry and does not merge maps: a beam of 5 with an extra beam_search of
    // {beam_size: 3} leaves just beam_size 3, without the patience of 1.0 written above.
    for (const auto& [k, v] : o.extra.items()) s[k] = v;
  }
  return s;
}

// The strategy has to be known first, because whisper.cpp's defaults are chosen by it; the
// remaining options are then laid over those defaults. The loop skips its key, which set() would
// reject as unknown.
WhisperParams _base_params(const Json& engine_kwargs) {
  whisper_sampling_strategy strategy = WHISPER_SAMPLING_GREEDY;
  if (engine_kwargs.contains("params_sampling_strategy")) {
    const int v = int_of(engine_kwargs.at("params_sampling_strategy"), "params_sampling_strategy");
    if (v != 0 && v != 1) throw ValueError("whisper.cpp 参数 `params_sampling_strategy` 只能是 0 或 1。");
    strategy = v == 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY;
  }
  WhisperParams params(strategy);
  for (const auto& [k, v] : engine_kwargs.items()) {
    if (k == "params_sampling_strategy") continue;
    params.set(k, v);
  }
  return params;
}

LoadedWhisper::~LoadedWhisper() {
  // The context is null when loading threw before or while creating it.
  if (ctx) whisper_free(ctx);
}

// The cast is unchecked: it holds only for an engine whose _model was filled by the load() below.
std::shared_ptr<LoadedWhisper> _loaded(const ASREngine& engine) {
  return std::static_pointer_cast<LoadedWhisper>(engine._model);
}

}  // namespace ggml_internal

// Takes the thread count out of the options so that load() can treat one still found there as a
// duplicate. Only kind and int range are tested here: 2.9 becomes 2, while 0 is accepted now and
// refused by load().
PyWhisperCppEngine::PyWhisperCppEngine(EngineConfig config) : ASREngine(std::move(config)) {
  auto it = _engine_kwargs.find("n_threads");
  if (it != _engine_kwargs.end()) {
    if (!it->is_number() || it->is_boolean()) throw TypeError("n_threads 必须是数字。");
    const double d = std::trunc(it->get<double>());
    if (!(d >= INT32_MIN && d <= INT32_MAX)) throw ValueError("n_threads 超出范围。");
    n_threads = static_cast<int>(d);
    _engine_kwargs.erase(it);
  }
}

PyWhisperCppEngine::~PyWhisperCppEngine() = default;

// Everything is built in a local model and stored in the last two lines, so an exception on the
// way leaves an earlier model in use. Options are checked before the file is read, so a misspelt
// name fails without that work.
void PyWhisperCppEngine::load() {
  _add_cuda_dll_directory();
  // whisper.cpp is linked into this program: the runtime is always present.
  std::string path;
  if (auto it = runtime_files.find("model"); it != runtime_files.end() && it->is_string()) {
    path = it->get<std::string>();
  }
  if (path.empty() && model_path) path = *model_path;
  if (path.empty()) throw ValueError("pywhispercpp 需要模型文件路径。");
  engine_options_map(_engine_kwargs);
  if (_engine_kwargs.contains("model") || _engine_kwargs.contains("n_threads")) {
    throw TypeError(std::string("whisper.cpp 模型参数重复: ") + (_engine_kwargs.contains("model") ? "model" : "n_threads"));
  }
  if (n_threads < 1) throw ValueError("n_threads 必须至少为 1。");

  auto model = std::make_shared<ggml_internal::LoadedWhisper>();
  model->base = ggml_internal::_base_params(_engine_kwargs);
  // Set after the options, as the model-level count. A call's extra "n_threads" can still replace
  // it for that one decode.
  model->base.raw().n_threads = n_threads;

  // whisper.cpp would take a cut file for a test model and fail at the first
  // decode (or crash there); such a file fails here, before any context exists.
  if (std::string fault = ggml_file_fault(path); !fault.empty()) {
    throw sonara::RuntimeError("whisper.cpp 无法加载模型 " + path + ": " + fault + "。请重新下载该模型。");
  }

  install_log_sink();
  LogCaptureScope capture;
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  model->ctx = whisper_init_from_file_with_params(path.c_str(), cparams);
  if (!model->ctx) {
    std::string reason = capture.reason();
    throw sonara::RuntimeError("whisper.cpp 无法加载模型 " + path + (reason.empty() ? "" : ": " + reason));
  }
  // The engine and its base class share one object; the previous context is freed when its last
  // holder lets go, which may be someone who got it from _loaded().
  model_ = std::move(model);
  _model = model_;
}

namespace {

// Links whisper.cpp's C callbacks to the caller's abort function. It sits on the stack of
// _decode_once, which outlasts the whisper_full call that uses it; `ask` is set before the hooks
// are installed.
struct AbortState {
  const std::function<bool()>* ask = nullptr;
  bool aborted = false;
  std::exception_ptr error;
};

// Once it has answered true it keeps doing so without asking the caller again. An exception cannot
// travel through C frames, so it is stored and turned into an abort, and _decode_once rethrows it.
bool abort_hook(void* user_data) {
  auto* st = static_cast<AbortState*>(user_data);
  if (st->aborted) return true;
  try {
    if ((*st->ask)()) st->aborted = true;
  } catch (...) {
    st->error = std::current_exception();
    st->aborted = true;
  }
  return st->aborted;
}

// The sense is inverted: whisper.cpp goes on with encoding when this hook returns true, whereas
// the abort hook returns true to stop.
bool encoder_begin_hook(whisper_context*, whisper_state*, void* user_data) { return !abort_hook(user_data); }

}  // namespace

TranscriptionResult PyWhisperCppEngine::_decode_once(std::span<const float> samples, const TranscribeOptions& options) {
  if (!model_) throw sonara::RuntimeError("pywhispercpp 模型尚未加载。");
  // A copy, so this call's settings end with it and the model's own remain as loaded.
  ggml_internal::WhisperParams params = model_->base;
  const Json settings = ggml_internal::_decode_settings(options);
  for (const auto& [k, v] : settings.items()) params.set(k, v);

  whisper_full_params cp = params.c_params();
  AbortState abort_state;
  if (options.abort_callback) {
    abort_state.ask = &options.abort_callback;
    cp.abort_callback = abort_hook;
    cp.abort_callback_user_data = &abort_state;
    cp.encoder_begin_callback = encoder_begin_hook;
    cp.encoder_begin_callback_user_data = &abort_state;
  }

  install_log_sink();
  LogCaptureScope capture;
  whisper_context* ctx = model_->ctx;
  const int rc = whisper_full(ctx, cp, samples.data(), static_cast<int>(samples.size()));
  // The order matters. A throwing callback sets both error and aborted, and an aborted run also
  // returns a non-zero code; testing rc first would report a cancelled decode as a recognition
  // failure.
  if (abort_state.error) std::rethrow_exception(abort_state.error);
  if (abort_state.aborted) throw sonara::RuntimeError(RECOGNITION_ABORTED_MESSAGE);
  if (rc != 0) {
    std::string reason = capture.reason();
    throw sonara::RuntimeError("whisper.cpp 识别失败 (" + std::to_string(rc) + ")" + (reason.empty() ? "" : ": " + reason));
  }

  TranscriptionResult result;
  // The segments are read from the context itself, so they must be copied out before the next
  // decode on it overwrites them.
  const int n = whisper_full_n_segments(ctx);
  const whisper_token eot = whisper_token_eot(ctx);
  result.segments.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Segment s;
    // whisper.cpp counts time in steps of 10 ms: a t0 of 150 becomes 1.5 seconds.
    s.start = static_cast<double>(whisper_full_get_segment_t0(ctx, i)) / 100.0;
    s.end = static_cast<double>(whisper_full_get_segment_t1(ctx, i)) / 100.0;
    const char* text = whisper_full_get_segment_text(ctx, i);
    s.text = sonara::sanitize_utf8(text ? text : "");
    // Mean probability of the segment's text tokens.
    double sum = 0.0;
    int count = 0;
    const int nt = whisper_full_n_tokens(ctx, i);
    for (int t = 0; t < nt; ++t) {
      // Ids from end-of-text upward are special and timestamp tokens, not words. Text tokens at
      // 0.9 and 0.7 plus one timestamp give 0.8; a segment without text tokens gets 0.0 instead of
      // a division by zero.
      if (whisper_full_get_token_id(ctx, i, t) >= eot) continue;
      sum += whisper_full_get_token_p(ctx, i, t);
      ++count;
    }
    s.probability = count > 0 ? sum / count : 0.0;
    result.segments.push_back(std::move(s));
  }
  // Reports the language asked for, not one detected; under auto-detection the field is left as it
  // was constructed.
  if (options.language && !options.language->empty()) result.language = *options.language;
  return result;
}

TranscriptionResult PyWhisperCppEngine::transcribe(const AudioInput& audio, const TranscribeOptions& given) {
  if (!model_) load();
  const TranscribeOptions options = _take_pipeline_options(given);

  if (options.vad_filter) {
    TranscribeOptions per_span = options;
    per_span.progress_callback = nullptr;
    // Captures the options by value, abort callback included, so each span can be cancelled.
    // Progress is taken out of this copy only; the pipeline receives the full options.
    auto decode_chunk = [this, per_span](std::span<const float> chunk, int) { return _decode_once(chunk, per_span); };
    return transcribe_with_vad(audio, _vad_call(options, models_root, decode_chunk));
  }

  const auto& progress = options.progress_callback;
  if (progress) progress(0.0, 1.0);
  TranscriptionResult result;
  if (const auto* samples = std::get_if<std::vector<float>>(&audio)) {
    result = _decode_once(*samples, options);
  } else {
    const LoadedAudio loaded = load_audio(std::get<std::filesystem::path>(audio), DEFAULT_AUDIO_RATE);
    result = _decode_once(loaded.samples, options);
  }
  // Reached only after a decode that succeeded; a failure or an abort throws past it.
  if (progress) progress(1.0, 1.0);
  return result;
}

std::vector<std::string> _cuda_dll_candidates(const std::optional<std::string>& cuda_path) {
  std::vector<std::string> raw;
  if (cuda_path && !cuda_path->empty()) raw.push_back(*cuda_path);
  raw.emplace_back("C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\v12.4\\bin");
  raw.emplace_back("C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\v12.0\\bin");
  raw.emplace_back("C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\v11.8\\bin");
  std::vector<std::string> out;
  for (std::string c : raw) {
    while (c.size() > 1 && (c.back() == '\\' || c.back() == '/')) c.pop_back();
    // Needs the trailing separators gone: for "D:\CUDA\bin\" the last component would otherwise be
    // empty and a second "bin" would be added. Only the copy in `last` is lowercased, so "BIN"
    // matches while the path keeps its spelling.
    const size_t cut = c.find_last_of("\\/");
    std::string last = cut == std::string::npos ? c : c.substr(cut + 1);
    for (char& ch : last) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (last != "bin") c += "\\bin";
    out.push_back(c);
  }
  return out;
}

void _add_cuda_dll_directory() {
#ifdef _WIN32
  const char* env = std::getenv("CUDA_PATH");
  std::optional<std::string> cuda = env ? std::optional<std::string>(env) : std::nullopt;
  for (const std::string& dir : _cuda_dll_candidates(cuda)) {
    std::error_code ec;
    // The error_code form reports an unreadable path as absent instead of throwing, so one bad
    // candidate does not stop the rest.
    if (!std::filesystem::exists(std::filesystem::u8path(dir), ec)) continue;
    const std::wstring wide = std::filesystem::u8path(dir).wstring();
    AddDllDirectory(wide.c_str());  // a refusal is ignored
  }
#endif
}

}  // namespace voxmill
