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

// One grown batch: T trees over the samples' n rows (real and synthetic
// rows together in the unsupervised task) and m features, nclass classes; the
// rows as the host holds them (x the rows the trees grew on, nin and
// nodextr T x n) and as the device does (weights the in-bag weights,
// nodextr null when the host found the terminal nodes); the trees' node
// arrays on the device (nodes_d.maxnode slots per tree).
struct GrownBatch {
    const GpuBatchCall* call = nullptr;  // host slices and accumulators
    GpuStepOptions options;              // as the driver read them at entry
    int32_t T = 0;
    int32_t nclass = 0;
    SampleRecord host;
    SampleRecord device;
    cudaStream_t stream = nullptr;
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
