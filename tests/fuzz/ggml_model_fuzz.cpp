// A whisper.cpp model file as found in the models folder: the layout check
// that runs before whisper.cpp sees it gives a reason or passes, without a
// crash, a read past the end, or memory or time beyond the file's own size.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "voxmill/engines/ggmlfile.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = sonara::fuzz::scratch_dir() / "ggml-model.bin";
  sonara::fuzz::write_bytes(file, data, size);
  const std::string fault = voxmill::ggml_file_fault(file);
  // A file that passes holds at least its header, mel filters, vocabulary
  // and one tensor record.
  if (fault.empty() && size < 4 + 11 * 4 + 8 + 4 + 12 + 4) sonara::fuzz::broken("a file too short for a model passed");
  return 0;
}
