// Outlier anchors and scores on random leaf tables, against brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "random_forest.hpp"

namespace {

std::unique_ptr<rf::RandomForest> random_leaf_forest(int n, int T, int n_leaves, unsigned seed,
                                                     int iseed = 12345) {
    rf::RandomForestConfig c;
    c.nsample = n;
    c.ntree = T;
    c.mdim = 2;
    c.maxnode = 31;
    c.iseed = iseed;
    c.compute_importance = false;
    c.compute_leaf_assignments = true;
    auto f = std::make_unique<rf::RandomForest>(c);
    std::mt19937 gen(seed);
    f->leaf_assignments_.resize(static_cast<size_t>(n) * T);
    for (auto& leaf : f->leaf_assignments_) leaf = static_cast<int16_t>(1 + gen() % n_leaves);
    return f;
}

// Sizes below and above the work at which the loops go parallel.
struct Size {
    int n, T;
};
const Size kSizes[] = {{45, 25}, {400, 170}};

double shared_fraction(const rf::RandomForest& f, int i, int j) {
    const int n = f.config_.nsample;
    int same = 0;
    for (int t = 0; t < f.config_.ntree; ++t) {
        same += f.leaf_assignments_[t * n + i] == f.leaf_assignments_[t * n + j];
    }
    return static_cast<double>(same) / f.config_.ntree;
}

// Median and MAD of each sample's group (one group when labels are empty),
// in double.
struct GroupScale {
    std::vector<double> med, mad;
};

GroupScale group_scale(const std::vector<double>& raw, const std::vector<int>& labels) {
    std::map<int, std::vector<int>> groups;
    for (size_t i = 0; i < raw.size(); ++i) groups[labels.empty() ? 0 : labels[i]].push_back(i);
    GroupScale g{std::vector<double>(raw.size()), std::vector<double>(raw.size())};
    for (const auto& group : groups) {
        std::vector<double> v;
        for (int i : group.second) v.push_back(raw[i]);
        std::sort(v.begin(), v.end());
        const double med = v[v.size() / 2];
        for (double& x : v) x = std::fabs(x - med);
        std::sort(v.begin(), v.end());
        double mad = v[v.size() / 2];
        if (mad < 1e-10) mad = 1.0;
        for (int i : group.second) {
            g.med[i] = med;
            g.mad[i] = mad;
        }
    }
    return g;
}

// Scores are (raw - median) / MAD per group. Compared in the raw domain
// (score x MAD + median), 1e-5 relative: when a group's raw values lie close
// together, MAD is small and the scores magnify float rounding.
void expect_scores(const std::vector<float>& got, const std::vector<double>& raw,
                   const std::vector<int>& labels) {
    ASSERT_EQ(got.size(), raw.size());
    const GroupScale g = group_scale(raw, labels);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i] * g.mad[i] + g.med[i], raw[i], 1e-5 * std::fabs(raw[i])) << "sample " << i;
    }
}

TEST(OutlierScores, FullModeMatchesBruteForcePerClass) {
    for (const Size size : kSizes) {
        const int n = size.n;
        auto f = random_leaf_forest(n, size.T, 4, 11);
        f->leaf_assignments_[3 * n + 7] = 30;  // a leaf of its own in one tree
        std::vector<int> labels(n);
        for (int i = 0; i < n; ++i) labels[i] = (i * 7) % 3;
        f->y_train_classification_ = labels;

        // A classifier sums over the sample's own class; other tasks over
        // every sample, normalised globally.
        std::vector<double> raw_class(n), raw_all(n);
        for (int i = 0; i < n; ++i) {
            double in_class = 0.0, all = 0.0;
            for (int j = 0; j < n; ++j) {
                if (j == i) continue;
                const double p2 = std::pow(shared_fraction(*f, i, j), 2);
                all += p2;
                if (labels[j] == labels[i]) in_class += p2;
            }
            raw_class[i] = in_class > 1e-10 ? (n - 1) / in_class : n * 1e10;
            raw_all[i] = all > 1e-10 ? (n - 1) / all : n * 1e10;
        }
        expect_scores(f->compute_outlier_scores("full", 10), raw_class, labels);
        EXPECT_TRUE(f->inverted_index_built_);

        f->config_.task_type = rf::TaskType::REGRESSION;
        expect_scores(f->compute_outlier_scores("anything but greedy", 10), raw_all, {});
    }
}

