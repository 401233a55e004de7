// The three kernels of the GPU per-tree bootstrap (rf_bootstrap.cu): draw an
// index per position, count the draws per sample, then weigh and list the
// samples. Grid-stride loops over n: any launch shape.
#pragma once

#include <curand_kernel.h>

#include <cstdint>

namespace rf {

// Zeroes counts and draws one index below n per position. Thread g owns
// generator state (g + offset) mod T, a permutation of the launch's T
// threads, so no two threads share a state; the states array needs one per
// thread. Counting is a later launch: a barrier cannot order the zeroing
// done by other blocks.
__global__ void cuda_bootstrap_kernel(const float* weights, int32_t n, float* unused,
                                      int32_t* counts, curandStateXORWOW* states, int32_t* drawn,
                                      int32_t offset);

// counts[k] += 1 for every drawn k inside 0 .. n - 1 (others are dropped).
__global__ void cuda_count_samples_kernel(const int32_t* drawn, int32_t* counts, int32_t n);

// win[i] = weights[i] x counts[i], and i listed in bag or out of bag. Lists
// follow the order of the atomic increments, not sample order; both
// counters must be zero before the launch.
__global__ void cuda_compute_weights_kernel(const float* weights, const int32_t* counts,
                                            float* win, int32_t* inbag, int32_t* oob,
                                            int32_t* inbag_count, int32_t* oob_count, int32_t n);

}  // namespace rf
