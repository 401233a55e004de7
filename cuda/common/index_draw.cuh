// An index drawn among count from one or two outputs of a device generator: the
// bootstraps, the importance shuffles, the synthetic rows and the CSR
// growers' candidate features all draw through it (the CPU forms are in
// core/index_draw.hpp).
#pragma once

#include <curand_kernel.h>

#include <cstdint>

#include "index_draw.hpp"

namespace rf {
namespace cuda {

// Index below count (count >= 1), index_draw_words(count) outputs of the
// state's stream, which skip-aheads count: up to kFloatIndexLimit the
// single-precision product curand_uniform x count, truncated (count - 1
// where it rounds up to count); past it the raw output's scaled index,
// which draws every index alike where the float product's runs of uniforms
// no longer do; past kWordIndexLimit two outputs' scaled index.
__device__ inline int32_t draw_index(curandStateXORWOW* state, int32_t count) {
    if (count > kWordIndexLimit) {
        const uint32_t first = curand(state);
        const uint32_t second = curand(state);
        return scaled_joined_index(joined_words(first, second), count);
    }
    if (count > kFloatIndexLimit) return scaled_word_index(curand(state), count);
    const float u = curand_uniform(state);
    const int32_t idx = static_cast<int32_t>(u * static_cast<float>(count));
    return idx >= count ? count - 1 : idx;
}

}  // namespace cuda
}  // namespace rf
