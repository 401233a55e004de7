// The CSR tree kernels' wave launches: each tree of a batch keeps its own
// wave record, sample list and node table between launches, and the teams
// of its several blocks share its nodes out without touching another
// tree's. (Under the race check in CI.)
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cuda/common/launch_budget.hpp"
#include "cuda/common/sparse_csr_device.cuh"
#include "cuda/sparse/sparse_binning.cuh"
#include "cuda/sparse/sparse_trainer_kernels.cuh"
#include "cuda/sparse/sparse_tree_kernels.cuh"
#include "tests/cpp/fit_fixtures.hpp"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

class SparseTreeWavesTest : public DeviceTest {};

struct Route {
    bool regression;
    bool bins;
};
#if defined(KAV_STANDIN_RACECHECK)
// The race check runs these kernels a thousand times slower, and looks for
// races, not bits: a batch of two trees per search route, none grown alone.
// Every thread of a launch costs it a sanitizer fiber, so the batch runs on
// a device of 64-thread blocks (two warp teams a block) in two blocks per
// tree: several teams a block, several blocks a tree, in one look's waves.
const Route kRoutes[] = {{false, false}, {true, true}};
constexpr int32_t kTrees = 2;
constexpr bool kCompareAlone = false;
constexpr int32_t kBatchMaxnode = 11;
constexpr int32_t kBlockThreads = 64;
constexpr int32_t kBatchParts = 2;
#else
const Route kRoutes[] = {{false, false}, {false, true}, {true, false}, {true, true}};
constexpr int32_t kTrees = 3;
constexpr bool kCompareAlone = true;
constexpr int32_t kBatchMaxnode = 255;
constexpr int32_t kBlockThreads = rf::cuda::kSparseTreeMaxThreads;
constexpr int32_t kBatchParts = rf::cuda::kSparseWaveParts;
#endif

struct GrownTrees {
    std::vector<int32_t> status, bestvar, treemap, cls, counts;
    std::vector<float> split, pred;
};

// Trees [first, first + trees) of the inputs grown in one batch. With
// `launch`, the stand-in's controls while the batch grows (its outputs
// allocated), the device allocations it makes counted into `mallocs`, and
// its status (which must be success unless `may_fail`).
struct LaunchControls {
#if defined(KAV_STANDIN)
    kav_standin::Controls controls;
#endif
    int64_t mallocs = 0;
    bool may_fail = false;
    int32_t status = 0;
};

GrownTrees grow(rf::cuda::SparseGrowInputs in, int32_t first, int32_t trees, bool bins,
                const rf::cuda::GpuSparseBinnedData& binned, LaunchControls* launch = nullptr) {
    const size_t cells = static_cast<size_t>(trees) * in.maxnode;
    DeviceArray<int32_t> status(cells), bestvar(cells), cls(cells), treemap(2 * cells), counts(trees);
    DeviceArray<float> split(cells), pred(cells);
    in.nin += static_cast<size_t>(first) * in.n;
    in.win += static_cast<size_t>(first) * in.n;
    in.states += first;
    in.trees = trees;
    const rf::NodeArrays out{treemap.get(), status.get(), split.get(), bestvar.get(),
                             cls.get(),     nullptr,      counts.get(), in.maxnode,
                             0,             nullptr,      in.task == 1 ? pred.get() : nullptr};
#if defined(KAV_STANDIN)
    const kav_standin::Controls saved = kav_standin::controls();
    if (launch != nullptr) kav_standin::set_controls(launch->controls);
    const int64_t before = kav_standin::counters().mallocs;
#endif
    const int32_t grown =
        rf::cuda::launch_sparse_tree_parallel_v2(in, false, nullptr, bins, &binned, out, nullptr);
    if (launch == nullptr || !launch->may_fail) EXPECT_EQ(grown, 0);
    if (launch != nullptr) launch->status = grown;
#if defined(KAV_STANDIN)
    if (launch != nullptr) {
        launch->mallocs = kav_standin::counters().mallocs - before;
        kav_standin::set_controls(saved);
    }
#endif
    return GrownTrees{status.to_host(), bestvar.to_host(), treemap.to_host(), cls.to_host(),
                      counts.to_host(), split.to_host(),   pred.to_host()};
}

// A CSR fit's device inputs: n rows of p features (a third of the cells
// zero, or with mostly_zero seven in eight: fewer entries to bin), three
// classes and a target, each tree's in-bag counts and its generator.
struct WaveData {
    rf::cuda::DeviceCsrMatrix matrix;
    rf::cuda::GpuSparseBinnedData binned;
    DeviceArray<int32_t> labels, nin;
    DeviceArray<float> y, win;
    DeviceArray<curandStateXORWOW> states;

