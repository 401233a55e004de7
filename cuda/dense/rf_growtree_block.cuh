// Block-wide steps of the device tree grower (included by its unit only):
// reductions and scans over the block's threads, and the fixed-point sums
// its histograms are built with.
//
// Every result is the same bits whatever order the threads run in: sums
// and scans follow a fixed tree over the thread ranks, and values added
// from many threads at once are added as 64-bit integers, whose sum does
// not depend on the order of the additions.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "cuda/common/launch.cuh"
#include "cuda/dense/rf_growtree_kernel.cuh"

namespace rf {
namespace growtree {

// Shared scratch of the block-wide steps: one entry per thread of the tree
// block (kTreeBlockThreads).
struct BlockScratch {
    float value[kTreeBlockThreads];
    int32_t index[kTreeBlockThreads];
};

// The calling thread's index within the block.
__device__ inline int32_t thread_rank() { return static_cast<int32_t>(threadIdx.x); }

// Slots a block step needs for `holders` threads that hold values (the
// lowest ranks): the next power of two, at most the block. The fixed trees
// below only ever combine a slot with one of a higher rank, so on a span the
// steps give the bits they give on the whole block when the threads from
// the span on hold nothing (zero, or no candidate); a small node then pays
// barriers for its rows, not for the block.
__device__ inline int32_t active_span(int32_t holders) {
    int32_t span = 1;
    while (span < holders && span < kTreeBlockThreads) span <<= 1;
    return span;
}

// Sum of one value per thread, every thread gets it. Threads from `span` on
// must hold zero.
__device__ inline float block_sum(float v, BlockScratch& s, int32_t span = kTreeBlockThreads) {
    const int32_t r = thread_rank();
    s.value[r] = v;
    __syncthreads();
    for (int32_t half = span / 2; half > 0; half >>= 1) {
        if (r < half) s.value[r] += s.value[r + half];
        __syncthreads();
    }
    const float total = s.value[0];
    __syncthreads();
    return total;
}

// Up to this many slots every thread reads all of them after one barrier
// instead of combining them over log2(span) barriers: for a small node the
// barriers cost more than the reads.
constexpr int32_t kFlatSpan = 64;

// Sums of `width` values per thread (cells[c * span + r]), in the fixed
// tree of block_sum for each c; threads from `span` on must hold zero.
// Every thread gets the sums in totals[0 .. width); the caller puts a
// barrier between the reads and the next write of the cells.
__device__ inline void block_sums_over(float* cells, int32_t width, int32_t span,
                                       float* totals) {
    const int32_t r = thread_rank();
    __syncthreads();
    if (span <= kFlatSpan) {
        // The same tree, run by every thread on its own copy.
        for (int32_t c = 0; c < width; ++c) {
            float v[kFlatSpan];
            for (int32_t k = 0; k < span; ++k) v[k] = cells[c * span + k];
            for (int32_t half = span / 2; half > 0; half >>= 1)
                for (int32_t k = 0; k < half; ++k) v[k] += v[k + half];
            totals[c] = v[0];
        }
        return;
    }
    for (int32_t half = span / 2; half > 0; half >>= 1) {
        if (r < half)
            for (int32_t c = 0; c < width; ++c)
                cells[c * span + r] += cells[c * span + r + half];
        __syncthreads();
    }
    for (int32_t c = 0; c < width; ++c) totals[c] = cells[c * span];
}

// Sum of the values of the threads before this one over the block's
// scratch cells; *total gets the block's. Fixed order: the same sums on
// every run. Threads from `span` on must hold zero; their answers are not
// used.
template <class T>
__device__ inline T block_exclusive_scan_over(T v, T* cells, T* total,
                                              int32_t span = kTreeBlockThreads) {
    const int32_t r = thread_rank();
    cells[r] = v;
    __syncthreads();
    if constexpr (std::is_integral<T>::value) {
        // Integer sums do not depend on their order.
        if (span <= kFlatSpan) {
            T before = T(0), all = T(0);
            for (int32_t k = 0; k < span; ++k) {
                if (k == r) before = all;
                all += cells[k];
            }
            *total = all;
            __syncthreads();
            return before;
        }
    }
    for (int32_t offset = 1; offset < span; offset <<= 1) {
        const T add = r >= offset && r < span ? cells[r - offset] : T(0);
        __syncthreads();
        cells[r] += add;
        __syncthreads();
    }
    const T before = r > 0 ? cells[r - 1] : T(0);
    *total = cells[span - 1];
    __syncthreads();
    return before;
}

__device__ inline float block_exclusive_scan(float v, BlockScratch& s, float* total,
                                             int32_t span = kTreeBlockThreads) {
    return block_exclusive_scan_over(v, s.value, total, span);
}

__device__ inline int32_t block_exclusive_scan(int32_t v, BlockScratch& s, int32_t* total,
                                               int32_t span = kTreeBlockThreads) {
    return block_exclusive_scan_over(v, s.index, total, span);
}

// Whether candidate (a, at) beats (b, bt): the better score (the lower one
// when minimising), ties to the lower position; position -1 is no candidate.
__device__ inline bool beats(float a, int32_t at, float b, int32_t bt, bool minimise) {
    if (at < 0) return false;
    if (bt < 0) return true;
    if (a == b) return at < bt;
    return minimise ? a < b : a > b;
}

// The block's best (score, position); every thread gets it. The best is
// the same whatever tree finds it; threads from `span` on must hold no
// candidate.
__device__ inline void block_best(float* score, int32_t* position, bool minimise,
                                  BlockScratch& s, int32_t span = kTreeBlockThreads) {
    const int32_t r = thread_rank();
    s.value[r] = *score;
    s.index[r] = *position;
    __syncthreads();
    // The best does not depend on the tree that finds it: groups of
    // kBestGroup slots reduce into their first slot, then every thread reads
    // the groups' bests.
    constexpr int32_t kBestGroup = 16;
    const int32_t group = span <= kFlatSpan ? span : kBestGroup;
    if (group < span) {
        if (r < span / group) {
            const int32_t first = r * group;
            for (int32_t k = first + 1; k < first + group; ++k)
                if (beats(s.value[k], s.index[k], s.value[first], s.index[first], minimise)) {
                    s.value[first] = s.value[k];
                    s.index[first] = s.index[k];
                }
        }
        __syncthreads();
    }
    float found = s.value[0];
    int32_t at = s.index[0];
    for (int32_t k = group; k < span; k += group)
        if (beats(s.value[k], s.index[k], found, at, minimise)) {
            found = s.value[k];
            at = s.index[k];
        }
    if (group == span)
        for (int32_t k = 1; k < span; ++k)
            if (beats(s.value[k], s.index[k], found, at, minimise)) {
                found = s.value[k];
                at = s.index[k];
            }
    *score = found;
    *position = at;
    __syncthreads();
}

// Fixed point: a node's values are scaled by 2^scale, with the scale chosen
// from a bound on the node's summed magnitude so that any sum of them stays
// below 2^61. Whole-number weights stay exact.
__device__ inline int32_t fixed_scale(float bound) {
    int32_t exponent = 0;
    frexpf(bound, &exponent);
    return 61 - exponent;
}

__device__ inline unsigned long long to_fixed(float v, int32_t scale) {
    return static_cast<unsigned long long>(llrint(ldexp(static_cast<double>(v), scale)));
}

__device__ inline float from_fixed(unsigned long long q, int32_t scale) {
    return static_cast<float>(ldexp(static_cast<double>(static_cast<long long>(q)), -scale));
}

// Sorts order[0 .. count) by `before` (a strict total order) with a bitonic
// network in its all-ascending form: the first exchange of each merge pairs
// mirrored positions, so positions from count on act as +infinity and never
// take part. Barriers inside.
template <typename Before>
__device__ inline void block_sort(int32_t* order, int32_t count, const Before& before) {
    int32_t P = 1;
    while (P < count) P <<= 1;
    for (int32_t size = 2; size <= P; size <<= 1) {
        for (int32_t stride = size >> 1; stride > 0; stride >>= 1) {
            for (int32_t i = thread_rank(); i < P; i += kTreeBlockThreads) {
                const int32_t partner = stride == (size >> 1) ? (i ^ (size - 1)) : (i ^ stride);
                if (partner <= i || partner >= count) continue;
                const int32_t a = order[i];
                const int32_t b = order[partner];
                if (before(b, a)) {
                    order[i] = b;
                    order[partner] = a;
                }
            }
            __syncthreads();
        }
    }
}

}  // namespace growtree
}  // namespace rf
