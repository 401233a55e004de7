// What the importance step's launches cost per item in the launch budget's
// model (launch_budget.hpp): basic blocks of work and of path, sized from
// what the host reads back of a chunk of trees (its longest OOB list and
// largest tree). Walk lengths are not known before the walks, so a walk is
// taken as twice a balanced tree's depth and every variable on it as read
// first: the model counts more than the walks run, and a launch it sizes
// keeps to the budget.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "cuda/common/launch_budget.hpp"
#include "cuda/importance/block_shuffle.cuh"
#include "cuda/importance/varimp_walk.cuh"

namespace rf {
namespace cuda {

// A chunk of trees as the host sees it before its walks.
struct ImportanceChunkShape {
    int32_t n = 0;
    int32_t mdim = 0;
    int32_t trees = 0;
    int32_t longest_list = 0;  // longest OOB list of its trees
    int32_t most_nodes = 0;    // node count of its largest tree
};

// Basic blocks of one step of a descent, and of one term the sums add.
constexpr double kWalkStepBlocks = 12.0;
constexpr double kTermBlocks = 10.0;

// Steps of one walk: twice the depth of a balanced tree of that many nodes.
inline double importance_walk_steps(int32_t nodes) {
    return 2.0 * std::log2(static_cast<double>(std::max(nodes, 1)) + 1.0) + 1.0;
}

// A tree of the first-reads launch: each OOB position walks once and again
// from each variable's first read, at most one a step.
inline TreeLaunchCost first_reads_tree_cost(const ImportanceChunkShape& c) {
    const double steps = importance_walk_steps(c.most_nodes);
    const double pair = kWalkStepBlocks * steps * (1.0 + std::min<double>(steps, c.mdim));
    return TreeLaunchCost{pair * c.longest_list, pair * kFirstReadsPerThread};
}

// A tree of the resumed sums: a block per variable over its OOB positions.
inline TreeLaunchCost resumed_tree_cost(const ImportanceChunkShape& c) {
    const double list = static_cast<double>(c.longest_list);
    return TreeLaunchCost{kTermBlocks * list * c.mdim + 100.0 * c.mdim,
                          kTermBlocks * list / kVarimpSumThreads + 500.0};
}

// A cell (sample, variable) of the in-tree-order adds: every tree of the
// chunk, with a search of the tree's OOB list.
inline TreeLaunchCost tree_order_cell_cost(const ImportanceChunkShape& c) {
    const double per_tree = 8.0 + 1.5 * std::log2(c.n + 1.0);
    return TreeLaunchCost{per_tree * c.trees, per_tree * c.trees * kSampleCellsPerThread};
}

// A row of the shuffles: a thread's serial pass (a few blocks a swap), or a
// block's copy, draws after each drawing thread's skip-ahead, and swap
// rounds, whose claims and barriers cost several times the swaps.
inline TreeLaunchCost shuffle_row_cost(const ImportanceChunkShape& c, bool by_thread) {
    const double list = static_cast<double>(c.longest_list);
    if (by_thread) return TreeLaunchCost{3.0 * list, 3.0 * list};
    const double per_thread = list / kThreadsPerBlock;
    const double per_drawer = std::min(list, std::max<double>(per_thread, kShuffleLeastDraws));
    const double drawers = std::ceil(list / std::max(per_drawer, 1.0));
    const double skip = 2.0 * kShuffleLeastDraws;
    return TreeLaunchCost{30.0 * list + 200.0 * kThreadsPerBlock + drawers * skip,
                          2.0 * per_drawer + skip + 32.0 * per_thread};
}

// The slices of a chunk's walks and sums on a device of `multiprocessors`.
inline VarimpSlices importance_walk_slices(const ImportanceChunkShape& c,
                                           int32_t multiprocessors) {
    VarimpSlices slices;
    slices.first_read_trees = items_per_launch(first_reads_tree_cost(c), c.trees, multiprocessors);
    slices.resumed_trees = items_per_launch(resumed_tree_cost(c), c.trees, multiprocessors);
    slices.cells = items_per_launch(tree_order_cell_cost(c),
                                    static_cast<int64_t>(c.n) * c.mdim, multiprocessors);
    return slices;
}

}  // namespace cuda
}  // namespace rf
