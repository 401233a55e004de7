// Fits on CSR input: agreement with the dense fit, synthetic sparse rows,
// the GPU trainer's failure texts and bad input.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fit_fixtures.hpp"
#include "random_forest.hpp"
#include "sparse_matrix.hpp"
#include "tree_work.hpp"

namespace {

using fitfix::message_of;
using rf::RandomForest;
using rf::SparseMatrixCSR;
using rf::TaskType;

using fitfix::to_csr;

// Fits the same table once as a CSR matrix and once as a dense array and compares the forests
// member by member. Those comparisons turn histograms off and share one configuration, so both
// forests should draw the same samples and choose the same exact splits. Other tests compare CSR
// fits with one another, across row order, thread count and a GPU request. The rest check label
// encoding, regression, the synthetic rows of unsupervised fits, and refusals that must leave the
// forest unmarked as sparse.
TEST(FitSparse, FullyStoredCsrGrowsTheDenseForest) {
    const fitfix::Table iris = fitfix::iris();
    rf::RandomForestConfig c = fitfix::config_for(iris, TaskType::CLASSIFICATION, 20);
    c.use_histogram = false;
    RandomForest dense(c), sparse(c);
    dense.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
    sparse.fit_sparse_classification(to_csr(iris, true), iris.label.data(), nullptr);
    EXPECT_TRUE(sparse.is_sparse_);
    EXPECT_EQ(sparse.nodestatus_, dense.nodestatus_);
    EXPECT_EQ(sparse.bestvar_, dense.bestvar_);
    EXPECT_EQ(sparse.xbestsplit_, dense.xbestsplit_);
    EXPECT_EQ(sparse.treemap_, dense.treemap_);
    EXPECT_EQ(sparse.nodeclass_, dense.nodeclass_);
    EXPECT_EQ(sparse.tree_node_counts_, dense.tree_node_counts_);
    EXPECT_EQ(sparse.oob_counts_, dense.oob_counts_);
    EXPECT_EQ(sparse.oob_votes_, dense.oob_votes_);
    EXPECT_EQ(sparse.oob_error_, dense.oob_error_);
    EXPECT_LT(sparse.oob_error_, 0.1f);
}

// A sparse table: most cells 0, some negative, a few stored as explicit
// zeros by to_csr(keep_zeros); labels from two columns.
fitfix::Table sparse_table(uint32_t seed) {
    fitfix::Table t;
    t.n = 160;
    t.m = 40;
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int32_t i = 0; i < t.n * t.m; ++i) {
        // About 85 percent of the cells are 0, 5 percent negative and 10 percent positive. A
        // non-zero cell takes a second draw for its size, so changing a threshold shifts the
        // random sequence for the cells after it.
        const float r = u(g);
        t.x.push_back(r < 0.85f ? 0.0f : (r < 0.9f ? -u(g) : u(g)));
    }
    // Class 1 needs columns 3 and 17 to sum to more than 0.2. Of the remaining rows every third is
    // class 2 and the others are class 0: with both cells 0, row 6 gets 2 and row 7 gets 0.
    for (int32_t i = 0; i < t.n; ++i)
        t.label.push_back(t.row(i)[3] + t.row(i)[17] > 0.2f ? 1 : (i % 3 == 0 ? 2 : 0));
    return t;
}

