// The dense grower's level plans (see the header). CPU counterpart: none;
// the CPU engine grows a tree in one pass (core/tree_builder.cpp).
#include "cuda/dense/dense_level_planner.hpp"

#include <algorithm>
#include <cmath>

#include "gpu_batch_footprint.hpp"

namespace rf {
namespace dense_plan {
namespace {

// Levels launched between two looks at whether every tree is grown: a tree
// of a few hundred thousand rows is some tens of levels deep, and a level
// past a tree's last costs three launches that return at once.
constexpr int32_t kLevelsPerLook = 4;

// Most launches one level's search of a slice is shared out among.
constexpr int32_t kMostSearchLaunches = 1024;

// Whether a candidate's sort may compare values and categories rather than
// presorted ranks: without ranks, or where categorical features are split
// at a category threshold (every one in regression, those of more than
// kTreeMaxSubsetCategories categories in classification). Such a sort's path is
// about 2.9 times a rank sort's, its work 2.3 times.
bool sorts_by_key(const SearchShape& a) {
    if (!a.ranked) return true;
    const bool routable = a.maxcat > 2 && a.categories_routable;
    return routable && (a.classes == 1 || a.maxcat > kTreeMaxSubsetCategories);
}

// Work and path of a step of the search, per candidate.
struct SearchSteps {
    double work;
    double path;
};

// A node's sort of `rows` rows: a bitonic network over the next power of
// two (2 at least), of log2 (log2 + 1) / 2 stages.
struct SortNetwork {
    double entries;
    double stages;
};

SortNetwork sort_network(double rows) {
    double entries = 2.0;
    while (entries < rows) entries *= 2.0;
    const double depth = std::log2(entries);
    return SortNetwork{entries, depth * (depth + 1.0) / 2.0};
}

// Entries exchanged over the stages of the sorts of `count` nodes, and
// their stages (each ends in a barrier of the node's block), where one node
// holds `most` rows and the others share what is left of `rows`, none more
// than `most`. Each block sorts its own node in its own network: the
// others' exchanges are bounded by the network of the most rows one of them
// may hold over all the rows they hold, their stages by the network of
// their even share (a network's stages grow as log^2 of its rows), and
// every stage takes each thread's share of the entries, one at least.
struct SortStages {
    double exchanged;
    double stages;
};

SortStages node_sorts(double most, double rows, double count) {
    const double threads = kTreeBlockThreads;
    const SortNetwork big = sort_network(most);
    SortStages sorts{big.stages * std::min(std::max(big.entries, threads), 2.0 * rows + threads),
                     big.stages};
    const double others = count - 1.0;
    if (others < 1.0) return sorts;
    const double left = std::max(rows - most, 0.0);
    const SortNetwork largest = sort_network(std::min(most, left));
    const SortNetwork even = sort_network(std::min(most, left / others));
    sorts.exchanged += largest.stages * std::min(others * largest.entries, 2.0 * (left + others)) +
                       threads * others * even.stages;
    sorts.stages += others * even.stages;
    return sorts;
}

// The exact search of one candidate of `nodes` nodes, one of `most` rows
// and the others of what is left of `rows` (see node_sorts), each by a
// block, and the path of a block that searches `block_nodes` of them (the
// node of `most` rows among them), in basic blocks as the stand-in's
// profiler counts them: the sort of a node's rows by the candidate's
// values, whose stages each take every thread's share of the entries and a
// barrier, n log^2 n in all. Fitted as an upper bound of the counts of
// roots of 100 to 128,000 rows (two thirds of them in the bag), of two and
// twelve classes and regression, and checked on a level of one node of
// most of the rows beside many small ones.
SearchSteps exact_sort_steps(const SearchShape& a, double most, double rows, double nodes,
                             double block_nodes) {
    const double threads = kTreeBlockThreads;
    const SortStages level = node_sorts(most, rows, nodes);
    const SortStages block = node_sorts(most, rows, block_nodes);
    const bool keyed = sorts_by_key(a);
    return SearchSteps{
        (5.3 * level.exchanged + 18.0 * threads * level.stages) * (keyed ? 2.3 : 1.0),
        (6.0 * block.exchanged / threads + 20.0 * block.stages) * (keyed ? 2.9 : 1.0)};
}

// The exact search's per node, whatever its rows: the scan's steps.
SearchSteps exact_node_steps(const SearchShape& a) {
    const double classes = a.classes == 1 ? 0.0 : std::max(a.classes, 1);
    return SearchSteps{26400.0 + 1600.0 * classes, 300.0 + 60.0 * classes};
}

// A categorical feature's subsets per node in classification, each scored
// over categories x classes, random ones drawn one after another (none
// without categories the walk can route).
SearchSteps subset_steps(const SearchShape& a) {
    const int32_t maxcat = std::min(a.maxcat, kTreeMaxSubsetCategories);
    if (a.classes == 1 || maxcat <= 2 || !a.categories_routable) return SearchSteps{0.0, 0.0};
    const double classes = std::max(a.classes, 1);
    const double categories = maxcat;
    const double subsets = maxcat < a.ncmax ? categories : std::max(a.ncsplit, 0);
    const double steps = 10000.0 + 10.0 * categories * classes +
                         subsets * categories * (8.0 + 12.0 * classes);
    return SearchSteps{steps, steps / 12.0};
}

}  // namespace

// One tree's part of a level's search launch in basic blocks, as the
// stand-in's profiler counts them, from the level's open nodes and the most
// rows one of them holds, per candidate: on the exact route each node's
// sort (exact_sort_steps, from the most rows a node holds); on the binned
// route a term per row (every row of the tree may still be in an open
// node), costlier for the rows of small nodes (grown by a warp; 512 rows a
// node at most); on both a term per node that does not shrink with its
// rows (the exact scan's steps, a categorical feature's subsets and a big
// node's histogram), and the fixed steps of each block. The binned route's
// terms are fitted above the counts of every level of trees of 400 to
// 2,000 rows. The path is the longest block's: a node's rows are spread
// over its team, a level's nodes over the tree's blocks, each block's
// shared out evenly among the launches.
cuda::TreeLaunchCost level_search_cost(const SearchShape& a, int64_t nodes, int32_t parts,
                                       int64_t most_rows, int32_t launches) {
    const double rows = static_cast<double>(std::max(a.rows, 2));
    const double most = std::min(rows, static_cast<double>(std::max<int64_t>(most_rows, 2)));
    const double candidates = std::max(a.mtry, 1);
    const double classes = std::max(a.classes, 1);
    const bool regression = a.classes == 1;
    const double blocks = std::max(parts, 1);
    const double shares = std::max(launches, 1);
    // A launch's nodes: each block's share of them, evened out.
    const double level_nodes = static_cast<double>(std::max<int64_t>(nodes, 1));
    const double block_nodes_each = std::ceil(std::ceil(level_nodes / blocks) / shares);
    const double open = std::min(level_nodes, blocks * block_nodes_each);
    double block_row = 0.0, small_row = 0.0, per_node = 0.0, row_path = 0.0, node_path = 0.0;
    SearchSteps sort{0.0, 0.0};
    if (!a.binned) {
        // A node's rows sorted, whatever their number: the sort's steps.
        sort = exact_sort_steps(a, most, rows, open, block_nodes_each);
        const SearchSteps node = exact_node_steps(a);
        per_node = node.work;
        node_path = node.path;
    } else {
        block_row = regression ? 18.0 : 45.0;
        small_row = regression ? 320.0 : 250.0 + 15.0 * classes;
        row_path = 0.2 + 0.025 * classes;
        node_path = 40.0;
    }
    const SearchSteps subsets = subset_steps(a);
    per_node += subsets.work;
    node_path += subsets.path;
    const double small_rows = std::min(rows, 512.0 * open);
    const double block_nodes = std::min(open, rows / 129.0);
    const double work = candidates * (sort.work + block_row * rows + small_row * small_rows +
                                      per_node * open + 30000.0 * block_nodes);
    const double path =
        16000.0 + candidates * (sort.path + row_path * rows + node_path * block_nodes_each);
    return cuda::TreeLaunchCost{work + 1800.0 * blocks, path};
}

// One tree's part of one launch of a grouped level's search (see
// LevelSearch), `open` nodes of `most_rows` rows at most: every block of a
// node sums the node's rows and searches its share of the launch's
// candidates one after another, on the exact route.
cuda::TreeLaunchCost grouped_search_cost(const SearchShape& a, int64_t open, int64_t most_rows,
                                         const LevelSearch& plan) {
    const double rows = static_cast<double>(std::max(a.rows, 2));
    const double most = std::min(rows, static_cast<double>(std::max<int64_t>(most_rows, 2)));
    const double classes = std::max(a.classes, 1);
    const bool regression = a.classes == 1;
    const int32_t mtry = std::max(a.mtry, 1);
    const int32_t launch_slots = (mtry + plan.launches - 1) / plan.launches;
    const int32_t block_slots = (launch_slots + plan.group - 1) / plan.group;
    const double blocks = static_cast<double>(std::max<int64_t>(open, 1)) * plan.group;
    const SearchSteps node = exact_node_steps(a);
    const SearchSteps subsets = subset_steps(a);
    const double per_node = node.work + subsets.work;
    const double node_path = node.path + subsets.path;
    const double nodes = static_cast<double>(std::max<int64_t>(open, 1));
    const SearchSteps sort = exact_sort_steps(a, most, rows, nodes, 1.0);
    // A block's sums of its node's rows: every rank's, each class a pass.
    // One node holds `most` rows, the others what is left of the rows.
    const double sum_row = regression ? 30.0 : 12.0 + 6.0 * classes;
    const double summed = most + std::min(std::max(rows - most, 0.0), (nodes - 1.0) * most);
    const double work = launch_slots * (sort.work + per_node * open) +
                        plan.group * sum_row * summed + blocks * (1800.0 + 20.0 * mtry);
    const double path = 16000.0 + sum_row * most / kTreeBlockThreads + 20.0 * mtry +
                        block_slots * (sort.path + node_path);
    return cuda::TreeLaunchCost{work, path};
}

// Blocks a tree of a slice of `count` trees may take: the batch's, or as
// many more as the batch's workspace holds and its rows use.
int32_t slice_parts(const SearchShape& a, int32_t count) {
    const int32_t parts = std::max(a.parts, 1);
    const int64_t held = static_cast<int64_t>(a.trees) * parts / std::max(count, 1);
    const int64_t wanted = dense_growth_blocks_per_tree(count, a.rows);
    return static_cast<int32_t>(std::max<int64_t>(parts, std::min(held, wanted)));
}

// Open nodes of level `ahead` past the look at most: each node splits in
// two, into the node table's free slots, and needs a row.
int64_t open_nodes_ahead(const SearchShape& a, const TreeLevel& tree, int32_t ahead) {
    if (tree.open <= 0) return 0;
    if (ahead == 0) return tree.open;
    const int64_t room = std::max<int64_t>(a.maxnode - tree.nodes, 0);
    return std::min<int64_t>({tree.open << std::min(ahead, 30), room, static_cast<int64_t>(a.rows)});
}

namespace {

// The level `ahead` of a slice's trees: its open nodes at most (of any tree)
// and the work and longest path of its search taken by place on `parts`
// blocks a tree.
struct SliceLevel {
    int64_t open = 0;
    int64_t most_rows = 0;
    cuda::TreeLaunchCost by_place;
};

SliceLevel slice_level(const SearchShape& a, const std::vector<TreeLevel>& trees,
                       const LevelSlice& slice, int32_t ahead, int32_t parts,
                       int32_t launches = 1) {
    SliceLevel level;
    for (int32_t b = slice.first; b < slice.first + slice.count; ++b) {
        const int64_t open = open_nodes_ahead(a, trees[b], ahead);
        if (open == 0) continue;
        const cuda::TreeLaunchCost tree =
            level_search_cost(a, open, parts, trees[b].most_rows, launches);
        level.by_place.work += tree.work;
        level.by_place.path = std::max(level.by_place.path, tree.path);
        level.open = std::max(level.open, open);
        level.most_rows = std::max(level.most_rows, trees[b].most_rows);
    }
    return level;
}

bool within_budget(const cuda::TreeLaunchCost& launch, int32_t multiprocessors) {
    return cuda::modelled_launch_seconds(launch, 1, multiprocessors) <= cuda::kLaunchBudgetSeconds;
}

// Whether the level searches of trees [first, first + count) keep to the
// budget over the next `levels` levels.
bool slice_fits(const SearchShape& a, const std::vector<TreeLevel>& trees, int32_t first,
                int32_t count, int32_t levels, int32_t multiprocessors) {
    const LevelSlice slice{first, count, slice_parts(a, count)};
    for (int32_t ahead = 0; ahead < levels; ++ahead) {
        const SliceLevel level = slice_level(a, trees, slice, ahead, slice.parts);
        if (count > 1 && !within_budget(level.by_place, multiprocessors)) return false;
    }
    return true;
}

}  // namespace

// The fewest slices of even size whose next `levels` level searches keep
// to the budget by place; a tree alone is a slice, whose big nodes are
// grouped where that keeps to it (see plan_level).
std::vector<LevelSlice> plan_slices(const SearchShape& a, const std::vector<TreeLevel>& trees,
                                    int32_t levels, int32_t multiprocessors) {
    std::vector<LevelSlice> slices;
    for (int32_t launches = 1; launches <= a.trees; ++launches) {
        const int32_t per = (a.trees + launches - 1) / launches;
        slices.clear();
        bool fits = true;
        for (int32_t first = 0; first < a.trees && fits; first += per) {
            const int32_t count = std::min(per, a.trees - first);
            fits = slice_fits(a, trees, first, count, levels, multiprocessors);
            slices.push_back(LevelSlice{first, count, slice_parts(a, count)});
        }
        if (fits) break;
    }
    return slices;
}

namespace {

// Candidates' cuts a grouped level's window may keep (of 28 bytes each).
constexpr int64_t kMostCandidateCuts = int64_t{1} << 20;

// Nodes a window of a grouped level may take, each searched by `group`
// blocks, as many as the cuts' records hold: a block a node with the class
// histograms in shared memory, else no more blocks than the slice's (above
// the shared memory's classes each takes a slice of the workspace). 0: no
// node's group fits.
int64_t window_nodes(const SearchShape& a, const LevelSlice& slice, int32_t group) {
    const int64_t cuts = static_cast<int64_t>(std::max(a.mtry, 1)) * std::max(slice.count, 1);
    const int64_t held = std::max<int64_t>(kMostCandidateCuts / cuts, 1);
    const bool shared_cells = a.classes <= kTreeSharedHistClasses;
    if (group == 1 && shared_cells) return held;
    return std::min<int64_t>(held, slice.parts / std::max(group, 1));
}

// Takes the level's `open` nodes `plan.group` blocks a node in as few
// windows as window_nodes allows; false where no node's group fits.
bool take_in_windows(const SearchShape& a, const LevelSlice& slice, int64_t open,
                     LevelSearch& plan) {
    const int64_t window = std::min(open, window_nodes(a, slice, plan.group));
    if (window < 1) return false;
    plan.node_slots = static_cast<int32_t>(window);
    plan.windows = static_cast<int32_t>((open + window - 1) / window);
    plan.parts = plan.node_slots * plan.group;
    return true;
}

// The fewest launches from `least` up to `most` whose cost(launches)
// keeps to the budget, else `most`.
template <class Cost>
int32_t fewest_launches(int32_t least, int32_t most, int32_t multiprocessors, const Cost& cost) {
    int32_t launches = least;
    while (launches < most && !within_budget(cost(launches), multiprocessors)) ++launches;
    return std::max(std::min(launches, most), 1);
}

}  // namespace

// Level `ahead` of a slice's search: by place on as many blocks a tree as
// it has nodes (the slice's at most), in one launch where that keeps to
// the budget, on the binned route or where no tree has room for children. Else, on the exact route, a level of
// no more nodes than blocks has each node taken by a group of blocks (as
// many as the slice's share out, within `most_group_entries` entries of
// the ranks' sort memory) and the fewest launches that keep to the budget
// share out its candidates. A longer level has each block's nodes shared
// out among launches where that keeps to the budget, else a block a node
// and the fewest launches that keep to it sharing out its candidates, in
// windows of the nodes the slice's blocks and the cuts' records hold, cut
// down where the model puts such a window over the budget.
LevelSearch plan_level(const SearchShape& a, const std::vector<TreeLevel>& trees,
                       const LevelSlice& slice, int32_t ahead, int32_t multiprocessors,
                       int64_t most_group_entries) {
    LevelSearch plan;
    int64_t open = 1;
    for (int32_t b = slice.first; b < slice.first + slice.count; ++b)
        open = std::max(open, open_nodes_ahead(a, trees[b], ahead));
    plan.parts = static_cast<int32_t>(std::min<int64_t>(open, slice.parts));
    // A level with no room for children in any tree's node table only
    // closes its nodes.
    bool room = ahead > 0;
    for (int32_t b = slice.first; b < slice.first + slice.count && !room; ++b)
        room = trees[b].open > 0 && trees[b].nodes + 2 <= a.maxnode;
    if (a.binned || !room) return plan;
    const int32_t mtry = std::max(a.mtry, 1);
    const int64_t sort_entries = static_cast<int64_t>(slice.count) * std::max(a.rows, 1);
    const int64_t most_ranks = std::min<int64_t>(mtry, 1 + most_group_entries / sort_entries);
    const int32_t most_group =
        static_cast<int32_t>(std::min<int64_t>(slice.parts / open, most_ranks));
    LevelSearch grouped;
    if (a.fixed_group > 0 || a.fixed_search_launches > 0) {
        grouped.group = std::max(a.fixed_group, 1);
        grouped.launches = std::max(a.fixed_search_launches, 1);
        if (grouped.group <= most_ranks && take_in_windows(a, slice, open, grouped))
            return grouped;
        plan.launches = static_cast<int32_t>(std::min<int64_t>(grouped.launches, open));
        return plan;
    }
    const SliceLevel level = slice_level(a, trees, slice, ahead, plan.parts);
    if (level.open == 0 || within_budget(level.by_place, multiprocessors)) return plan;
    const auto grouped_cost = [&](int32_t launches) {
        grouped.launches = launches;
        cuda::TreeLaunchCost launch;
        for (int32_t b = slice.first; b < slice.first + slice.count; ++b) {
            const int64_t tree_open =
                std::min<int64_t>(open_nodes_ahead(a, trees[b], ahead), grouped.node_slots);
            if (tree_open == 0) continue;
            const cuda::TreeLaunchCost tree =
                grouped_search_cost(a, tree_open, trees[b].most_rows, grouped);
            launch.work += tree.work;
            launch.path = std::max(launch.path, tree.path);
        }
        return launch;
    };
    const int32_t most_launches = std::min(kMostSearchLaunches, mtry);
    if (most_group < 1) {
        // Launch c takes the c-th of each block's nodes: no more launches
        // than a block has nodes.
        const int32_t most_shares = static_cast<int32_t>(std::min<int64_t>(
            kMostSearchLaunches, (open + plan.parts - 1) / plan.parts));
        plan.launches = fewest_launches(2, most_shares, multiprocessors, [&](int32_t launches) {
            return slice_level(a, trees, slice, ahead, plan.parts, launches).by_place;
        });
        if (within_budget(slice_level(a, trees, slice, ahead, plan.parts, plan.launches).by_place,
                          multiprocessors))
            return plan;
        grouped.group = 1;
    } else {
        grouped.group = most_group;
    }
    if (!take_in_windows(a, slice, open, grouped)) return plan;
    grouped.launches = fewest_launches(1, most_launches, multiprocessors, grouped_cost);
    // A window the fewest launches leave over the budget is cut down to
    // fewer nodes until one keeps to it; a window of one node that does not
    // is past one block's sort, which the fit's check names.
    while (grouped.node_slots > 1 &&
           !within_budget(grouped_cost(grouped.launches), multiprocessors)) {
        grouped.node_slots = (grouped.node_slots + 1) / 2;
        grouped.windows =
            static_cast<int32_t>((open + grouped.node_slots - 1) / grouped.node_slots);
        grouped.parts = grouped.node_slots * grouped.group;
        grouped.launches = fewest_launches(1, most_launches, multiprocessors, grouped_cost);
    }
    return grouped.group > 1 || grouped.launches > 1 || grouped.windows > 1 ? grouped : plan;
}

// A look plans the slices of trees whose level searches keep to the launch
// budget from the trees' open nodes; levels are launched a few at a time
// between looks where that takes no more slices than the next level alone,
// and no level past the first taken in windows (planned from a bound of
// its nodes, most of its windows would be empty).
LookPlan plan_look(const SearchShape& a, const std::vector<TreeLevel>& trees,
                   int32_t multiprocessors, int64_t most_group_entries) {
    LookPlan look;
    look.slices = plan_slices(a, trees, 1, multiprocessors);
    for (int32_t more = kLevelsPerLook; more > 1; --more) {
        std::vector<LevelSlice> longer = plan_slices(a, trees, more, multiprocessors);
        if (longer.size() == look.slices.size()) {
            look.slices.swap(longer);
            look.levels = more;
            break;
        }
    }
    look.plans.resize(look.slices.size());
    for (size_t i = 0; i < look.slices.size(); ++i)
        for (int32_t ahead = 0; ahead < look.levels; ++ahead)
            look.plans[i].push_back(plan_level(a, trees, look.slices[i], ahead, multiprocessors,
                                               most_group_entries));
    for (const std::vector<LevelSearch>& plans : look.plans)
        for (int32_t ahead = 1; ahead < look.levels; ++ahead)
            if (plans[ahead].windows > 1) look.levels = ahead;
    for (std::vector<LevelSearch>& plans : look.plans) plans.resize(look.levels);
    return look;
}

cuda::TreeLaunchCost planned_search_cost(const SearchShape& a, const std::vector<TreeLevel>& trees,
                                         const LevelSlice& slice, int32_t ahead,
                                         const LevelSearch& plan) {
    cuda::TreeLaunchCost launch;
    for (int32_t b = slice.first; b < slice.first + slice.count; ++b) {
        const int64_t open = open_nodes_ahead(a, trees[b], ahead);
        if (open == 0) continue;
        const cuda::TreeLaunchCost tree =
            plan.group > 0 ? grouped_search_cost(a, std::min<int64_t>(open, plan.node_slots),
                                                 trees[b].most_rows, plan)
                           : level_search_cost(a, open, plan.parts, trees[b].most_rows,
                                               plan.launches);
        launch.work += tree.work;
        launch.path = std::max(launch.path, tree.path);
    }
    return launch;
}

std::vector<TreeLevel> bootstrap_roots(int32_t trees, int32_t rows) {
    const int64_t in_bag = static_cast<int64_t>(std::ceil(0.632 * std::max(rows, 1)));
    return std::vector<TreeLevel>(std::max(trees, 1), TreeLevel{1, 1, in_bag});
}

double longest_planned_search_seconds(const SearchShape& a, const std::vector<TreeLevel>& trees,
                                      int32_t multiprocessors, int64_t most_group_entries) {
    const LookPlan look = plan_look(a, trees, multiprocessors, most_group_entries);
    double longest = 0.0;
    for (size_t i = 0; i < look.slices.size(); ++i)
        for (int32_t ahead = 0; ahead < look.levels; ++ahead) {
            const cuda::TreeLaunchCost launch =
                planned_search_cost(a, trees, look.slices[i], ahead, look.plans[i][ahead]);
            longest = std::max(longest, cuda::modelled_launch_seconds(launch, 1, multiprocessors));
        }
    return longest;
}

}  // namespace dense_plan
}  // namespace rf
