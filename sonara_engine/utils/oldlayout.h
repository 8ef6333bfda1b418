// Legacy model layout migration: model files that older versions kept loose in
// a models root ("small.bin" or "ggml-small.bin", "vad/silero_vad_v4.onnx")
// moved into the managed layout the model store reads, once per models root
// and ModelManagement. Part of model management (weightkit.h is its face).
#pragma once

#include <optional>
#include <string>

#include "common/jsonio.h"

namespace sonara::weightkit {

struct ModelContext;

// {"model/distribution": entry path} for what it moved; {} when the root was
// already migrated by this context. A failed move puts the files back and
// leaves the root to be tried again.
Json migrate_legacy_model_layout(ModelContext& ctx, const std::optional<std::string>& models_root);

}  // namespace sonara::weightkit
