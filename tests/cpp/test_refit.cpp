// A refit of one forest object starts from the state a new object has: its
// results equal those of a new object fitted once on the same data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fit_fixtures.hpp"
#include "random_forest.hpp"

namespace {

using rf::RandomForest;
using rf::TaskType;

struct RefitCase {
    const char* name;
    bool csr;
    TaskType task;
};

// Fits `f` on the table's rows (dense or CSR) and its labels or targets.
void fit(RandomForest& f, const RefitCase& c, const fitfix::Table& t) {
    const rf::SparseMatrixCSR x = fitfix::to_csr(t, false);
    switch (c.task) {
    case TaskType::CLASSIFICATION:
        if (c.csr) f.fit_sparse_classification(x, t.label.data(), nullptr);
        else f.fit_dense_classification(t.x.data(), t.label.data(), nullptr);
        return;
    case TaskType::REGRESSION:
        if (c.csr) f.fit_sparse_regression(x, t.y.data(), nullptr);
        else f.fit_dense_regression(t.x.data(), t.y.data(), nullptr);
        return;
    case TaskType::UNSUPERVISED:
        if (c.csr) f.fit_sparse_unsupervised(x);
        else f.fit_dense_unsupervised(t.x.data());
        return;
    }
}

std::vector<float> predictions(const RandomForest& f, const fitfix::Table& t) {
    if (f.config_.task_type == TaskType::REGRESSION) {
        std::vector<float> out(static_cast<size_t>(t.n));
        f.predict_regression(t.x.data(), t.n, out.data());
        return out;
    }
    std::vector<float> out(static_cast<size_t>(t.n) * f.config_.nclass);
    f.predict_proba(t.x.data(), t.n, out.data());
    return out;
}

std::string saved_bytes(const RandomForest& f, const std::string& tag) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("kav_refit_" + tag + "_" + std::to_string(::getpid()) + ".bin"))
                                 .string();
    f.save(path);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file of the refit loads as the fresh one does.
    EXPECT_NO_THROW(RandomForest::load(path)) << tag;
    std::filesystem::remove(path);
    return bytes;
}

// The second fit runs on other labels or targets (other rows for the
// unsupervised task) than the first: what is left of the first must not show.
TEST(Refit, StartsFromTheStateOfANewObject) {
    const fitfix::Table iris = fitfix::iris();
    fitfix::Table first = iris, second = iris;
    for (int32_t i = 0; i < iris.n; ++i) {
        first.label[i] = i % 2;                 // two classes, not three
        first.y.push_back(-5.0f - iris.row(i)[2]);
        second.y.push_back(5.0f + iris.row(i)[2]);
    }
    for (float& v : first.x) v = 7.0f - v;  // the unsupervised first fit's rows
    const RefitCase cases[] = {
        {"dense classification", false, TaskType::CLASSIFICATION},
        {"CSR classification", true, TaskType::CLASSIFICATION},
        {"dense regression", false, TaskType::REGRESSION},
        {"CSR regression", true, TaskType::REGRESSION},
        {"dense unsupervised", false, TaskType::UNSUPERVISED},
        {"CSR unsupervised", true, TaskType::UNSUPERVISED},
    };
    for (const RefitCase& c : cases) {
        SCOPED_TRACE(c.name);
        rf::RandomForestConfig cfg = fitfix::config_for(iris, c.task, 8);
        cfg.compute_proximity = true;
        cfg.compute_leaf_assignments = true;
        cfg.compute_local_importance = true;
        cfg.use_histogram = false;
        if (c.task == TaskType::REGRESSION) cfg.mtry = 0;  // derived by the fit
        RandomForest fresh(cfg), refit(cfg);
        fit(fresh, c, second);
        fit(refit, c, first);
        fit(refit, c, second);

        EXPECT_EQ(refit.config_.nsample, fresh.config_.nsample);
        EXPECT_EQ(refit.config_.nclass, fresh.config_.nclass);
        EXPECT_EQ(refit.config_.mtry, fresh.config_.mtry);
        EXPECT_EQ(refit.config_.maxnode, fresh.config_.maxnode);
        EXPECT_EQ(refit.nodestatus_, fresh.nodestatus_);
        EXPECT_EQ(refit.xbestsplit_, fresh.xbestsplit_);
        EXPECT_EQ(refit.nodepred_, fresh.nodepred_);
        EXPECT_EQ(refit.oob_counts_, fresh.oob_counts_);
        EXPECT_EQ(refit.oob_trees_, fresh.oob_trees_);
        EXPECT_EQ(refit.proximity_, fresh.proximity_);
        EXPECT_EQ(refit.oob_votes_, fresh.oob_votes_);
        EXPECT_EQ(refit.oob_predictions_, fresh.oob_predictions_);
        EXPECT_EQ(refit.oob_predictions_regression_, fresh.oob_predictions_regression_);
        EXPECT_EQ(refit.oob_error_, fresh.oob_error_);
        EXPECT_EQ(refit.oob_mse_, fresh.oob_mse_);
        EXPECT_EQ(refit.avimp_, fresh.avimp_);
        EXPECT_EQ(refit.local_importance_, fresh.local_importance_);
        EXPECT_EQ(refit.index_to_label_, fresh.index_to_label_);
        EXPECT_EQ(predictions(refit, iris), predictions(fresh, iris));
        EXPECT_EQ(saved_bytes(refit, "refit"), saved_bytes(fresh, "fresh"));
    }
}

}  // namespace
