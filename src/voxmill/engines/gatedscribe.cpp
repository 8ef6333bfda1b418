/*
 * Recognises a recording in pieces: speech spans are detected first, each is decoded separately,
 * and the results are merged on the recording's own time line. An engine's options pass through
 * _take_pipeline_options, which empties the pipeline's names out of the free-form `extra` map, and
 * then _vad_call, which packs them for transcribe_with_vad. SpeechSpanPipeline::run then drives
 * the whole sequence, reaching audio loading, model lookup and detection only through its seams,
 * so each can be replaced. Per-call data stays in run's locals; the pipeline itself keeps just the
 * seams and a logger reference.
 */
#include "voxmill/engines/gatedscribe.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "common/errors.h"
#include "common/textform.h"
#include "common/userdirs.h"
#include "voxmill/models/installation.h"

namespace voxmill {

using sonara::ascii_trim;

namespace {

using sonara::TypeError;
using sonara::ValueError;

// Text must be a number to its last character once trimmed: " 0.6 " gives 0.6, while "0.6x" stops
// strtod one character early and is refused.
double to_float(const Json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string t = ascii_trim(v.get<std::string>());
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a stale ERANGE would reject a
    // good number.
    errno = 0;
    double d = t.empty() ? 0.0 : std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size() || errno == ERANGE) {
      throw ValueError(std::string("语音检测参数 `") + key + "` 不是数字: " + v.get<std::string>());
    }
    return d;
  }
  throw TypeError(std::string("语音检测参数 `") + key + "` 必须是数字或数字文本。");
}

// Floats truncate toward zero (250.9 gives 250, -3.7 gives -3), but text must be an optional sign
// and digits, so "250.9" as text is refused.
int to_int(const Json& v, const char* key) {
  double d = 0.0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // Unsigned values are compared as unsigned: 2^64-1 read as int64_t would turn into -1 and pass
    // the range test.
    if (v.is_number_unsigned() ? v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)
                               : (v.get<int64_t>() > INT32_MAX || v.get<int64_t>() < INT32_MIN)) {
      throw ValueError(std::string("语音检测参数 `") + key + "` 超出范围。");
    }
    return static_cast<int>(v.get<int64_t>());
  }
  if (v.is_number_float()) {
    d = std::trunc(v.get<double>());
  } else if (v.is_string()) {
    const std::string t = ascii_trim(v.get<std::string>());
    // Skips one sign; a lone "+" or an empty text then has no digits left and is refused.
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool digits = i < t.size();
    for (size_t j = i; j < t.size(); ++j) digits = digits && t[j] >= '0' && t[j] <= '9';
    if (!digits) throw ValueError(std::string("语音检测参数 `") + key + "` 不是整数: " + v.get<std::string>());
    // Parsing as double lets an overlong digit string become a huge value or infinity, which the
    // range check below refuses.
    d = std::strtod(t.c_str(), nullptr);
  } else {
    throw TypeError(std::string("语音检测参数 `") + key + "` 必须是数字或整数文本。");
  }
  // Must come before the cast, since converting NaN or an out-of-range double to int is undefined.
  if (!std::isfinite(d) || d > INT32_MAX || d < INT32_MIN) {
    throw ValueError(std::string("语音检测参数 `") + key + "` 超出范围。");
  }
  return static_cast<int>(d);
}

}  // namespace

const Json& _VAD_PARAMETER_DEFAULTS() {
  static const Json defaults = [] {
    Json d = Json::object();
    d["threshold"] = 0.5;
    d["min_speech_duration_ms"] = 250;
    d["min_silence_duration_ms"] = 100;
    d["speech_pad_ms"] = 30;
    return d;
  }();
  return defaults;
}

VadParameters _normalize_vad_parameters(const std::optional<Json>& vad_parameters) {
  Json given = Json::object();
  if (vad_parameters && !vad_parameters->is_null()) {
    if (!vad_parameters->is_object()) throw TypeError("vad_parameters 必须是映射。");
    given = *vad_parameters;
  }
  const Json& defaults = _VAD_PARAMETER_DEFAULTS();
  // Returns a reference into `given` or the static defaults, both of which outlive its use here. A
  // key present with null is still picked, so it raises TypeError instead of falling back to the
  // default.
  auto pick = [&](const char* key) -> const Json& {
    auto it = given.find(key);
    return it != given.end() ? *it : defaults.at(key);
  };
  VadParameters p;
  p.threshold = to_float(pick("threshold"), "threshold");
  p.min_speech_duration_ms = to_int(pick("min_speech_duration_ms"), "min_speech_duration_ms");
  p.min_silence_duration_ms = to_int(pick("min_silence_duration_ms"), "min_silence_duration_ms");
  p.speech_pad_ms = to_int(pick("speech_pad_ms"), "speech_pad_ms");
  return p;
}

