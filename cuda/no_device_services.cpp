// Context and device services for a build without CUDA: every answer is that
// of a machine with no usable device, so the fits take their CPU paths.
#include <stdexcept>

#include "gpu_grower_seam.hpp"
#include "gpu_services.hpp"
#include "run_options.hpp"

namespace rf {
namespace cuda {

namespace {
constexpr uint64_t kAssumedMemoryBytes = 8589934592ull;  // 8 GiB
}  // namespace

struct GpuHistogram {};

void destroy_gpu_histogram(GpuHistogram* histogram) { delete histogram; }

bool GpuDeviceInfo::initialize() { return initialized; }

uint64_t GpuDeviceInfo::available_memory() const { return kAssumedMemoryBytes; }

bool cuda_available(bool /*skip_probe*/) { return false; }
void begin_gpu_operation() {}
void ensure_cuda_context() {}
void end_gpu_operation() {}
bool gpu_quick_probe() { return false; }
void release_gpu_state() {}
void reset_cuda_devices() {}

// Fits never reach the grower without a device; a native caller that does
// gets a failure rather than empty trees.
void grow_tree_batch(const GpuBatchCall& /*call*/) {
    run_options.use_gpu = true;
    run_options.force_cpu = false;
    throw std::runtime_error("GPU batch training is not available: built without CUDA");
}

void gpu_growtree_batch(
    int32_t, const float*, const float*, const void*, int32_t, const int32_t*, const int32_t*,
    int32_t*, const float*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
    int32_t, const int32_t*, int32_t, int32_t, int32_t*, int32_t*, float*, float*, int32_t*,
    int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*,
    int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, float*, float*, float*, float*,
    float*, float*, float*, float*, int32_t*, float*, float*, float*, double*, float*, float*,
    LowRankProximity**, float*, int16_t*, bool, const uint8_t*, const float*, const int32_t*,
    int32_t, const float*) {
    grow_tree_batch(GpuBatchCall{});
}

}  // namespace cuda
}  // namespace rf
