// The CSR wave search's launch plan, host code only: the profiler's model
// of a wave search launch (a tree's work and critical path in basic blocks)
// and the blocks, groups of blocks and launches a tree's wave is given so
// that each launch keeps to the launch budget (cuda/common/launch_budget.hpp).
// The kernels' unit plans its launches with it; host-only tests call it.
#pragma once

#include <cstdint>

#include "cuda/common/launch_budget.hpp"

namespace rf {
namespace cuda {

// Blocks per tree of the team search and partition launches: a wave's
// nodes are shared out among the teams of all of them by their sizes.
constexpr int32_t kSparseWaveParts = 4;
// The same for trees whose team is a whole block (mtry above a warp)
// on the binned route: near the root a group of blocks shares out each
// node's candidates, so a root of mtry candidates takes about mtry / this
// many searches on one block instead of mtry. The exact route, whose
// group ranks each sort in memory of their own, takes as many where free
// memory holds that memory, kSparseWaveParts at least (the batch's sizing).
constexpr int32_t kSparseGroupParts = 32;
// Most blocks per tree of the binned route's block teams where one tree's
// path on kSparseGroupParts would pass the launch budget: a deep wave's
// runs of small nodes, and near the root each node's candidates, shared out
// among more blocks, each with search memory of its own.
constexpr int32_t kSparseMostBlockTeamParts = 512;
// The same for the binned route's warp teams (mtry up to a warp): a deep
// wave's nodes shared out among the warps of more blocks, near the root a
// regression node's candidates among them, a class node's among whole
// blocks.
constexpr int32_t kSparseMostWarpTeamParts = 64;
// Most blocks per tree of the exact route's warp teams where one tree's
// path would pass the launch budget: groups of up to kSparseGroupParts
// blocks share out a short wave's candidates, the teams of four times as
// many blocks a long wave's nodes (a warp sorts a node's values with an
// eighth of a block's threads).
constexpr int32_t kSparseWarpGroupParts = 64;
// Most blocks per tree of the exact route's block teams, where a node that
// one block searches alone would hold one tree's path past the launch
// budget on kSparseGroupParts (see exact_block_parts).
constexpr int32_t kSparseMostExactBlockParts = 256;
// Most launches one wave's team search of one tree is shared out among
// (see SparseGrowScratch::search_slices).
constexpr int32_t kSparseMostSearchSlices = 1024;

// Blocks per tree of the team launches for a team of `team` threads.
int32_t sparse_wave_parts(int32_t team, bool use_bins);

// What a wave search launch's cost depends on: the most in-bag rows of its
// trees, mtry, maxnode, the threads of a team and the teams of a block, the
// route.
struct WaveSearchShape {
    int32_t rows = 0;
    int32_t mtry = 0;
    int32_t maxnode = 0;
    int32_t team = 0;
    int32_t teams = 1;
    bool use_bins = false;
    bool regression = false;
};

// One tree's part of a wave search launch of `parts` blocks a tree (the
// groups of the exact block search of warp teams), the wave searched in
// `slices` launches (SparseGrowScratch::search_slices), as the launches are
// sized by.
TreeLaunchCost sparse_wave_search_cost(const WaveSearchShape& shape, int32_t parts,
                                       int32_t slices = 1);

// The planner's steps, which the kernels' unit and host-only tests call.
namespace sparse_waves {

constexpr int32_t kWarp = 32;
// Warps of a block whose team is one warp: each grows its own nodes of a
// wave, so the small nodes deep in a tree run side by side.
constexpr int32_t kWarpTeams = 8;

// Group ranks past the first that sort in memory of their own, a tree:
// the exact route's block teams only.
int32_t group_sorts(int32_t team, int32_t parts, bool use_bins);

// Teams of a tree block whose team has `team` threads.
int32_t teams_per_block(int32_t team, int32_t max_threads_per_block);

// One tree's search memory, in floats and integers.
struct SearchMemory {
    int64_t floats;
    int64_t ints;
};

// One tree's search memory for `teams` teams of `team` threads, on the
// binned route (use_bins, n_bins a feature) or the exact one.
SearchMemory search_memory(int32_t n, int32_t nclass, bool regression, int32_t team,
                           int32_t teams, bool use_bins, int32_t n_bins);

// One launch's part of one tree's wave search in `parts` blocks a tree, the
// wave searched in `slices` launches (see sparse_wave_search_cost).
TreeLaunchCost wave_search_cost(const WaveSearchShape& shape, int32_t parts, int32_t slices = 1);

// Blocks per tree of the warp teams beside groups of `size` blocks.
int32_t warp_group_team_parts(int32_t size);

// Blocks per tree (group size) of the exact route's warp teams.
int32_t block_search_parts(const WaveSearchShape& shape);

// Most blocks per tree of the binned route for a team of `team` threads.
int32_t most_binned_parts(int32_t team);

// Blocks per tree of the binned route.
int32_t binned_parts(const WaveSearchShape& shape);

// Blocks per tree of the exact route's block teams.
int32_t exact_block_parts(const WaveSearchShape& shape);

// Launches one tree's wave search is shared out among on `multiprocessors`
// multiprocessors in `parts` blocks a tree: the fewest that keep each
// within the budget, at most kSparseMostSearchSlices.
int32_t wave_search_slices(const WaveSearchShape& shape, int32_t parts, int32_t multiprocessors);

}  // namespace sparse_waves
}  // namespace cuda
}  // namespace rf
