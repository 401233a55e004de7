// The one order of (value, sample) pairs the exact searches sort by:
// ascending value, NaN after every number, ties by ascending sample. A
// strict total order, so any correct sort gives the same sequence.
#pragma once

#include <cstdint>

#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {

__device__ inline bool value_then_sample_before(float va, int32_t sa, float vb, int32_t sb) {
    const bool na = va != va;
    const bool nb = vb != vb;
    if (na != nb) return nb;
    if (!na && va != vb) return va < vb;
    return sa < sb;
}

}  // namespace cuda
}  // namespace rf
