// Per-tree analytics of the CSR trainer: permutation importance and
// proximity importance of one grown tree, and the per-feature reduction of
// the proximity importance at the end of a fit.
//
// The trainer calls these hooks at their places in its per-tree steps; the
// importance unit provides their bodies (sparse_tree_analytics_hooks.cu).
// They only launch on the trainer's stream, so the trees of a batch follow
// one another without the host waiting for any of them.
#pragma once

#include <cuda_runtime.h>
#include <curand_kernel.h>

#include <cstdint>
#include <memory>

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
    DescentTree tree;
    const float* nodepred = nullptr;   // the tree's slice (tnodewt when case-weighted)
    int32_t n = 0;
    int32_t p = 0;
    int32_t max_depth = 0;
    int32_t tree_index = 0;  // in the forest
    bool regression = false;
    bool use_casewise = false;
    bool compute_local_importance = false;
    curandStateXORWOW* states = nullptr;  // every tree's generator
    // Regression only: node means and node mean weights (node count entries
    // each).
    const float* node_means = nullptr;
    const float* node_mean_weights = nullptr;
};

struct SparseImportanceSinks {
    float* tree_importance = nullptr;    // p, zeroed by the trainer
    float* sample_importance = nullptr;  // n, or null
    float* local_importance = nullptr;   // n x p, or null
};

// Device scratch the hooks reuse tree after tree, reserved by the trainer
// for the largest tree of a batch (no allocation between trees); what it
// holds is the importance unit's.
class SparseAnalyticsScratch {
public:
    SparseAnalyticsScratch();
    ~SparseAnalyticsScratch();
    SparseAnalyticsScratch(const SparseAnalyticsScratch&) = delete;
    SparseAnalyticsScratch& operator=(const SparseAnalyticsScratch&) = delete;

    // Room for trees of up to maxnode nodes over n samples and p
    // features, for permutation importance when `importance`.
    cudaError_t reserve(int32_t n, int32_t p, int32_t maxnode, bool importance);

    struct Parts;
    Parts& parts() { return *parts_; }

private:
    std::unique_ptr<Parts> parts_;
};

// Adds the tree's permutation importance to the sinks; launches only.
cudaError_t sparse_tree_permutation_importance(const SparseTreeForAnalytics& tree,
                                               const SparseImportanceSinks& sinks,
                                               SparseAnalyticsScratch& scratch,
                                               cudaStream_t stream);

// Adds the tree's contribution to the n x p proximity importance; launches
// only (the tree's OOB count stays on the device).
cudaError_t sparse_tree_proximity_importance(const SparseTreeForAnalytics& tree,
                                             float* proximity_importance,
                                             SparseAnalyticsScratch& scratch,
                                             cudaStream_t stream);

// Per-feature scores (p) of the accumulated n x p proximity importance.
cudaError_t sparse_proximity_importance_per_feature(const float* proximity_importance, int32_t n,
                                                    int32_t p, float* per_feature,
                                                    cudaStream_t stream);

}  // namespace cuda
}  // namespace rf
