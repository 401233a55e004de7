// The swaps of a backward Fisher-Yates pass with its targets known up
// front, made by a whole block with the serial pass's result: shared by the
// shuffled identity permutation and the importance shuffles.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace rf {
namespace cuda {

// For q = count - 1 down to 1, row[q] and row[draw[q]] swapped (draw[q] <=
// q; draw[0] = -1), as one thread would; draw is left all -1, owner (count
// ints) and *pending (shared or global) are scratch. Every thread of the
// block calls it, after a barrier that follows the writes of row and draw.
// A thread returns after its last read of *pending, with no barrier: the
// caller writes nothing there before its next barrier.
//
// The block makes the swaps in rounds: every swap still to make claims its
// two places, the earliest swap of the serial order wins each place, and
// the swaps that won both of theirs (so touch no place an earlier pending
// swap touches) are made together. Each place thus sees its swaps in the
// serial order. A swap q < p never claims place p, so a random pass takes
// few rounds.
__device__ inline void block_backward_swaps(int32_t* row, int32_t count, int32_t* draw,
                                            int32_t* owner, int32_t* pending) {
    const int32_t first = static_cast<int32_t>(threadIdx.x);
    const int32_t stride = static_cast<int32_t>(blockDim.x);
    for (;;) {
        for (int32_t p = first; p < count; p += stride) owner[p] = -1;
        if (threadIdx.x == 0) *pending = 0;
        __syncthreads();
        // The serial order runs q downwards: the largest q claiming a place
        // comes first there.
        for (int32_t q = first; q < count; q += stride) {
            const int32_t j = draw[q];
            if (j < 0) continue;
            atomicMax(&owner[q], q);
            atomicMax(&owner[j], q);
            atomicMax(pending, 1);
        }
        __syncthreads();
        if (*pending == 0) return;
        for (int32_t q = first; q < count; q += stride) {
            const int32_t j = draw[q];
            if (j < 0 || owner[q] != q || owner[j] != q) continue;
            const int32_t held = row[q];
            row[q] = row[j];
            row[j] = held;
            draw[q] = -1;
        }
        __syncthreads();
    }
}

}  // namespace cuda
}  // namespace rf
