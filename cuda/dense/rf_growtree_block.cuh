// Team-wide steps of the device tree grower (included by its unit only):
// reductions and scans over the threads of the team that grows a node (the
// whole block, or one warp), and the fixed-point sums its histograms are
// built with.
//
// Every result is the same bits whatever order the threads run in, and
// whichever team computes it: sums and scans follow a fixed tree over the
// ranks, and values added from many threads at once are added as 64-bit
// integers, whose sum does not depend on the order of the additions.
#pragma once

#include <cstdint>
#include <type_traits>

#include "cuda/common/fixed_point.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/common/team_steps.cuh"
#include "cuda/dense/rf_growtree_kernel.cuh"

namespace rf {
namespace growtree {

constexpr int32_t kWarpThreads = 32;
constexpr int32_t kTreeWarps = kTreeBlockThreads / kWarpThreads;

// Shared scratch of the team steps: one entry per thread of the tree block
// (kTreeBlockThreads), a warp team owning its warp's 32, and the warps'
// sums of the block's wide integer scans.
struct BlockScratch {
    float value[kTreeBlockThreads];
    int32_t index[kTreeBlockThreads];
    int32_t warp_sums[kTreeWarps];
};

// The threads that grow one node together and the shared memory they own.
// Control flow around every sync() is the same for the whole team, so every
// thread of a warp team meets the same __syncwarp() sequence.
struct Team {
    int32_t rank = 0;   // the calling thread's rank in the team
    int32_t size = 0;   // kTreeBlockThreads, or kWarpThreads for a warp
    bool warp = false;
    float* value = nullptr;    // size entries
    int32_t* index = nullptr;  // size entries
    float* cells = nullptr;    // cell_count entries for sums of several values
    int32_t cell_count = 0;
    float* class_totals = nullptr;  // kGpuMaxClasses: the node's class totals
    int32_t* warp_sums = nullptr;   // a block's: one per warp (null for a warp team)
    // Fixed-point sums a search keeps per thread (a row of them each), so
    // that no thread indexes a row of its own at run time.
    unsigned long long* sums = nullptr;
    int32_t sum_cells = 0;

