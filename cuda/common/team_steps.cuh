// Integer team steps both tree growers use: counts kept over a share,
// exclusive scans of one count per thread (over a block, a warp or any team
// of consecutive ranks), and the reduction that finds a team's best
// candidate under a grower's strict order, with the dense grower's tie rule.
//
// Counts are integers and the best of a strict order is the same over any
// tree that finds it, so every answer here is the same bits whatever order
// the threads run in. Float sums are not here: each grower keeps its own,
// in the fixed order its results depend on.
//
// A team is any type with sync() (a barrier of all its threads: the block's
// or the warp's); every thread of the team calls each step.
#pragma once

#include <cstdint>

#include "cuda/common/block_count_scan.cuh"
#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {

constexpr int32_t kTeamWarpThreads = 32;

// How many of the positions [lo, hi) `keep` accepts.
template <typename Keep>
__device__ inline int32_t count_kept(int32_t lo, int32_t hi, Keep keep) {
    int32_t count = 0;
    for (int32_t i = lo; i < hi; ++i) count += keep(i) ? 1 : 0;
    return count;
}

// block_exclusive_count that also answers the block's total in *total.
__device__ inline int32_t block_exclusive_count(int32_t mine, int32_t* cells, int32_t* total) {
    const int32_t before = block_exclusive_count(mine, cells);
    // Every thread's before + mine is its inclusive count; the last one's is
    // the total. The scan's last barrier came before, so cells are free.
    const int32_t last = static_cast<int32_t>(blockDim.x) - 1;
    if (static_cast<int32_t>(threadIdx.x) == last) cells[0] = before + mine;
    __syncthreads();
    *total = cells[0];
    __syncthreads();
    return before;
}

// The counts in cells[0 .. count) before rank `rank`, every thread reading
// all of them after the team's barrier (the caller wrote them before it):
// for a warp or a few warps, cheaper than a scan's log2 barriers. *total
// gets their sum.
template <class T>
__device__ inline T flat_exclusive_count(const T* cells, int32_t count, int32_t rank, T* total) {
    T before = T(0);
    T all = T(0);
    for (int32_t k = 0; k < count; ++k) {
        if (k == rank) before = all;
        all += cells[k];
    }
    *total = all;
    return before;
}

// The counts in cells[0 .. span) before rank `rank` for a span of whole
// warps (the cells written before the team's barrier): each warp's first
// thread sums its warp's cells into warp_sums, then every thread adds the
// warps before its own and its own warp's cells before it. Two barriers;
// *total gets the sum of all.
template <class TeamT>
__device__ inline int32_t warp_exclusive_count(const TeamT& team, const int32_t* cells,
                                               int32_t* warp_sums, int32_t span, int32_t rank,
                                               int32_t* total) {
    const int32_t warp = rank / kTeamWarpThreads;
    const int32_t warps = span / kTeamWarpThreads;
    if (rank % kTeamWarpThreads == 0 && warp < warps) {
        int32_t sum = 0;
        for (int32_t k = rank; k < rank + kTeamWarpThreads; ++k) sum += cells[k];
        warp_sums[warp] = sum;
    }
    team.sync();
    int32_t before = 0;
    int32_t all = 0;
    for (int32_t w = 0; w < warps; ++w) {
        if (w == warp) before = all;
        all += warp_sums[w];
    }
    if (rank < span)
        for (int32_t k = warp * kTeamWarpThreads; k < rank; ++k) before += cells[k];
    *total = all;
    return before;
}

// The dense grower's tie rule: whether candidate (a, at) beats (b, bt): the
// better score (the lower one when minimising), ties to the lower
// position; position -1 is no candidate.
__device__ inline bool beats(float a, int32_t at, float b, int32_t bt, bool minimise) {
    if (at < 0) return false;
    if (bt < 0) return true;
    if (a == b) return at < bt;
    return minimise ? a < b : a > b;
}

// Up to this many slots every thread reads all of them after one barrier
// instead of reducing them in groups first.
constexpr int32_t kBestFlatSlots = 64;
// Slots a thread reduces into the group's first before the read.
constexpr int32_t kBestGroup = 16;

// The team's best of the slots [0, span) (written before the call, the
// caller's barrier after), under better(k, j): slot k beats slot j, a
// strict order, so the best does not depend on the tree that finds it.
// Beyond kBestFlatSlots the groups of kBestGroup reduce into their first
// slot through take(into, from), then every thread reads the groups'
// bests. Answers the best slot's index, the same for every thread (left
// for the caller to read before the team's next write of the slots).
template <class TeamT, class Better, class Take>
__device__ inline int32_t team_best_slot(const TeamT& team, int32_t rank, int32_t span,
                                         const Better& better, const Take& take) {
    team.sync();
    const int32_t group = span <= kBestFlatSlots ? span : kBestGroup;
    if (group < span) {
        if (rank * group < span) {
            const int32_t first = rank * group;
            const int32_t end = first + group < span ? first + group : span;
            for (int32_t k = first + 1; k < end; ++k)
                if (better(k, first)) take(first, k);
        }
        team.sync();
    }
    int32_t best = 0;
    for (int32_t k = group; k < span; k += group)
        if (better(k, best)) best = k;
    if (group == span)
        for (int32_t k = 1; k < span; ++k)
            if (better(k, best)) best = k;
    return best;
}

// Exclusive sum of one value per thread over the block, for sums that may
// pass the int32 range (cells: blockDim.x shared slots). Integers, so any
// thread order gives the same answer; *total gets the block's sum.
template <class T>
__device__ inline T block_exclusive_sum(T mine, T* cells, T* total) {
    const int32_t r = static_cast<int32_t>(threadIdx.x);
    const int32_t threads = static_cast<int32_t>(blockDim.x);
    cells[r] = mine;
    __syncthreads();
    for (int32_t offset = 1; offset < threads; offset <<= 1) {
        const T add = r >= offset ? cells[r - offset] : T(0);
        __syncthreads();
        cells[r] += add;
        __syncthreads();
    }
    const T inclusive = cells[r];
    *total = cells[threads - 1];
    __syncthreads();
    return inclusive - mine;
}

}  // namespace cuda
}  // namespace rf
