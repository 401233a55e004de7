// The importance shuffles spread over a block: row after row, each the
// permutation shuffled_copy (below) makes from the same generator
// state, so a shuffle's result does not depend on how many threads make it.
// Shared by the dense routes and the CSR route, which draw every shuffle
// from the tree's own generator (importance_partner_state); many short rows
// are shuffled a row a thread instead (shuffle_rows_by_thread_kernel).
#pragma once

#include <cuda_runtime.h>
#include <curand_kernel.h>

#include <algorithm>
#include <cstdint>

#include "cuda/common/backward_swaps.cuh"
#include "cuda/common/index_draw.cuh"

namespace rf {
namespace cuda {

// The generator of a tree's importance shuffle for variable v: the tree's
// own generator as both growers start it (curand_init with the tree's seed,
// iseed + t, on subsequence t, its index in the forest) moved on v + 1
// subsequences. Each tree and variable thus draws its own stream, which the
// seed changes, the batch a tree was grown in does not, and the tree's own
// growth (subsequence t) never reads.
__device__ inline curandStateXORWOW importance_partner_state(const curandStateXORWOW& tree_start,
                                                             int32_t v) {
    curandStateXORWOW state = tree_start;
    skipahead_sequence(static_cast<unsigned long long>(v) + 1ull, &state);
    return state;
}

// The same state from the tree's seed and index: one skip to subsequence
// tree + v + 1 lands where the tree's start moved on v + 1 does.
__device__ inline curandStateXORWOW importance_partner_state(int32_t tree_seed, int64_t tree,
                                                             int32_t v) {
    curandStateXORWOW state;
    curand_init(static_cast<unsigned long long>(static_cast<long long>(tree_seed)),
                static_cast<unsigned long long>(tree) + static_cast<unsigned long long>(v) + 1ull,
                0ull, &state);
    return state;
}

// One shuffle: out = src[0 .. count) shuffled; count 0 skips the row.
struct ShuffleRow {
    const int32_t* src;
    int32_t count;
    int32_t* out;
};

// row = src[0 .. count) shuffled backward (Fisher-Yates) by state, one
// thread alone: the permutation every shuffle here makes.
__device__ inline void shuffled_copy(const int32_t* src, int32_t count, int32_t* row,
                                     curandStateXORWOW& state) {
    for (int32_t k = 0; k < count; ++k) row[k] = src[k];
    for (int32_t q = count - 1; q >= 1; --q) {
        const int32_t j = draw_index(&state, q + 1);
        const int32_t tmp = row[q];
        row[q] = row[j];
        row[j] = tmp;
    }
}

// Fewest draws a thread makes: reaching a thread's first draw costs a
// skip-ahead (a table product per base-4 digit of the offset, together worth
// about two thousand draws), so lists are drawn by fewer threads than swap
// them.
constexpr int32_t kShuffleLeastDraws = 2048;

// Work ints of one row: the flag of swaps pending (global, as a template
// kernel has no static shared memory of its own on every build), the
// places' claims and the swaps' (place, target) pairs. The flag comes
// first: a thread that finished a row reads it last, while a quicker one
// may already be writing the next row's pairs.
__host__ __device__ inline int64_t shuffle_work_ints(int64_t count) { return 3 * count + 1; }

// Blocks that shuffle side by side, each with work for lists of up to n:
// as many as rows, within most_ints ints of work in all, and one at least.
constexpr int64_t kShuffleWorkInts = int64_t{1} << 26;
inline int32_t shuffle_slots(int64_t rows, int64_t n, int64_t most_ints = kShuffleWorkInts) {
    const int64_t fit = most_ints / shuffle_work_ints(std::max<int64_t>(n, 0));
    return static_cast<int32_t>(std::max<int64_t>(1, std::min(rows, fit)));
}

// Every thread of the block: r.out = r.src shuffled backward (Fisher-Yates)
// by state, the draw for place q being draw count - 1 - q of the state's
// sequence (shuffle_words_before counts its outputs); work holds
// shuffle_work_ints(r.count) ints. A thread draws one stretch of the draws
// after skipping ahead to it; then the block makes the swaps in rounds
// (block_backward_swaps).
__device__ inline void block_shuffled_copy(const ShuffleRow& r, const curandStateXORWOW& state,
                                           int32_t* work) {
    const int32_t count = r.count;
    if (count < 1) return;
    const BackwardSwaps swaps{r.out, count, reinterpret_cast<uint32_t*>(work + 1),
                              work + 1 + count, work};
    const int32_t tid = static_cast<int32_t>(threadIdx.x);
    const int32_t threads = static_cast<int32_t>(blockDim.x);
    for (int32_t k = tid; k < count; k += threads) {
        r.out[k] = r.src[k];
        swaps.owner[k] = 0;
    }
    const int32_t draws = count - 1;
    const int32_t per_draw = max((draws + threads - 1) / threads, kShuffleLeastDraws);
    const int32_t first_draw = min(tid * per_draw, draws);
    const int32_t end_draw = min(first_draw + per_draw, draws);
    if (first_draw < end_draw) {
        curandStateXORWOW s = state;
        if (first_draw > 0)
            skipahead(static_cast<unsigned long long>(shuffle_words_before(count, first_draw)), &s);
        for (int32_t k = first_draw; k < end_draw; ++k) {
            const int32_t q = count - 1 - k;
            swaps.pairs[2 * k] = q;
            swaps.pairs[2 * k + 1] = draw_index(&s, q + 1);
        }
    }
    __syncthreads();
    block_backward_swaps(swaps);
}

// Block b shuffles rows b, b + gridDim.x, ... (rows(g) gives a ShuffleRow),
// row g from states[g], with work slot b (work_stride ints a slot).
template <class Rows>
__global__ void shuffle_rows_kernel(Rows rows, int64_t row_count,
                                    const curandStateXORWOW* states, int32_t* work,
                                    int64_t work_stride) {
    int32_t* slot = work + static_cast<int64_t>(blockIdx.x) * work_stride;
    for (int64_t g = blockIdx.x; g < row_count; g += gridDim.x)
        block_shuffled_copy(rows(g), states[g], slot);
}

// Rows [first, ...) of a row table: a launch over a slice of its rows
// (with the states from states + first).
template <class Rows>
struct RowsFrom {
    Rows rows;
    int64_t first;
    __device__ ShuffleRow operator()(int64_t g) const { return rows(first + g); }
};

// Thread g shuffles row g alone from a copy of states[g]. Many rows fill a
// device by themselves, and a thread's shuffle is about a seventh of the
// work of a block's (no skip-aheads, no swap rounds).
template <class Rows>
__global__ void shuffle_rows_by_thread_kernel(Rows rows, int64_t row_count,
                                              const curandStateXORWOW* states) {
    const int64_t g = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (g >= row_count) return;
    const ShuffleRow r = rows(g);
    curandStateXORWOW state = states[g];
    shuffled_copy(r.src, r.count, r.out, state);
}

// Rows from which the dense route shuffles a row a thread. A block's
// shuffle of a long list costs about seven times a thread's work for a tenth
// of its path or less (one block a row, as the walks' memory holds every
// row's work): past about 1,000 rows, the work added to a device of about
// 7,000 lanes outweighs the path saved.
constexpr int64_t kShuffleRowsByThread = 1024;

// Longest list a thread shuffles alone. Each of its swaps is a random
// read-modify-write that waits a memory latency on a GPU, one after
// another: a million rows' lists (some 370,000) hold one thread for about
// 0.2 s. Longer lists go to blocks whatever their number, whose draws are
// then spread over eight threads at least.
constexpr int64_t kShuffleLongestByThread = 8 * int64_t{kShuffleLeastDraws};

// Whether a chunk of `rows` lists, the longest `longest` long, is shuffled
// a row a thread (else a row a block): both give the same permutations.
inline bool shuffle_rows_by_thread(int64_t rows, int64_t longest) {
    return rows >= kShuffleRowsByThread && longest <= kShuffleLongestByThread;
}

}  // namespace cuda
}  // namespace rf
