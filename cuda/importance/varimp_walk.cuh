// Device side of permutation importance, shared by the dense routes
// (rf_varimp) and the CSR route (sparse_importance): the records the kernels
// read, the per-tree baseline and the permuted walks.
//
// Every walk, the baseline's terminal nodes included, is the one descent of
// tree_descent.cuh, so permuting a variable that a sample's path does not
// read leaves that sample where it was.
#pragma once

#include <cuda_runtime.h>
#include <curand_kernel.h>

#include <algorithm>
#include <cstdint>

#include "cuda/common/error_policy.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/common/launch_slices.cuh"
#include "core/node_arrays.hpp"
#include "cuda/common/tree_descent.cuh"
#include "gpu_limits.hpp"

namespace rf {
namespace cuda {

// T trees of nodes.maxnode slots each (device pointers).
struct VarimpTrees {
    int32_t T = 0;
    int32_t step_cap = 0;  // the cap the terminal nodes were found with
    // nodeclass: classification; nodepred: regression node means; tnodewt:
    // weights of case weighting; catgoleft and tnodewt may be null.
    NodeArraysView nodes;
    bool weighting = false;  // apply tnodewt (when given)
    bool regression = false;
    // Classification: a correct permuted vote weighs as the node it reached
    // (per-tree and CSR routes) instead of the sample's own node (batched).
    bool weight_reached = false;
    // Variables measured: those of nodes with status 1, or (CSR regression)
    // of every node that is not terminal.
    bool any_nonterminal = false;
};

// Samples (device pointers; per-tree rows of T x n).
struct VarimpSamples {
    int32_t n = 0;
    int32_t mdim = 0;
    const int32_t* labels = nullptr;  // classification
    const float* y = nullptr;         // regression
    const int32_t* cat = nullptr;     // or null: every variable numeric
    const int32_t* nin = nullptr;
    const int32_t* nodextr = nullptr;
};

// Working arrays of one pass.
struct VarimpWork {
    int32_t* joob = nullptr;   // T x n: OOB samples of each tree, ascending
    int32_t* noob = nullptr;   // T
    double* right = nullptr;   // T: correct votes, or OOB mean squared error
    int32_t* iv = nullptr;     // T x mdim, zeroed before the baseline
    const int32_t* pjoob = nullptr;
    // Partner of position k for tree t and variable m:
    // pjoob[t * tree_stride + m * var_stride + k].
    int64_t tree_stride = 0;
    int64_t var_stride = 0;
    // Or, when given: the row of variable m is var_row[m] (one tree), and
    // pjoob holds rows [row_first, row_first + rows) only: the resumed walks
    // of a pass are those of the variables whose partners it holds.
    const int32_t* var_row = nullptr;
    int32_t row_first = 0;
    int32_t rows = 0;
    // T + 1: where tree t's OOB positions start among the launch's (an
    // exclusive scan of noob), so walks can be spread over (tree, position)
    // pairs; needed by the first-reads kernel.
    int64_t* oob_first = nullptr;
    // Launches over many trees (T x mdim, when given): block (m, t) leaves
    // its avimp term here and adds nothing; varimp_add_in_tree_order then
    // adds every sink tree by tree, since blocks of different trees share
    // sink cells and float atomics would add them in any order. Without it
    // a launch holds one tree and each sink cell has a single writer.
    float* tree_d = nullptr;
};

// Accumulators (device; any may be null but avimp).
struct VarimpSinks {
    float* avimp = nullptr;
    float* sqsd = nullptr;
    float* qimp = nullptr;
    float* qimpm = nullptr;  // n x mdim, sample-major
};

// Where the dense routes keep what each OOB position's own walk found: for
// tree t, variable m and position k, entry (t * mdim + m) * n + k of `read`
// is 1 when the walk reads m, and `terms` then holds the position's term with
// m permuted; own[t * n + k] is the term of the walk's own end.
struct VarimpResumes {
    uint8_t* read = nullptr;  // zeroed before the walks
    float* terms = nullptr;
    float* own = nullptr;
};

struct DenseRows {
    const float* x;
    int32_t mdim;
    __device__ PermutedRowValues permuted(int32_t sample, int32_t partner, int32_t m) const {
        return PermutedRowValues{x, mdim, sample, partner, m};
    }
};

__device__ inline DescentTree descent_tree_of(const VarimpTrees& f, int32_t t) {
    return descent_tree_of(f.nodes, t, f.nodes.node_counts[t]);
}

// Weight of node `node` of tree t; 1 outside the tree or without weighting.
__device__ inline float varimp_weight(const VarimpTrees& f, int32_t t, int32_t node,
                                      int32_t count) {
    if (!f.weighting || f.nodes.tnodewt == nullptr || node < 0 || node >= count) return 1.0f;
    return f.nodes.tnodewt[static_cast<size_t>(t) * f.nodes.maxnode + node];
}

// Class voted by a walk that ended at `node`: -1 unless it is a terminal node.
__device__ inline int32_t varimp_class(const VarimpTrees& f, int32_t t, int32_t node,
                                       int32_t count) {
    const size_t at = static_cast<size_t>(t) * f.nodes.maxnode + node;
    const bool leaf = node >= 0 && node < count && f.nodes.nodestatus[at] == kNodeTerminal;
    return leaf ? f.nodes.nodeclass[at] : -1;
}

// Prediction of a walk that ended at `node`: 0 outside the tree.
__device__ inline float varimp_prediction(const VarimpTrees& f, int32_t t, int32_t node,
                                          int32_t count) {
    return node >= 0 && node < count ? f.nodes.nodepred[static_cast<size_t>(t) * f.nodes.maxnode + node] : 0.0f;
}

// What sample i adds for tree t when nothing moves it: its weight when the
// tree classifies it correctly, or its weighted squared error.
__device__ inline float varimp_own_term(const VarimpTrees& f, const VarimpSamples& s, int32_t t,
                                        int32_t i, int32_t count) {
    const int32_t node = s.nodextr[static_cast<size_t>(t) * s.n + i];
    const float w = varimp_weight(f, t, node, count);
    if (f.regression) {
        const float d = varimp_prediction(f, t, node, count) - s.y[i];
        return d * d * w;
    }
    return varimp_class(f, t, node, count) == s.labels[i] ? w : 0.0f;
}

// What OOB position i of tree t adds when its walk with a variable
// permuted ends at `node`: its weight when that node votes its label (the
// weight of the node reached, or of its own node), or its weighted squared
// error.
__device__ inline float varimp_permuted_term(const VarimpTrees& f, const VarimpSamples& s,
                                             int32_t t, int32_t i, int32_t node, int32_t count) {
    const int32_t own = s.nodextr[static_cast<size_t>(t) * s.n + i];
    if (f.regression) {
        const float d = varimp_prediction(f, t, node, count) - s.y[i];
        return d * d * varimp_weight(f, t, own, count);
    }
    if (varimp_class(f, t, node, count) != s.labels[i]) return 0.0f;
    return varimp_weight(f, t, f.weight_reached ? node : own, count);
}

// Partner of OOB position k for variable m of tree t.
__device__ inline int32_t varimp_partner(const VarimpWork& w, int32_t t, int32_t m, int32_t k) {
    const int32_t row = w.var_row != nullptr ? w.var_row[m] - w.row_first : m;
    return w.pjoob[t * w.tree_stride + static_cast<int64_t>(row) * w.var_stride + k];
}

// Row of VarimpResumes' read and terms (n entries a row) that variable v
// of tree t resumes its walks into: t * mdim + v, or with var_row the
// variable's partner row within the pass; -1 when the pass holds no
// partners of v.
__device__ inline int64_t varimp_resume_row(const VarimpWork& w, int32_t mdim, int32_t t,
                                            int32_t v) {
    if (w.var_row == nullptr) return static_cast<int64_t>(t) * mdim + v;
    if (w.iv[static_cast<size_t>(t) * mdim + v] == 0) return -1;
    const int32_t row = w.var_row[v] - w.row_first;
    return row >= 0 && row < w.rows ? row : -1;
}

// Sum over the block (blockDim.x a power of two, shared holds one double
// per thread); every thread gets the total.
__device__ inline double varimp_block_sum(double value, double* shared) {
    shared[threadIdx.x] = value;
    __syncthreads();
    for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
        if (threadIdx.x < stride) shared[threadIdx.x] += shared[threadIdx.x + stride];
        __syncthreads();
    }
    const double total = shared[0];
    __syncthreads();
    return total;
}

// A tree's sums over its OOB positions keep one order whatever the block
// size: kVarimpSumLanes lanes, lane j adding positions j, j + lanes, ... in
// turn, then the lanes pairwise at strides lanes / 2, ..., 1. A block of
// fewer threads holds several lanes per thread (blockDim.x 32, 64, 128 or 256),
// so narrow blocks give each thread more positions and fewer barriers.
// The lanes add in double: a lane of a tree with millions of OOB samples
// holds tens of thousands of float terms, and a float lane would round each
// to its spacing (2^-7 past 65,536).
constexpr int32_t kVarimpSumLanes = 256;
constexpr int32_t kVarimpMostLanesPerThread = 8;
// Threads of the blocks that sum a tree's positions.
constexpr int32_t kVarimpSumThreads = kVarimpSumLanes / kVarimpMostLanesPerThread;

// Every thread gets the ordered sum of term_at(k), k < count (shared holds
// one double per thread).
template <class TermAt>
__device__ inline double varimp_ordered_sum(int32_t count, double* shared,
                                            const TermAt& term_at) {
    const int32_t threads = static_cast<int32_t>(blockDim.x);
    const int32_t per = kVarimpSumLanes / threads;
    double lane[kVarimpMostLanesPerThread];
    for (int32_t q = 0; q < per; ++q) {
        double partial = 0.0;
        for (int32_t k = static_cast<int32_t>(threadIdx.x) + q * threads; k < count;
             k += kVarimpSumLanes)
            partial += term_at(k);
        lane[q] = partial;
    }
    // Lane j + q * threads meets lane j + (q + h) * threads at stride h * threads.
    for (int32_t h = per / 2; h >= 1; h /= 2)
        for (int32_t q = 0; q < h; ++q) lane[q] += lane[q + h];
    return varimp_block_sum(lane[0], shared);
}

// Block t: OOB list, noob, iv row and baseline of tree t; adds the baseline
// terms to qimp. Threads as varimp_ordered_sum allows, as many doubles of
// dynamic shared memory.
__global__ void varimp_baseline_kernel(VarimpTrees f, VarimpSamples s, VarimpWork w,
                                       VarimpSinks o);

// Block (m, t) of a variable tree t never splits on: nothing it reads
// changes, so every sample keeps its own term in qimpm.
__device__ inline void varimp_unused_variable(const VarimpTrees& f, const VarimpSamples& s,
                                              const VarimpWork& w, const VarimpSinks& o,
                                              int32_t m, int32_t t) {
    if (o.qimpm == nullptr || w.tree_d != nullptr) return;
    const int32_t noob = w.noob[t];
    const int32_t count = f.nodes.node_counts[t];
    const int32_t* joob = w.joob + static_cast<size_t>(t) * s.n;
    for (int32_t k = threadIdx.x; k < noob; k += blockDim.x) {
        const int32_t i = joob[k];
        const float term = varimp_own_term(f, s, t, i, count);
        if (term != 0.0f) o.qimpm[static_cast<size_t>(i) * s.mdim + m] += term / static_cast<float>(noob);
    }
}

// Whether block (m, t) of a permuted-walk kernel has walks to take: not
// for a variable or tree out of range, a tree without OOB samples, or a
// variable the tree never splits on (whose own terms go to qimpm here).
__device__ inline bool varimp_walks_variable(const VarimpTrees& f, const VarimpSamples& s,
                                             const VarimpWork& w, const VarimpSinks& o,
                                             int32_t m, int32_t t) {
    if (m >= s.mdim || t >= f.T || w.noob[t] < 1) return false;
    if (w.iv[static_cast<size_t>(t) * s.mdim + m] != 0) return true;
    varimp_unused_variable(f, s, w, o, m, t);
    return false;
}

// Block (m, t) of a variable tree t splits on: the terms of its OOB
// positions (term_of(k, i)) summed in the order of varimp_ordered_sum into
// avimp and sqsd; each term also goes to qimpm.
template <class TermOf>
__device__ inline void varimp_used_variable(const VarimpTrees& f, const VarimpSamples& s,
                                            const VarimpWork& w, const VarimpSinks& o, int32_t m,
                                            int32_t t, double* shared, const TermOf& term_of) {
    const int32_t noob = w.noob[t];
    const float fnoob = static_cast<float>(noob);
    const int32_t* joob = w.joob + static_cast<size_t>(t) * s.n;
    const double total = varimp_ordered_sum(noob, shared, [&](int32_t k) {
        const int32_t i = joob[k];
        const float term = term_of(k, i);
        if (o.qimpm != nullptr && w.tree_d == nullptr && term != 0.0f)
            o.qimpm[static_cast<size_t>(i) * s.mdim + m] += term / fnoob;
        return term;
    });
    if (threadIdx.x == 0) {
        // In double as the CPU's: the difference of two close means.
        const double dnoob = static_cast<double>(noob);
        const float d = static_cast<float>(f.regression ? total / dnoob - w.right[t]
                                                        : (w.right[t] - total) / dnoob);
        if (w.tree_d != nullptr) {
            w.tree_d[static_cast<size_t>(t) * s.mdim + m] = d;
        } else {
            o.avimp[m] += d;
            if (o.sqsd != nullptr) o.sqsd[m] += d * d;
        }
    }
}

// The sums of a launch over T trees that left its terms in w.tree_d and r,
// each in tree order: thread m adds avimp(m) and sqsd(m); cells (i, m),
// m < width, shared by the grid's threads, add qimpm(i, m) and, for m = 0,
// qimp(i) (width 1 when qimpm is null, 0 without per-sample sums). The same
// sums as one tree per launch.
// A launch adds the cells [first_cell, end_cell) (of n x width), and the
// tree terms when it holds cell 0.
__global__ void varimp_add_in_tree_order(VarimpTrees f, VarimpSamples s, VarimpWork w,
                                         VarimpSinks o, VarimpResumes r, int32_t width,
                                         int64_t first_cell, int64_t end_cell);

// Block (m, t), kThreadsPerBlock threads, as many doubles of dynamic shared
// memory: the permuted walks of variable m in tree t from the root and their
// terms.
template <class Rows>
__global__ void varimp_permuted_kernel(VarimpTrees f, VarimpSamples s, VarimpWork w,
                                       VarimpSinks o, Rows rows) {
    KAV_DYNAMIC_SHARED(double, varimp_partial);
    const int32_t m = static_cast<int32_t>(blockIdx.x);
    const int32_t t = static_cast<int32_t>(blockIdx.y);
    if (!varimp_walks_variable(f, s, w, o, m, t)) return;
    const DescentTree tree = descent_tree_of(f, t);
    const int32_t count = f.nodes.node_counts[t];
    varimp_used_variable(f, s, w, o, m, t, varimp_partial, [&](int32_t k, int32_t i) {
        const int32_t node = descend_tree(rows.permuted(i, varimp_partner(w, t, m, k), m), s.mdim,
                                          tree, s.cat, f.step_cap);
        return varimp_permuted_term(f, s, t, i, node, count);
    });
}

// At each first read of a variable on a position's own walk: the walk with
// that variable permuted, carried on from there, and its term.
template <class Rows>
struct VarimpFirstReads {
    const VarimpTrees* f;
    const VarimpSamples* s;
    const VarimpWork* w;
    const VarimpResumes* r;
    const Rows* rows;
    const DescentTree* tree;
    int32_t t, k, i, count;

