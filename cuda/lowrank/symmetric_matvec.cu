// y = P x for packed symmetric triangles in device memory.
#include "cuda/lowrank/symmetric_matvec.cuh"

#include "cuda/common/error_policy.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/common/rf_memory.cuh"

namespace rf {
namespace cuda {

namespace {

struct VectorInput {
    const double* x;
    __host__ __device__ double operator()(int64_t j) const { return x[j]; }
};

}  // namespace

__global__ void symmetric_matrix_vector_multiply_fp16_kernel(const __half* triangle,
                                                             const double* x, double* y,
                                                             int32_t n) {
    const int64_t i = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x;
    if (i >= n) return;
    y[i] = packed_row_product(triangle, i, n, VectorInput{x}, false);
}

__global__ void symmetric_matrix_vector_multiply_kernel(const double* triangle, const double* x,
                                                        double* y, int32_t n) {
    const int64_t i = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x;
    if (i >= n) return;
    y[i] = packed_row_product(triangle, i, n, VectorInput{x}, false);
}

void launch_symmetric_matvec_fp16(const __half* triangle, const double* x, double* y,
                                  int32_t n) {
    if (n < 1 || triangle == nullptr || x == nullptr || y == nullptr ||
        !is_device_memory(triangle)) {
        return;
    }
    launch_n(symmetric_matrix_vector_multiply_fp16_kernel, n, cudaStream_t(0), triangle, x, y,
             n);
    // This form reports nothing: a failure is cleared.
    (void)launch_succeeded(cudaStream_t{});
}

int32_t launch_symmetric_matvec(const double* triangle, const double* x, double* y, int32_t n) {
    if (n < 1) return cudaSuccess;
    if (triangle == nullptr || x == nullptr || y == nullptr) return cudaErrorInvalidValue;
    launch_n(symmetric_matrix_vector_multiply_kernel, n, cudaStream_t(0), triangle, x, y, n);
    const cudaError_t err = launch_error(cudaStream_t{});
    if (err != cudaSuccess) clear_cuda_error();
    return err;
}

}  // namespace cuda
}  // namespace rf
