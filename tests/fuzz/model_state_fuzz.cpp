// The model state file as found on disk: any content is either loaded or
// moved aside for a fresh start; the load never fails and never crashes.
#include <stdlib.h>

#include <cstdint>

#include "common/errors.h"
#include "fuzz_support.h"
#include "sonara_engine/utils/log.h"
#include "sonara_engine/utils/modelstate.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("XDG_DATA_HOME", sonara::fuzz::scratch_dir().c_str(), 1);
  ::setenv("HOME", sonara::fuzz::scratch_dir().c_str(), 1);
  sonara::logger().set_level(sonara::LogLevel::kCritical);  // a broken file is logged each time
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonara::weightkit;
  const fs::path path = get_model_state_path();
  const fs::path dir = path.parent_path();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  sonara::fuzz::write_bytes(path, data, size);
  _reset_model_state_cache_for_testing();
  try {
    sonara::Json& state = _load_model_state("/models/a");
    if (!state.is_object() || !state["entries"].is_object()) sonara::fuzz::broken("the loaded state is no record");
    for (const auto& [key, entry] : state["entries"].items()) (void)_text_form(entry);
    _get_state_entry("/models/a", "m", "d");
  } catch (const sonara::Error& e) {
    sonara::fuzz::broken(std::string("an unreadable state file was not set aside: ") + e.what());
  }
  return 0;
}