    // columns: the matrix's, p filled and the others empty (0: p).
    WaveData(int32_t n, int32_t p, int32_t trees, bool mostly_zero = false, int32_t columns = 0)
        : labels(n), nin(static_cast<size_t>(trees) * n), y(n),
          win(static_cast<size_t>(trees) * n), states(trees) {
        std::mt19937 g(21);
        fitfix::Table rows;
        rows.n = n;
        rows.m = p;
        rows.x.resize(static_cast<size_t>(n) * p);
        std::vector<float> targets(n);
        std::vector<int32_t> classes(n), counts(nin.size());
        std::vector<float> weights(counts.size());
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t f = 0; f < p; ++f) {
                const bool zero = mostly_zero ? g() % 8 != 0 : g() % 3 == 0;
                rows.x[static_cast<size_t>(i) * p + f] =
                    zero ? 0.0f : static_cast<float>(g() % 50);
            }
            classes[i] = static_cast<int32_t>(g() % 3);
            targets[i] = static_cast<float>(g() % 1000) * 0.01f;
        }
        for (size_t e = 0; e < counts.size(); ++e) {
            counts[e] = static_cast<int32_t>(g() % 3);
            weights[e] = static_cast<float>(counts[e]);
        }
        rf::SparseMatrixCSR host = fitfix::to_csr(rows, false);
        host.n_cols = std::max(p, columns);
        EXPECT_EQ(matrix.upload(host, nullptr), cudaSuccess);
        EXPECT_EQ(rf::cuda::build_sparse_bin_edges(host, 256, &binned, nullptr), cudaSuccess);
        EXPECT_EQ(rf::cuda::launch_bin_sparse_data(matrix.view(), &binned, nullptr), cudaSuccess);
        cudaMemcpy(labels.get(), classes.data(), n * sizeof(int32_t), cudaMemcpyHostToDevice);
        cudaMemcpy(y.get(), targets.data(), n * sizeof(float), cudaMemcpyHostToDevice);
        cudaMemcpy(nin.get(), counts.data(), counts.size() * sizeof(int32_t),
                   cudaMemcpyHostToDevice);
        cudaMemcpy(win.get(), weights.data(), weights.size() * sizeof(float),
                   cudaMemcpyHostToDevice);
        std::vector<int32_t> seeds(trees);
        for (int32_t t = 0; t < trees; ++t) seeds[t] = 7 + t;
        DeviceArray<int32_t> seeds_d(seeds);
        rf::cuda::launch(rf::cuda::gpu_init_rng_kernel, 1, trees, 0, nullptr, states.get(),
                         static_cast<const int32_t*>(seeds_d.get()), trees);
    }

    // Every row in each tree's bag once: a root of n distinct rows.
    void every_row_in_bag_once() {
        const std::vector<int32_t> ones(nin.size(), 1);
        const std::vector<float> unit(ones.size(), 1.0f);
        cudaMemcpy(nin.get(), ones.data(), ones.size() * sizeof(int32_t), cudaMemcpyHostToDevice);
        cudaMemcpy(win.get(), unit.data(), unit.size() * sizeof(float), cudaMemcpyHostToDevice);
    }

    rf::cuda::SparseGrowInputs inputs(bool regression, int32_t mtry, int32_t maxnode) const {
        rf::cuda::SparseGrowInputs in;
        in.matrix = matrix.view();
        in.labels = labels.get();
        in.targets = regression ? y.get() : nullptr;
        in.nin = nin.get();
        in.win = win.get();
        in.states = states.get();
        in.n = static_cast<int32_t>(labels.size());
        in.p = matrix.view().n_cols;
        in.nclass = regression ? 1 : 3;
        in.mtry = mtry;
        in.maxnode = maxnode;
        in.trees = static_cast<int32_t>(states.size());
        in.task = regression ? 1 : 0;
        return in;
    }
};

// Tree t of growth a and tree u of growth b (maxnode slots each) are the
// same, bit for bit, over their first `count` nodes.
void expect_same_tree(const GrownTrees& a, int32_t t, const GrownTrees& b, int32_t u,
                      int32_t maxnode, int32_t count, bool regression) {
    const size_t at = static_cast<size_t>(t) * maxnode;
    const size_t bt = static_cast<size_t>(u) * maxnode;
    for (int32_t k = 0; k < count; ++k) {
        ASSERT_EQ(a.status[at + k], b.status[bt + k]) << "node " << k;
        EXPECT_EQ(a.bestvar[at + k], b.bestvar[bt + k]) << "node " << k;
        EXPECT_EQ(a.split[at + k], b.split[bt + k]) << "node " << k;
        EXPECT_EQ(a.cls[at + k], b.cls[bt + k]) << "node " << k;
        EXPECT_EQ(a.treemap[2 * (at + k)], b.treemap[2 * (bt + k)]) << "node " << k;
        if (regression) EXPECT_EQ(a.pred[at + k], b.pred[bt + k]) << "node " << k;
    }
}

#if defined(KAV_STANDIN)
// A launch's modelled seconds on a device of one multiprocessor, from the
// stand-in's exact counts.
double modelled_on_one_sm(const kav_standin::LaunchProfile& p) {
    const rf::cuda::TreeLaunchCost launch{static_cast<double>(p.work),
                                          static_cast<double>(p.critical_path)};
    return rf::cuda::modelled_launch_seconds(launch, 1, 1);
}

// The batch's trees grown on a device of `controls` with the profiler
// counting, and the profiles of the search launches that ran.
struct ProfiledGrowth {
    GrownTrees trees;
    std::vector<kav_standin::LaunchProfile> searches;
};

ProfiledGrowth grow_profiled(kav_standin::Controls controls, const rf::cuda::SparseGrowInputs& in,
                             bool bins, const rf::cuda::GpuSparseBinnedData& binned) {
    const kav_standin::Controls saved = kav_standin::controls();
    controls.profile = true;
    controls.profile_timed = false;
    kav_standin::set_controls(controls);
    kav_standin::profile(true);
    ProfiledGrowth grown{grow(in, 0, in.trees, bins, binned), {}};
    for (const kav_standin::LaunchProfile& p : kav_standin::launch_profile())
        if (p.kernel.find("search_kernel") != std::string::npos && p.work > 0)
            grown.searches.push_back(p);
    kav_standin::profile(true);
    kav_standin::set_controls(saved);
    return grown;
}
#endif

