// An index drawn among count from one output of a device generator: the
// bootstraps, the importance shuffles, the synthetic rows and the CSR
// growers' candidate features all draw through it (the CPU forms are in
// core/index_draw.hpp).
#pragma once

#include <curand_kernel.h>

#include <cstdint>

#include "index_draw.hpp"

namespace rf {
namespace cuda {

// Index below count (count >= 1), one output of the state's stream either
// way, so skip-aheads keep counting draws: up to kFloatIndexLimit the
// single-precision product curand_uniform x count, truncated (count - 1
// where it rounds up to count); past it the raw output's scaled index,
// which draws every index alike where the float product's runs of uniforms
// no longer do.
__device__ inline int32_t draw_index(curandStateXORWOW* state, int32_t count) {
    if (count > kFloatIndexLimit) return scaled_word_index(curand(state), count);
    const float u = curand_uniform(state);
    const int32_t idx = static_cast<int32_t>(u * static_cast<float>(count));
    return idx >= count ? count - 1 : idx;
}

}  // namespace cuda
}  // namespace rf
