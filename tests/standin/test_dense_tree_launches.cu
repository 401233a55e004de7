// The dense grower's two forms on the same inputs: the one-launch kernel
// and the level launches, whatever the blocks per tree, grow the same trees
// to the bit (node arrays, categories and node counts). And more candidates
// than one joined pass takes are searched in groups that find the splits of
// the candidate-by-candidate search.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cuda/common/launch_budget.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/dense/feature_order_gpu.cuh"
#include "cuda/dense/rf_growtree_kernel.cuh"
#include "gpu_limits.hpp"
#include "tests/standin/dense_tree_arrays.hpp"
#include "tests/standin/device_array.hpp"
#include "tests/standin/sanitizer_sizes.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

// Two trees under a sanitizer: each tree still takes every node size from
// its root to its leaves, and with it every search route.
constexpr int32_t kTrees = kavtest::sized(4, 2);
constexpr int32_t kRows = 300, kFeatures = 5, kBins = 16, kCategories = 4;
// Feature 4 has kCategories categories; the others are numeric.
constexpr int32_t kCategorical = 4;

struct Case {
    const char* name;
    int32_t C;  // 1: regression
    bool binned;
    int32_t M;
    int32_t features = kFeatures;
    int32_t mtry = 2;
    int32_t trees = kTrees;
    // ncsplit and ncmax: 0 routes no categorical split of classes.
    int32_t category_subsets = 0;
};

// Rows whose numeric values are bin centres (bin b holds b + 0.5, its upper
// edge b + 1), labels and targets that follow the first features, and each
// tree's in-bag multiplicities.
struct Inputs {
    std::vector<float> x, y, win;
    std::vector<int32_t> labels, cat;
    std::vector<uint8_t> codes;  // feature-major
    std::vector<float> edges;    // kBins + 1 a feature
    std::vector<int32_t> bins_used;

    int32_t m;

    // features > kFeatures: numeric features only.
    explicit Inputs(int32_t C, int32_t features = kFeatures, int32_t trees = kTrees)
        : cat(features, 1), bins_used(features, kBins), m(features) {
        const int32_t categorical = features == kFeatures ? kCategorical : -1;
        std::mt19937 g(11);
        std::vector<int32_t> code(static_cast<size_t>(kRows) * m);
        for (int32_t i = 0; i < kRows; ++i) {
            for (int32_t f = 0; f < m; ++f) {
                const int32_t c = static_cast<int32_t>(g() % (f == categorical ? kCategories : kBins));
                code[static_cast<size_t>(i) * m + f] = c;
                x.push_back(f == categorical ? static_cast<float>(c) : c + 0.5f);
            }
            const float score = x[static_cast<size_t>(i) * m] -
                                0.5f * x[static_cast<size_t>(i) * m + 1] +
                                static_cast<float>(g() % 5);
            y.push_back(score);
            labels.push_back(C > 1 ? static_cast<int32_t>(score > 4.0f ? g() % C : g() % 2) : 0);
        }
        if (categorical >= 0) {
            cat[categorical] = kCategories;
            bins_used[categorical] = kCategories;
        }
        for (int32_t f = 0; f < m; ++f)
            for (int32_t i = 0; i < kRows; ++i)
                codes.push_back(static_cast<uint8_t>(code[static_cast<size_t>(i) * m + f]));
        for (int32_t f = 0; f < m; ++f)
            for (int32_t b = 0; b <= kBins; ++b) edges.push_back(static_cast<float>(b));
        for (int32_t t = 0; t < trees; ++t)
            for (int32_t i = 0; i < kRows; ++i) win.push_back(static_cast<float>(g() % 3));
    }
};

// The node arrays one form grew.
using Trees = GrownTrees;

