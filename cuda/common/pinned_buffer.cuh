// Page-locked host memory, the one owner of every cudaMallocHost block: copies
// into it run asynchronously on a stream, while a pageable destination makes
// the driver stage every copy through its own small buffer, one synchronous
// piece after another.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

template <typename T>
class PinnedBuffer {
public:
    PinnedBuffer() = default;
    ~PinnedBuffer() { reset(); }

    PinnedBuffer(const PinnedBuffer&) = delete;
    PinnedBuffer& operator=(const PinnedBuffer&) = delete;

    // Frees what the buffer holds and page-locks count elements (nothing for
    // 0). On failure the buffer is empty and the runtime's error state is
    // cleared: callers may fall back to pageable copies.
    cudaError_t allocate(size_t count) {
        reset();
        if (count == 0) return cudaSuccess;
        if (count > SIZE_MAX / sizeof(T)) return cudaErrorMemoryAllocation;
        void* p = nullptr;
        const cudaError_t err = cudaMallocHost(&p, count * sizeof(T));
        if (err != cudaSuccess) {
            clear_cuda_error();
            return err;
        }
        ptr_ = static_cast<T*>(p);
        count_ = count;
        return cudaSuccess;
    }

    void reset() noexcept {
        if (ptr_ != nullptr) {
            cudaFreeHost(ptr_);
            ptr_ = nullptr;
        }
        count_ = 0;
    }

    T* get() const { return ptr_; }
    size_t size() const { return count_; }
    bool empty() const { return ptr_ == nullptr; }

private:
    T* ptr_ = nullptr;
    size_t count_ = 0;
};

}  // namespace cuda
}  // namespace rf
