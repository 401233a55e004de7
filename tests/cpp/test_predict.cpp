// Prediction walks on a hand-built forest, and on a fitted one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "fit_fixtures.hpp"
#include "random_forest.hpp"
#include "bit_checks.hpp"

namespace {

using rf::RandomForest;
using rf::TaskType;

using bitcheck::kNaN;

// Two trees, maxnode 5, features (numeric x0, categorical x1 with 3 levels):
//   tree 0: x0 <= 0.5 ? node 1 (class 1, value 1)
//                     : node 2: category of x1 in {0} ? node 3 (class 2, value 3)
//                                                     : node 4 (class 0, value 4)
//           root value 10
//   tree 1: a terminal root (class 2, value 2)
// Class labels 10, 20, 30.
std::unique_ptr<RandomForest> hand_forest(TaskType task = TaskType::CLASSIFICATION) {
    rf::RandomForestConfig c;
    c.task_type = task;
    c.nsample = 4;
    c.mdim = 2;
    c.ntree = 2;
    c.maxnode = 5;
    c.nclass = 3;
    c.maxcat = 4;
    c.compute_importance = false;
    auto f = std::make_unique<RandomForest>(c);
    f->cat_ = {1, 3};
    f->index_to_label_ = {10, 20, 30};
    auto node = [&](int t, int k, int status, int var, float split, int left, int right,
                    int cls, float value) {
        const size_t s = static_cast<size_t>(t) * 5 + k;
        f->nodestatus_[s] = status;
        f->bestvar_[s] = var;
        f->xbestsplit_[s] = split;
        f->treemap_[2 * s] = left;
        f->treemap_[2 * s + 1] = right;
        f->nodeclass_[s] = cls;
        f->nodepred_[s] = value;
    };
    node(0, 0, 1, 0, 0.5f, 1, 2, 0, 10.0f);
    node(0, 1, -1, 0, 0.0f, 0, 0, 1, 1.0f);
    node(0, 2, 1, 1, 0.0f, 3, 4, 0, 0.0f);
    node(0, 3, -1, 0, 0.0f, 0, 0, 2, 3.0f);
    node(0, 4, -1, 0, 0.0f, 0, 0, 0, 4.0f);
    f->catgoleft_[(0 * 5 + 2) * 4 + 0] = 1;  // category 0 goes left at node 2
    node(1, 0, -1, 0, 0.0f, 0, 0, 2, 2.0f);
    f->tree_node_counts_ = {5, 1};
    return f;
}

struct Row {
    const char* what;
    float x0, x1;
    int16_t leaf_tree0;
};

const std::vector<Row> kRows = {
    {"numeric left", 0.2f, 0.0f, 1},
    {"category 0", 0.9f, 0.0f, 3},
    {"category 2", 0.9f, 2.0f, 4},
    {"-0.5 rounds into category 0", 0.9f, -0.5f, 3},
    {"-1.4 is no code: goes right", 0.9f, -1.4f, 4},
    {"-1.5 is no code: goes right", 0.9f, -1.5f, 4},
    {"NaN category goes right", 0.9f, kNaN, 4},
    {"category 3 is beyond the count: goes right", 0.9f, 3.0f, 4},
    {"NaN numeric goes right", kNaN, 0.0f, 3},
};

std::vector<float> rows_matrix() {
    std::vector<float> x;
    for (const Row& r : kRows) {
        x.push_back(r.x0);
        x.push_back(r.x1);
    }
    return x;
}

TEST(Predict, LeafAssignmentsFollowTheWalk) {
    const auto f = hand_forest();
    const std::vector<float> x = rows_matrix();
    const int32_t n = static_cast<int32_t>(kRows.size());
    std::vector<int16_t> leaves(static_cast<size_t>(n) * 2, -7);
    f->predict_leaf_assignments(x.data(), n, leaves.data());
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(leaves[2 * i], kRows[i].leaf_tree0) << kRows[i].what;
        EXPECT_EQ(leaves[2 * i + 1], 0) << "terminal root of tree 1";
    }
}

