// The platform word: which operating system's behaviour a module follows.
//
//   sonara::Platform p = seams.platform.value_or(sonara::build_platform());
//   if (p == sonara::Platform::kMacos) ...
//   log("当前平台: %s", sonara::platform_word(p));     // "macos"
//
// Modules take the platform as a value in their seams (none: this build's), so
// the macOS and Windows branches run in tests on any machine; the word is
// only produced for texts and read from data. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonara {

enum class Platform { kLinux, kMacos, kWindows };

// "linux", "macos" or "windows".
const char* platform_word(Platform platform);

// The platform a word names, or none for any other text (exact comparison).
std::optional<Platform> platform_from_word(std::string_view word);

// The system this build runs on: Windows, macOS, and Linux for every other system.
Platform build_platform();

}  // namespace sonara
