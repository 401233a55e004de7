// Synthetic rows and proximity grouping of the unsupervised fits. The real
// rows come first, then the synthetic rows; every seed is a function of the
// feature or row index alone, so the rows do not depend on the thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "config.hpp"
#include "sparse_matrix.hpp"

namespace rf {

// Synthetic rows for n real rows: (int)((float)n * ratio), at least 1.
// Throws std::runtime_error when the ratio is not a number or the real plus
// synthetic rows would not fit a 32-bit count.
int32_t synthetic_row_count(int32_t n, float synthetic_ratio);

// The mtry an unsupervised fit asked for 0 takes on mdim features: mdim / 3
// (1 below 6 features) in the regression style, sqrt(mdim) (at least 1) in
// the classification style.
int32_t unsupervised_mtry(int32_t mdim, UnsupervisedMode mode);

// Writes rows n .. n+s-1 of `out` ((n + s) x m, row-major); the first n rows
// are not touched. Column f is drawn from the real column f (X, n x m) with
// an MT19937 seeded with f * 1000003 + iseed: the column is shuffled, then
// synthetic row k takes position k (ratio at most 1) or the position of the
// next generator output modulo n.
void generate_synthetic_columns(const float* X, int32_t n, int32_t m, int32_t s,
                                float synthetic_ratio, int32_t iseed, float* out);

// The n real rows of X followed by s synthetic rows; synthetic row r takes,
// column by column, the value of a real row drawn from an MT19937 seeded with
// r * 1000003 + iseed. Rows of the result have ascending columns.
SparseMatrixCSR append_synthetic_sparse_rows(const SparseMatrixCSR& X, int32_t s, int32_t iseed);

// Groups of N samples from their proximities (N x N, row-major): in order,
// an ungrouped sample opens the next group and takes every later ungrouped
// sample whose proximity to it is above 0.5.
std::vector<int32_t> group_by_proximity(const std::vector<double>& proximity, int32_t N);

class RandomForest;

// After an unsupervised fit: the forest cut down to its n real rows (nsample
// becomes n_real_samples), so every per-row result (proximity, leaf
// assignments, OOB counts, local importance, outliers, groups, top-k)
// covers them alone. The trees, the OOB error and the overall importance
// keep what the fit learnt from every row. Does nothing to other forests.
void keep_real_rows(RandomForest& f);

}  // namespace rf
