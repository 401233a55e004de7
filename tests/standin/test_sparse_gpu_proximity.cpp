// Proximity of CSR fits on the device against the CPU proximity of the same
// trees: the in-bag counts come from the trainer run alone with the fit's
// settings (its node arrays must be the forest's), the terminal nodes from
// the host descent of the fitted trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "../cpp/fit_fixtures.hpp"
#include "gpu_services.hpp"
#include "lowrank_fixtures.hpp"
#include "proximity.hpp"
#include "random_forest.hpp"
#include "run_options.hpp"
#include "sanitizer_sizes.hpp"
#include "sparse_train_config.hpp"
#include "standin_fixture.hpp"

namespace {

using fitfix::Table;

// Two classes over six features, about 40 percent of the cells zero.
Table sparse_blobs(int32_t n) {
    std::mt19937 g(3);
    std::normal_distribution<float> z(0.0f, 1.0f);
    std::bernoulli_distribution drop(0.4);
    Table t;
    t.n = n;
    t.m = 6;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t label = i % 2;
        for (int32_t f = 0; f < t.m; ++f)
            t.x.push_back(drop(g) ? 0.0f : z(g) + (f < 3 ? 1.2f * label : 0.0f));
        t.label.push_back(label);
    }
    return t;
}

struct Setting {
    const char* name;
    bool rfgap;
    bool casewise;
    bool qlora;
};

rf::RandomForestConfig config_for(const Table& t, const Setting& s) {
    rf::RandomForestConfig c =
        fitfix::config_for(t, rf::TaskType::CLASSIFICATION, kavtest::sized(24, 5));
    c.use_gpu = true;
    c.batch_size = kavtest::sized(10, 2);  // three batches, the last one short
    c.iseed = 77;
    c.compute_proximity = true;
    c.use_rfgap = s.rfgap;
    c.use_casewise = s.casewise;
    c.use_qlora = s.qlora;
    c.quant_mode = 0;
    c.rank = 12;
    return c;
}

// The fitted forest's trees with their in-bag counts and every row's
// terminal node (tree-major).
struct SameTrees {
    std::vector<int32_t> nin, leaf;
};

SameTrees same_trees(const rf::RandomForest& f, const Table& t, const rf::SparseMatrixCSR& X) {
    const rf::RandomForestConfig& c = f.config_;
    rf::SparseTrainConfig sc;
    sc.n_samples = c.nsample;
    sc.n_features = c.mdim;
    sc.nclass = c.nclass;
    sc.n_trees = c.ntree;
    sc.mtry = c.mtry;
    sc.maxnode = c.maxnode;
    sc.min_node_size = c.minndsize;
    sc.seed = c.iseed;
    sc.use_histogram = c.use_histogram;
    sc.n_bins = c.n_bins;
    sc.batch_size = c.batch_size;
    sc.use_casewise = c.use_casewise;
    const size_t tm = static_cast<size_t>(c.ntree) * c.maxnode;
    const size_t n = static_cast<size_t>(c.nsample);
    std::vector<int32_t> status(tm), var(tm), map(2 * tm), cls(tm), counts(c.ntree), oob(n);
    std::vector<float> split(tm), votes(n * c.nclass), importance(c.mdim);
    SameTrees s;
    s.nin.assign(static_cast<size_t>(c.ntree) * n, 0);
    EXPECT_EQ(rf::cuda::fit_sparse_gpu(X, t.label.data(), nullptr, &sc, status.data(), var.data(),
                                       split.data(), map.data(), cls.data(), counts.data(),
                                       votes.data(), oob.data(), nullptr, nullptr, nullptr,
                                       nullptr, importance.data(), nullptr, nullptr, nullptr,
                                       nullptr, nullptr, s.nin.data(), nullptr, nullptr),
              0);
    EXPECT_EQ(status, f.nodestatus_);
    EXPECT_EQ(split, f.xbestsplit_);
    EXPECT_EQ(oob, f.oob_counts_);
    std::vector<int16_t> by_row(n * c.ntree);
    f.predict_leaf_assignments(t.x.data(), t.n, by_row.data());
    s.leaf.resize(by_row.size());
    for (size_t i = 0; i < n; ++i)
        for (int32_t k = 0; k < c.ntree; ++k) s.leaf[k * n + i] = by_row[i * c.ntree + k];
    return s;
}

