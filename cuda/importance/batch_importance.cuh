// The importance step of a dense GPU batch: the batched route for the whole
// batch, or, when that fails, the per-tree route with a local-importance
// context (or without one when device memory is short). The batch's terms
// are added to the fit's accumulators.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "core/gpu_step_options.hpp"
#include "core/node_arrays.hpp"
#include "core/sample_record.hpp"

namespace rf {
namespace cuda {

// One grown batch: T trees of nodes.maxnode slots over n rows and mdim
// features. Device arrays as the batch driver holds them, host arrays as it
// hands them to the forest (per-sample arrays at t*n).
struct BatchImportanceInput {
    int32_t T = 0, task = 0;
    int32_t step_cap = 0;  // the cap the terminal nodes were found with
    // Each tree's seed (host, T: iseed plus its index) and the forest index
    // of the batch's first tree: every tree draws its shuffles from them.
    const int32_t* seeds = nullptr;
    int32_t first_tree = 0;
    cudaStream_t stream = nullptr;
    // The rows on each side; labels for classification and unsupervised, y
    // for regression, nin and nodextr tree-major (t * n).
    SampleRecord device;
    SampleRecord host;
    NodeArraysView nodes_d;  // catgoleft or null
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

// Throws a runtime error when neither route can measure the batch (or the
// seeds are missing). Both routes draw the same shuffles.
void add_batch_importance(const BatchImportanceInput& in, const BatchImportanceSinks& sinks);

}  // namespace cuda
}  // namespace rf
