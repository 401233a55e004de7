// Synthetic rows of the unsupervised mode, drawn on the device from the real
// rows: each feature independently, so the synthetic class keeps every
// column's marginal distribution and loses the dependence between columns.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace rf {

// data: (n_real + n_synth) x mdim floats, row-major, real rows first. Fills
// the synthetic rows; launches nothing when a count is below 1. With fewer
// synthetic rows than real ones it does not synchronise; with as many or
// more it synchronises the stream (its work memory is freed on return).
// Answers the first error (allocation or launch, taken off the error
// state), which the caller must act on: rows never drawn must not be grown
// on.
[[nodiscard]] cudaError_t generate_synthetic_rows_gpu(float* data, int32_t n_real,
                                                      int32_t n_synth, int32_t mdim,
                                                      int32_t seed, cudaStream_t stream);

namespace cuda {

// Synthetic rows [from_row, n_synth) of every column, each a draw from
// rows [source_row, source_row + n_real) of data: row j takes draw
// first_draw + j - from_row of its feature's generator.
struct SyntheticDraws {
    float* data;
    int32_t n_real;
    int32_t n_synth;
    int32_t mdim;
    int32_t seed;
    int32_t from_row;
    int32_t first_draw;
    int32_t source_row;
};

// A thread makes a run of one feature's draws after a skip-ahead to its
// first, for features [first_feature, first_feature + features).
__global__ void gpu_synthetic_draws_kernel(SyntheticDraws d, int32_t first_feature,
                                           int32_t features);

// Block b shuffles the synthetic copy of column first_feature + b, every
// real row once, by its generator's first n_real - 1 draws (places: n_real
// ints, work: 3 n_real + 1 ints, per block).
__global__ void gpu_synthetic_shuffle_kernel(float* data, int32_t n_real, int32_t mdim,
                                             int32_t seed, int32_t first_feature,
                                             int32_t* places, int32_t* work);

}  // namespace cuda
}  // namespace rf
