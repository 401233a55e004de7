// The sparse regression importance of one tree with its arguments in a row,
// over the one CSR route of sparse_importance.
// CPU counterpart: core/importance.cpp.
#include "cuda/importance/sparse_importance.cuh"

namespace rf {
namespace cuda {

int32_t gpu_varimp_sparse_tree_regression(
    const CudaSparseMatrixCSR& matrix, const float* /*ypred*/, const float* y,
    const int32_t* nin, const int32_t* nodextr, const int32_t* treemap,
    const int32_t* nodestatus, const float* xbestsplit, const int32_t* bestvar,
    const float* node_values, const float* tnodewt, int32_t n, int32_t p, int32_t nnodes,
    int32_t max_depth, bool use_casewise, int32_t local, float* avimp, float* qimp, float* qimpm,
    curandStateXORWOW* states, cudaStream_t stream) {
    if (local == 1 && qimpm == nullptr) return static_cast<int32_t>(cudaErrorInvalidValue);
    SparseImportanceTree t;
    t.matrix = matrix;
    t.tree.nodes.treemap = treemap;
    t.tree.nodes.nodestatus = nodestatus;
    t.tree.nodes.xbestsplit = xbestsplit;
    t.tree.nodes.bestvar = bestvar;
    t.tree.node_count = nnodes;
    t.n = n;
    t.p = p;
    t.max_depth = max_depth;
    t.y = y;
    t.nin = nin;
    t.nodextr = nodextr;
    t.tree.nodes.nodepred = node_values;
    t.tree.nodes.tnodewt = use_casewise ? tnodewt : nullptr;
    t.regression = true;
    t.use_casewise = use_casewise;
    t.local = local == 1;
    t.states = states;
    return static_cast<int32_t>(gpu_varimp_sparse_tree(t, avimp, qimp, qimpm, stream));
}

}  // namespace cuda
}  // namespace rf
