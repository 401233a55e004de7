// Per-batch kernels of the dense GPU grower (see the header for layouts).
// The tree kernel and the batch driver join this unit's rf_growtree family.
// CPU counterpart: core/grow_tree.cpp.
#include "cuda/dense/rf_growtree_batch_kernels.cuh"

#include <algorithm>

#include "cuda/common/block_count_scan.cuh"
#include "cuda/common/bootstrap_draw.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/common/tree_descent.cuh"
#include "gpu_limits.hpp"

namespace rf {

namespace {

__device__ inline size_t at(int64_t row, int64_t width, int64_t col) {
    return static_cast<size_t>(row * width + col);
}

// Terminal-node descent of one sample in one tree, by the descent every
// walk shares.
__device__ int32_t descend(const float* row, int32_t m, const NodeArraysView& tree,
                           const int32_t* cat_d, int32_t node_count, int32_t step_cap) {
    return cuda::descend_tree(cuda::RowValues{row}, m, cuda::DescentTree{tree, node_count}, cat_d,
                              step_cap);
}

// OOB walk of one sample in one tree: the terminal node reached, or -1 when
// the walk ends anywhere else (no vote).
__device__ int32_t oob_leaf(const float* row, int32_t m, const NodeArraysView& tree,
                            const int32_t* cat_d) {
    const int32_t M = tree.maxnode;
    int32_t node = 0;
    for (int32_t steps = 0; tree.nodestatus[node] == kNodeInternal && steps < M; ++steps) {
        const int32_t v = tree.bestvar[node];
        if (v < 0 || v >= m) return -1;
        const int32_t child = cuda::next_node(tree, node, row[v], cuda::category_count(cat_d, v, m));
        if (child < 0 || child >= M) return -1;
        node = child;
    }
    return tree.nodestatus[node] == kNodeTerminal ? node : -1;
}

// Calls visit(t, i) for the (tree, sample) pairs this thread takes, in
// tree-major order g, g + the grid's threads, ...: a warp walks
// neighbouring samples of one tree, and each thread several walks of
// different depth, so a warp's threads finish close together. Any grid
// shape covers every pair.
template <typename Visit>
__device__ void for_tree_sample_pairs(int32_t T, int32_t n, const Visit& visit) {
    const int64_t pairs = static_cast<int64_t>(T) * n;
    const int64_t block = static_cast<int64_t>(blockIdx.y) * gridDim.x + blockIdx.x;
    const int64_t stride = static_cast<int64_t>(gridDim.x) * gridDim.y * blockDim.x;
    for (int64_t g = block * blockDim.x + threadIdx.x; g < pairs; g += stride)
        visit(static_cast<int32_t>(g / n), static_cast<int32_t>(g % n));
}

// Terminal node of each (tree, sample) pair this thread takes: the node
// grown_nodes gives, when it gives one, else the descent's.
__device__ void terminal_nodes(int32_t T, int32_t n, int32_t m, const float* x,
                               const NodeArraysView& nodes, const int32_t* cat_d,
                               const int32_t* grown_nodes, int32_t* nodextr, int32_t step_cap) {
    for_tree_sample_pairs(T, n, [&](int32_t t, int32_t i) {
        const int32_t grown = grown_nodes != nullptr ? grown_nodes[at(t, n, i)] : -1;
        nodextr[at(t, n, i)] = grown >= 0 ? grown
                                          : descend(x + at(i, m, 0), m, nodes.tree(t), cat_d,
                                                    nodes.node_counts[t], step_cap);
    });
}

// OOB leaf of sample i in tree t found by its walk (oob_leaf).
struct WalkedLeaf {
    const float* x;
    int32_t m;
    const int32_t* cat_d;
    NodeArraysView nodes;

    __device__ int32_t operator()(int32_t t, int32_t i) const {
        return oob_leaf(x + at(i, m, 0), m, nodes.tree(t), cat_d);
    }
};

// The same leaf read from the batch's terminal nodes (the walk's ends):
// the node when it is terminal, -1 otherwise, as the walk answers.
struct ListedLeaf {
    const int32_t* nodextr;
    const int32_t* nodestatus;
    int32_t n, M;

