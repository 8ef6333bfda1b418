// GPU probe: asks NVML about the machine's first NVIDIA GPU and decides whether
// it has enough memory to be used. NVML is opened at run time; a machine
// without it (or without a GPU) simply answers that no GPU is usable.
//
// Stateless and thread-safe; each probe initialises and shuts down NVML.
#pragma once

#include <cstdint>
#include <string>

#include "common/jsonio.h"

namespace sonara {

// Gigabytes of 2^30 bytes; a GPU is usable only above this.
inline constexpr double MINIMUM_GPU_MEMORY = 3.0;

// size_bytes / 2^30, two decimals, half to even on the exact double.
double byte_to_gb(int64_t size_bytes);

// {"enabled", "product_name", "total_memory", "driver_version", "cuda_version"}
// for a GPU; {"enabled": false} alone for none or a failed probe. Never throws.
Json get_nvidia_info();
// Same, loading NVML from `library` (a soname or a path); for tests.
Json get_nvidia_info(const std::string& library);

bool check_gpu();

}  // namespace sonara
