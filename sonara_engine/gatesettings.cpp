/*
 * Moves voice-activity settings between a record and its dictionary form, and refuses values
 * outside the fixed ranges. Reading starts from a record of in-class defaults, overwrites the
 * fields whose keys are present after checking kind and range, and ends in validate(), which also
 * applies the one rule joining two fields. Records filled in by hand go through validate() alone,
 * so a bound has to be changed in both from_dict and validate(). The helpers build the error texts
 * and throw, so a refused dictionary yields no record at all.
 */
#include "sonara_engine/gatesettings.h"

#include <cstdint>
#include <limits>

#include "common/errors.h"
#include "common/textform.h"

namespace sonara {

// Mutable and without a lock. from_dict starts from a fresh VADConfig rather than from this
// object, so a change made here does not alter what missing keys fall back to.
VADConfig DEFAULT_GATESETTINGS;

// Copies values without checking them: a record with a bad value still converts, and the refusal
// comes when from_dict reads the result.
Json VADConfig::to_dict() const {
  Json d = Json::object();
  d["backend"] = backend;
  d["sample_rate"] = sample_rate;
  d["frame_duration_ms"] = frame_duration_ms;
  d["min_duration"] = min_duration;
  d["max_duration"] = max_duration;
  d["silence_duration"] = silence_duration;
  d["noise_threshold"] = noise_threshold;
  d["silero_threshold"] = silero_threshold;
  d["silero_onset_frames"] = silero_onset_frames;
  d["silero_hangover_frames"] = silero_hangover_frames;
  d["silero_prefill_frames"] = silero_prefill_frames;
  return d;
}

namespace {

std::string range_text(double lo, double hi) { return "[" + py_float_repr(lo) + ", " + py_float_repr(hi) + "]"; }
std::string range_text(int lo, int hi) { return "[" + std::to_string(lo) + ", " + std::to_string(hi) + "]"; }

// Takes the value as text so that callers can pass a number of any width or the dictionary's own
// spelling of it.
[[noreturn]] void out_of_range(const std::string& key, const std::string& range, const std::string& value) {
  throw ValueError("VADConfig: `" + key + "` 超出范围 " + range + ": " + value);
}

[[noreturn]] void wrong_kind(const std::string& key, const char* want, const Json& value) {
  throw TypeError("VADConfig.from_dict: `" + key + "` 需要" + want + "，实际为 " + value.type_name());
}

void check_int(const char* key, int value, int lo, int hi) {
  if (value < lo || value > hi) out_of_range(key, range_text(lo, hi), std::to_string(value));
}

// NaN fails both comparisons, so it is refused too.
void check_real(const char* key, double value, double lo, double hi) {
  if (!(value >= lo && value <= hi)) out_of_range(key, range_text(lo, hi), py_float_repr(value));
}

// The range is checked on the stored 64-bit value, before it is narrowed.
void take_int(const Json& data, const char* key, int& field, int lo, int hi) {
  // A missing key leaves the default in place, but a key present with null is not an integer and
  // throws.
  auto it = data.find(key);
  if (it == data.end()) return;
  if (!it->is_number_integer()) wrong_kind(key, "整数", *it);
  bool fits;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    // The lower bound is cast only when it is positive, since a negative one would wrap to a huge
    // unsigned number and refuse everything. With bounds 1000 to 384000, 500 passes the first test
    // and fails the second.
    fits = u <= static_cast<uint64_t>(hi) && (lo <= 0 || u >= static_cast<uint64_t>(lo));
  } else {
    const int64_t v = it->get<int64_t>();
    fits = v >= lo && v <= hi;
  }
  if (!fits) out_of_range(key, range_text(lo, hi), it->dump());
  // Cannot lose bits now. Narrowing first would turn 4294983296 (2^32 + 16000) into 16000 and let
  // it through.
  field = static_cast<int>(it->get<int64_t>());
}

void take_real(const Json& data, const char* key, double& field, double lo, double hi) {
  auto it = data.find(key);
  if (it == data.end()) return;
  // Integers are accepted here and converted, so 8 is stored as 8.0.
  if (!it->is_number()) wrong_kind(key, "数值", *it);
  const double value = it->get<double>();
  if (!(value >= lo && value <= hi)) out_of_range(key, range_text(lo, hi), it->dump());
  field = value;
}

}  // namespace

