// A shuffled identity permutation: perm[i] = i, then for q = n - 1 down to 1
// a swap of places q and j_q, where j_q = seed_k mod (q + 1) and seed_k is
// the k-th value (k = n - q) of the generator seed -> 1664525 seed +
// 1013904223 (mod 2^32). No route launches it.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace rf {

// One block; work holds 2n ints. The block makes the serial rule's swaps
// in rounds: every swap still to make claims its two places, the earliest
// swap of the serial order wins each place, and the swaps that won both of
// theirs (so touch no place an earlier pending swap touches) are made
// together. Each place thus sees its swaps in the serial order, and the
// result is the serial rule's.
__global__ void gpu_init_preshuffle_kernel(int32_t* perm, int32_t n, uint32_t seed,
                                           int32_t* work);

}  // namespace rf
