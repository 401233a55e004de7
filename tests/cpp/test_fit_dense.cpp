// Dense classification and regression fits end to end on the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fit_fixtures.hpp"
#include "random_forest.hpp"

namespace {

using fitfix::message_of;
using fitfix::Table;
using rf::RandomForest;
using rf::TaskType;

// Fits whole forests on small dense tables and reads the results straight from the forest's
// members or through its predict calls. The tables and base configurations come from fitfix, and a
// test then changes the settings it is about before constructing the forest. Quality is held to
// loose bounds, while label encoding, scaled targets, progress calls and the equality of two fits
// are compared exactly. Bad input must be refused with a telling message before training data is
// copied.
std::unique_ptr<RandomForest> fit_classifier(const Table& t, int32_t ntree,
                                             rf::RandomForestConfig c) {
    auto f = std::make_unique<RandomForest>(c);
    f->fit_dense_classification(t.x.data(), t.label.data(), nullptr);
    return f;
}

TEST(FitDense, IrisOobErrorAndProbabilities) {
    const Table iris = fitfix::iris();
    ASSERT_EQ(iris.n, 150);
    auto f = fit_classifier(iris, 100, fitfix::config_for(iris, TaskType::CLASSIFICATION, 100));
    // 0.08 of 150 rows is 12, so with every row out of bag at least once, up to 11 wrong rows
    // pass.
    EXPECT_LT(f->oob_error_, 0.08f);
    EXPECT_EQ(f->config_.nclass, 3);
    ASSERT_EQ(f->oob_proba_.size(), 150u * 3u);
    for (int32_t i = 0; i < 150; ++i) {
        // Probabilities lie row by row with three classes to a row, so row 2 starts at element 6.
        const float* p = &f->oob_proba_[static_cast<size_t>(i) * 3];
        EXPECT_NEAR(p[0] + p[1] + p[2], 1.0, 1e-6) << "row " << i;
    }
}

TEST(FitDense, IrisHeldOutFoldsAgreeWithLabels) {
    const Table iris = fitfix::iris();
    int32_t agree = 0;
    for (int32_t fold = 0; fold < 5; ++fold) {
        std::vector<int32_t> train, test;
        // Row i is held out in fold i % 5, which gives 30 test rows and 120 training rows a fold.
        // Over the five folds every row is predicted once by a forest that did not see it, so
        // agree counts out of 150.
        for (int32_t i = 0; i < iris.n; ++i) (i % 5 == fold ? test : train).push_back(i);
        const Table tr = fitfix::subset(iris, train);
        const Table te = fitfix::subset(iris, test);
        auto f = fit_classifier(tr, 100, fitfix::config_for(tr, TaskType::CLASSIFICATION, 100));

        std::vector<int32_t> pred(static_cast<size_t>(te.n));
        f->predict_classes(te.x.data(), te.n, pred.data());
        for (int32_t i = 0; i < te.n; ++i) agree += pred[i] == te.label[i] ? 1 : 0;

        std::vector<float> proba(static_cast<size_t>(te.n) * 3);
        f->predict_proba(te.x.data(), te.n, proba.data());
        for (int32_t i = 0; i < te.n; ++i) {
            const double s = proba[3 * i] + proba[3 * i + 1] + proba[3 * i + 2];
            EXPECT_NEAR(s, 1.0, 1e-6);
        }
    }
    // 135 of 150 is 90 percent agreement.
    EXPECT_GE(agree, 135) << "held-out agreement " << agree << "/150";
}

TEST(FitDense, LabelEncodingFollowsAscendingLabels) {
    rf::RandomForestConfig c;
    c.nsample = 4;
    c.mdim = 1;
    c.ntree = 1;
    // Zero asks the forest to pick mtry itself; with one feature the check below expects 1.
    c.mtry = 0;
    c.nclass = 2;  // encoding finds 3
    RandomForest f(c);
    const std::vector<int32_t> labels = {7, 3, 7, 9};
    // encode_labels rewrites this member from labels to class indices, so it must hold the labels
    // beforehand.
    f.y_train_classification_ = labels;
    f.encode_labels(labels.data());
    EXPECT_EQ(f.config_.nclass, 3);
    EXPECT_EQ(f.index_to_label_, (std::vector<int32_t>{3, 7, 9}));
    // The distinct labels in ascending order are 3, 7, 9, so 7 becomes 1, 3 becomes 0 and 9
    // becomes 2.
    EXPECT_EQ(f.cl_, (std::vector<int32_t>{1, 0, 1, 2}));
    EXPECT_EQ(f.y_train_classification_, (std::vector<int32_t>{1, 0, 1, 2}));
    EXPECT_EQ(f.label_to_index_.at(9), 2);
    EXPECT_EQ(f.config_.mtry, 1);
    // Class-sized arrays follow the count found, not the configured one.
    EXPECT_EQ(f.oob_votes_.size(), 4u * 3u);
    EXPECT_EQ(f.classpop_.size(), static_cast<size_t>(c.maxnode) * 3u);
    EXPECT_EQ(f.spare_class1_.size(), 3u);
}

TEST(FitDense, MoreClassesThanConfiguredStillFit) {
    const Table iris = fitfix::iris();
    std::vector<int32_t> labels(iris.label);
    for (int32_t& l : labels) l = 10 * l + 5;  // 5, 15, 25
    rf::RandomForestConfig c = fitfix::config_for(iris, TaskType::CLASSIFICATION, 20);
    c.nclass = 2;
    RandomForest f(c);
    f.fit_dense_classification(iris.x.data(), labels.data(), nullptr);
    EXPECT_EQ(f.config_.nclass, 3);
    EXPECT_LT(f.oob_error_, 0.15f);
    std::vector<int32_t> pred(3);
    // Predictions come back as the caller's labels and not as the inner indices 0, 1, 2. The three
    // rows are chosen one from each class.
    f.predict_classes(iris.row(0), 1, pred.data());
    f.predict_classes(iris.row(60), 1, pred.data() + 1);
    f.predict_classes(iris.row(140), 1, pred.data() + 2);
    EXPECT_EQ(pred, (std::vector<int32_t>{5, 15, 25}));
}

TEST(FitDense, FriedmanRegression) {
    const Table all = fitfix::friedman1(1000, 1.0, 20240611u);
    std::vector<int32_t> train, test;
    // The first 800 rows train and the last 200 test.
    for (int32_t i = 0; i < all.n; ++i) (i < 800 ? train : test).push_back(i);
    const Table tr = fitfix::subset(all, train);
    const Table te = fitfix::subset(all, test);

    rf::RandomForestConfig c = fitfix::config_for(tr, TaskType::REGRESSION, 50);
    c.mtry = 0;
    c.nclass = 1;
    c.compute_importance = false;
    RandomForest f(c);
    f.fit_dense_regression(tr.x.data(), tr.y.data(), nullptr);

    // Divides by n and not n - 1, the same divisor as a mean squared error, so error / variance is
    // directly 1 - R2.
    auto variance = [](const std::vector<float>& y) {
        double mean = 0.0, ss = 0.0;
        for (float v : y) mean += v;
        mean /= static_cast<double>(y.size());
        for (float v : y) ss += (v - mean) * (v - mean);
        return ss / static_cast<double>(y.size());
    };
    // The zero set above was replaced by the regression default, a third of the feature count
    // rounded down.
    EXPECT_EQ(f.config_.mtry, 3);
    EXPECT_GT(f.oob_mse_, 0.0f);
    EXPECT_EQ(f.oob_error_, f.oob_mse_);
    // An error below 0.4 of the variance means an out-of-bag R2 above 0.6, the same bar as for the
    // held-out rows below.
    EXPECT_LT(f.oob_mse_, 0.4 * variance(tr.y));

    std::vector<float> pred(static_cast<size_t>(te.n));
    f.predict_regression(te.x.data(), te.n, pred.data());
    double sse = 0.0;
    for (int32_t i = 0; i < te.n; ++i) sse += (pred[i] - te.y[i]) * (pred[i] - te.y[i]);
    const double r2 = 1.0 - sse / te.n / variance(te.y);
    EXPECT_GT(r2, 0.6);
}

TEST(FitDense, RegressionMtryDefaultAndScaledTargets) {
    struct Case {
        int32_t features;
        int32_t mtry;
    };
    // The default is features / 3 in whole numbers: 5 gives 1, 9 gives 3 and 6 gives 2.
    for (const Case& k : {Case{5, 1}, Case{9, 3}, Case{6, 2}}) {
        Table t;
        t.n = 8;
        t.m = k.features;
        // Repeats the values 0, 7, 3, 10, 6, 2, 9, 5, 1, 8, 4, so the features vary without a
        // random generator.
        for (int32_t i = 0; i < t.n * t.m; ++i) t.x.push_back(static_cast<float>((i * 7) % 11));
        t.y = {0.0015f, -0.0015f, 1.0f, 2.0f, 3.0f, -4.5f, 0.25f, 8.0f};
        rf::RandomForestConfig c = fitfix::config_for(t, TaskType::REGRESSION, 3);
        c.mtry = 0;
        RandomForest f(c);
        f.fit_dense_regression(t.x.data(), t.y.data(), nullptr);
        EXPECT_EQ(f.config_.mtry, k.mtry) << k.features << " features";
        EXPECT_EQ(f.config_.nclass, 1);
        ASSERT_EQ(f.y_train_scaled_.size(), 8u);
        // Targets are multiplied by 1000 and cut towards zero: 0.0015 becomes 1.5 and then 1, and
        // -0.0015 becomes -1. Rounding would give 2 here, and flooring would give -2 on the next
        // line.
        EXPECT_EQ(f.y_train_scaled_[0], 1);
        EXPECT_EQ(f.y_train_scaled_[1], -1);
        EXPECT_EQ(f.y_train_scaled_[5], -4500);
    }
}

TEST(FitDense, ProgressAfterEveryCpuTree) {
    const Table iris = fitfix::iris();
    RandomForest f(fitfix::config_for(iris, TaskType::CLASSIFICATION, 3));
    std::vector<std::pair<int32_t, int32_t>> calls;
    // Must be set before the fit, which calls it with the trees finished so far and the total.
    f.progress_callback_ = [&calls](int32_t done, int32_t total) {
        calls.emplace_back(done, total);
    };
    f.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
    EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST(FitDense, GpuRequestWithoutDeviceTrainsOnCpuSilently) {
    const Table iris = fitfix::iris();
    rf::RandomForestConfig c = fitfix::config_for(iris, TaskType::CLASSIFICATION, 10);
    c.use_gpu = true;
    RandomForest f(c);
    // Both streams are captured before the fit, and each capture lasts until its GetCaptured call.
    // Empty text shows that the fallback to the CPU prints no warning.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The fit clears the flag in the forest's own configuration, so later code sees where training
    // really ran.
    EXPECT_FALSE(f.config_.use_gpu);
    EXPECT_LT(f.oob_error_, 0.15f);
    EXPECT_EQ(f.tree_node_counts_.size(), 10u);
    // More than one node means the last of the ten trees has a split root and was really grown.
    EXPECT_GT(f.tree_node_counts_[9], 1);
}

// Every fit refreshes the process-wide casewise switch from its own
// configuration, whatever an earlier fit left there.
TEST(FitDense, BadInputIsRejectedBeforeTraining) {
    // Four rows of two features make 8 values in X and 4 labels, the lengths that the messages
    // below expect.
    Table t;
    t.n = 4;
    t.m = 2;
    t.x = {0, 1, 2, 3, 4, 5, 6, 7};
    t.label = {0, 1, 0, 1};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        // Receives a newly built forest and may spoil its configuration first, so the check has to
        // happen in the fit and not in the constructor.
        std::function<void(RandomForest&)> fit;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no rows",
         [&](RandomForest& f) {
             f.config_.nsample = 0;
             f.fit_dense_classification(t.x.data(), t.label.data(), nullptr);
         },
         "no training rows"},
        {"no features",
         [&](RandomForest& f) {
             f.config_.mdim = 0;
             // The unnamed target vector lives until the end of the full statement, so its pointer
             // stays valid during the fit.
             f.fit_dense_regression(t.x.data(), std::vector<float>(4, 1.0f).data(), nullptr);
         },
         "no features"},
        {"no real rows",
         [&](RandomForest& f) {
             f.config_.nsample = 0;
             f.fit_dense_unsupervised(t.x.data());
         },
         "no real rows"},
        {"NaN target",
         [&](RandomForest& f) {
             const std::vector<float> y = {1.0f, nan, 2.0f, 3.0f};
             f.fit_dense_regression(t.x.data(), y.data(), nullptr);
         },
         "y[1] is not finite"},
        {"target 1e7",
         [&](RandomForest& f) {
             // With the factor 1000 seen in y_train_scaled_, 1e7 would become 1e10, more than a
             // 32-bit integer can hold.
             const std::vector<float> y = {1.0f, 2.0f, 1e7f, 3.0f};
             f.fit_dense_regression(t.x.data(), y.data(), nullptr);
         },
         "too large in magnitude"},
        {"labels of wrong length",
         [&](RandomForest& f) {
             // The array really has four labels; just the stated length is wrong. The closing
             // nullptr and 0 mean no sample weights.
             f.fit_dense_classification(t.x.data(), t.x.size(), t.label.data(), 3, nullptr, 0);
         },
         "labels holds 3 values, expected 4"},
        {"X of wrong length",
         [&](RandomForest& f) {
             f.fit_dense_classification(t.x.data(), 7, t.label.data(), 4, nullptr, 0);
         },
         "X holds 7 values, expected 8"},
        {"targets of wrong length",
         [&](RandomForest& f) {
             const std::vector<float> y(5, 1.0f);
             f.fit_dense_regression(t.x.data(), t.x.size(), y.data(), y.size(), nullptr, 0);
         },
         "targets holds 5 values, expected 4"},
        {"weights of wrong length",
         [&](RandomForest& f) {
             const std::vector<float> w(2, 1.0f);
             f.fit_dense_classification(t.x.data(), t.x.size(), t.label.data(), 4, w.data(), 2);
         },
         "sample_weights holds 2 values, expected 4"},
    };
    for (const Case& k : cases) {
        // A new forest for each case keeps one spoiled configuration from reaching the next.
        RandomForest f(fitfix::config_for(t, TaskType::CLASSIFICATION, 2));
        const std::string msg = message_of([&] { k.fit(f); });
        EXPECT_NE(msg.find(k.message), std::string::npos) << k.name << ": \"" << msg << "\"";
        // x_train_ still empty shows that the refusal came before the inputs were copied.
        EXPECT_TRUE(f.x_train_.empty()) << k.name << ": training copies were made";
    }
}

TEST(FitDense, LengthCheckedFitMatchesPlainFit) {
    const Table iris = fitfix::iris();
    const auto c = fitfix::config_for(iris, TaskType::CLASSIFICATION, 5);
    RandomForest a(c), b(c);
    a.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
    b.fit_dense_classification(iris.x.data(), iris.x.size(), iris.label.data(), iris.label.size(),
                               nullptr, 0);
    // Equal configurations grow equal trees, so the overload that takes lengths must add checks
    // and change nothing in the training.
    EXPECT_EQ(a.nodestatus_, b.nodestatus_);
    EXPECT_EQ(a.oob_error_, b.oob_error_);
}

}  // namespace
