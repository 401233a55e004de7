// HOOKS: placeholders for the CSR trainer's per-tree importance and
// proximity importance until the GPU importance units provide them. They add
// nothing, so a CSR fit on the device reports zero importance for now.
#include "cuda/sparse_tree_analytics.cuh"

namespace rf {
namespace cuda {

cudaError_t sparse_tree_permutation_importance(const SparseTreeForAnalytics& /*tree*/,
                                               const SparseImportanceSinks& /*sinks*/,
                                               cudaStream_t /*stream*/) {
    return cudaSuccess;
}

cudaError_t sparse_tree_proximity_importance(const SparseTreeForAnalytics& /*tree*/,
                                             float* /*proximity_importance*/,
                                             cudaStream_t /*stream*/) {
    return cudaSuccess;
}

cudaError_t sparse_proximity_importance_per_feature(const float* /*proximity_importance*/,
                                                    int32_t /*n*/, int32_t /*p*/,
                                                    float* /*per_feature*/,
                                                    cudaStream_t /*stream*/) {
    return cudaSuccess;
}

}  // namespace cuda
}  // namespace rf
