// Integer codes in a categorical column predict as they were fitted: the
// builders, the out-of-bag walk and prediction send every code the same way,
// codes the go-left rows do not hold included, for dense, histogram and CSR
// growth and for a forest read back from its file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fit_fixtures.hpp"
#include "random_forest.hpp"
#include "tree_builder.hpp"

namespace category_rule_test {

struct Case {
    const char* name;
    int32_t count;  // 6: largest code + 1; 5: the distinct codes, as older models stored
    bool csr;
    bool histogram;
    bool reloaded;
};

// The fitted forest, and the forest that answers: the fitted one, or its
// copy read back from a model file (which keeps no out-of-bag votes).
struct Fitted {
    std::unique_ptr<rf::RandomForest> fit;
    std::unique_ptr<rf::RandomForest> loaded;
    const rf::RandomForest& answering() const { return loaded ? *loaded : *fit; }
};

Fitted fitted(const fitfix::Table& t, const Case& c) {
    rf::RandomForestConfig cfg = fitfix::config_for(t, rf::TaskType::CLASSIFICATION, 40);
    cfg.mtry = 1;
    cfg.nclass = 2;
    cfg.use_histogram = c.histogram;
    Fitted out{std::make_unique<rf::RandomForest>(cfg), nullptr};
    rf::RandomForest& f = *out.fit;
    f.cat_ = {c.count, 1};
    if (c.csr) {
        f.fit_sparse_classification(fitfix::to_csr(t, false), t.label.data(), nullptr);
    } else {
        f.fit_dense_classification(t.x.data(), t.label.data(), nullptr);
    }
    if (c.reloaded) {
        const std::string path = ::testing::TempDir() + "category_rule_model.bin";
        f.save(path);
        out.loaded = rf::RandomForest::load(path);
        std::filesystem::remove(path);
    }
    return out;
}

const Case kCases[] = {
    {"dense exact", 6, false, false, false},
    {"dense histogram", 6, false, true, false},
    {"CSR", 6, true, false, false},
    {"dense, saved and loaded", 6, false, false, true},
    {"older count, dense", 5, false, false, false},
    {"older count, CSR", 5, true, false, false},
    {"older count, saved and loaded", 5, false, false, true},
};

TEST(CategoryRule, PredictionOnTrainingRowsAgreesWithTheOutOfBagVotes) {
    const fitfix::Table t = fitfix::rating_table();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Fitted f = fitted(t, c);
        std::vector<int32_t> predicted(static_cast<size_t>(t.n));
        f.answering().predict_classes(t.x.data(), t.n, predicted.data());
        ASSERT_EQ(f.fit->oob_predictions_.size(), static_cast<size_t>(t.n));
        int32_t disagree = 0;
        for (int32_t i = 0; i < t.n; ++i) {
            const int32_t oob = f.fit->index_to_label_.at(f.fit->oob_predictions_[i]);
            disagree += predicted[i] != oob ? 1 : 0;
        }
        const float oob_error = f.fit->oob_error_;
        EXPECT_LT(oob_error, 0.01f);
        EXPECT_LE(static_cast<float>(disagree) / static_cast<float>(t.n), oob_error + 0.01f);
    }
}

// Codes below, inside and above those seen, and values that are no code,
// walked by the out-of-bag walk and by prediction through every tree.
TEST(CategoryRule, UnseenCodesGoTheSameWayInPredictionAndTheOutOfBagWalk) {
    const fitfix::Table t = fitfix::rating_table();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> codes = {0.0f, 3.0f, 5.0f, 6.0f, 9.0f, 255.0f, 1e9f, -1.0f, 2.6f, nan};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Fitted fit = fitted(t, c);
        const rf::RandomForest* f = &fit.answering();
        const rf::RandomForestConfig& cfg = f->config_;
        const int32_t n = static_cast<int32_t>(codes.size());
        std::vector<float> x;
        for (float code : codes) x.insert(x.end(), {code, 0.0f});
        std::vector<int16_t> leaves(static_cast<size_t>(n) * cfg.ntree);
        f->predict_leaf_assignments(x.data(), n, leaves.data());
        const std::vector<int32_t> nin(static_cast<size_t>(n), 0);
        for (int32_t tree = 0; tree < cfg.ntree; ++tree) {
            const size_t base = static_cast<size_t>(tree) * cfg.maxnode;
            std::vector<int32_t> jtr(static_cast<size_t>(n)), nodextr(static_cast<size_t>(n));
            rf::oob_predict_tree(x.data(), f->xbestsplit_.data() + base, nin.data(),
                                 f->treemap_.data() + 2 * base, f->bestvar_.data() + base,
                                 f->nodeclass_.data() + base, f->cat_.data(),
                                 f->nodestatus_.data() + base,
                                 f->catgoleft_.data() + base * cfg.maxcat, n, cfg.mdim, 0,
                                 cfg.maxcat, jtr.data(), nodextr.data(), cfg.maxnode);
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(leaves[static_cast<size_t>(i) * cfg.ntree + tree], nodextr[i])
                    << "tree " << tree << ", value " << codes[i];
            }
        }
    }
}

}  // namespace category_rule_test