TEST(OutlierScores, IsolatedSampleGetsFixedLargeValue) {
    const int n = 6;
    auto f = random_leaf_forest(n, 3, 1, 1);  // everyone in leaf 1
    for (int t = 0; t < 3; ++t) f->leaf_assignments_[t * n + 2] = 9;
    f->compute_outlier_scores("full", 0);
    // raw: 5 / (4 x 1^2) = 1.25 for the five, 6e10 for sample 2; median 1.25, MAD 0 -> 1.
    EXPECT_FLOAT_EQ(f->outlier_scores_[0], 0.0f);
    EXPECT_FLOAT_EQ(f->outlier_scores_[2], 6e10f - 1.25f);
}

TEST(OutlierScores, GreedyModeUsesCachedAnchors) {
    for (const Size size : kSizes) {
        const int n = size.n;
        auto f = random_leaf_forest(n, size.T, 3, 4);
        const auto anchors = f->select_outlier_anchors(6, "diverse");
        ASSERT_EQ(anchors.size(), 6u);
        std::vector<double> raw(n);
        for (int i = 0; i < n; ++i) {
            double s = 0.0;
            for (int a : anchors) {
                if (a != i) s += std::pow(shared_fraction(*f, i, a), 2);
            }
            raw[i] = s > 1e-10 ? 6.0 / s : 6e10;
        }
        expect_scores(f->compute_outlier_scores("greedy", 6), raw, {});
        EXPECT_EQ(f->outlier_anchors_, anchors);

        // A classifier's sample is compared with the anchors of its own class.
        std::vector<int> labels(n);
        for (int i = 0; i < n; ++i) labels[i] = i % 2;
        f->y_train_classification_ = labels;
        for (int i = 0; i < n; ++i) {
            double s = 0.0;
            for (int a : anchors) {
                if (a != i && labels[a] == labels[i]) s += std::pow(shared_fraction(*f, i, a), 2);
            }
            raw[i] = s > 1e-10 ? 6.0 / s : 6e10;
        }
        expect_scores(f->compute_outlier_scores("greedy", 6), raw, labels);
        f->y_train_classification_.clear();

        // A different count replaces the cache by random anchors.
        f->compute_outlier_scores("greedy", 4);
        EXPECT_EQ(f->outlier_anchors_.size(), 4u);
    }
}

TEST(OutlierScores, GreedyWithoutAnchorsAndWithAllSamples) {
    auto f = random_leaf_forest(10, 5, 2, 8);
    for (float s : f->compute_outlier_scores("greedy", 0)) EXPECT_EQ(s, 0.0f);
    EXPECT_TRUE(f->outlier_anchors_.empty());

    f->compute_outlier_scores("greedy", 100);
    std::vector<int32_t> all(10);
    for (int i = 0; i < 10; ++i) all[i] = i;
    EXPECT_EQ(f->outlier_anchors_, all);
}

TEST(OutlierScores, MissingLeafAssignments) {
    auto f = random_leaf_forest(10, 5, 2, 8);
    f->leaf_assignments_.clear();
    const std::string msg = "Outlier detection requires compute_leaf_assignments=True";
    try {
        f->compute_outlier_scores("full", 5);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), msg);
    }
    try {
        f->select_outlier_anchors(3, "diverse");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), msg);
    }
}

