// One sign for the factor matrices users receive (low-rank factors, MDS
// coordinates). An eigenvector's sign is free, and the solver's choice
// depends on rounding, which differs between CPUs and BLAS kernels: without a
// convention the same data and seed could give a mirrored plot on another
// machine.
#pragma once

#include <cstdint>

namespace rf {

// Flips each column of the rows x cols matrix at `values` (element (r, c) at
// r * row_stride + c * col_stride) so that its entry of largest magnitude is
// positive, the lowest row winning a tie. `partner`, laid out alike, has its
// column flipped with it, so that products of the two stay as they were.
void canonicalise_column_signs(double* values, int64_t rows, int64_t cols, int64_t row_stride,
                               int64_t col_stride, double* partner = nullptr);

}  // namespace rf
