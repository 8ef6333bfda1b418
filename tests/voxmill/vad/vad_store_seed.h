// An installed Silero distribution in a models root, laid out as the speech
// library's store lays it out, with the real model file at the catalog's
// runtime entry. Header-only; used by the speech library's and the engine's
// model tests.
#pragma once

#include <filesystem>

#include "common/jsonio.h"
#include "support/testutil.h"
#include "voxmill/models/weightindex.h"

namespace voxmill::testing {

// Returns the entry path.
inline std::filesystem::path seed_installed_silero(const std::filesystem::path& root) {
  const auto manifest = get_model_manifest("silero-vad-v4");
  const auto& runtime = manifest->get_distribution("silero-onnx").runtime;
  const auto dist = root / "silero-vad-v4" / "silero-onnx";
  const auto entry = dist / runtime.entry_relpath;
  std::filesystem::create_directories(entry.parent_path());
  std::filesystem::copy_file(SONARA_SILERO_MODEL, entry, std::filesystem::copy_options::overwrite_existing);
  for (const auto& rel : runtime.required_files) {
    if (!std::filesystem::exists(dist / rel)) {
      std::filesystem::create_directories((dist / rel).parent_path());
      std::filesystem::copy_file(SONARA_SILERO_MODEL, dist / rel);
    }
  }
  sonara::testing::write_file(dist / "voxmill_model.json", manifest->to_json());
  sonara::write_json_atomic(dist / "install_state.json", sonara::Json{{"model_id", "silero-vad-v4"},
                                                                      {"distribution_id", "silero-onnx"},
                                                                      {"installed_at", "2026-01-01T00:00:00+00:00"}});
  return entry;
}

}  // namespace voxmill::testing
