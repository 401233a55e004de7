// The dense batch grower in a build without CUDA. Fits never reach it (no
// device is ever usable); a native caller that does gets a failure rather
// than a forest of empty trees.
#include <stdexcept>

#include "gpu_grower_seam.hpp"
#include "gpu_services.hpp"

namespace rf {
namespace cuda {

void grow_tree_batch(const GpuBatchCall& /*call*/) {
    throw std::runtime_error("GPU batch training is not available: built without CUDA");
}

void gpu_growtree_batch(
    int32_t, const float*, const float*, const void*, int32_t, const int32_t*, const int32_t*,
    int32_t*, const float*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
    int32_t, const int32_t*, int32_t, int32_t, int32_t*, int32_t*, float*, float*, int32_t*,
    int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*,
    int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, float*, float*, float*, float*,
    float*, float*, float*, float*, int32_t*, float*, float*, float*, double*, double*, float*,
    LowRankProximity**, float*, int16_t*, bool, const uint8_t*, const float*, const int32_t*,
    int32_t, const float*) {
    grow_tree_batch(GpuBatchCall{});
}

}  // namespace cuda
}  // namespace rf
