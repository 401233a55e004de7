// Sparse permutation importance (see sparse_importance.cuh).
// CPU counterpart: core/importance.cpp.
#include "cuda/importance/sparse_importance.cuh"

#include <algorithm>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/error_policy.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/importance/varimp_walk.cuh"
#include "gpu_limits.hpp"

namespace rf {
namespace cuda {

namespace {

// Where a walk stands: its node and the moves taken to reach it.
struct WalkPoint {
    int32_t node;
    int32_t steps;
};

// Sample i's own walk up to the first node that reads variable v (found
// true), or to its end (found false).
__device__ WalkPoint first_read(const CudaSparseMatrixCSR& matrix, const DescentTree& t,
                                int32_t i, int32_t v, int32_t step_cap, bool& found) {
    found = false;
    WalkPoint at{0, 0};
    if (t.node_count < 1 || step_cap < 1) return at;
    const NodeArraysView& a = t.nodes;
    while (true) {
        if (descent_ends(a, at.node, matrix.n_cols)) return at;
        if (a.bestvar[at.node] == v) {
            found = true;
            return at;
        }
        at.node = next_node(a, at.node, csr_entry(matrix, i, a.bestvar[at.node]), 0);
        ++at.steps;
        if (at.steps >= step_cap || at.node < 0 || at.node >= t.node_count) return at;
    }
}

// The rest of the walk from `at` with variable v read from the partner.
__device__ int32_t permuted_walk(const CudaSparseMatrixCSR& matrix, const DescentTree& t,
                                 int32_t i, int32_t partner, int32_t v, WalkPoint at,
                                 int32_t step_cap) {
    const NodeArraysView& a = t.nodes;
    while (true) {
        if (descent_ends(a, at.node, matrix.n_cols)) return at.node;
        const int32_t u = a.bestvar[at.node];
        at.node = next_node(a, at.node, csr_entry(matrix, u == v ? partner : i, u), 0);
        ++at.steps;
        if (at.steps >= step_cap || at.node < 0 || at.node >= t.node_count) return at.node;
    }
}

// Where one tree's importance keeps its device counts.
struct SparseTreeCounts {
    int32_t* noob;
    int32_t* nvars;
    int32_t* node_count;
};

// One block: the tree's node count where the walks read it, and the
// variables the tree splits on (iv), each given its row of partners in
// ascending variable order (var_row, vars) by a block scan, and their number.
__global__ void sparse_split_variables_kernel(DescentTree tree, int32_t p, bool any_nonterminal,
                                              int32_t* iv, int32_t* var_row, int32_t* vars,
                                              SparseTreeCounts counts) {
    KAV_DYNAMIC_SHARED(int32_t, scan);
    const int32_t tid = static_cast<int32_t>(threadIdx.x);
    const int32_t threads = static_cast<int32_t>(blockDim.x);
    if (tid == 0) *counts.node_count = tree.node_count;
    for (int32_t v = tid; v < p; v += threads) iv[v] = 0;
    __syncthreads();
    for (int32_t k = tid; k < tree.node_count; k += threads) {
        const int32_t status = tree.nodes.nodestatus[k];
        const int32_t v = tree.nodes.bestvar[k];
        const bool split = any_nonterminal ? status != kNodeTerminal : status == kNodeInternal;
        if (split && v >= 0 && v < p) atomicExch(&iv[v], 1);
    }
    __syncthreads();
    int32_t rows = 0;
    for (int32_t first = 0; first < p; first += threads) {
        const int32_t v = first + tid;
        const int32_t used = v < p && iv[v] != 0 ? 1 : 0;
        scan[tid] = used;
        __syncthreads();
        for (int32_t offset = 1; offset < threads; offset *= 2) {
            const int32_t add = tid >= offset ? scan[tid - offset] : 0;
            __syncthreads();
            scan[tid] += add;
            __syncthreads();
        }
        const int32_t row = rows + scan[tid] - used;
        if (v < p) var_row[v] = used != 0 ? row : 0;
        if (used != 0) vars[row] = v;
        rows += scan[threads - 1];
        __syncthreads();
    }
    if (tid == 0) *counts.nvars = rows;
}

// The split variables whose partners the scratch holds at once: rows
// [first, first + rows) of the ascending list.
struct PartnerRows {
    int32_t first;
    int32_t rows;
};

constexpr int32_t kPermutationThreads = 32;

// Thread r shuffles the OOB list into partner row r of the chunk
// (Fisher-Yates from the top) for split variable vars[first + r], from its
// own generator: the tree's state on subsequence vars[first + r] + 1.
__global__ void sparse_permutations_kernel(const int32_t* joob, SparseTreeCounts counts,
                                           const int32_t* vars, PartnerRows chunk,
                                           int64_t row_stride, int32_t* pjoob,
                                           const curandStateXORWOW* tree_state) {
    const int32_t r = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (r >= chunk.rows || chunk.first + r >= *counts.nvars) return;
    const int32_t count = *counts.noob;
    curandStateXORWOW state = *tree_state;
    skipahead_sequence(static_cast<unsigned long long>(vars[chunk.first + r]) + 1ull, &state);
    shuffled_copy(joob, count, pjoob + r * row_stride, state);
}

// Block m: the permuted walks of variable m in the one tree, each started
// where the sample's own walk first reads m; a sample whose walk never
// reads m keeps its own term. Unused variables only add own terms to qimpm
// (in the first chunk); a split variable is walked in the chunk holding its
// partners.
__global__ void sparse_permuted_kernel(VarimpTrees f, VarimpSamples s, VarimpWork w,
                                       VarimpSinks o, CudaSparseMatrixCSR matrix,
                                       PartnerRows chunk) {
    KAV_DYNAMIC_SHARED(float, varimp_partial);
    const int32_t m = static_cast<int32_t>(blockIdx.x);
    if (m >= s.mdim) return;
    const int32_t row = w.var_row[m] - chunk.first;
    if (w.iv[m] != 0 ? row < 0 || row >= chunk.rows : chunk.first > 0) return;
    if (!varimp_walks_variable(f, s, w, o, m, 0)) return;
    const DescentTree tree = descent_tree_of(f, 0);
    const int32_t count = f.nodes.node_counts[0];
    const int32_t* partners = w.pjoob + static_cast<int64_t>(row) * w.var_stride;
    varimp_used_variable(f, s, w, o, m, 0, varimp_partial, [&](int32_t k, int32_t i) {
        bool reads = false;
        const WalkPoint at = first_read(matrix, tree, i, m, f.step_cap, reads);
        const int32_t node =
            reads ? permuted_walk(matrix, tree, i, partners[k], m, at, f.step_cap) : at.node;
        return varimp_permuted_term(f, s, 0, i, node, count);
    });
}

}  // namespace

cudaError_t SparseImportanceScratch::reserve(int32_t n, int32_t p, int32_t maxnode,
                                             int64_t partner_cells) {
    n = std::max(n, 1);
    p = std::max(p, 1);
    maxnode = std::max(maxnode, 1);
    const int64_t fit = std::max<int64_t>(partner_cells / n, 1);
    const int32_t wanted = static_cast<int32_t>(std::min<int64_t>(std::min(p, maxnode), fit));
    if (n <= n_ && p <= p_ && maxnode <= maxnode_ && wanted <= partner_rows_)
        return cudaSuccess;
    n = std::max(n, n_);
    p = std::max(p, p_);
    maxnode = std::max(maxnode, maxnode_);
    const int32_t partner_rows = std::max(wanted, partner_rows_);
    n_ = p_ = maxnode_ = partner_rows_ = 0;
    const size_t rows = static_cast<size_t>(std::min(p, maxnode));
    KAV_CUDA_TRY(joob_.allocate(static_cast<size_t>(n)));
    KAV_CUDA_TRY(counts_.allocate(3));
    KAV_CUDA_TRY(right_.allocate(1));
    KAV_CUDA_TRY(iv_.allocate(static_cast<size_t>(p)));
    KAV_CUDA_TRY(var_row_.allocate(static_cast<size_t>(p)));
    KAV_CUDA_TRY(vars_.allocate(rows));
    KAV_CUDA_TRY(pjoob_.allocate(static_cast<size_t>(partner_rows) * static_cast<size_t>(n)));
    n_ = n;
    p_ = p;
    maxnode_ = maxnode;
    partner_rows_ = partner_rows;
    return cudaSuccess;
}

cudaError_t launch_varimp_sparse_tree(const SparseImportanceTree& t, float* avimp, float* qimp,
                                      float* qimpm, SparseImportanceScratch& scratch,
                                      cudaStream_t stream) {
    const int32_t nn = std::max(t.tree.node_count, 0);
    if (t.n < 1 || t.p < 1 || avimp == nullptr) return cudaSuccess;
    if (t.n > scratch.n_ || t.p > scratch.p_ || nn > scratch.maxnode_)
        return cudaErrorInvalidValue;
    int32_t* counts = scratch.counts_.get();
    const SparseTreeCounts c{counts, counts + 1, counts + 2};
    DescentTree tree = t.tree;
    tree.node_count = nn;
    launch(sparse_split_variables_kernel, 1u, kThreadsPerBlock, kThreadsPerBlock * sizeof(int32_t),
           stream, tree, t.p, t.regression, scratch.iv_.get(), scratch.var_row_.get(),
           scratch.vars_.get(), c);
    KAV_CUDA_TRY(cudaGetLastError());

    VarimpTrees f;
    f.T = 1;
    f.step_cap = t.max_depth;
    // One tree: its node count where the split-variable kernel left it.
    f.nodes = t.tree.nodes;
    f.nodes.catgoleft = nullptr;
    f.nodes.node_counts = c.node_count;
    f.nodes.maxnode = nn;
    f.nodes.maxcat = 0;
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
    w.joob = scratch.joob_.get();
    w.noob = c.noob;
    w.right = scratch.right_.get();
    w.iv = scratch.iv_.get();
    w.pjoob = scratch.pjoob_.get();
    // Rows of n partners: the OOB count is on the device alone.
    w.var_stride = t.n;
    w.var_row = scratch.var_row_.get();
    const VarimpSinks o{avimp, nullptr, t.local ? qimp : nullptr, t.local ? qimpm : nullptr};

    // The baseline's sum takes its fewest threads (the same bits at any
    // width it allows); the permuted walks a block.
    launch(varimp_baseline_kernel, 1u, kVarimpSumThreads, kVarimpSumThreads * sizeof(float),
           stream, f, s, w, o);
    const size_t partial_bytes = kThreadsPerBlock * sizeof(float);
    KAV_CUDA_TRY(cudaGetLastError());
    // The host knows only a bound of the split variables: chunks past the
    // tree's own count do nothing on the device.
    const int32_t max_vars = std::min(t.p, nn);
    const PartnerRows first_chunk{0, scratch.partner_rows_};
    for (PartnerRows chunk = first_chunk; chunk.first == 0 || chunk.first < max_vars;
         chunk.first += chunk.rows) {
        if (max_vars > 0) {
            // One shuffle a thread, in warps: a variable's shuffle is one
            // generator's sequence.
            launch(sparse_permutations_kernel, blocks_for(chunk.rows, kPermutationThreads),
                   kPermutationThreads, 0, stream,
                     static_cast<const int32_t*>(w.joob), c,
                     static_cast<const int32_t*>(scratch.vars_.get()), chunk,
                     static_cast<int64_t>(t.n), scratch.pjoob_.get(),
                     static_cast<const curandStateXORWOW*>(t.states + t.tree_index));
            KAV_CUDA_TRY(cudaGetLastError());
        }
        launch(sparse_permuted_kernel, static_cast<unsigned>(t.p), kThreadsPerBlock,
               partial_bytes, stream, f, s, w, o, t.matrix, chunk);
        KAV_CUDA_TRY(cudaGetLastError());
    }
    return cudaSuccess;
}

cudaError_t gpu_varimp_sparse_tree(const SparseImportanceTree& t, float* avimp, float* qimp,
                                   float* qimpm, cudaStream_t stream) {
    if (t.n < 1 || t.p < 1 || avimp == nullptr) return cudaSuccess;
    SparseImportanceScratch scratch;
    KAV_CUDA_TRY(scratch.reserve(t.n, t.p, t.tree.node_count));
    KAV_CUDA_TRY(launch_varimp_sparse_tree(t, avimp, qimp, qimpm, scratch, stream));
    return cudaStreamSynchronize(stream);
}

}  // namespace cuda
}  // namespace rf
