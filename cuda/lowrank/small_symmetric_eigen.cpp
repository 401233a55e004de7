// Cyclic Jacobi rotations: slow in k but exact to rounding and free of any
// library, which is all the store's k x k cores need.
#include "cuda/lowrank/small_symmetric_eigen.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace rf {
namespace cuda {

// The by-value copy is the work space: rotations shrink its off-diagonal entries until the
// diagonal holds the eigenvalues, while v gathers the same rotations and ends with the
// eigenvectors as columns. A k of zero or below gives empty results.
SmallEigen small_symmetric_eigen(std::vector<double> a, int32_t k) {
    const size_t K = static_cast<size_t>(std::max(k, 0));
    auto at = [K](std::vector<double>& m, size_t r, size_t c) -> double& { return m[c * K + r]; };
    for (size_t c = 0; c < K; ++c) {
        for (size_t r = c + 1; r < K; ++r) {
            const double mean = 0.5 * (at(a, r, c) + at(a, c, r));
            at(a, r, c) = mean;
            at(a, c, r) = mean;
        }
    }
    std::vector<double> v(K * K, 0.0);
    for (size_t i = 0; i < K; ++i) at(v, i, i) = 1.0;

    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        double diag = 0.0;
        for (size_t c = 0; c < K; ++c) {
            diag += at(a, c, c) * at(a, c, c);
            for (size_t r = c + 1; r < K; ++r) off += at(a, r, c) * at(a, r, c);
        }
        // Both sums are of squares, so the test is relative to the matrix's scale: the
        // off-diagonal part must fall to about 1e-15 of the diagonal's norm. If it never does, the
        // loop stops after 100 sweeps and the diagonal reached by then is used.
        if (off <= 1e-30 * diag || off == 0.0) break;
        for (size_t p = 0; p < K; ++p) {
            for (size_t q = p + 1; q < K; ++q) {
                const double apq = at(a, p, q);
                if (apq == 0.0) continue;
                const double theta = (at(a, q, q) - at(a, p, p)) / (2.0 * apq);
                // The smaller root of t^2 + 2 theta t - 1 = 0, which zeroes entry (p, q) with a
                // turn of at most 45 degrees. For [[2, 1], [1, 2]] theta is 0, t is 1 and c = s =
                // 0.707, leaving 1 and 3 on the diagonal.
                const double t = (theta >= 0 ? 1.0 : -1.0) /
                                 (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                for (size_t i = 0; i < K; ++i) {  // columns p and q
                    const double aip = at(a, i, p);
                    const double aiq = at(a, i, q);
                    at(a, i, p) = c * aip - s * aiq;
                    at(a, i, q) = s * aip + c * aiq;
                }
                for (size_t i = 0; i < K; ++i) {  // rows p and q
                    const double api = at(a, p, i);
                    const double aqi = at(a, q, i);
                    at(a, p, i) = c * api - s * aqi;
                    at(a, q, i) = s * api + c * aqi;
                }
                // Only columns turn here, because v is the running product of the rotations; its
                // column p stays paired with diagonal entry p.
                for (size_t i = 0; i < K; ++i) {
                    const double vip = at(v, i, p);
                    const double viq = at(v, i, q);
                    at(v, i, p) = c * vip - s * viq;
                    at(v, i, q) = s * vip + c * viq;
                }
            }
        }
    }
    // Indices are sorted instead of values so that each eigenvalue keeps its vector: the 1 and 3
    // above give the order {1, 0}.
    std::vector<size_t> order(K);
    std::iota(order.begin(), order.end(), size_t{0});
    // Descending values; equal values keep their index order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return at(a, x, x) > at(a, y, y); });
    SmallEigen out;
    out.values.resize(K);
    out.vectors.resize(K * K);
    for (size_t j = 0; j < K; ++j) {
        out.values[j] = at(a, order[j], order[j]);
        std::copy(v.begin() + order[j] * K, v.begin() + (order[j] + 1) * K,
                  out.vectors.begin() + j * K);
    }
    return out;
}

}  // namespace cuda
}  // namespace rf
