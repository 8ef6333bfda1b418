// The path checks every name from outside input passes (manifest paths, hub
// listing paths, zip members, ids): whatever they accept stays inside its
// folder.
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/purepath.h"
#include "fuzz_support.h"
#include "voxmill/core/manifest.h"
#include "voxmill/models/hubclient.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using sonara::fuzz::broken;
  // Built with an explicit length, so NUL bytes inside the input survive and the searches for '\0'
  // below can find them.
  const std::string name(reinterpret_cast<const char*>(data), size);
  const fs::path root = "/models/root";

  for (bool allow_self : {false, true}) {
    if (!voxmill::is_contained_relpath(name, allow_self)) continue;
    if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) broken("accepted NUL or backslash");
    // Each component is looked at because the lexical check below normalises first: "a/../b"
    // becomes /models/root/b and would pass it.
    for (const auto& part : voxmill::relpath_components(name)) {
      if (part == "..") broken("accepted a '..' component: " + name);
    }
    // Joining an absolute name drops the root: "/etc" stays "/etc", which is "../../etc" relative
    // to /models/root and so stops the run.
    if (!sonara::fuzz::stays_below(root, root / fs::path(name))) broken("accepted path leaves its folder: " + name);
  }

  try {
    const fs::path p = voxmill::ModelFileCache(root).local_path(name);
    if (!sonara::fuzz::stays_below(root, p) || p.lexically_normal() == root.lexically_normal()) {
      broken("hub path leaves its folder: " + name);
    }
  } catch (const sonara::Error&) {
  }

  if (sonara::is_single_component(name)) {
    // "." and ".." hold no slash, so they need tests of their own.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      broken("accepted as one component: " + name);
    }
  }
  // Only the end point counts here, so an accepted "a/../b" would pass.
  if (sonara::is_safe_relpath(name) && !sonara::fuzz::stays_below(root, root / fs::path(name))) {
    broken("safe relative path leaves its folder: " + name);
  }
  return 0;
}
