// One step of a tree descent on the device, shared by every kernel that
// walks samples down grown trees.
#pragma once

#include <cstdint>

#include "cuda/launch.cuh"

namespace rf {
namespace cuda {

// Category of a value as prediction on the CPU reads it: value + 0.5 in
// double (exact for every float) truncated toward zero; -1 for NaN,
// infinities and values that do not truncate into 0 .. 2^31 - 1. Growth,
// descent and prediction all use it, so a sample never changes side.
__host__ __device__ inline int32_t category_of(float value) {
    const double d = static_cast<double>(value) + 0.5;
    if (!(d > -1.0 && d < 2147483648.0)) return -1;
    return static_cast<int32_t>(d);
}

// Categories of feature v; a feature without an entry counts as numeric.
__host__ __device__ inline int32_t category_count(const int32_t* cat, int32_t v, int32_t m) {
    return (cat != nullptr && v >= 0 && v < m) ? cat[v] : 1;
}

// Child side a sample takes at an internal node: 0 left, 1 right. A feature
// with more than two categories sends category c left when the node's
// go-left row marks it; unknown categories and a missing row go right.
// Numeric features go left when value <= split (NaN goes right).
__host__ __device__ inline int32_t split_side(float value, int32_t count, float split,
                                              const int32_t* goleft_row, int32_t maxcat) {
    if (count <= 2) return value <= split ? 0 : 1;
    const int32_t c = category_of(value);
    const bool left = goleft_row != nullptr && c >= 0 && c < count && c < maxcat &&
                      goleft_row[c] == 1;
    return left ? 0 : 1;
}

}  // namespace cuda
}  // namespace rf
