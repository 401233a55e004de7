#include "gpu_batch_size.hpp"

#include <algorithm>

#include "gpu_batch_footprint.hpp"
#include "gpu_services.hpp"

namespace rf {

namespace {

constexpr int32_t kDenseFallbackBatch = 10;
constexpr int32_t kCsrMostAutoBatch = 100;
constexpr double kCsrUsableShare = 0.6;

int32_t dense_batch_size(const GpuBatchRequest& r) {
    int32_t b = r.batch_size;
    if (b < 1) {
        try {
            b = cuda::auto_batch_size(r.ntree);
        } catch (...) {
            b = std::min(r.ntree, kDenseFallbackBatch);
        }
    }
    b = std::max(std::min(b, r.ntree), 1);
    if (r.batch_size >= 1 || r.config == nullptr) return b;
    return batch_within_memory(b, dense_gpu_batch_footprint(*r.config, r.weight_sums),
                               cuda::GpuDeviceInfo::instance().available_memory());
}

int32_t csr_batch_size(const GpuBatchRequest& r) {
    if (r.batch_size > 0) return std::min(r.batch_size, r.ntree);
    const uint64_t usable =
        static_cast<uint64_t>(kCsrUsableShare * static_cast<double>(r.free_bytes));
    const uint64_t q = r.per_tree_bytes > 0 ? usable / r.per_tree_bytes : 0;
    const int32_t b =
        q >= 1 ? static_cast<int32_t>(std::min<uint64_t>(
                     q, static_cast<uint64_t>(std::min(r.ntree, kCsrMostAutoBatch))))
               : 1;
    return std::min(b, r.ntree);
}

}  // namespace

int32_t gpu_batch_size(const GpuBatchRequest& request) {
    return request.input == GpuBatchRequest::Input::csr ? csr_batch_size(request)
                                                        : dense_batch_size(request);
}

}  // namespace rf