// Standard proximity: OOB row i and in-bag row h of its leaf add 1 (or h's
// share of the leaf's in-bag counts with case weights) at (h, i); then the
// CPU engine's finishing with the number of trees each row is out of bag in.
std::vector<double> standard_proximity(const SameTrees& s, int32_t trees, int32_t n,
                                       bool casewise) {
    std::vector<double> sum(static_cast<size_t>(n) * n, 0.0);
    std::vector<int32_t> oob(static_cast<size_t>(n), 0);
    for (int32_t k = 0; k < trees; ++k) {
        const int32_t* nin = s.nin.data() + static_cast<size_t>(k) * n;
        const int32_t* leaf = s.leaf.data() + static_cast<size_t>(k) * n;
        for (int32_t i = 0; i < n; ++i) {
            if (nin[i] != 0) continue;
            ++oob[i];
            double total = 0.0;
            for (int32_t h = 0; h < n; ++h)
                if (nin[h] > 0 && leaf[h] == leaf[i]) total += nin[h];
            for (int32_t h = 0; h < n; ++h)
                if (nin[h] > 0 && leaf[h] == leaf[i])
                    sum[static_cast<size_t>(h) * n + i] += casewise ? nin[h] / total : 1.0;
        }
    }
    std::vector<double> finished(sum.size());
    rf::finish_proximity(n, oob.data(), sum.data(), finished.data());
    return finished;
}

class SparseGpuProximity : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        saved_ = rf::run_options;
    }
    void TearDown() override {
        rf::run_options = saved_;
        DeviceTest::TearDown();
    }
    rf::RunOptions saved_;
};

TEST_F(SparseGpuProximity, EqualsTheCpuProximityOfTheSameTrees) {
    const Table t = sparse_blobs(90);
    const rf::SparseMatrixCSR X = fitfix::to_csr(t, false);
    const int32_t n = t.n;
    const Setting settings[] = {{"standard", false, false, false},
                                {"standard, case weights", false, true, false},
                                {"RF-GAP", true, false, false},
                                {"RF-GAP, case weights", true, true, false}};
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        rf::RandomForest f(config_for(t, s));
        f.fit_sparse_classification(X, t.label.data(), nullptr);
        ASSERT_TRUE(f.config_.use_gpu);
        ASSERT_TRUE(f.proximity_final_);
        ASSERT_EQ(f.proximity_.size(), static_cast<size_t>(n) * n);
        const SameTrees same = same_trees(f, t, X);
        std::vector<double> expected;
        if (s.rfgap) {
            expected.assign(f.proximity_.size(), 0.0);
            rf::compute_rfgap_proximity(expected.data(), same.nin.data(), same.leaf.data(),
                                        f.config_.ntree, n);
            rf::symmetrize_proximity(expected.data(), n);
        } else {
            expected = standard_proximity(same, f.config_.ntree, n, s.casewise);
        }
        double largest = 0.0, off_diagonal = 0.0;
        for (size_t e = 0; e < expected.size(); ++e) {
            largest = std::max(largest, std::fabs(f.proximity_[e] - expected[e]));
            if (e / n != e % n) off_diagonal += expected[e];
        }
        EXPECT_LE(largest, 1e-12);
        EXPECT_GT(off_diagonal, 10.0);  // not the identity
    }
}

// The store's factors against the same trees' pair sum G (each OOB row with
// the in-bag rows of its leaf, both ways), whose best positive
// semi-definite rank-12 approximation they must come near.
TEST_F(SparseGpuProximity, LowRankStoreHoldsTheSameTreesPairs) {
    const Table t = sparse_blobs(90);
    const rf::SparseMatrixCSR X = fitfix::to_csr(t, false);
    const int32_t n = t.n;
    rf::RandomForest f(config_for(t, {"low-rank", false, false, true}));
    f.fit_sparse_classification(X, t.label.data(), nullptr);
    ASSERT_NE(f.lowrank_proximity_, nullptr);
    ASSERT_TRUE(f.proximity_final_);
    const SameTrees same = same_trees(f, t, X);
    std::vector<double> g(static_cast<size_t>(n) * n, 0.0);
    for (int32_t k = 0; k < f.config_.ntree; ++k) {
        const size_t M = static_cast<size_t>(f.config_.maxnode);
        lowrank_fix::Tree tree;
        tree.nodestatus.assign(f.nodestatus_.begin() + k * M, f.nodestatus_.begin() + (k + 1) * M);
        tree.nodextr.assign(same.leaf.begin() + static_cast<size_t>(k) * n,
                            same.leaf.begin() + static_cast<size_t>(k + 1) * n);
        tree.nin.assign(same.nin.begin() + static_cast<size_t>(k) * n,
                        same.nin.begin() + static_cast<size_t>(k + 1) * n);
        lowrank_fix::add_pairs(g, tree, n);
    }
    const lowrank_fix::Factors factors = lowrank_fix::factors_of(*f.lowrank_proximity_);
    EXPECT_EQ(factors.rank, 12);
    EXPECT_LE(lowrank_fix::relative_error(factors, g, n),
              1.25 * lowrank_fix::best_psd_error(g, n, 12));
}

}  // namespace
