// Context and device services for a build without CUDA: every answer is that
// of a machine with no usable device, so the fits take their CPU paths.
#include "gpu_services.hpp"

namespace rf {
namespace cuda {

namespace {
constexpr uint64_t kAssumedMemoryBytes = 8589934592ull;  // 8 GiB
}  // namespace

struct GpuHistogram {};

void destroy_gpu_histogram(GpuHistogram* histogram) { delete histogram; }

bool GpuDeviceInfo::initialize() { return initialized; }

uint64_t GpuDeviceInfo::free_memory() const { return kAssumedMemoryBytes; }

uint64_t GpuDeviceInfo::available_memory() const { return kAssumedMemoryBytes; }

bool cuda_available(bool /*skip_probe*/) { return false; }
void begin_gpu_operation() {}
void ensure_cuda_context() {}
void end_gpu_operation() {}
void refuse_faulted_device() {}
bool gpu_quick_probe() { return false; }
bool device_memory_info(uint64_t& free_bytes, uint64_t& total_bytes) {
    free_bytes = 0;
    total_bytes = 0;
    return false;
}

bool dense_exact_search_meets_watchdog(const DenseExactFitShape& /*fit*/) { return false; }

bool gpu_proximity_rfgap(int32_t /*ntree*/, int32_t /*n*/, const int32_t* /*nin_all*/,
                         const int32_t* /*nodextr_all*/, int32_t /*real_samples*/,
                         double* /*proximity*/, std::string* failure) {
    if (failure != nullptr) *failure = "no usable CUDA device";
    return false;
}
void release_gpu_state() {}
std::string reset_cuda_devices() { return {}; }
// Nothing to count or select: no reset ever frees device memory here.
GpuOperationScope::GpuOperationScope() {}
GpuOperationScope::~GpuOperationScope() {}
void reselect_library_device() {}
bool device_left_for_reset() { return false; }

}  // namespace cuda
}  // namespace rf
