// The model state file as found on disk: any content is either loaded or
// moved aside for a fresh start; the load never fails and never crashes.
#include <cstdint>

#include "common/clock.h"
#include "common/errors.h"
#include "fuzz_support.h"
#include "sonara_engine/utils/log.h"
#include "sonara_engine/utils/modelstate.h"
#include "sonara_engine/utils/modelstate_internal.h"
#include "voxmill/models/installation.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sonara::logger().set_level(sonara::LogLevel::kCritical);  // a broken file is logged each time
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonara::weightkit;
  const ModelLocations places(sonara::fuzz::scratch_dir() / "data");
  const fs::path path = places.state_path();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path.parent_path(), ec)) fs::remove_all(e.path(), ec);
  sonara::fuzz::write_bytes(path, data, size);
  // A fresh cache: the file is read, and the ids of every download found in
  // it are handed to the store's look at its install lock, as in programs.
  ModelStateFile state(sonara::system_clock(), places,
                       [](const std::string& root, const std::string& model_id, const std::string& distribution) {
                         return voxmill::install_under_way(model_id, distribution, fs::path(root));
                       });
  try {
    std::lock_guard<std::recursive_mutex> lock(state.lock());
    sonara::Json& doc = state.load("/models/a");
    if (!doc.is_object() || !doc["entries"].is_object()) sonara::fuzz::broken("the loaded state is no record");
    for (const auto& [key, entry] : doc["entries"].items()) (void)_text_form(entry);
  } catch (const sonara::Error& e) {
    sonara::fuzz::broken(std::string("an unreadable state file was not set aside: ") + e.what());
  }
  try {
    state.get_entry("/models/a", "m", "d");
  } catch (const sonara::Error& e) {
    sonara::fuzz::broken(std::string("a loaded state gives no entry: ") + e.what());
  }
  return 0;
}