// Each tree of a batch is the tree grown alone from its own state and
// samples: classes and regression, exact and binned search, with waves wide
// enough to spread over several blocks per tree.
TEST_F(SparseTreeWavesTest, EachTreeOfABatchGrowsAsItDoesAlone) {
#if defined(KAV_STANDIN_RACECHECK)
    kav_standin::Controls small_blocks = kav_standin::controls();
    small_blocks.max_threads_per_block = kBlockThreads;
    kav_standin::set_controls(small_blocks);
#endif
    // Warp teams (mtry 2) of all the tree's blocks.
    const int32_t tree_teams = kBlockThreads / 32 * kBatchParts;
    const WaveData data(400, 4, kTrees);
    for (const Route& route : kRoutes) {
        const bool regression = route.regression, bins = route.bins;
        SCOPED_TRACE(std::string(regression ? "regression" : "classes") +
                     (bins ? ", bins" : ", exact"));
        rf::cuda::SparseGrowInputs in = data.inputs(regression, 2, kBatchMaxnode);
        if (kBatchParts != rf::cuda::kSparseWaveParts) in.max_parts = kBatchParts;
        const GrownTrees batch = grow(in, 0, kTrees, bins, data.binned);
        for (int32_t t = 0; t < kTrees; ++t) {
            SCOPED_TRACE("tree " + std::to_string(t));
            EXPECT_GT(batch.counts[t], 2 * tree_teams)
                << "waves too narrow for several blocks per tree";
            if (!kCompareAlone) continue;
            const GrownTrees alone = grow(in, t, 1, bins, data.binned);
            ASSERT_EQ(batch.counts[t], alone.counts[0]);
            expect_same_tree(batch, t, alone, 0, in.maxnode, alone.counts[0], regression);
        }
    }
}

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// Nodes too big for one warp are grown by whole blocks (all of a block's
// threads for classes, its warps taking the candidates for regression);
// on a device whose blocks hold one warp, every node is grown as by one
// warp. Near the root, where a wave has fewer big nodes than a tree has
// blocks, the blocks share out a node's candidates (3: fewer than the
// blocks; 12: several a block, and more than a block's warps). The trees
// are the same bits either way. The root of 30,000 rows holds about 19,000
// distinct in-bag rows: a sample group for each thread of a warp in
// regression.
TEST_F(SparseTreeWavesTest, BigNodesGrowByBlocksAsByOneWarp) {
    const int32_t trees = 2;
    const WaveData data(30000, 4, trees);
    for (const bool regression : {false, true}) {
        for (const int32_t mtry : {3, 12}) {
            SCOPED_TRACE(std::string(regression ? "regression" : "classes") + ", mtry " +
                         std::to_string(mtry));
            const rf::cuda::SparseGrowInputs in = data.inputs(regression, mtry, 63);
            const GrownTrees by_blocks = grow(in, 0, trees, true, data.binned);
            kav_standin::Controls one_warp = kav_standin::controls();
            one_warp.max_threads_per_block = 32;
            kav_standin::set_controls(one_warp);
            const GrownTrees by_warps = grow(in, 0, trees, true, data.binned);
            kav_standin::set_controls(with_device());
            for (int32_t t = 0; t < trees; ++t) {
                SCOPED_TRACE("tree " + std::to_string(t));
                ASSERT_EQ(by_blocks.counts[t], by_warps.counts[t]);
                EXPECT_EQ(by_blocks.counts[t], in.maxnode);
                expect_same_tree(by_blocks, t, by_warps, t, in.maxnode, in.maxnode, regression);
            }
        }
    }
}
#endif

// With mtry above a warp's threads every node is grown by a whole block.
// Near the root, where a wave has fewer nodes than its tree has blocks, a
// group of blocks shares out each node's candidates (each sorting in memory
// of its own on the exact route, each staging its samples' bins in its own
// histogram memory on the binned regression route) and the numbering
// launch takes the best of their cuts: the trees are the bits of every
// node grown by one block. Under the race check: classes on both routes
// and binned regression, whose group ranks stage bins side by side, each
// wave searched in two launches.
TEST_F(SparseTreeWavesTest, BlockTeamsShareANodesCandidatesAsOneBlockSearchesThem) {
    const WaveData data(kCompareAlone ? 900 : 160, 50, 1, !kCompareAlone);
    const std::vector<Route> routes =
        kCompareAlone ? std::vector<Route>(std::begin(kRoutes), std::end(kRoutes))
                      : std::vector<Route>{{false, false}, {false, true}, {true, true}};
    for (const Route& route : routes) {
        const bool regression = route.regression, bins = route.bins;
        SCOPED_TRACE(std::string(regression ? "regression" : "classes") +
                     (bins ? ", bins" : ", exact"));
        rf::cuda::SparseGrowInputs in = data.inputs(regression, 40, kCompareAlone ? 31 : 7);
        // Under the race check the binned route's group spans the exact
        // route's blocks, not its own 32: still more blocks than the first
        // waves have nodes; each wave's search in two launches, whose
        // groups keep their ranks' records over both.
        if (!kCompareAlone) {
            in.max_parts = rf::cuda::kSparseWaveParts;
            in.search_slices = 2;
        }
        const GrownTrees grouped = grow(in, 0, 1, bins, data.binned);
        EXPECT_EQ(grouped.counts[0], in.maxnode);
        if (!kCompareAlone) continue;
        in.max_parts = 1;
        const GrownTrees alone = grow(in, 0, 1, bins, data.binned);
        ASSERT_EQ(grouped.counts[0], alone.counts[0]);
        expect_same_tree(grouped, 0, alone, 0, in.maxnode, alone.counts[0], regression);
        if (bins) continue;
        // The exact route's widest groups: more ranks than candidates.
        in.max_parts = 0;
        in.block_parts = rf::cuda::kSparseMostExactBlockParts;
        const GrownTrees widest = grow(in, 0, 1, bins, data.binned);
        ASSERT_EQ(widest.counts[0], alone.counts[0]);
        expect_same_tree(widest, 0, alone, 0, in.maxnode, alone.counts[0], regression);
    }
}

// On the exact route of warp teams, groups of blocks share out the
// candidates of each node of a short wave, each rank sorting in memory of
// its own for each tree of the launch, and the teams of as many more blocks
// a long wave's nodes: the trees are those of one block (groups of 3 over
// 7 candidates, and of 8, one rank without any). Under the race check
// groups of two in a small batch of 64-thread blocks, for races, not bits.
TEST_F(SparseTreeWavesTest, GroupsOfBlocksShareAShortWavesCandidates) {
#if defined(KAV_STANDIN_RACECHECK)
    kav_standin::Controls small_blocks = kav_standin::controls();
    small_blocks.max_threads_per_block = kBlockThreads;
    kav_standin::set_controls(small_blocks);
    const WaveData data(160, 6, kTrees);
    const int32_t maxnode = 15;
    const std::vector<int32_t> group_sizes = {kBatchParts};
#else
    const WaveData data(900, 6, kTrees);
    const int32_t maxnode = 255;
    const std::vector<int32_t> group_sizes = {3, 8};
#endif
    for (const bool regression : {false, true}) {
        for (const int32_t size : group_sizes) {
            SCOPED_TRACE(std::string(regression ? "regression" : "classes") + ", groups of " +
                         std::to_string(size));
            rf::cuda::SparseGrowInputs in = data.inputs(regression, 7, maxnode);
            in.block_parts = size;
            // Under the race check the team launches keep the batch's blocks.
            if (!kCompareAlone) in.max_parts = kBatchParts;
            const GrownTrees grouped = grow(in, 0, kTrees, false, data.binned);
            for (int32_t t = 0; t < kTrees; ++t) EXPECT_EQ(grouped.counts[t], maxnode);
            if (!kCompareAlone) continue;
            in.max_parts = 1;
            const GrownTrees alone = grow(in, 0, kTrees, false, data.binned);
            for (int32_t t = 0; t < kTrees; ++t) {
                SCOPED_TRACE("tree " + std::to_string(t));
                ASSERT_EQ(grouped.counts[t], alone.counts[t]);
                expect_same_tree(grouped, t, alone, t, maxnode, maxnode, regression);
            }
        }
    }
}

