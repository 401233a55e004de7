// Small data sets and forest set-up shared by the tree-growing tests: a
// forest prepared the way the fits prepare it, grown tree by tree.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "random_forest.hpp"
#include "tree_builder.hpp"

namespace growfix {

// One tree's output arrays for a direct builder call, filled with markers a
// builder must overwrite where it writes.
struct TreeArrays {
    int32_t count = 0;
    std::vector<int32_t> status, bestvar, treemap, catgoleft, nodeclass, leaf;
    std::vector<float> split, nodepred, tnodewt;

    TreeArrays(int32_t maxnode, int32_t maxcat, int32_t n)
        : status(maxnode, 9), bestvar(maxnode, 9), treemap(2 * static_cast<size_t>(maxnode), 9),
          catgoleft(static_cast<size_t>(maxnode) * maxcat, 9), nodeclass(maxnode, 9),
          leaf(static_cast<size_t>(n), -2), split(maxnode, 9.0f), nodepred(maxnode, 0.0f),
          tnodewt(maxnode, 0.0f) {}

    // The builder's view; node predictions only for regression (one class).
    rf::NodeArrays arrays(int32_t nclass) {
        rf::NodeArrays out;
        out.tnodewt = tnodewt.data();
        out.nodepred = nclass == 1 ? nodepred.data() : nullptr;
        out.xbestsplit = split.data();
        out.nodestatus = status.data();
        out.bestvar = bestvar.data();
        out.treemap = treemap.data();
        out.catgoleft = catgoleft.data();
        out.nodeclass = nodeclass.data();
        out.node_counts = &count;
        return out;
    }
    rf::TreeSampleLeaves leaves() { return rf::TreeSampleLeaves{leaf.data()}; }
};

struct Data {
    int32_t n = 0, m = 0;
    std::vector<float> x;        // n x m, row-major
    std::vector<int32_t> label;  // class indices
    std::vector<float> target;   // regression targets
};

// Uniform features in [0, 1); label 1 when x0 > 0.5 (plus `flip` label noise
// drawn from the same generator); target 3 x0 + noise.
inline Data signal_in_feature0(int32_t n, int32_t m, uint32_t seed, double flip = 0.0) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Data d;
    d.n = n;
    d.m = m;
    d.x.resize(static_cast<size_t>(n) * m);
    for (auto& v : d.x) v = u(g);
    for (int32_t i = 0; i < n; ++i) {
        const float x0 = d.x[static_cast<size_t>(i) * m];
        int32_t c = x0 > 0.5f ? 1 : 0;
        if (u(g) < flip) c = 1 - c;
        d.label.push_back(c);
        d.target.push_back(3.0f * x0 + 0.1f * u(g));
    }
    return d;
}

// Feature 0 holds a category 0 .. ncat-1; the class is 1 exactly for the
// categories in `members`. The other features are uniform noise.
inline Data category_membership(int32_t n, int32_t m, int32_t ncat,
                                const std::vector<int32_t>& members, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Data d;
    d.n = n;
    d.m = m;
    d.x.resize(static_cast<size_t>(n) * m);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t c = static_cast<int32_t>(g() % static_cast<uint32_t>(ncat));
        d.x[static_cast<size_t>(i) * m] = static_cast<float>(c);
        for (int32_t f = 1; f < m; ++f) d.x[static_cast<size_t>(i) * m + f] = u(g);
        int32_t cls = 0;
        for (int32_t k : members) cls |= (k == c) ? 1 : 0;
        d.label.push_back(cls);
        d.target.push_back(static_cast<float>(c % 3));
    }
    return d;
}

inline rf::RandomForestConfig base_config(const Data& d, rf::TaskType task, int32_t ntree) {
    rf::RandomForestConfig cfg;
    cfg.nsample = d.n;
    cfg.mdim = d.m;
    cfg.ntree = ntree;
    cfg.task_type = task;
    cfg.nclass = task == rf::TaskType::REGRESSION ? 1 : 2;
    cfg.mtry = d.m > 3 ? 2 : 1;
    cfg.maxnode = rf::default_maxnode(d.n, 1);
    cfg.compute_importance = true;
    return cfg;
}

// A forest holding the training copies, labels and presort, ready for
// grow_tree; `cat` (mdim entries) or empty for all-numeric.
inline std::unique_ptr<rf::RandomForest> prepare(const Data& d, const rf::RandomForestConfig& cfg,
                                                 const std::vector<int32_t>& cat = {}) {
    auto f = std::make_unique<rf::RandomForest>(cfg);
    f->x_train_ = d.x;
    f->weights_.assign(static_cast<size_t>(d.n), 1.0f);
    if (cfg.task_type == rf::TaskType::REGRESSION) {
        f->y_train_regression_ = d.target;
        f->oob_predictions_regression_.assign(static_cast<size_t>(d.n), 0.0f);
        f->oob_regression_sums_.assign(static_cast<size_t>(d.n), 0.0);
    } else {
        f->y_train_classification_ = d.label;
        f->cl_ = d.label;
    }
    if (!cat.empty()) f->cat_ = cat;
    if (cfg.compute_leaf_assignments)
        f->leaf_assignments_.assign(static_cast<size_t>(d.n) * cfg.ntree, 0);
    f->presort_features();
    return f;
}

inline void grow_all(rf::RandomForest& f) {
    for (int32_t t = 0; t < f.config_.ntree; ++t) f.grow_tree(t, t + f.config_.iseed);
}

// OOB error from the raw votes (first largest vote wins).
inline double oob_error_from_votes(const rf::RandomForest& f) {
    const int32_t n = f.config_.nsample, K = f.config_.nclass;
    int32_t covered = 0, wrong = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (f.oob_counts_[i] < 1) continue;
        int32_t best = 0;
        for (int32_t c = 1; c < K; ++c)
            if (f.oob_votes_[static_cast<size_t>(i) * K + c] >
                f.oob_votes_[static_cast<size_t>(i) * K + best])
                best = c;
        ++covered;
        wrong += best != f.cl_[i] ? 1 : 0;
    }
    return covered ? static_cast<double>(wrong) / covered : 0.0;
}

}  // namespace growfix
