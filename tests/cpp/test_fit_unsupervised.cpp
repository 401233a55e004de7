// Unsupervised fits: synthetic rows, layout after the fit, grouping.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "fit_fixtures.hpp"
#include "random_forest.hpp"
#include "unsupervised.hpp"

namespace {

using rf::RandomForest;
using rf::TaskType;

// Independent reference of the synthetic columns, sharing no code with the
// library: std::mt19937 (whose output sequence the standard fixes) drives a
// Fisher-Yates shuffle whose uniform draws reject words above the largest
// multiple of the range; columns short enough place two positions per draw.
struct Reference {
    // One generator feeds both the shuffle and, when rows are redrawn, the later position draws,
    // so the number and order of the calls to it decide every result.
    std::mt19937 gen;

    explicit Reference(uint32_t seed) : gen(seed) {}

    uint64_t below(uint64_t range) {  // uniform in [0, range)
        // scale is the number of words that share each result. For range 10 it is 429496729, so
        // words from 4294967290 up are drawn again and the ten results stay equally likely. The
        // range must lie between 1 and 4294967295: zero would divide by zero, and a larger one
        // gives scale 0 and a loop that cannot end.
        const uint64_t scale = 4294967295ull / range;
        for (;;) {
            const uint64_t u = gen();
            if (u < range * scale) return u / scale;
        }
    }

    std::vector<float> shuffled(std::vector<float> v) {
        const uint64_t n = v.size();
        // Columns of zero or one value return before any draw, so the generator is left untouched.
        if (n < 2) return v;
        // The paired branch needs a range of up to (n - 1) * n in one 32-bit word. 65535 values
        // still fit, since 4294967295 / 65535 is 65537; 65536 values give 65535 and go one
        // position per draw.
        if (4294967295ull / n < n) {
            for (uint64_t i = 1; i < n; ++i) std::swap(v[i], v[below(i + 1)]);
            return v;
        }
        uint64_t i = 1;
        // Position 0 needs no draw, which leaves n - 1 positions. For even n that is odd, so
        // position 1 is placed alone and the rest pair up: n = 4 places 1, then 2 with 3, while n
        // = 5 places 1 with 2, then 3 with 4.
        if (n % 2 == 0) std::swap(v[i++], v[below(2)]);
        for (; i < n; i += 2) {
            // One draw is split into two independent indexes: the quotient lies in [0, i] and the
            // remainder in [0, i + 1]. With i = 2 the range is 12, and x = 7 swaps v[2] with v[1],
            // then v[3] with v[3]. The swaps must run in this order, because the second may move
            // what the first has just placed.
            const uint64_t x = below((i + 1) * (i + 2));
            std::swap(v[i], v[x / (i + 2)]);
            std::swap(v[i + 1], v[x % (i + 2)]);
        }
        return v;
    }
};

// Synthetic rows of X (n x m) by the reference.
std::vector<float> reference_rows(const std::vector<float>& X, int32_t n, int32_t m, int32_t s,
                                  float ratio, int32_t iseed) {
    std::vector<float> rows(static_cast<size_t>(s) * m);
    for (int32_t f = 0; f < m; ++f) {
        // Each column has its own generator, so its result does not depend on which columns were
        // handled before it. The sum is unsigned because it can pass the signed range: seed
        // 2147483000 already gives 2148483003 for column 1.
        Reference r(static_cast<uint32_t>(f) * 1000003u + static_cast<uint32_t>(iseed));
        std::vector<float> col;
        for (int32_t i = 0; i < n; ++i) col.push_back(X[static_cast<size_t>(i) * m + f]);
        col = r.shuffled(col);
        for (int32_t k = 0; k < s; ++k) {
            // Up to ratio 1 the first s shuffled values are taken, so no position repeats and s
            // must not exceed n. Above 1 there are more rows than values, so positions are drawn
            // with replacement, continuing the generator from where the shuffle left it.
            const uint64_t pos = ratio <= 1.0f ? static_cast<uint64_t>(k) : r.gen() % n;
            rows[static_cast<size_t>(k) * m + f] = col[pos];
        }
    }
    return rows;
}

// Relies on the real rows coming first in the row-major matrix, and on the fit having set
// n_real_samples; the result starts at the first synthetic row.
std::vector<float> synthetic_part(const RandomForest& f) {
    const size_t real = static_cast<size_t>(f.config_.n_real_samples) * f.config_.mdim;
    return std::vector<float>(f.x_train_unsupervised_.begin() + real,
                              f.x_train_unsupervised_.end());
}

TEST(FitUnsupervised, SyntheticColumnsArePermutationsMatchingTheReference) {
    const fitfix::Table t = fitfix::friedman1(100, 1.0, 7u);
    std::vector<std::vector<float>> runs;
    const int default_threads = omp_get_max_threads();
    // One thread against four shows that the split of work does not matter; the second run with
    // four shows that the result repeats.
    for (const int threads : {1, 4, 4}) {
        omp_set_num_threads(threads);
        rf::RandomForestConfig c = fitfix::config_for(t, TaskType::UNSUPERVISED, 2);
        c.iseed = 2147483000;  // feature seeds wrap in 32 bits
        RandomForest f(c);
        f.fit_dense_unsupervised(t.x.data());
        ASSERT_EQ(f.n_synthetic_, 100);
        runs.push_back(synthetic_part(f));
    }
    // The setting made in the loop would otherwise carry over into later tests of the same
    // process.
    omp_set_num_threads(default_threads);
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[1], runs[2]);
    // Equal runs could still be equally wrong, so one of them is compared with the independent
    // reference too.
    EXPECT_EQ(runs[0], reference_rows(t.x, 100, 10, 100, 1.0f, 2147483000));
    for (int32_t f = 0; f < 10; ++f) {
        std::vector<float> real, synthetic;
        for (int32_t i = 0; i < 100; ++i) {
            real.push_back(t.x[i * 10 + f]);
            synthetic.push_back(runs[0][i * 10 + f]);
        }
        // Must be checked before the sorts below, which discard the row order. Unequal here and
        // equal once sorted means the same values in another order.
        EXPECT_NE(real, synthetic) << "column " << f << " was not shuffled";
        std::sort(real.begin(), real.end());
        std::sort(synthetic.begin(), synthetic.end());
        EXPECT_EQ(real, synthetic) << "column " << f;
    }
}

