// Configuration defaults, derived rules, loss codes and category counts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "config.hpp"
#include "random_forest.hpp"

namespace {

using rf::TaskType;

// The mtry of 3 and maxnode of 2001 expected here are the same numbers DerivedRules expects from
// default_mtry(10) and default_maxnode(1000, 1), so a changed default for nsample or mdim has to
// be weighed against both tests.
TEST(Config, DefaultsAndDerivedValues) {
    const rf::RandomForestConfig c;
    EXPECT_EQ(c.nsample, 1000);
    EXPECT_EQ(c.mdim, 10);
    EXPECT_EQ(c.mtry, 3);
    EXPECT_EQ(c.maxnode, 2001);
    EXPECT_EQ(c.iseed, 12345);
    EXPECT_EQ(c.task_type, TaskType::CLASSIFICATION);
    EXPECT_TRUE(c.compute_importance);
    EXPECT_FALSE(c.compute_proximity);
    EXPECT_EQ(c.quant_mode, static_cast<int32_t>(rf::QuantizationLevel::FP16));
    EXPECT_EQ(c.importance_method, "local_imp");
    EXPECT_EQ(c.variant, "standard");
    EXPECT_EQ(c.device, "auto");
    EXPECT_TRUE(c.use_histogram);
    EXPECT_EQ(c.n_bins, 256);
    EXPECT_FLOAT_EQ(c.sparsity_threshold, 1e-6f);
    EXPECT_EQ(c.unsupervised_mode, rf::UnsupervisedMode::CLASSIFICATION_STYLE);
}

TEST(Config, DerivedRules) {
    struct Case {
        int32_t nsample, minndsize, expected_maxnode;
    };
    // The expected values follow 2 * ceil(nsample / minndsize) + 1, capped at 32001. For 10 rows
    // and minndsize 3 the ceiling is 4, giving 9; for a million rows the formula gives 2000001, so
    // the cap applies.
    const Case cases[] = {
        {1000, 1, 2001},     {1000000, 1, 32001},  // capped
        {10, 3, 9},          {10, 0, 21},          // minndsize 0 counts as 1
        {10, -4, 21},        {1, 1, 3},
        {2147483647, 1, 32001},  // no overflow in the ceiling
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rf::default_maxnode(c.nsample, c.minndsize), c.expected_maxnode)
            << c.nsample << " rows, minndsize " << c.minndsize;
    }
    // These are square roots rounded down: 15 still gives 3 and 16 gives 4. Zero features give 0,
    // not a minimum of 1.
    const struct {
        int32_t mdim, mtry;
    } mtry_cases[] = {{10, 3}, {1, 1}, {4, 2}, {15, 3}, {16, 4}, {0, 0}};
    for (const auto& c : mtry_cases) EXPECT_EQ(rf::default_mtry(c.mdim), c.mtry) << c.mdim;
}

TEST(Config, CopyIsDeep) {
    rf::RandomForestConfig a;
    a.importance_method = "clique";
    rf::RandomForestConfig b = a;
    // Edits the string in place, so storage shared between the two records would show up in b as
    // "Xlique".
    a.importance_method[0] = 'X';
    EXPECT_EQ(b.importance_method, "clique");
}

