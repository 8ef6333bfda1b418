/*
 * Brings up the ONNX Runtime C++ API and one environment on first demand, then hands out that same
 * environment. ort_env does the work under a once flag and records either the environment or the
 * exception in a shared state, which it reads on every call. make_session_options goes through
 * ort_env before creating options, so it throws the same failure.
 */
#include "voxmill/vad/ortenv.h"

#include <onnxruntime_session_options_config_keys.h>

#include <mutex>

#include "common/errors.h"

namespace voxmill {

const char* const ORT_MISSING_MESSAGE =
    "使用 Silero VAD 需要安装 onnxruntime（CPU 版 onnxruntime、GPU 版 onnxruntime-gpu 或 DirectML 版 "
    "onnxruntime-directml）。";

const OrtApi& require_ort_api(const OrtApi* api) {
  if (api == nullptr) {
    // The version detail travels as the nested cause, so the outer message stays the install hint.
    auto cause = std::make_exception_ptr(sonara::RuntimeError(
        "libonnxruntime.so does not serve ONNX Runtime API version " + std::to_string(ORT_API_VERSION_USED)));
    throw sonara::MissingFacilityError(ORT_MISSING_MESSAGE, cause);
  }
  return *api;
}

namespace {

struct OrtState {
  std::once_flag once;
  Ort::Env* env = nullptr;          // never freed: sessions may outlive static destruction order
  std::exception_ptr failure;       // set when initialisation failed
};

OrtState& state() {
  static OrtState* s = new OrtState();
  return *s;
}

}  // namespace

Ort::Env& ort_env() {
  OrtState& s = state();
  // The lambda lets no exception out: call_once would then leave the flag unset, and the next call
  // would repeat the setup instead of rethrowing the stored failure.
  std::call_once(s.once, [&s] {
    try {
      const OrtApiBase* base = OrtGetApiBase();
      const OrtApi& api = require_ort_api(base ? base->GetApi(ORT_API_VERSION_USED) : nullptr);
      // Has to precede the Env below, whose constructor calls through this pointer.
      Ort::InitApi(&api);
      s.env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "voxmill");
    } catch (const sonara::Error&) {
      s.failure = std::current_exception();
    } catch (...) {
      s.failure = std::make_exception_ptr(sonara::MissingFacilityError(ORT_MISSING_MESSAGE, std::current_exception()));
    }
  });
  if (s.failure) std::rethrow_exception(s.failure);
  return *s.env;
}

Ort::SessionOptions make_session_options(const OrtSessionSettings& settings) {
  ort_env();  // the API first: SessionOptions calls into it
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(settings.intra_op_threads);
  opts.SetInterOpNumThreads(settings.inter_op_threads);
  const char* spin = settings.allow_spinning ? "1" : "0";
  opts.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, spin);
  opts.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, spin);
  opts.SetGraphOptimizationLevel(settings.optimization);
  return opts;
}

}  // namespace voxmill
