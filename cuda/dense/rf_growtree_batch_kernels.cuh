// Per-batch device kernels of the dense GPU grower: generator states and
// bootstrap of every tree of a batch, the presorted feature order, and the
// per-sample results of the grown trees (terminal nodes, node classes, node
// weights and means, regression predictions, OOB votes).
//
// Layout of the batch arrays: T trees, n samples, m features, M nodes per
// tree. Per-sample arrays of tree t start at t*n, node arrays at t*M
// (treemap at 2*t*M, catgoleft at t*M*maxcat); x is n x m, sample-major.
// Every walk that looks for a terminal node takes at most its step cap
// (the driver passes M) and treats a feature as categorical when its
// category count is above 2, as prediction does.
#pragma once

#include <cuda_runtime.h>
#include <curand_kernel.h>

#include <cstdint>

#include "core/node_arrays.hpp"
#include "cuda/common/launch_budget.hpp"
#include "weight_sums.hpp"

namespace rf {

// State of tree i: curand_init(seeds[i], first_tree + i, 0). The
// subsequence is the tree's index in the forest, so a forest does not depend
// on how it is cut into batches.
__global__ void init_random_states_kernel(curandStateXORWOW* states, int32_t T,
                                          const int32_t* seeds, int32_t first_tree);

// One block per tree, any block size: slot i of tree t draws output i of
// the tree's XORWOW sequence. Fills nin and win for all n samples and the
// ascending in-bag list jinbag. weight_sums (unweighted: uniform draws)
// holds the running sums of the sample weights in device memory.
__global__ void gpu_bootstrap_kernel(int32_t T, int32_t n, const float* weights, int32_t* nin,
                                     float* win, int32_t* jinbag, curandStateXORWOW* states,
                                     const int32_t* seeds, bool casewise,
                                     WeightSumsView weight_sums);

// One single-thread block per feature: sample indices by ascending value
// (stable; NaN never moves), m x n. The driver does not launch it: the
// value ranks of rank_features_gpu (feature_order_gpu.cuh) replace it.
__global__ void gpu_presort_features_kernel(const float* x, int32_t n, int32_t m,
                                            int32_t* presorted_index);

// Pairs the driver gives each thread of the terminal-node and regression
// OOB vote kernels.
constexpr int32_t kTerminalNodesPerThread = 32;

// One tree's part of a launch over (tree, sample) pairs (terminal nodes,
// OOB votes by pair; kTerminalNodesPerThread pairs a thread) on n rows
// whose walks take at most `depth` steps (0: leaves read, not walked), as
// the launch budget models it (cuda/common/launch_budget.hpp).
cuda::TreeLaunchCost pair_launch_cost(int32_t n, int32_t depth);

// Trees of a batch such a launch takes so that its modelled time keeps to
// the launch budget on `multiprocessors`.
int32_t trees_per_pair_launch(int32_t T, int32_t n, int32_t depth, int32_t multiprocessors);

// Terminal node of every sample in every tree of `nodes` (T trees; cat_d
// and catgoleft may be null: every feature numeric): the grid's threads,
// in any shape, share the T x n (tree, sample) pairs.
__global__ void gpu_compute_nodextr_batch_kernel(int32_t T, int32_t n, int32_t m, const float* x,
                                                 NodeArraysView nodes, const int32_t* cat_d,
                                                 int32_t* nodextr, int32_t step_cap);

// The same terminal nodes, where grown_nodes (T x n; null: none) gives
// the node the tree grower left each in-bag sample in: that node is where
// the descent ends (the grower routes rows by the same rule), so only the
// samples it lists as -1 descend.
__global__ void gpu_terminal_nodes_after_growth_kernel(int32_t T, int32_t n, int32_t m,
                                                       const float* x, NodeArraysView nodes,
                                                       const int32_t* cat_d,
                                                       const int32_t* grown_nodes,
                                                       int32_t* nodextr, int32_t step_cap);

// The same descent for one tree, one thread per sample.
__global__ void gpu_compute_nodextr_inbag_kernel(const float* x, NodeArraysView tree,
                                                 const int32_t* cat_d, int32_t* nodextr,
                                                 int32_t n, int32_t m, int32_t node_count,
                                                 int32_t step_cap);

// Class of each sample's terminal node, -1 where the node is not terminal.
__global__ void gpu_compute_jtr_batch_kernel(int32_t T, int32_t n, int32_t M,
                                             const int32_t* nodextr, const int32_t* nodeclass,
                                             const int32_t* nodestatus,
                                             const int32_t* tree_node_counts, int32_t* jtr);

// One single-thread block per (node, tree): the mean in-bag multiplicity of
// the in-bag samples that end in a terminal node, 0 elsewhere. weights_d is
// not read.
__global__ void gpu_compute_tnodewt_batch_kernel(int32_t T, int32_t n, int32_t M,
                                                 const int32_t* nodextr, const int32_t* nin,
                                                 const float* weights_d,
                                                 const int32_t* tree_node_counts,
                                                 const int32_t* nodestatus, float* tnodewt);

// One single-thread block per (node, tree): mean target of the distinct
// in-bag samples of a terminal node, weighted by weights_d when given.
__global__ void gpu_compute_nodepred_batch_kernel(int32_t T, int32_t n, int32_t M,
                                                  const int32_t* nodextr, const int32_t* nin,
                                                  const float* y, const float* weights_d,
                                                  const int32_t* tree_node_counts,
                                                  const int32_t* nodestatus, float* nodepred);

// Regression prediction of tree t for sample i: its node's mean.
__global__ void gpu_compute_y_pred_batch_kernel(int32_t T, int32_t n, int32_t M,
                                                const int32_t* nodextr, const float* nodepred,
                                                const int32_t* tree_node_counts, float* y_pred);

// Samples the driver gives each thread of the OOB vote kernel.
constexpr int32_t kOobSamplesPerThread = 8;

// Samples shared by the grid's threads, each over all T trees of `nodes`
// by one thread: OOB class votes (weighted by nodes.tnodewt when casewise)
// and OOB tree counts, added to the accumulators.
__global__ void gpu_oob_vote_kernel_casewise(int32_t T, int32_t n, int32_t C, int32_t m,
                                             NodeArraysView nodes, const int32_t* nin,
                                             const float* x, float* oob_votes,
                                             int32_t* oob_counts, bool casewise,
                                             const int32_t* cat_d);

// One vote per OOB (tree, sample) pair, the pairs shared by the grid's
// threads in any shape as in the terminal-node kernel; oob_counts is not
// touched.
__global__ void gpu_oob_vote_kernel(int32_t T, int32_t n, int32_t C, int32_t m,
                                    NodeArraysView nodes, const int32_t* nin, const float* x,
                                    float* oob_votes, const int32_t* cat_d);

// The two OOB vote kernels above, each OOB (tree, sample) pair's leaf read
// from the batch's terminal nodes (nodextr, T x n) instead of walked again:
// a node that is not terminal adds no vote, as a walk that ends there.
__global__ void gpu_oob_votes_from_leaves_casewise_kernel(
    int32_t T, int32_t n, int32_t C, int32_t M, const int32_t* nodestatus,
    const int32_t* nodeclass, const int32_t* nodextr, const int32_t* nin, const float* tnodewt,
    float* oob_votes, int32_t* oob_counts, bool casewise);

__global__ void gpu_oob_votes_from_leaves_kernel(int32_t T, int32_t n, int32_t C, int32_t M,
                                                 const int32_t* nodestatus,
                                                 const int32_t* nodeclass,
                                                 const int32_t* nodextr, const int32_t* nin,
                                                 float* oob_votes);

}  // namespace rf
