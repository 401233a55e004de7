// The CSR wave search's model and launch plan (see the header).
#include "cuda/sparse/sparse_wave_plan.hpp"

#include <algorithm>
#include <cmath>

#include "gpu_limits.hpp"

namespace rf {
namespace cuda {
namespace sparse_waves {

// Sort memory of a group's ranks past the first: the exact route's block
// teams only (warp teams group on the binned route alone). A batch is
// sized with the ranks of the blocks it is sized for, for each of its
// trees; the plan holds the ranks' memory for a launch's slice of trees
// only (see plan_exact_block_parts).
int32_t group_sorts(int32_t team, int32_t parts, bool use_bins) {
    return team > kWarp && !use_bins ? parts - 1 : 0;
}

// Teams of a tree block whose team has `team` threads: a one-warp team
// shares its block with others, a wider team is the block.
int32_t teams_per_block(int32_t team, int32_t max_threads_per_block) {
    if (team != kWarp) return 1;
    int32_t teams = kWarpTeams;
    if (max_threads_per_block > 0) teams = std::min(teams, std::max(1, max_threads_per_block / kWarp));
    return teams;
}

// One tree's search memory for `teams` teams of `team` threads (all the
// teams of the tree's blocks of a launch). Exact: values and samples twice
// (the merge rounds), class weights per thread. Bins, per team: the class histogram
// with its threads' class weights and their prefix, or the regression
// histograms of the sample groups and their sum.
SearchMemory search_memory(int32_t n, int32_t nclass, bool regression, int32_t team,
                           int32_t teams, bool use_bins, int32_t n_bins) {
    const int64_t samples = n > 0 ? n : 1;
    const int64_t threads = static_cast<int64_t>(team) * teams;
    if (!use_bins) return {2 * samples, 2 * samples + threads * kGpuMaxClasses};
    const int64_t nb = n_bins > 0 ? n_bins : 1;
    if (regression) return {teams * (static_cast<int64_t>(team) + 1) * 2 * nb, 1};
    const int32_t nclass_capped = nclass < kGpuMaxClasses ? nclass : kGpuMaxClasses;
    return {1, teams * (nb + team + 1) * (nclass_capped > 0 ? nclass_capped : 1)};
}

// Blocks per tree of the team search beside groups of `size` blocks.
int32_t warp_group_team_parts(int32_t size) {
    return std::max(kSparseWaveParts, std::min(kSparseWarpGroupParts, 4 * size));
}

namespace {

// One tree's part of a wave's search launch, per in-bag row and candidate,
// in basic blocks as the stand-in's profiler counts them: the most of any
// wave of a tree, fitted as an upper bound of the counts of trees of 3,000
// and 12,600 in-bag rows, maxnode 255 and trees grown to nodes of a row or
// two. A deep wave holds many small nodes, and each candidate of each node
// pays fixed steps with its team's threads (a histogram cleared and
// scanned, a sort's and a scan's set-up), work that grows with the wave's
// nodes a row (at most half the rows, and half of maxnode) up to what
// nodes of a few rows cost. A binned search's steps per node weigh less as
// the rows grow; the exact route sorts each candidate's values, a cost
// that grows with the log of the rows. The path is the longest block's: a
// deep wave's, whose blocks each grow a run of small nodes; a one-warp
// team's exact wave of few nodes is searched by one block. The binned
// route's path rates are those of its block teams on kSparseGroupParts
// blocks a tree (its warp teams': see warp_team_binned_search_cost).
struct SearchRates {
    double work;
    double path;
};

// The most nodes a wave of the shape's trees holds: half their rows, and
// half their node slots.
double most_wave_nodes(const WaveSearchShape& shape) {
    return 0.5 * std::min(std::max(shape.rows, 2), std::max(shape.maxnode, 1));
}

SearchRates wave_search_rates(const WaveSearchShape& shape) {
    const double r = static_cast<double>(std::max(shape.rows, 2));
    const bool block_team = shape.team > kWarp;
    const double team = std::max(shape.team, kWarp);
    const double nodes_a_row = most_wave_nodes(shape) / r;
    if (!shape.use_bins) {
        // Each candidate of a node: the sort's and the scan's fixed steps.
        const double node_steps = team * std::min(90.0 * nodes_a_row, block_team ? 5.0 : 9.0);
        return {14.0 * std::log2(r) + node_steps, (block_team ? 0.13 : 0.42) * std::log2(r)};
    }
    const double node_steps = team * std::min(65.0 * nodes_a_row, shape.regression ? 7.5 : 3.0);
    if (shape.regression) return {47.0 + 2.2e4 / r + node_steps, 0.87};
    return {40.0 + 1.25e5 / r + node_steps, 0.25 + 700.0 / r};
}

// The share of the longest path of a tree of warp teams on the exact route
// (one block searching every candidate of a node of all the rows) that
// groups of `size` blocks leave, the team search launched `slices` times.
// A wave costs its largest node's path or its total's share, whichever is
// more. Each rank of a group searches its candidates of a node and
// summarises it (about one candidate's work): a short wave's nodes in one
// launch; a long wave's node costlier than a block's part (such as a node
// of most of the rows deep in a sparse tree) with as many ranks, its
// candidates dealt out among the launches too, before its block's warps
// search their run of the other nodes, one of up to a block's part of the
// rows. A long wave's total the teams of as many blocks share out.
double grouped_path_share(int32_t mtry, int32_t size, int32_t slices) {
    const int32_t candidates = std::max(mtry, 1);
    const int32_t ranks = std::max(size, 1);
    const auto rank_share = [&](int32_t launches) {
        const int32_t launch_slots = (candidates + launches - 1) / launches;
        return ((launch_slots + ranks - 1) / ranks + 1.0) / candidates;
    };
    const double blocks = warp_group_team_parts(ranks);
    const double short_wave = rank_share(1);
    const double largest_node = rank_share(std::max(slices, 1)) + 1.0 / blocks;
    const double long_wave = kSparseWaveParts / blocks;
    return std::min(1.0, std::max({short_wave, largest_node, long_wave}));
}

// One tree's search on the binned route's block teams in `parts` blocks,
// from its cost on kSparseGroupParts: a deep wave's nodes shared out by
// cost, a short wave's each to a group of blocks as many as its cost asks,
// so the path falls with the blocks, down to about one small node's fixed
// steps (a block's share is its part and one node at most). Each added
// block steps its threads through its nodes' candidate draws and reads
// the wave's nodes: work of about 12 basic blocks a thread and candidate.
TreeLaunchCost block_team_search_cost(const TreeLaunchCost& on_group_parts,
                                      const WaveSearchShape& shape, int32_t parts) {
    const double added = static_cast<double>(std::max(parts - kSparseGroupParts, 0));
    const double mtry = static_cast<double>(std::max(shape.mtry, 1));
    // A block's share of a deep wave's nodes, each candidate's histogram
    // cleared and scanned by the block.
    const double node_steps = 25.0 * most_wave_nodes(shape) / std::max(parts, 1) * mtry;
    return TreeLaunchCost{on_group_parts.work + 12.0 * added * shape.team * mtry,
                          on_group_parts.path * kSparseGroupParts / std::max(parts, 1) +
                              16.0 * mtry + node_steps};
}

// One tree's search on the binned route's warp teams in `parts` blocks of
// `teams` warps. A deep wave's nodes are shared out by cost among the
// tree's warps, so that part of the path falls with the warps; what one
// warp grows alone does not: a regression node below kWarpGroupRows (each
// thread a group of samples for every candidate), a class node below
// kBlockNodeRows, and one candidate of a big node (its rows over a warp's
// threads). Fitted as an upper bound of the profiler's counts, 3,000 to
// 120,000 in-bag rows, mtry 8 and 32, 4 to 64 blocks of one and of eight
// warps. Each block past the batch's reads the wave's nodes and summarises
// its share of the big ones.
TreeLaunchCost warp_team_binned_search_cost(double work_rate, const WaveSearchShape& shape,
                                            int32_t parts) {
    const double r = static_cast<double>(std::max(shape.rows, 2));
    const double mtry = static_cast<double>(std::max(shape.mtry, 1));
    const double warps = static_cast<double>(std::max(shape.teams, 1)) * std::max(parts, 1);
    const double deep_rate = shape.regression ? 0.2 + 1.0e4 / r : 0.12 + 3.0e3 / r;
    const double deep = deep_rate * r * mtry * (kWarpTeams * kSparseWaveParts) / warps;
    const double alone = (shape.regression ? 16500.0 : 2800.0) * mtry + 0.3 * r;
    const double added = static_cast<double>(std::max(parts - kSparseWaveParts, 0));
    return TreeLaunchCost{work_rate * r * mtry + added * (15.0 * r + 8000.0 * mtry),
                          deep + alone};
}

// One launch's part of one tree's search on the exact route's block teams
// in `parts` blocks a tree, the wave searched in `slices` launches (see
// WaveLaunch). The path rate of wave_search_rates is a deep wave's on
// kSparseGroupParts blocks, whose runs of nodes the launches share out: it
// falls with the blocks and the launches, down to about one small node's
// candidates. Each candidate of a big node is a block's sort and scan of
// the node's rows, about 12 m log2 m basic blocks over the team's threads:
// the launches share out a short wave's node's candidates, which a group
// of blocks searches in turn (the root's: mtry / (launches x parts) each),
// and a node of up to two blocks' parts of the rows is searched by one
// block alone. The work falls with the launches' candidates, but for a
// node or two more or less in each. Fitted as an upper bound of the
// profiler's counts, 3,000 to 48,000 in-bag rows, mtry 33 to 256, 8 to 32
// blocks, 1 to 64 launches.
TreeLaunchCost exact_block_team_search_cost(const SearchRates& rates,
                                            const WaveSearchShape& shape, int32_t parts,
                                            int32_t slices) {
    const double r = static_cast<double>(std::max(shape.rows, 2));
    const int32_t mtry = std::max(shape.mtry, 1);
    const int32_t blocks = std::max(parts, 1);
    const int32_t launches = std::max(slices, 1);
    const double team = std::max(shape.team, kWarp);
    const auto candidate = [&](double m) {
        return 12.0 * m * std::log2(std::max(m, 2.0)) / team + 1500.0;
    };
    const double cells = r * mtry;
    const double deep =
        rates.path * cells * kSparseGroupParts / (static_cast<double>(blocks) * launches) +
        1000.0 * mtry;
    const int32_t launch_slots = (mtry + launches - 1) / launches;
    const double root = candidate(r) * ((launch_slots + blocks - 1) / blocks);
    const double alone_candidate = candidate(std::min(r, 2.0 * r / blocks));
    const double alone = mtry * (alone_candidate + 1000.0);
    // Launches meet a wave's nodes by number, so one may hold a node or two
    // more.
    const double uneven = launches > 1 ? 2.0 * mtry * team * alone_candidate : 0.0;
    return TreeLaunchCost{rates.work * r * launch_slots + uneven, std::max({deep, root, alone})};
}

}  // namespace

// A launch's path is one tree's whatever its trees, and slicing by trees
// cannot shorten it. On the exact route of warp teams groups of `parts`
// blocks a tree shorten it (see grouped_path_share); on the binned route
// and the exact route's block teams, `parts` blocks a tree (see
// block_team_search_cost, warp_team_binned_search_cost and
// exact_block_team_search_cost). One launch's part where the wave is
// searched in `slices` launches: each an equal part of the work, the path
// falling too on the exact route's block teams, and on its warp teams a
// long wave's largest node's part of it.
TreeLaunchCost wave_search_cost(const WaveSearchShape& shape, int32_t parts, int32_t slices) {
    const int32_t team = shape.team;
    const SearchRates rates = wave_search_rates(shape);
    if (!shape.use_bins && team > kWarp)
        return exact_block_team_search_cost(rates, shape, parts, slices);
    const double cells = static_cast<double>(std::max(shape.rows, 1)) * std::max(shape.mtry, 1);
    const double path = rates.path * cells;
    TreeLaunchCost whole{};
    if (!shape.use_bins)
        whole = TreeLaunchCost{rates.work * cells,
                               path * grouped_path_share(shape.mtry, parts, slices)};
    else if (team > kWarp)
        whole = block_team_search_cost({rates.work * cells, path}, shape, parts);
    else
        whole = warp_team_binned_search_cost(rates.work, shape, parts);
    return TreeLaunchCost{whole.work / std::max(slices, 1), whole.path};
}

// Blocks per tree of the exact route's warp teams: the fewest groups whose
// path keeps to half the budget, else the fewest of the shortest path (a
// group wider than mtry leaves ranks without candidates).
int32_t block_search_parts(const WaveSearchShape& shape) {
    if (shape.use_bins || shape.team > kWarp) return 1;
    const double half_budget = 0.5 * kLaunchBudgetSeconds / kSecondsPerBasicBlock;
    int32_t best = 1;
    double shortest = wave_search_cost(shape, 1).path;
    for (int32_t parts = 2; parts <= kSparseGroupParts && shortest > half_budget; ++parts) {
        const double path = wave_search_cost(shape, parts).path;
        if (path < shortest) {
            shortest = path;
            best = parts;
        }
    }
    return best;
}

// Most blocks per tree of the binned route, and the step by which it
// takes more than the batch is sized for: the block teams' groups, or the
// warp teams' blocks of a few warps each.
int32_t most_binned_parts(int32_t team) {
    return team > kWarp ? kSparseMostBlockTeamParts : kSparseMostWarpTeamParts;
}

// Blocks per tree of the binned route: those the batch is sized for, else,
// where one tree's path on them would pass half the budget, the fewest
// more (in steps of as many) that keep it to that, at most
// most_binned_parts.
int32_t binned_parts(const WaveSearchShape& shape) {
    const double half_budget = 0.5 * kLaunchBudgetSeconds / kSecondsPerBasicBlock;
    const int32_t step = sparse_wave_parts(shape.team, true);
    int32_t parts = step;
    while (parts < most_binned_parts(shape.team) &&
           wave_search_cost(shape, parts).path > half_budget)
        parts += step;
    return parts;
}

// Blocks per tree of the exact route's block teams: kSparseGroupParts, a
// root's candidates shared out among as many, or twice as many again
// (up to kSparseMostExactBlockParts) while a node of two blocks' parts of
// the rows, which one block searches alone, would hold the path past half
// the budget however many launches share the wave.
int32_t exact_block_parts(const WaveSearchShape& shape) {
    const double half_budget = 0.5 * kLaunchBudgetSeconds / kSecondsPerBasicBlock;
    int32_t parts = kSparseGroupParts;
    while (parts < kSparseMostExactBlockParts &&
           wave_search_cost(shape, parts, kSparseMostSearchSlices).path > half_budget)
        parts *= 2;
    return parts;
}

// Where one tree's wave search alone models past the budget (a deep wave
// of many small nodes, each candidate of each paying its team's fixed
// steps, or a root of many rows and candidates), the wave's search is
// shared out among several launches (each meeting the whole wave): the
// fewest that keep each within the budget, at most kSparseMostSearchSlices.
int32_t wave_search_slices(const WaveSearchShape& shape, int32_t parts, int32_t multiprocessors) {
    int32_t slices = 1;
    while (slices < kSparseMostSearchSlices &&
           modelled_launch_seconds(wave_search_cost(shape, parts, slices), 1, multiprocessors) >
               kLaunchBudgetSeconds)
        ++slices;
    return slices;
}

}  // namespace sparse_waves

TreeLaunchCost sparse_wave_search_cost(const WaveSearchShape& shape, int32_t parts,
                                       int32_t slices) {
    return sparse_waves::wave_search_cost(shape, parts, slices);
}

int32_t sparse_wave_parts(int32_t team, bool use_bins) {
    return team > sparse_waves::kWarp && use_bins ? kSparseGroupParts : kSparseWaveParts;
}


}  // namespace cuda
}  // namespace rf
