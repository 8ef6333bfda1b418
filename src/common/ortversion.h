// The ONNX Runtime C API version every user of the runtime asks for: the one
// libonnxruntime.so we ship (1.27.0) serves it, while the headers are newer.
// Header only, so code that loads the library by hand needs no link to it.
#pragma once

#include <cstdint>

namespace sonara {

inline constexpr uint32_t ORT_API_VERSION_USED = 27;

}  // namespace sonara