// Device inputs and node arrays of one growth; parts 0 grows with the
// one-launch kernel. Without category rows no categorical split is routable.
Trees grow(const Case& k, const Inputs& in, int32_t parts, bool category_rows = true) {
    const int32_t trees = k.trees;
    const size_t cells = static_cast<size_t>(trees) * k.M;
    const int32_t blocks = trees * (parts > 0 ? parts : 1);
    DeviceArray<float> x(in.x), y(in.y), win(in.win), edges(in.edges);
    DeviceArray<int32_t> labels(in.labels), cat(in.cat), bins_used(in.bins_used);
    DeviceArray<uint8_t> codes(in.codes);
    DeviceArray<int32_t> ranks(static_cast<size_t>(in.m) * kRows);
    if (!k.binned) rf::cuda::rank_features_gpu(x.get(), kRows, in.m, ranks.get(), nullptr);
    DeviceTrees grown(trees, k.M, kCategories);
    const rf::NodeArrays nodes = grown.arrays(category_rows);
    DeviceArray<int32_t> sample_node(static_cast<size_t>(trees) * kRows);
    DeviceArray<int32_t> work(trees * rf::dense_tree_work_entries(kRows, k.M));
    DeviceArray<unsigned long long> histograms(
        std::vector<unsigned long long>(static_cast<size_t>(blocks) * k.C * 256, 0ull));
    DeviceArray<int32_t> levels(static_cast<size_t>(trees) * rf::kTreeLevelEntries);

    const int32_t mtry = k.mtry, minndsize = k.C == 1 ? 5 : 1;
    const int32_t* rank_rows = k.binned ? nullptr : ranks.get();
    const uint8_t* code_rows = k.binned ? codes.get() : nullptr;
    const float* edge_rows = k.binned ? edges.get() : nullptr;
    const int32_t* used = k.binned ? bins_used.get() : nullptr;
    if (parts == 0) {
        rf::cuda::launch(rf::gpu_full_tree_kernel, trees, rf::kTreeBlockThreads, 0, nullptr,
                         trees, kRows, in.m, k.M, k.C, minndsize, mtry,
                         static_cast<const float*>(x.get()), nodes.nodestatus, nodes.nodeclass,
                         nodes.node_counts, nodes.bestvar, nodes.xbestsplit, nodes.treemap,
                         static_cast<int32_t*>(nullptr), static_cast<const int32_t*>(labels.get()),
                         static_cast<const float*>(win.get()),
                         static_cast<const int32_t*>(cat.get()),
                         static_cast<const int32_t*>(nullptr), nodes.catgoleft, kCategories,
                         k.category_subsets, k.category_subsets, 0, 0.0f, 5,
                         static_cast<const int32_t*>(nullptr), 777, 0.0f,
                         0.0f, false, static_cast<curandStateXORWOW*>(nullptr),
                         static_cast<const float*>(y.get()), sample_node.get(), rank_rows,
                         k.binned, code_rows, edge_rows, used, k.binned ? kBins : 0,
                         histograms.get(), work.get());
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    } else {
        rf::DenseTreeBatch a;
        a.T = trees;
        a.n = kRows;
        a.m = in.m;
        a.nclass = k.C;
        a.minndsize = minndsize;
        a.mtry = mtry;
        a.ncsplit = k.category_subsets;
        a.ncmax = k.category_subsets;
        a.first_tree = 5;
        a.forest_seed = 777;
        a.x = x.get();
        a.labels = labels.get();
        a.win = win.get();
        a.y = y.get();
        a.cat = cat.get();
        a.nodes = nodes;
        a.sample_node = sample_node.get();
        a.presorted_rank = rank_rows;
        a.use_bins = k.binned;
        a.bin_codes = code_rows;
        a.bin_edges = edge_rows;
        a.bins_used = used;
        a.edge_stride_bins = k.binned ? kBins : 0;
        a.histogram_workspace = histograms.get();
        a.node_samples = work.get();
        a.parts = parts;
        a.levels = levels.get();
        rf::grow_trees_by_levels(a, nullptr);
    }
    return grown.to_host();
}

class DenseTreeLaunches : public DeviceTest {};

TEST_F(DenseTreeLaunches, LevelLaunchesGrowTheOneLaunchTrees) {
    const Case cases[] = {
        {"classification, exact", 3, false, 201},
        {"classification, binned", 2, true, 201},
        {"regression, exact", 1, false, 201},
        {"regression, binned", 1, true, 201},
        {"twelve classes: histograms in the workspace", 12, true, 201},
        {"node table cut", 2, true, 15},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Inputs in(k.C);
        const Trees one = grow(k, in, 0);
        // Trees that split at all, and past the root's level.
        for (int32_t t = 0; t < kTrees; ++t) EXPECT_GT(one.counts[t], 3) << "tree " << t;
        for (const int32_t parts : {1, 3, 16}) {
            SCOPED_TRACE("blocks per tree " + std::to_string(parts));
            expect_same_trees(one, grow(k, in, parts));
        }
    }
}

