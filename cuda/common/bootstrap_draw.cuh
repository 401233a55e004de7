// The sample one bootstrap draw picks, shared by the dense and the CSR
// bootstraps so that both turn the same output into the same sample.
#pragma once

#include <curand_kernel.h>

#include <cstdint>

#include "cuda/common/index_draw.cuh"
#include "cuda/common/launch.cuh"
#include "weight_sums.hpp"

namespace rf {
namespace cuda {

// The sample one draw of the state picks among n (bootstrap_draw_words
// outputs of its stream): by the running sums of the sample weights when `sums` holds
// them, else uniformly.
__device__ inline int32_t draw_bootstrap_index(curandStateXORWOW* state, int32_t n,
                                               const WeightSumsView& sums) {
    if (bootstrap_draw_words(n, sums) == 2) {
        const uint32_t first = curand(state);
        const uint32_t second = curand(state);
        return bootstrap_joined_index(joined_words(first, second), n, sums);
    }
    if (sums.wide != nullptr) return wide_weighted_index(sums, n, curand(state));
    if (sums.narrow != nullptr) return narrow_weighted_index(sums, n, curand_uniform(state));
    return draw_index(state, n);
}

// Draws [lo, hi) of a tree's n bootstrap draws from its state, draw j taking
// outputs j w .. j w + w - 1 of the state's stream (w words a draw) whatever
// the block size: one skip-ahead to
// lo, then successive outputs. take(k) gets each drawn sample; the state in
// memory is not advanced.
template <typename Take>
__device__ inline void draw_bootstrap_stretch(const curandStateXORWOW& state, int32_t lo,
                                              int32_t hi, int32_t n, const WeightSumsView& sums,
                                              const Take& take) {
    if (lo >= hi) return;
    curandStateXORWOW draw = state;
    const unsigned long long words = static_cast<unsigned long long>(bootstrap_draw_words(n, sums));
    if (lo > 0) skipahead(static_cast<unsigned long long>(lo) * words, &draw);
    for (int32_t j = lo; j < hi; ++j) take(draw_bootstrap_index(&draw, n, sums));
}

// The draws [lo, hi) one thread of a block took.
struct BootstrapStretch {
    int32_t lo;
    int32_t hi;
};

// One tree's bootstrap drawn by the whole block: nin_row and win_row (n
// each) zeroed, then each thread one contiguous stretch of the tree's
// draws, every drawn sample handed to take; a block barrier after each
// step. Returns the calling thread's stretch.
template <typename Take>
__device__ inline BootstrapStretch draw_tree_bootstrap(const curandStateXORWOW& state,
                                                       int32_t n, int32_t* nin_row,
                                                       float* win_row,
                                                       const WeightSumsView& sums,
                                                       const Take& take) {
    for (int32_t i = static_cast<int32_t>(threadIdx.x); i < n;
         i += static_cast<int32_t>(blockDim.x)) {
        nin_row[i] = 0;
        win_row[i] = 0.0f;
    }
    __syncthreads();
    const int32_t threads = static_cast<int32_t>(blockDim.x);
    const int32_t stretch = (n + threads - 1) / threads;
    const int32_t lo = min(static_cast<int32_t>(threadIdx.x) * stretch, n);
    const int32_t hi = min(lo + stretch, n);
    draw_bootstrap_stretch(state, lo, hi, n, sums, take);
    __syncthreads();
    return BootstrapStretch{lo, hi};
}

}  // namespace cuda
}  // namespace rf