#if defined(KAV_STANDIN)
// A cut on a mostly-zero column peels off only the rows that hold a
// value, so a node of most of the rows lives on into the long waves that
// the teams of a tree's blocks search. On the exact route of warp teams
// such a node, costlier than a block's part of its wave, is searched by
// whole blocks (all the block's threads sorting, its first warp scanning
// the cuts), a group of them as far as they have sort memory of their own
// sharing out its candidates, and the wave's launches dealing them out
// too: the trees are those of one block. One-warp blocks, four a tree, in
// groups of three (a wave of four nodes is long); eight-warp blocks alone,
// with two launches a wave (eight nodes). Under the race check one-warp
// blocks in groups of two, two launches a wave, for races, not bits.
TEST_F(SparseTreeWavesTest, ADominantNodeOfALongWaveIsSearchedAsByOneBlock) {
    struct Case {
        int32_t threads;
        int32_t groups;
        int32_t slices;
    };
#if defined(KAV_STANDIN_RACECHECK)
    WaveData data(2600, 8, 1, true);
    const std::vector<bool> tasks = {false};
    const std::vector<Case> cases = {{32, 2, 2}};
    const int32_t mtry = 3;
#else
    WaveData data(6000, 40, 1, true);
    const std::vector<bool> tasks = {false, true};
    const std::vector<Case> cases = {{32, 3, 1}, {32, 3, 3}, {256, 1, 2}};
    const int32_t mtry = 7;
#endif
    data.every_row_in_bag_once();
    for (const bool regression : tasks) {
        rf::cuda::SparseGrowInputs in = data.inputs(regression, mtry, kCompareAlone ? 63 : 7);
        GrownTrees alone;
        if (kCompareAlone) {
            in.max_parts = 1;
            alone = grow(in, 0, 1, false, data.binned);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(regression ? "regression" : "classes") + ", " +
                         std::to_string(c.threads) + " threads a block, groups of " +
                         std::to_string(c.groups) + ", " + std::to_string(c.slices) +
                         " launches a wave");
            kav_standin::Controls device = with_device();
            device.max_threads_per_block = c.threads;
            kav_standin::set_controls(device);
            in.max_parts = rf::cuda::kSparseWaveParts;
            in.block_parts = c.groups;
            in.search_slices = c.slices;
            const GrownTrees grown = grow(in, 0, 1, false, data.binned);
            kav_standin::set_controls(with_device());
            EXPECT_EQ(grown.counts[0], in.maxnode);
            if (!kCompareAlone) continue;
            ASSERT_EQ(grown.counts[0], alone.counts[0]);
            expect_same_tree(grown, 0, alone, 0, in.maxnode, alone.counts[0], regression);
        }
    }
}
#endif

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// The exact route's block teams: a failed allocation of the group's memory
// (its ranks' sort memory for a launch's slice of trees, the search memory
// and records of its blocks) narrows the group and keeps the trees; one of
// the batch's own memory, allocated before it, ends the growth with its
// error.
TEST_F(SparseTreeWavesTest, AFailedAllocationNarrowsTheGroup) {
    const WaveData data(900, 50, 1);
    const rf::cuda::SparseGrowInputs in = data.inputs(false, 40, 31);
    LaunchControls counted{with_device()};
    const GrownTrees ample = grow(in, 0, 1, false, data.binned, &counted);
    ASSERT_GT(counted.mallocs, 0);
    int64_t narrowed = 0;
    for (int64_t k = 1; k <= counted.mallocs; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        LaunchControls failing{with_device()};
        failing.controls.fail_malloc_at = k;
        failing.may_fail = true;
        const GrownTrees grown = grow(in, 0, 1, false, data.binned, &failing);
        if (failing.status != 0) {
            EXPECT_EQ(narrowed, 0) << "the group's memory failed the growth";
            EXPECT_EQ(grown.counts[0], 0);
            continue;
        }
        ++narrowed;
        ASSERT_EQ(grown.counts[0], ample.counts[0]);
        expect_same_tree(grown, 0, ample, 0, in.maxnode, ample.counts[0], false);
    }
    EXPECT_GE(narrowed, 2) << "the ranks' values and samples";
}
#endif

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// The root of a tree of block teams is searched by all the tree's blocks,
// not by one while the others wait: the root search's longest block runs
// a fraction of one block's search of every candidate (basic blocks
// counted by the stand-in's profiler, the same on any machine).
TEST_F(SparseTreeWavesTest, RootOfBlockTeamsIsSearchedByAllTheTreesBlocks) {
    const WaveData data(900, 50, 1);
    const auto root_search_path = [&](const rf::cuda::SparseGrowInputs& in, bool bins) {
        kav_standin::Controls c = kav_standin::controls();
        c.profile = true;
        c.profile_timed = false;
        kav_standin::set_controls(c);
        kav_standin::profile(true);
        grow(in, 0, 1, bins, data.binned);
        int64_t path = -1;
        for (const kav_standin::LaunchProfile& p : kav_standin::launch_profile())
            if (path < 0 && p.kernel.find("gpu_sparse_tree_wave_search_kernel") != std::string::npos)
                path = p.critical_path;
        kav_standin::profile(true);
        kav_standin::set_controls(with_device());
        return path;
    };
    for (const bool bins : {true, false}) {
        SCOPED_TRACE(bins ? "bins" : "exact");
        rf::cuda::SparseGrowInputs in = data.inputs(false, 40, 31);
        const int64_t grouped = root_search_path(in, bins);
        in.max_parts = 1;
        const int64_t alone = root_search_path(in, bins);
        ASSERT_GT(grouped, 0);
        EXPECT_LT(grouped * (bins ? 8 : 2), alone) << grouped << " against " << alone;
    }
}
#endif

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// A display GPU's watchdog ends a long launch, so a batch's wave search is
// launched in slices of trees, each modelled within 100 ms as the profiler
// models a device of the stand-in's multiprocessors: (work / (64 x SMs) +
// critical path) x 5 ns. On one multiprocessor the root search of 14 trees
// of 2,000 in-bag rows and mtry 1,000 passes that in one launch; sliced,
// every search keeps to it and the trees are the bits of the one launch.
// Each side of a cut holds 700 rows or more, and a node below twice that
// is not searched: the children are not.
TEST_F(SparseTreeWavesTest, WaveSearchLaunchesKeepToTheBudgetOfTheDevice) {
    const int32_t trees = 14;
    const int32_t n = 2000;
    WaveData data(n, 2000, trees);
    data.every_row_in_bag_once();
    rf::cuda::SparseGrowInputs in = data.inputs(false, 1000, 3);
    in.min_node_size = 700;
    const auto grow_on = [&](int multiprocessors) {
        kav_standin::Controls c = with_device();
        c.multiprocessors = multiprocessors;
        return grow_profiled(c, in, true, data.binned);
    };
    const ProfiledGrowth whole = grow_on(1000);
    ASSERT_FALSE(whole.searches.empty());
    EXPECT_EQ(whole.searches[0].blocks, trees * rf::cuda::kSparseGroupParts)
        << "a device of many multiprocessors takes the batch in one launch";
    EXPECT_GT(modelled_on_one_sm(whole.searches[0]), 0.1)
        << "the batch's root search fits the budget of one multiprocessor unsliced";
    const ProfiledGrowth sliced = grow_on(1);
    int64_t root_blocks = 0;
    for (const kav_standin::LaunchProfile& p : sliced.searches) {
        EXPECT_LE(modelled_on_one_sm(p), 0.1) << p.work << " work, path " << p.critical_path;
        EXPECT_LT(p.blocks, trees * rf::cuda::kSparseGroupParts);
        if (p.work > whole.searches[0].work / trees) root_blocks += p.blocks;
    }
    EXPECT_EQ(root_blocks, trees * rf::cuda::kSparseGroupParts)
        << "every tree's root searched once";
    for (int32_t t = 0; t < trees; ++t) {
        SCOPED_TRACE("tree " + std::to_string(t));
        ASSERT_EQ(sliced.trees.counts[t], whole.trees.counts[t]);
        EXPECT_EQ(sliced.trees.counts[t], 3);
        expect_same_tree(sliced.trees, t, whole.trees, t, in.maxnode, in.maxnode, false);
    }
}
#endif

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// Near the root every route's block teams share out a node's candidates
// among their tree's blocks: the search of each of the first two waves
// runs at most a quarter of one block's search of the root (basic blocks
// counted by the stand-in's profiler). A root of 4,000 rows and its
// children hold fewer rows than a sample group for each of a block's
// threads, so the binned regression search stages their bins; a group of
// four blocks stays above a quarter, each block summarising the node too.
// maxnode 3: the root and its children are searched.
TEST_F(SparseTreeWavesTest, FirstWavesOfBlockTeamsAreSearchedByGroups) {
    kav_standin::Controls small_blocks = with_device();
    small_blocks.max_threads_per_block = 64;
    kav_standin::set_controls(small_blocks);
    const WaveData data(4000, 20, 1);
    // The longest block path of each wave's search launches (the exact
    // route's block search and team search both), waves 0 and 1.
    const auto wave_paths = [&](const rf::cuda::SparseGrowInputs& in, bool bins) {
        kav_standin::Controls c = kav_standin::controls();
        c.profile = true;
        c.profile_timed = false;
        kav_standin::set_controls(c);
        kav_standin::profile(true);
        grow(in, 0, 1, bins, data.binned);
        std::map<std::string, int32_t> waves;
        std::vector<int64_t> paths(2, 0);
        for (const kav_standin::LaunchProfile& p : kav_standin::launch_profile()) {
            if (p.kernel.find("wave_search_kernel") == std::string::npos &&
                p.kernel.find("wave_block_search_kernel") == std::string::npos)
                continue;
            const int32_t wave = waves[p.kernel]++;
            if (wave < 2) paths[wave] += p.critical_path;
        }
        kav_standin::profile(true);
        c.profile = false;
        kav_standin::set_controls(c);
        return paths;
    };
    for (const Route& route : kRoutes) {
        const bool regression = route.regression, bins = route.bins;
        SCOPED_TRACE(std::string(regression ? "regression" : "classes") +
                     (bins ? ", bins" : ", exact"));
        rf::cuda::SparseGrowInputs in = data.inputs(regression, 100, 3);
        const std::vector<int64_t> grouped = wave_paths(in, bins);
        in.max_parts = 1;
        const int64_t root_alone = wave_paths(in, bins)[0];
        ASSERT_GT(root_alone, 0);
        for (int32_t wave = 0; wave < 2; ++wave)
            EXPECT_LE(grouped[wave] * 4, root_alone)
                << "wave " << wave << ": " << grouped[wave] << " against " << root_alone;
    }
}
#endif

