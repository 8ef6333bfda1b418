// Model management for tests of its users: a temporary per-user data folder
// with the catalog shipped with the engine, the real model store, and the test
// hub on 127.0.0.1 as the model hub. Header-only: a program that includes it
// links the engine's model management and defines SONARA_TEST_MODEL_CATALOG
// (the shipped catalog's path).
//
//   sonara::testing::ModelHubEnv env;
//   env.hub.add_file(sonara::testing::kWhisperRepo, sonara::testing::kWhisperFile, bytes);
//   env.mm.download_model("whisper-small", {.distribution = "pywhispercpp-ggml"});
//   // installed under env.models_root() / "whisper-small" / "pywhispercpp-ggml"
#pragma once

#include <filesystem>

#include "sonara_engine/utils/weightkit.h"
#include "support/testhub.h"
#include "support/testutil.h"

namespace sonara::testing {

// The hub repository and file of the catalog's "whisper-small" /
// "pywhispercpp-ggml" (no size or digest in the catalog: any bytes install).
inline constexpr const char* kWhisperRepo = "voxmill/whisper-small-pywhispercpp-ggml";
inline constexpr const char* kWhisperFile = "ggml-small.bin";

struct ModelHubEnv {
  ModelHubEnv() { clear_proxy_env(); }

  static weightkit::ModelManagementSeams seams(const std::filesystem::path& data) {
    weightkit::ModelManagementSeams s;
    s.catalog_source = std::filesystem::path(SONARA_TEST_MODEL_CATALOG);
    s.data_dir = data;
    return s;
  }
  // The default models root under the data folder.
  std::filesystem::path models_root() const { return tmp.path() / "data" / "model"; }

  TempDir tmp;
  ScopedEnv voxmill_root{"VOXMILL_MODELS_ROOT", (tmp.path() / "not-ours").string()};
  TestHub hub;
  ScopedEnv domain{"MODELSCOPE_DOMAIN", hub.url()};
  weightkit::ModelManagement mm{seams(tmp.path() / "data")};
};

}  // namespace sonara::testing
