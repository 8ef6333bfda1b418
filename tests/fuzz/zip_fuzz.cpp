// Archive extraction: any bytes as a downloaded zip whose declared size is
// its own length, extracted with and without stripping the top folder. Every
// refusal is one of our error kinds; nothing lands outside the target folder
// and no more is written than the extraction ceiling allows.
#include <cstdint>

#include "common/errors.h"
#include "fuzz_support.h"
#include "voxmill/models/installation.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& root = sonara::fuzz::scratch_dir();
  const fs::path archive = root / "artifact.zip";
  const fs::path target = root / "out";
  sonara::fuzz::write_bytes(archive, data, size);
  const int64_t limit = voxmill::_zip_extraction_limit(static_cast<int64_t>(size));
  for (bool strip : {false, true}) {
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::create_directories(target);
    try {
      voxmill::_extract_zip(archive, target, strip, limit);
    } catch (const sonara::Error&) {
    }
    sonara::fuzz::only_these_in(root, "artifact.zip", "out");
    int64_t written = 0;
    for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink()) sonara::fuzz::broken("extraction made a symbolic link: " + it->path().string());
      if (it->is_regular_file()) written += static_cast<int64_t>(it->file_size());
    }
    if (written > limit) sonara::fuzz::broken("extraction wrote more than its ceiling");
  }
  return 0;
}