    __device__ int32_t operator()(int32_t t, int32_t i) const {
        const int32_t node = nodextr[at(t, n, i)];
        return node >= 0 && node < M && nodestatus[at(t, M, node)] == kNodeTerminal ? node : -1;
    }
};

// OOB votes by sample: samples i, i + grid threads, ...: a sample's OOB
// trees are a random share of the batch, so a thread that takes several
// evens out its warp. Only sample i's thread writes row i of the votes,
// adding trees in batch order: no atomics, so the sums do not depend on the
// schedule. The first classes vote into registers and are added once; any
// further class adds its votes directly.
template <typename LeafOf>
__device__ void votes_by_sample(int32_t T, int32_t n, int32_t C, int32_t M,
                                const int32_t* nodeclass, const int32_t* nin,
                                const float* tnodewt, float* oob_votes, int32_t* oob_counts,
                                bool casewise, const LeafOf& leaf_of) {
    const int32_t stride = static_cast<int32_t>(gridDim.x * blockDim.x);
    for (int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x); i < n;
         i += stride) {
        float votes[kGpuMaxClasses];
        const int32_t held = C < kGpuMaxClasses ? C : kGpuMaxClasses;
        for (int32_t c = 0; c < held; ++c) votes[c] = 0.0f;
        int32_t oobtrees = 0;
        for (int32_t t = 0; t < T; ++t) {
            if (nin[at(t, n, i)] != 0) continue;
            ++oobtrees;
            const size_t base = at(t, M, 0);
            const int32_t leaf = leaf_of(t, i);
            if (leaf < 0) continue;
            const int32_t c = nodeclass[base + leaf];
            if (c < 0 || c >= C) continue;
            const float w = casewise && tnodewt != nullptr ? tnodewt[base + leaf] : 1.0f;
            if (c < held) {
                votes[c] += w;
            } else {
                oob_votes[at(i, C, c)] += w;
            }
        }
        if (oobtrees >= 1 && oob_counts != nullptr) oob_counts[i] += oobtrees;
        for (int32_t c = 0; c < held; ++c)
            if (votes[c] > 0.0f) oob_votes[at(i, C, c)] += votes[c];
    }
}

// One vote per OOB (tree, sample) pair. Votes are whole counts, exact in
// float below 2^24, so the order of the atomic adds does not change a sum.
template <typename LeafOf>
__device__ void votes_by_pair(int32_t T, int32_t n, int32_t C, int32_t M,
                              const int32_t* nodeclass, const int32_t* nin, float* oob_votes,
                              const LeafOf& leaf_of) {
    for_tree_sample_pairs(T, n, [&](int32_t t, int32_t i) {
        if (nin[at(t, n, i)] != 0) return;
        const int32_t leaf = leaf_of(t, i);
        if (leaf < 0) return;
        const int32_t c = nodeclass[at(t, M, 0) + leaf];
        if (c >= 0 && c < C) atomicAdd(&oob_votes[at(i, C, c)], 1.0f);
    });
}

}  // namespace

cuda::TreeLaunchCost pair_launch_cost(int32_t n, int32_t depth) {
    // Basic blocks of a pair and of each step of its walk, as the stand-in's
    // profiler counts them, with a third to spare.
    const double pair = 24.0 + 12.0 * std::max(depth, 0);
    return cuda::TreeLaunchCost{pair * std::max(n, 1), pair * kTerminalNodesPerThread};
}

int32_t trees_per_pair_launch(int32_t T, int32_t n, int32_t depth, int32_t multiprocessors) {
    return cuda::trees_per_launch(pair_launch_cost(n, depth), T, multiprocessors);
}

__global__ void init_random_states_kernel(curandStateXORWOW* states, int32_t T,
                                          const int32_t* seeds, int32_t first_tree) {
    const int32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= T) return;
    curand_init(static_cast<unsigned long long>(static_cast<long long>(seeds[i])),
                static_cast<unsigned long long>(static_cast<long long>(first_tree) + i), 0ull,
                &states[i]);
}

