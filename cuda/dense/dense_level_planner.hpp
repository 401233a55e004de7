// The dense grower's level launches planned on the host: the launch budget's
// model of a level's search (cuda/common/launch_budget.hpp) and, at each look
// at the trees' open nodes, the slices of trees a look launches and how each
// level of a slice is searched. Plain C++: the grower's unit launches the
// plans (rf_growtree_kernel.cu), and a host test can plan any shape.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/common/launch_budget.hpp"

namespace rf {

constexpr int32_t kTreeBlockThreads = 256;
// Categories the subset search of a classification feature tabulates;
// features with more are split at a category threshold instead.
constexpr int32_t kTreeMaxSubsetCategories = 32;
// Classes whose histograms a search block keeps in shared memory; above
// them each block of a launch takes a slice of the batch's workspace.
constexpr int32_t kTreeSharedHistClasses = 10;

namespace dense_plan {

// What the planner reads of a batch: its sizes and how its trees search.
struct SearchShape {
    int32_t trees = 0, rows = 0;
    int32_t classes = 0;  // 1: regression
    int32_t mtry = 0, maxnode = 0;
    int32_t maxcat = 0, ncsplit = 0, ncmax = 0;
    // Blocks a tree the batch's workspace holds.
    int32_t parts = 1;
    bool binned = false;
    // The value ranks of every feature are kept (the exact route).
    bool ranked = false;
    // Categorical features can be routed (the node table has a go-left row).
    bool categories_routable = false;
    // Blocks a node and launches of every level whose nodes the tree's
    // blocks can group, on the exact route (0: as the budget asks).
    int32_t fixed_group = 0, fixed_search_launches = 0;
};

// How one level's search is launched for a slice: `parts` blocks a tree
// taking the level's nodes by place (group 0), or each of node_slots nodes
// searched by a group of `group` blocks, its candidates shared out among
// them and `launches` launches. A grouped level of more nodes than a
// launch's blocks or cuts' records hold is taken in `windows` windows of
// node_slots nodes, one after another, each in `launches` launches.
struct LevelSearch {
    int32_t parts = 1;
    int32_t group = 0;
    int32_t node_slots = 0;
    int32_t launches = 1;
    int32_t windows = 1;
};

// A tree at a look: the open nodes of its current level, its node count
// and the most rows an open node holds.
struct TreeLevel {
    int64_t open = 0;
    int64_t nodes = 0;
    int64_t most_rows = 0;
};

// The slices of a look's launches: trees [first, first + count), `parts`
// blocks a tree.
struct LevelSlice {
    int32_t first = 0, count = 0, parts = 1;
};

// A look's launches: its slices, each grown `levels` levels, level `ahead`
// of slice i searched as plans[i][ahead].
struct LookPlan {
    std::vector<LevelSlice> slices;
    int32_t levels = 1;
    std::vector<std::vector<LevelSearch>> plans;
};

// One tree's part of a level search launch on `parts` blocks a tree, its
// `open` nodes taken by place, none of more than `most_rows` rows, as the
// launch budget models it; with several `launches`, one of them, which
// takes each block's nodes in turn.
cuda::TreeLaunchCost level_search_cost(const SearchShape& shape, int64_t open, int32_t parts,
                                       int64_t most_rows, int32_t launches = 1);

// One tree's part of one launch of a grouped level's search (see
// LevelSearch), `open` nodes of `most_rows` rows at most.
cuda::TreeLaunchCost grouped_search_cost(const SearchShape& shape, int64_t open,
                                         int64_t most_rows, const LevelSearch& plan);

// Blocks a tree of a slice of `count` trees may take.
int32_t slice_parts(const SearchShape& shape, int32_t count);

// Open nodes of level `ahead` past the look at most.
int64_t open_nodes_ahead(const SearchShape& shape, const TreeLevel& tree, int32_t ahead);

// The fewest slices of even size whose next `levels` level searches keep
// to the budget by place.
std::vector<LevelSlice> plan_slices(const SearchShape& shape, const std::vector<TreeLevel>& trees,
                                    int32_t levels, int32_t multiprocessors);

// Level `ahead` of a slice's search, the plan of the shortest modelled
// level among those that keep to the budget (the shortest launch where none
// does); `most_group_entries` entries of sort memory the ranks of grouped
// searches may take.
LevelSearch plan_level(const SearchShape& shape, const std::vector<TreeLevel>& trees,
                       const LevelSlice& slice, int32_t ahead, int32_t multiprocessors,
                       int64_t most_group_entries);

// A look's slices, levels and level searches for trees at `trees`: every
// level past the first keeps to the budget (the look ends before one that
// no plan keeps to it).
LookPlan plan_look(const SearchShape& shape, const std::vector<TreeLevel>& trees,
                   int32_t multiprocessors, int64_t most_group_entries);

// The modelled cost of the costliest launch of level `ahead` of a slice's
// search planned as `plan`: the slice's trees' work and longest path.
cuda::TreeLaunchCost planned_search_cost(const SearchShape& shape,
                                         const std::vector<TreeLevel>& trees,
                                         const LevelSlice& slice, int32_t ahead,
                                         const LevelSearch& plan);

// The modelled seconds of level `ahead` of a slice's search planned as
// `plan`: its launches (of every window), each bounded by the costliest.
double planned_level_seconds(const SearchShape& shape, const std::vector<TreeLevel>& trees,
                             const LevelSlice& slice, int32_t ahead, const LevelSearch& plan,
                             int32_t multiprocessors);

// The roots of `trees` trees of a fit of `rows` rows, each holding its
// tree's bootstrap: about 63% of the rows, the costliest node of its tree.
std::vector<TreeLevel> bootstrap_roots(int32_t trees, int32_t rows);

// The modelled seconds of the costliest search launch a look at trees at
// `trees` plans: where even the finest plan passes the budget (a node's
// sort of one candidate is one block's, so the exact route passes it from
// about 2^21 rows in a node, 2^20 for sorts by value), above
// cuda::kLaunchBudgetSeconds.
double longest_planned_search_seconds(const SearchShape& shape,
                                      const std::vector<TreeLevel>& trees,
                                      int32_t multiprocessors, int64_t most_group_entries);

}  // namespace dense_plan
}  // namespace rf
