// Recording device 0 and reading the current device's memory; the sizes derived from the
// record are in gpu_device_sizing.cpp.
#include <cuda_runtime.h>

#include "gpu_services.hpp"
#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

namespace {
constexpr uint64_t kAssumedMemoryBytes = 8589934592ull;  // 8 GiB
// Share of the free memory a batch may plan with.
constexpr double kUsableShare = 0.8;
}  // namespace

bool GpuDeviceInfo::initialize() {
    if (initialized) return true;
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count == 0) {
        clear_cuda_error();
        initialized = false;
        return false;
    }
    cudaDeviceProp p{};
    if (cudaGetDeviceProperties(&p, 0) != cudaSuccess) {
        clear_cuda_error();
        delete props;
        props = nullptr;
        initialized = false;
        return false;
    }
    if (props == nullptr) props = new GpuDeviceProps();
    props->totalGlobalMem = static_cast<uint64_t>(p.totalGlobalMem);
    props->maxThreadsPerBlock = p.maxThreadsPerBlock;
    props->maxGridSize0 = p.maxGridSize[0];
    props->major = p.major;
    props->multiProcessorCount = p.multiProcessorCount;
    initialized = true;
    return true;
}

uint64_t GpuDeviceInfo::free_memory() const {
    if (!initialized || props == nullptr) return kAssumedMemoryBytes;
    size_t free_bytes = 0;
    size_t total_bytes = 0;
    if (cudaMemGetInfo(&free_bytes, &total_bytes) != cudaSuccess) clear_cuda_error();
    return static_cast<uint64_t>(free_bytes);
}

uint64_t GpuDeviceInfo::available_memory() const {
    if (!initialized || props == nullptr) return kAssumedMemoryBytes;
    return static_cast<uint64_t>(static_cast<double>(free_memory()) * kUsableShare);
}

bool device_memory_info(uint64_t& free_bytes, uint64_t& total_bytes) {
    free_bytes = 0;
    total_bytes = 0;
    size_t free_now = 0;
    size_t total_now = 0;
    if (cudaMemGetInfo(&free_now, &total_now) != cudaSuccess || total_now == 0) {
        clear_cuda_error();
        return false;
    }
    free_bytes = static_cast<uint64_t>(free_now);
    total_bytes = static_cast<uint64_t>(total_now);
    return true;
}

}  // namespace cuda
}  // namespace rf
