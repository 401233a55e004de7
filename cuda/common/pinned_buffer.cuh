// Page-locked host memory, the one owner of every cudaMallocHost block: copies
// into it run asynchronously on a stream, while a pageable destination makes
// the driver stage every copy through its own small buffer, one synchronous
// piece after another.
#pragma once

#include "cuda/common/device_buffer.cuh"

namespace rf {
namespace cuda {

// On failure the buffer is empty and the runtime's error state is cleared:
// callers may fall back to pageable copies.
template <typename T>
using PinnedBuffer = OwnedBuffer<T, PinnedHostMemory>;

}  // namespace cuda
}  // namespace rf