TEST(FitUnsupervised, SyntheticRowCountsAndDrawnPositions) {
    struct Case {
        int32_t n;
        float ratio;
        int32_t rows;
    };
    // 70000 rows take the one-position-per-draw shuffle.
    for (const Case& k : {Case{100, 0.001f, 1}, Case{100, 2.5f, 250}, Case{7, 0.5f, 3},
                          Case{70000, 0.0005f, 35}}) {
        // The product is cut down to a whole number but never below one in these cases: 7 * 0.5 =
        // 3.5 gives 3, and 100 * 0.001 = 0.1 gives 1.
        EXPECT_EQ(rf::synthetic_row_count(k.n, k.ratio), k.rows);
        std::vector<float> X(static_cast<size_t>(k.n) * 2);
        // Multiples of 0.5 are exact in float, and none is negative, so the -1 filler below cannot
        // be mistaken for data.
        for (size_t i = 0; i < X.size(); ++i) X[i] = static_cast<float>(i % 977) * 0.5f;
        std::vector<float> out((static_cast<size_t>(k.n) + k.rows) * 2, -1.0f);
        rf::generate_synthetic_columns(X.data(), k.n, 2, k.rows, k.ratio, 99, out.data());
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 2 * k.n, [](float v) { return v == -1.0f; }))
            << "real rows are not written";
        EXPECT_EQ(std::vector<float>(out.begin() + 2 * k.n, out.end()),
                  reference_rows(X, k.n, 2, k.rows, k.ratio, 99))
            << k.n << " rows, ratio " << k.ratio;
    }
    // 1000 * 1e10 is 1e13, far more rows than an int32_t can count.
    EXPECT_THROW(rf::synthetic_row_count(1000, 1e10f), std::runtime_error);
}

