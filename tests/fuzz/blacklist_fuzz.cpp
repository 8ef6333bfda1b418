// The hallucination filter's supplement file as a user may leave it: any
// content is merged or ignored as a whole; building a filter never fails, the
// built-in phrases always apply, and what the filter saves reads back the same.
#include <cstdint>

#include "common/errors.h"
#include "fuzz_support.h"
#include "sonara_engine/phantomsieve.h"
#include "sonara_engine/utils/log.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sonara::logger().set_level(sonara::LogLevel::kCritical);  // a broken file is logged each time
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path path = sonara::fuzz::scratch_dir() / sonara::BLACKLIST_FILENAME;
  sonara::fuzz::write_bytes(path, data, size);
  sonara::HallucinationFilterOptions o;
  o.blacklist_path = path.string();
  std::unique_ptr<sonara::HallucinationFilter> f;
  try {
    f = std::make_unique<sonara::HallucinationFilter>(o);
  } catch (const std::exception& e) {
    sonara::fuzz::broken(std::string("a supplement file stopped the filter: ") + e.what());
  }
  if (f->complete_match_phrases().size() < 32 || f->partial_match_phrases().size() < 13) {
    sonara::fuzz::broken("built-in phrases were lost");
  }
  (void)f->is_hallucination("Thank you.", 0.5);
  (void)f->is_hallucination("感谢观看本期节目", 3.0);

  const fs::path saved = sonara::fuzz::scratch_dir() / "saved.json";
  f->save_blacklist(saved.string());
  o.blacklist_path = saved.string();
  sonara::HallucinationFilter again(o);
  if (again.partial_match_phrases() != f->partial_match_phrases() ||
      again.short_segment_threshold() != f->short_segment_threshold() ||
      again.min_text_length() != f->min_text_length()) {
    sonara::fuzz::broken("a saved supplement file does not read back");
  }
  return 0;
}
