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

// Sum of one value per thread, every thread gets it.
__device__ inline float block_sum(float v, BlockScratch& s) {
    const int32_t r = thread_rank();
    s.value[r] = v;
    __syncthreads();
    for (int32_t half = kTreeBlockThreads / 2; half > 0; half >>= 1) {
        if (r < half) s.value[r] += s.value[r + half];
        __syncthreads();
    }
    const float total = s.value[0];
    __syncthreads();
    return total;
}

// Sum of the values of the threads before this one over the block's
// scratch cells; *total gets the block's. Fixed order: the same sums on
// every run.
template <class T>
__device__ inline T block_exclusive_scan_over(T v, T* cells, T* total) {
    const int32_t r = thread_rank();
    cells[r] = v;
    __syncthreads();
    for (int32_t offset = 1; offset < kTreeBlockThreads; offset <<= 1) {
        const T add = r >= offset ? cells[r - offset] : T(0);
        __syncthreads();
        cells[r] += add;
        __syncthreads();
    }
    const T before = r > 0 ? cells[r - 1] : T(0);
    *total = cells[kTreeBlockThreads - 1];
    __syncthreads();
    return before;
}

__device__ inline float block_exclusive_scan(float v, BlockScratch& s, float* total) {
    return block_exclusive_scan_over(v, s.value, total);
}

__device__ inline int32_t block_exclusive_scan(int32_t v, BlockScratch& s, int32_t* total) {
    return block_exclusive_scan_over(v, s.index, total);
}

// Whether candidate (a, at) beats (b, bt): the better score (the lower one
// when minimising), ties to the lower position; position -1 is no candidate.
__device__ inline bool beats(float a, int32_t at, float b, int32_t bt, bool minimise) {
    if (at < 0) return false;
    if (bt < 0) return true;
    if (a == b) return at < bt;
    return minimise ? a < b : a > b;
}

// The block's best (score, position); every thread gets it.
__device__ inline void block_best(float* score, int32_t* position, bool minimise,
                                  BlockScratch& s) {
    const int32_t r = thread_rank();
    s.value[r] = *score;
    s.index[r] = *position;
    __syncthreads();
    for (int32_t half = kTreeBlockThreads / 2; half > 0; half >>= 1) {
        if (r < half && beats(s.value[r + half], s.index[r + half], s.value[r], s.index[r], minimise)) {
            s.value[r] = s.value[r + half];
            s.index[r] = s.index[r + half];
        }
        __syncthreads();
    }
    *score = s.value[0];
    *position = s.index[0];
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

// Inclusive prefix over bins 0 .. nb-1 (nb <= block size) of the width
// cells of every bin (cell bin*width + c), in place, in a fixed tree.
__device__ inline void block_prefix_bins(unsigned long long* h, int32_t nb, int32_t width) {
    constexpr int32_t kMaxWidth = 32;
    const int32_t b = thread_rank();
    for (int32_t offset = 1; offset < nb; offset <<= 1) {
        unsigned long long add[kMaxWidth];
        const bool takes = b < nb && b >= offset;
        for (int32_t c = 0; c < width; ++c)
            add[c] = takes ? h[static_cast<size_t>(b - offset) * width + c] : 0ull;
        __syncthreads();
        if (takes)
            for (int32_t c = 0; c < width; ++c) h[static_cast<size_t>(b) * width + c] += add[c];
        __syncthreads();
    }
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
