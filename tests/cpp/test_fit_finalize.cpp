// OOB error, OOB predictions and finalisation on small hand-made states.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fit_fixtures.hpp"
#include "random_forest.hpp"
#include "row_sums.hpp"

namespace {

using fitfix::message_of;
using rf::RandomForest;
using rf::TaskType;

// A forest of n samples and K classes whose votes and counts are set by hand.
std::unique_ptr<RandomForest> voted(int32_t n, int32_t K, const std::vector<float>& votes,
                   const std::vector<int32_t>& counts, const std::vector<int32_t>& labels) {
    // No tree is ever grown here: the small ntree and maxnode just let the constructor set up its
    // arrays, and the state under test is written over them.
    rf::RandomForestConfig c;
    c.nsample = n;
    c.mdim = 1;
    c.nclass = K;
    c.ntree = 4;
    c.maxnode = 3;
    // Off by default so that finalize_training has no importance to handle; the importance test
    // turns it on itself.
    c.compute_importance = false;
    auto f = std::make_unique<RandomForest>(c);
    // Votes are laid out row by row, n x K values, with one count per row. The sizes must fit the
    // configuration, because the error computation refuses arrays that are too short.
    f->oob_votes_ = votes;
    f->oob_counts_ = counts;
    // These are class indices from 0 to K - 1 already, as no label encoding runs on this path.
    f->y_train_classification_ = labels;
    return f;
}

TEST(FitFinalize, OobErrorAndPredictionsFollowTheirTieRule) {
    // row 0: all equal -> class 2; row 1: tie of 0 and 1 -> class 1;
    // row 2: never out of bag; row 3: clear class 0, labelled 1 (wrong).
    const auto f_owner = voted(4, 3, {1, 1, 1, 2, 2, 0, 0, 0, 0, 3, 1, 0}, {3, 4, 0, 4},
                           {2, 1, 0, 1});
    RandomForest& f = *f_owner;
    f.compute_classification_error();
    // Rows 0, 1 and 3 are covered and predicted as 2, 1, 0 against labels 2, 1, 1. Two of three
    // are right, so the error is 1/3.
    EXPECT_FLOAT_EQ(f.oob_error_, 1.0f - 2.0f / 3.0f);  // row 2 does not count

    f.compute_oob_predictions();
    // Row 2 has equal votes just like row 0, yet gets class 0 and not 2: a row without out-of-bag
    // votes does not go through the tie rule.
    EXPECT_EQ(f.oob_predictions_, (std::vector<int32_t>{2, 1, 0, 0}));
    const std::vector<float> third(3, static_cast<float>(1.0 / 3.0));
    EXPECT_EQ(std::vector<float>(f.oob_proba_.begin(), f.oob_proba_.begin() + 3), third);
    // Row 1 has votes 2, 2, 0 and count 4, hence 0.5, 0.5 and 0.
    EXPECT_FLOAT_EQ(f.oob_proba_[3], 0.5f);
    EXPECT_FLOAT_EQ(f.oob_proba_[5], 0.0f);
    // The uncovered row gets equal probabilities of 1/3 instead of a division by zero.
    EXPECT_EQ(std::vector<float>(f.oob_proba_.begin() + 6, f.oob_proba_.begin() + 9), third);
    EXPECT_FLOAT_EQ(f.oob_proba_[9], 0.75f);

    // Comes last because it turns the raw votes into fractions in place, and the checks above need
    // the raw ones: row 0 goes from 1 to 1/3, row 1 from 2 to 2/4.
    f.finalize_training();
    EXPECT_FLOAT_EQ(f.oob_votes_[0], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(f.oob_votes_[3], 0.5f);
    EXPECT_FLOAT_EQ(f.oob_votes_[6], 0.0f);  // count 0: raw votes kept
}

TEST(FitFinalize, NoCoveredSampleGivesZeroError) {
    const auto f_owner = voted(2, 2, {0, 0, 0, 0}, {0, 0}, {0, 1});
    RandomForest& f = *f_owner;
    // A non-zero start shows that the zero is written by the call and not merely left over.
    f.oob_error_ = 0.5f;
    f.compute_classification_error();
    EXPECT_EQ(f.oob_error_, 0.0f);

    const auto r_owner = voted(2, 1, {0, 0}, {0, 0}, {});
    RandomForest& r = *r_owner;
    // The task is switched after construction, so the regression arrays are filled by hand below.
    r.config_.task_type = TaskType::REGRESSION;
    r.y_train_regression_ = {1.0f, 2.0f};
    r.oob_predictions_regression_ = {0.0f, 0.0f};
    r.oob_regression_sums_ = {0.0, 0.0};
    r.finalize_training();
    EXPECT_EQ(r.oob_mse_, 0.0f);
    EXPECT_EQ(r.oob_error_, 0.0f);
}

TEST(FitFinalize, RegressionMeansAndSquaredError) {
    const auto r_owner = voted(3, 1, {0, 0, 0}, {2, 0, 4}, {});
    RandomForest& r = *r_owner;
    r.config_.task_type = TaskType::REGRESSION;
    r.y_train_regression_ = {1.0f, 5.0f, 2.0f};
    r.oob_predictions_regression_ = {0.0f, 0.0f, 0.0f};
    // Sums divided by counts give 4 / 2 = 2 and 10 / 4 = 2.5. Against targets 1 and 2 the squared
    // errors are 1 and 0.25. The middle row has count 0, so its target 5 stays out and the mean
    // divides by 2.
    r.oob_regression_sums_ = {4.0, 0.0, 10.0};
    r.finalize_training();
    EXPECT_FLOAT_EQ(r.oob_predictions_regression_[0], 2.0f);
    EXPECT_FLOAT_EQ(r.oob_predictions_regression_[2], 2.5f);
    EXPECT_FLOAT_EQ(r.oob_mse_, (1.0f + 0.25f) / 2.0f);
    EXPECT_EQ(r.oob_error_, r.oob_mse_);
}

// The sum behind the regression OOB error at 20 million rows, where a fit is
// too slow for a test: targets of variance 1 predicted by 0. A float running
// sum gave 0.974 for such noise at 20 million rows, each term rounded to the
// spacing of the sum (1, then 2 past 2^24).
TEST(FitFinalize, SquaredErrorSumHoldsTwentyMillionRows) {
    constexpr int64_t kRows = 20000000;
    rf::SquaredErrorSum error;
    long double exact = 0.0L;
    for (int64_t i = 0; i < kRows; ++i) {
        // A hash of the row number stands in for a random generator, so the run repeats exactly;
        // unsigned overflow wraps by definition. Its top 24 bits fit a float without rounding and
        // are scaled to [0, 1) before being centred and stretched.
        uint32_t h = static_cast<uint32_t>(i) * 0x9E3779B1u + 0x7F4A7C15u;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 13;
        // Uniform on (-sqrt 3, sqrt 3): variance 1.
        const float d = (static_cast<float>(h >> 8) * (1.0f / 16777216.0f) - 0.5f) * 3.4641016f;
        error.add(d);
        // Widened before the multiplication, so the reference does not take on the rounding of a
        // float product.
        exact += static_cast<long double>(d) * d;
    }
    EXPECT_EQ(error.count(), kRows);
    EXPECT_NEAR(error.sum() / static_cast<double>(exact), 1.0, 1e-10);
    EXPECT_FLOAT_EQ(error.mean(), static_cast<float>(exact / kRows));
    // Confirms that the noise itself has variance 1. A result of 0.974 would miss by 0.026, far
    // outside this tolerance.
    EXPECT_NEAR(error.mean(), 1.0f, 2e-3f);
}

TEST(FitFinalize, ErrorComputationRejectsBrokenState) {
    struct Case {
        const char* name;
        std::function<void(RandomForest&)> spoil;
        const char* message;
    };
    // Each entry breaks one thing in an otherwise valid forest, so the message can be tied to that
    // check. The last one merely changes the task: voted fills the classification labels and
    // leaves the unsupervised ones empty.
    const std::vector<Case> cases = {
        {"no classes", [](RandomForest& f) { f.config_.nclass = 0; },
         "Invalid config in compute_classification_error"},
        {"short votes", [](RandomForest& f) { f.oob_votes_.resize(3); },
         "Invalid member arrays in compute_classification_error"},
        {"no labels", [](RandomForest& f) { f.y_train_classification_.clear(); },
         "Invalid y_train_classification_ in compute_classification_error"},
        {"no unsupervised labels",
         [](RandomForest& f) { f.config_.task_type = TaskType::UNSUPERVISED; },
         "Invalid y_train_unsupervised_ in compute_classification_error for UNSUPERVISED mode"},
    };
    for (const Case& k : cases) {
        const auto f_owner = voted(2, 2, {1, 0, 0, 1}, {1, 1}, {0, 1});
    RandomForest& f = *f_owner;
        k.spoil(f);
        EXPECT_EQ(message_of([&] { f.compute_classification_error(); }), k.message) << k.name;
    }
}

TEST(FitFinalize, CliqueWithLocalImportanceIsRefused) {
    const fitfix::Table iris = fitfix::iris();
    rf::RandomForestConfig c = fitfix::config_for(iris, TaskType::CLASSIFICATION, 3);
    c.compute_local_importance = true;
    c.importance_method = "clique";
    // Construction stands outside message_of, so the refusal has to come from the fit.
    RandomForest f(c);
    EXPECT_EQ(message_of([&] {
                  f.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
              }),
              "CLIQUE importance is not available in v1.0. Use importance_method='local_imp' "
              "instead.");
}

TEST(FitFinalize, ImportanceCopiedAndLocalImportanceScaled) {
    for (const TaskType task : {TaskType::CLASSIFICATION, TaskType::REGRESSION}) {
        const auto f_owner = voted(2, 2, {0, 0, 0, 0}, {0, 0}, {0, 1});
    RandomForest& f = *f_owner;
        f.config_.task_type = task;
        f.config_.mdim = 2;
        f.config_.compute_importance = true;
        f.config_.compute_local_importance = true;
        f.importance_ = {7.0f, 7.0f};
        f.avimp_ = {0.0f, 0.0f};
        f.sample_importance_ = {2.0f, 1.0f};
        f.local_importance_ = {1.0f, 4.0f, 1.0f, 0.0f};
        f.finalize_training();
        // avimp_ holds nothing but zeros at this point, and finalisation then leaves the earlier
        // importance_ values standing.
        EXPECT_EQ(f.importance_, (std::vector<float>{7.0f, 7.0f})) << "all-zero avimp_ kept";
        const float s = task == TaskType::REGRESSION ? 1.0f : -1.0f;  // sign of (x - b)
        // The first two cells are compared with 2 and the last two with 1, then multiplied by 25:
        // (1 - 2) * 25 = -25, (4 - 2) * 25 = 50, (1 - 1) * 25 = 0 and (0 - 1) * 25 = -25.
        // Classification flips the sign.
        const std::vector<float> want = {s * -25.0f, s * 50.0f, 0.0f, s * -25.0f};
        EXPECT_EQ(f.local_importance_, want);

        f.avimp_ = {0.5f, -1.0f};
        // Switched off so that the second finalisation is about avimp_ alone, which now has
        // non-zero values and replaces importance_, the negative one included.
        f.config_.compute_local_importance = false;
        f.finalize_training();
        EXPECT_EQ(f.importance_, f.avimp_);
    }
}

TEST(FitFinalize, ProximityFinishedOnceAfterFit) {
    const fitfix::Table iris = fitfix::iris();
    for (const bool rfgap : {false, true}) {
        rf::RandomForestConfig c = fitfix::config_for(iris, TaskType::CLASSIFICATION, 15);
        c.compute_proximity = true;
        c.use_rfgap = rfgap;
        c.compute_importance = false;
        RandomForest f(c);
        f.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
        ASSERT_TRUE(f.proximity_final_);
        ASSERT_EQ(f.proximity_.size(), 150u * 150u);
        for (int32_t a = 0; a < 150; ++a) {
            for (int32_t b = a + 1; b < 150; ++b) {
                // ASSERT stops at the first unequal pair instead of reporting up to 11175 of them.
                ASSERT_DOUBLE_EQ(f.proximity_[a * 150 + b], f.proximity_[b * 150 + a]);
            }
        }
        // The diagonal is held to 1 for the plain proximity and left unchecked for RF-GAP.
        if (!rfgap) EXPECT_DOUBLE_EQ(f.proximity_[0], 1.0);
        const std::vector<double> before = f.proximity_;
        f.finalize_training();
        // Compared exactly, since scaling the matrix a second time would change its values.
        EXPECT_EQ(f.proximity_, before) << "a second finalisation left the proximity alone";
    }
}

TEST(FitFinalize, RfgapWithoutPerTreeDataIsAnError) {
    // The votes are valid, so finalisation gets as far as the proximity, but no tree was grown and
    // there is no per-tree data to build it from.
    const auto f_owner = voted(2, 2, {1, 0, 0, 1}, {1, 1}, {0, 1});
    RandomForest& f = *f_owner;
    f.config_.compute_proximity = true;
    f.config_.use_rfgap = true;
    EXPECT_EQ(message_of([&] { f.finalize_training(); }),
              "RF-GAP proximity: per-tree data not available. Ensure all trees were grown with "
              "use_rfgap=True.");
    // A failed finalisation must not mark the proximity as finished.
    EXPECT_FALSE(f.proximity_final_);
}

}  // namespace