void VADConfig::validate() const {
  check_int("sample_rate", sample_rate, VAD_MIN_SAMPLE_RATE, VAD_MAX_SAMPLE_RATE);
  check_int("frame_duration_ms", frame_duration_ms, 1, VAD_MAX_FRAME_DURATION_MS);
  check_real("min_duration", min_duration, 0.0, VAD_MAX_DURATION_S);
  check_real("max_duration", max_duration, 0.0, VAD_MAX_DURATION_S);
  check_real("silence_duration", silence_duration, 0.0, VAD_MAX_DURATION_S);
  check_real("noise_threshold", noise_threshold, 0.0, VAD_MAX_DURATION_S);
  check_real("silero_threshold", silero_threshold, 0.0, 1.0);
  check_int("silero_onset_frames", silero_onset_frames, 0, VAD_MAX_FRAMES);
  check_int("silero_hangover_frames", silero_hangover_frames, 0, VAD_MAX_FRAMES);
  check_int("silero_prefill_frames", silero_prefill_frames, 0, VAD_MAX_FRAMES);
  // Relies on the checks above: both factors are at most 1000 by now, so the product is at most
  // 1000000 and fits an int. The defaults give 15 × 30 = 450 ms; 61 × 1000 = 61000 ms is refused
  // although both fields are in range.
  if (silero_prefill_frames * frame_duration_ms > VAD_MAX_PREFILL_MS) {
    throw ValueError("VADConfig: `silero_prefill_frames` × `frame_duration_ms` 超过 " +
                     std::to_string(VAD_MAX_PREFILL_MS) + " ms: " + std::to_string(silero_prefill_frames) + " × " +
                     std::to_string(frame_duration_ms));
  }
}

VADConfig VADConfig::from_dict(const Json& data) {
  if (!data.is_object()) {
    throw TypeError(std::string("VADConfig.from_dict: 参数 `data` 必须是字典，实际为 ") + data.type_name());
  }
  VADConfig c;
  // Any text is accepted as the backend; its kind is the one thing checked.
  if (auto it = data.find("backend"); it != data.end()) {
    if (!it->is_string()) wrong_kind("backend", "文本", *it);
    c.backend = it->get<std::string>();
  }
  take_int(data, "sample_rate", c.sample_rate, VAD_MIN_SAMPLE_RATE, VAD_MAX_SAMPLE_RATE);
  take_int(data, "frame_duration_ms", c.frame_duration_ms, 1, VAD_MAX_FRAME_DURATION_MS);
  take_real(data, "min_duration", c.min_duration, 0.0, VAD_MAX_DURATION_S);
  take_real(data, "max_duration", c.max_duration, 0.0, VAD_MAX_DURATION_S);
  take_real(data, "silence_duration", c.silence_duration, 0.0, VAD_MAX_DURATION_S);
  take_real(data, "noise_threshold", c.noise_threshold, 0.0, VAD_MAX_DURATION_S);
  take_real(data, "silero_threshold", c.silero_threshold, 0.0, 1.0);
  take_int(data, "silero_onset_frames", c.silero_onset_frames, 0, VAD_MAX_FRAMES);
  take_int(data, "silero_hangover_frames", c.silero_hangover_frames, 0, VAD_MAX_FRAMES);
  take_int(data, "silero_prefill_frames", c.silero_prefill_frames, 0, VAD_MAX_FRAMES);
  c.validate();  // the rules that join fields
  return c;
}

}  // namespace sonara