TEST(Predict, VotesFractionsAndRegressionValues) {
    const auto f = hand_forest();
    const std::vector<float> x = rows_matrix();
    const int32_t n = static_cast<int32_t>(kRows.size());
    std::vector<int32_t> labels(n);
    std::vector<float> proba(static_cast<size_t>(n) * 3);
    std::vector<float> values(n);
    f->predict_classes(x.data(), n, labels.data());
    f->predict_proba(x.data(), n, proba.data());
    f->predict_regression(x.data(), n, values.data());

    // Row 0: tree 0 votes class 1, tree 1 class 2: the tie goes to the
    // lower index, label 20.
    EXPECT_EQ(labels[0], 20);
    EXPECT_EQ(std::vector<float>(proba.begin(), proba.begin() + 3),
              (std::vector<float>{0.0f, 0.5f, 0.5f}));
    EXPECT_FLOAT_EQ(values[0], 1.5f);
    // Row 1: both trees vote class 2.
    EXPECT_EQ(labels[1], 30);
    EXPECT_FLOAT_EQ(values[1], 2.5f);
    // Row 4: a category outside the table goes right, to node 4 (class 0,
    // value 4), as the builders send it.
    EXPECT_EQ(std::vector<float>(proba.begin() + 12, proba.begin() + 15),
              (std::vector<float>{0.5f, 0.0f, 0.5f}));
    EXPECT_EQ(labels[4], 10);
    EXPECT_FLOAT_EQ(values[4], 3.0f);

    // The dispatcher answers by task.
    std::vector<int32_t> dispatched(n);
    f->predict_dispatch(x.data(), n, dispatched.data());
    EXPECT_EQ(dispatched, labels);
    f->config_.task_type = TaskType::REGRESSION;
    std::vector<float> dispatched_values(n);
    f->predict_dispatch(x.data(), n, dispatched_values.data());
    EXPECT_EQ(dispatched_values, values);
}

TEST(Predict, OobTieRuleDiffersFromPredictionTieRule) {
    const auto f = hand_forest();
    // Row 0 gets one vote each for classes 1 and 2 from the trees; the same
    // votes as OOB votes predict the higher class.
    const float row0[2] = {0.2f, 0.0f};
    std::vector<int32_t> label(1);
    f->predict_classes(row0, 1, label.data());
    EXPECT_EQ(label[0], 20);
    f->oob_votes_.assign(4 * 3, 0.0f);
    f->oob_votes_[1] = 1.0f;
    f->oob_votes_[2] = 1.0f;
    f->oob_counts_ = {2, 0, 0, 0};
    f->compute_oob_predictions();
    EXPECT_EQ(f->oob_predictions_[0], 2);
}

TEST(Predict, TrainingRowCountStillWalksTheRows) {
    // nsample is 4: four rows are walked, not answered from stored OOB results.
    const auto f = hand_forest();
    f->oob_predictions_ = {0, 0, 0, 0};
    f->oob_proba_.assign(12, 1.0f);
    const std::vector<float> x = {0.2f, 0.0f, 0.9f, 0.0f, 0.9f, 2.0f, 0.9f, -1.5f};
    std::vector<int32_t> labels(4);
    std::vector<float> proba(12);
    f->predict_classes(x.data(), 4, labels.data());
    f->predict_proba(x.data(), 4, proba.data());
    EXPECT_EQ(labels, (std::vector<int32_t>{20, 30, 10, 10}));
    EXPECT_FLOAT_EQ(proba[0], 0.0f);
    EXPECT_FLOAT_EQ(proba[5], 1.0f);

    // A fitted forest on its own training rows gives the trees' votes.
    const fitfix::Table iris = fitfix::iris();
    RandomForest fit(fitfix::config_for(iris, TaskType::CLASSIFICATION, 25));
    fit.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
    std::vector<int16_t> leaves(150 * 25);
    fit.predict_leaf_assignments(iris.x.data(), 150, leaves.data());
    std::vector<float> trained(150 * 3);
    fit.predict_proba(iris.x.data(), 150, trained.data());
    int32_t differs_from_oob = 0;
    for (int32_t i = 0; i < 150; ++i) {
        float votes[3] = {0, 0, 0};
        for (int32_t t = 0; t < 25; ++t) {
            votes[fit.nodeclass_[t * fit.config_.maxnode + leaves[i * 25 + t]]] += 1.0f;
        }
        for (int32_t k = 0; k < 3; ++k) {
            EXPECT_FLOAT_EQ(trained[i * 3 + k], votes[k] / 25.0f);
            differs_from_oob += trained[i * 3 + k] != fit.oob_proba_[i * 3 + k] ? 1 : 0;
        }
    }
    EXPECT_GT(differs_from_oob, 0);
}