#if defined(KAV_STANDIN_RACECHECK)
// Under the race check: a root's candidates shared out among the tree's
// blocks, each block's best written apart and combined by the numbering
// launch (classes, binned). The root is big from 2048 distinct in-bag rows
// (about two thirds of the rows); blocks of two warps keep the fibers few.
TEST_F(SparseTreeWavesTest, BlocksShareABigNodesCandidates) {
    kav_standin::Controls small_blocks = kav_standin::controls();
    small_blocks.max_threads_per_block = 64;
    kav_standin::set_controls(small_blocks);
    const WaveData data(3400, 4, 1, true);
    const GrownTrees grown = grow(data.inputs(false, 12, 7), 0, 1, true, data.binned);
    EXPECT_GT(grown.counts[0], 1);
}
#endif

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// On the exact route of warp teams one tree's path does not shrink with
// the trees of a launch: where it alone would pass the budget, groups of
// the tree's blocks share out the candidates of each node of a short wave
// (and the teams of as many blocks a long wave's nodes), so every search
// launch keeps to the budget, and the trees are those of one block. A
// device of one multiprocessor and one-warp blocks scales the root of a
// 1M-row fit down to 72,000 rows: each side of a cut holds a third of them
// or more, so the children are not searched. Two trees of classes take a
// launch each, each with its group's sort memory.
TEST_F(SparseTreeWavesTest, OneTreesLongPathIsSharedOutAmongItsBlocks) {
    const int32_t n = 72000;
    const int32_t most_trees = 2;
    WaveData data(n, 40, most_trees);
    data.every_row_in_bag_once();
    kav_standin::Controls c = with_device();
    c.multiprocessors = 1;
    c.max_threads_per_block = 32;
    // The longest modelled search launch of a growth, and its trees.
    const auto grow_searches = [&](const rf::cuda::SparseGrowInputs& in, double* longest) {
        const ProfiledGrowth grown = grow_profiled(c, in, false, data.binned);
        *longest = 0.0;
        for (const kav_standin::LaunchProfile& p : grown.searches)
            *longest = std::max(*longest, modelled_on_one_sm(p));
        return grown.trees;
    };
    for (const bool regression : {false, true}) {
        SCOPED_TRACE(regression ? "regression" : "classes");
        rf::cuda::SparseGrowInputs in = data.inputs(regression, 31, 3);
        in.min_node_size = n / 3;
        in.trees = regression ? 1 : most_trees;
        double grouped = 0.0, alone = 0.0;
        const GrownTrees by_groups = grow_searches(in, &grouped);
        in.max_parts = 1;
        const GrownTrees by_one = grow_searches(in, &alone);
        EXPECT_LE(grouped, rf::cuda::kLaunchBudgetSeconds);
        EXPECT_GT(alone, rf::cuda::kLaunchBudgetSeconds) << "one block keeps to the budget";
        for (int32_t t = 0; t < in.trees; ++t) {
            SCOPED_TRACE("tree " + std::to_string(t));
            ASSERT_EQ(by_groups.counts[t], 3);
            expect_same_tree(by_groups, t, by_one, t, in.maxnode, 3, regression);
        }
    }
}
#endif


