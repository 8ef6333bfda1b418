#include "voxmill/core/base.h"

namespace voxmill {

namespace {

Json object_or_empty(Json value) { return value.is_object() ? std::move(value) : Json::object(); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string TranscriptionResult::text() const {
  std::string joined;
  for (const auto& s : segments) joined += s.text;
  size_t b = 0;
  size_t e = joined.size();
  while (b < e && is_space(joined[b])) ++b;
  while (e > b && is_space(joined[e - 1])) --e;
  return joined.substr(b, e - b);
}

ASREngine::ASREngine(EngineConfig config)
    : model_id(std::move(config.model_id)),
      family(std::move(config.family)),
      loader(std::move(config.loader)),
      distribution_id(std::move(config.distribution_id)),
      model_path(std::move(config.model_path)),
      runtime_files(object_or_empty(std::move(config.runtime_files))),
      defaults(object_or_empty(std::move(config.defaults))),
      provider(std::move(config.provider)),
      models_root(std::move(config.models_root)),
      _engine_kwargs(object_or_empty(std::move(config.engine_kwargs))) {}

ASREngine::~ASREngine() = default;

}  // namespace voxmill
