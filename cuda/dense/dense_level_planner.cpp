// The dense grower's level plans (see the header). CPU counterpart: none;
// the CPU engine grows a tree in one pass (core/tree_builder.cpp).
#include "cuda/dense/dense_level_planner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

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
    // The power of two from the float's exponent: the planner prices
    // thousands of levels a look.
    int exponent = 0;
    const double fraction = std::frexp(std::max(rows, 2.0), &exponent);
    const int depth = fraction == 0.5 ? exponent - 1 : exponent;
    const double entries =
        depth < 63 ? static_cast<double>(uint64_t{1} << depth) : std::ldexp(1.0, depth);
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

// The work and longest path of the search of level `ahead` of a slice's
// trees taken by place on `parts` blocks a tree in one launch.
cuda::TreeLaunchCost by_place_cost(const SearchShape& a, const std::vector<TreeLevel>& trees,
                                   const LevelSlice& slice, int32_t ahead, int32_t parts) {
    cuda::TreeLaunchCost launch;
    for (int32_t b = slice.first; b < slice.first + slice.count; ++b) {
        const int64_t open = open_nodes_ahead(a, trees[b], ahead);
        if (open == 0) continue;
        const cuda::TreeLaunchCost tree = level_search_cost(a, open, parts, trees[b].most_rows);
        launch.work += tree.work;
        launch.path = std::max(launch.path, tree.path);
    }
    return launch;
}

bool within_budget(const cuda::TreeLaunchCost& launch, int32_t multiprocessors) {
    return cuda::modelled_launch_seconds(launch, 1, multiprocessors) <= cuda::kLaunchBudgetSeconds;
}

// Whether the level searches of trees [first, first + count) keep to the
// budget by place over the next `levels` levels; a tree alone always makes
// a slice (plan_level plans its levels).
bool slice_fits(const SearchShape& a, const std::vector<TreeLevel>& trees, int32_t first,
                int32_t count, int32_t levels, int32_t multiprocessors) {
    if (count <= 1) return true;
    const LevelSlice slice{first, count, slice_parts(a, count)};
    for (int32_t ahead = 0; ahead < levels; ++ahead)
        if (!within_budget(by_place_cost(a, trees, slice, ahead, slice.parts), multiprocessors))
            return false;
    return true;
}

// The fewest slices of even size, from `least_launches` slices' sizes on,
// whose next `levels` level searches keep to the budget by place, and the
// launches that found them; none where they would be more than
// `most_slices`. A size fewer launches give is not tried again.
std::vector<LevelSlice> slices_from(const SearchShape& a, const std::vector<TreeLevel>& trees,
                                    int32_t levels, int32_t multiprocessors,
                                    int32_t& least_launches, size_t most_slices) {
    std::vector<LevelSlice> slices;
    int32_t tried = 0;
    for (int32_t launches = std::max(least_launches, 1); launches <= a.trees; ++launches) {
        const int32_t per = (a.trees + launches - 1) / launches;
        if (per == tried) continue;
        tried = per;
        if (static_cast<size_t>((a.trees + per - 1) / per) > most_slices) return {};
        slices.clear();
        bool fits = true;
        for (int32_t first = 0; first < a.trees && fits; first += per) {
            const int32_t count = std::min(per, a.trees - first);
            fits = slice_fits(a, trees, first, count, levels, multiprocessors);
            slices.push_back(LevelSlice{first, count, slice_parts(a, count)});
        }
        if (fits) {
            least_launches = launches;
            break;
        }
    }
    return slices;
}

}  // namespace

