// Sparse permutation importance (see sparse_importance.cuh).
// CPU counterpart: core/importance.cpp.
#include "cuda/importance/sparse_importance.cuh"

#include <vector>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/error_policy.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/importance/varimp_walk.cuh"

namespace rf {
namespace cuda {

namespace {

// Where a walk stands: its node and the moves taken to reach it.
struct WalkPoint {
    int32_t node;
    int32_t steps;
};

// One move of the shared descent (every CSR column numeric).
__device__ inline int32_t next_node(const DescentTree& t, int32_t node, float x) {
    return t.treemap[2 * static_cast<size_t>(node) + split_side(x, 0, t.xbestsplit[node], nullptr, 0)];
}

// Whether node ends a walk of the shared descent.
__device__ inline bool walk_ends(const DescentTree& t, int32_t node, int32_t m) {
    if (t.nodestatus[node] == -1) return true;
    const int32_t v = t.bestvar[node];
    return v < 0 || v >= m;
}

// Sample i's own walk up to the first node that reads variable v (found
// true), or to its end (found false).
__device__ WalkPoint first_read(const CudaSparseMatrixCSR& matrix, const DescentTree& t,
                                int32_t i, int32_t v, int32_t step_cap, bool& found) {
    found = false;
    WalkPoint at{0, 0};
    if (t.node_count < 1 || step_cap < 1) return at;
    while (true) {
        if (walk_ends(t, at.node, matrix.n_cols)) return at;
        if (t.bestvar[at.node] == v) {
            found = true;
            return at;
        }
        at.node = next_node(t, at.node, csr_entry(matrix, i, t.bestvar[at.node]));
        ++at.steps;
        if (at.steps >= step_cap || at.node < 0 || at.node >= t.node_count) return at;
    }
}

// The rest of the walk from `at` with variable v read from the partner.
__device__ int32_t permuted_walk(const CudaSparseMatrixCSR& matrix, const DescentTree& t,
                                 int32_t i, int32_t partner, int32_t v, WalkPoint at,
                                 int32_t step_cap) {
    while (true) {
        if (walk_ends(t, at.node, matrix.n_cols)) return at.node;
        const int32_t u = t.bestvar[at.node];
        at.node = next_node(t, at.node, csr_entry(matrix, u == v ? partner : i, u));
        ++at.steps;
        if (at.steps >= step_cap || at.node < 0 || at.node >= t.node_count) return at.node;
    }
}

// Thread r shuffles the OOB list into row r (Fisher-Yates from the top)
// for split variable vars[r], from its own generator: the tree's state on
// subsequence vars[r] + 1.
__global__ void sparse_permutations_kernel(const int32_t* joob, const int32_t* noob,
                                           const int32_t* vars, int32_t nvars, int32_t* pjoob,
                                           const curandStateXORWOW* tree_state) {
    const int32_t r = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (r >= nvars) return;
    const int32_t count = noob[0];
    curandStateXORWOW state = *tree_state;
    skipahead_sequence(static_cast<unsigned long long>(vars[r]) + 1ull, &state);
    shuffled_copy(joob, count, pjoob + static_cast<size_t>(r) * count, state);
}

// Block m: the permuted walks of variable m in the one tree, each started
// where the sample's own walk first reads m; a sample whose walk never
// reads m keeps its own term. Unused variables only add own terms to qimpm.
__global__ void sparse_permuted_kernel(VarimpTrees f, VarimpSamples s, VarimpWork w,
                                       VarimpSinks o, CudaSparseMatrixCSR matrix) {
    KAV_DYNAMIC_SHARED(float, varimp_partial);
    const int32_t m = static_cast<int32_t>(blockIdx.x);
    if (!varimp_walks_variable(f, s, w, o, m, 0)) return;
    const DescentTree tree = descent_tree_of(f, 0);
    const int32_t count = f.nodes.node_counts[0];
    const int32_t* partners = w.pjoob + static_cast<int64_t>(w.var_row[m]) * w.var_stride;
    varimp_used_variable(f, s, w, o, m, 0, varimp_partial, [&](int32_t k, int32_t i) {
        bool reads = false;
        const WalkPoint at = first_read(matrix, tree, i, m, f.step_cap, reads);
        const int32_t node =
            reads ? permuted_walk(matrix, tree, i, partners[k], m, at, f.step_cap) : at.node;
        return varimp_permuted_term(f, s, 0, i, node, count);
    });
}

}  // namespace

cudaError_t gpu_varimp_sparse_tree(const SparseImportanceTree& t, float* avimp, float* qimp,
                                   float* qimpm, cudaStream_t stream) {
    const int32_t nn = t.tree.nnodes;
    if (t.n < 1 || t.p < 1 || avimp == nullptr) return cudaSuccess;
    KAV_CUDA_TRY(cudaStreamSynchronize(stream));
    const size_t n = static_cast<size_t>(t.n), p = static_cast<size_t>(t.p);
    std::vector<int32_t> nin(n);
    KAV_CUDA_TRY(cudaMemcpy(nin.data(), t.nin, n * sizeof(int32_t), cudaMemcpyDeviceToHost));
    int32_t noob = 0;
    for (int32_t c : nin) noob += c == 0 ? 1 : 0;
    if (noob == 0) return cudaSuccess;

    // Split variables in first-occurrence order, and each one's row.
    std::vector<int32_t> bestvar(static_cast<size_t>(nn > 0 ? nn : 0)), status(bestvar.size());
    if (nn > 0) {
        KAV_CUDA_TRY(cudaMemcpy(bestvar.data(), t.tree.bestvar, bestvar.size() * sizeof(int32_t),
                                cudaMemcpyDeviceToHost));
        KAV_CUDA_TRY(cudaMemcpy(status.data(), t.tree.nodestatus, status.size() * sizeof(int32_t),
                                cudaMemcpyDeviceToHost));
    }
    std::vector<int32_t> vars, var_row(p, 0);
    std::vector<char> seen(p, 0);
    for (int32_t k = 0; k < nn; ++k) {
        const int32_t v = bestvar[k];
        const bool split = t.regression ? status[k] != -1 : status[k] == 1;
        if (!split || v < 0 || v >= t.p || seen[v]) continue;
        seen[v] = 1;
        var_row[v] = static_cast<int32_t>(vars.size());
        vars.push_back(v);
    }

    DeviceBuffer<int32_t> joob, noob_d, iv, pjoob, var_row_d, count_d, vars_d;
    DeviceBuffer<float> right;
    KAV_CUDA_TRY(joob.allocate(n));
    KAV_CUDA_TRY(noob_d.allocate(1));
    KAV_CUDA_TRY(right.allocate(1));
    KAV_CUDA_TRY(iv.allocate_zeroed(p));
    KAV_CUDA_TRY(pjoob.allocate(vars.size() * static_cast<size_t>(noob)));
    KAV_CUDA_TRY(var_row_d.assign(var_row.data(), p));
    KAV_CUDA_TRY(count_d.assign(&nn, 1));

    VarimpTrees f;
    f.T = 1;
    f.step_cap = t.max_depth;
    f.nodes = NodeArraysView{t.tree.treemap,   t.tree.nodestatus, t.tree.xbestsplit,
                             t.tree.bestvar,   t.tree.nodeclass,  nullptr,
                             count_d.get(),    nn,                0};
    f.node_values = t.node_values;
    f.tnodewt = t.tnodewt;
    f.weighting = t.use_casewise;
    f.regression = t.regression;
    f.weight_reached = true;
    f.any_nonterminal = t.regression;
    VarimpSamples s;
    s.n = t.n;
    s.mdim = t.p;
    s.labels = t.labels;
    s.y = t.y;
    s.nin = t.nin;
    s.nodextr = t.nodextr;
    VarimpWork w;
    w.joob = joob.get();
    w.noob = noob_d.get();
    w.right = right.get();
    w.iv = iv.get();
    w.pjoob = pjoob.get();
    w.var_stride = noob;
    w.var_row = var_row_d.get();
    const VarimpSinks o{avimp, nullptr, t.local ? qimp : nullptr, t.local ? qimpm : nullptr};

    const size_t partial_bytes = kThreadsPerBlock * sizeof(float);
    launch(varimp_baseline_kernel, 1u, kThreadsPerBlock, partial_bytes, stream, f, s, w, o);
    KAV_CUDA_TRY(cudaGetLastError());
    if (!vars.empty()) {
        KAV_CUDA_TRY(vars_d.assign(vars.data(), vars.size()));
        launch(sparse_permutations_kernel, blocks_for(static_cast<int32_t>(vars.size())),
               kThreadsPerBlock, 0, stream, static_cast<const int32_t*>(joob.get()),
               static_cast<const int32_t*>(noob_d.get()),
               static_cast<const int32_t*>(vars_d.get()), static_cast<int32_t>(vars.size()),
               pjoob.get(), static_cast<const curandStateXORWOW*>(t.states + t.tree_index));
        KAV_CUDA_TRY(cudaGetLastError());
    }
    launch(sparse_permuted_kernel, static_cast<unsigned>(t.p), kThreadsPerBlock, partial_bytes,
           stream, f, s, w, o, t.matrix);
    KAV_CUDA_TRY(cudaGetLastError());
    return cudaStreamSynchronize(stream);
}

}  // namespace cuda
}  // namespace rf
