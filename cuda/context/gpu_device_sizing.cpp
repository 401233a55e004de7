// Batch and launch sizes derived from the recorded device. Shared by every
// build: only recording the device and reading its free memory need the
// CUDA runtime (see gpu_device_info.cu and no_device_services.cpp).
#include <algorithm>

#include "gpu_services.hpp"

namespace rf {
namespace cuda {

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr int32_t kNoDeviceBatch = 100;
constexpr int32_t kHugeForest = 100000;
constexpr int32_t kHugeForestBatch = 2000;

// Batch cap by usable memory; every threshold is strict, so exactly 4 GiB
// usable still gives 100.
int32_t batch_cap_for_memory(uint64_t usable) {
    struct Step {
        uint64_t above;
        int32_t cap;
    };
    static constexpr Step kSteps[] = {
        {200 * kGiB, 5000}, {150 * kGiB, 4000}, {100 * kGiB, 3000}, {80 * kGiB, 2500},
        {64 * kGiB, 2000},  {48 * kGiB, 1500},  {32 * kGiB, 1250},  {24 * kGiB, 1000},
        {16 * kGiB, 800},   {12 * kGiB, 750},   {10 * kGiB, 600},   {8 * kGiB, 500},
        {6 * kGiB, 300},    {4 * kGiB, 200},
    };
    for (const Step& s : kSteps)
        if (usable > s.above) return s.cap;
    return kNoDeviceBatch;
}

}  // namespace

GpuDeviceInfo& GpuDeviceInfo::instance() {
    // Never destroyed: device code may still ask for launch sizes while the
    // process shuts down.
    static GpuDeviceInfo* info = new GpuDeviceInfo();
    return *info;
}

int32_t GpuDeviceInfo::tree_batch_size(int32_t ntree) const {
    if (!initialized || props == nullptr) return std::min(ntree, kNoDeviceBatch);
    int32_t b = std::min(ntree, batch_cap_for_memory(available_memory()));
    if (ntree > kHugeForest) {
        b = std::min(b, kHugeForestBatch);
    } else if (ntree < kNoDeviceBatch) {
        return b;
    }
    // Keep every multiprocessor busy with two trees when the forest has them.
    const int32_t two_per_sm = 2 * props->multiProcessorCount;
    return b >= two_per_sm ? b : std::min(ntree, two_per_sm);
}

int32_t GpuDeviceInfo::max_grid_size() const {
    if (!initialized || props == nullptr) return 65535;
    return props->maxGridSize0;
}

int32_t GpuDeviceInfo::block_size(int32_t n) const {
    if (!initialized || props == nullptr) return 256;
    int32_t limit;
    if (props->major >= 7) {
        limit = 1024;
    } else if (props->major == 6) {
        limit = 512;
    } else if (props->major == 5) {
        limit = 256;
    } else {
        limit = 128;
    }
    const int32_t threads = n > limit - 1 ? limit : (n + 31) / 32 * 32;
    return std::min(threads, props->maxThreadsPerBlock);
}

int32_t auto_batch_size(int32_t ntree) {
    GpuDeviceInfo& info = GpuDeviceInfo::instance();
    info.initialize();
    return info.tree_batch_size(ntree);
}

}  // namespace cuda
}  // namespace rf
