#include "sonara_engine/gatesettings.h"

#include <cstdint>
#include <limits>

#include "common/errors.h"

namespace sonara {

VADConfig DEFAULT_GATESETTINGS;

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

[[noreturn]] void wrong_kind(const std::string& key, const char* want, const Json& value) {
  throw TypeError("VADConfig.from_dict: `" + key + "` 需要" + want + "，实际为 " + value.type_name());
}

void take_int(const Json& data, const char* key, int& field) {
  auto it = data.find(key);
  if (it == data.end()) return;
  if (!it->is_number_integer()) wrong_kind(key, "整数", *it);
  // get<int>() would wrap a larger value silently (2^32 + 16000 -> 16000).
  const bool fits = it->is_number_unsigned()
                        ? it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                        : it->get<int64_t>() >= std::numeric_limits<int>::min() &&
                              it->get<int64_t>() <= std::numeric_limits<int>::max();
  if (!fits) throw TypeError("VADConfig.from_dict: `" + std::string(key) + "` 超出整数范围: " + it->dump());
  field = it->get<int>();
}

void take_real(const Json& data, const char* key, double& field) {
  auto it = data.find(key);
  if (it == data.end()) return;
  if (!it->is_number()) wrong_kind(key, "数值", *it);
  field = it->get<double>();
}

}  // namespace

VADConfig VADConfig::from_dict(const Json& data) {
  if (!data.is_object()) {
    throw TypeError(std::string("VADConfig.from_dict: 参数 `data` 必须是字典，实际为 ") + data.type_name());
  }
  VADConfig c;
  if (auto it = data.find("backend"); it != data.end()) {
    if (!it->is_string()) wrong_kind("backend", "文本", *it);
    c.backend = it->get<std::string>();
  }
  take_int(data, "sample_rate", c.sample_rate);
  take_int(data, "frame_duration_ms", c.frame_duration_ms);
  take_real(data, "min_duration", c.min_duration);
  take_real(data, "max_duration", c.max_duration);
  take_real(data, "silence_duration", c.silence_duration);
  take_real(data, "noise_threshold", c.noise_threshold);
  take_real(data, "silero_threshold", c.silero_threshold);
  take_int(data, "silero_onset_frames", c.silero_onset_frames);
  take_int(data, "silero_hangover_frames", c.silero_hangover_frames);
  take_int(data, "silero_prefill_frames", c.silero_prefill_frames);
  return c;
}

}  // namespace sonara
