// Device side of permutation importance, shared by the dense routes
// (rf_varimp) and the CSR route (sparse_importance): the records the kernels
// read, the per-tree baseline and the permuted walks.
//
// Every walk, the baseline's terminal nodes included, is the one descent of
// tree_descent.cuh, so permuting a variable that a sample's path does not
// read leaves that sample where it was.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/common/launch.cuh"
#include "cuda/common/tree_descent.cuh"

namespace rf {
namespace cuda {

// T trees of M node slots each (device pointers, tree t at t*M; treemap at
// 2*t*M, catgoleft at t*M*maxcat).
struct VarimpTrees {
    int32_t T = 0;
    int32_t M = 0;
    int32_t maxcat = 0;
    int32_t step_cap = 0;  // the cap the terminal nodes were found with
    const int32_t* treemap = nullptr;
    const int32_t* nodestatus = nullptr;
    const int32_t* bestvar = nullptr;
    const float* xbestsplit = nullptr;
    const int32_t* nodeclass = nullptr;    // classification
    const float* node_values = nullptr;    // regression: node means
    const int32_t* catgoleft = nullptr;    // or null: no category table
    const int32_t* node_counts = nullptr;  // T
    const float* tnodewt = nullptr;        // weights of case weighting, or null
    bool weighting = false;                // apply tnodewt (when given)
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
    float* right = nullptr;    // T: correct votes, or OOB mean squared error
    int32_t* iv = nullptr;     // T x mdim, zeroed before the baseline
    const int32_t* pjoob = nullptr;
    // Partner of position k for tree t and variable m:
    // pjoob[t * tree_stride + m * var_stride + k].
    int64_t tree_stride = 0;
    int64_t var_stride = 0;
    // Or, when given: the row of variable m is var_row[m] (one tree).
    const int32_t* var_row = nullptr;
};

// Accumulators (device; any may be null but avimp).
struct VarimpSinks {
    float* avimp = nullptr;
    float* sqsd = nullptr;
    float* qimp = nullptr;
    float* qimpm = nullptr;  // n x mdim, sample-major
};

struct DenseRows {
    const float* x;
    int32_t mdim;
    __device__ PermutedRowValues permuted(int32_t sample, int32_t partner, int32_t m) const {
        return PermutedRowValues{x, mdim, sample, partner, m};
    }
};

__device__ inline DescentTree descent_tree_of(const VarimpTrees& f, int32_t t) {
    const size_t base = static_cast<size_t>(t) * static_cast<size_t>(f.M);
    return DescentTree{f.treemap + 2 * base,
                       f.bestvar + base,
                       f.xbestsplit + base,
                       f.nodestatus + base,
                       f.catgoleft != nullptr && f.maxcat > 0
                           ? f.catgoleft + base * static_cast<size_t>(f.maxcat)
                           : nullptr,
                       f.maxcat,
                       f.node_counts[t]};
}

// Weight of node `node` of tree t; 1 outside the tree or without weighting.
__device__ inline float varimp_weight(const VarimpTrees& f, int32_t t, int32_t node,
                                      int32_t count) {
    if (!f.weighting || f.tnodewt == nullptr || node < 0 || node >= count) return 1.0f;
    return f.tnodewt[static_cast<size_t>(t) * f.M + node];
}

// Class voted by a walk that ended at `node`: -1 unless it is a terminal node.
__device__ inline int32_t varimp_class(const VarimpTrees& f, int32_t t, int32_t node,
                                       int32_t count) {
    const size_t at = static_cast<size_t>(t) * f.M + node;
    return node >= 0 && node < count && f.nodestatus[at] == -1 ? f.nodeclass[at] : -1;
}

// Prediction of a walk that ended at `node`: 0 outside the tree.
__device__ inline float varimp_prediction(const VarimpTrees& f, int32_t t, int32_t node,
                                          int32_t count) {
    return node >= 0 && node < count ? f.node_values[static_cast<size_t>(t) * f.M + node] : 0.0f;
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

// Sum over the block (blockDim.x a power of two, shared holds one float per
// thread); every thread gets the total.
__device__ inline float varimp_block_sum(float value, float* shared) {
    shared[threadIdx.x] = value;
    __syncthreads();
    for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
        if (threadIdx.x < stride) shared[threadIdx.x] += shared[threadIdx.x + stride];
        __syncthreads();
    }
    const float total = shared[0];
    __syncthreads();
    return total;
}

// Block t: OOB list, noob, iv row and baseline of tree t; adds the baseline
// terms to qimp. 256 threads, 256 floats of dynamic shared memory.
__global__ void varimp_baseline_kernel(VarimpTrees f, VarimpSamples s, VarimpWork w,
                                       VarimpSinks o);

// Block (m, t), 256 threads, 256 floats of dynamic shared memory: the
// permuted walks of variable m in tree t and their terms.
template <class Rows>
__global__ void varimp_permuted_kernel(VarimpTrees f, VarimpSamples s, VarimpWork w,
                                       VarimpSinks o, Rows rows) {
    KAV_DYNAMIC_SHARED(float, varimp_partial);
    const int32_t m = static_cast<int32_t>(blockIdx.x);
    const int32_t t = static_cast<int32_t>(blockIdx.y);
    if (m >= s.mdim || t >= f.T) return;
    const int32_t noob = w.noob[t];
    if (noob < 1) return;
    const int32_t count = f.node_counts[t];
    const float fnoob = static_cast<float>(noob);
    const size_t md = static_cast<size_t>(s.mdim);
    const int32_t* joob = w.joob + static_cast<size_t>(t) * s.n;
    const bool used = w.iv[static_cast<size_t>(t) * md + m] != 0;
    if (!used) {
        // Nothing the tree reads changes: every sample keeps its own term.
        if (o.qimpm == nullptr) return;
        for (int32_t k = threadIdx.x; k < noob; k += blockDim.x) {
            const int32_t i = joob[k];
            const float term = varimp_own_term(f, s, t, i, count);
            if (term != 0.0f) atomicAdd(&o.qimpm[static_cast<size_t>(i) * md + m], term / fnoob);
        }
        return;
    }
    const DescentTree tree = descent_tree_of(f, t);
    const int32_t* partners =
        w.pjoob + t * w.tree_stride +
        static_cast<int64_t>(w.var_row != nullptr ? w.var_row[m] : m) * w.var_stride;
    float partial = 0.0f;
    for (int32_t k = threadIdx.x; k < noob; k += blockDim.x) {
        const int32_t i = joob[k];
        const int32_t node =
            descend_tree(rows.permuted(i, partners[k], m), s.mdim, tree, s.cat, f.step_cap);
        float term;
        if (f.regression) {
            const int32_t own = s.nodextr[static_cast<size_t>(t) * s.n + i];
            const float d = varimp_prediction(f, t, node, count) - s.y[i];
            term = d * d * varimp_weight(f, t, own, count);
        } else if (varimp_class(f, t, node, count) == s.labels[i]) {
            term = f.weight_reached
                       ? varimp_weight(f, t, node, count)
                       : varimp_weight(f, t, s.nodextr[static_cast<size_t>(t) * s.n + i], count);
        } else {
            term = 0.0f;
        }
        partial += term;
        if (o.qimpm != nullptr && term != 0.0f)
            atomicAdd(&o.qimpm[static_cast<size_t>(i) * md + m], term / fnoob);
    }
    const float total = varimp_block_sum(partial, varimp_partial);
    if (threadIdx.x == 0) {
        const float d = f.regression ? total / fnoob - w.right[t] : (w.right[t] - total) / fnoob;
        atomicAdd(&o.avimp[m], d);
        if (o.sqsd != nullptr) atomicAdd(&o.sqsd[m], d * d);
    }
}

}  // namespace cuda
}  // namespace rf
