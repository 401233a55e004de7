// Feature layouts of the device tree grower (see the header).
// CPU counterpart: core/presort.cpp.
#include "cuda/dense/feature_order_gpu.cuh"

#include <thrust/execution_policy.h>
#include <thrust/sort.h>

#include <algorithm>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/error_policy.hpp"
#include "cuda/dense/growth_check.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/common/library_call.cuh"
#include "cuda/common/thrust_scratch.cuh"
#include "cuda/common/value_order.cuh"

namespace rf {
namespace cuda {

namespace {

// Device bytes a cell of the rank sort holds: its key and row, and the
// sort's second copy of both.
constexpr int64_t kRankSortBytesPerCell = 2 * (8 + 4);

// A sort key per (row, feature) cell of the features [first, first + count):
// the feature's place in the group above the value's bits in
// value_order.cuh's order. Cells are taken sample-major, so the stable sort
// keeps ties by row.
__global__ void feature_value_keys_kernel(const float* x, int32_t n, int32_t m, int32_t first,
                                          int32_t count, uint64_t* keys, int32_t* rows) {
    const int64_t cell = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (cell >= static_cast<int64_t>(n) * count) return;
    const int64_t i = cell / count;
    const int32_t f = static_cast<int32_t>(cell % count);
    const float v = x[i * m + first + f];
    keys[cell] = (static_cast<uint64_t>(f) << 32) | sortable_value_bits(v);
    rows[cell] = static_cast<int32_t>(i);
}

// After the sort, place p of the group holds feature p / n's row of rank
// p % n.
__global__ void scatter_ranks_kernel(const int32_t* rows, int32_t n, int64_t cells,
                                     int32_t* ranks) {
    const int64_t p = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (p >= cells) return;
    const int64_t f = p / n;
    ranks[f * n + rows[p]] = static_cast<int32_t>(p - f * n);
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

void rank_features_gpu(const float* x, int32_t n, int32_t m, int32_t* ranks, cudaStream_t stream,
                       int64_t cells_per_sort) {
    if (n < 1 || m < 1) return;
    // Features in groups of about cells_per_sort cells, one sort each: a
    // sort per group rather than per feature. The scratch is freed before
    // the batch's own buffers are made, but it keeps to half the free memory
    // so that it never decides whether a batch fits.
    size_t free_bytes = 0, total_bytes = 0;
    if (cudaMemGetInfo(&free_bytes, &total_bytes) != cudaSuccess) {
        clear_cuda_error();
        free_bytes = 0;
    }
    const int64_t fits = static_cast<int64_t>(free_bytes / 2 / kRankSortBytesPerCell);
    const int32_t group =
        static_cast<int32_t>(std::clamp<int64_t>(std::min(cells_per_sort, fits) / n, 1, m));
    const size_t most = static_cast<size_t>(group) * static_cast<size_t>(n);
    DeviceBuffer<uint64_t> keys;
    DeviceBuffer<int32_t> rows;
    check(keys.allocate(most), "presorted order");
    check(rows.allocate(most), "presorted order");
    for (int32_t first = 0; first < m; first += group) {
        const int32_t count = std::min(group, m - first);
        const int64_t cells = static_cast<int64_t>(count) * n;
        launch_n(feature_value_keys_kernel, cells, stream, x, n, m, first, count, keys.get(),
                 rows.get());
        // A refused launch leaves the keys and rows unset, and the scatter
        // below writes at the rows' offsets: its own error, then the stream.
        check.after_launch(stream, "presorted order");
        ThrustScratch scratch;
        check(with_thrust_scratch([&] {
                  library_call("thrust::stable_sort_by_key (feature, value)", cells, [&] {
                      thrust::stable_sort_by_key(thrust::device(scratch), keys.get(),
                                                 keys.get() + cells, rows.get());
                  });
              }),
              "presorted order");
        launch_n(scatter_ranks_kernel, cells, stream, static_cast<const int32_t*>(rows.get()), n,
                 cells, ranks + static_cast<size_t>(first) * n);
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
