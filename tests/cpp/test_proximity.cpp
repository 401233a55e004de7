// Proximity update, finishing, RF-GAP and proximity importance.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "grow_fixtures.hpp"
#include "proximity.hpp"
#include "run_options.hpp"

namespace {

// Leaves 1 and 2; samples 0 (OOB) 1 (in bag twice) 2 (in bag) in leaf 1,
// 3 (OOB) 4 (in bag) in leaf 2, 5 (OOB) without a terminal node.
struct OneTree {
    std::vector<int32_t> status{1, -1, -1};
    std::vector<int32_t> nodextr{1, 1, 1, 2, 2, -1};
    // These in-bag counts give leaf 1 a total of 2 + 1 = 3 draws and leaf 2 a total of 1, which
    // are the denominators of the casewise weights.
    std::vector<int32_t> nin{0, 2, 1, 0, 1, 0};
};

// Adds one tree to a zeroed 6 x 6 matrix and returns it. The row is the in-bag sample and the
// column the OOB sample, so prox[1 * 6 + 0] belongs to the pair of in-bag 1 and OOB 0.
std::vector<double> update(const OneTree& t, bool casewise, bool large) {
    const int32_t n = 6;
    std::vector<double> prox(n * n, 0.0);
    std::vector<int32_t> rank(3), pos(n), srank(n), grouped(n);
    // The path is chosen by a process-wide option, so it is set just before the call and put back
    // to false afterwards; otherwise later tests would run on the large path.
    rf::run_options.sparse_proximity = large;
    rf::update_proximity_tree(t.status.data(), t.nodextr.data(), t.nin.data(), n, 3, prox.data(),
                              rank.data(), nullptr, pos.data(), srank.data(), nullptr,
                              grouped.data(), casewise);
    rf::run_options.sparse_proximity = false;
    return prox;
}

TEST(Proximity, OneTreeContributions) {
    OneTree t;
    for (bool large : {false, true}) {
        const std::vector<double> p = update(t, false, large);
        std::vector<double> expected(36, 0.0);
        expected[1 * 6 + 0] = 1.0;  // in-bag 1 with OOB 0
        expected[2 * 6 + 0] = 1.0;
        expected[4 * 6 + 3] = 1.0;
        // Comparing the whole matrix also checks that the diagonal, the mirrored cells and the row
        // and column of sample 5 stay zero.
        EXPECT_EQ(p, expected) << "large path " << large;
        const std::vector<double> c = update(t, true, large);
        // Casewise, an in-bag sample weighs its own draws over all draws in the leaf: sample 1
        // gets 2 / 3 and sample 2 gets 1 / 3. Sample 4 is alone in leaf 2 and gets 1 / 1.
        EXPECT_DOUBLE_EQ(c[1 * 6 + 0], 2.0 / 3.0);
        EXPECT_DOUBLE_EQ(c[2 * 6 + 0], 1.0 / 3.0);
        EXPECT_DOUBLE_EQ(c[4 * 6 + 3], 1.0);
        // The tree update fills one direction only; symmetry comes from the finishing step.
        EXPECT_EQ(c[0 * 6 + 1], 0.0);
    }
}

std::unique_ptr<rf::RandomForest> proximity_forest(bool large, bool rfgap) {
    const growfix::Data d = growfix::signal_in_feature0(600, 4, 31, 0.1);
    rf::RandomForestConfig cfg = growfix::base_config(d, rf::TaskType::CLASSIFICATION, 5);
    cfg.compute_importance = false;
    cfg.compute_proximity = true;
    cfg.use_rfgap = rfgap;
    auto f = growfix::prepare(d, cfg);
    // The option has to be in force while the trees grow, since that is when their proximity
    // contributions are added up.
    rf::run_options.sparse_proximity = large;
    growfix::grow_all(*f);
    rf::run_options.sparse_proximity = false;
    return f;
}

TEST(Proximity, LargePathEqualsSmallPathAndFinishes) {
    auto small = proximity_forest(false, false);
    auto large = proximity_forest(true, false);
    const size_t n = 600;
    ASSERT_EQ(small->proximity_.size(), n * n);
    // The two paths must agree bit for bit, not just within a tolerance, so the bytes are
    // compared.
    ASSERT_EQ(0, std::memcmp(small->proximity_.data(), large->proximity_.data(),
                             n * n * sizeof(double)));
    std::vector<double> fin(n * n);
    rf::finish_proximity(600, small->oob_counts_.data(), small->proximity_.data(), fin.data());
    for (size_t a = 0; a < n; ++a) {
        EXPECT_EQ(fin[a * n + a], 1.0);
        // Starting at a + 1 visits each unordered pair once, and ASSERT stops at the first bad
        // pair instead of reporting up to 179,700 of them.
        for (size_t b = a + 1; b < n; ++b) {
            ASSERT_EQ(fin[a * n + b], fin[b * n + a]);
            ASSERT_GE(fin[a * n + b], 0.0);
        }
    }
}

TEST(Proximity, FinishLeavesNeverOobColumnUnscaled) {
    // counts {2, 0}: column 0 is divided by 2, column 1 not; then averaged.
    const std::vector<double> src{0.0, 4.0, 2.0, 0.0};
    const std::vector<int32_t> counts{2, 0};
    // The -1.0 fill makes a cell that finishing fails to write show up in the checks below.
    std::vector<double> dst(4, -1.0);
    rf::finish_proximity(2, counts.data(), src.data(), dst.data());
    EXPECT_EQ(dst[0], 1.0);
    EXPECT_EQ(dst[3], 1.0);
    // The mirrored entries 4.0 and 2.0 first average to 3.0. Column 1 keeps 3.0 because its count
    // is 0, column 0 becomes 3.0 / 2 = 1.5, and their mean is 2.25.
    EXPECT_DOUBLE_EQ(dst[1], (3.0 + 1.5) * 0.5);
    EXPECT_EQ(dst[1], dst[2]);
}

TEST(Proximity, RfGapColumnsSumToOne) {
    auto f = proximity_forest(false, true);
    const int32_t n = f->config_.nsample, T = f->config_.ntree;
    std::vector<int32_t> nin, leaf;
    for (int32_t t = 0; t < T; ++t) {
        // The per-tree vectors are laid end to end, so sample i of tree t sits at t * n + i. Both
        // arrays must be filled in the same tree order for a count to meet its own leaf.
        nin.insert(nin.end(), f->rfgap_nin_[t].begin(), f->rfgap_nin_[t].end());
        leaf.insert(leaf.end(), f->rfgap_nodextr_[t].begin(), f->rfgap_nodextr_[t].end());
    }
    std::vector<double> p(static_cast<size_t>(n) * n, 0.0);
    rf::compute_rfgap_proximity(p.data(), nin.data(), leaf.data(), T, n);
    for (int32_t i = 0; i < n; ++i) {
        double col = 0.0;
        // Column i collects the weights that OOB sample i gives to the in-bag samples k, so the
        // sum runs down the rows.
        for (int32_t k = 0; k < n; ++k) col += p[static_cast<size_t>(k) * n + i];
        if (f->oob_counts_[i] > 0) {
            EXPECT_NEAR(col, 1.0, 1e-12) << "sample " << i;
            // A sample is never in bag and out of bag in the same tree, so it gives itself no
            // weight.
            EXPECT_EQ(p[static_cast<size_t>(i) * n + i], 0.0);
        } else {
            // Without any OOB tree there are no weights to share out, and the sample counts as
            // similar to itself alone.
            EXPECT_EQ(p[static_cast<size_t>(i) * n + i], 1.0);
        }
    }
    // This works in place and mixes each column with its mirrored row, so the column sums have to
    // be checked before it.
    rf::symmetrize_proximity(p.data(), n);
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = a + 1; b < n; ++b)
            ASSERT_EQ(p[static_cast<size_t>(a) * n + b], p[static_cast<size_t>(b) * n + a]);
}