    __device__ void operator()(const DescentPoint& at, int32_t v) const {
        const int64_t row = varimp_resume_row(*w, s->mdim, t, v);
        if (row < 0) return;
        const size_t e = static_cast<size_t>(row) * s->n + k;
        if (r->read[e] != 0) return;
        r->read[e] = 1;
        if (w->iv[static_cast<size_t>(t) * s->mdim + v] == 0) return;
        const int32_t node =
            descend_tree_from(rows->permuted(i, varimp_partner(*w, t, v, k), v), s->mdim, *tree,
                              s->cat, f->step_cap, at);
        r->terms[e] = varimp_permuted_term(*f, *s, t, i, node, count);
    }
};

// Positions each thread of the first-reads kernel takes on average when
// every sample is OOB: walks differ in depth and in how many variables they
// read first, so a few per thread even out a warp's threads.
constexpr int32_t kFirstReadsPerThread = 32;
// Fewest threads of a first-reads launch (or one per pair, when fewer): a
// launch of one tree (the CSR route) has too few pairs to fill the device
// at kFirstReadsPerThread a thread.
constexpr int64_t kFirstReadsLeastThreads = int64_t{1} << 16;

// Tree of OOB pair g: the last t with oob_first[t] <= g.
__device__ inline int32_t varimp_tree_of_pair(const int64_t* oob_first, int32_t T, int64_t g) {
    int32_t lo = 0, hi = T - 1;
    while (lo < hi) {
        const int32_t mid = (lo + hi + 1) / 2;
        if (oob_first[mid] <= g) lo = mid; else hi = mid - 1;
    }
    return lo;
}

// One block: w.oob_first = exclusive scan of w.noob over the launch's trees,
// oob_first[T] the total.
__global__ void varimp_oob_first_kernel(int32_t T, VarimpWork w);

// Each thread takes (tree, OOB position) pairs g, g + grid threads, ... of
// all the launch's pairs (w.oob_first), so no thread idles on a tree with few
// OOB samples. Pair (t, k) walks position k's own row once. A walk with
// variable m permuted is the same walk up to the first node that reads m,
// and the same walk throughout when no node on it reads m; so each permuted
// walk starts at that first read, and a variable the walk never reads takes
// the term of the walk's own end. Needs r.read zeroed.
template <class Rows>
__global__ void varimp_first_reads_kernel(VarimpTrees f, VarimpSamples s, VarimpWork w,
                                          VarimpResumes r, Rows rows) {
    if (f.T < 1) return;
    // A slice of a pass's trees starts at its first tree's pairs.
    const int64_t pairs = w.oob_first[f.T];
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t g = w.oob_first[0] + static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
         g < pairs; g += stride) {
        const int32_t t = varimp_tree_of_pair(w.oob_first, f.T, g);
        const int32_t k = static_cast<int32_t>(g - w.oob_first[t]);
        const int32_t i = w.joob[static_cast<size_t>(t) * s.n + k];
        const int32_t count = f.nodes.node_counts[t];
        const DescentTree tree = descent_tree_of(f, t);
        const VarimpFirstReads<Rows> first{&f, &s, &w, &r, &rows, &tree, t, k, i, count};
        const int32_t own =
            descend_tree(rows.permuted(i, i, -1), s.mdim, tree, s.cat, f.step_cap, first);
        r.own[static_cast<size_t>(t) * s.n + k] = varimp_permuted_term(f, s, t, i, own, count);
    }
}

