/*
 * Turns engine options into settings by name, hands them to a backend, and converts the decoded
 * segments into a TranscriptionResult. The constructor takes its two text options out of the
 * engine kwargs; load merges what is left with its own settings and asks the backend for a model;
 * transcribe loads on first use, then either decodes the whole audio once or gives the VAD code a
 * callback that decodes span by span. Both roads end in _decode_once, which needs model_ to be
 * set.
 */
#include "voxmill/engines/ct2runner.h"

#include "common/errors.h"
#include "voxmill/engines/ct2settings.h"
#include "voxmill/engines/gatedscribe.h"

namespace voxmill {

const char* const CT2_MISSING_MESSAGE =
    "未安装 faster-whisper 运行库（CTranslate2）。请安装 CTranslate2 开发包后重新构建（CMake 找到它时会自动启用），"
    "或改用 pywhispercpp / sherpa-onnx 引擎。";

#ifndef VOXMILL_HAVE_CT2
// Built without CTranslate2: the engine reports its runtime as missing. With
// it, ctranslate2/ct2backend.cpp defines this.
std::shared_ptr<Ct2Backend> builtin_ct2_backend() { return nullptr; }
#endif

namespace {

// Erases the key it reads, so load does not meet it again among the remaining engine options and
// refuse it as a repeat. An absent key gives the fallback; a null value counts as non-text and
// throws.
std::string text_option(Json& kwargs, const char* name, const char* fallback) {
  auto it = kwargs.find(name);
  if (it == kwargs.end()) return fallback;
  if (!it->is_string()) throw sonara::TypeError(std::string(name) + " 必须是文本。");
  std::string v = it->get<std::string>();
  kwargs.erase(it);
  return v;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

FasterWhisperEngine::FasterWhisperEngine(EngineConfig config, std::shared_ptr<Ct2Backend> backend)
    : ASREngine(std::move(config)), backend_(std::move(backend)) {
  device = text_option(_engine_kwargs, "device", "auto");
  compute_type = text_option(_engine_kwargs, "compute_type", "default");
}

void FasterWhisperEngine::load() {
  std::shared_ptr<Ct2Backend> backend = backend_ ? backend_ : builtin_ct2_backend();
  if (!backend) {
    auto cause = std::make_exception_ptr(sonara::RuntimeError("本程序构建时未找到 CTranslate2"));
    throw sonara::MissingFacilityError(CT2_MISSING_MESSAGE, cause);
  }
  std::string dir;
  if (auto it = runtime_files.find("model_dir"); it != runtime_files.end() && it->is_string()) {
    dir = it->get<std::string>();
  }
  if (dir.empty() && model_path) dir = *model_path;
  if (dir.empty()) throw sonara::ValueError("faster-whisper 需要 model_dir。");

  Json settings = Json::object();
  settings["device"] = device;
  settings["compute_type"] = compute_type;
  settings["local_files_only"] = true;
  // The three entries above are set before the options are merged, so an option such as
  // local_files_only is refused here even when its value agrees; model_size_or_path is refused
  // because the directory is passed separately.
  for (const auto& [k, v] : engine_options_map(_engine_kwargs).items()) {
    if (settings.contains(k) || k == "model_size_or_path") {
      throw sonara::TypeError("faster-whisper 模型参数重复: " + k);
    }
    settings[k] = v;
  }
  // Every setting must be one CTranslate2 has: refused by name here, before
  // anything is created, rather than lost on the way.
  ct2::create_settings(settings);
  model_ = backend->create(dir, settings);
  if (!model_) throw sonara::RuntimeError("faster-whisper 模型创建失败: " + dir);
  _model = model_;
}

Json _ct2_decode_settings(const TranscribeOptions& o) {
  Json s = Json::object();
  s["language"] = optional_text(o.language);
  s["task"] = o.task;
  s["temperature"] = static_cast<double>(o.temperature);
  s["beam_size"] = o.beam_size;
  s["initial_prompt"] = optional_text(o.initial_prompt);
  s["word_timestamps"] = o.word_timestamps;
  // Extras are written last and win: beam_size 3 in extra replaces an o.beam_size of 5.
  if (o.extra.is_object()) {
    for (const auto& [k, v] : o.extra.items()) s[k] = v;
  }
  return s;
}

TranscriptionResult FasterWhisperEngine::_decode_once(const AudioInput& audio, const TranscribeOptions& options) {
  if (!model_) throw sonara::RuntimeError("faster-whisper 模型尚未加载。");
  const Json settings = _ct2_decode_settings(options);
  ct2::decode_settings(settings);  // refuses what CTranslate2 cannot take
  auto [segments, info] = model_->transcribe(audio, settings);
  TranscriptionResult r;
  r.segments.reserve(segments.size());
  for (auto& s : segments) {
    Segment out;
    out.start = s.start;
    out.end = s.end;
    out.text = std::move(s.text);
    // A no_speech_prob of 0.2 becomes a probability of 0.8; a segment without one gets 0.0, not
    // 1.0.
    out.probability = s.no_speech_prob ? 1.0 - *s.no_speech_prob : 0.0;
    r.segments.push_back(std::move(out));
  }
  if (info.language) {
    r.language = *info.language;
  } else if (options.language && !options.language->empty()) {
    r.language = *options.language;
  }
  return r;
}

TranscriptionResult FasterWhisperEngine::transcribe(const AudioInput& audio, const TranscribeOptions& given) {
  if (!model_) load();
  const TranscribeOptions options = _take_pipeline_options(given);
  if (options.vad_filter) {
    TranscribeOptions per_span = options;
    // The callback is cleared only in the copy the chunk captures; options, which still holds it,
    // goes to _vad_call.
    per_span.progress_callback = nullptr;
    auto chunk = [this, per_span](std::span<const float> samples, int) {
      return _decode_once(std::vector<float>(samples.begin(), samples.end()), per_span);
    };
    return transcribe_with_vad(audio, _vad_call(options, models_root, chunk));
  }
  const auto& progress = options.progress_callback;
  if (progress) progress(0.0, 1.0);
  TranscriptionResult r = _decode_once(audio, options);
  if (progress) progress(1.0, 1.0);
  return r;
}

}  // namespace voxmill
