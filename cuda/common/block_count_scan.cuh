// Exclusive scan of one count per thread over a block, for kernels that list
// items in order (each thread writes its items at the offset of the counts
// before it). Counts are integers, so the answer does not depend on the
// order in which threads run.
#pragma once

#include <cstdint>

#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {

// cells: blockDim.x shared slots. Every thread of the block must call it;
// answers the sum of the counts of the threads before this one.
__device__ inline int32_t block_exclusive_count(int32_t mine, int32_t* cells) {
    const int32_t r = static_cast<int32_t>(threadIdx.x);
    const int32_t threads = static_cast<int32_t>(blockDim.x);
    cells[r] = mine;
    __syncthreads();
    for (int32_t offset = 1; offset < threads; offset <<= 1) {
        const int32_t add = r >= offset ? cells[r - offset] : 0;
        __syncthreads();
        cells[r] += add;
        __syncthreads();
    }
    const int32_t before = cells[r] - mine;
    __syncthreads();
    return before;
}

}  // namespace cuda
}  // namespace rf
