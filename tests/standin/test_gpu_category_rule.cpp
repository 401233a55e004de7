// Integer codes in a categorical column predict as the device grew them: the
// dense device grower, the device out-of-bag walk and prediction send every
// code the same way, codes the go-left rows do not hold included; a CSR fit
// with categorical columns grows on the CPU.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "cuda/steps/rf_testreebag.hpp"
#include "gpu_fit_fixtures.hpp"
#include "random_forest.hpp"
#include "standin_fixture.hpp"

namespace gpu_category_rule_test {

using GpuCategoryRule = DeviceTest;

struct Case {
    const char* name;
    int32_t count;  // 6: largest code + 1; 5: the distinct codes, as older models stored
    bool csr;
    bool histogram;
};

const Case kCases[] = {
    {"dense exact", 6, false, false},
    {"dense histogram", 6, false, true},
    {"CSR", 6, true, false},
    {"older count, dense", 5, false, false},
    {"older count, CSR", 5, true, false},
};

std::unique_ptr<rf::RandomForest> fitted_on_device(const fitfix::Table& t, const Case& c) {
    gpufix::FitOptions o;
    o.ntree = 20;
    o.histogram = c.histogram;
    o.cat = {c.count, 1};
    rf::RandomForestConfig cfg = gpufix::config_of(t, rf::TaskType::CLASSIFICATION, o);
    cfg.mtry = 1;
    cfg.nclass = 2;
    cfg.maxcat = 8;
    auto f = std::make_unique<rf::RandomForest>(cfg);
    f->cat_ = o.cat;
    if (c.csr) {
        f->fit_sparse_classification(fitfix::to_csr(t, false), t.label.data(), nullptr);
    } else {
        f->fit_dense_classification(t.x.data(), t.label.data(), nullptr);
    }
    return f;
}

TEST_F(GpuCategoryRule, PredictionAgreesWithTheOutOfBagVotes) {
    const fitfix::Table t = fitfix::rating_table();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto f = fitted_on_device(t, c);
        std::vector<int32_t> predicted(static_cast<size_t>(t.n));
        f->predict_classes(t.x.data(), t.n, predicted.data());
        ASSERT_EQ(f->oob_predictions_.size(), static_cast<size_t>(t.n));
        int32_t disagree = 0;
        for (int32_t i = 0; i < t.n; ++i)
            disagree += predicted[i] != f->index_to_label_.at(f->oob_predictions_[i]) ? 1 : 0;
        // The device's subset search leaves codes beyond an older count out of
        // its scores (it still sends them right), so only a full count fits well.
        if (c.count == 6) EXPECT_LT(f->oob_error_, 0.01f);
        EXPECT_LE(static_cast<float>(disagree) / static_cast<float>(t.n), f->oob_error_ + 0.01f);
    }
}

// Codes below, inside and above those seen, and values that are no code, in
// enough rows that the out-of-bag walk runs on the device.
TEST_F(GpuCategoryRule, UnseenCodesGoTheSameWayInPredictionAndTheDeviceWalk) {
    const fitfix::Table t = fitfix::rating_table();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float codes[] = {0.0f, 3.0f, 5.0f, 6.0f, 9.0f, 255.0f, 1e9f, -1.0f, 2.6f, nan};
    const int32_t n = 250;
    std::vector<float> x;
    for (int32_t i = 0; i < n; ++i) x.insert(x.end(), {codes[i % 10], 0.1f * (i % 7)});
    const Case c = kCases[0];
    const auto f = fitted_on_device(t, c);
    const rf::RandomForestConfig& cfg = f->config_;
    std::vector<int16_t> leaves(static_cast<size_t>(n) * cfg.ntree);
    f->predict_leaf_assignments(x.data(), n, leaves.data());
    const std::vector<int32_t> nin(static_cast<size_t>(n), 0);
    for (int32_t tree = 0; tree < cfg.ntree; ++tree) {
        const size_t base = static_cast<size_t>(tree) * cfg.maxnode;
        std::vector<int32_t> jtr(static_cast<size_t>(n)), nodextr(static_cast<size_t>(n));
        rf::gpu_testreebag(x.data(), f->xbestsplit_.data() + base, nin.data(),
                           f->treemap_.data() + 2 * base, f->bestvar_.data() + base,
                           f->nodeclass_.data() + base, f->cat_.data(),
                           f->nodestatus_.data() + base, f->catgoleft_.data() + base * cfg.maxcat,
                           n, cfg.mdim, cfg.maxnode, cfg.maxcat, jtr.data(), nodextr.data());
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(leaves[static_cast<size_t>(i) * cfg.ntree + tree], nodextr[i])
                << "tree " << tree << ", value " << x[2 * i];
        }
    }
}

}  // namespace gpu_category_rule_test
