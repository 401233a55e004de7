// A shuffled identity permutation: perm[i] = i, then for q = n - 1 down to 1
// a swap of places q and j_q, where j_q = seed_k mod (q + 1) and seed_k is
// the k-th value (k = n - q) of the generator seed -> 1664525 seed +
// 1013904223 (mod 2^32). No route launches it.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace rf {

// One block; work holds 3n ints. The block draws every swap's target at
// once and makes the swaps in rounds (block_backward_swaps), with the
// serial rule's result.
__global__ void gpu_init_preshuffle_kernel(int32_t* perm, int32_t n, uint32_t seed,
                                           int32_t* work);

}  // namespace rf
