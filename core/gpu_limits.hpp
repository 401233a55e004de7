// The node status codes both engines write and the class limits of the GPU
// growers. No CUDA header: host code, device code and the stand-in all
// include it.
#pragma once

#include <cstdint>

namespace rf {

// Node status codes of the node arrays.
constexpr int32_t kNodeUnused = 0;
constexpr int32_t kNodeInternal = 1;
constexpr int32_t kNodeWaiting = 2;
constexpr int32_t kNodeTerminal = -1;

// Class counts the device growers handle: their per-class tables hold 32
// classes, and a one-class fit has nothing to split. Other class counts
// train on the CPU.
constexpr int32_t kGpuMinClasses = 2;
constexpr int32_t kGpuMaxClasses = 32;

}  // namespace rf