// The fewest slices of even size whose next `levels` level searches keep
// to the budget by place; a tree alone is a slice, whose big nodes are
// grouped where that keeps to it (see plan_level).
std::vector<LevelSlice> plan_slices(const SearchShape& a, const std::vector<TreeLevel>& trees,
                                    int32_t levels, int32_t multiprocessors) {
    int32_t least_launches = 1;
    return slices_from(a, trees, levels, multiprocessors, least_launches,
                       static_cast<size_t>(std::max(a.trees, 1)));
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

// A level of a slice whose plans are priced: its shape, trees, the level
// `ahead` past the look, the card's multiprocessors and the most open nodes
// a tree of the slice may have there.
struct PricedLevel {
    const SearchShape& shape;
    const std::vector<TreeLevel>& trees;
    const LevelSlice& slice;
    int32_t ahead;
    int32_t multiprocessors;
    int64_t open;
};

// A plan of a level and its modelled seconds: its costliest launch's, and
// the level's, every launch of which the model bounds by the costliest.
struct PricedSearch {
    LevelSearch plan;
    double launch = HUGE_VAL;
    double level = HUGE_VAL;

    bool fits() const { return launch <= cuda::kLaunchBudgetSeconds; }
};

PricedSearch priced(const PricedLevel& c, const LevelSearch& plan) {
    PricedSearch search{plan};
    search.launch = cuda::modelled_launch_seconds(
        planned_search_cost(c.shape, c.trees, c.slice, c.ahead, plan), 1, c.multiprocessors);
    search.level = search.launch * std::max(plan.launches, 1) *
                   (plan.group > 0 ? std::max(plan.windows, 1) : 1);
    return search;
}

// Whether plan `x` is to be launched rather than `y`: one within the
// budget over one past it, of two within it the one whose level the model
// puts shorter, of two past it the one whose costliest launch is shorter.
bool better(const PricedSearch& x, const PricedSearch& y) {
    if (x.fits() != y.fits()) return x.fits();
    return x.fits() ? x.level < y.level : x.launch < y.launch;
}

// Launch counts from `least` to `most` at which a level's cost may change,
// where a tree's cost depends on the count only through ceil(share / count)
// for each of `shares` (a block's nodes, a group's candidates): the
// counts in between cost what the last one listed does.
class LaunchSteps {
public:
    LaunchSteps(std::vector<int64_t> shares, int32_t least, int32_t most)
        : shares_(std::move(shares)), at_(least), most_(most) {}

    bool done() const { return at_ > most_; }
    int32_t count() const { return at_; }

    void next() {
        int64_t step = int64_t{most_} + 1;
        for (const int64_t share : shares_) {
            const int64_t each = (share + at_ - 1) / at_;
            if (each > 1) step = std::min(step, (share + each - 2) / (each - 1));
        }
        at_ = static_cast<int32_t>(step);
    }

private:
    std::vector<int64_t> shares_;
    int32_t at_, most_;
};

// The fewest launches of a grouped plan, from 1 to `most`, sharing out its
// candidates that keep to the budget, else `most`.
int32_t fewest_grouped_launches(const PricedLevel& c, LevelSearch plan, int32_t most) {
    for (LaunchSteps steps({std::max(c.shape.mtry, 1)}, 1, most); !steps.done(); steps.next()) {
        plan.launches = steps.count();
        if (priced(c, plan).fits()) return plan.launches;
    }
    return most;
}

// Each node taken by a group of `group` blocks, in as few windows as the
// cuts' records and the slice's blocks allow, its candidates shared out
// among the fewest launches that keep to the budget; a window that the
// most launches leave over the budget is cut down to fewer nodes until one
// keeps to it (a window of one node that does not is past one block's
// sort, which the fit's check names). Unpriced where no node's group fits.
PricedSearch grouped_search(const PricedLevel& c, int32_t group) {
    LevelSearch plan;
    plan.group = group;
    if (!take_in_windows(c.shape, c.slice, c.open, plan)) return PricedSearch{};
    const int32_t most = std::min(kMostSearchLaunches, std::max(c.shape.mtry, 1));
    plan.launches = fewest_grouped_launches(c, plan, most);
    PricedSearch search = priced(c, plan);
    while (plan.node_slots > 1 && !search.fits()) {
        plan.node_slots = (plan.node_slots + 1) / 2;
        plan.windows = static_cast<int32_t>((c.open + plan.node_slots - 1) / plan.node_slots);
        plan.parts = plan.node_slots * plan.group;
        plan.launches = fewest_grouped_launches(c, plan, most);
        search = priced(c, plan);
    }
    return search;
}

// By place on `plan.parts` blocks a tree, launch k taking the k-th of each
// block's nodes (no more launches than a block has nodes): of the counts
// that keep to the budget, the one whose level the model puts shortest.
// Every launch's path holds the sort of a tree's biggest node, so counts
// past those whose paths alone reach the level of `best` are not priced.
PricedSearch by_place_in_launches(const PricedLevel& c, LevelSearch plan,
                                  const PricedSearch& best) {
    std::vector<int64_t> block_nodes;
    double least_path = 0.0;
    for (int32_t b = c.slice.first; b < c.slice.first + c.slice.count; ++b) {
        const int64_t open = open_nodes_ahead(c.shape, c.trees[b], c.ahead);
        if (open == 0) continue;
        block_nodes.push_back((open + plan.parts - 1) / plan.parts);
        const int32_t one_each = static_cast<int32_t>(
            std::min<int64_t>(block_nodes.back(), std::numeric_limits<int32_t>::max()));
        least_path = std::max(
            least_path,
            level_search_cost(c.shape, open, plan.parts, c.trees[b].most_rows, one_each).path);
    }
    const double least_launch = least_path * cuda::kSecondsPerBasicBlock;
    const int32_t most = static_cast<int32_t>(
        std::min<int64_t>(kMostSearchLaunches, (c.open + plan.parts - 1) / plan.parts));
    PricedSearch chosen;
    for (LaunchSteps steps(std::move(block_nodes), 2, most); !steps.done(); steps.next()) {
        const double bound = std::min(best.fits() ? best.level : HUGE_VAL,
                                      chosen.fits() ? chosen.level : HUGE_VAL);
        if (steps.count() * least_launch >= bound) break;
        plan.launches = steps.count();
        const PricedSearch search = priced(c, plan);
        if (better(search, chosen)) chosen = search;
    }
    return chosen;
}

// Level `ahead` of a slice's search, priced (see plan_level).
PricedSearch price_level(const SearchShape& a, const std::vector<TreeLevel>& trees,
                         const LevelSlice& slice, int32_t ahead, int32_t multiprocessors,
                         int64_t most_group_entries) {
    LevelSearch plan;
    int64_t open = 1;
    for (int32_t b = slice.first; b < slice.first + slice.count; ++b)
        open = std::max(open, open_nodes_ahead(a, trees[b], ahead));
    plan.parts = static_cast<int32_t>(std::min<int64_t>(open, slice.parts));
    const PricedLevel level{a, trees, slice, ahead, multiprocessors, open};
    // A level with no room for children in any tree's node table only
    // closes its nodes.
    bool room = ahead > 0;
    for (int32_t b = slice.first; b < slice.first + slice.count && !room; ++b)
        room = trees[b].open > 0 && trees[b].nodes + 2 <= a.maxnode;
    if (a.binned || !room) return priced(level, plan);
    const int32_t mtry = std::max(a.mtry, 1);
    const int64_t sort_entries = static_cast<int64_t>(slice.count) * std::max(a.rows, 1);
    const int64_t most_ranks = std::min<int64_t>(mtry, 1 + most_group_entries / sort_entries);
    if (a.fixed_group > 0 || a.fixed_search_launches > 0) {
        LevelSearch grouped;
        grouped.group = std::max(a.fixed_group, 1);
        grouped.launches = std::max(a.fixed_search_launches, 1);
        if (grouped.group <= most_ranks && take_in_windows(a, slice, open, grouped))
            return priced(level, grouped);
        plan.launches = static_cast<int32_t>(std::min<int64_t>(grouped.launches, open));
        return priced(level, plan);
    }
    PricedSearch best = priced(level, plan);
    if (best.fits()) return best;
    const int32_t most_group =
        static_cast<int32_t>(std::min<int64_t>(slice.parts / open, most_ranks));
    // A block a node, or as many as may share out each node's candidates.
    PricedSearch grouped = grouped_search(level, 1);
    if (most_group > 1) {
        const PricedSearch wider = grouped_search(level, most_group);
        if (better(wider, grouped)) grouped = wider;
    }
    if (better(grouped, best)) best = grouped;
    if (open > plan.parts) {
        const PricedSearch shared = by_place_in_launches(level, plan, best);
        if (better(shared, best)) best = shared;
    }
    return best;
}

}  // namespace

