// The sample one bootstrap draw picks, shared by the dense and the CSR
// bootstraps so that both turn the same uniform into the same sample.
#pragma once

#include <curand_kernel.h>

#include <cstdint>

#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {

// Index of draw u in (0, 1] among n samples: u * n truncated, or with
// running weight sums the lowest index whose sum reaches u * total (samples
// of weight 0 never do).
__host__ __device__ inline int32_t bootstrap_index(float u, int32_t n, const float* cumulative,
                                                   float total) {
    if (cumulative != nullptr) {
        const float target = u * total;
        int32_t lo = 0;
        int32_t hi = n - 1;
        while (hi > lo) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (cumulative[mid] < target) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo < 0 ? 0 : lo;
    }
    const int32_t k = static_cast<int32_t>(u * static_cast<float>(n));
    return k >= n ? n - 1 : k < 0 ? 0 : k;
}

// Draws [lo, hi) of a tree's n bootstrap draws from its state, draw j being
// output j of the state's stream whatever the block size: one skip-ahead to
// lo, then successive outputs. take(k) gets each drawn sample; the state in
// memory is not advanced.
template <typename Take>
__device__ inline void draw_bootstrap_stretch(const curandStateXORWOW& state, int32_t lo,
                                              int32_t hi, int32_t n, const float* cumulative,
                                              float total, const Take& take) {
    if (lo >= hi) return;
    curandStateXORWOW draw = state;
    if (lo > 0) skipahead(static_cast<unsigned long long>(lo), &draw);
    for (int32_t j = lo; j < hi; ++j)
        take(bootstrap_index(curand_uniform(&draw), n, cumulative, total));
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
                                                       float* win_row, const float* cumulative,
                                                       float total, const Take& take) {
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
    draw_bootstrap_stretch(state, lo, hi, n, cumulative, total, take);
    __syncthreads();
    return BootstrapStretch{lo, hi};
}

}  // namespace cuda
}  // namespace rf
