// The CSR trainer's per-tree analytics, answered by the sparse importance
// and proximity importance units.
// CPU counterpart: core/importance.cpp and core/proximity.cpp.
#include "cuda/importance/proximity_importance.cuh"
#include "cuda/importance/sparse_importance.cuh"
#include "cuda/common/sparse_tree_analytics.cuh"
#include "cuda/common/device_buffer.cuh"
#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

struct SparseAnalyticsScratch::Parts {
    SparseImportanceScratch importance;
    DeviceBuffer<int32_t> oob_count;  // 1
};

SparseAnalyticsScratch::SparseAnalyticsScratch() : parts_(std::make_unique<Parts>()) {}
SparseAnalyticsScratch::~SparseAnalyticsScratch() = default;

cudaError_t SparseAnalyticsScratch::reserve(int32_t n, int32_t p, int32_t maxnode,
                                            bool importance) {
    if (parts_->oob_count.get() == nullptr) KAV_CUDA_TRY(parts_->oob_count.allocate(1));
    return importance ? parts_->importance.reserve(n, p, maxnode) : cudaSuccess;
}

cudaError_t sparse_tree_permutation_importance(const SparseTreeForAnalytics& tree,
                                               const SparseImportanceSinks& sinks,
                                               SparseAnalyticsScratch& scratch,
                                               cudaStream_t stream) {
    SparseImportanceTree t;
    t.matrix = tree.matrix;
    t.tree = tree.tree;
    t.n = tree.n;
    t.p = tree.p;
    t.max_depth = tree.max_depth;
    t.labels = tree.labels;
    t.y = tree.targets;
    t.nin = tree.nin;
    t.nodextr = tree.nodextr;
    t.regression = tree.regression;
    t.tree.nodes.nodepred = tree.regression ? tree.node_means : nullptr;
    t.tree.nodes.tnodewt =
        tree.use_casewise ? (tree.regression ? tree.node_mean_weights : tree.nodepred) : nullptr;
    t.use_casewise = tree.use_casewise;
    t.local = tree.compute_local_importance;
    t.states = tree.states;
    t.tree_index = tree.tree_index;
    return launch_varimp_sparse_tree(t, sinks.tree_importance, sinks.sample_importance,
                                     sinks.local_importance, scratch.parts().importance, stream);
}

cudaError_t sparse_tree_proximity_importance(const SparseTreeForAnalytics& tree,
                                             float* proximity_importance,
                                             SparseAnalyticsScratch& scratch,
                                             cudaStream_t stream) {
    int32_t* oob_count = scratch.parts().oob_count.get();
    if (oob_count == nullptr) return cudaErrorInvalidValue;
    KAV_CUDA_TRY(launch_count_oob(tree.nin, tree.n, oob_count, stream));
    SparseProximityImportanceTree t;
    t.matrix = tree.matrix;
    t.tree = tree.tree;
    t.nodextr = tree.nodextr;
    t.nin = tree.nin;
    t.labels = tree.labels;
    t.n = tree.n;
    t.p = tree.p;
    t.step_cap = tree.max_depth;
    t.tree_index = tree.tree_index;
    t.device_noob = oob_count;
    t.is_regression = tree.regression;
    return launch_proximity_importance_sparse_2d(t, proximity_importance, stream);
}

cudaError_t sparse_proximity_importance_per_feature(const float* proximity_importance, int32_t n,
                                                    int32_t p, float* per_feature,
                                                    cudaStream_t stream) {
    return launch_reduce_proximity_importance(proximity_importance, n, p, per_feature, stream);
}

}  // namespace cuda
}  // namespace rf
