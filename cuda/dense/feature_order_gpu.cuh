// The layouts the device tree grower reads features in, made once per fit
// by its first batch: each sample's rank in its feature's value order for
// the exact search, and the histogram codes feature-major, so that the
// threads of a block read one feature's codes side by side.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace rf {
namespace cuda {

// ranks[f*n + i] = place of sample i in feature f's order of x (n x m,
// sample-major): ascending values, NaN after every number, ties by index.
// One device sort of (feature, value) keys per group of features of about
// cells_per_sort cells (at least one feature); throws on a CUDA failure.
constexpr int64_t kRankCellsPerSort = int64_t{1} << 24;
void rank_features_gpu(const float* x, int32_t n, int32_t m, int32_t* ranks, cudaStream_t stream,
                       int64_t cells_per_sort = kRankCellsPerSort);

// out[f*n + i] = codes[i*m + f]; throws on a CUDA failure.
void feature_major_codes_gpu(const uint8_t* codes, int32_t n, int32_t m, uint8_t* out,
                             cudaStream_t stream);

}  // namespace cuda
}  // namespace rf
