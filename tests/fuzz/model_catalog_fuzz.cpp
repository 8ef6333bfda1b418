// The per-user model catalog as found on disk: any content is either read or
// moved aside and replaced by the shipped catalog, so loading never fails; the
// listing and the distribution choice then read it with our error kinds only.
#include <cstdint>

#include "common/errors.h"
#include "fuzz_support.h"
#include "sonara_engine/utils/catalogcopy_internal.h"
#include "sonara_engine/utils/log.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sonara::logger().set_level(sonara::LogLevel::kCritical);  // a broken file is logged each time
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonara::weightkit;
  const fs::path dir = sonara::fuzz::scratch_dir() / "data";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  fs::create_directories(dir, ec);
  const fs::path user_copy = dir / "model_catalog.json";
  sonara::fuzz::write_bytes(user_copy, data, size);
  sonara::Json doc;
  try {
    doc = _load_user_catalog(user_copy, SONARA_SHIPPED_CATALOG, "2025-01-02T03:04:05.000000Z");
  } catch (const std::exception& e) {
    sonara::fuzz::broken(std::string("a per-user catalog stopped the load: ") + e.what());
  }
  if (!doc.is_object()) sonara::fuzz::broken("the loaded catalog is no object");
  try {
    for (const auto& row : _catalog_rows(doc, std::nullopt)) (void)row.dump();
  } catch (const sonara::Error&) {
  }
  for (const char* model : {"whisper-small", "silero-vad-v4"}) {
    try {
      (void)_pick_catalog_distribution(doc, model, std::nullopt, std::nullopt);
      (void)_pick_catalog_distribution(doc, model, std::nullopt, std::string("pywhispercpp"));
    } catch (const sonara::Error&) {
    }
  }
  return 0;
}
