// Inside of the Silero detector: how its ONNX Runtime session is built.
#pragma once

#include <string>
#include <vector>

#include "voxmill/vad/ortenv.h"

namespace voxmill {

// Every Silero session (the live segmenter, get_speech_timestamps, the
// speech-span pipeline) runs with these: one intra-op thread, one inter-op
// thread, no spinning. A call takes well under a millisecond on one core; a
// pool of spinning workers would keep every core busy between the calls.
inline constexpr OrtSessionSettings SILERO_SESSION_SETTINGS{1, 1, false, GraphOptimizationLevel::ORT_ENABLE_ALL};

// The options a detector's session is built from: SILERO_SESSION_SETTINGS
// and the execution providers, in order.
Ort::SessionOptions silero_session_options(const std::vector<std::string>& providers);

}  // namespace voxmill
