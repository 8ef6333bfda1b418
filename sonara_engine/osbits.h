// The platform word, whether system-audio capture is possible here, and what it
// requires.
//
//   if (!sonara::is_loopback_supported()) print(sonara::get_loopback_requirements());
//
// Stateless; callable from any thread. The macOS check enumerates audio devices
// on the calling thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/platform.h"

namespace sonara {

// "windows", "macos" or "linux" (any other system): the word of build_platform().
std::string get_platform();

// The Windows loopback component: a PortAudio build with WASAPI loopback.
inline constexpr const char* WINDOWS_LOOPBACK_COMPONENT = "portaudio-wasapi-loopback";
inline constexpr const char* WINDOWS_LOOPBACK_INSTALL = "vcpkg install portaudio[wasapi]";

struct InputDeviceSummary {
  std::string name;
  int max_input_channels = 0;
};

// What the loopback check needs from the platform; tests replace any of them.
struct LoopbackProbe {
  std::optional<Platform> platform;  // none: build_platform()
  // Path of the capture program, or nothing; may throw.
  std::function<std::optional<std::string>()> find_helper;
  // Every audio device; throws MissingFacilityError when the audio library
  // cannot be loaded.
  std::function<std::vector<InputDeviceSummary>()> list_devices;
  // Whether the Windows loopback component is installed (looked up, not loaded).
  std::function<bool()> windows_component_present;
};

// The real probe of this machine.
LoopbackProbe default_loopback_probe();

bool is_loopback_supported();
bool is_loopback_supported(const LoopbackProbe& probe);

std::string get_loopback_requirements();
std::string get_loopback_requirements(Platform platform);

}  // namespace sonara