// Clamps while still in double, so a negative or huge time never reaches the size_t cast. With
// 20000 samples at 16000 Hz, 1.5 s gives 24000 and is cut to 20000.
size_t _span_sample(double seconds, int rate, size_t low, size_t total) {
  const double x = std::nearbyint(seconds * static_cast<double>(rate));  // ties to even
  if (!(x > static_cast<double>(low))) return low;  // also NaN
  if (x >= static_cast<double>(total)) return total;
  return static_cast<size_t>(x);
}

SpeechSpanSeams default_speech_span_seams() {
  SpeechSpanSeams s;
  s.load_audio = [](const AudioInput& audio, std::optional<int> rate) {
    if (const auto* path = std::get_if<std::filesystem::path>(&audio)) return load_audio(*path, rate);
    return load_audio(std::span<const float>(std::get<std::vector<float>>(audio)), rate);
  };
  s.ensure_model = [](const std::string& model_id, const std::optional<std::string>& models_root) {
    InstallOptions o;
    if (models_root) o.models_root = std::filesystem::path(*models_root);
    return ensure_model(model_id, o);
  };
  s.speech_timestamps = [](std::span<const float> samples, const SpeechTimestampOptions& o) {
    return get_speech_timestamps(samples, o);
  };
  return s;
}

sonara::Logger& gatedscribe_logger() {
  // Never deleted, so references to it stay valid even while other statics are destroyed at exit.
  static sonara::Logger* log = new sonara::Logger("voxmill.gatedscribe");
  return *log;
}

// The logger is held by reference and must outlive the pipeline.
SpeechSpanPipeline::SpeechSpanPipeline(SpeechSpanSeams seams, sonara::Logger& log)
    : seams_(std::move(seams)), log_(log) {}

std::string SpeechSpanPipeline::resolve_vad_model_path(const std::optional<std::string>& vad_model,
                                                       const std::optional<std::string>& models_root) const {
  // A given path bypasses the model store, so models_root has no effect then.
  if (vad_model) return sonara::absolute_user_path(*vad_model).string();
  return seams_.ensure_model(VAD_MODEL_ID, models_root).string();
}

TranscriptionResult SpeechSpanPipeline::run(const AudioInput& audio, const VadCall& call) const {
  // An empty function would otherwise throw inside the loop's try and be counted as a failed span.
  if (!call.decode_chunk) throw TypeError("decode_chunk 不能为空。");
  // The kind of each argument is checked before any work; the settings'
  // values only after the audio is loaded and the detector model found.
  if (call.vad_parameters && !call.vad_parameters->is_null() && !call.vad_parameters->is_object()) {
    throw TypeError("vad_parameters 必须是映射。");
  }
  const LoadedAudio loaded = seams_.load_audio(audio, call.sample_rate);
  const std::vector<float>& samples = loaded.samples;
  const int rate = loaded.sample_rate;

  SpeechTimestampOptions opts;
  opts.model_path = resolve_vad_model_path(call.vad_model, call.models_root);
  const VadParameters params = _normalize_vad_parameters(call.vad_parameters);
  // Uses the rate the loader returned, not the one requested, so detection and the sample indices
  // below agree.
  opts.sample_rate = rate;
  opts.threshold = params.threshold;
  opts.min_speech_duration_ms = params.min_speech_duration_ms;
  opts.min_silence_duration_ms = params.min_silence_duration_ms;
  opts.speech_pad_ms = params.speech_pad_ms;
  opts.use_directml = false;
  const std::vector<SpeechSpan> spans = seams_.speech_timestamps(samples, opts);

  TranscriptionResult out;
  std::string detected;
  const size_t total = samples.size();
  const double duration = rate > 0 ? static_cast<double>(total) / rate : 0.0;
  double processed = 0.0;
  const auto& progress = call.progress_callback;
  if (progress) progress(0.0, duration);

  int decoded = 0;
  std::exception_ptr last_error;
  for (size_t i = 0; i < spans.size(); ++i) {
    const double start = spans[i].start;
    const double end = spans[i].end;
    size_t first = 0;
    size_t last = 0;
    if (rate > 0) {
      first = _span_sample(start, rate, 0, total);
      last = _span_sample(end, rate, first, total);
    }
    // Spans that round to nothing count neither as decoded nor as failed: at 16000 Hz, 1.00001 to
    // 1.00002 s gives 16000 for both ends.
    if (last <= first) continue;

    ++decoded;
    TranscriptionResult part;
    try {
      // The chunk is a view into `samples`, so decode_chunk must not keep it beyond this run.
      part = call.decode_chunk(std::span<const float>(samples.data() + first, last - first), rate);
    } catch (...) {
      last_error = std::current_exception();
      ++out.failed_spans;
      log_.warning("语音片段 %s/%s (%s-%s 秒) 识别失败，已跳过: %s", i + 1, spans.size(), start, end,
                   sonara::error_text(last_error));
      // Asked only after a failure. Without an abort, `part` is still as constructed, and the loop
      // goes on to report progress past the failed span.
      if (call.abort_callback && call.abort_callback()) std::rethrow_exception(last_error);
    }
    // The first span with both a language and segments decides; later spans cannot change it.
    if (detected.empty() && !part.language.empty() && !part.segments.empty()) detected = part.language;
    for (const Segment& s : part.segments) {
      Segment shifted = s;
      // A segment at 0.5 s in a span starting at 12.0 s lands at 12.5 s.
      shifted.start = s.start + start;
      shifted.end = s.end + start;
      out.segments.push_back(std::move(shifted));
    }
    // Keeps reported progress from moving backwards if a span ends before an earlier one.
    processed = std::max(processed, end);
    if (progress) progress(processed, duration);
  }
  // Nothing recognised at all is the decoder's failure, not an empty result.
  if (last_error && out.failed_spans == decoded) std::rethrow_exception(last_error);
  // Completes the progress even when silence follows the last span or no span was found.
  if (progress) progress(duration, duration);

  if (!detected.empty()) {
    out.language = detected;
  } else if (call.language && !call.language->empty()) {
    out.language = *call.language;
  }
  return out;
}