// Feature 0 takes no part in any split: constant (one bin), or declared
// categorical while no category split is routable. Constant, a node that
// draws it searches its candidates one at a time; categorical, it is
// skipped and the node's candidates searched in joined passes, more than
// one group of them here. Both find the same splits.
TEST_F(DenseTreeLaunches, CandidateGroupsFindTheOneByOneSplits) {
    constexpr int32_t kManyFeatures = 41;
    const Case cases[] = {
        {"classification", 3, true, 201, kManyFeatures, 40},
        {"regression", 1, true, 201, kManyFeatures, 40},
        {"twelve classes", 12, true, 201, kManyFeatures, 36},
        {"two groups and one candidate", 2, true, 201, kManyFeatures, 33},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Inputs constant(k.C, kManyFeatures);
        for (int32_t i = 0; i < kRows; ++i) {
            constant.x[static_cast<size_t>(i) * kManyFeatures] = 0.5f;
            constant.codes[i] = 0;
        }
        constant.bins_used[0] = 1;
        Inputs skipped = constant;
        skipped.cat[0] = 3;
        skipped.bins_used[0] = 3;
        for (const int32_t parts : {0, 3}) {
            SCOPED_TRACE("blocks per tree " + std::to_string(parts));
            const Trees one_by_one = grow(k, constant, parts);
            for (int32_t t = 0; t < kTrees; ++t) EXPECT_GT(one_by_one.counts[t], 3) << "tree " << t;
            expect_same_trees(one_by_one, grow(k, skipped, parts, false));
        }
    }
}

// A node table too small for the trees: a split whose children find no
// slots leaves its node terminal with no variable and a split value of 0,
// as the CPU engine leaves a terminal node, whether the numbering refuses
// it (14 slots: the fourth split of level 2) or the level has no room at
// all and is not searched (level 3 of either table). With two classes
// every terminal node is one of those or a node that found no split.
TEST_F(DenseTreeLaunches, RefusedSplitsLeaveNoSplitValue) {
    for (const int32_t M : {14, 15}) {
        for (const bool binned : {true, false}) {
            const Case k{"cut", 2, binned, M};
            SCOPED_TRACE(std::to_string(M) + (binned ? " slots, binned" : " slots, exact"));
            const Inputs in(k.C);
            for (const int32_t parts : {0, 3}) {
                const Trees trees = grow(k, in, parts);
                for (int32_t t = 0; t < kTrees; ++t) {
                    EXPECT_GE(trees.counts[t], M - 1) << "tree " << t << " fills the table";
                    for (int32_t j = 0; j < trees.counts[t]; ++j) {
                        const size_t at = static_cast<size_t>(t) * M + j;
                        if (trees.status[at] != rf::kNodeTerminal) continue;
                        EXPECT_EQ(trees.split[at], 0.0f) << "tree " << t << " node " << j;
                        EXPECT_EQ(trees.var[at], 0) << "tree " << t << " node " << j;
                    }
                }
            }
        }
    }
}

// Above ten classes the exact scan keeps each thread's class sums in the
// block's slice of the histogram workspace: blocks sharing a tree's level
// must grow the one-launch trees.
TEST_F(DenseTreeLaunches, TwelveClassesExactScanInTheWorkspace) {
    const Case k{"twelve classes, exact", 12, false, 201};
    const Inputs in(k.C);
    const Trees one = grow(k, in, 0);
    for (int32_t t = 0; t < kTrees; ++t) EXPECT_GT(one.counts[t], 3) << "tree " << t;
    for (const int32_t parts : {3, 16}) {
        SCOPED_TRACE("blocks per tree " + std::to_string(parts));
        expect_same_trees(one, grow(k, in, parts));
    }
}

