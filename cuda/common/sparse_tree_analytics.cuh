// Per-tree analytics of the CSR trainer: permutation importance and
// proximity importance of one grown tree, and the per-feature reduction of
// the proximity importance at the end of a fit.
//
// The trainer calls these hooks at their places in its per-tree steps; the
// GPU importance work provides their bodies (sparse_tree_analytics_hooks.cu
// holds the placeholders, which add nothing).
#pragma once

#include <cuda_runtime.h>
#include <curand_kernel.h>

#include <cstdint>

#include "cuda/common/sparse_csr_device.cuh"

namespace rf {
namespace cuda {

// One grown tree and its samples' results (device pointers).
struct SparseTreeForAnalytics {
    CudaSparseMatrixCSR matrix;
    const int32_t* labels = nullptr;   // n (regression: integer-scaled targets)
    const float* targets = nullptr;    // n, regression only
    const int32_t* nin = nullptr;      // the tree's in-bag counts
    const int32_t* nodextr = nullptr;  // terminal node of every sample
    const int32_t* jtr = nullptr;      // class of that node
    SparseTreeView tree;
    const float* nodepred = nullptr;   // the tree's slice (tnodewt when case-weighted)
    int32_t n = 0;
    int32_t p = 0;
    int32_t max_depth = 0;
    int32_t tree_index = 0;  // in the forest
    int32_t oob_count = 0;   // samples out of bag in this tree
    bool regression = false;
    bool use_casewise = false;
    bool compute_local_importance = false;
    curandStateXORWOW* states = nullptr;  // every tree's generator
    // Regression only: the tree's prediction per sample, node means and
    // node mean weights (node count entries each).
    const float* predictions = nullptr;
    const float* node_means = nullptr;
    const float* node_mean_weights = nullptr;
};

struct SparseImportanceSinks {
    float* tree_importance = nullptr;    // p, zeroed by the trainer
    float* sample_importance = nullptr;  // n, or null
    float* local_importance = nullptr;   // n x p, or null
};

// Adds the tree's permutation importance to the sinks.
cudaError_t sparse_tree_permutation_importance(const SparseTreeForAnalytics& tree,
                                               const SparseImportanceSinks& sinks,
                                               cudaStream_t stream);

// Adds the tree's contribution to the n x p proximity importance.
cudaError_t sparse_tree_proximity_importance(const SparseTreeForAnalytics& tree,
                                             float* proximity_importance, cudaStream_t stream);

// Per-feature scores (p) of the accumulated n x p proximity importance.
cudaError_t sparse_proximity_importance_per_feature(const float* proximity_importance, int32_t n,
                                                    int32_t p, float* per_feature,
                                                    cudaStream_t stream);

}  // namespace cuda
}  // namespace rf
