// A big node's candidates shared out among a group of blocks and several
// launches on the dense exact route: the trees are the bits of one block
// searching every candidate in turn (ties between features and between
// kinds of cut taken as that search takes them), a root of many rows and
// candidates keeps every launch to the budget on one multiprocessor, and
// the model of the exact search bounds the profiler's counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/common/launch_budget.hpp"
#include "cuda/dense/dense_level_planner.hpp"
#include "cuda/dense/feature_order_gpu.cuh"
#include "cuda/dense/rf_growtree_kernel.cuh"
#include "tests/standin/dense_tree_arrays.hpp"
#include "tests/standin/device_array.hpp"
#include "tests/standin/sanitizer_sizes.hpp"
#include "tests/standin/standin_fixture.hpp"

// Named: test units are compiled in groups.
namespace dense_grouped_search {

constexpr int32_t kCategories = 8;

struct Shape {
    int32_t rows, classes;  // classes 1: regression
    int32_t mtry, maxnode;
    // One tree under a sanitizer: its levels take every form of search.
    int32_t trees = kavtest::sized(2, 1);
    int32_t minndsize = 1;
};

// Five features: 0 holds three levels as categories, 1 the same levels as
// numbers and 2 a copy of 1, so that every cut of one has the same score
// in the other two (a category alone, or up to a category, against a
// threshold); 3 noise, 4 four noise categories. Labels and targets follow
// the levels. Without categories every feature is numeric.
// in_bag: the share of rows each tree draws (with multiplicities 1 to 2).
struct Inputs {
    static constexpr int32_t kFeatures = 5;
    std::vector<float> x, y, win;
    std::vector<int32_t> labels, cat{3, 1, 1, 1, 4};

    Inputs(const Shape& s, double in_bag, bool categories = true) {
        if (!categories) cat.assign(kFeatures, 1);
        std::mt19937 g(17);
        for (int32_t i = 0; i < s.rows; ++i) {
            const int32_t level = static_cast<int32_t>(g() % 3);
            x.insert(x.end(), {static_cast<float>(level), static_cast<float>(level),
                               static_cast<float>(level), static_cast<float>(g() % 1000) / 10.0f,
                               static_cast<float>(g() % 4)});
            y.push_back(static_cast<float>(level * level) + static_cast<float>(g() % 3));
            labels.push_back(s.classes > 1 ? static_cast<int32_t>((level + g() % 2) % s.classes)
                                           : 0);
        }
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int32_t t = 0; t < s.trees; ++t)
            for (int32_t i = 0; i < s.rows; ++i)
                win.push_back(u(g) < in_bag ? static_cast<float>(1 + g() % 2) : 0.0f);
    }
};

// Grows the shape's trees: with the one-launch kernel (parts 0), else level
// by level on `parts` blocks a tree, a node's group and launches fixed
// (0: as the launch budget asks).
struct Growth {
    const Shape& s;
    const Inputs& in;
    DeviceArray<float> x{in.x}, y{in.y}, win{in.win};
    DeviceArray<int32_t> labels{in.labels}, cat{in.cat};
    DeviceArray<int32_t> ranks{static_cast<size_t>(Inputs::kFeatures) * s.rows};

    Growth(const Shape& shape, const Inputs& inputs) : s(shape), in(inputs) {
        rf::cuda::rank_features_gpu(x.get(), s.rows, Inputs::kFeatures, ranks.get(), nullptr);
    }

