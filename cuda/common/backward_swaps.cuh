// The swaps of a backward Fisher-Yates pass with its targets known up
// front, made by a whole block with the serial pass's result: shared by the
// shuffled identity permutation and the importance shuffles.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace rf {
namespace cuda {

// Swap q (q = count - 1 down to 1 in the serial order) exchanges places q
// and its target j_q <= q, held as the (q, j_q) pair at pairs[2k],
// pairs[2k + 1] with k = count - 1 - q.
struct BackwardSwaps {
    int32_t* row;      // the places
    int32_t count;
    uint32_t* owner;   // count ints, zero on entry: the earliest pending swap claiming a place
    int32_t* pairs;    // 2 * count ints
    int32_t* pending;  // one int (shared or global): the last round with swaps
};

// Makes the count - 1 swaps, as one thread making them in the serial
// order would. Every thread of the block calls it, after a barrier that
// follows the writes of row, pairs and owner. A thread returns after its last read
// of *pending with no barrier: the caller writes nothing there before its
// next barrier.
//
// The block makes the swaps in rounds: every swap still to make claims its
// two places, the earliest swap of the serial order wins each place, and
// the swaps that won both of theirs (so touch no place an earlier pending
// swap touches) are made together. Each place thus sees its swaps in the
// serial order. A random pass leaves about a quarter of its swaps pending
// after each round, so each thread keeps its pending swaps packed at the
// front of its own pairs and a round costs what is still pending.
//
// A claim of round r is r * count + q: larger than any claim of an earlier
// round, so places are not cleared between rounds, only when the tags
// would pass 32 bits.
__device__ inline void block_backward_swaps(const BackwardSwaps& b) {
    // Thread i makes the swaps k = i, i + threads, ...: the swaps of the
    // low places wait many rounds behind the earlier ones, so no thread
    // holds only those.
    const int32_t first = static_cast<int32_t>(threadIdx.x);
    const int32_t step = static_cast<int32_t>(blockDim.x);
    const int32_t swaps = b.count > 1 ? b.count - 1 : 0;
    int32_t left = first < swaps ? (swaps - first + step - 1) / step : 0;
    int32_t* const mine = b.pairs + 2 * static_cast<int64_t>(first);
    // From one of a thread's pairs to its next.
    const int64_t at = 2 * static_cast<int64_t>(step);
    const uint32_t count = static_cast<uint32_t>(b.count > 1 ? b.count : 1);
    const uint32_t last_round = static_cast<uint32_t>((uint64_t{1} << 32) / count - 1);
    if (threadIdx.x == 0) *b.pending = 0;
    __syncthreads();
    uint32_t round = 0;
    for (int32_t pass = 1;; ++pass) {
        if (round == last_round) {
            // Only the places a pending swap claims are read in a round.
            for (int32_t e = 0; e < left; ++e) {
                atomicExch(&b.owner[mine[at * e]], 0u);
                atomicExch(&b.owner[mine[at * e + 1]], 0u);
            }
            round = 0;
            __syncthreads();
        }
        ++round;
        const uint32_t tag = round * count;
        // The serial order runs q downwards: the largest q claiming a place
        // comes first there.
        for (int32_t e = 0; e < left; ++e) {
            const uint32_t claim = tag + static_cast<uint32_t>(mine[at * e]);
            atomicMax(&b.owner[mine[at * e]], claim);
            atomicMax(&b.owner[mine[at * e + 1]], claim);
        }
        if (left > 0) atomicMax(b.pending, pass);
        __syncthreads();
        if (*b.pending != pass) return;
        int32_t kept = 0;
        for (int32_t e = 0; e < left; ++e) {
            const int32_t q = mine[at * e];
            const int32_t j = mine[at * e + 1];
            const uint32_t claim = tag + static_cast<uint32_t>(q);
            const bool won = (b.owner[q] == claim) & (b.owner[j] == claim);
            if (won) {
                const int32_t held = b.row[q];
                b.row[q] = b.row[j];
                b.row[j] = held;
            }
            // Kept in place when pending; a made swap's entry is left behind.
            mine[at * kept] = q;
            mine[at * kept + 1] = j;
            kept += won ? 0 : 1;
        }
        left = kept;
        __syncthreads();
    }
}

}  // namespace cuda
}  // namespace rf
