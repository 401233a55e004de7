// The CSR trainer's per-tree analytics, answered by the sparse importance
// and proximity importance units.
// CPU counterpart: core/importance.cpp and core/proximity.cpp.
#include "cuda/importance/proximity_importance.cuh"
#include "cuda/importance/sparse_importance.cuh"
#include "cuda/common/sparse_tree_analytics.cuh"

namespace rf {
namespace cuda {

cudaError_t sparse_tree_permutation_importance(const SparseTreeForAnalytics& tree,
                                               const SparseImportanceSinks& sinks,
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
    t.node_values = tree.regression ? tree.node_means : nullptr;
    if (tree.use_casewise) t.tnodewt = tree.regression ? tree.node_mean_weights : tree.nodepred;
    t.use_casewise = tree.use_casewise;
    t.local = tree.compute_local_importance;
    t.states = tree.states;
    t.tree_index = tree.tree_index;
    return gpu_varimp_sparse_tree(t, sinks.tree_importance, sinks.sample_importance,
                                  sinks.local_importance, stream);
}

cudaError_t sparse_tree_proximity_importance(const SparseTreeForAnalytics& tree,
                                             float* proximity_importance, cudaStream_t stream) {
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
    t.noob = tree.oob_count;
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