    GrownTrees grow(int32_t parts, int32_t group = 0, int32_t launches = 0) {
        const int32_t trees = s.trees;
        DeviceTrees nodes(trees, s.maxnode, kCategories);
        DeviceArray<int32_t> sample_node(static_cast<size_t>(trees) * s.rows);
        DeviceArray<int32_t> work(trees * rf::dense_tree_work_entries(s.rows, s.maxnode));
        const int32_t blocks = trees * std::max(parts, 1);
        DeviceArray<unsigned long long> histograms(static_cast<size_t>(blocks) * s.classes * 256);
        DeviceArray<int32_t> levels(static_cast<size_t>(trees) * rf::kTreeLevelEntries);
        const rf::NodeArrays arrays = nodes.arrays();
        if (parts == 0) {
            rf::cuda::launch(
                rf::gpu_full_tree_kernel, trees, rf::kTreeBlockThreads, 0, nullptr, trees, s.rows,
                Inputs::kFeatures, s.maxnode, s.classes, s.minndsize, s.mtry,
                static_cast<const float*>(x.get()), arrays.nodestatus, arrays.nodeclass,
                arrays.node_counts, arrays.bestvar, arrays.xbestsplit, arrays.treemap,
                static_cast<int32_t*>(nullptr), static_cast<const int32_t*>(labels.get()),
                static_cast<const float*>(win.get()), static_cast<const int32_t*>(cat.get()),
                static_cast<const int32_t*>(nullptr), arrays.catgoleft, kCategories, 6, 10, 0,
                0.0f, 5, static_cast<const int32_t*>(nullptr), 777, 0.0f, 0.0f, false,
                static_cast<curandStateXORWOW*>(nullptr), static_cast<const float*>(y.get()),
                sample_node.get(), static_cast<const int32_t*>(ranks.get()), false,
                static_cast<const uint8_t*>(nullptr), static_cast<const float*>(nullptr),
                static_cast<const int32_t*>(nullptr), 0, histograms.get(), work.get());
            EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            return nodes.to_host();
        }
        rf::DenseTreeBatch a;
        a.T = trees;
        a.n = s.rows;
        a.m = Inputs::kFeatures;
        a.nclass = s.classes;
        a.minndsize = s.minndsize;
        a.mtry = s.mtry;
        a.ncsplit = 6;
        a.ncmax = 10;
        a.first_tree = 5;
        a.forest_seed = 777;
        a.x = x.get();
        a.labels = labels.get();
        a.win = win.get();
        a.y = y.get();
        a.cat = cat.get();
        a.nodes = arrays;
        a.sample_node = sample_node.get();
        a.presorted_rank = ranks.get();
        a.histogram_workspace = histograms.get();
        a.node_samples = work.get();
        a.parts = parts;
        a.levels = levels.get();
        a.fixed_group = group;
        a.fixed_search_launches = launches;
        rf::grow_trees_by_levels(a, nullptr);
        return nodes.to_host();
    }
};

class DenseGroupedSearch : public DeviceTest {
protected:
#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
    // The level searches of one growth on `parts` blocks a tree on a device
    // of `multiprocessors`.
    static std::vector<kav_standin::LaunchProfile> profiled_searches(Growth& growth,
                                                                     int multiprocessors,
                                                                     GrownTrees* trees,
                                                                     int32_t parts = 4) {
        profile_counts(multiprocessors);
        *trees = growth.grow(parts);
        std::vector<kav_standin::LaunchProfile> searches;
        for (const kav_standin::LaunchProfile& p : profiled_launches())
            if (p.kernel.find("gpu_tree_level_search_kernel") != std::string::npos)
                searches.push_back(p);
        return searches;
    }
#endif
};