TEST(FitSparse, SparseTableGrowsTheDenseExactForestAndRefitsAfresh) {
    // Table b is what the compared forests end up trained on; a merely lends its labels to the
    // first fit of refit.
    const fitfix::Table a = sparse_table(5), b = sparse_table(6);
    rf::RandomForestConfig c = fitfix::config_for(b, TaskType::CLASSIFICATION, 12);
    c.use_histogram = false;
    c.mtry = 8;
    RandomForest dense(c), fresh(c), refit(c);
    dense.fit_dense_classification(b.x.data(), b.label.data(), nullptr);
    fresh.fit_sparse_classification(to_csr(b, false), b.label.data(), nullptr);
    // Same shape and stored cells, other values: the first matrix's column
    // copy must not be used again.
    SparseMatrixCSR other = to_csr(b, false);
    std::reverse(other.data.begin(), other.data.end());
    refit.fit_sparse_classification(other, a.label.data(), nullptr);
    // The second fit on the same object has to replace everything the first one left, so that
    // refit matches dense just as fresh does.
    refit.fit_sparse_classification(to_csr(b, false), b.label.data(), nullptr);
    for (const RandomForest* f : {&fresh, &refit}) {
        EXPECT_EQ(f->nodestatus_, dense.nodestatus_);
        EXPECT_EQ(f->bestvar_, dense.bestvar_);
        EXPECT_EQ(f->xbestsplit_, dense.xbestsplit_);
        EXPECT_EQ(f->treemap_, dense.treemap_);
        EXPECT_EQ(f->nodeclass_, dense.nodeclass_);
    }
    // The out-of-bag walks read the same cells, and the importance draws
    // the same partners.
    EXPECT_EQ(fresh.oob_votes_, dense.oob_votes_);
    EXPECT_EQ(fresh.avimp_, dense.avimp_);
    // Guards against an empty comparison: with more than nine nodes in the first tree, the equal
    // arrays above hold real splits.
    EXPECT_GT(dense.tree_node_counts_[0], 9);
}

TEST(FitSparse, ProximityOfTheDenseForest) {
    const fitfix::Table iris = fitfix::iris();
    for (const bool rfgap : {false, true}) {
        rf::RandomForestConfig c = fitfix::config_for(iris, TaskType::CLASSIFICATION, 12);
        c.use_histogram = false;
        c.compute_proximity = true;
        c.use_rfgap = rfgap;
        RandomForest dense(c), sparse(c);
        dense.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
        sparse.fit_sparse_classification(to_csr(iris, true), iris.label.data(), nullptr);
        // Must stop the test on a mismatch, because the loop below indexes both matrices by the
        // size of the dense one.
        ASSERT_EQ(sparse.proximity_.size(), dense.proximity_.size()) << rfgap;
        double largest = 0.0;
        for (size_t e = 0; e < dense.proximity_.size(); ++e)
            largest = std::max(largest, std::fabs(sparse.proximity_[e] - dense.proximity_[e]));
        // Leaves room for rounding differences in the sums and for nothing more.
        EXPECT_LE(largest, 1e-12) << rfgap;
    }
}

