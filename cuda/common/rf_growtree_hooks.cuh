// Analytics steps of the dense batch driver that other units provide: the
// batch's permutation importance, its proximity importance and its low-rank
// proximity updates. Each receives the grown batch on the device and on the
// host, and adds its results to the accumulators of the call.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "core/node_arrays.hpp"
#include "gpu_grower_seam.hpp"
#include "gpu_step_options.hpp"

namespace rf {
namespace cuda {

// One grown batch: T trees over n rows (real and synthetic rows together in
// the unsupervised task), m features, C classes; the trees' node arrays on
// the device (nodes_d.maxnode slots per tree).
struct GrownBatch {
    const GpuBatchCall* call = nullptr;  // host slices and accumulators
    GpuStepOptions options;              // as the driver read them at entry
    int32_t T = 0;
    int32_t n = 0;
    int32_t m = 0;
    int32_t C = 0;
    const float* host_rows = nullptr;  // the n x m rows the trees grew on
    const int32_t* host_nodextr = nullptr;  // T x n terminal nodes
    cudaStream_t stream = nullptr;
    const float* x_d = nullptr;
    const int32_t* labels_d = nullptr;
    const float* y_d = nullptr;  // regression only
    const int32_t* cat_d = nullptr;
    const int32_t* nin_d = nullptr;
    const float* win_d = nullptr;
    const int32_t* nodextr_d = nullptr;
    NodeArraysView nodes_d;
};

// Hook: permutation, per-sample and local importance of the batch (when
// call->results.avimp is given).
void batch_importance_step(const GrownBatch& batch);
// Hook: proximity importance of the batch (when
// call->results.proximity_importance is given).
void batch_proximity_importance_step(const GrownBatch& batch);
// Hook: the batch's trees added to the low-rank proximity store (when
// call->results.lowrank is given).
void batch_lowrank_step(const GrownBatch& batch);

}  // namespace cuda
}  // namespace rf
