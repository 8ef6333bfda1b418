// Silero detector without a model file: provider choice, version table, the
// checks made before a session is opened, and the runtime's own failures.
#include "voxmill/vad/gatenet.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "voxmill/vad/ortenv.h"

namespace voxmill {
namespace {

using Names = std::vector<std::string>;

// The last entry of each expected list is CPUExecutionProvider, so a choice remains when the
// accelerator is absent. The call without an argument is expected to give the Linux list.
TEST(SileroProviders, DefaultsByOperatingSystem) {
  EXPECT_EQ(get_default_providers("Darwin"), (Names{"CoreMLExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(get_default_providers("Windows"), (Names{"DmlExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(get_default_providers("Linux"), (Names{"CUDAExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(get_default_providers(), (Names{"CUDAExecutionProvider", "CPUExecutionProvider"}));
}

// Covers the choice in two steps: take the request, or the system default when it is nullopt, then
// keep the names that are also available. A DirectML request on macOS loses DmlExecutionProvider
// in the second step and leaves the CPU. An empty list counts as a request: it ends at the CPU,
// although CoreML is available and would have come from the default.
TEST(SileroProviders, SelectionTable) {
  const Names cpu_only{"CPUExecutionProvider"};
  const Names mac{"CoreMLExecutionProvider", "CPUExecutionProvider"};
  struct Case {
    const char* name;
    std::optional<Names> requested;
    Names available;
    const char* system;
    Names want;
  } const cases[] = {
      {"macOS default with CoreML", std::nullopt, mac, "Darwin", mac},
      {"macOS default without CoreML", std::nullopt, cpu_only, "Darwin", cpu_only},
      {"DirectML request on macOS keeps CPU", Names{"DmlExecutionProvider", "CPUExecutionProvider"}, mac, "Darwin",
       cpu_only},
      {"CUDA without CUDA falls back", Names{"CUDAExecutionProvider"}, cpu_only, "Linux", cpu_only},
      {"empty list is not replaced by the default", Names{}, mac, "Darwin", cpu_only},
      {"caller order and duplicates kept",
       Names{"CPUExecutionProvider", "CoreMLExecutionProvider", "CPUExecutionProvider"}, mac, "Darwin",
       Names{"CPUExecutionProvider", "CoreMLExecutionProvider", "CPUExecutionProvider"}},
      {"Windows default with DirectML", std::nullopt,
       Names{"DmlExecutionProvider", "CPUExecutionProvider"}, "Windows",
       Names{"DmlExecutionProvider", "CPUExecutionProvider"}},
      {"Linux default on a CPU build", std::nullopt, cpu_only, "Linux", cpu_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_providers(c.requested, c.available, c.system), c.want);
  }
}

TEST(SileroVersions, Table) {
  // Fatal on a mismatch, because the checks below index entries 0 to 2. Their order matters too:
  // the "Unsupported version" message lists the versions in the same order.
  ASSERT_EQ(VAD_VERSION_CONFIGS.size(), 3u);
  EXPECT_EQ(VAD_VERSION_CONFIGS[0].first, "v4");
  EXPECT_EQ(VAD_VERSION_CONFIGS[0].second, (VadModelConfig{{2, 1, 64}, {8000, 16000}}));
  EXPECT_EQ(VAD_VERSION_CONFIGS[1].first, "v5");
  EXPECT_EQ(VAD_VERSION_CONFIGS[1].second, (VadModelConfig{{2, 1, 128}, {8000, 16000}}));
  EXPECT_EQ(VAD_VERSION_CONFIGS[2].first, "v6");
  EXPECT_EQ(VAD_VERSION_CONFIGS[2].second, (VadModelConfig{{2, 1, 128}, {8000, 16000}}));
}

// Turns the outcome of a construction into text. Only ValueError is caught, so if the missing
// model file were opened before the checks, the runtime's own exception would escape and fail the
// calling test.
std::string construction_error(int rate, const std::string& version) {
  try {
    SileroVadOnnx vad("/nonexistent/silero.onnx", std::nullopt, 0.5, rate, version);
  } catch (const sonara::ValueError& e) {
    return e.what();
  }
  return "(no value error)";
}

TEST(SileroVadOnnx, VersionAndRateAreCheckedBeforeTheModelOpens) {
  EXPECT_EQ(construction_error(16000, "v7"), "Unsupported version: v7. Supported: ['v4', 'v5', 'v6']");
  EXPECT_EQ(construction_error(44100, "v4"), "Unsupported sample rate: 44100. Supported: (8000, 16000)");
  // Both arguments are wrong here and the version is the one reported, which fixes the order of
  // the two checks.
  EXPECT_EQ(construction_error(44100, "v7"), "Unsupported version: v7. Supported: ['v4', 'v5', 'v6']");
}

TEST(SileroVadOnnx, RuntimeErrorForAModelItCannotOpen) {
  // The default version and rate pass the checks, so this construction gets as far as opening the
  // file and the runtime's exception type comes through unwrapped.
  EXPECT_THROW(SileroVadOnnx("/nonexistent/silero.onnx"), Ort::Exception);
}

TEST(OrtEnv, OneEnvironmentAndAMissingApiIsReported) {
  Ort::Env& a = ort_env();
  Ort::Env& b = ort_env();
  EXPECT_EQ(&a, &b);
  // A runtime that cannot serve a version hands back null.
  const OrtApi* none = OrtGetApiBase()->GetApi(9999);
  // Must hold before the try block, which needs a null table to provoke the error.
  ASSERT_EQ(none, nullptr);
  try {
    require_ort_api(none);
    ADD_FAILURE();
  } catch (const sonara::MissingFacilityError& e) {
    EXPECT_STREQ(e.what(), ORT_MISSING_MESSAGE);
    EXPECT_NE(std::string(e.what()).find("Silero VAD"), std::string::npos);
    // The error carries an underlying cause besides its fixed message.
    EXPECT_TRUE(e.cause() != nullptr);
  }
  EXPECT_NO_THROW(require_ort_api(OrtGetApiBase()->GetApi(ORT_API_VERSION_USED)));
}

TEST(OrtEnv, SessionOptionsCarryTheSpinningRule) {
  // Both values are tried because the rule is written out as "1" or "0" in either case, for the
  // intra-op and the inter-op pool alike.
  for (const bool spin : {false, true}) {
    SCOPED_TRACE(spin);
    OrtSessionSettings settings;
    settings.allow_spinning = spin;
    const Ort::SessionOptions opts = make_session_options(settings);
    EXPECT_EQ(opts.GetConfigEntry("session.intra_op.allow_spinning"), spin ? "1" : "0");
    EXPECT_EQ(opts.GetConfigEntry("session.inter_op.allow_spinning"), spin ? "1" : "0");
  }
}

}  // namespace
}  // namespace voxmill
