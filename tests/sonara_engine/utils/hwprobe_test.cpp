/*
 * Runs the GPU probe against a fake NVML library that takes its answers from environment variables
 * and appends its calls to a log file. A test sets the variables, calls get_nvidia_info with
 * FAKE_NVML_PATH, then compares the returned JSON, the log records and the sequence of library
 * calls. Whatever goes wrong, the caller gets a record with enabled false and the reason goes to
 * the debug log.
 */
#include "sonara_engine/utils/hwprobe.h"

#include <gtest/gtest.h>

#include <vector>

#include "sonara_engine/utils/log.h"
#include "support/testutil.h"

namespace sonara {
namespace {

using sonara::testing::ScopedEnv;
using sonara::testing::TempDir;

// A final newline adds no empty entry: "init\ncount\n" gives two lines. Empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Without a closing newline end is npos; the length is then larger than what is left, and
    // substr cuts it to the rest.
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(ByteToGb, RoundsHalfToEven) {
  struct Case {
    int64_t bytes;
    double want;
  };
  const int64_t gib = 1LL << 30;
  // The eighths are exact in binary, so they are true ties: 0.125 goes down to 0.12, 0.375 up to
  // 0.38 and 3.125 down to 3.12.
  const Case cases[] = {{0, 0.0}, {8 * gib, 8.0}, {gib / 8, 0.12}, {3 * gib / 8, 0.38}, {3 * gib + gib / 8, 3.12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_DOUBLE_EQ(byte_to_gb(c.bytes), c.want);
  }
}

class GpuProbeTest : public ::testing::Test {
 protected:
  // Order matters: the log path is built from this folder, and log_ from that path.
  TempDir dir_;
  std::string calls_path_ = (dir_ / "calls.log").string();
  ScopedEnv log_{"FAKE_NVML_LOG", calls_path_};
  // No value here or below, so settings from the surrounding environment do not steer the fake.
  ScopedEnv fail_{"FAKE_NVML_FAIL", std::nullopt};
  ScopedEnv count_{"FAKE_NVML_COUNT", std::nullopt};
  ScopedEnv total_{"FAKE_NVML_TOTAL0", std::nullopt};
  // The file first appears when the fake notes a call, so a failed read means an empty list.
  std::vector<std::string> calls() {
    try {
      return lines_of(sonara::testing::read_file(calls_path_));
    } catch (...) {
      return {};
    }
  }
};

TEST_F(GpuProbeTest, UsableGpuRecordInFieldOrderWithOneInfoLine) {
  // Differs from the fake's default of 8 GiB, which proves that the variable reaches the probe.
  ScopedEnv total("FAKE_NVML_TOTAL0", std::to_string(24LL << 30));
  LogCapture cap(logger());
  Json info = get_nvidia_info(FAKE_NVML_PATH);
  // Comparing the dumped text pins the field order too. The CUDA version stays the raw number, as
  // a string.
  EXPECT_EQ(dump_json(info, -1),
            R"({"enabled":true,"product_name":"NVIDIA Fake","total_memory":24.0,"driver_version":"550.54.14","cuda_version":"12040"})");
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Detected GPU: NVIDIA Fake, Memory: 24.0GB, Enabled: True"});
  EXPECT_EQ(calls(), (std::vector<std::string>{"init", "count", "handle 0", "name 0", "memory 0", "driver", "cuda",
                                               "shutdown"}));
}

TEST_F(GpuProbeTest, MemoryThresholdIsStrictAfterRounding) {
  const int64_t gib = 1LL << 30;
  struct Case {
    int64_t total;
    double want_gb;
    bool want_enabled;
  };
  // The limit applies to the rounded value: 3.004 becomes 3.0 and stays disabled, although the raw
  // size is above 3, while 3.01 passes.
  const Case cases[] = {
      {3 * gib, 3.0, false},
      {static_cast<int64_t>(3.004 * gib), 3.0, false},
      {static_cast<int64_t>(3.01 * gib), 3.01, true},
      {static_cast<int64_t>(23.99 * gib), 23.99, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    ScopedEnv total("FAKE_NVML_TOTAL0", std::to_string(c.total));
    Json info = get_nvidia_info(FAKE_NVML_PATH);
    EXPECT_DOUBLE_EQ(info["total_memory"].get<double>(), c.want_gb);
    EXPECT_EQ(info["enabled"].get<bool>(), c.want_enabled);
  }
}

TEST_F(GpuProbeTest, OnlyTheFirstOfSeveralGpusCounts) {
  ScopedEnv count("FAKE_NVML_COUNT", "2");
  ScopedEnv t0("FAKE_NVML_TOTAL0", std::to_string(2LL << 30));
  ScopedEnv t1("FAKE_NVML_TOTAL1", std::to_string(48LL << 30));
  Json info = get_nvidia_info(FAKE_NVML_PATH);
  EXPECT_FALSE(info["enabled"].get<bool>());
  EXPECT_DOUBLE_EQ(info["total_memory"].get<double>(), 2.0);
  // The fake writes the device index after the call name, as in "handle 1", so " 1" would betray a
  // call on the second GPU.
  for (const auto& call : calls()) EXPECT_EQ(call.find(" 1"), std::string::npos) << call;
}

TEST_F(GpuProbeTest, NoDevicesGivesDisabledSilently) {
  ScopedEnv count("FAKE_NVML_COUNT", "0");
  LogCapture cap(logger());
  EXPECT_EQ(dump_json(get_nvidia_info(FAKE_NVML_PATH), -1), R"({"enabled":false})");
  EXPECT_TRUE(cap.messages().empty());
  // Initialisation succeeded, so the library must be closed even though there was nothing to
  // query.
  EXPECT_EQ(calls().back(), "shutdown");
}

TEST_F(GpuProbeTest, FailingCallLeavesEnabledAloneAndLogsAtDebug) {
  // Even a failure in "cuda", the last query, discards the name and memory already read.
  for (const char* fn : {"init", "count", "handle", "name", "memory", "driver", "cuda"}) {
    SCOPED_TRACE(fn);
    ScopedEnv fail("FAKE_NVML_FAIL", fn);
    LogCapture cap(logger());
    EXPECT_EQ(dump_json(get_nvidia_info(FAKE_NVML_PATH), -1), R"({"enabled":false})");
    auto debug = cap.messages_at(LogLevel::kDebug);
    ASSERT_EQ(debug.size(), 1u);
    // rfind with position 0 tests for a prefix; the reason after it varies with the failing call.
    EXPECT_EQ(debug[0].rfind("GPU detection failed or no GPU found: ", 0), 0u);
  }
}

TEST_F(GpuProbeTest, NvmlIsShutDownAfterEveryProbe) {
  // The fake appends to one file, so the calls of all three probes add up there.
  for (int i = 0; i < 3; ++i) get_nvidia_info(FAKE_NVML_PATH);
  int inits = 0, shutdowns = 0;
  for (const auto& c : calls()) {
    inits += c == "init";
    shutdowns += c == "shutdown";
  }
  EXPECT_EQ(inits, 3);
  EXPECT_EQ(shutdowns, 3);
}

TEST(GpuProbe, MissingLibraryMeansNoGpu) {
  LogCapture cap(logger());
  EXPECT_EQ(dump_json(get_nvidia_info("/nonexistent/libnvidia-ml.so.1"), -1), R"({"enabled":false})");
  auto debug = cap.messages_at(LogLevel::kDebug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind("GPU detection failed or no GPU found: ", 0), 0u);
  EXPECT_FALSE(check_gpu());  // this machine has no NVML
}

}  // namespace
}  // namespace sonara
