// The missing cells of a row-major matrix on the device, listed in ascending
// cell order by one thread per cell: each block counts its cells, the block
// counts are scanned, and each block writes its cells at its offset.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/common/device_buffer.cuh"

namespace rf {
namespace cuda {

// Lists the NaN cells of data (cells < 2^31) into list, ascending, and sets
// count. list is (re)allocated to hold at least one entry.
cudaError_t list_missing_cells(const float* data, int32_t cells, DeviceBuffer<int32_t>& list,
                               int32_t& count, cudaStream_t stream);

}  // namespace cuda
}  // namespace rf
