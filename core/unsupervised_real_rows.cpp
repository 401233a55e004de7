// An unsupervised forest cut down to its real rows once the fit is over: the
// synthetic rows only teach the trees what the real rows are not, so every
// per-row result the user reads covers the n rows of X and nothing else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gpu_services.hpp"
#include "random_forest.hpp"
#include "unsupervised.hpp"

namespace rf {

namespace {

// Rows come first in every per-row array (real rows, then synthetic ones), so
// the real rows are a prefix. An array of any other size is left as it is.
template <typename T>
void keep_leading_rows(std::vector<T>& v, size_t total, size_t real, size_t width) {
    if (width == 0 || v.size() != total * width) return;
    v.resize(real * width);
    v.shrink_to_fit();
}

// Tree-major (ntree x total) to ntree x real.
template <typename T>
void keep_leading_columns(std::vector<T>& v, size_t rows, size_t total, size_t real) {
    if (v.size() != rows * total) return;
    std::vector<T> kept(rows * real);
    for (size_t r = 0; r < rows; ++r) {
        std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(r * total), real,
                    kept.begin() + static_cast<std::ptrdiff_t>(r * real));
    }
    v.swap(kept);
}

// The first `real` rows of a CSR matrix.
void keep_leading_csr_rows(SparseMatrixCSR& m, int32_t real) {
    if (!m.csr_is_valid() || m.n_rows <= real) return;
    const int32_t nnz = m.indptr[static_cast<size_t>(real)];
    m.indptr.resize(static_cast<size_t>(real) + 1);
    m.data.resize(static_cast<size_t>(nnz));
    m.indices.resize(static_cast<size_t>(nnz));
    m.n_rows = real;
    m.nnz = nnz;
}

}  // namespace

void keep_real_rows(RandomForest& f) {
    RandomForestConfig& c = f.config_;
    const int32_t real = c.n_real_samples;
    const int32_t total = c.nsample;
    if (c.task_type != TaskType::UNSUPERVISED || real < 1 || real >= total) return;
    const size_t n = static_cast<size_t>(real);
    const size_t N = static_cast<size_t>(total);
    const size_t T = static_cast<size_t>(std::max(c.ntree, 0));
    const size_t m = static_cast<size_t>(std::max(c.mdim, 0));
    const size_t k = static_cast<size_t>(std::max(c.nclass, 0));

    // The real-row block of the proximity: the forest's own proximities of
    // the real rows, synthetic rows counted where the fit counted them.
    if (f.proximity_.size() == N * N) {
        std::vector<double> block(n * n);
        for (size_t i = 0; i < n; ++i) {
            std::copy_n(f.proximity_.begin() + static_cast<std::ptrdiff_t>(i * N), n,
                        block.begin() + static_cast<std::ptrdiff_t>(i * n));
        }
        f.proximity_.swap(block);
    }
    keep_leading_columns(f.leaf_assignments_, T, N, n);
    if (f.oob_trees_.size() == N) f.oob_trees_.resize(n);
    keep_leading_rows(f.local_importance_, N, n, m);
    keep_leading_rows(f.proximity_importance_, N, n, m);
    keep_leading_rows(f.sample_importance_, N, n, 1);
    keep_leading_rows(f.oob_counts_, N, n, 1);
    keep_leading_rows(f.oob_predictions_, N, n, 1);
    keep_leading_rows(f.oob_predictions_regression_, N, n, 1);
    keep_leading_rows(f.oob_proba_, N, n, k);
    keep_leading_rows(f.oob_votes_, N, n, k);
    // The real rows open every group they belong to (they come first), so
    // their groups are the same as over all rows.
    keep_leading_rows(f.proximity_groups_, N, n, 1);
    keep_leading_rows(f.outlier_scores_, N, n, 1);
    f.outlier_anchors_.clear();
    f.inverted_leaf_index_.clear();
    f.inverted_index_built_ = false;

    // Training rows: the real rows alone (x_train_ holds them for dense input).
    f.x_train_unsupervised_.clear();
    f.x_train_unsupervised_.shrink_to_fit();
    keep_leading_rows(f.y_train_unsupervised_, N, n, 1);
    keep_leading_rows(f.weights_, N, n, 1);
    keep_leading_csr_rows(f.x_train_sparse_, real);
    f.x_train_sparse_columns_.reset();

    c.nsample = real;
}

}  // namespace rf
