// Integer codes in a categorical column predict as the device grew them: the
// dense device grower, the device out-of-bag walk and prediction send every
// code the same way, codes the go-left rows do not hold included; a CSR fit
// on the device, which splits every column by threshold, takes them as
// numeric.
#include <gtest/gtest.h>

#include <memory>

#include "cuda/steps/rf_testreebag.hpp"
#include "../cpp/category_rule_checks.hpp"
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
        // The device's subset search leaves codes beyond an older count out of
        // its scores (it still sends them right), so only a full count fits well.
        if (c.count == 6) EXPECT_LT(f->oob_error_, 0.01f);
        EXPECT_LE(catcheck::out_of_bag_disagreement(*f, *f, t), f->oob_error_ + 0.01f);
    }
}

// Enough rows that the out-of-bag walk runs on the device.
TEST_F(GpuCategoryRule, UnseenCodesGoTheSameWayInPredictionAndTheDeviceWalk) {
    const auto f = fitted_on_device(fitfix::rating_table(), kCases[0]);
    catcheck::expect_walk_matches_prediction(*f, catcheck::unseen_code_rows(250),
                                             rf::gpu_testreebag);
}

}  // namespace gpu_category_rule_test
