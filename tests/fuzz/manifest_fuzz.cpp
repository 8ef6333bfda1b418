// Model manifests as read from disk: JSON text -> ModelManifest and back.
// Every refusal is one of our error kinds, naming the file when it is
// broken; an accepted manifest never names a path that leaves its folder and
// survives its own write and read.
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/jsonio.h"
#include "fuzz_support.h"
#include "voxmill/core/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& dir = sonara::fuzz::scratch_dir();
  sonara::fuzz::write_bytes(dir / "voxmill_model.json", data, size);
  voxmill::ModelManifest m;
  try {
    m = voxmill::ModelManifest::from_path(dir / "voxmill_model.json");
  } catch (const sonara::Error& e) {
    // A file that is there but broken is named in the refusal.
    const bool broken_file = e.kind() == sonara::ErrorKind::kJsonDecode || e.kind() == sonara::ErrorKind::kValue;
    if (broken_file && std::string(e.what()).find((dir / "voxmill_model.json").string()) == std::string::npos) {
      sonara::fuzz::broken(std::string("a broken manifest is refused without its name: ") + e.what());
    }
    return 0;
  }
  for (const auto& d : m.distributions) {
    for (const std::string* p : {&d.install.target_relpath, &d.runtime.entry_relpath}) {
      if (!voxmill::is_contained_relpath(*p, true)) sonara::fuzz::broken("accepted path leaves its folder: " + *p);
    }
    for (const auto& p : d.runtime.required_files) {
      if (!voxmill::is_contained_relpath(p, true)) sonara::fuzz::broken("accepted path leaves its folder: " + p);
    }
  }
  voxmill::ModelManifest again;
  try {
    again = voxmill::ModelManifest::from_dict(sonara::parse_json(m.to_json()));
  } catch (const sonara::Error& e) {
    sonara::fuzz::broken(std::string("a manifest does not read back its own text: ") + e.what());
  }
  if (!(again == m)) sonara::fuzz::broken("a manifest changed through its own write and read");
  return 0;
}