TEST(Predict, StepLimitAndInvalidVariable) {
    auto f = hand_forest();
    // Tree 1 becomes a loop: its root sends every row back to itself.
    f->nodestatus_[5] = 1;
    f->bestvar_[5] = 0;
    f->treemap_[10] = 0;
    f->treemap_[11] = 0;
    const float row[2] = {0.2f, 0.0f};
    float value = 0.0f;
    std::vector<float> proba(3);
    int16_t leaves[2];
    f->predict_regression(row, 1, &value);
    f->predict_proba(row, 1, proba.data());
    f->predict_leaf_assignments(row, 1, leaves);
    EXPECT_FLOAT_EQ(value, 1.0f) << "the looping tree is left out of sum and divisor";
    EXPECT_EQ(proba, (std::vector<float>{0.0f, 0.5f, 0.0f})) << "no vote, divisor still ntree";
    EXPECT_EQ(leaves[1], 0);

    // An invalid split variable stops the walk at that node.
    f->bestvar_[5] = 9;
    f->node_arrays_changed();
    f->predict_regression(row, 1, &value);
    f->predict_leaf_assignments(row, 1, leaves);
    EXPECT_FLOAT_EQ(value, (1.0f + f->nodepred_[5]) / 2.0f);
    EXPECT_EQ(leaves[1], 0);

    // A child outside the tree ends the walk where it stands.
    f->bestvar_[5] = 0;
    f->treemap_[11] = 99;
    f->node_arrays_changed();
    f->predict_leaf_assignments(row, 1, leaves);
    EXPECT_EQ(leaves[1], 0);
}

TEST(Predict, UnsupervisedRowsTakeTheGroupOfTheirClosestTrainingRow) {
    auto f = hand_forest(TaskType::UNSUPERVISED);
    // Training rows end in nodes 1, 3, 3, 4 of tree 0 (tree 1 is shared by all).
    f->x_train_ = {0.1f, 0.0f, 0.9f, 0.0f, 0.8f, 0.0f, 0.9f, 2.0f};
    f->proximity_groups_ = {5, 6, 7};  // row 3 has no group entry
    const std::vector<float> x = {0.3f, 1.0f, 0.7f, 0.0f, 0.7f, 1.0f};
    std::vector<int32_t> groups(3, -1);
    f->predict_dispatch(x.data(), 3, groups.data());
    // Row 0 shares both nodes with training row 0; row 1 ties rows 1 and 2
    // (the lower wins); row 2 matches row 3, which has no group: 0.
    EXPECT_EQ(groups, (std::vector<int32_t>{5, 6, 0}));

    f->x_train_.clear();  // a loaded forest keeps no training rows
    f->predict_dispatch(x.data(), 3, groups.data());
    EXPECT_EQ(groups, (std::vector<int32_t>{0, 0, 0}));
}

TEST(Predict, ArgmaxVotes) {
    const float nan = kNaN;
    const std::vector<float> votes = {0.2f, 0.5f, 0.5f,  // tie: first maximum
                                      0.0f, 0.0f, 9.0f,  // never out of bag
                                      nan,  0.1f, 0.3f,  // NaN at the front stays best
                                      0.1f, nan,  0.3f};
    const std::vector<int32_t> counts = {3, 0, 1, 1};
    std::vector<int32_t> out(4, -1);
    rf::argmax_votes(votes.data(), counts.data(), 4, 3, out.data());
    EXPECT_EQ(out, (std::vector<int32_t>{1, 0, 0, 2}));
    rf::argmax_votes(votes.data(), counts.data(), 1, 1, out.data());
    EXPECT_EQ(out[0], 0) << "fewer than two classes";
}

}  // namespace