// Groups of 2, 3, 1 and 1 blocks a node over 3, 1, 4 and 1 launches: the
// levels of up to 8 and 5 nodes of 16 blocks a tree are grouped whole, the
// deeper ones in windows of 8 and 5 nodes, each window's nodes decided
// before the next is searched; a block a node groups every level whole
// (but those of more nodes than blocks with twelve classes, whose
// histograms take the workspace's slices of the blocks: windows of 16
// nodes). Twelve candidates of five features: every
// node draws features more than once, and its cuts tie across features
// and across kinds (a category subset, a category threshold in
// regression, a numeric cut).
TEST_F(DenseGroupedSearch, GroupedLevelsGrowTheOneBlockTrees) {
    // Under a sanitizer (the race check runs every GPU thread as a fiber of
    // its own) the first shape and split alone, on fewer rows and blocks.
    const int32_t rows = kavtest::sized(300, 160);
    const Shape shapes[] = {
        {rows, 3, 12, 61},
        {rows, 1, 12, 61, kavtest::sized(2, 1), 3},
        {rows, 12, 12, 61},
    };
    struct Split {
        int32_t group, launches;
    };
    const Split splits[] = {{2, 3}, {3, 1}, {1, 4}, {1, 1}};
    for (int32_t at = 0; at < kavtest::sized(3, 1); ++at) {
        const Shape& s = shapes[at];
        SCOPED_TRACE(std::to_string(s.classes) + " classes");
        const Inputs in(s, 0.7);
        Growth growth(s, in);
        const GrownTrees one = growth.grow(0);
        for (int32_t t = 0; t < s.trees; ++t) EXPECT_GT(one.counts[t], 15) << "tree " << t;
        for (int32_t with = 0; with < kavtest::sized(4, 1); ++with) {
            const Split& split = splits[with];
            SCOPED_TRACE("group " + std::to_string(split.group) + ", launches " +
                         std::to_string(split.launches));
            const int32_t parts = kavtest::sized(16, 6);
            expect_same_trees(one, growth.grow(parts, split.group, split.launches));
        }
    }
}

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// The planner's shape of one tree of `s` grown on one block, ranked.
rf::dense_plan::SearchShape one_block_shape(const Shape& s) {
    rf::dense_plan::SearchShape shape;
    shape.trees = 1;
    shape.rows = s.rows;
    shape.classes = s.classes;
    shape.mtry = s.mtry;
    shape.maxnode = s.maxnode;
    shape.ncsplit = 6;
    shape.ncmax = 10;
    shape.parts = 1;
    shape.ranked = true;
    shape.categories_routable = true;
    return shape;
}

double modelled_on_one_sm(const kav_standin::LaunchProfile& p) {
    const rf::cuda::TreeLaunchCost launch{static_cast<double>(p.work),
                                          static_cast<double>(p.critical_path)};
    return rf::cuda::modelled_launch_seconds(launch, 1, 1);
}

// One tree's root of 32,000 rows (half of them in the bag) and mtry 250 on
// one multiprocessor: one block searching every candidate runs about
// 140 ms; its candidates shared out among launches, each keeps to 100 ms.
// Three node slots: only the root is searched.
TEST_F(DenseGroupedSearch, RootsOfManyCandidatesKeepToTheBudgetOfTheDevice) {
    const Shape s{32000, 2, 250, 3, 1};
    const Inputs in(s, 0.5);
    Growth growth(s, in);
    GrownTrees trees;
    const std::vector<kav_standin::LaunchProfile> searches =
        profiled_searches(growth, 1, &trees);
    ASSERT_EQ(trees.counts[0], 3);
    int32_t root_launches = 0;
    for (const kav_standin::LaunchProfile& p : searches) {
        EXPECT_LE(modelled_on_one_sm(p), rf::cuda::kLaunchBudgetSeconds)
            << p.blocks << " blocks, work " << p.work << ", path " << p.critical_path;
        root_launches += p.work > 1e8 ? 1 : 0;
    }
    EXPECT_GT(root_launches, 1) << "the root's candidates in one launch";
}

