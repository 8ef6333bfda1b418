/*
 * Moves an EngineConfig into an engine's fields and joins a result's segments into one text. Map
 * checks happen at two moments: runtime_files and defaults are checked during construction, the
 * engine options only when engine_options_map is called.
 */
#include "voxmill/core/base.h"

#include "common/errors.h"
#include "common/textrules.h"

namespace voxmill {

namespace {

// Replaces null alone; a string or list passes through unchanged, which leaves the refusal to
// engine_options_map.
Json object_if_null(Json value) { return value.is_null() ? Json::object() : std::move(value); }

// A map, or nothing given (null): the empty map. Anything else is refused by name.
Json map_field(Json value, const char* name) {
  if (value.is_null()) return Json::object();
  if (!value.is_object()) throw sonara::TypeError(std::string(name) + " 必须是映射。");
  return value;
}

}  // namespace

const Json& engine_options_map(const Json& options) {
  if (!options.is_object()) throw sonara::TypeError("_engine_kwargs 必须是映射。");
  return options;
}

std::string TranscriptionResult::text() const {
  std::vector<std::string> pieces;
  pieces.reserve(segments.size());
  for (const auto& s : segments) pieces.push_back(s.text);
  return sonara::strip_white_space(sonara::join_text_pieces(pieces));
}

// Members are initialised in the order the class declares them, so when runtime_files and defaults
// are both of a wrong kind, the error names runtime_files.
ASREngine::ASREngine(EngineConfig config)
    : model_id(std::move(config.model_id)),
      family(std::move(config.family)),
      loader(std::move(config.loader)),
      distribution_id(std::move(config.distribution_id)),
      model_path(std::move(config.model_path)),
      runtime_files(map_field(std::move(config.runtime_files), "runtime_files")),
      defaults(map_field(std::move(config.defaults), "defaults")),
      provider(std::move(config.provider)),
      models_root(std::move(config.models_root)),
      _engine_kwargs(object_if_null(std::move(config.engine_kwargs))) {}

ASREngine::~ASREngine() = default;

}  // namespace voxmill
