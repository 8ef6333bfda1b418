/*
 * Checks how the engine decides whether system audio can be captured and which advice it gives
 * when it cannot. A LoopbackProbe carries the platform and the lookups as functions, so the macOS
 * and Windows rules run on a Linux machine and lookups can be made to fail; the calls without a
 * probe or platform use the real machine. A log capture around each check shows that a negative
 * answer comes with its explanation.
 */
#include "sonara_engine/osbits.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/errors.h"
#include "sonara_engine/utils/log.h"

namespace sonara {
namespace {

const char* kMacNone = "macOS 内录：未找到 soundsiphon 且未安装 BlackHole";
const char* kLinuxLine = "Linux 内录功能暂不支持，建议使用系统级回声消除或第三方虚拟声卡方案。";

// The lambdas hold copies of the arguments, so a probe stays usable after them, and a test can
// replace one lookup and keep the other.
LoopbackProbe mac_probe(std::optional<std::string> helper, std::vector<InputDeviceSummary> devices) {
  LoopbackProbe p;
  p.platform = Platform::kMacos;
  p.find_helper = [helper] { return helper; };
  p.list_devices = [devices] { return devices; };
  return p;
}

TEST(Platform, ThisMachineIsLinuxWithNoLoopback) {
  EXPECT_EQ(get_platform(), "linux");
  LogCapture cap(logger());
  EXPECT_FALSE(is_loopback_supported());
  EXPECT_EQ(cap.messages_at(LogLevel::kInfo), std::vector<std::string>{kLinuxLine});
  EXPECT_EQ(get_loopback_requirements(), "Linux: 暂不支持系统内录");
}

TEST(Platform, MacDecidesByHelperThenBlackHoleInput) {
  struct Case {
    const char* name;
    std::optional<std::string> helper;
    std::vector<InputDeviceSummary> devices;
    bool want;
  };
  // A helper is enough by itself. Otherwise a device needs "blackhole" in its name, in either
  // letter case, and at least one input channel: "BLACKHOLE 16ch" with 16 passes, "Black Hole"
  // fails on the space, and "BlackHole 2ch" with 0 channels fails.
  const Case cases[] = {
      {"helper found, no BlackHole", std::string("/Applications/x/soundsiphon"), {{"MacBook Mic", 1}}, true},
      {"BlackHole 2ch input", std::nullopt, {{"MacBook Mic", 1}, {"BlackHole 2ch", 2}}, true},
      {"name in capitals", std::nullopt, {{"BLACKHOLE 16ch", 16}}, true},
      {"split word", std::nullopt, {{"Black Hole", 2}}, false},
      {"no input channels", std::nullopt, {{"BlackHole 2ch", 0}}, false},
      {"nothing", std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap(logger());
    EXPECT_EQ(is_loopback_supported(mac_probe(c.helper, c.devices)), c.want);
    if (c.want) {
      EXPECT_TRUE(cap.messages().empty());
    } else {
      EXPECT_EQ(cap.messages_at(LogLevel::kInfo), std::vector<std::string>{kMacNone});
    }
  }
}

TEST(Platform, MacFinderFailureStillTriesDevicesAndListingErrorsNeverEscape) {
  auto probe = mac_probe(std::nullopt, {{"BlackHole 2ch", 2}});
  // A finder that throws counts as no helper found, so the device list is still consulted.
  probe.find_helper = []() -> std::optional<std::string> { throw std::runtime_error("cannot load"); };
  EXPECT_TRUE(is_loopback_supported(probe));

  probe.list_devices = []() -> std::vector<InputDeviceSummary> { throw MissingFacilityError("no portaudio"); };
  {
    LogCapture cap(logger());
    EXPECT_FALSE(is_loopback_supported(probe));
    EXPECT_EQ(cap.messages_at(LogLevel::kInfo), std::vector<std::string>{kMacNone});
  }
  // The finder still throws as well, so both lookups fail here. The answer is still false, and the
  // log names the error.
  probe.list_devices = []() -> std::vector<InputDeviceSummary> { throw std::runtime_error("device 3 vanished"); };
  LogCapture cap(logger());
  EXPECT_NO_THROW(EXPECT_FALSE(is_loopback_supported(probe)));
  EXPECT_TRUE(cap.contains("device 3 vanished"));
}

TEST(Platform, WindowsWithoutComponentWarnsOnce) {
  LoopbackProbe p;
  p.platform = Platform::kWindows;
  p.windows_component_present = [] { return false; };
  LogCapture cap(logger());
  EXPECT_FALSE(is_loopback_supported(p));
  auto warnings = cap.messages_at(LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], std::string("Windows 内录需要安装 ") + WINDOWS_LOOPBACK_COMPONENT + ": " + WINDOWS_LOOPBACK_INSTALL);
  p.windows_component_present = [] { return true; };
  EXPECT_TRUE(is_loopback_supported(p));
}

TEST(Platform, RequirementsTexts) {
  EXPECT_EQ(get_loopback_requirements(Platform::kMacos),
            "macOS: \n  首选: ScreenCaptureKit (soundsiphon 辅助程序，应由 sonara_gui 提供)\n"
            "  降级: BlackHole (brew install blackhole-2ch)");
  EXPECT_EQ(get_loopback_requirements(Platform::kWindows), std::string("Windows: ") + WINDOWS_LOOPBACK_INSTALL);
  EXPECT_EQ(get_loopback_requirements(Platform::kLinux), "Linux: 暂不支持系统内录");
}

}  // namespace
}  // namespace sonara