__global__ void gpu_bootstrap_kernel(int32_t T, int32_t n, const float* weights, int32_t* nin,
                                     float* win, int32_t* jinbag, curandStateXORWOW* states,
                                     const int32_t* /*seeds*/, bool casewise,
                                     WeightSumsView weight_sums) {
    const int32_t t = blockIdx.x;
    if (t >= T) return;  // the whole block leaves together
    int32_t* tree_nin = nin + at(t, n, 0);
    float* tree_win = win + at(t, n, 0);

    // Each thread draws one stretch of the tree's slots.
    const cuda::BootstrapStretch mine_drawn =
        cuda::draw_tree_bootstrap(states[t], n, tree_nin, tree_win, weight_sums,
                                  [&](int32_t j) { atomicAdd(&tree_nin[j], 1); });
    const int32_t lo = mine_drawn.lo;
    const int32_t hi = mine_drawn.hi;

    // Weights, and the in-bag list in index order: each thread lists its
    // stretch of samples at the offset a block scan of the counts gives.
    int32_t mine = 0;
    for (int32_t i = lo; i < hi; ++i) {
        const int32_t c = tree_nin[i];
        float w = 0.0f;
        if (c > 0) {
            ++mine;
            if (!casewise) {
                w = 1.0f;
            } else {
                w = weights != nullptr ? weights[i] * static_cast<float>(c)
                                       : static_cast<float>(c);
            }
        }
        tree_win[i] = w;
    }
    __shared__ int32_t scan_cells[1024];  // a block's most threads
    int32_t at_list = cuda::block_exclusive_count(mine, scan_cells);
    int32_t* tree_jinbag = jinbag + at(t, n, 0);
    for (int32_t i = lo; i < hi; ++i)
        if (tree_nin[i] >= 1) tree_jinbag[at_list++] = i;
}

__global__ void gpu_presort_features_kernel(const float* x, int32_t n, int32_t m,
                                            int32_t* presorted_index) {
    const int32_t f = blockIdx.x;
    if (f >= m || threadIdx.x != 0) return;
    int32_t* order = presorted_index + at(f, n, 0);
    for (int32_t r = 0; r < n; ++r) order[r] = r;
    // Insertion sort: equal values keep index order, and a comparison with
    // NaN is false, so NaN never moves.
    for (int32_t r = 1; r < n; ++r) {
        const int32_t idx = order[r];
        const float v = x[at(idx, m, f)];
        int32_t k = r;
        while (k > 0 && x[at(order[k - 1], m, f)] > v) {
            order[k] = order[k - 1];
            --k;
        }
        order[k] = idx;
    }
}

__global__ void gpu_compute_nodextr_batch_kernel(int32_t T, int32_t n, int32_t m, const float* x,
                                                 NodeArraysView nodes, const int32_t* cat_d,
                                                 int32_t* nodextr, int32_t step_cap) {
    terminal_nodes(T, n, m, x, nodes, cat_d, nullptr, nodextr, step_cap);
}

__global__ void gpu_terminal_nodes_after_growth_kernel(int32_t T, int32_t n, int32_t m,
                                                       const float* x, NodeArraysView nodes,
                                                       const int32_t* cat_d,
                                                       const int32_t* grown_nodes,
                                                       int32_t* nodextr, int32_t step_cap) {
    terminal_nodes(T, n, m, x, nodes, cat_d, grown_nodes, nodextr, step_cap);
}

__global__ void gpu_compute_nodextr_inbag_kernel(const float* x, NodeArraysView tree,
                                                 const int32_t* cat_d, int32_t* nodextr,
                                                 int32_t n, int32_t m, int32_t node_count,
                                                 int32_t step_cap) {
    const int32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    nodextr[i] = descend(x + at(i, m, 0), m, tree, cat_d, node_count, step_cap);
}

__global__ void gpu_compute_jtr_batch_kernel(int32_t T, int32_t n, int32_t M,
                                             const int32_t* nodextr, const int32_t* nodeclass,
                                             const int32_t* nodestatus,
                                             const int32_t* tree_node_counts, int32_t* jtr) {
    const int32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    const int32_t t = blockIdx.y;
    if (i >= n || t >= T) return;
    const int32_t node = nodextr[at(t, n, i)];
    int32_t cls = -1;
    if (node >= 0 && node < tree_node_counts[t] && nodestatus[at(t, M, node)] == kNodeTerminal)
        cls = nodeclass[at(t, M, node)];
    jtr[at(t, n, i)] = cls;
}

// The single thread of block (k, t): num / den over the in-bag samples i
// (count c >= 1) that end in node k of tree t, each adding its terms by
// add(i, c, num, den), in sample order as the CPU grower sums; 0 for a node
// that is not terminal or has no such sample.
template <class AddMember>
__device__ inline void store_terminal_mean(int32_t T, int32_t n, int32_t M,
                                           const int32_t* nodextr, const int32_t* nin,
                                           const int32_t* tree_node_counts,
                                           const int32_t* nodestatus, float* out,
                                           const AddMember& add) {
    const int32_t k = blockIdx.x;
    const int32_t t = blockIdx.y;
    if (t >= T || k >= M || k >= tree_node_counts[t] || threadIdx.x != 0) return;
    if (nodestatus[at(t, M, k)] != kNodeTerminal) {
        out[at(t, M, k)] = 0.0f;
        return;
    }
    float num = 0.0f;
    float den = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t c = nin[at(t, n, i)];
        if (c >= 1 && nodextr[at(t, n, i)] == k) add(i, c, num, den);
    }
    out[at(t, M, k)] = den > 0.0f ? num / den : 0.0f;
}