#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// On the binned route's block teams one tree's path does not shrink with
// the trees of a launch either: where it alone would pass the budget on the
// 32 blocks a batch is sized for, a tree takes more blocks, which share out
// a short wave's candidates (and a deep wave's nodes), each with search
// memory of its own for a slice's trees; where that memory is not free or
// an allocation of it fails, fewer blocks. The trees are those of 32
// blocks either way. 30,000 in-bag rows and mtry 500 model a path past
// half the budget on 32 blocks; of 8,000 columns 80 hold values, so the
// search runs quickly where the model, which counts every candidate alike,
// does not.
// On a device of one multiprocessor and two-warp blocks a launch takes one
// tree.
TEST_F(SparseTreeWavesTest, BinnedBlockTeamsTakeMoreBlocksWhereOneTreesPathPassesTheBudget) {
    const int32_t trees = 2;
    const WaveData data(45000, 80, trees, true, 8000);
    kav_standin::Controls device = with_device();
    device.multiprocessors = 1;
    device.max_threads_per_block = 64;
    // A growth on a device of `controls`: its trees, its allocations and,
    // profiled, the blocks per tree of its search launches.
    struct Growth {
        GrownTrees trees;
        int64_t blocks = 0;
        int64_t mallocs = 0;
    };
    const auto grow_on = [&](const kav_standin::Controls& controls,
                             const rf::cuda::SparseGrowInputs& in, bool profiled = true) {
        LaunchControls launch{controls};
        launch.controls.profile = profiled;
        launch.controls.profile_timed = false;
        kav_standin::profile(true);
        Growth g{grow(in, 0, trees, true, data.binned, &launch)};
        g.mallocs = launch.mallocs;
        for (const kav_standin::LaunchProfile& p : kav_standin::launch_profile())
            if (g.blocks == 0 && p.kernel.find("search_kernel") != std::string::npos)
                g.blocks = p.blocks;
        kav_standin::profile(true);
        return g;
    };
    rf::cuda::SparseGrowInputs in = data.inputs(true, 500, 3);
    in.max_parts = rf::cuda::kSparseGroupParts;
    const Growth sized = grow_on(device, in);
    ASSERT_EQ(sized.blocks, rf::cuda::kSparseGroupParts);
    in.max_parts = 0;
    std::vector<std::pair<std::string, Growth>> grown = {{"more blocks", grow_on(device, in)}};
    EXPECT_GT(grown[0].second.blocks, rf::cuda::kSparseGroupParts);
    // Free memory that holds the batch, with a few MB to spare, but not
    // twice the wider blocks' search memory (8 MB a tree at 64 blocks).
    size_t free_bytes = 0, total_bytes = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    rf::cuda::SparseBinsView bins;
    bins.use_bins = true;
    bins.n_bins = data.binned.n_bins;
    const uint64_t batch = trees * rf::cuda::sparse_tree_scratch_bytes_per_tree(
                                       in.n, in.maxnode, in.nclass, in.task, true,
                                       device.max_threads_per_block, bins);
    kav_standin::Controls little = device;
    little.free_mb = ((total_bytes - free_bytes + batch) >> 20) + 4;
    grown.push_back({"little free memory", grow_on(little, in)});
    EXPECT_EQ(grown.back().second.blocks, rf::cuda::kSparseGroupParts);
    // The wider blocks' first allocation and their last (search memory,
    // records of their cuts) failing.
    const int64_t mallocs = grown[0].second.mallocs;
    for (const int64_t k : {mallocs - 2, mallocs}) {
        kav_standin::Controls failing = device;
        failing.fail_malloc_at = k;
        grown.push_back(
            {"allocation " + std::to_string(k) + " failing", grow_on(failing, in, false)});
    }
    for (const auto& [name, growth] : grown) {
        SCOPED_TRACE(name);
        for (int32_t t = 0; t < trees; ++t) {
            SCOPED_TRACE("tree " + std::to_string(t));
            ASSERT_EQ(growth.trees.counts[t], sized.trees.counts[t]);
            EXPECT_EQ(sized.trees.counts[t], in.maxnode);
            expect_same_tree(growth.trees, t, sized.trees, t, in.maxnode, in.maxnode, true);
        }
    }
}
#endif

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
constexpr int32_t kWarpThreads = 32;

