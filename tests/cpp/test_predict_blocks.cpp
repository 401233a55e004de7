// Prediction spread over threads (trees and spans of rows) against a
// one-row-at-a-time walk over the plain node arrays: identical answers at
// every thread count, through categorical splits, NaNs, invalid indices and
// the step limit.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "fit_fixtures.hpp"
#include "random_forest.hpp"
#include "tree_builder.hpp"

namespace {

using rf::RandomForest;
using rf::TaskType;

// Outcome of one walk: kind 0 terminal, 1 stopped, 2 step limit.
struct Walk {
    int kind;
    int32_t node;
};

// Walks one row down tree t with plain array reads, as the yardstick for the forest's own
// prediction. The checks run in a fixed order: terminal status first, then the split variable,
// then the child index, so a terminal node's variable and children are never looked at.
Walk reference_walk(const RandomForest& f, const float* row, int64_t t) {
    const int32_t N = f.config_.maxnode;
    const int32_t C = f.config_.maxcat;
    const int64_t base = t * N;
    int32_t k = 0;
    for (int32_t steps = 0;;) {
        const int64_t s = base + k;
        if (f.nodestatus_[s] == rf::kNodeTerminal) return {0, k};
        const int32_t v = f.bestvar_[s];
        if (v < 0 || v >= f.config_.mdim) return {1, k};
        // A feature beyond the end of cat_ counts as numeric.
        const int32_t count = static_cast<size_t>(v) < f.cat_.size() ? f.cat_[v] : 1;
        bool left;
        if (count <= 2) {
            // Features with one or two levels compare against the split value. A NaN makes the
            // comparison false, so it goes right.
            left = row[v] <= f.xbestsplit_[s];
        } else {
            // Each node owns C consecutive entries of catgoleft_, so node s starts at s * C.
            left = rf::category_goes_left(rf::category_of(row[v]), count,
                                          f.catgoleft_.data() + s * C, C);
        }
        const int32_t child = f.treemap_[2 * s + (left ? 0 : 1)];
        if (child < 0 || child >= N) return {1, k};
        // A path without repeats visits at most N nodes and so makes at most N - 1 moves; an Nth
        // move proves a loop. The node reported is the one just reached, not the one left.
        if (++steps == N) return {2, child};
        k = child;
    }
}

// Every array is row-major: one label and one value per row, K fractions per row in proba and T
// nodes per row in leaves. predicted() fills the same layout, so the vectors compare directly.
struct Answers {
    std::vector<int32_t> labels;
    std::vector<float> proba;
    std::vector<float> values;
    std::vector<int16_t> leaves;
};

Answers reference_answers(const RandomForest& f, const std::vector<float>& x) {
    const int64_t m = f.config_.mdim, T = f.config_.ntree, N = f.config_.maxnode;
    const int32_t K = f.config_.nclass;
    const int64_t n = static_cast<int64_t>(x.size()) / m;
    Answers a;
    for (int64_t i = 0; i < n; ++i) {
        std::vector<int32_t> votes(K, 0);
        double sum = 0.0;  // the trees' sum is double, divided once
        int32_t counted = 0;
        for (int64_t t = 0; t < T; ++t) {
            const Walk w = reference_walk(f, x.data() + i * m, t);
            // The node is recorded for every outcome, even the step limit, which keeps exactly T
            // entries per row.
            a.leaves.push_back(static_cast<int16_t>(w.node));
            if (w.kind == 0) {
                const int32_t c = f.nodeclass_[t * N + w.node];
                // A node class outside 0..K-1 is counted as class 0.
                ++votes[c >= 0 && c < K ? c : 0];
                sum += f.nodepred_[t * N + w.node];
                ++counted;
            } else if (w.kind == 1) {
                // A walk that stopped early votes for class 0 and contributes the value of the
                // tree's root, not of the node where it stopped. A walk that hit the step limit
                // enters neither branch: it adds no vote and no value.
                ++votes[0];
                sum += f.nodepred_[t * N];
                ++counted;
            }
        }
        int32_t winner = 0;
        // The strict comparison leaves a tie with the lowest class index: votes {1, 2, 2} give
        // class 1.
        for (int32_t k = 1; k < K; ++k) winner = votes[k] > votes[winner] ? k : winner;
        a.labels.push_back(f.index_to_label_[winner]);
        // The divisor is the full tree count, so the fractions of a row add up to less than 1 when
        // a tree looped. The regression value below divides by the counted trees instead.
        for (int32_t k = 0; k < K; ++k) a.proba.push_back(static_cast<float>(votes[k]) / T);
        a.values.push_back(counted > 0 ? static_cast<float>(sum / counted) : 0.0f);
    }
    return a;
}

Answers predicted(const RandomForest& f, const std::vector<float>& x) {
    const int32_t n = static_cast<int32_t>(x.size() / f.config_.mdim);
    Answers a;
    a.labels.resize(n);
    a.proba.resize(static_cast<size_t>(n) * f.config_.nclass);
    a.values.resize(n);
    a.leaves.resize(static_cast<size_t>(n) * f.config_.ntree);
    f.predict_classes(x.data(), n, a.labels.data());
    f.predict_proba(x.data(), n, a.proba.data());
    f.predict_regression(x.data(), n, a.values.data());
    f.predict_leaf_assignments(x.data(), n, a.leaves.data());
    return a;
}

// 300 training rows of 5 features; feature 1 is categorical with 4 levels.
fitfix::Table categorical_table(uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> z(0.0f, 1.0f);
    fitfix::Table t;
    t.n = 300;
    t.m = 5;
    for (int32_t i = 0; i < t.n; ++i) {
        const int32_t level = static_cast<int32_t>(g() % 4);
        const float x0 = z(g);
        // A braced list is evaluated left to right, so the three z(g) draws have a defined order
        // and a seed gives one table.
        t.x.insert(t.x.end(), {x0, static_cast<float>(level), z(g), z(g), z(g)});
        // The label is 1 when exactly one of the two conditions holds: x0 = -0.5 with level 3
        // gives 1, x0 = 0.5 with level 3 gives 0. Neither feature settles the class alone.
        t.label.push_back((x0 > 0.0f) != (level >= 2) ? 1 : 0);
        t.y.push_back(2.0f * x0 + static_cast<float>(level) + 0.1f * z(g));
    }
    return t;
}

// Enough rows for several blocks on several threads: the training rows, then
// copies with NaNs, categories outside the table and values that round into it.
std::vector<float> new_rows(const fitfix::Table& t) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> x = t.x;
    const float odd[] = {nan, -1.4f, -1.5f, 3.4f, 4.0f, 7.0f, 1e10f};
    for (int32_t copy = 0; copy < 3; ++copy) {
        for (int32_t i = 0; i < t.n; ++i) {
            std::vector<float> row(t.row(i), t.row(i) + t.m);
            // The shift by copy gives a row a different odd value each time: row 0 gets NaN, -1.4
            // and -1.5 in turn. With the 300 training rows the result has 1200 rows.
            row[1] = odd[(i + copy) % 7];
            if (i % 5 == copy) row[0] = nan;
            x.insert(x.end(), row.begin(), row.end());
        }
    }
    return x;
}