TEST(LossFunction, NamesAndTasks) {
    struct Case {
        const char* name;
        TaskType task;
        int32_t code;  // -1: rejected
        const char* message_part;
    };
    // Names match whatever their case, while an unknown name is quoted in the error exactly as it
    // was passed. UNSUPERVISED accepts both losses; only the opposite supervised task is turned
    // down.
    const Case cases[] = {
        {"gini", TaskType::CLASSIFICATION, 0, ""},
        {"GINI", TaskType::CLASSIFICATION, 0, ""},
        {"Gini_Impurity", TaskType::UNSUPERVISED, 0, ""},
        {"mse", TaskType::REGRESSION, 3, ""},
        {"Mean_Squared_Error", TaskType::REGRESSION, 3, ""},
        {"L2", TaskType::REGRESSION, 3, ""},
        {"L2", TaskType::UNSUPERVISED, 3, ""},
        {"mse", TaskType::CLASSIFICATION, -1,
         "MSE/L2 can only be used for regression tasks, not classification"},
        {"gini", TaskType::REGRESSION, -1,
         "Gini impurity can only be used for classification tasks, not regression"},
        {"Entropy", TaskType::CLASSIFICATION, -1, "Unknown loss function: 'Entropy'"},
        {"ENTROPY", TaskType::UNSUPERVISED, -1, "Unknown loss function: 'ENTROPY'"},
        {"", TaskType::CLASSIFICATION, -1, "Unknown loss function: ''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.code >= 0) {
            EXPECT_EQ(rf::parse_loss_function(c.name, c.task), c.code);
            continue;
        }
        try {
            rf::parse_loss_function(c.name, c.task);
            // Reached only when the parser returned instead of throwing. The failure is recorded
            // and the loop goes on to the next case.
            ADD_FAILURE() << "expected an error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

// mtry above the features is refused in the estimators' words, when the
// forest is made and when a fit starts; a default record's 3 stays usable on
// fewer features (candidates are drawn with replacement).
TEST(Config, MtryAboveTheFeaturesIsRefused) {
    struct Case {
        int32_t mtry, mdim;
        bool refused;
    };
    // Zero and negative values pass as requests for the default. A 3 passes even for one or two
    // features, but 4 of 2 does not.
    const Case cases[] = {{5, 5, false},  {0, 5, false}, {-2, 5, false},        {3, 2, false},
                          {3, 1, false},  {6, 5, true},  {10000000, 5, true},   {4, 2, true},
                          {4, 0, true}};
    rf::RandomForestConfig small;
    small.nsample = 200;
    small.ntree = 2;
    small.task_type = TaskType::REGRESSION;
    small.nclass = 1;
    std::vector<float> x(200 * 5), y(200);
    // A fixed pattern of whole numbers from 0 to 100 (0, 37, 74, 10, 47, ...), so the fits need no
    // random generator for their data.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 37) % 101);
    // The target is the first of the five features, so the regression has something to split on.
    for (size_t i = 0; i < y.size(); ++i) y[i] = x[i * 5];
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mtry) + " of " + std::to_string(c.mdim));
        const std::string says = "mtry=" + std::to_string(c.mtry) + " is larger than the " +
                                 std::to_string(c.mdim) +
                                 " features of X: mtry must be between 1 and the number of "
                                 "features (or 0 for the default)";
        try {
            rf::check_mtry(c.mtry, c.mdim);
            EXPECT_FALSE(c.refused);
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.refused);
            // The direct check must produce this exact text; the fit further down only has to
            // contain it.
            EXPECT_EQ(e.what(), says);
        }
        // x holds five columns, so only the cases with mdim 5 can be fitted on it.
        if (c.mdim != 5) continue;
        // A forest made with it, and one given it after it was made.
        rf::RandomForestConfig cfg = small;
        cfg.mdim = c.mdim;
        cfg.mtry = c.mtry;
        if (c.refused) {
            EXPECT_THROW(rf::RandomForest{cfg}, std::runtime_error);
            // The constructor has just refused the value, so a valid 1 is used to get a forest at
            // all; the refused value is then written into its config below.
            cfg.mtry = 1;
        }
        rf::RandomForest f(cfg);
        // Set after construction, so the constructor's check cannot catch it and the fit has to
        // check mtry itself.
        f.config_.mtry = c.mtry;
        try {
            f.fit_dense_regression(x.data(), y.data(), nullptr);
            EXPECT_FALSE(c.refused);
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
        }
    }
}

TEST(CategoryCounts, RangeIsOneToMinOfMaxcatAnd256) {
    EXPECT_NO_THROW(rf::check_category_counts({1, 2, 10}, 3, 10));
    // With maxcat at 1000 the limit of 256 decides, so 256 passes and 257 below throws. With
    // maxcat at 10 it is maxcat that decides, and 11 throws.
    EXPECT_NO_THROW(rf::check_category_counts({256}, 1, 1000));
    EXPECT_THROW(rf::check_category_counts({0}, 1, 10), std::runtime_error);
    EXPECT_THROW(rf::check_category_counts({-3}, 1, 10), std::runtime_error);
    EXPECT_THROW(rf::check_category_counts({11}, 1, 10), std::runtime_error);
    EXPECT_THROW(rf::check_category_counts({257}, 1, 1000), std::runtime_error);
    EXPECT_THROW(rf::check_category_counts({1, 1}, 3, 10), std::runtime_error);  // wrong length
}

}  // namespace