    __device__ void sync() const {
        if (warp)
            __syncwarp();
        else
            __syncthreads();
    }
};

// The calling thread's index within the block.
__device__ inline int32_t thread_rank() { return static_cast<int32_t>(threadIdx.x); }

// Slots a team step needs for `holders` threads that hold values (the
// lowest ranks): the next power of two, at most the team. The fixed trees
// below only ever combine a slot with one of a higher rank, so on a span the
// steps give the bits they give on the whole block when the threads from
// the span on hold nothing (zero, or no candidate); a small node then pays
// barriers for its rows, not for the block, and a warp gets the block's
// bits.
__device__ inline int32_t active_span(const Team& team, int32_t holders) {
    int32_t span = 1;
    while (span < holders && span < team.size) span <<= 1;
    return span;
}

// Sum of one value per thread, every thread gets it. Threads from `span` on
// must hold zero.
__device__ inline float team_sum(const Team& team, float v, int32_t span) {
    const int32_t r = team.rank;
    team.value[r] = v;
    team.sync();
    for (int32_t half = span / 2; half > 0; half >>= 1) {
        if (r < half) team.value[r] += team.value[r + half];
        team.sync();
    }
    const float total = team.value[0];
    team.sync();
    return total;
}

// The team's largest *high and smallest *low over the team's cells (2 x
// span entries), which rank 0 gets (the others keep their own). A maximum
// and a minimum do not depend on the order of their steps, so the first
// warp folds a block's slots r, r + 32, ... into slot r and then halves the
// 32 left among its lanes: two barriers of the team rather than one a
// halving. Threads from `span` on hold nothing.
__device__ inline void team_extremes(const Team& team, float* high, float* low, int32_t span) {
    const int32_t r = team.rank;
    float* highs = team.cells;
    float* lows = team.cells + span;
    if (r < span) {
        highs[r] = *high;
        lows[r] = *low;
    }
    team.sync();
    int32_t slots = span;
    if (span > kWarpThreads) {
        if (r < kWarpThreads)
            for (int32_t k = r + kWarpThreads; k < span; k += kWarpThreads) {
                highs[r] = fmaxf(highs[r], highs[k]);
                lows[r] = fminf(lows[r], lows[k]);
            }
        team.sync();
        slots = kWarpThreads;
    }
    if (r < kWarpThreads) {
        for (int32_t half = slots / 2; half > 0; half >>= 1) {
            if (r < half) {
                highs[r] = fmaxf(highs[r], highs[r + half]);
                lows[r] = fminf(lows[r], lows[r + half]);
            }
            __syncwarp();
        }
    }
    if (r == 0) {
        *high = highs[0];
        *low = lows[0];
    }
    // The cells are read before they are written again.
    team.sync();
}

// Up to this many slots every thread reads all of them after one barrier
// instead of combining them over log2(span) barriers: for a small node the
// barriers cost more than the reads.
constexpr int32_t kFlatSpan = 64;

// Node (j, d) of the fixed tree over S slots at first[0], first[stride],
// ...: a leaf at d = S, else its children (j, 2d) and (j + d, 2d). Its root
// (0, 1) adds slot k to slot k + S/2, then halves again: the tree of
// team_sum, unrolled, so that no thread copies the slots.
template <int32_t S, int32_t D>
__device__ inline float fixed_tree(const float* first, int32_t stride, int32_t j) {
    if constexpr (D >= S)
        return first[j * stride];
    else
        return fixed_tree<S, 2 * D>(first, stride, j) + fixed_tree<S, 2 * D>(first, stride, j + D);
}

// The fixed tree of team_sum over `slots` values (a power of two, at most
// kFlatSpan) at first[0], first[stride], ...: slot k meets slot k + half,
// halving.
__device__ inline float halving_sum(const float* first, int32_t stride, int32_t slots) {
    static_assert(kFlatSpan == 64, "one tree a power of two up to kFlatSpan");
    switch (slots) {
        case 1: return first[0];
        case 2: return fixed_tree<2, 1>(first, stride, 0);
        case 4: return fixed_tree<4, 1>(first, stride, 0);
        case 8: return fixed_tree<8, 1>(first, stride, 0);
        case 16: return fixed_tree<16, 1>(first, stride, 0);
        case 32: return fixed_tree<32, 1>(first, stride, 0);
        default: return fixed_tree<64, 1>(first, stride, 0);
    }
}

// Sums of `width` values per thread (cells[c * span + r]), in the fixed
// tree of team_sum for each c; threads from `span` on must hold zero.
// Every thread gets the sums through take(c, sum), c = 0 .. width in
// order; the caller puts a barrier between the reads and the next write of
// the cells.
template <typename Take>
__device__ inline void team_sums_over(const Team& team, float* cells, int32_t width,
                                      int32_t span, const Take& take) {
    const int32_t r = team.rank;
    team.sync();
    if (span <= kFlatSpan) {
        // The same tree, run by every thread on its own copy.
        for (int32_t c = 0; c < width; ++c) take(c, halving_sum(cells + c * span, 1, span));
        return;
    }
    // Wider spans (a block's): the tree's steps with half >= kWarpThreads
    // combine slots r, r + 32, r + 64, ... of one residue, so thread r of
    // the first warp runs them over those slots alone, in the same pairs
    // (as lane_tree_sum does for a warp's rows); every thread then runs
    // the last five steps over the 32 slots left. Two barriers instead of
    // one a halving.
    if (r < kWarpThreads)
        for (int32_t c = 0; c < width; ++c)
            cells[c * span + r] = halving_sum(cells + c * span + r, kWarpThreads, span / kWarpThreads);
    team.sync();
    for (int32_t c = 0; c < width; ++c) take(c, halving_sum(cells + c * span, 1, kWarpThreads));
}

// The scan of the cells the team's threads have written, in log2(span)
// steps of a fixed order (the form for floating-point values).
template <class T>
__device__ inline T team_stepwise_scan(const Team& team, T* cells, T* total, int32_t span) {
    const int32_t r = team.rank;
    for (int32_t offset = 1; offset < span; offset <<= 1) {
        const T add = r >= offset && r < span ? cells[r - offset] : T(0);
        team.sync();
        cells[r] += add;
        team.sync();
    }
    const T before = r > 0 ? cells[r - 1] : T(0);
    *total = cells[span - 1];
    team.sync();
    return before;
}

// Sum of the values of the threads before this one over the team's
// scratch cells; *total gets the team's. Fixed order: the same sums on
// every run. Threads from `span` on must hold zero; their answers are not
// used.
template <class T>
__device__ inline T team_exclusive_scan_over(const Team& team, T v, T* cells, T* total,
                                             int32_t span) {
    const int32_t r = team.rank;
    cells[r] = v;
    team.sync();
    if constexpr (std::is_integral<T>::value) {
        // Integer sums do not depend on their order (cuda/common/team_steps.cuh).
        if (span <= kFlatSpan) {
            const T before = cuda::flat_exclusive_count(cells, span, r, total);
            team.sync();
            return before;
        }
        if constexpr (sizeof(T) == sizeof(int32_t)) {
            const T before = cuda::warp_exclusive_count(team, cells, team.warp_sums, span, r, total);
            team.sync();
            return before;
        } else {
            return team_stepwise_scan(team, cells, total, span);
        }
    } else {
        return team_stepwise_scan(team, cells, total, span);
    }
}

__device__ inline float team_exclusive_scan(const Team& team, float v, float* total,
                                            int32_t span) {
    return team_exclusive_scan_over(team, v, team.value, total, span);
}

__device__ inline int32_t team_exclusive_scan(const Team& team, int32_t v, int32_t* total,
                                              int32_t span) {
    return team_exclusive_scan_over(team, v, team.index, total, span);
}

using cuda::beats;

// The team's best (score, position) under beats; every thread gets it.
// Threads from `span` on must hold no candidate.
__device__ inline void team_best(const Team& team, float* score, int32_t* position,
                                 bool minimise, int32_t span) {
    float* value = team.value;
    int32_t* index = team.index;
    value[team.rank] = *score;
    index[team.rank] = *position;
    const int32_t best = cuda::team_best_slot(
        team, team.rank, span,
        [&](int32_t k, int32_t j) { return beats(value[k], index[k], value[j], index[j], minimise); },
        [&](int32_t into, int32_t from) {
            value[into] = value[from];
            index[into] = index[from];
        });
    *score = value[best];
    *position = index[best];
    team.sync();
}

// Fixed point (cuda/common/fixed_point.cuh): a node's values are scaled by
// 2^scale, with the scale chosen from a bound on the node's summed
// magnitude so that any sum of them stays below 2^61.
__device__ inline int32_t fixed_scale(float bound) { return cuda::fixed_point::scale_for(bound); }
using cuda::fixed_point::from_fixed;
using cuda::fixed_point::to_fixed;

// Sorts order[0 .. count) by `before` (a strict total order) with a bitonic
// network in its all-ascending form: the first exchange of each merge pairs
// mirrored positions, so positions from count on act as +infinity and never
// take part. Barriers inside.
template <typename Before>
__device__ inline void team_sort(const Team& team, int32_t* order, int32_t count,
                                 const Before& before) {
    int32_t P = 1;
    while (P < count) P <<= 1;
    for (int32_t size = 2; size <= P; size <<= 1) {
        for (int32_t stride = size >> 1; stride > 0; stride >>= 1) {
            for (int32_t i = team.rank; i < P; i += team.size) {
                const int32_t partner = stride == (size >> 1) ? (i ^ (size - 1)) : (i ^ stride);
                if (partner <= i || partner >= count) continue;
                const int32_t a = order[i];
                const int32_t b = order[partner];
                if (before(b, a)) {
                    order[i] = b;
                    order[partner] = a;
                }
            }
            team.sync();
        }
    }
}

// Exchange e of a run's bitonic stage (merge `size`, `stride`): its lower
// position is e with a zero bit put in at stride; a merge's first stage
// pairs mirrored positions. Positions from count on act as +infinity.
__device__ inline void bitonic_exchange(uint16_t* run, int32_t count, int32_t size,
                                        int32_t stride, int32_t e) {
    const int32_t i = ((e & ~(stride - 1)) << 1) | (e & (stride - 1));
    const int32_t partner = stride == (size >> 1) ? (i ^ (size - 1)) : (i + stride);
    if (partner >= count) return;
    const uint16_t a = run[i];
    const uint16_t b = run[partner];
    if (b < a) {
        run[i] = b;
        run[partner] = a;
    }
}

// Sorts `runs` runs of `count` keys each (run j at keys + j * count) in
// the network of team_sort, every run in the same stages: the barriers are
// those of one run, whatever the number of runs. Each thread owns aligned
// chunks of chunk_size positions, as many as keep every thread busy; a
// stage whose pairs lie within a chunk is the owner's alone, so a string of
// such stages needs no barrier between them.
__device__ inline void team_sort_runs(const Team& team, uint16_t* keys, int32_t runs,
                                      int32_t count) {
    if (count < 2) return;
    int32_t log_size = 1;  // log2 of a run's padded length
    while ((1 << log_size) < count) ++log_size;
    const int32_t padded = 1 << log_size;
    int32_t log_chunk = log_size;
    while (log_chunk > 1 && (runs << (log_size - log_chunk)) < team.size) --log_chunk;
    const int32_t chunk_size = 1 << log_chunk;
    const int32_t chunks = runs << (log_size - log_chunk);
    const int32_t exchanges = runs << (log_size - 1);
    bool unsynced = false;  // chunk stages ran since the last barrier
    for (int32_t size = 2; size <= padded; size <<= 1) {
        for (int32_t stride = size >> 1; stride > 0; stride >>= 1) {
            if (2 * stride <= chunk_size) {
                for (int32_t c = team.rank; c < chunks; c += team.size) {
                    const int32_t run = c >> (log_size - log_chunk);
                    const int32_t first = (c - (run << (log_size - log_chunk))) << (log_chunk - 1);
                    uint16_t* row = keys + static_cast<size_t>(run) * count;
                    for (int32_t e = first; e < first + chunk_size / 2; ++e)
                        bitonic_exchange(row, count, size, stride, e);
                }
                unsynced = true;
                continue;
            }
            if (unsynced) team.sync();
            unsynced = false;
            for (int32_t p = team.rank; p < exchanges; p += team.size) {
                const int32_t run = p >> (log_size - 1);
                bitonic_exchange(keys + static_cast<size_t>(run) * count, count, size, stride,
                                 p - (run << (log_size - 1)));
            }
            team.sync();
        }
    }
    if (unsynced) team.sync();
}

// The sort of team_sort_runs by rank into `sorted`: each key's place is the
// number of keys of its run below it (keys are distinct). Quadratic work,
// but one barrier: for short runs cheaper than the network's stages.
__device__ inline void team_rank_sort_runs(const Team& team, const uint16_t* keys,
                                           uint16_t* sorted, int32_t runs, int32_t count) {
    const int32_t pairs = runs * count;
    for (int32_t p = team.rank; p < pairs; p += team.size) {
        const int32_t run = p / count;
        const uint16_t* row = keys + static_cast<size_t>(run) * count;
        const uint16_t key = keys[p];
        int32_t place = 0;
        for (int32_t e = 0; e < count; ++e) place += row[e] < key ? 1 : 0;
        sorted[static_cast<size_t>(run) * count + place] = key;
    }
    team.sync();
}

}  // namespace growtree
}  // namespace rf
