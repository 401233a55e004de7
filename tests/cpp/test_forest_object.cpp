// Forest construction, array set-up and the presort of the training matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "random_forest.hpp"

namespace {

// A valid base that the tests alter one setting at a time. maxnode 13 is 2 * 6 + 1 for the six
// rows.
rf::RandomForestConfig small_config() {
    rf::RandomForestConfig c;
    c.nsample = 6;
    c.mdim = 3;
    c.ntree = 4;
    c.nclass = 3;
    c.maxnode = 13;
    c.maxcat = 5;
    return c;
}

TEST(ForestObject, ArraySizesFollowTheConfiguration) {
    // No fit is run: the constructor alone has to give every array its size.
    const rf::RandomForest f(small_config());
    // Rows, features, trees, nodes per tree, classes and categories, in that order; the products
    // below show how each array is laid out.
    const size_t n = 6, m = 3, T = 4, N = 13, K = 3, C = 5;
    EXPECT_EQ(f.nodestatus_.size(), T * N);
    // Two entries per node, one for each child: 4 * 13 * 2 = 104.
    EXPECT_EQ(f.treemap_.size(), T * N * 2);
    EXPECT_EQ(f.catgoleft_.size(), T * N * C);
    EXPECT_EQ(f.tree_node_counts_.size(), T);
    EXPECT_EQ(f.oob_votes_.size(), n * K);
    EXPECT_EQ(f.oob_counts_.size(), n);
    // One category marks a numeric feature, and that is the default for each column.
    EXPECT_EQ(f.cat_, std::vector<int32_t>(m, 1));
    // A histogram fit reads neither the presort nor the last in-bag order.
    EXPECT_TRUE(f.presorted_index_.empty());
    EXPECT_TRUE(f.inbag_sorted_index_.empty());
    // This size has no tree factor, unlike nodestatus_ above: there is room for one tree's nodes
    // at a time.
    EXPECT_EQ(f.classpop_.size(), N * K);
    EXPECT_EQ(f.spare_catclass_.size(), C * K);
    EXPECT_EQ(f.ndstart_.size(), N);
    EXPECT_EQ(f.importance_.size(), m);  // compute_importance is on by default
    EXPECT_EQ(f.avimp_.size(), m);
    EXPECT_EQ(f.sample_importance_.size(), n);
    EXPECT_TRUE(f.local_importance_.empty());
    EXPECT_TRUE(f.proximity_.empty());
    EXPECT_TRUE(f.proximity_importance_.empty());
    EXPECT_EQ(f.lowrank_proximity_, nullptr);
    EXPECT_EQ(f.gpu_histogram_, nullptr);
    EXPECT_FALSE(f.proximity_final_);
    EXPECT_FALSE(f.progress_callback_);
}

TEST(ForestObject, OptionalArraysTable) {
    struct Case {
        const char* name;
        // The table fills these by position, so a flag added or moved here must be added or moved
        // in each row below. All are of one type, and the compiler would not notice a mix-up.
        bool proximity, qlora, importance, local, prox_importance, gpu, unsupervised, exact;
        size_t proximity_size, local_size, prox_importance_size, presort_size;
    };
    const size_t n = 6, m = 3;
    const Case cases[] = {
        {"proximity", true, false, true, false, false, false, false, true, n * n, 0, 0, n * m},
        {"proximity low-rank", true, true, true, false, false, false, false, true, 0, 0, 0,
         n * m},
        {"local importance", false, false, true, true, false, false, false, true, 0, n * m, 0,
         n * m},
        {"local without importance", false, false, false, true, false, false, false, true, 0, 0,
         0, n * m},
        {"proximity importance", false, false, false, false, true, false, false, true, 0, 0,
         n * m, n * m},
        {"gpu unsupervised", false, false, true, false, false, true, true, true, 0, 0, 0, 0},
        // GPU fits order their rows on the device: no host presort.
        {"gpu only", false, false, true, false, false, true, false, true, 0, 0, 0, 0},
        {"unsupervised only", false, false, true, false, false, false, true, true, 0, 0, 0,
         n * m},
        // Histogram fits search their bins alone.
        {"histogram", false, false, true, false, false, false, false, false, 0, 0, 0, 0},
        {"histogram unsupervised", false, false, true, false, false, false, true, false, 0, 0, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rf::RandomForestConfig cfg = small_config();
        cfg.compute_proximity = c.proximity;
        cfg.use_qlora = c.qlora;
        cfg.compute_importance = c.importance;
        cfg.compute_local_importance = c.local;
        cfg.compute_proximity_importance = c.prox_importance;
        cfg.use_gpu = c.gpu;
        cfg.use_unsupervised = c.unsupervised;
        // The table states the exact search, the configuration its opposite.
        cfg.use_histogram = !c.exact;
        const rf::RandomForest f(cfg);
        // The low-rank case expects 0 although proximity is requested: the dense n x n matrix is
        // not allocated then.
        EXPECT_EQ(f.proximity_.size(), c.proximity_size);
        // Local importance needs compute_importance as well; with that off, the request yields an
        // empty array.
        EXPECT_EQ(f.local_importance_.size(), c.local_size);
        EXPECT_EQ(f.proximity_importance_.size(), c.prox_importance_size);
        EXPECT_EQ(f.presorted_index_.size(), c.presort_size);
        EXPECT_EQ(f.presort_ties_.size(), c.presort_size);
        EXPECT_EQ(f.importance_.size(), c.importance ? m : 0);
        // Stays empty after construction even for exact fits, which do allocate the presort.
        EXPECT_TRUE(f.inbag_sorted_index_.empty());
    }
}

TEST(ForestObject, ConfigurationIsCopied) {
    rf::RandomForestConfig cfg = small_config();
    cfg.importance_method = "clique";
    const rf::RandomForest f(cfg);
    // Changing the caller's object after construction must not reach the forest.
    cfg.importance_method = "other";
    EXPECT_EQ(f.config_.importance_method, "clique");
    EXPECT_EQ(f.config_.maxnode, 13);
}

TEST(ForestObject, InvalidCountsAreRejected) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*edit)(rf::RandomForestConfig&);
        const char* message_part;
    };
    const Case cases[] = {
        {"no rows", [](rf::RandomForestConfig& c) { c.nsample = 0; }, "nsample"},
        {"negative rows", [](rf::RandomForestConfig& c) { c.nsample = -5; }, "nsample"},
        {"no features", [](rf::RandomForestConfig& c) { c.mdim = 0; }, "mdim"},
        {"no trees", [](rf::RandomForestConfig& c) { c.ntree = 0; }, "ntree"},
        {"negative classes", [](rf::RandomForestConfig& c) { c.nclass = -1; }, "nclass"},
        {"maxnode above int16", [](rf::RandomForestConfig& c) { c.maxnode = 32768; }, "maxnode"},
        {"maxnode zero", [](rf::RandomForestConfig& c) { c.maxnode = 0; }, "maxnode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rf::RandomForestConfig cfg = small_config();
        // Only one field of a valid configuration is spoiled, so the error can be pinned to it by
        // the field name in the message.
        c.edit(cfg);
        try {
            rf::RandomForest f(cfg);
            // Reached only when the constructor accepts the bad value.
            ADD_FAILURE() << "expected an error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
    rf::RandomForestConfig ok = small_config();
    // 32767 is the largest int16_t, so the limit itself is allowed and 32768 above is not. A
    // single tree keeps the per-node arrays small.
    ok.maxnode = 32767;
    ok.ntree = 1;
    EXPECT_NO_THROW(rf::RandomForest f(ok));
}

TEST(ForestObject, InitModelArraysRefillsFromScratch) {
    rf::RandomForest f(small_config());
    // Stale values are planted and the sizes changed, so that both the contents and the lengths
    // have to be renewed.
    f.oob_counts_[2] = 7;
    f.cat_[0] = 4;
    f.config_.nsample = 10;
    f.config_.nclass = 2;
    f.init_model_arrays();
    EXPECT_EQ(f.oob_counts_, std::vector<int32_t>(10, 0));
    EXPECT_EQ(f.oob_votes_.size(), 20u);
    // The category counts return to 1 too, so a caller must set cat_ after this call, not before
    // it.
    EXPECT_EQ(f.cat_, std::vector<int32_t>(3, 1));
    EXPECT_EQ(f.nin_.size(), 10u);
}

// --- presort -------------------------------------------------------------------

class PresortTest : public ::testing::Test {
protected:
    // Column f of the presort (rank order).
    static std::vector<int32_t> column(const std::vector<int32_t>& v, int32_t n, int32_t m,
                                       int32_t f) {
        std::vector<int32_t> out;
        // The presort is stored with one row per rank and one column per feature, so a column is
        // read with stride m.
        for (int32_t r = 0; r < n; ++r) out.push_back(v[static_cast<size_t>(r) * m + f]);
        return out;
    }
};

TEST_F(PresortTest, NumericTiesNanAndCategorical) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    rf::RandomForestConfig cfg = small_config();
    // With histograms on, the constructor leaves the presort arrays empty and bins are built
    // instead.
    cfg.use_histogram = false;
    rf::RandomForest f(cfg);
    // Feature 0: ties and a NaN; feature 1: infinities; feature 2: categorical (4 levels).
    f.x_train_ = {
        3.0f, 1.0f,  0.0f,   //
        1.0f, -inf,  2.5f,   //
        nan,  5.0f,  1.4f,   //
        1.0f, inf,   -0.5f,  //
        2.0f, nan,   nan,    //
        1.0f, 0.0f,  3.0f,   //
    };
    f.cat_ = {1, 1, 4};
    f.presort_features();
    const int32_t n = 6, m = 3;
    // Ties keep ascending sample order; NaN sorts after every number.
    EXPECT_EQ(column(f.presorted_index_, n, m, 0), (std::vector<int32_t>{1, 3, 5, 4, 0, 2}));
    // Every member of a tie run is flagged, the last included: the three 1.0 values hold ranks 0
    // to 2 and all are 1.
    EXPECT_EQ(column(f.presort_ties_, n, m, 0), (std::vector<int32_t>{1, 1, 1, 0, 0, 0}));
    // Positive infinity still counts as a number, so sample 3 comes before the NaN of sample 4.
    EXPECT_EQ(column(f.presorted_index_, n, m, 1), (std::vector<int32_t>{1, 5, 0, 2, 3, 4}));
    EXPECT_EQ(column(f.presort_ties_, n, m, 1), (std::vector<int32_t>{0, 0, 0, 0, 0, 0}));
    // Categorical: each sample's own category code, as every walk reads it
    // (-0.5 is code 0); NaN has no category (-1).
    EXPECT_EQ(column(f.presorted_index_, n, m, 2), (std::vector<int32_t>{0, 3, 1, 0, -1, 3}));
    // Codes 0 and 3 both occur twice, yet no tie is flagged, since a categorical column is indexed
    // by sample and not by rank.
    EXPECT_EQ(column(f.presort_ties_, n, m, 2), (std::vector<int32_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(f.binned_data_, nullptr);
}

TEST_F(PresortTest, TieRunsWithinTolerance) {
    rf::RandomForestConfig cfg = small_config();
    cfg.mdim = 1;
    cfg.use_histogram = false;
    rf::RandomForest f(cfg);
    // Neighbours about 5e-7 apart count as tied, both near 0 and near 5.
    f.x_train_ = {0.0f, 5.0f, 5.0000005f, 9.0f, 0.0000005f, 7.0f};
    f.presort_features();
    EXPECT_EQ(f.presorted_index_, (std::vector<int32_t>{0, 4, 1, 2, 5, 3}));
    // Ranks 0 and 1 form one run and ranks 2 and 3 another, but the flags read as four ones in a
    // row. Where one run ends has to be told from the values, not from the flags alone.
    EXPECT_EQ(f.presort_ties_, (std::vector<int32_t>{1, 1, 1, 1, 0, 0}));
}

TEST_F(PresortTest, UnsupervisedTaskUsesItsOwnMatrixAndBuildsBins) {
    rf::RandomForestConfig cfg = small_config();
    cfg.mdim = 1;
    cfg.task_type = rf::TaskType::UNSUPERVISED;
    rf::RandomForest f(cfg);
    // A decoy: if this matrix were read, all six rows would tie, and the order would be 0 to 5
    // instead of reversed.
    f.x_train_ = {9, 9, 9, 9, 9, 9};
    f.x_train_unsupervised_ = {6, 5, 4, 3, 2, 1};
    f.presort_features();
    EXPECT_EQ(f.presorted_index_, (std::vector<int32_t>{5, 4, 3, 2, 1, 0}));
    ASSERT_NE(f.binned_data_, nullptr);
    EXPECT_TRUE(f.binned_data_->ready);
    EXPECT_EQ(f.binned_data_->features[0].n_bins, 6);
    // Six distinct values get a bin each, numbered upwards by value: sample 0 holds the largest,
    // 6, and lands in bin 5.
    EXPECT_EQ(f.binned_data_->bins, (std::vector<uint8_t>{5, 4, 3, 2, 1, 0}));
}

TEST_F(PresortTest, RejectsBadCategoryCountsAndShortMatrix) {
    rf::RandomForestConfig cfg = small_config();  // maxcat 5
    rf::RandomForest f(cfg);
    f.x_train_.assign(18, 0.0f);
    // Six categories exceed maxcat, which is 5; the zero tried next is below the least allowed
    // count of 1.
    f.cat_ = {1, 6, 1};
    EXPECT_THROW(f.presort_features(), std::runtime_error);
    f.cat_ = {1, 0, 1};
    EXPECT_THROW(f.presort_features(), std::runtime_error);
    // A count equal to maxcat is accepted. The same forest is used throughout, so a rejected call
    // must leave it fit for another try.
    f.cat_ = {1, 5, 1};
    EXPECT_NO_THROW(f.presort_features());
    // Six rows of three features need 18 values. The category counts are valid by now, so the
    // error can only come from the missing value.
    f.x_train_.resize(17);
    EXPECT_THROW(f.presort_features(), std::runtime_error);
}

}  // namespace
