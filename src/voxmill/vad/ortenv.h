// The one place in the process that initialises the ONNX Runtime C++ API and
// owns the runtime environment.
//
//   Ort::Session session(voxmill::ort_env(), path, options);
//
// The shipped libonnxruntime.so is 1.27.0 while the headers are newer, so the
// API is taken at version 27 by hand (ORT_API_MANUAL_INIT) before any Ort::
// object exists. Every user of ONNX Runtime in this library goes through here;
// nothing else may call Ort::InitApi or create an Ort::Env.
//
// Thread-safe: the first call initialises, later calls return the same env.
#pragma once

#include <onnxruntime_cxx_api.h>

#include "common/ortversion.h"

namespace voxmill {

// API version served by the one runtime library we ship.
using sonara::ORT_API_VERSION_USED;

// Shown when the runtime cannot serve that API version.
extern const char* const ORT_MISSING_MESSAGE;

// Initialises the API (once) and returns the process-wide environment, which
// lives until the process ends. Throws sonara::MissingFacilityError with
// ORT_MISSING_MESSAGE when the runtime is unusable; every later call throws the
// same error again.
Ort::Env& ort_env();

// How a session of ours runs. Our models are small and called often (Silero
// every 32 ms of audio): left at the runtime's defaults, a session starts a
// pool worker per core and the workers spin between calls, keeping every core
// busy while nothing is said and starving the recogniser's own threads. So
// the calling thread runs every operator and nothing spins while waiting.
struct OrtSessionSettings {
  int intra_op_threads = 1;  // 1: no pool, the calling thread runs the operators
  int inter_op_threads = 1;
  bool allow_spinning = false;  // both pools
  GraphOptimizationLevel optimization = GraphOptimizationLevel::ORT_ENABLE_ALL;
};

// Session options carrying `settings` (spinning as the config entries
// "session.intra_op.allow_spinning" and "session.inter_op.allow_spinning").
Ort::SessionOptions make_session_options(const OrtSessionSettings& settings);

// The check applied to what the runtime hands back for our version: returns
// the API, or throws the missing-runtime error when it is null.
const OrtApi& require_ort_api(const OrtApi* api);

}  // namespace voxmill