std::unique_ptr<RandomForest> fitted(const fitfix::Table& t, TaskType task) {
    rf::RandomForestConfig c = fitfix::config_for(t, task, 40);
    // maxcat is the stride of catgoleft_ and has to hold the 4 levels of feature 1, so it is set
    // before the forest is constructed.
    c.maxcat = 4;
    c.compute_importance = false;
    auto f = std::make_unique<RandomForest>(c);
    f->cat_ = {1, 4, 1, 1, 1};
    if (task == TaskType::CLASSIFICATION) {
        f->fit_dense_classification(t.x.data(), t.label.data(), nullptr);
    } else {
        f->fit_dense_regression(t.x.data(), t.y.data(), nullptr);
    }
    return f;
}

// Compares all four outputs exactly, floats included, so a sum taken in another order or precision
// can show up as a failure. The thread count is process-wide state for later tests, hence the save
// and restore.
void expect_same_at_thread_counts(const RandomForest& f, const std::vector<float>& x,
                                  const char* what) {
    const Answers want = reference_answers(f, x);
    const int saved = omp_get_max_threads();
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        const Answers got = predicted(f, x);
        EXPECT_EQ(got.labels, want.labels) << what << ", " << threads << " threads";
        EXPECT_EQ(got.proba, want.proba) << what << ", " << threads << " threads";
        EXPECT_EQ(got.values, want.values) << what << ", " << threads << " threads";
        EXPECT_EQ(got.leaves, want.leaves) << what << ", " << threads << " threads";
    }
    omp_set_num_threads(saved);
}