TranscribeOptions _take_pipeline_options(TranscribeOptions options) {
  Json& extra = options.extra;
  if (!extra.is_object()) {
    if (!extra.is_null()) throw TypeError("额外识别参数必须是映射。");
    extra = Json::object();
    return options;
  }
  if (auto it = extra.find("vad_filter"); it != extra.end()) {
    // The map can switch the filter on but cannot switch off a field already set.
    options.vad_filter = options.vad_filter || !sonara::is_empty(*it);
    extra.erase(it);
  }
  if (auto it = extra.find("vad_parameters"); it != extra.end()) {
    if (!it->is_null()) {
      if (!it->is_object()) throw TypeError("vad_parameters 必须是映射。");
      // Copied before the erase below destroys the element. A null leaves the typed field as it
      // was, yet the key is still removed.
      options.vad_parameters = *it;
    }
    extra.erase(it);
  }
  if (auto it = extra.find("vad_model"); it != extra.end()) {
    if (it->is_string()) {
      options.vad_model = it->get<std::string>();
    } else if (!it->is_null()) {
      throw TypeError("vad_model 必须是路径文本。");
    }
    extra.erase(it);
  }
  if (auto it = extra.find("sample_rate"); it != extra.end()) {
    if (it->is_number() && !it->is_boolean()) {
      const double r = std::trunc(it->get<double>());
      // Written as a negated range so that NaN fails too, ahead of the cast.
      if (!(r >= INT32_MIN && r <= INT32_MAX)) throw ValueError("sample_rate 超出范围。");
      options.sample_rate = static_cast<int>(r);
    } else if (!it->is_null()) {
      throw TypeError("sample_rate 必须是整数。");
    }
    extra.erase(it);
  }
  extra.erase("progress_callback");
  return options;
}

// vad_filter is not carried over; a VadCall always means the span-by-span path.
VadCall _vad_call(const TranscribeOptions& options, const std::optional<std::string>& models_root,
                  ChunkTranscribeFn decode_chunk) {
  VadCall call;
  call.sample_rate = options.sample_rate;
  call.language = options.language;
  call.vad_model = options.vad_model;
  call.vad_parameters = options.vad_parameters;
  call.models_root = models_root;
  call.decode_chunk = std::move(decode_chunk);
  call.progress_callback = options.progress_callback;
  call.abort_callback = options.abort_callback;
  return call;
}

TranscriptionResult transcribe_with_vad(const AudioInput& audio, const VadCall& call) {
  // Built on the first call and shared by later ones, which works because run is const and keeps
  // its working data local.
  static const SpeechSpanPipeline pipeline(default_speech_span_seams(), gatedscribe_logger());
  return pipeline.run(audio, call);
}

}  // namespace voxmill