// Block (m, t), as varimp_permuted_kernel, with the terms the first-reads
// kernel left: the same terms, summed in the same order. With var_row, a
// pass sums the variables whose partners it holds, and the first pass the
// variables the tree never splits on, and clears the read marks it used.
__global__ void varimp_resumed_kernel(VarimpTrees f, VarimpSamples s, VarimpWork w, VarimpSinks o,
                                      VarimpResumes r);

// Dynamic shared memory of the blocks that sum a tree's positions.
constexpr size_t kVarimpPartialBytes = kVarimpSumThreads * sizeof(double);
// The one block that scans noob: a launch holds tens of trees, rarely more.
constexpr int kVarimpScanThreads = 32;
// Cells of the per-sample sums each thread adds up: one cell's loop over a
// batch's trees is short, so a thread takes several.
constexpr int64_t kSampleCellsPerThread = 64;

// How launch_resumed_walks cuts a pass over many trees (w.tree_d given, no
// var_row) to keep each launch within the budget: trees a first-reads
// launch and a resumed launch take, cells an in-tree-order launch takes;
// 0: all in one launch. Every slice owns its outputs or adds them in tree
// order as one launch would, so the sums keep their bits.
struct VarimpSlices {
    int64_t first_read_trees = 0;
    int64_t resumed_trees = 0;
    int64_t cells = 0;
};