TEST(FitUnsupervised, LayoutAfterCpuFitCountsRealAndSyntheticRows) {
    const fitfix::Table t = fitfix::two_blobs(50, 3, 8.0f, 3u);
    rf::RandomForestConfig c = fitfix::config_for(t, TaskType::UNSUPERVISED, 5);
    c.compute_leaf_assignments = true;
    RandomForest f(c);
    f.fit_dense_unsupervised(t.x.data());
    EXPECT_EQ(f.config_.nsample, 200);
    EXPECT_EQ(f.config_.n_real_samples, 100);
    EXPECT_EQ(f.n_total_, 200);
    EXPECT_EQ(f.config_.nclass, 2);
    // 401 is 2 * 200 + 1, so the node limit follows the doubled row count, not the 100 rows passed
    // in.
    EXPECT_EQ(f.config_.maxnode, 401);
    EXPECT_EQ(std::vector<float>(f.x_train_unsupervised_.begin(), f.x_train_unsupervised_.begin() + 300),
              t.x);
    EXPECT_EQ(f.y_train_unsupervised_.size(), 200u);
    // Real rows are class 1 and synthetic rows class 0, in two unbroken blocks.
    EXPECT_EQ(std::count(f.y_train_unsupervised_.begin(), f.y_train_unsupervised_.begin() + 100, 1), 100);
    EXPECT_EQ(std::count(f.y_train_unsupervised_.begin() + 100, f.y_train_unsupervised_.end(), 0), 100);
    EXPECT_EQ(f.oob_counts_.size(), 200u);
    EXPECT_EQ(f.proximity_groups_.size(), 200u);
    EXPECT_EQ(f.outlier_scores_.size(), 200u);
    EXPECT_EQ(f.leaf_assignments_.size(), 200u * 5u);
    EXPECT_TRUE(f.sample_weights_.empty());
}

TEST(FitUnsupervised, SeparatedBlobsAreToldFromSyntheticRows) {
    const fitfix::Table t = fitfix::two_blobs(100, 5, 10.0f, 11u);
    rf::RandomForestConfig c = fitfix::config_for(t, TaskType::UNSUPERVISED, 100);
    c.compute_proximity = true;
    RandomForest f(c);
    f.fit_dense_unsupervised(t.x.data());
    // The two classes are equally large, so guessing would err on about half of the rows.
    EXPECT_LT(f.oob_error_, 0.25f);
    ASSERT_TRUE(f.proximity_final_);
    // 400 is 200 real rows plus as many synthetic ones; the stored groups must agree with a fresh
    // grouping of the final matrix.
    EXPECT_EQ(f.proximity_groups_, rf::group_by_proximity(f.proximity_, 400));

    // New rows near a blob take the group of a training row of that blob.
    std::vector<int32_t> groups(2);
    const std::vector<float> x = {0.1f, 0.0f, 0.2f, -0.1f, 0.0f, 10.1f, 9.9f, 10.0f, 10.2f, 9.8f};
    f.predict_dispatch(x.data(), 2, groups.data());
    // Checks that each returned group occurs among the training groups, not which blob it belongs
    // to.
    for (int32_t g : groups) {
        EXPECT_NE(std::find(f.proximity_groups_.begin(), f.proximity_groups_.end(), g),
                  f.proximity_groups_.end());
    }
}

TEST(FitUnsupervised, GroupingIsDecidedByTheOpeningSample) {
    const std::vector<double> P = {1.0, 0.6, 0.4,  //
                                   0.6, 1.0, 0.9,  //
                                   0.4, 0.9, 1.0};
    // Sample 0 opens group 0 and sample 1 joins it at 0.6. Sample 2 has only 0.4 with the opener,
    // so it opens group 1 despite its 0.9 with sample 1: members other than the opener do not
    // count.
    EXPECT_EQ(rf::group_by_proximity(P, 3), (std::vector<int32_t>{0, 0, 1}));
    // A proximity of exactly 0.5 is not enough to join, so the second sample opens its own group.
    const std::vector<double> exactly_half = {1.0, 0.5, 0.5, 1.0};
    EXPECT_EQ(rf::group_by_proximity(exactly_half, 2), (std::vector<int32_t>{0, 1}));
}

TEST(FitUnsupervised, MtryDefaults) {
    struct Case {
        int32_t features;
        rf::UnsupervisedMode mode;
        int32_t mtry;
    };
    using M = rf::UnsupervisedMode;
    // The expected values match the rounded-down square root for classification style and a third
    // for regression style. Nine features give 3 both ways; five tell them apart, with 2 against
    // 1.
    for (const Case& k : {Case{9, M::CLASSIFICATION_STYLE, 3}, Case{9, M::REGRESSION_STYLE, 3},
                          Case{5, M::CLASSIFICATION_STYLE, 2}, Case{5, M::REGRESSION_STYLE, 1}}) {
        rf::RandomForestConfig c;
        c.task_type = TaskType::UNSUPERVISED;
        c.mdim = k.features;
        // Zero asks for the default, which setup_unsupervised fills in without a fit.
        c.mtry = 0;
        c.unsupervised_mode = k.mode;
        c.nsample = 10;
        RandomForest f(c);
        f.setup_unsupervised();
        EXPECT_EQ(f.config_.mtry, k.mtry) << k.features;
        EXPECT_EQ(f.config_.nclass, 2);
    }
}