__global__ void gpu_compute_tnodewt_batch_kernel(int32_t T, int32_t n, int32_t M,
                                                 const int32_t* nodextr, const int32_t* nin,
                                                 const float* /*weights_d*/,
                                                 const int32_t* tree_node_counts,
                                                 const int32_t* nodestatus, float* tnodewt) {
    // Mean multiplicity; den counts members exactly below 2^24 samples.
    store_terminal_mean(T, n, M, nodextr, nin, tree_node_counts, nodestatus, tnodewt,
                        [](int32_t, int32_t c, float& num, float& den) {
                            num += static_cast<float>(c);
                            den += 1.0f;
                        });
}

__global__ void gpu_compute_nodepred_batch_kernel(int32_t T, int32_t n, int32_t M,
                                                  const int32_t* nodextr, const int32_t* nin,
                                                  const float* y, const float* weights_d,
                                                  const int32_t* tree_node_counts,
                                                  const int32_t* nodestatus, float* nodepred) {
    store_terminal_mean(T, n, M, nodextr, nin, tree_node_counts, nodestatus, nodepred,
                        [y, weights_d](int32_t i, int32_t, float& num, float& den) {
                            const float w = weights_d != nullptr ? weights_d[i] : 1.0f;
                            num += w * y[i];
                            den += w;
                        });
}

__global__ void gpu_compute_y_pred_batch_kernel(int32_t T, int32_t n, int32_t M,
                                                const int32_t* nodextr, const float* nodepred,
                                                const int32_t* tree_node_counts, float* y_pred) {
    const int32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    const int32_t t = blockIdx.y;
    if (i >= n || t >= T) return;
    const int32_t node = nodextr[at(t, n, i)];
    y_pred[at(t, n, i)] =
        node >= 0 && node < tree_node_counts[t] ? nodepred[at(t, M, node)] : 0.0f;
}

__global__ void gpu_oob_vote_kernel_casewise(int32_t T, int32_t n, int32_t C, int32_t m,
                                             NodeArraysView nodes, const int32_t* nin,
                                             const float* x, float* oob_votes,
                                             int32_t* oob_counts, bool casewise,
                                             const int32_t* cat_d) {
    if (nodes.maxnode < 1) return;
    votes_by_sample(T, n, C, nodes.maxnode, nodes.nodeclass, nin, nodes.tnodewt, oob_votes,
                    oob_counts, casewise, WalkedLeaf{x, m, cat_d, nodes});
}

__global__ void gpu_oob_vote_kernel(int32_t T, int32_t n, int32_t C, int32_t m,
                                    NodeArraysView nodes, const int32_t* nin, const float* x,
                                    float* oob_votes, const int32_t* cat_d) {
    if (nodes.maxnode < 1) return;
    votes_by_pair(T, n, C, nodes.maxnode, nodes.nodeclass, nin, oob_votes,
                  WalkedLeaf{x, m, cat_d, nodes});
}

__global__ void gpu_oob_votes_from_leaves_casewise_kernel(
    int32_t T, int32_t n, int32_t C, int32_t M, const int32_t* nodestatus,
    const int32_t* nodeclass, const int32_t* nodextr, const int32_t* nin, const float* tnodewt,
    float* oob_votes, int32_t* oob_counts, bool casewise) {
    if (M < 1) return;
    votes_by_sample(T, n, C, M, nodeclass, nin, tnodewt, oob_votes, oob_counts, casewise,
                    ListedLeaf{nodextr, nodestatus, n, M});
}

__global__ void gpu_oob_votes_from_leaves_kernel(int32_t T, int32_t n, int32_t C, int32_t M,
                                                 const int32_t* nodestatus,
                                                 const int32_t* nodeclass,
                                                 const int32_t* nodextr, const int32_t* nin,
                                                 float* oob_votes) {
    if (M < 1) return;
    votes_by_pair(T, n, C, M, nodeclass, nin, oob_votes, ListedLeaf{nodextr, nodestatus, n, M});
}

}  // namespace rf