// The trees [first, first + count) of a pass over many trees: every
// per-tree array from the first's slot. oob_first keeps the pass's
// offsets, so the slice's pairs start where its first tree's do.
struct VarimpTreeSlice {
    VarimpTrees f;
    VarimpSamples s;
    VarimpWork w;
    VarimpResumes r;
};

inline VarimpTreeSlice varimp_tree_slice(const VarimpTrees& f, const VarimpSamples& s,
                                         const VarimpWork& w, const VarimpResumes& r,
                                         int32_t first, int32_t count) {
    const size_t n = static_cast<size_t>(s.n), md = static_cast<size_t>(s.mdim);
    const size_t t = static_cast<size_t>(first);
    VarimpTreeSlice c{f, s, w, r};
    c.f.T = count;
    c.f.nodes = f.nodes.tree(first);
    c.s.nin += t * n;
    c.s.nodextr += t * n;
    c.w.joob += t * n;
    c.w.noob += t;
    c.w.right += t;
    c.w.iv += t * md;
    c.w.pjoob += static_cast<int64_t>(first) * w.tree_stride;
    c.w.oob_first += t;
    c.w.tree_d += t * md;
    c.r.read += t * md * n;
    c.r.terms += t * md * n;
    c.r.own += t * n;
    return c;
}

