// Synthetic rows of the unsupervised mode, drawn on the device from the real
// rows: each feature independently, so the synthetic class keeps every
// column's marginal distribution and loses the dependence between columns.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace rf {

// data: (n_real + n_synth) x mdim floats, row-major, real rows first. Fills
// the synthetic rows; launches nothing when a count is below 1. Does not
// synchronise. Answers the launch's error (taken off the error state), which
// the caller must act on: rows never drawn must not be grown on.
[[nodiscard]] cudaError_t generate_synthetic_rows_gpu(float* data, int32_t n_real,
                                                      int32_t n_synth, int32_t mdim,
                                                      int32_t seed, cudaStream_t stream);

namespace cuda {

// Block f fills the synthetic part of column f from its own generator.
__global__ void gpu_generate_synthetic_kernel(float* data, int32_t n_real, int32_t n_synth,
                                              int32_t mdim, int32_t seed);

}  // namespace cuda
}  // namespace rf
