// The store's Gaussian test matrix Omega, computed entry by entry from a seed
// wherever a kernel needs it: nothing n x k is kept, and every build and run
// draws the same matrix. Columns are independent of each other and of the
// matrix width, so the range and co-range blocks are two column ranges of
// one matrix.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

namespace rf {
namespace cuda {

constexpr uint64_t kSketchSeed = 0x4B61767469646521ull;

__host__ __device__ inline uint64_t sketch_mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Omega(row, column): a standard normal draw (Box-Muller on two hashed
// uniforms).
__host__ __device__ inline double sketch_test_entry(int64_t row, int32_t column) {
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(column)) << 32) |
                         static_cast<uint32_t>(row);
    const uint64_t base = kSketchSeed ^ sketch_mix(key);
    const double u1 = (static_cast<double>(sketch_mix(base) >> 11) + 1.0) * 0x1.0p-53;
    const double u2 = static_cast<double>(sketch_mix(base + 1) >> 11) * 0x1.0p-53;
    return sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
}

}  // namespace cuda
}  // namespace rf