// Level `ahead` of a slice's search: by place on as many blocks a tree as
// it has nodes (the slice's at most), in one launch where that keeps to
// the budget, on the binned route or where no tree has room for children.
// Else, on the exact route, the plan of the shortest modelled level among
// those that keep to the budget: each node taken by a group of blocks (one
// block, or as many as the slice's share out within `most_group_entries`
// entries of the ranks' sort memory), its candidates shared out among the
// fewest launches that keep to the budget, in windows of the nodes the
// slice's blocks and the cuts' records hold, cut down where the model puts
// such a window over the budget; or, for more nodes than blocks, each
// block's nodes shared out among launches. Where none keeps to the budget,
// the plan of the shortest launch.
LevelSearch plan_level(const SearchShape& a, const std::vector<TreeLevel>& trees,
                       const LevelSlice& slice, int32_t ahead, int32_t multiprocessors,
                       int64_t most_group_entries) {
    return price_level(a, trees, slice, ahead, multiprocessors, most_group_entries).plan;
}

// A look plans the slices of trees whose level searches keep to the launch
// budget from the trees' open nodes; levels are launched a few at a time
// between looks where that takes no more slices than the next level alone.
// A look ends before a level past its first that is taken in windows
// (planned from a bound of its nodes, most of its windows would be empty)
// or that no plan keeps to the budget: the next look plans it from the
// nodes the trees have. The first level of a look always runs; past the
// budget it holds a node past one block's sort, which the fit's check of
// the roots names.
LookPlan plan_look(const SearchShape& a, const std::vector<TreeLevel>& trees,
                   int32_t multiprocessors, int64_t most_group_entries) {
    LookPlan look;
    int32_t least_launches = 1;
    look.slices = slices_from(a, trees, 1, multiprocessors, least_launches,
                              static_cast<size_t>(std::max(a.trees, 1)));
    for (int32_t more = kLevelsPerLook; more > 1; --more) {
        int32_t launches = least_launches;
        std::vector<LevelSlice> longer =
            slices_from(a, trees, more, multiprocessors, launches, look.slices.size());
        if (longer.size() == look.slices.size()) {
            look.slices.swap(longer);
            look.levels = more;
            break;
        }
    }
    look.plans.resize(look.slices.size());
    for (int32_t ahead = 0; ahead < look.levels; ++ahead) {
        bool kept = true;
        for (size_t i = 0; i < look.slices.size(); ++i) {
            const PricedSearch level = price_level(a, trees, look.slices[i], ahead,
                                                   multiprocessors, most_group_entries);
            kept = kept && (ahead == 0 || (level.fits() && level.plan.windows <= 1));
            look.plans[i].push_back(level.plan);
        }
        if (!kept) {
            look.levels = ahead;
            for (std::vector<LevelSearch>& plans : look.plans) plans.resize(ahead);
        }
    }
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

double planned_level_seconds(const SearchShape& a, const std::vector<TreeLevel>& trees,
                             const LevelSlice& slice, int32_t ahead, const LevelSearch& plan,
                             int32_t multiprocessors) {
    const double launch = cuda::modelled_launch_seconds(
        planned_search_cost(a, trees, slice, ahead, plan), 1, multiprocessors);
    return launch * std::max(plan.launches, 1) * (plan.group > 0 ? std::max(plan.windows, 1) : 1);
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
