// Sums in fixed point for kernels whose sums decide a split or are stored:
// 64-bit integer additions give the same total whatever order the threads
// run in, where float atomics round differently from run to run.
#pragma once

#include <cmath>
#include <cstdint>

#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {
namespace fixed_point {

// Values are scaled by 2^scale, with the scale chosen from a bound on their
// summed magnitude so that any sum of them stays below 2^61: a bound that a
// float sum rounds low still leaves the 64-bit cells room. Whole numbers
// stay exact. The bound must be finite: the host refuses regression targets
// whose sums could overflow a float (check_regression_targets).
__host__ __device__ inline int32_t scale_for(float bound) {
    int32_t exponent = 0;
    frexpf(bound, &exponent);
    return 61 - exponent;
}

// x * 2^e, as ldexp gives it: a multiply by the power of two built from
// its bits where that power is a normal double (every scale a float bound
// gives), since the library call costs more than the rest of a cell's
// update. Both round the exact product once, so they agree for every x.
__device__ inline double times_power_of_two(double x, int32_t e) {
    if (e < -1022 || e > 1023) return ldexp(x, e);
    return x * __longlong_as_double(static_cast<long long>(1023 + e) << 52);
}

// Two's complement in the unsigned cell, so negative values add as well.
__device__ inline unsigned long long to_fixed(float v, int32_t scale) {
    return static_cast<unsigned long long>(llrint(times_power_of_two(static_cast<double>(v), scale)));
}

__device__ inline float from_fixed(unsigned long long q, int32_t scale) {
    return static_cast<float>(
        times_power_of_two(static_cast<double>(static_cast<long long>(q)), -scale));
}

// Sums `count` floats per thread over the block, in an order fixed by
// blockDim.x alone: slots pair off at halving widths. mine[q] is this
// thread's q-th value; cells holds count * blockDim.x shared floats. Every
// thread gets the totals in mine. Barriers inside.
__device__ inline void block_ordered_sums(float* mine, int32_t count, float* cells) {
    const int32_t r = static_cast<int32_t>(threadIdx.x);
    const int32_t threads = static_cast<int32_t>(blockDim.x);
    for (int32_t q = 0; q < count; ++q) cells[q * threads + r] = mine[q];
    __syncthreads();
    for (int32_t width = threads; width > 1;) {
        const int32_t half = (width + 1) / 2;
        if (r < width - half)
            for (int32_t q = 0; q < count; ++q)
                cells[q * threads + r] += cells[q * threads + r + half];
        __syncthreads();
        width = half;
    }
    for (int32_t q = 0; q < count; ++q) mine[q] = cells[q * threads];
    __syncthreads();
}

}  // namespace fixed_point
}  // namespace cuda
}  // namespace rf
