// Trees per GPU batch, for dense and CSR fits: the one place the batch size
// is decided. Both rules keep a configured batch_size of at least 1 (capped
// at ntree); they differ in the automatic size.
#pragma once

#include <cstdint>

#include "config.hpp"
#include "weight_sums.hpp"

namespace rf {

struct GpuBatchRequest {
    enum class Input { dense, csr };
    Input input = Input::dense;
    int32_t batch_size = 0;  // as configured; below 1 asks for the automatic size
    int32_t ntree = 1;
    // Dense: the data and steps whose device buffers a batch must fit beside
    // (none: the device's automatic size is not lowered).
    const RandomForestConfig* config = nullptr;
    WeightSumWidth weight_sums = WeightSumWidth::none;
    // CSR: free device memory and one tree's device bytes, as the trainer
    // measures them.
    uint64_t free_bytes = 0;
    uint64_t per_tree_bytes = 0;
};

// Dense: the device's automatic size (min(ntree, 10) when asking the device
// throws), lowered until one batch's buffers for this data fit in the usable
// memory. CSR: 60 percent of the free memory over one tree's bytes, at most
// 100 trees. Never above ntree, never below 1 (for ntree >= 1).
int32_t gpu_batch_size(const GpuBatchRequest& request);

// The dense request of a fit with this configuration and sample weights'
// running sums (weight_sum_width).
inline GpuBatchRequest dense_batch_request(const RandomForestConfig& c,
                                           WeightSumWidth weight_sums) {
    GpuBatchRequest r;
    r.batch_size = c.batch_size;
    r.ntree = c.ntree;
    r.config = &c;
    r.weight_sums = weight_sums;
    return r;
}

}  // namespace rf
