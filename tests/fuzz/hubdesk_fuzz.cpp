// The maintainers' toolkit's readers: the input as a managed-tree manifest
// (read, validated, one distribution looked up and written back) and as the
// reply of a delete commit. Every refusal is one of our error kinds, and a
// written-back manifest reads back equal.
#include <cstdint>

#include "common/errors.h"
#include "common/jsonio.h"
#include "fuzz_support.h"
#include "voxmill/core/manifest.h"
#include "voxmill/models/hubclient.h"
#include "voxmill/models/hubdesk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& dir = sonara::fuzz::scratch_dir();
  const auto path = dir / "voxmill_model.json";
  sonara::fuzz::write_bytes(path, data, size);
  try {
    sonara::Json doc = voxmill::_read_json(path);
    voxmill::ModelManifest m = voxmill::ModelManifest::from_dict(doc);
    if (!m.distributions.empty()) {
      const std::string id = m.distributions.front().id;
      sonara::Json entry = voxmill::_find_distribution(doc, id);
      voxmill::_sync_distribution_in_manifest(path, id, entry);
      if (voxmill::_read_json(path) != doc) sonara::fuzz::broken("a written-back manifest changed");
    }
  } catch (const sonara::Error&) {
  }
  try {
    sonara::Json reply = sonara::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    auto deleted = voxmill::_parse_deleted_files(reply);
    if (deleted.size() > voxmill::HUB_MAX_DELETED_FILES) sonara::fuzz::broken("too many deleted files accepted");
  } catch (const sonara::Error&) {
  }
  return 0;
}