TEST(ProximityImportance, MisclassifiedAndSingleSampleAddNothing) {
    // Root splits feature 0 at 0.5; sample 0 (x 0.2, OOB) sits in leaf 1.
    std::vector<int32_t> status{1, -1, -1}, bestvar{0, 0, 0}, treemap{1, 2, 0, 0, 0, 0},
        nodeclass{0, 0, 1}, goleft(3 * 2, 0);
    std::vector<float> split{0.5f, 0, 0};
    std::vector<float> x{0.2f, 0.9f};
    // Sample 0 is the only OOB sample and sample 1 the only in-bag one, in leaf 2. With two
    // samples, the partner whose value replaces that of sample 0 can only be sample 1.
    std::vector<int32_t> nin{0, 1}, nodextr{1, 2};
    const int32_t node_count = 3;
    rf::ProximityImportanceInput in;
    in.samples.x = x.data();
    in.samples.n = 2;
    in.samples.m = 1;
    in.samples.nin = nin.data();
    in.samples.nodextr = nodextr.data();
    // The view and the input hold raw pointers, so the vectors and node_count must outlive the
    // calls. It also means that later edits to labels reach the next call without setting the
    // input again.
    in.tree = rf::NodeArraysView{treemap.data(),   status.data(), split.data(), bestvar.data(),
                                 nodeclass.data(), goleft.data(), &node_count,  3,
                                 2};
    in.inv_noob = 1.0f;
    std::vector<int32_t> labels{0, 1};
    in.samples.labels = labels.data();
    std::vector<float> out(2, 0.0f);
    rf::proximity_importance_tree(in, out.data());
    EXPECT_EQ(out[0], 1.0f);  // the partner's 0.9 moves it to leaf 2
    // Clearing removes the 1.0 of the first call, so that the next check sees only what the second
    // call adds.
    std::fill(out.begin(), out.end(), 0.0f);
    labels[0] = 1;  // now misclassified by its leaf
    rf::proximity_importance_tree(in, out.data());
    EXPECT_EQ(out[0], 0.0f);
    in.samples.n = 1;  // the partner is the sample itself
    // The label is made correct again, so a zero result now comes from the missing partner and not
    // from a misclassification.
    labels[0] = 0;
    rf::proximity_importance_tree(in, out.data());
    EXPECT_EQ(out[0], 0.0f);
}

}  // namespace