// A CSR fit reads no presort and no in-bag order, so it keeps neither
// (n x m cells each); the forest still saves, loads and predicts as the
// dense exact forest of the same cells, whose constructor sized the presort.
TEST(FitSparse, CsrFitKeepsNoPresortYetSavesLoadsAndPredicts) {
    const fitfix::Table t = sparse_table(7);
    rf::RandomForestConfig c = fitfix::config_for(t, TaskType::CLASSIFICATION, 8);
    c.use_histogram = false;
    c.mtry = 8;
    c.compute_proximity = true;
    RandomForest dense(c), sparse(c);
    // The configuration does not yet say that CSR input will come, so the constructor sizes the
    // presort. The checks after the fit then show that it was released and not just never made.
    ASSERT_FALSE(sparse.presorted_index_.empty());
    rf::RandomForestConfig announced = c;  // the estimators name CSR fits beforehand
    announced.use_sparse = true;
    EXPECT_TRUE(RandomForest(announced).presorted_index_.empty());
    dense.fit_dense_classification(t.x.data(), t.label.data(), nullptr);
    sparse.fit_sparse_classification(to_csr(t, true), t.label.data(), nullptr);
    EXPECT_TRUE(sparse.presorted_index_.empty());
    EXPECT_TRUE(sparse.presort_ties_.empty());
    EXPECT_TRUE(sparse.inbag_sorted_index_.empty());
    // Called directly on the fitted forest, the index builder must also leave the array empty for
    // CSR data.
    rf::build_last_inbag_index(sparse, sparse.nin_.data());
    EXPECT_TRUE(sparse.inbag_sorted_index_.empty());
    EXPECT_EQ(sparse.proximity_, dense.proximity_);

    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kav_csr_fit_" + std::to_string(::getpid()) + ".bin"))
            .string();
    sparse.save(path);
    const std::unique_ptr<RandomForest> loaded = RandomForest::load(path);
    // Removed before any prediction, so the loaded forest has to work without its file.
    std::filesystem::remove(path);
    std::vector<int32_t> want(static_cast<size_t>(t.n)), got(want.size()), again(want.size());
    dense.predict_classes(t.x.data(), t.n, want.data());
    sparse.predict_classes(t.x.data(), t.n, got.data());
    loaded->predict_classes(t.x.data(), t.n, again.data());
    // All three label arrays must agree: the dense forest, the CSR forest and its saved copy.
    EXPECT_EQ(got, want);
    EXPECT_EQ(again, want);

    rf::RandomForestConfig u = c;
    // Unsupervised fits build their own training matrix with synthetic rows, so the release of the
    // presort is checked for them separately.
    u.task_type = TaskType::UNSUPERVISED;
    u.compute_proximity = false;
    RandomForest unsupervised(u);
    unsupervised.fit_sparse_unsupervised(to_csr(t, false));
    EXPECT_TRUE(unsupervised.presorted_index_.empty());
    EXPECT_TRUE(unsupervised.presort_ties_.empty());
    EXPECT_TRUE(unsupervised.inbag_sorted_index_.empty());
}

