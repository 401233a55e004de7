// The swaps of a backward Fisher-Yates pass with its targets known up
// front, made by a whole block with the serial pass's result: shared by the
// shuffled identity permutation and the importance shuffles.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace rf {
namespace cuda {

// Swap q (q = count - 1 down to 1 in the serial order) exchanges places q
// and its target j_q <= q. Each thread holds the swaps q = count - 1 - k,
// k in [lo, hi), as (q, j_q) pairs at pairs[2k], pairs[2k + 1].
struct BackwardSwaps {
    int32_t* row;      // the places
    int32_t count;
    int32_t* owner;    // count ints: the earliest pending swap claiming a place
    int32_t* pairs;    // 2 * count ints
    int32_t* pending;  // one int (shared or global): whether swaps remain
};

// Makes every thread's swaps, as one thread making them in the serial
// order would. Every thread of the block calls it, after a barrier that
// follows the writes of row and pairs. A thread returns after its last read
// of *pending with no barrier: the caller writes nothing there before its
// next barrier.
//
// The block makes the swaps in rounds: every swap still to make claims its
// two places, the earliest swap of the serial order wins each place, and
// the swaps that won both of theirs (so touch no place an earlier pending
// swap touches) are made together. Each place thus sees its swaps in the
// serial order. A random pass leaves about a quarter of its swaps pending
// after each round, so each thread keeps its pending swaps packed at the
// front of its stretch and a round costs what is still pending.
__device__ inline void block_backward_swaps(const BackwardSwaps& b, int32_t lo, int32_t hi) {
    int32_t* mine = b.pairs + 2 * static_cast<int64_t>(lo);
    int32_t left = hi > lo ? hi - lo : 0;
    for (;;) {
        // Only the places a pending swap claims are read in a round.
        for (int32_t e = 0; e < left; ++e) {
            atomicExch(&b.owner[mine[2 * e]], -1);
            atomicExch(&b.owner[mine[2 * e + 1]], -1);
        }
        if (threadIdx.x == 0) *b.pending = 0;
        __syncthreads();
        // The serial order runs q downwards: the largest q claiming a place
        // comes first there.
        for (int32_t e = 0; e < left; ++e) {
            const int32_t q = mine[2 * e];
            atomicMax(&b.owner[q], q);
            atomicMax(&b.owner[mine[2 * e + 1]], q);
        }
        if (left > 0) atomicMax(b.pending, 1);
        __syncthreads();
        if (*b.pending == 0) return;
        int32_t kept = 0;
        for (int32_t e = 0; e < left; ++e) {
            const int32_t q = mine[2 * e];
            const int32_t j = mine[2 * e + 1];
            if (b.owner[q] == q && b.owner[j] == q) {
                const int32_t held = b.row[q];
                b.row[q] = b.row[j];
                b.row[j] = held;
            } else {
                mine[2 * kept] = q;
                mine[2 * kept + 1] = j;
                ++kept;
            }
        }
        left = kept;
        __syncthreads();
    }
}

}  // namespace cuda
}  // namespace rf
