// Sparse permutation importance (see sparse_importance.cuh).
// CPU counterpart: core/importance.cpp.
#include "cuda/importance/sparse_importance.cuh"

#include <algorithm>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/error_policy.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/importance/block_shuffle.cuh"
#include "cuda/importance/varimp_walk.cuh"
#include "gpu_limits.hpp"

namespace rf {
namespace cuda {

namespace {

// The CSR rows the walks read: a sample's row with variable m read from its
// partner's (m = -1: the sample's own row).
struct CsrRows {
    CudaSparseMatrixCSR matrix;
    __device__ CsrPermutedRowValues permuted(int32_t sample, int32_t partner, int32_t m) const {
        return CsrPermutedRowValues{&matrix, sample, partner, m};
    }
};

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

// Partner row r of a chunk (rows [first, first + rows) of the ascending
// split-variable list): the tree's OOB list shuffled for split variable
// vars[first + r]; none past the tree's own split variables.
struct SparseShuffleRows {
    const int32_t* joob;
    SparseTreeCounts counts;
    const int32_t* vars;
    int32_t first;
    int32_t rows;
    int64_t row_stride;
    int32_t* pjoob;
    __device__ ShuffleRow operator()(int64_t r) const {
        const bool split = r < rows && first + r < *counts.nvars;
        return ShuffleRow{joob, split ? max(*counts.noob, 0) : 0, pjoob + r * row_stride};
    }
};

// Thread r: the generator of partner row r, the tree's partner state for
// variable vars[first + r] (tree_state: the tree's generator as the trainer
// started it).
__global__ void sparse_permutation_states_kernel(SparseShuffleRows rows,
                                                 const curandStateXORWOW* tree_state,
                                                 curandStateXORWOW* states) {
    const int32_t r = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (rows(r).count < 1) return;
    states[r] = importance_partner_state(*tree_state, rows.vars[rows.first + r]);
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
    n_ = p_ = maxnode_ = partner_rows_ = shuffle_slots_ = 0;
    const size_t rows = static_cast<size_t>(std::min(p, maxnode));
    KAV_CUDA_TRY(joob_.allocate(static_cast<size_t>(n)));
    KAV_CUDA_TRY(counts_.allocate(3));
    KAV_CUDA_TRY(right_.allocate(1));
    KAV_CUDA_TRY(iv_.allocate(static_cast<size_t>(p)));
    KAV_CUDA_TRY(var_row_.allocate(static_cast<size_t>(p)));
    KAV_CUDA_TRY(vars_.allocate(rows));
    const size_t cells = static_cast<size_t>(partner_rows) * static_cast<size_t>(n);
    KAV_CUDA_TRY(pjoob_.allocate(cells));
    KAV_CUDA_TRY(states_.allocate(static_cast<size_t>(partner_rows)));
    const int32_t slots = shuffle_slots(partner_rows, n, partner_cells);
    KAV_CUDA_TRY(shuffle_work_.allocate(static_cast<size_t>(slots) *
                                        static_cast<size_t>(shuffle_work_ints(n))));
    KAV_CUDA_TRY(oob_first_.allocate(2));
    KAV_CUDA_TRY(read_.allocate(cells));
    // Clear once: every tree's walks leave the marks clear.
    KAV_CUDA_TRY(cudaMemset(read_.get(), 0, cells));
    KAV_CUDA_TRY(terms_.allocate(cells));
    KAV_CUDA_TRY(own_terms_.allocate(static_cast<size_t>(n)));
    n_ = n;
    p_ = p;
    maxnode_ = maxnode;
    partner_rows_ = partner_rows;
    shuffle_slots_ = slots;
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
    w.oob_first = scratch.oob_first_.get();
    const VarimpSinks o{avimp, nullptr, t.local ? qimp : nullptr, t.local ? qimpm : nullptr};

    // The baseline's sum takes its fewest threads (the same bits at any
    // width it allows).
    launch(varimp_baseline_kernel, 1u, kVarimpSumThreads, kVarimpPartialBytes, stream, f, s, w,
           o);
    KAV_CUDA_TRY(cudaGetLastError());
    // The host knows only a bound of the split variables, and the chunks
    // of partner rows it asks for; chunks past the tree's own count do
    // nothing on the device. The first chunk also sums the variables the
    // tree never splits on.
    const int32_t max_vars = std::min(t.p, nn);
    const int32_t rows = scratch.partner_rows_;
    const int32_t chunks = std::max((max_vars + rows - 1) / rows, 1);
    const VarimpResumes r{scratch.read_.get(), scratch.terms_.get(), scratch.own_terms_.get()};
    for (int32_t chunk = 0; chunk < chunks; ++chunk) {
        w.row_first = chunk * rows;
        w.rows = rows;
        if (max_vars > 0) {
            // A generator per partner row, then each row shuffled by a block.
            const SparseShuffleRows shuffles{w.joob, c, scratch.vars_.get(), w.row_first, rows,
                                             static_cast<int64_t>(t.n), scratch.pjoob_.get()};
            launch(sparse_permutation_states_kernel, blocks_for(rows, kVarimpScanThreads),
                   kVarimpScanThreads, 0, stream, shuffles,
                   static_cast<const curandStateXORWOW*>(t.states + t.tree_index),
                   scratch.states_.get());
            KAV_CUDA_TRY(cudaGetLastError());
            launch(shuffle_rows_kernel<SparseShuffleRows>,
                   static_cast<unsigned>(std::min(scratch.shuffle_slots_, rows)),
                   kThreadsPerBlock, 0, stream, shuffles, int64_t{rows},
                   static_cast<const curandStateXORWOW*>(scratch.states_.get()),
                   scratch.shuffle_work_.get(), shuffle_work_ints(scratch.n_));
            KAV_CUDA_TRY(cudaGetLastError());
        }
        KAV_CUDA_TRY(launch_resumed_walks(f, s, w, r, o, CsrRows{t.matrix}, rows, stream));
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
