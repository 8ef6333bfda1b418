/*
 * Answers whether system audio can be captured on this machine and what that takes. The check
 * works on a LoopbackProbe, a set of look-ups held as callables: the overload without arguments
 * fills in the real ones, and the other branches on the probe's platform. Windows needs a
 * component found on the search path, macOS needs the helper program or a BlackHole device with
 * inputs, and any other platform is answered with no.
 */
#include "sonara_engine/osbits.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "common/errors.h"
#include "common/hostpaths.h"
#include "common/textform.h"
#include "common/userdirs.h"
#include "sonara_engine/paport.h"
#include "sonara_engine/sckbridge.h"
#include "sonara_engine/utils/log.h"

namespace sonara {

namespace {

// A failed open becomes MissingFacilityError, which macos_supported takes as "no audio library"
// and passes over without the warning it gives for a listing error.
std::vector<InputDeviceSummary> list_portaudio_devices() {
  std::shared_ptr<PaInstance> pa;
  try {
    pa = real_paport()->open();
  } catch (const std::exception& e) {
    throw MissingFacilityError(e.what());
  }
  // From here the instance is open, so both ways out call terminate(): the catch block releases it
  // before passing the error on.
  std::vector<InputDeviceSummary> out;
  try {
    int count = pa->device_count();
    for (int i = 0; i < count; ++i) {
      PaDeviceRecord info = pa->device_info(i);
      out.push_back({info.name, info.max_input_channels});
    }
  } catch (...) {
    pa->terminate();
    throw;
  }
  pa->terminate();
  return out;
}

// The WASAPI-loopback PortAudio build is a DLL; it is looked for on the search
// path without being loaded.
bool windows_component_on_path() {
  // PATH may be unset, in which case getenv gives null and an empty string is joined after the
  // program's own folder.
  const char* path = std::getenv("PATH");
  const std::string exe_dir = std::filesystem::path(executable_path()).parent_path().string();
  const std::string dirs = exe_dir + ";" + (path ? path : "");
  auto exists = [](const std::string& candidate) {
    std::error_code ec;
    return std::filesystem::exists(candidate, ec);
  };
  // An empty element names no folder here.
  return find_in_search_path(dirs, "portaudio_x64_wasapi_loopback.dll",
                             [&](const std::string& c) { return c.find('/') != std::string::npos && exists(c); },
                             ';')
      .has_value();
}

// The helper is tried first, so no device is enumerated when it is found. An empty callable counts
// as finding nothing.
bool macos_supported(const LoopbackProbe& probe) {
  try {
    if (probe.find_helper && probe.find_helper()) return true;
  } catch (...) {
    // A broken finder only fails its own test; the device test still runs.
  }
  if (probe.list_devices) {
    try {
      for (const auto& dev : probe.list_devices()) {
        // "BlackHole 2ch" with 2 inputs passes; a device of that name with 0 inputs has nothing to
        // record from and does not.
        if (ascii_lower(dev.name).find("blackhole") != std::string::npos && dev.max_input_channels > 0) return true;
      }
    } catch (const MissingFacilityError&) {
      // No audio library: the device test is skipped.
    } catch (const std::exception& e) {
      // A listing error must not take the caller down: the answer is no.
      logger().warning("音频设备枚举失败: %s", e.what());
    }
  }
  logger().info("macOS 内录：未找到 soundsiphon 且未安装 BlackHole");
  return false;
}

}  // namespace

std::string get_platform() { return platform_word(build_platform()); }

// Only the platform is read here; the look-ups run later, and only those the check reaches.
LoopbackProbe default_loopback_probe() {
  LoopbackProbe probe;
  probe.platform = build_platform();
  probe.find_helper = [] { return _find_helper(); };
  probe.list_devices = list_portaudio_devices;
  probe.windows_component_present = windows_component_on_path;
  return probe;
}

bool is_loopback_supported() { return is_loopback_supported(default_loopback_probe()); }

bool is_loopback_supported(const LoopbackProbe& probe) {
  const Platform platform = probe.platform.value_or(build_platform());
  if (platform == Platform::kWindows) {
    if (probe.windows_component_present && probe.windows_component_present()) return true;
    logger().warning("Windows 内录需要安装 %s: %s", WINDOWS_LOOPBACK_COMPONENT, WINDOWS_LOOPBACK_INSTALL);
    return false;
  }
  if (platform == Platform::kMacos) return macos_supported(probe);
  logger().info("Linux 内录功能暂不支持，建议使用系统级回声消除或第三方虚拟声卡方案。");
  return false;
}

std::string get_loopback_requirements() { return get_loopback_requirements(build_platform()); }

std::string get_loopback_requirements(Platform platform) {
  if (platform == Platform::kWindows) return std::string("Windows: ") + WINDOWS_LOOPBACK_INSTALL;
  if (platform == Platform::kMacos) {
    return "macOS: \n"
           "  首选: ScreenCaptureKit (soundsiphon 辅助程序，应由 sonara_gui 提供)\n"
           "  降级: BlackHole (brew install blackhole-2ch)";
  }
  return "Linux: 暂不支持系统内录";
}

}  // namespace sonara