// Out-of-bag rows are read two ways: short rows spread into a dense one,
// long rows (here every third, fully stored) searched in place. Both must
// land where the dense forest's walk lands.
TEST(FitSparse, LongAndShortRowsWalkAsTheDenseForest) {
    fitfix::Table t;
    t.n = 60;
    t.m = 700;
    std::mt19937 g(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Rows 0, 3, 6 and so on are filled completely. In the others a cell is filled when a draw
    // from (-1, 1) exceeds 0.9, about one in twenty or some 35 of 700. Full rows skip that first
    // draw because || stops early.
    for (int32_t i = 0; i < t.n; ++i)
        for (int32_t f = 0; f < t.m; ++f)
            t.x.push_back(i % 3 == 0 || u(g) > 0.9f ? u(g) : 0.0f);
    for (int32_t i = 0; i < t.n; ++i) t.label.push_back(t.row(i)[1] + t.row(i)[2] > 0.0f ? 1 : 0);
    rf::RandomForestConfig c = fitfix::config_for(t, TaskType::CLASSIFICATION, 10);
    c.use_histogram = false;
    c.mtry = 60;
    RandomForest dense(c), sparse(c);
    dense.fit_dense_classification(t.x.data(), t.label.data(), nullptr);
    // Zeros are dropped here, and that is what makes the stored rows differ in length.
    sparse.fit_sparse_classification(to_csr(t, false), t.label.data(), nullptr);
    // Stops the test if the trees differ, so a mismatch in the lines below points to the way rows
    // are walked and not to the growing.
    ASSERT_EQ(sparse.bestvar_, dense.bestvar_);
    EXPECT_EQ(sparse.oob_votes_, dense.oob_votes_);
    EXPECT_EQ(sparse.oob_counts_, dense.oob_counts_);
    EXPECT_EQ(sparse.nodextr_, dense.nodextr_);
}

TEST(FitSparse, RowsWithDescendingColumnsAreSortedFirst) {
    const fitfix::Table iris = fitfix::iris();
    const SparseMatrixCSR sorted = to_csr(iris, false);
    SparseMatrixCSR reversed = sorted;
    // Column numbers and values are reversed together within a row, so each value stays with its
    // column. indptr is untouched because the row lengths do not change.
    for (int32_t r = 0; r < reversed.n_rows; ++r) {
        std::reverse(reversed.indices.begin() + reversed.indptr[r],
                     reversed.indices.begin() + reversed.indptr[r + 1]);
        std::reverse(reversed.data.begin() + reversed.indptr[r],
                     reversed.data.begin() + reversed.indptr[r + 1]);
    }
    const rf::RandomForestConfig c = fitfix::config_for(iris, TaskType::CLASSIFICATION, 5);
    RandomForest a(c), b(c);
    a.fit_sparse_classification(sorted, iris.label.data(), nullptr);
    b.fit_sparse_classification(reversed, iris.label.data(), nullptr);
    // The same trees from both matrices show that the order of the cells within a row has no
    // effect.
    EXPECT_EQ(b.nodestatus_, a.nodestatus_);
    EXPECT_EQ(b.xbestsplit_, a.xbestsplit_);
    EXPECT_EQ(b.oob_error_, a.oob_error_);
}

TEST(FitSparse, ClassLabelsAreEncoded) {
    const fitfix::Table iris = fitfix::iris();
    std::vector<int32_t> keep;
    // Taking the first 100 rows keeps two classes, which are then renamed 10 and 20.
    for (int32_t i = 0; i < 100; ++i) keep.push_back(i);
    const fitfix::Table two = fitfix::subset(iris, keep);
    std::vector<int32_t> labels;
    for (int32_t l : two.label) labels.push_back(l == 0 ? 10 : 20);
    // Built for another shape: the fit sizes the forest for the matrix.
    rf::RandomForestConfig c = fitfix::config_for(iris, TaskType::CLASSIFICATION, 5);
    // Wrong on purpose: the labels hold two classes, and the count found there must win over this
    // one.
    c.nclass = 5;
    RandomForest f(c);
    f.fit_sparse_classification(to_csr(two, false), labels.data(), nullptr);
    EXPECT_EQ(f.config_.nsample, 100);
    EXPECT_EQ(f.config_.nclass, 2);
    EXPECT_EQ(f.index_to_label_, (std::vector<int32_t>{10, 20}));
    EXPECT_EQ(f.cl_[0], 0);
    EXPECT_EQ(f.cl_[99], 1);
    // 100 rows times the 2 classes found, not the 150 rows and 5 classes configured.
    EXPECT_EQ(f.oob_votes_.size(), 200u);
    std::vector<int32_t> pred(1);
    f.predict_classes(two.row(99), 1, pred.data());
    // The answer is the original label 20, not its inner index 1.
    EXPECT_EQ(pred[0], 20);
}

TEST(FitSparse, RegressionFromCsr) {
    const fitfix::Table t = fitfix::friedman1(200, 1.0, 5u);
    rf::RandomForestConfig c = fitfix::config_for(t, TaskType::REGRESSION, 20);
    // Zero asks for the default, which the check below expects to come out as 3.
    c.mtry = 0;
    c.compute_importance = false;
    RandomForest f(c);
    f.fit_sparse_regression(to_csr(t, false), t.y.data(), nullptr);
    double mean = 0.0, var = 0.0;
    for (float v : t.y) mean += v / t.n;
    for (float v : t.y) var += (v - mean) * (v - mean) / t.n;
    EXPECT_EQ(f.config_.mtry, 3);
    EXPECT_GT(f.oob_mse_, 0.0f);
    // An error below 0.6 of the variance is an out-of-bag R2 above 0.4. The bar is lower than in
    // the dense test, which trains on 800 rows and 50 trees instead of 200 and 20.
    EXPECT_LT(f.oob_mse_, 0.6 * var);
}

TEST(FitSparse, UnsupervisedSyntheticRowsDrawCellsFromRealRows) {
    // 10 x 4 with many zeros.
    fitfix::Table t;
    t.n = 10;
    t.m = 4;
    // (i * 7) % 3 is 0 exactly when i is a multiple of 3, so 14 of the 40 cells are zero. The
    // others hold their own position i, which makes a value copied from the wrong cell show up.
    for (int32_t i = 0; i < 40; ++i) t.x.push_back((i * 7) % 3 == 0 ? 0.0f : static_cast<float>(i));
    const SparseMatrixCSR X = to_csr(t, false);
    rf::RandomForestConfig c = fitfix::config_for(t, TaskType::UNSUPERVISED, 4);
    // Half of 10 real rows adds 5 synthetic ones, hence the 15 rows expected below.
    c.synthetic_ratio = 0.5f;
    c.iseed = 4242;
    RandomForest f(c);
    f.fit_sparse_unsupervised(X);
    const SparseMatrixCSR& M = f.x_train_sparse_;
    // Both checks stop the test on failure, since the cell lookups below rely on well-formed
    // arrays.
    ASSERT_TRUE(M.csr_is_valid());
    ASSERT_TRUE(M.is_canonical());
    EXPECT_EQ(M.n_rows, 15);
    EXPECT_EQ(f.config_.nsample, 15);
    EXPECT_EQ(f.config_.n_real_samples, 10);
    // Real rows come first with class 1, followed by the synthetic ones with class 0.
    EXPECT_EQ(f.y_train_unsupervised_, (std::vector<int32_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
    for (int32_t r = 0; r < 15; ++r) {
        // Repeats the forest's own draws: a synthetic row has its own generator, seeded from its
        // number and iseed. Row 10 gets 4242 and row 11 gets 1000003 + 4242 = 1004245. Seeding by
        // row keeps the result independent of which thread builds it. For real rows the generator
        // goes unused.
        std::mt19937 g(static_cast<uint32_t>(r - 10) * 1000003u + 4242u);
        for (int32_t col = 0; col < 4; ++col) {
            // One draw per column picks the real row that supplies the cell, so columns must be
            // visited in ascending order. Zero cells take a draw too; skipping them would shift
            // every later column.
            const float want = r < 10 ? t.row(r)[col] : t.row(static_cast<int32_t>(g() % 10u))[col];
            EXPECT_EQ(M.csr_value_at(r, col), want) << "row " << r << " column " << col;
        }
    }
    EXPECT_EQ(f.proximity_groups_.size(), 15u);
}

TEST(FitSparse, UnsupervisedFitDoesNotDependOnThreadCount) {
    const fitfix::Table t = fitfix::two_blobs(60, 4, 6.0f, 21u);
    const SparseMatrixCSR X = to_csr(t, false);
    std::vector<std::unique_ptr<RandomForest>> owners;
    // Kept so it can be put back after the loop, because omp_set_num_threads stays in force and
    // would otherwise carry over into later tests.
    const int default_threads = omp_get_max_threads();
    for (const int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        // Built as well as fitted under the chosen thread count, so the constructor is covered
        // too.
        owners.push_back(std::make_unique<RandomForest>(fitfix::config_for(t, TaskType::UNSUPERVISED, 8)));
        owners.back()->fit_sparse_unsupervised(X);
    }
    omp_set_num_threads(default_threads);
    // The single-threaded forest at index 0 is the reference for the runs with 3 and 8 threads.
    for (size_t k = 1; k < owners.size(); ++k) {
        EXPECT_EQ(owners[k]->x_train_sparse_.data, owners[0]->x_train_sparse_.data);
        EXPECT_EQ(owners[k]->x_train_sparse_.indices, owners[0]->x_train_sparse_.indices);
        EXPECT_EQ(owners[k]->x_train_sparse_.indptr, owners[0]->x_train_sparse_.indptr);
        EXPECT_EQ(owners[k]->nodestatus_, owners[0]->nodestatus_);
        EXPECT_EQ(owners[k]->xbestsplit_, owners[0]->xbestsplit_);
        EXPECT_EQ(owners[k]->oob_error_, owners[0]->oob_error_);
    }
    // Identical forests could still be useless; this bound shows that they do tell real rows from
    // synthetic ones.
    EXPECT_LT(owners[0]->oob_error_, 0.3f);
}

// Without a usable device (this suite runs on the none build and on the
// stand-in with no device), use_gpu=True trains on the CPU as dense fits do:
// the same forest as use_gpu=False.
TEST(FitSparse, GpuRequestWithoutDeviceTrainsOnTheCpu) {
    const fitfix::Table iris = fitfix::iris();
    const SparseMatrixCSR X = to_csr(iris, false);
    // The class numbers serve as regression targets, so one matrix covers the three tasks.
    std::vector<float> targets(iris.label.begin(), iris.label.end());
    for (const TaskType task : {TaskType::CLASSIFICATION, TaskType::REGRESSION, TaskType::UNSUPERVISED}) {
        std::vector<std::unique_ptr<RandomForest>> fits;
        // The order matters below: fits[0] asked for the GPU and fits[1] did not.
        for (const bool gpu : {true, false}) {
            rf::RandomForestConfig c = fitfix::config_for(iris, task, 3);
            c.use_gpu = gpu;
            fits.push_back(std::make_unique<RandomForest>(c));
            RandomForest& f = *fits.back();
            if (task == TaskType::CLASSIFICATION) f.fit_sparse_classification(X, iris.label.data(), nullptr);
            if (task == TaskType::REGRESSION) f.fit_sparse_regression(X, targets.data(), nullptr);
            if (task == TaskType::UNSUPERVISED) f.fit_sparse_unsupervised(X);
        }
        // The flag is cleared by the fit, which records that training ran on the CPU.
        EXPECT_FALSE(fits[0]->config_.use_gpu) << static_cast<int>(task);
        EXPECT_EQ(fits[0]->nodestatus_, fits[1]->nodestatus_) << static_cast<int>(task);
        EXPECT_EQ(fits[0]->xbestsplit_, fits[1]->xbestsplit_) << static_cast<int>(task);
        EXPECT_EQ(fits[0]->oob_error_, fits[1]->oob_error_) << static_cast<int>(task);
    }
}

TEST(FitSparse, BadInputIsRejected) {
    const fitfix::Table iris = fitfix::iris();
    SparseMatrixCSR good = to_csr(iris, false);
    SparseMatrixCSR broken = good;
    // indptr needs one entry more than there are rows, so dropping the last makes the record
    // malformed.
    broken.indptr.pop_back();
    SparseMatrixCSR empty;
    std::vector<float> targets(150, 1.0f);
    // Infinity is refused just as NaN is in the dense test, and the message names the position
    // counted from 0.
    targets[3] = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::function<void(RandomForest&)> fit;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"malformed record", [&](RandomForest& f) { f.fit_sparse_classification(broken, iris.label.data(), nullptr); },
         "indptr"},
        {"no rows", [&](RandomForest& f) { f.fit_sparse_classification(empty, iris.label.data(), nullptr); },
         "at least one row"},
        {"no real rows", [&](RandomForest& f) { f.fit_sparse_unsupervised(empty); }, "no real rows"},
        {"infinite target", [&](RandomForest& f) { f.fit_sparse_regression(good, targets.data(), nullptr); },
         "y[3] is not finite"},
        {"labels of wrong length",
         [&](RandomForest& f) { f.fit_sparse_classification(good, iris.label.data(), 149, nullptr, 0); },
         "labels holds 149 values, expected 150"},
    };
    for (const Case& k : cases) {
        // Classification is configured throughout, although some cases call the regression or
        // unsupervised fit; the input checks must answer whichever fit is called.
        RandomForest f(fitfix::config_for(iris, TaskType::CLASSIFICATION, 2));
        const std::string msg = message_of([&] { k.fit(f); });
        EXPECT_NE(msg.find(k.message), std::string::npos) << k.name << ": \"" << msg << "\"";
        // Still false, so a refused matrix does not leave the forest marked as fitted on sparse
        // data.
        EXPECT_FALSE(f.is_sparse_) << k.name;
    }
}

}  // namespace