TEST(FitUnsupervised, KeepingRealRowsTakesTheirBlockOfEveryPerRowResult) {
    const fitfix::Table t = fitfix::two_blobs(30, 3, 8.0f, 5u);  // 60 real rows
    rf::RandomForestConfig c = fitfix::config_for(t, TaskType::UNSUPERVISED, 6);
    c.compute_leaf_assignments = true;
    c.compute_proximity = true;
    c.compute_local_importance = true;
    c.compute_proximity_importance = true;
    RandomForest f(c);
    f.fit_dense_unsupervised(t.x.data());
    const size_t n = 60, N = 120, T = 6, m = 3;
    ASSERT_EQ(f.config_.nsample, static_cast<int32_t>(N));
    ASSERT_EQ(f.proximity_.size(), N * N);
    ASSERT_EQ(f.local_importance_.size(), N * m);
    // Copies are needed because keep_real_rows shrinks these arrays in place.
    const std::vector<double> prox = f.proximity_;
    const std::vector<int16_t> leaves = f.leaf_assignments_;
    const std::vector<float> local = f.local_importance_;
    const std::vector<int32_t> counts = f.oob_counts_;
    const std::vector<int32_t> groups = f.proximity_groups_;
    const float oob_error = f.oob_error_;
    const std::vector<float> importance = f.importance_;

    rf::keep_real_rows(f);
    EXPECT_EQ(f.config_.nsample, static_cast<int32_t>(n));
    ASSERT_EQ(f.proximity_.size(), n * n);
    for (size_t i = 0; i < n; ++i) {
        // Dropping columns changes the row stride, so a plain resize would not do: entry (1, 0)
        // moves from index 120 to index 60.
        for (size_t j = 0; j < n; ++j) EXPECT_EQ(f.proximity_[i * n + j], prox[i * N + j]);
    }
    ASSERT_EQ(f.leaf_assignments_.size(), T * n);
    // Leaves are stored tree by tree, so each tree gives up its own synthetic tail. Inside this
    // loop t is the tree number and hides the table t, which is used again further down.
    for (size_t t = 0; t < T; ++t) {
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(f.leaf_assignments_[t * n + i], leaves[t * N + i]);
    }
    // Per-row arrays have the real rows in front, so their first n * m or n entries are what
    // remains.
    EXPECT_EQ(f.local_importance_, std::vector<float>(local.begin(), local.begin() + n * m));
    EXPECT_EQ(f.oob_counts_, std::vector<int32_t>(counts.begin(), counts.begin() + n));
    EXPECT_EQ(f.proximity_groups_, std::vector<int32_t>(groups.begin(), groups.begin() + n));
    // The groups of the real rows are those of their own block.
    EXPECT_EQ(f.proximity_groups_, rf::group_by_proximity(f.proximity_, static_cast<int32_t>(n)));
    EXPECT_EQ(f.oob_trees_.size(), n);
    EXPECT_EQ(f.proximity_importance_.size(), n * m);
    EXPECT_EQ(f.outlier_scores_.size(), n);
    EXPECT_TRUE(f.x_train_unsupervised_.empty());
    // What the fit learnt from every row stays.
    EXPECT_EQ(f.oob_error_, oob_error);
    EXPECT_EQ(f.importance_, importance);

    // New rows are grouped against the real rows only; every row of X is
    // its own nearest row.
    std::vector<int32_t> assigned(n);
    f.predict_dispatch(t.x.data(), static_cast<int32_t>(n), assigned.data());
    EXPECT_EQ(assigned, f.proximity_groups_);

    // A forest of another task is left as it is.
    rf::RandomForestConfig cc = fitfix::config_for(t, TaskType::CLASSIFICATION, 3);
    RandomForest classifier(cc);
    classifier.fit_dense_classification(t.x.data(), t.label.data(), nullptr);
    // A real-row count below nsample is set by hand, so that the task type alone must keep the 60
    // rows from being cut to 10.
    classifier.config_.n_real_samples = 10;
    rf::keep_real_rows(classifier);
    EXPECT_EQ(classifier.config_.nsample, static_cast<int32_t>(n));
}

}  // namespace