// The binned route's warp teams (mtry up to a warp) share a deep wave's
// nodes out among all the warps of a tree's blocks, so one tree's path
// falls with its blocks: where it would pass half the budget on the four
// the batch is sized for, a tree takes more. On a device of one-warp
// blocks, 150,000 in-bag rows and mtry 32 model such a path; the trees are
// those of four blocks. maxnode 31 keeps the growth to five waves.
TEST_F(SparseTreeWavesTest, BinnedWarpTeamsTakeMoreBlocksWhereOneTreesPathPassesTheBudget) {
    WaveData data(150000, 64, 1);
    data.every_row_in_bag_once();
    kav_standin::Controls device = with_device();
    device.multiprocessors = 1;
    device.max_threads_per_block = kWarpThreads;
    rf::cuda::SparseGrowInputs in = data.inputs(true, kWarpThreads, 31);
    const ProfiledGrowth wide = grow_profiled(device, in, true, data.binned);
    in.max_parts = rf::cuda::kSparseWaveParts;
    const ProfiledGrowth sized = grow_profiled(device, in, true, data.binned);
    ASSERT_FALSE(wide.searches.empty());
    EXPECT_EQ(sized.searches[0].blocks, rf::cuda::kSparseWaveParts);
    EXPECT_GT(wide.searches[0].blocks, rf::cuda::kSparseWaveParts);
    ASSERT_EQ(wide.trees.counts[0], in.maxnode);
    expect_same_tree(wide.trees, 0, sized.trees, 0, in.maxnode, in.maxnode, true);
}

// The model that sizes the wave search launches bounds what the profiler
// counts in every search launch of trees grown to nodes of a row or two,
// whose deep waves' many nodes each pay their team's fixed steps for every
// candidate (a histogram cleared and scanned, a sort's set-up): binned warp
// teams of classes and regression on blocks of eight warps and of one, on
// the four blocks a tree the batch is sized for and on sixteen (whose trees
// are those of four); binned and exact block teams (mtry 40); exact warp
// teams.
TEST_F(SparseTreeWavesTest, SearchesOfTreesGrownToSmallNodesKeepToTheBudgetOfTheDevice) {
    const int32_t n = 3000;
    WaveData data(n, 64, 1);
    data.every_row_in_bag_once();
    struct Case {
        bool bins;
        bool regression;
        int32_t mtry;
        int32_t threads;
        int32_t parts;  // forced on the binned route (0: as planned)
        int32_t slices = 1;  // launches a wave
    };
    std::vector<Case> cases;
    for (const bool regression : {false, true})
        for (const int32_t threads : {rf::cuda::kSparseTreeMaxThreads, kWarpThreads})
            for (const int32_t parts : {rf::cuda::kSparseWaveParts, 16})
                cases.push_back({true, regression, kWarpThreads, threads, parts});
    cases.push_back({true, true, 40, rf::cuda::kSparseTreeMaxThreads, 0});
    cases.push_back({false, true, 40, rf::cuda::kSparseTreeMaxThreads, 0});
    cases.push_back({false, false, 40, rf::cuda::kSparseTreeMaxThreads, 0, 4});
    cases.push_back({false, false, 8, rf::cuda::kSparseTreeMaxThreads, 0});
    std::map<std::string, GrownTrees> by_warp_parts;
    for (const Case& c : cases) {
        const std::string route = std::string(c.regression ? "regression" : "classes") +
                                  (c.bins ? ", bins" : ", exact") + ", mtry " +
                                  std::to_string(c.mtry) + ", " + std::to_string(c.threads) +
                                  " threads a block";
        SCOPED_TRACE(route + ", " + std::to_string(c.parts) + " blocks, " +
                     std::to_string(c.slices) + " launches a wave");
        kav_standin::Controls device = with_device();
        device.max_threads_per_block = c.threads;
        rf::cuda::SparseGrowInputs in = data.inputs(c.regression, c.mtry, 2 * n + 1);
        in.block_parts = c.parts;
        in.search_slices = c.slices;
        const ProfiledGrowth g = grow_profiled(device, in, c.bins, data.binned);
        ASSERT_FALSE(g.searches.empty());
        const int32_t team = rf::cuda::sparse_tree_block_size(c.mtry, c.threads, 0);
        // The exact route's warp teams are modelled on their groups, the
        // others on the team search's blocks.
        int32_t parts = 1;
        if (c.bins || team > kWarpThreads)
            for (const kav_standin::LaunchProfile& p : g.searches)
                if (p.kernel.find("wave_search_kernel") != std::string::npos)
                    parts = static_cast<int32_t>(p.blocks);
        if (c.parts > 0) EXPECT_EQ(parts, c.parts);
        // A team wider than a warp is its block.
        const int32_t teams = team > kWarpThreads ? 1 : c.threads / team;
        const rf::cuda::TreeLaunchCost model = rf::cuda::sparse_wave_search_cost(
            {n, in.mtry, in.maxnode, team, teams, c.bins, c.regression}, parts, c.slices);
        for (const kav_standin::LaunchProfile& p : g.searches) {
            EXPECT_LE(p.work, model.work);
            EXPECT_LE(p.critical_path, model.path);
        }
        EXPECT_GT(g.trees.counts[0], n / 4) << "not grown to small nodes";
        if (c.parts == 0) continue;
        const auto [kept, first] = by_warp_parts.emplace(route, g.trees);
        if (first) continue;
        ASSERT_EQ(g.trees.counts[0], kept->second.counts[0]);
        expect_same_tree(g.trees, 0, kept->second, 0, in.maxnode, g.trees.counts[0], c.regression);
    }
}
#endif

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// A wave's team search shared out among launches, each block keeping its
// best cuts of a grouped node's candidates in its record over them, grows
// the trees of one launch a wave: every route, warp teams and block teams.
TEST_F(SparseTreeWavesTest, SlicesOfAWavesSearchGrowTheTreesOfOneLaunch) {
    const WaveData data(900, 50, 1);
    for (const Route& route : kRoutes) {
        for (const int32_t mtry : {7, 40}) {
            const bool regression = route.regression, bins = route.bins;
            SCOPED_TRACE(std::string(regression ? "regression" : "classes") +
                         (bins ? ", bins" : ", exact") + ", mtry " + std::to_string(mtry));
            rf::cuda::SparseGrowInputs in = data.inputs(regression, mtry, 63);
            in.search_slices = 1;
            const GrownTrees whole = grow(in, 0, 1, bins, data.binned);
            EXPECT_EQ(whole.counts[0], in.maxnode);
            // The launches share out a wave's grouped nodes' candidates
            // and its other nodes.
            for (const int32_t slices : {3, 9}) {
                in.search_slices = slices;
                const GrownTrees sliced = grow(in, 0, 1, bins, data.binned);
                ASSERT_EQ(sliced.counts[0], whole.counts[0]) << slices << " slices";
                expect_same_tree(sliced, 0, whole, 0, in.maxnode, in.maxnode, regression);
            }
        }
    }
}

