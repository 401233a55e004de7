#include "factor_signs.hpp"

#include <cmath>

namespace rf {

void canonicalise_column_signs(double* values, int64_t rows, int64_t cols, int64_t row_stride,
                               int64_t col_stride, double* partner) {
    for (int64_t c = 0; c < cols; ++c) {
        double* column = values + c * col_stride;
        double largest = 0.0;
        int64_t at = -1;
        for (int64_t r = 0; r < rows; ++r) {
            const double magnitude = std::fabs(column[r * row_stride]);
            if (magnitude > largest) {  // strict: the lowest row keeps a tie
                largest = magnitude;
                at = r;
            }
        }
        if (at < 0 || column[at * row_stride] > 0.0) continue;
        for (int64_t r = 0; r < rows; ++r) {
            column[r * row_stride] = -column[r * row_stride];
            if (partner != nullptr) {
                double& p = partner[c * col_stride + r * row_stride];
                p = -p;
            }
        }
    }
}

}  // namespace rf