// A lopsided tree of twelve classes on one block and one multiprocessor:
// the root peels off 200 rows of one class, leaving a node of most of the
// rows beside it, whose search alone passes the budget. With more nodes
// than blocks and more classes than the shared memory's histograms hold,
// the level is searched in windows of a node, each node's candidates dealt
// out among launches: every level search keeps to 100 ms. The node table
// ends the tree there.
TEST_F(DenseGroupedSearch, LopsidedLevelsOfManyClassesKeepToTheBudgetOfTheDevice) {
    const Shape s{20000, 12, 200, 5, 1};
    Inputs in(s, 0.63, false);
    std::mt19937 g(23);
    for (int32_t i = 0; i < s.rows; ++i) {
        float* row = &in.x[static_cast<size_t>(i) * Inputs::kFeatures];
        row[0] = i < 200 ? 1.0f : 0.0f;
        for (int32_t f = 1; f < Inputs::kFeatures; ++f) row[f] = static_cast<float>(g() % 5000);
        in.labels[i] = i < 200 ? 0 : static_cast<int32_t>(g() % 12);
    }
    Growth growth(s, in);
    GrownTrees trees;
    const std::vector<kav_standin::LaunchProfile> searches =
        profiled_searches(growth, 1, &trees, 1);
    ASSERT_EQ(trees.counts[0], 5);
    EXPECT_EQ(trees.var[0], 0) << "the root peels off the rows of feature 0";
    int32_t big_launches = 0;
    for (const kav_standin::LaunchProfile& p : searches) {
        EXPECT_LE(modelled_on_one_sm(p), rf::cuda::kLaunchBudgetSeconds)
            << p.blocks << " blocks, work " << p.work << ", path " << p.critical_path;
        big_launches += p.work > 1e8 ? 1 : 0;
    }
    EXPECT_GT(big_launches, 3) << "the root's and the big node's candidates in one launch each";
    // The plans the grower made, from its looks at the tree (the first
    // bounds the root by every row, the second sees the big node's rows,
    // the third finds no room for children and only closes its nodes, in
    // one launch, and goes on past the tree's last level): each level's
    // launches, and a model that bounds their counts.
    int64_t big = 0;
    for (int32_t i = 200; i < s.rows; ++i) big += in.win[i] > 0.0f ? 1 : 0;
    const rf::dense_plan::SearchShape shape = one_block_shape(s);
    const int64_t sort_entries = int64_t{8192} << 20 >> 4;  // the stand-in's free memory
    size_t at = 0;
    for (const rf::dense_plan::TreeLevel& tree :
         {rf::dense_plan::TreeLevel{1, 1, s.rows}, rf::dense_plan::TreeLevel{2, 3, big},
          rf::dense_plan::TreeLevel{2, 5, big}}) {
        const std::vector<rf::dense_plan::TreeLevel> look_trees{tree};
        const rf::dense_plan::LookPlan look =
            rf::dense_plan::plan_look(shape, look_trees, 1, sort_entries);
        const rf::dense_plan::LevelSearch& plan = look.plans[0][0];
        const rf::cuda::TreeLaunchCost model =
            rf::dense_plan::planned_search_cost(shape, look_trees, look.slices[0], 0, plan);
        SCOPED_TRACE(std::to_string(tree.open) + " nodes, " + std::to_string(plan.windows) +
                     " windows of " + std::to_string(plan.launches) + " launches");
        ASSERT_LE(at + plan.windows * plan.launches, searches.size());
        for (int32_t k = 0; k < plan.windows * plan.launches; ++k, ++at) {
            EXPECT_LE(searches[at].work, model.work);
            EXPECT_LE(searches[at].critical_path, model.path);
        }
        // The look's later levels: the tree has none.
        for (int32_t ahead = 1; ahead < look.levels; ++ahead)
            at += look.plans[0][ahead].windows * look.plans[0][ahead].launches;
    }
    EXPECT_EQ(at, searches.size());
}