// One tree's deep wave alone can pass the budget: each of its many small
// nodes pays fixed steps with all its block's threads for every candidate
// (a histogram cleared and scanned). Where the model says so for one tree
// on the device, its waves' searches are launched in slices, each
// within the budget, and the tree is that of one launch a wave. On one
// multiprocessor a tree of 3,000 in-bag rows, mtry 400 (256-thread block
// teams) models so, whatever its nodes' least size; a size rule of a
// tenth of the rows and 8,000 columns of which 80 hold values keep the
// search itself short.
TEST_F(SparseTreeWavesTest, DeepWavesOfOneTreeKeepToTheBudgetOfTheDevice) {
    const int32_t n = 3000;
    WaveData data(n, 80, 1, true, 8000);
    data.every_row_in_bag_once();
    kav_standin::Controls device = with_device();
    device.multiprocessors = 1;
    // The growth's trees and its search launches, each within the budget.
    const auto grow_counted = [&](const rf::cuda::SparseGrowInputs& in, int64_t* searches) {
        const ProfiledGrowth grown = grow_profiled(device, in, true, data.binned);
        *searches = static_cast<int64_t>(grown.searches.size());
        for (const kav_standin::LaunchProfile& p : grown.searches)
            EXPECT_LE(modelled_on_one_sm(p), rf::cuda::kLaunchBudgetSeconds)
                << p.work << " work, path " << p.critical_path;
        return grown.trees;
    };
    rf::cuda::SparseGrowInputs in = data.inputs(true, 400, 2 * n + 1);
    in.min_node_size = n / 10;
    int64_t sliced_searches = 0, whole_searches = 0;
    const GrownTrees sliced = grow_counted(in, &sliced_searches);
    in.search_slices = 1;
    const GrownTrees whole = grow_counted(in, &whole_searches);
    EXPECT_GT(sliced_searches, whole_searches) << "one launch a wave";
    ASSERT_EQ(sliced.counts[0], whole.counts[0]);
    EXPECT_GT(whole.counts[0], 1);
    expect_same_tree(sliced, 0, whole, 0, in.maxnode, whole.counts[0], true);
}

// The exact route's block teams on one SM, a root whose candidates' sorts
// alone pass the budget (32,000 rows, mtry 256): its candidates are shared
// out among launches, each within the budget, and the model bounds each
// launch's counts.
TEST_F(SparseTreeWavesTest, RootsOfManyCandidatesKeepToTheBudgetOfTheDevice) {
    const int32_t n = 32000;
    WaveData data(n, 64, 1);
    data.every_row_in_bag_once();
    kav_standin::Controls device = with_device();
    device.multiprocessors = 1;
    rf::cuda::SparseGrowInputs in = data.inputs(true, 256, 3);
    // Children of a third of the rows or more are terminal.
    in.min_node_size = n / 3;
    const ProfiledGrowth grown = grow_profiled(device, in, false, data.binned);
    ASSERT_EQ(grown.trees.counts[0], 3);
    int32_t parts = 0;
    for (const kav_standin::LaunchProfile& p : grown.searches)
        if (p.kernel.find("wave_search_kernel") != std::string::npos)
            parts = static_cast<int32_t>(p.blocks);
    ASSERT_GT(parts, 1);
    const rf::cuda::WaveSearchShape shape{
        n, in.mtry, in.maxnode, rf::cuda::kSparseTreeMaxThreads, 1, false, true};
    int32_t slices = 1;
    while (rf::cuda::modelled_launch_seconds(
               rf::cuda::sparse_wave_search_cost(shape, parts, slices), 1, 1) >
           rf::cuda::kLaunchBudgetSeconds)
        ++slices;
    ASSERT_GT(slices, 1) << "the root fits one launch";
    const rf::cuda::TreeLaunchCost model = rf::cuda::sparse_wave_search_cost(shape, parts, slices);
    int64_t searching = 0;
    for (const kav_standin::LaunchProfile& p : grown.searches) {
        EXPECT_LE(modelled_on_one_sm(p), rf::cuda::kLaunchBudgetSeconds)
            << p.work << " work, path " << p.critical_path;
        EXPECT_LE(p.work, model.work);
        EXPECT_LE(p.critical_path, model.path);
        searching += p.work > model.work / 4 ? 1 : 0;
    }
    EXPECT_GE(searching, 2) << "the root's candidates in one launch";
}

// The same node on the budget of a device of one multiprocessor: where one
// tree's root passes the budget on one block, groups of blocks share out
// the short waves' candidates, and the node of most of the rows in the
// first long wave, two waves down, is searched by a group of them too, not
// by one warp, so every search launch keeps to the budget. One-warp
// blocks, four a tree; 90,000 rows, seven cells in eight zero, and mtry 32
// give that node about nine rows in ten of the tree's, a path past the
// budget on one warp. maxnode 7 ends the growth with its wave.
TEST_F(SparseTreeWavesTest, DominantNodesDeepInASparseTreeKeepToTheBudgetOfTheDevice) {
    const int32_t n = 90000;
    WaveData data(n, 40, 1, true);
    data.every_row_in_bag_once();
    kav_standin::Controls device = with_device();
    device.multiprocessors = 1;
    device.max_threads_per_block = kWarpThreads;
    rf::cuda::SparseGrowInputs in = data.inputs(false, kWarpThreads, 7);
    in.max_parts = rf::cuda::kSparseWaveParts;
    const ProfiledGrowth grown = grow_profiled(device, in, false, data.binned);
    EXPECT_EQ(grown.trees.counts[0], in.maxnode);
    int64_t long_waves = 0;
    for (const kav_standin::LaunchProfile& p : grown.searches) {
        EXPECT_LE(modelled_on_one_sm(p), rf::cuda::kLaunchBudgetSeconds)
            << p.kernel << ": " << p.work << " work, path " << p.critical_path;
        const bool teams = p.kernel.find("wave_search_kernel") != std::string::npos;
        long_waves += teams && modelled_on_one_sm(p) > rf::cuda::kLaunchBudgetSeconds / 4 ? 1 : 0;
    }
    EXPECT_GE(long_waves, 1) << "no long wave of the node";
}
#endif
}  // namespace
