/*
 * Converts between a platform and its word, and picks this build's platform from compiler macros;
 * parsing compares against platform_word, so each word is spelled in one place.
 */
#include "common/platform.h"

namespace sonara {

const char* platform_word(Platform platform) {
  switch (platform) {
    case Platform::kMacos: return "macos";
    case Platform::kWindows: return "windows";
    // Leaves the switch for the final return, which also covers values outside the enum.
    case Platform::kLinux: break;
  }
  return "linux";
}

std::optional<Platform> platform_from_word(std::string_view word) {
  for (Platform p : {Platform::kLinux, Platform::kMacos, Platform::kWindows}) {
    if (word == platform_word(p)) return p;
  }
  return std::nullopt;
}

Platform build_platform() {
#if defined(_WIN32)
  return Platform::kWindows;
#elif defined(__APPLE__)
  return Platform::kMacos;
#else
  return Platform::kLinux;
#endif
}

}  // namespace sonara