TEST(PredictBlocks, FittedForestsMatchTheRowAtATimeWalk) {
    const fitfix::Table t = categorical_table(5u);
    const std::vector<float> x = new_rows(t);
    for (TaskType task : {TaskType::CLASSIFICATION, TaskType::REGRESSION}) {
        auto f = fitted(t, task);
        // reference_answers looks up a label for each row whatever the task, so the regression
        // forest needs an entry for class 0.
        if (task == TaskType::REGRESSION) f->index_to_label_ = {0};
        expect_same_at_thread_counts(*f, x, "fitted");

        // Broken trees: an invalid variable, a child outside the tree and a
        // loop that only the step limit ends (at node 0 or 1 by the step count).
        const int64_t N = f->config_.maxnode;
        f->bestvar_[1 * N] = 99;
        // N is the first index past the tree. Only rows that go right at the root of tree 2 stop
        // there; the others walk on as before.
        f->treemap_[2 * (2 * N) + 1] = static_cast<int32_t>(N);
        // Tree 3: the root and node 1 send every row to each other.
        for (int64_t s : {3 * N, 3 * N + 1}) {
            f->nodestatus_[s] = rf::kNodeInternal;
            f->bestvar_[s] = 0;
            // Both children are the same node, so the value of x0, even NaN, cannot break the
            // loop. After N moves the walk stands at node N % 2.
            f->treemap_[2 * s] = f->treemap_[2 * s + 1] = s == 3 * N ? 1 : 0;
        }
        // The forest has already predicted with the old values, and these edits were made in
        // place, so it has to be told before the next prediction.
        f->node_arrays_changed();
        expect_same_at_thread_counts(*f, x, "broken trees");
    }
}

TEST(PredictBlocks, RefitAndFreshArraysAreNotAnsweredFromTheOldTrees) {
    const fitfix::Table a = categorical_table(5u);
    const fitfix::Table b = categorical_table(6u);
    const std::vector<float> x = new_rows(a);
    auto f = fitted(a, TaskType::CLASSIFICATION);
    // Predicting before the refit matters: anything the forest keeps from the first trees is then
    // in place when the second fit replaces them.
    const Answers before = predicted(*f, x);
    // The same forest object grown again on other rows.
    f->fit_dense_classification(b.x.data(), b.label.data(), nullptr);
    const Answers after = predicted(*f, x);
    // Guards the next check: if both fits gave the same leaves, stale answers would go unnoticed.
    EXPECT_NE(after.leaves, before.leaves);
    EXPECT_EQ(after.leaves, reference_answers(*f, x).leaves);
    // Node arrays replaced wholesale (as a sparse fit does) need no notice.
    f->nodestatus_ = std::vector<int32_t>(f->nodestatus_.size(), rf::kNodeTerminal);
    std::vector<int16_t> leaves(x.size() / a.m * f->config_.ntree, -1);
    f->predict_leaf_assignments(x.data(), static_cast<int32_t>(x.size() / a.m), leaves.data());
    // With every node terminal each walk ends at its root, node 0. The -1 fill exposes any slot
    // left unwritten.
    EXPECT_EQ(leaves, std::vector<int16_t>(leaves.size(), 0));
}

TEST(PredictBlocks, UnsupervisedGroupsFromACsrForestAtEveryThreadCount) {
    const fitfix::Table t = fitfix::two_blobs(60, 4, 6.0f, 3u);
    rf::SparseMatrixCSR csr;
    csr.n_rows = t.n;
    csr.n_cols = t.m;
    // Row i occupies entries indptr[i] up to indptr[i + 1], so the array starts with 0 and ends
    // with n_rows + 1 entries. With four columns, row 0 keeps columns 1 and 2 and the next entry
    // is 2.
    csr.indptr.push_back(0);
    for (int32_t i = 0; i < t.n; ++i) {
        for (int32_t j = 0; j < t.m; ++j) {
            // Every third cell left out: it reads as 0.
            if ((i + j) % 3 == 0) continue;
            csr.data.push_back(t.row(i)[j]);
            csr.indices.push_back(j);
        }
        csr.indptr.push_back(static_cast<int32_t>(csr.data.size()));
    }
    csr.nnz = static_cast<int32_t>(csr.data.size());
    rf::RandomForestConfig c = fitfix::config_for(t, TaskType::UNSUPERVISED, 20);
    c.compute_proximity = true;
    c.compute_importance = false;
    RandomForest f(c);
    f.fit_sparse_unsupervised(csr);
    // Rows without a group entry are answered with 0, so an empty list would make all thread
    // counts agree trivially.
    ASSERT_FALSE(f.proximity_groups_.empty());

    std::vector<float> x;
    for (int32_t i = 0; i < 150; ++i) {
        // Rows past the table wrap around with a small shift: row t.n + 2 is training row 2 plus
        // 0.01 in each cell.
        for (int32_t j = 0; j < t.m; ++j) x.push_back(t.row(i % t.n)[j] + 0.01f * (i / t.n));
    }
    const int32_t n = 150;
    std::vector<int32_t> want(n);
    const int saved = omp_get_max_threads();
    // The single-thread answer is the baseline here, so this test checks agreement between thread
    // counts, not the groups themselves.
    omp_set_num_threads(1);
    f.predict_dispatch(x.data(), n, want.data());
    for (int threads : {3, 8}) {
        omp_set_num_threads(threads);
        std::vector<int32_t> got(n, -1);
        f.predict_dispatch(x.data(), n, got.data());
        EXPECT_EQ(got, want) << threads << " threads";
    }
    omp_set_num_threads(saved);
}

}  // namespace
