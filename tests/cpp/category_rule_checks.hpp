// Checks shared by the host and device tests of categorical columns: a
// forest's prediction against its out-of-bag votes, and an out-of-bag walk of
// one tree against prediction's terminal nodes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fit_fixtures.hpp"
#include "random_forest.hpp"

namespace catcheck {

// Share of the training rows whose prediction by `answering` differs from
// the out-of-bag vote of `fit` (the same forest, or the one it was read from).
inline float out_of_bag_disagreement(const rf::RandomForest& answering,
                                     const rf::RandomForest& fit, const fitfix::Table& t) {
    std::vector<int32_t> predicted(static_cast<size_t>(t.n));
    answering.predict_classes(t.x.data(), t.n, predicted.data());
    EXPECT_EQ(fit.oob_predictions_.size(), static_cast<size_t>(t.n));
    if (fit.oob_predictions_.size() != static_cast<size_t>(t.n)) return 1.0f;
    int32_t disagree = 0;
    for (int32_t i = 0; i < t.n; ++i)
        disagree += predicted[i] != fit.index_to_label_.at(fit.oob_predictions_[i]) ? 1 : 0;
    return static_cast<float>(disagree) / static_cast<float>(t.n);
}

// Rows of the rating table's two columns: codes below, inside and above
// those seen, and values that are no code, repeated to `n` rows.
inline std::vector<float> unseen_code_rows(int32_t n) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float codes[] = {0.0f, 3.0f, 5.0f, 6.0f, 9.0f, 255.0f, 1e9f, -1.0f, 2.6f, nan, -1.4f, -0.5f};
    constexpr int32_t kCodes = sizeof codes / sizeof codes[0];
    std::vector<float> x;
    for (int32_t i = 0; i < n; ++i) x.insert(x.end(), {codes[i % kCodes], 0.1f * (i % 7)});
    return x;
}

// `walk` (the signature of gpu_testreebag) finds each row's terminal node in
// one tree; it must be the one prediction finds, in every tree.
template <class Walk>
void expect_walk_matches_prediction(const rf::RandomForest& f, const std::vector<float>& x,
                                    const Walk& walk) {
    const rf::RandomForestConfig& cfg = f.config_;
    const int32_t n = static_cast<int32_t>(x.size() / cfg.mdim);
    std::vector<int16_t> leaves(static_cast<size_t>(n) * cfg.ntree);
    f.predict_leaf_assignments(x.data(), n, leaves.data());
    const std::vector<int32_t> nin(static_cast<size_t>(n), 0);
    for (int32_t tree = 0; tree < cfg.ntree; ++tree) {
        const size_t base = static_cast<size_t>(tree) * cfg.maxnode;
        std::vector<int32_t> jtr(static_cast<size_t>(n)), nodextr(static_cast<size_t>(n));
        walk(x.data(), f.xbestsplit_.data() + base, nin.data(), f.treemap_.data() + 2 * base,
             f.bestvar_.data() + base, f.nodeclass_.data() + base, f.cat_.data(),
             f.nodestatus_.data() + base, f.catgoleft_.data() + base * cfg.maxcat, n, cfg.mdim,
             cfg.maxnode, cfg.maxcat, jtr.data(), nodextr.data());
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(leaves[static_cast<size_t>(i) * cfg.ntree + tree], nodextr[i])
                << "tree " << tree << ", value " << x[static_cast<size_t>(i) * cfg.mdim];
        }
    }
}

}  // namespace catcheck
