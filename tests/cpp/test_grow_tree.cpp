// Growing one tree on the CPU: out-of-bag walks, terminal-node search, votes,
// leaf assignments, seeds and thread-count independence.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "grow_fixtures.hpp"
#include "tree_builder.hpp"
#include "bit_checks.hpp"

namespace {

// One hand-made tree: root splits feature 0 at 0.5 into nodes 1 (class 0)
// and 2 (class 1).
struct HandTree {
    // 1 marks a split, -1 a terminal node and 0 a slot that holds no node: three nodes in arrays
    // of five slots.
    std::vector<int32_t> status{1, -1, -1, 0, 0};
    std::vector<int32_t> bestvar{0, 0, 0, 0, 0};
    std::vector<float> split{0.5f, 0, 0, 0, 0};
    // Children come in pairs: node k has its left child at 2k and its right child at 2k + 1, so
    // the root's are nodes 1 and 2.
    std::vector<int32_t> treemap{1, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<int32_t> nodeclass{0, 0, 1, 0, 0};
    // One row of four category flags per node, at node * 4 + category; 1 sends that category left,
    // and a row of zeros sends them all right.
    std::vector<int32_t> goleft = std::vector<int32_t>(5 * 4, 0);
};

struct WalkCase {
    std::string name;
    void (*edit)(HandTree&);
    float value;
    int32_t node;  // expected node (class follows the node)
};

TEST(OobWalk, RoutesAndFallbacks) {
    // A value equal to the split goes left, and a NaN, which compares false with the threshold,
    // goes right. The damaged trees must report node 0 and not the last slot reached: with
    // status[1] = 0 the value 0.1 is sent to slot 1, yet node 0 is expected.
    const std::vector<WalkCase> cases = {
        {"left", [](HandTree&) {}, 0.5f, 1},
        {"right", [](HandTree&) {}, 0.7f, 2},
        {"nan_goes_right", [](HandTree&) {}, std::nanf(""), 2},
        {"variable_out_of_range", [](HandTree& t) { t.bestvar[0] = 7; }, 0.1f, 0},
        {"child_out_of_range", [](HandTree& t) { t.treemap[0] = 99; }, 0.1f, 0},
        {"cycle_hits_step_limit",
         [](HandTree& t) {
             // Node 1 now splits and both its children are the root, so 0.1 goes 0, 1, 0, 1 and
             // meets no terminal node; only a bound on the steps ends the walk.
             t.status[1] = 1;
             t.treemap[2] = 0;
             t.treemap[3] = 0;
         },
         0.1f, 0},
        {"slot_that_is_not_a_node", [](HandTree& t) { t.status[1] = 0; }, 0.1f, 0},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        HandTree t;
        c.edit(t);
        const float x[1] = {c.value};
        const int32_t nin[1] = {0};
        // -5 is neither a node nor a class here, so a walk that writes nothing fails the checks.
        int32_t jtr[1] = {-5}, nodextr[1] = {-5};
        rf::oob_predict_tree(x, t.split.data(), nin, t.treemap.data(), t.bestvar.data(),
                             t.nodeclass.data(), nullptr, t.status.data(), t.goleft.data(), 1, 1,
                             0, 4, jtr, nodextr, 5);
        EXPECT_EQ(nodextr[0], c.node);
        EXPECT_EQ(jtr[0], t.nodeclass[c.node]);
    }
}

TEST(OobWalk, CategoricalAndInBagUntouched) {
    HandTree t;
    t.goleft[0 * 4 + 2] = 1;  // category 2 goes left
    const int32_t cat[1] = {4};
    const float x[4] = {2.0f, 1.6f, 7.0f, 2.0f};  // 1.6 rounds to 2; 7 is beyond the count
    // Only the last row is in-bag. It holds the same 2.0 as the first, so its untouched 7s come
    // from nin and not from its value.
    const int32_t nin[4] = {0, 0, 0, 1};
    int32_t jtr[4] = {7, 7, 7, 7}, nodextr[4] = {7, 7, 7, 7};
    rf::oob_walk_tree(x, t.split.data(), nin, t.treemap.data(), t.bestvar.data(),
                      t.nodeclass.data(), cat, t.status.data(), t.goleft.data(), 4, 1, 4, jtr,
                      nodextr, 5);
    EXPECT_EQ(nodextr[0], 1);
    EXPECT_EQ(nodextr[1], 1);
    EXPECT_EQ(nodextr[2], 2);
    EXPECT_EQ(nodextr[3], 7);  // in-bag: untouched
    EXPECT_EQ(jtr[3], 7);
}

rf::RandomForestConfig tiny_config() {
    rf::RandomForestConfig cfg;
    cfg.nsample = 2;
    cfg.mdim = 1;
    cfg.ntree = 1;
    cfg.maxnode = 5;
    cfg.maxcat = 4;
    return cfg;
}

TEST(FindTerminalNode, NumericCategoricalAndInvalid) {
    rf::RandomForest f(tiny_config());
    HandTree t;
    auto find = [&](float v) {
        const float row[1] = {v};
        return f.find_terminal_node(row, t.status.data(), t.bestvar.data(), t.split.data(),
                                    t.treemap.data(), t.goleft.data());
    };
    EXPECT_EQ(find(0.5f), 1);
    EXPECT_EQ(find(std::nanf("")), 2);
    // A count of 2 or less is numeric: the threshold decides, whatever the
    // category table holds.
    f.cat_ = {2};
    // 0.7 rounds to category 1, which this flag sends left, and 0.2 to category 0, which stays
    // right: the opposite of what the threshold 0.5 does with both. The results therefore show
    // which rule was used.
    t.goleft[1] = 1;
    EXPECT_EQ(find(0.7f), 2);
    EXPECT_EQ(find(0.2f), 1);
    EXPECT_EQ(find(2.0f), 2);
    EXPECT_EQ(find(-1.5f), 1);
    // A categorical count routes by the table; values outside it go right.
    f.cat_ = {3};
    EXPECT_EQ(find(0.7f), 1);   // category 1 left
    EXPECT_EQ(find(0.2f), 2);   // category 0 right
    EXPECT_EQ(find(3.0f), 2);   // outside the 3 categories
    EXPECT_EQ(find(-1.5f), 2);  // rounds to -1
    EXPECT_EQ(find(std::nanf("")), 2);
    f.cat_ = {9};               // more categories than the table holds
    // 6 is a valid category by the count of 9, but the table has 4 flags per node: index 0 * 4 + 6
    // would read node 1's flags.
    EXPECT_EQ(find(6.0f), 2);
    f.cat_ = {1};
    t.treemap[0] = 1234;
    EXPECT_EQ(find(0.1f), 0);  // child outside the tree
}

TEST(FindTerminalNode, CsrAbsentEntryReadsZero) {
    rf::RandomForest f(tiny_config());
    // Row pointers 0, 1, 1 give row 0 the one stored value 0.9 and row 1 none. So row 0 goes right
    // to node 2, and row 1, read as 0, goes left to node 1.
    f.x_train_sparse_ = rf::SparseMatrixCSR::from_arrays(2, 1, {0.9f}, {0}, {0, 1, 1});
    HandTree t;
    EXPECT_EQ(f.find_terminal_node_csr(0, t.status.data(), t.bestvar.data(), t.split.data(),
                                       t.treemap.data(), t.goleft.data()),
              2);
    EXPECT_EQ(f.find_terminal_node_csr(1, t.status.data(), t.bestvar.data(), t.split.data(),
                                       t.treemap.data(), t.goleft.data()),
              1);
}

TEST(GrowTree, VotesLeafAssignmentsAndOobLists) {
    const growfix::Data d = growfix::signal_in_feature0(200, 4, 3, 0.1);
    for (bool casewise : {false, true}) {
        rf::RandomForestConfig cfg = growfix::base_config(d, rf::TaskType::CLASSIFICATION, 3);
        cfg.compute_leaf_assignments = true;
        cfg.use_casewise = casewise;
        cfg.compute_importance = false;
        auto f = growfix::prepare(d, cfg);
        // Votes add up over the trees, so one tree's share is the difference from the copy taken
        // before it grew.
        std::vector<float> before(f->oob_votes_.size(), 0.0f);
        for (int32_t t = 0; t < cfg.ntree; ++t) {
            f->grow_tree(t, t + cfg.iseed);
            // Node arrays hold the trees one after another, maxnode slots each, while leaf numbers
            // count from 0 within a tree; base + leaf joins the two.
            const size_t base = static_cast<size_t>(t) * cfg.maxnode;
            for (int32_t i = 0; i < d.n; ++i) {
                const int32_t leaf = f->leaf_assignments_[static_cast<size_t>(t) * d.n + i];
                ASSERT_EQ(f->nodestatus_[base + leaf], -1);
                float added = 0.0f;
                for (int32_t c = 0; c < 2; ++c)
                    added += f->oob_votes_[i * 2 + c] - before[i * 2 + c];
                if (f->nin_[i] > 0) {
                    EXPECT_EQ(added, 0.0f);
                    continue;
                }
                // The leaf assignment and the out-of-bag walk must name the same node. nodextr_
                // has one entry per sample and none per tree, so it has to be read before the next
                // tree grows.
                EXPECT_EQ(leaf, f->nodextr_[i]);
                EXPECT_EQ(f->oob_trees_[i].back(), t);
                const float expected = casewise ? f->tnodewt_[base + leaf] : 1.0f;
                EXPECT_FLOAT_EQ(added, expected);
                const int32_t cls = f->nodeclass_[base + leaf];
                EXPECT_FLOAT_EQ(f->oob_votes_[i * 2 + cls] - before[i * 2 + cls], expected);
            }
            before = f->oob_votes_;
        }
        int32_t total_oob_entries = 0;
        for (int32_t i = 0; i < d.n; ++i) {
            total_oob_entries += static_cast<int32_t>(f->oob_trees_[i].size());
            EXPECT_EQ(static_cast<int32_t>(f->oob_trees_[i].size()), f->oob_counts_[i]);
        }
        EXPECT_GT(total_oob_entries, 0);
    }
}

TEST(GrowTree, RegressionTerminalRootAddsItsPrediction) {
    const growfix::Data d = growfix::signal_in_feature0(50, 2, 4);
    rf::RandomForestConfig cfg = growfix::base_config(d, rf::TaskType::REGRESSION, 1);
    cfg.mtry = 0;  // no candidate: the root stays terminal
    auto f = growfix::prepare(d, cfg);
    f->grow_tree(0, cfg.iseed);
    ASSERT_EQ(f->tree_node_counts_[0], 1);
    double mean = 0.0;
    int32_t inbag = 0;
    for (int32_t i = 0; i < d.n; ++i) {
        // A sample drawn several times still counts once: the expected mean divides by the number
        // of distinct in-bag samples, not by the number of draws.
        if (f->nin_[i] == 0) continue;
        // The target goes through scale_regression_target and back by 1000, so the mean is taken
        // over the values that trip leaves and not over the raw ones.
        mean += static_cast<float>(rf::scale_regression_target(d.target[i])) / 1000.0f;
        ++inbag;
    }
    EXPECT_NEAR(f->nodepred_[0], mean / inbag, 1e-5);
    // One tree gives one term, so the sum equals the prediction exactly and needs no tolerance;
    // in-bag rows keep 0.
    for (int32_t i = 0; i < d.n; ++i)
        EXPECT_EQ(f->oob_regression_sums_[i], f->nin_[i] == 0 ? f->nodepred_[0] : 0.0f);
}

TEST(GrowTree, IseedChangesSplitsNotBootstrap) {
    const growfix::Data d = growfix::signal_in_feature0(120, 6, 5, 0.2);
    rf::RandomForestConfig cfg = growfix::base_config(d, rf::TaskType::CLASSIFICATION, 4);
    auto a = growfix::prepare(d, cfg);
    cfg.iseed = 999;
    auto b = growfix::prepare(d, cfg);
    growfix::grow_all(*a);
    growfix::grow_all(*b);
    EXPECT_EQ(a->oob_counts_, b->oob_counts_);
    EXPECT_NE(a->bestvar_, b->bestvar_);
}

// --- determinism -------------------------------------------------------------

using bitcheck::same_bits;

// Large enough that every parallel region runs on several threads: the
// regression search (nodes above 100 members), the importance walks and the
// proximity update (above 512 rows).
std::unique_ptr<rf::RandomForest> grown(rf::TaskType task, bool hist, int threads) {
    const growfix::Data d = growfix::signal_in_feature0(800, 10, 9, 0.1);
    rf::RandomForestConfig cfg = growfix::base_config(d, task, 2);
    cfg.mtry = 3;
    cfg.use_histogram = hist;
    cfg.compute_local_importance = true;
    cfg.compute_proximity = true;
    cfg.compute_proximity_importance = true;
    // The OpenMP setting outlives this call, so the earlier value is put back for later tests.
    // Set-up and growth both run under the requested count.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    auto f = growfix::prepare(d, cfg);
    growfix::grow_all(*f);
    omp_set_num_threads(saved);
    return f;
}

TEST(GrowTree, BitIdenticalAcrossRunsAndThreadCounts) {
    for (rf::TaskType task : {rf::TaskType::CLASSIFICATION, rf::TaskType::REGRESSION}) {
        for (bool hist : {false, true}) {
            // The histogram regression search has no parallel loop of its own.
            if (hist && task == rf::TaskType::REGRESSION) continue;
            SCOPED_TRACE("task " + std::to_string(static_cast<int>(task)) + " histogram " +
                         std::to_string(hist));
            auto ref = grown(task, hist, 1);
            // The second run at 1 thread tests repeatability alone; the one at 8 adds the effect
            // of threads. Three of the four task and search pairs run, so nine forests are grown
            // in all.
            for (int threads : {1, 8}) {
                auto f = grown(task, hist, threads);
                EXPECT_TRUE(same_bits(ref->nodestatus_, f->nodestatus_));
                EXPECT_TRUE(same_bits(ref->bestvar_, f->bestvar_));
                EXPECT_TRUE(same_bits(ref->xbestsplit_, f->xbestsplit_));
                EXPECT_TRUE(same_bits(ref->treemap_, f->treemap_));
                EXPECT_TRUE(same_bits(ref->catgoleft_, f->catgoleft_));
                EXPECT_TRUE(same_bits(ref->nodeclass_, f->nodeclass_));
                EXPECT_TRUE(same_bits(ref->nodepred_, f->nodepred_));
                EXPECT_TRUE(same_bits(ref->tree_node_counts_, f->tree_node_counts_));
                // Floating-point sums depend on the order of addition, so from here on a check can
                // fail even between identical trees, when threads add the same terms in another
                // order.
                EXPECT_TRUE(same_bits(ref->oob_votes_, f->oob_votes_));
                EXPECT_TRUE(same_bits(ref->oob_regression_sums_, f->oob_regression_sums_));
                EXPECT_TRUE(same_bits(ref->avimp_, f->avimp_));
                EXPECT_TRUE(same_bits(ref->sqsd_, f->sqsd_));
                EXPECT_TRUE(same_bits(ref->sample_importance_, f->sample_importance_));
                EXPECT_TRUE(same_bits(ref->local_importance_, f->local_importance_));
                EXPECT_TRUE(same_bits(ref->proximity_importance_, f->proximity_importance_));
                EXPECT_TRUE(same_bits(ref->proximity_, f->proximity_));
            }
        }
    }
}

}  // namespace