// A level of one node of most of the rows beside many small ones, one
// block a tree searching them all: 2,000 rows of noise labels, that
// fragment into small nodes, beside 4,000 whose low end in feature 2 holds
// 20 runs of 40 rows of one class each, alternating, which the big node
// peels off one a level. Each block sorts only its own node's rows: the
// model, from the level's nodes and the most rows one holds, bounds the
// profiler's counts of every level, and the most lopsided level's work
// (34 nodes beside one of 1,038 rows) within a few times them (charging
// every node the big node's sort, some nine times).
TEST_F(DenseGroupedSearch, LopsidedLevelModelBoundsTheCounts) {
    const Shape s{3000, 2, 12, 2 * 3000 + 1, 1};
    Inputs in(s, 0.63, false);
    std::mt19937 g(5);
    const int32_t noise = 1000, runs = 16, run = 30;
    for (int32_t i = 0; i < s.rows; ++i) {
        float* row = &in.x[static_cast<size_t>(i) * Inputs::kFeatures];
        for (int32_t f = 1; f < Inputs::kFeatures; ++f)
            row[f] = 1000.0f + static_cast<float>(g() % 100000);
        row[0] = i < noise ? 0.0f : 1.0f;
        const int32_t peeled = i - noise;
        if (peeled >= 0 && peeled < runs * run) {
            row[2] = static_cast<float>(peeled);
            in.labels[i] = peeled / run % 2;
        } else {
            in.labels[i] = i < noise ? (g() % 5 == 0 ? 0 : 1) : static_cast<int32_t>(g() % 2);
        }
    }
    Growth growth(s, in);
    GrownTrees trees;
    const std::vector<kav_standin::LaunchProfile> searches =
        profiled_searches(growth, 1000, &trees, 1);
    // Rows of each node, from the in-bag rows' descents.
    std::vector<int64_t> rows(static_cast<size_t>(trees.counts[0]), 0);
    for (int32_t i = 0; i < s.rows; ++i) {
        if (in.win[i] <= 0.0f) continue;
        for (int32_t k = 0;;) {
            ++rows[k];
            if (trees.status[k] != 1) break;
            const float v = in.x[static_cast<size_t>(i) * Inputs::kFeatures + trees.var[k]];
            k = trees.map[2 * k + (v <= trees.split[k] ? 0 : 1)];
        }
    }
    rf::dense_plan::SearchShape shape = one_block_shape(s);
    shape.maxcat = kCategories;
    // The level whose sorts charged at its biggest node's would weigh most.
    int64_t lopsided = 0;
    double lopsided_ratio = 0.0;
    size_t level = 0;
    for (int32_t begin = 0, end = 1; begin < end; ++level) {
        ASSERT_LT(level, searches.size());
        int64_t most = 0;
        int32_t split = 0;
        for (int32_t k = begin; k < end; ++k) {
            most = std::max(most, rows[k]);
            split += trees.status[k] == 1 ? 1 : 0;
        }
        const int64_t open = end - begin;
        const rf::cuda::TreeLaunchCost model =
            rf::dense_plan::level_search_cost(shape, open, 1, most);
        SCOPED_TRACE("level " + std::to_string(level) + ": " + std::to_string(open) +
                     " nodes, most " + std::to_string(most) + " rows");
        EXPECT_LE(searches[level].work, model.work);
        EXPECT_LE(searches[level].critical_path, model.path);
        if (open * most > lopsided) {
            lopsided = open * most;
            lopsided_ratio = model.work / static_cast<double>(searches[level].work);
        }
        begin = end;
        end += 2 * split;
    }
    EXPECT_GT(lopsided, 10 * s.rows) << "no lopsided level";
    EXPECT_LT(lopsided_ratio, 6.0);
}

// The root's search taken by place, 4,000 to 32,000 rows, classes and
// regression, numeric features (sorted by their ranks) or categorical ones
// too (in regression, sorted by category): its model bounds the profiler's
// counts, numeric ones within twice them.
TEST_F(DenseGroupedSearch, ExactSearchModelBoundsTheCounts) {
    struct Kind {
        int32_t classes;
        bool categories;
    };
    for (const int32_t rows : {4000, 8000, 16000, 32000}) {
        for (const Kind kind : {Kind{2, false}, Kind{1, false}, Kind{1, true}}) {
            const int32_t classes = kind.classes;
            SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(classes) +
                         (kind.categories ? " classes, categories" : " classes"));
            const Shape s{rows, classes, 4, 3, 1};
            const Inputs in(s, 0.65, kind.categories);
            Growth growth(s, in);
            GrownTrees trees;
            const std::vector<kav_standin::LaunchProfile> searches =
                profiled_searches(growth, 1000, &trees);
            ASSERT_FALSE(searches.empty());
            const kav_standin::LaunchProfile& root = searches.front();
            ASSERT_EQ(root.blocks, 1);
            const int64_t in_bag = std::count_if(in.win.begin(), in.win.end(),
                                                 [](float w) { return w > 0.0f; });
            rf::DenseTreeBatch a;
            a.n = rows;
            a.nclass = classes;
            a.mtry = s.mtry;
            a.presorted_rank = growth.ranks.get();
            if (kind.categories) {
                a.nodes.maxcat = kCategories;
                a.nodes.catgoleft = growth.ranks.get();  // any row: categories are routable
            }
            const rf::cuda::TreeLaunchCost model = rf::dense_level_search_cost(a, 1, 1, in_bag);
            EXPECT_LE(root.critical_path, model.path);
            EXPECT_LE(root.work, model.work);
            if (kind.categories) continue;
            EXPECT_GT(2.0 * static_cast<double>(root.critical_path), model.path);
            EXPECT_GT(2.0 * static_cast<double>(root.work), model.work);
        }
    }
}
#endif

}  // namespace dense_grouped_search
