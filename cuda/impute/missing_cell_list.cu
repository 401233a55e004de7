// The missing cells of a matrix, listed in cell order on the device.
// CPU counterpart: the host fill stage's scan in impute_fill_cpu.cpp.
#include <algorithm>

#include "cuda/common/block_count_scan.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/impute/impute_cell_rules.hpp"
#include "cuda/impute/missing_cell_list.cuh"

namespace rf {
namespace cuda {

namespace {

__device__ inline int32_t missing_at(const float* data, int32_t cells, int64_t k) {
    return k < cells && impute_cell_missing(data[k]) ? 1 : 0;
}

__device__ inline int64_t grid_cell() {
    return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// Missing cells per block. Only the total is needed here, so an integer
// count (exact in any order) stands in for the scan.
__global__ void count_missing_per_block_kernel(const float* data, int32_t cells,
                                               int32_t* block_counts) {
    __shared__ int32_t total;
    if (threadIdx.x == 0) total = 0;
    __syncthreads();
    if (missing_at(data, cells, grid_cell())) atomicAdd(&total, 1);
    __syncthreads();
    if (threadIdx.x == 0) block_counts[blockIdx.x] = total;
}

// In place: each block count becomes the sum of those before it; the grand
// total lands in block_counts[blocks]. One block walks the counts a block's
// width at a time, carrying the sum so far.
__global__ void scan_block_counts_kernel(int32_t* block_counts, int32_t blocks) {
    __shared__ int32_t scan[kThreadsPerBlock];
    __shared__ int32_t carried;
    if (threadIdx.x == 0) carried = 0;
    __syncthreads();
    for (int32_t first = 0; first < blocks; first += blockDim.x) {
        const int32_t b = first + static_cast<int32_t>(threadIdx.x);
        const int32_t mine = b < blocks ? block_counts[b] : 0;
        const int32_t before = block_exclusive_count(mine, scan);
        const int32_t base = carried;
        if (b < blocks) block_counts[b] = base + before;
        __syncthreads();
        if (threadIdx.x == blockDim.x - 1) carried = base + before + mine;
        __syncthreads();
    }
    if (threadIdx.x == 0) block_counts[blocks] = carried;
}

// block_offsets: the scanned counts, the total after the last block.
__global__ void write_missing_cells_kernel(const float* data, int32_t cells,
                                           const int32_t* block_offsets, int32_t* list) {
    __shared__ int32_t scan[kThreadsPerBlock];
    // The same answer for every thread of the block: no barrier is skipped.
    if (block_offsets[blockIdx.x + 1] == block_offsets[blockIdx.x]) return;
    const int64_t k = grid_cell();
    const int32_t mine = missing_at(data, cells, k);
    const int32_t before = block_exclusive_count(mine, scan);
    if (mine) list[block_offsets[blockIdx.x] + before] = static_cast<int32_t>(k);
}

}  // namespace

cudaError_t list_missing_cells(const float* data, int32_t cells, DeviceBuffer<int32_t>& list,
                               int32_t& count, cudaStream_t stream) {
    count = 0;
    const int32_t blocks = cells > 0 ? static_cast<int32_t>(blocks_for(cells)) : 0;
    DeviceBuffer<int32_t> block_counts;
    KAV_CUDA_TRY(block_counts.allocate(static_cast<size_t>(blocks) + 1));
    if (blocks > 0)
        launch(count_missing_per_block_kernel, blocks, kThreadsPerBlock, 0, stream, data, cells,
               block_counts.get());
    launch(scan_block_counts_kernel, 1, kThreadsPerBlock, 0, stream, block_counts.get(), blocks);
    KAV_CUDA_TRY(cudaGetLastError());
    KAV_CUDA_TRY(cudaMemcpyAsync(&count, block_counts.get() + blocks, sizeof(int32_t),
                                 cudaMemcpyDeviceToHost, stream));
    KAV_CUDA_TRY(cudaStreamSynchronize(stream));
    KAV_CUDA_TRY(list.allocate(std::max<size_t>(1, static_cast<size_t>(count))));
    if (count > 0)
        launch(write_missing_cells_kernel, blocks, kThreadsPerBlock, 0, stream, data, cells,
               static_cast<const int32_t*>(block_counts.get()), list.get());
    KAV_CUDA_TRY(cudaGetLastError());
    return cudaStreamSynchronize(stream);
}

}  // namespace cuda
}  // namespace rf