// The permuted walks of every variable of the trees of `f` whose partners w
// holds, each from the first read of its variable on the position's own
// walk, and their terms; r holds resume_rows rows (varimp_resume_row).
// With var_row, r.read must be clear, and is left clear (the resumed
// kernel clears what it reads); otherwise it is cleared here first. A pass
// over many trees is launched in `slices`.
template <class Rows>
cudaError_t launch_resumed_walks(const VarimpTrees& f, const VarimpSamples& s, const VarimpWork& w,
                                 const VarimpResumes& r, const VarimpSinks& o, const Rows& rows,
                                 int64_t resume_rows, cudaStream_t stream,
                                 VarimpSlices slices = {}) {
    const size_t reads = static_cast<size_t>(resume_rows) * s.n;
    if (w.var_row == nullptr) KAV_CUDA_TRY(cudaMemsetAsync(r.read, 0, reads, stream));
    // A warp: a batch holds tens of trees, rarely more.
    launch(varimp_oob_first_kernel, 1u, kVarimpScanThreads, 0, stream, f.T, w);
    KAV_CUDA_TRY(cudaGetLastError());
    // Only a pass whose trees leave their terms apart can be cut by trees.
    if (w.tree_d == nullptr || w.var_row != nullptr) slices = VarimpSlices{};
    KAV_CUDA_TRY(launch_in_slices(f.T, slices.first_read_trees, [&](int64_t first, int64_t count) {
        const VarimpTreeSlice c = varimp_tree_slice(f, s, w, r, static_cast<int32_t>(first),
                                                    static_cast<int32_t>(count));
        // Sized for every sample OOB in every tree; the pairs there are
        // spread evenly over the grid's threads.
        const int64_t most_pairs = count * s.n;
        const int64_t threads =
            std::max((most_pairs + kFirstReadsPerThread - 1) / kFirstReadsPerThread,
                     std::min(most_pairs, kFirstReadsLeastThreads));
        launch(varimp_first_reads_kernel<Rows>, blocks_for(threads), kThreadsPerBlock, 0, stream,
               c.f, c.s, c.w, c.r, rows);
        return cudaGetLastError();
    }));
    KAV_CUDA_TRY(launch_in_slices(f.T, slices.resumed_trees, [&](int64_t first, int64_t count) {
        const VarimpTreeSlice c = varimp_tree_slice(f, s, w, r, static_cast<int32_t>(first),
                                                    static_cast<int32_t>(count));
        launch(varimp_resumed_kernel, dim3(static_cast<unsigned>(s.mdim), static_cast<unsigned>(count)),
               kVarimpSumThreads, kVarimpPartialBytes, stream, c.f, c.s, c.w, o, c.r);
        return cudaGetLastError();
    }));
    if (w.tree_d != nullptr) {
        // Per-sample sums only where asked: qimpm takes a cell per
        // (sample, variable), qimp alone one per sample.
        const int32_t width =
            o.qimpm != nullptr ? s.mdim : (o.qimp != nullptr ? 1 : 0);
        const int64_t cells = static_cast<int64_t>(s.n) * width;
        KAV_CUDA_TRY(launch_in_slices(std::max<int64_t>(cells, 1), slices.cells,
                                      [&](int64_t first, int64_t count) {
            const int64_t threads = std::max<int64_t>(
                (count + kSampleCellsPerThread - 1) / kSampleCellsPerThread, s.mdim);
            launch(varimp_add_in_tree_order, blocks_for(threads), kThreadsPerBlock, 0, stream, f,
                   s, w, o, r, width, first, first + count);
            return cudaGetLastError();
        }));
    }
    return cudaSuccess;
}

}  // namespace cuda
}  // namespace rf
