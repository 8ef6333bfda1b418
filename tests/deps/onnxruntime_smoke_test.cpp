// Opens the shipped Silero model through the one ONNX Runtime library, with the
// API initialised by hand at version 27, and runs one 512-sample frame.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "common/ortversion.h"

TEST(OnnxRuntimeSmoke, RunsSileroOnOneFrame) {
  // GetApi returns null for a version the library does not serve, so the pointer is checked before
  // InitApi takes it. The C++ wrappers call through that pointer, so no Ort object may be made
  // earlier.
  const OrtApi* api = OrtGetApiBase()->GetApi(sonara::ORT_API_VERSION_USED);
  ASSERT_NE(api, nullptr) << "libonnxruntime.so does not serve API version " << sonara::ORT_API_VERSION_USED;
  Ort::InitApi(api);

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  Ort::Session session(env, SONARA_SILERO_MODEL, opts);
  ASSERT_EQ(session.GetInputCount(), 4u);

  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensors below wrap the caller's memory without copying it, so this buffer, sr and the two
  // state buffers must stay alive and in place until Run returns.
  std::vector<float> frame(512);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  std::array<int64_t, 2> frame_shape{1, 512};
  int64_t sr = 16000;
  std::array<int64_t, 1> sr_shape{1};
  // Each holds 128 floats, to match the 2 x 1 x 64 of state_shape.
  std::vector<float> h(2 * 64, 0.f), c(2 * 64, 0.f);
  std::array<int64_t, 3> state_shape{2, 1, 64};

  std::vector<Ort::Value> inputs;
  inputs.push_back(Ort::Value::CreateTensor<float>(mem, frame.data(), frame.size(), frame_shape.data(), 2));
  inputs.push_back(Ort::Value::CreateTensor<int64_t>(mem, &sr, 1, sr_shape.data(), 1));
  inputs.push_back(Ort::Value::CreateTensor<float>(mem, h.data(), h.size(), state_shape.data(), 3));
  inputs.push_back(Ort::Value::CreateTensor<float>(mem, c.data(), c.size(), state_shape.data(), 3));
  // Names pair with values by position, so this order must follow the push_back calls above.
  const char* in_names[] = {"input", "sr", "h", "c"};
  const char* out_names[] = {"output", "hn", "cn"};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 4, out_names, 3);
  ASSERT_EQ(outputs.size(), 3u);
  float prob = outputs[0].GetTensorData<float>()[0];
  EXPECT_GE(prob, 0.0f);
  EXPECT_LE(prob, 1.0f);
}
