// GPU services whose device units are not built yet. Every build links these
// answers: that of a machine with no usable device, so the fits that reach
// them take their CPU paths or report the failure.
#include <stdexcept>

#include "gpu_services.hpp"
#include "run_options.hpp"

namespace rf {
namespace cuda {

void gpu_growtree_batch(
    int32_t, const float*, const float*, const void*, int32_t, const int32_t*, const int32_t*,
    int32_t*, const float*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
    int32_t, const int32_t*, int32_t, int32_t, int32_t*, int32_t*, float*, float*, int32_t*,
    int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*,
    int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, float*, float*, float*, float*,
    float*, float*, float*, float*, int32_t*, float*, float*, float*, double*, float*, float*,
    LowRankProximity**, float*, int16_t*, bool, const uint8_t*, const float*, const int32_t*,
    int32_t, const float*) {
    run_options.use_gpu = true;
    run_options.force_cpu = false;
    // With a usable device the fits do reach this point: fail the fit rather
    // than hand back a forest of empty trees.
    throw std::runtime_error(
        "GPU batch training is not available: the device tree grower is not built");
}

}  // namespace cuda
}  // namespace rf
