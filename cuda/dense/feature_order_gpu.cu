// Feature layouts of the device tree grower (see the header).
// CPU counterpart: core/presort.cpp.
#include "cuda/dense/feature_order_gpu.cuh"

#include <thrust/execution_policy.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>


#include "cuda/binning/rf_histogram_gpu.cuh"
#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

namespace {

// A failed step throws as the batch driver's own steps do.
constexpr ThrowOnCudaError check{"GPU tree growing failed"};

// Ascending, NaN after every number; the stable sort keeps ties by index.
struct NanLastLess {
    __host__ __device__ bool operator()(float a, float b) const {
        const bool na = a != a;
        const bool nb = b != b;
        if (na || nb) return !na && nb;
        return a < b;
    }
};

__global__ void scatter_ranks_kernel(const int32_t* order, int32_t n, int32_t* ranks) {
    const int32_t r = blockIdx.x * blockDim.x + threadIdx.x;
    if (r < n) ranks[order[r]] = r;
}

__global__ void transpose_codes_kernel(const uint8_t* codes, int32_t n, int32_t m,
                                       uint8_t* out) {
    const int64_t cell = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (cell >= static_cast<int64_t>(n) * m) return;
    const int64_t f = cell / n;
    const int64_t i = cell % n;
    out[cell] = codes[i * m + f];
}

}  // namespace

void rank_features_gpu(const float* x, int32_t n, int32_t m, int32_t* ranks,
                       cudaStream_t stream) {
    if (n < 1 || m < 1) return;
    DeviceBuffer<float> keys;
    DeviceBuffer<int32_t> order;
    check(keys.allocate(static_cast<size_t>(n)), "presorted order");
    check(order.allocate(static_cast<size_t>(n)), "presorted order");
    for (int32_t f = 0; f < m; ++f) {
        launch_n(extract_column_kernel, n, stream, x, keys.get(), n, m, f);
        check(cudaStreamSynchronize(stream), "presorted order");
        thrust::sequence(thrust::device, order.get(), order.get() + n);
        thrust::stable_sort_by_key(thrust::device, keys.get(), keys.get() + n, order.get(),
                                   NanLastLess());
        launch_n(scatter_ranks_kernel, n, stream, static_cast<const int32_t*>(order.get()), n,
                 ranks + static_cast<size_t>(f) * n);
        check(cudaGetLastError(), "presorted order");
    }
    check(cudaStreamSynchronize(stream), "presorted order");
}

void feature_major_codes_gpu(const uint8_t* codes, int32_t n, int32_t m, uint8_t* out,
                             cudaStream_t stream) {
    const int64_t cells = static_cast<int64_t>(n) * m;
    if (cells <= 0) return;
    launch_n(transpose_codes_kernel, cells, stream, codes, n, m, out);
    check.after_launch(stream, "histogram codes");
}

}  // namespace cuda
}  // namespace rf
