// The importance step of a dense GPU batch: the batched route for the whole
// batch, or, when that fails, the per-tree route with a local-importance
// context (or without one when device memory is short). The batch's terms
// are added to the fit's accumulators.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "core/gpu_step_options.hpp"
#include "core/node_arrays.hpp"

namespace rf {
namespace cuda {

// One grown batch: T trees of nodes.maxnode slots over n rows and mdim
// features. Device arrays as the batch driver holds them, host arrays as it
// hands them to the forest (per-sample arrays at t*n).
struct BatchImportanceInput {
    int32_t T = 0, n = 0, mdim = 0, task = 0;
    int32_t step_cap = 0;  // the cap the terminal nodes were found with
    cudaStream_t stream = nullptr;
    // device
    const float* x_d = nullptr;
    const int32_t* labels_d = nullptr;
    const float* y_d = nullptr;
    const int32_t* cat_d = nullptr;  // or null
    const int32_t* nin_d = nullptr;
    const int32_t* nodextr_d = nullptr;
    NodeArraysView nodes_d;  // catgoleft or null
    // host
    const float* x = nullptr;
    const int32_t* labels = nullptr;  // classification and unsupervised
    const float* y = nullptr;         // regression
    const int32_t* cat = nullptr;
    const int32_t* nin = nullptr;
    const int32_t* nodextr = nullptr;
    // tnodewt: node weights (regression: mean multiplicity); nodepred:
    // regression node means.
    NodeArraysView nodes;
    GpuStepOptions options;  // case weighting and local importance
};

struct BatchImportanceSinks {
    float* avimp = nullptr;              // mdim
    float* sample_importance = nullptr;  // n, or null
    float* local_importance = nullptr;   // n x mdim, or null
};

// Throws a runtime error when neither route can measure the batch.
void add_batch_importance(const BatchImportanceInput& in, const BatchImportanceSinks& sinks);

}  // namespace cuda
}  // namespace rf
