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

// The same value order as unsigned integers, for radix sorts: the float's
// bits made monotonic, -0 and +0 one key (they tie above) and every NaN the
// largest key. Equal keys keep their input order in a stable sort, so
// sample-major input gives ties by ascending sample.
__device__ inline uint32_t sortable_value_bits(float v) {
    if (v != v) return 0xFFFFFFFFu;
    if (v == 0.0f) return 0x80000000u;
    const uint32_t bits = __float_as_uint(v);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

}  // namespace cuda
}  // namespace rf
