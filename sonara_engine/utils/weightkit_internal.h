// The inside of one ModelManagement, shared by the model-management modules
// (modelstate, speechlib, modelpick, oldlayout, catalogcopy, statemarks,
// modelsetup) and their tests. Not part of any contract outside them.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "common/clock.h"
#include "sonara_engine/utils/modelstate.h"
#include "sonara_engine/utils/speechlib.h"
#include "sonara_engine/utils/weightkit.h"

namespace sonara::weightkit {

inline constexpr const char* DEFAULT_VAD_MODEL_ID = "silero-vad-v4";
inline constexpr const char* DEFAULT_VAD_DISTRIBUTION = "silero-onnx";

struct ModelContext {
  ModelContext(const Clock& clock, SpeechLibrary::Loader speech_library, std::filesystem::path catalog_source,
               std::optional<std::filesystem::path> data_dir)
      : clock(clock),
        locations(std::move(data_dir)),
        state(clock, locations, store_install_under_way),
        library(std::move(speech_library)),
        catalog_source(std::move(catalog_source)) {}
  ModelContext(const ModelContext&) = delete;
  ModelContext& operator=(const ModelContext&) = delete;

  std::string now_iso() const { return state.now_iso(); }

  const Clock& clock;
  const ModelLocations locations;
  ModelStateFile state;  // the model-state lock and the cached document
  const SpeechLibrary library;
  const std::filesystem::path catalog_source;  // the shipped catalog

  // Models roots whose legacy layout was already migrated. One migration at a
  // time: two calls for one root must not undo each other.
  std::mutex migrate_mu;
  std::set<std::string> migrated_roots;  // guarded by migrate_mu
};

}  // namespace sonara::weightkit