// The blocks of a tree meet in global memory: they share each level's
// nodes out, number the children and partition the rows in place. At a
// size the race check (ThreadSanitizer, a fiber a GPU thread) takes in
// seconds: two trees of 300 rows, three blocks a tree from the third level
// on, a node table the trees fill there, binned and exact, the categorical
// feature drawn beside the numeric ones and split on; the trees are the
// one-launch kernel's. C classes, or regression for 1.
void expect_three_blocks_a_tree_grow_the_one_launch_trees(int32_t C) {
    constexpr int32_t kTwoTrees = 2, kSlots = 15;
    for (const bool binned : {true, false}) {
        SCOPED_TRACE(binned ? "binned" : "exact");
        const Case k{"race check size", C, binned, kSlots, kFeatures, 2, kTwoTrees, 25};
        Inputs in(k.C, k.features, k.trees);
        // Odd categories take the last class, or raise the target: the
        // feature is worth a split.
        for (int32_t i = 0; i < kRows; ++i) {
            const float category = in.x[static_cast<size_t>(i) * in.m + kCategorical];
            if (static_cast<int32_t>(category) % 2 == 0) continue;
            in.labels[i] = k.C - 1;
            in.y[i] += 8.0f;
        }
        const Trees one = grow(k, in, 0);
        // Full tables: the third level's four nodes split, on three blocks.
        for (int32_t t = 0; t < k.trees; ++t) EXPECT_EQ(one.counts[t], kSlots) << "tree " << t;
        expect_same_trees(one, grow(k, in, 3));
        int32_t category_splits = 0;
        for (size_t at = 0; at < one.var.size(); ++at)
            category_splits += one.status[at] == rf::kNodeInternal && one.var[at] == kCategorical;
        EXPECT_GT(category_splits, 0) << "no rows partitioned by category";
    }
}

TEST_F(DenseTreeLaunches, ThreeBlocksATreeForClassesAtTheRaceCheckSize) {
    expect_three_blocks_a_tree_grow_the_one_launch_trees(3);
}

TEST_F(DenseTreeLaunches, ThreeBlocksATreeForRegressionAtTheRaceCheckSize) {
    expect_three_blocks_a_tree_grow_the_one_launch_trees(1);
}

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// A display GPU's watchdog ends a long launch, so a batch's levels are
// launched in slices of trees whose search the profiler's model keeps
// within 100 ms on the device: (work / (64 x SMs) + critical path) x 5 ns.
// On one multiprocessor the root search of 1,100 trees of 300 rows and mtry
// 40 passes that in one launch; sliced, every level search keeps to it and
// the trees are the bits of the one launch. Three node slots: only the
// root is searched.
TEST_F(DenseTreeLaunches, LevelSearchesKeepToTheBudgetOfTheDevice) {
    constexpr int32_t kManyFeatures = 41;
    const Case k{"classification, binned", 2, true, 3, kManyFeatures, 40, 1100};
    const Inputs in(k.C, kManyFeatures, k.trees);
    const auto modelled_on_one_sm = [](const kav_standin::LaunchProfile& p) {
        const rf::cuda::TreeLaunchCost launch{static_cast<double>(p.work),
                                              static_cast<double>(p.critical_path)};
        return rf::cuda::modelled_launch_seconds(launch, 1, 1);
    };
    struct Grown {
        Trees trees;
        std::vector<kav_standin::LaunchProfile> searches;
    };
    const auto grow_on = [&](int multiprocessors) {
        profile_counts(multiprocessors);
        Grown grown{grow(k, in, 1), {}};
        for (const kav_standin::LaunchProfile& p : profiled_launches())
            if (p.kernel.find("gpu_tree_level_search_kernel") != std::string::npos)
                grown.searches.push_back(p);
        return grown;
    };
    const Grown whole = grow_on(1000);
    ASSERT_FALSE(whole.searches.empty());
    EXPECT_EQ(whole.searches[0].blocks, k.trees) << "many multiprocessors take the batch at once";
    EXPECT_GT(modelled_on_one_sm(whole.searches[0]), 0.1)
        << "the batch's root search fits the budget of one multiprocessor unsliced";
    const Grown sliced = grow_on(1);
    for (const kav_standin::LaunchProfile& p : sliced.searches) {
        EXPECT_LE(modelled_on_one_sm(p), 0.1) << p.work << " work, path " << p.critical_path;
        EXPECT_LT(p.blocks, k.trees);
    }
    for (int32_t t = 0; t < k.trees; ++t) ASSERT_EQ(sliced.trees.counts[t], 3) << "tree " << t;
    expect_same_trees(whole.trees, sliced.trees);
}
#endif

}  // namespace