// Random anchors: expected values from an independent Python MT19937 with the
// division-based uniform integer and the two-at-a-time shuffle; the last case
// (70000 samples) takes the one-swap-per-draw branch.
TEST(OutlierAnchors, RandomAnchorsFollowTheShuffle) {
    struct Case {
        int iseed, n, k;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        {12345, 10, 4, {6, 8, 3, 5}},
        {7, 9, 8, {3, 0, 7, 2, 8, 4, 5, 1}},
        {2024, 30, 12, {22, 8, 20, 16, 25, 21, 15, 13, 17, 2, 9, 10}},
        {42, 70000, 6, {67453, 53608, 43891, 25566, 61703, 52017}},
    };
    for (const auto& c : cases) {
        rf::RandomForestConfig cfg;
        cfg.nsample = c.n;
        cfg.ntree = 1;
        cfg.mdim = 1;
        cfg.maxnode = 3;
        cfg.iseed = c.iseed;
        cfg.compute_importance = false;
        rf::RandomForest f(cfg);
        EXPECT_EQ(f.select_outlier_anchors(c.k, "random"), c.expected) << "n=" << c.n;
        EXPECT_EQ(f.outlier_anchors_, c.expected);
    }
}

TEST(OutlierAnchors, CountEdgeCases) {
    auto f = random_leaf_forest(12, 6, 3, 2);
    EXPECT_TRUE(f->select_outlier_anchors(0, "random").empty());
    EXPECT_EQ(f->select_outlier_anchors(0, "diverse").size(), 1u);
    f->outlier_anchors_ = {5};
    EXPECT_EQ(f->select_outlier_anchors(12, "diverse").size(), 12u);
    EXPECT_EQ(f->outlier_anchors_, std::vector<int32_t>{5});  // not replaced
    EXPECT_THROW(f->select_outlier_anchors(-1, "random"), std::length_error);
}

// "diverse": first anchor U(n) from mt19937(iseed) (27 for seed 12345 and 30
// samples, 371 for 400, from the Python reference), then the sample least
// like every chosen anchor, lowest index on ties.
TEST(OutlierAnchors, DiverseIsFarthestPointGreedy) {
    const std::pair<Size, int32_t> cases[] = {{{30, 8}, 27}, {{400, 170}, 371}};
    for (const auto& c : cases) {
        const int n = c.first.n;
        auto f = random_leaf_forest(n, c.first.T, 3, 21);
        const auto got = f->select_outlier_anchors(7, "diverse");
        std::vector<double> min_prox(n, 1.0);
        std::vector<int32_t> want = {c.second};
        std::vector<bool> chosen(n, false);
        chosen[c.second] = true;
        while (want.size() < 7) {
            for (int j = 0; j < n; ++j) {
                min_prox[j] = std::min(min_prox[j], shared_fraction(*f, j, want.back()));
            }
            int best = -1;
            for (int j = 0; j < n; ++j) {
                if (!chosen[j] && (best < 0 || min_prox[j] < min_prox[best])) best = j;
            }
            chosen[best] = true;
            want.push_back(best);
        }
        EXPECT_EQ(got, want) << "n=" << n;
    }
}

TEST(OutlierRanking, HighestScoresFirst) {
    auto f = random_leaf_forest(20, 10, 3, 3);
    const auto ranked = f->compute_outliers(5, "full", 0);
    ASSERT_EQ(ranked.size(), 5u);
    std::vector<float> sorted = f->outlier_scores_;
    std::sort(sorted.rbegin(), sorted.rend());
    for (size_t i = 0; i < ranked.size(); ++i) {
        EXPECT_EQ(ranked[i].second, sorted[i]);
        EXPECT_EQ(f->outlier_scores_[ranked[i].first], ranked[i].second);
    }
    EXPECT_EQ(f->compute_outliers(50, "full", 0).size(), 20u);
    EXPECT_TRUE(f->compute_outliers(0, "full", 0).empty());
    EXPECT_THROW(f->compute_outliers(-1, "full", 0), std::length_error);
}

}  // namespace
