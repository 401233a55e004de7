// Products of a packed symmetric upper triangle (the store's update format)
// with vectors: the public launches y = P x, and the row sum every product
// of the store uses, so the store and the launches add the same terms in the
// same order.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/lowrank/tree_proximity_triangles.cuh"

namespace rf {
namespace cuda {

__host__ __device__ inline double widen_element(__half v) {
    return static_cast<double>(__half2float(v));
}
__host__ __device__ inline double widen_element(double v) { return v; }

// sum_j P(i, j) * x(j) in ascending j, one fma per term, the element widened
// to double; (j, i) with j < i is read from the upper triangle. Terms whose
// element is zero are skipped when skip_zeros is set (x is then not read for
// them).
template <typename Element, typename Input>
__host__ __device__ inline double packed_row_product(const Element* triangle, int64_t i,
                                                     int64_t n, const Input& x,
                                                     bool skip_zeros) {
    double sum = 0.0;
    for (int64_t j = 0; j < n; ++j) {
        const int64_t e = j <= i ? triangle_index(j, i, n) : triangle_index(i, j, n);
        const double p = widen_element(triangle[e]);
        if (skip_zeros && p == 0.0) continue;
        sum = fma(p, x(j), sum);
    }
    return sum;
}

// y[i] = (P x)[i], one thread per row.
__global__ void symmetric_matrix_vector_multiply_fp16_kernel(const __half* triangle,
                                                             const double* x, double* y,
                                                             int32_t n);
__global__ void symmetric_matrix_vector_multiply_kernel(const double* triangle, const double* x,
                                                        double* y, int32_t n);

// y = P x for an FP16 triangle, x and y of n doubles, all in device memory.
// Does nothing for n < 1, a null pointer or a triangle outside device memory;
// a failed launch is cleared, so callers that need to know use the double
// form or check y.
void launch_symmetric_matvec_fp16(const __half* triangle, const double* x, double* y, int32_t n);
// y = P x for a triangle of doubles in device memory; returns 0 or the CUDA
// error of the launch or of the synchronisation.
int32_t launch_symmetric_matvec(const double* triangle, const double* x, double* y, int32_t n);

}  // namespace cuda
}  // namespace rf
