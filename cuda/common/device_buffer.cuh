// The one owner of device memory: every allocation of the GPU units lives in
// a DeviceBuffer, so an early return or an exception frees it. Page-locked
// host memory has the same owner (PinnedBuffer, pinned_buffer.cuh).
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

// Where a buffer's memory comes from: the device, or page-locked host
// memory (pinned_buffer.cuh).
struct DeviceMemory {
    static cudaError_t allocate(void** p, size_t bytes) { return cudaMalloc(p, bytes); }
    static cudaError_t free(void* p) { return cudaFree(p); }
};
struct PinnedHostMemory {
    static cudaError_t allocate(void** p, size_t bytes) { return cudaMallocHost(p, bytes); }
    static cudaError_t free(void* p) { return cudaFreeHost(p); }
};

template <typename T, class Memory>
class OwnedBuffer {
public:
    OwnedBuffer() = default;
    ~OwnedBuffer() { reset(); }

    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;

    OwnedBuffer(OwnedBuffer&& other) noexcept : ptr_(other.ptr_), count_(other.count_) {
        other.ptr_ = nullptr;
        other.count_ = 0;
    }
    OwnedBuffer& operator=(OwnedBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            ptr_ = other.ptr_;
            count_ = other.count_;
            other.ptr_ = nullptr;
            other.count_ = 0;
        }
        return *this;
    }

    // Frees what the buffer holds and allocates count elements (nothing for
    // 0). Device memory is not zeroed. On failure the buffer is empty and the
    // runtime's error state is cleared: the caller reports the returned code.
    cudaError_t allocate(size_t count) {
        reset();
        if (count == 0) return cudaSuccess;
        if (count > SIZE_MAX / sizeof(T)) return cudaErrorMemoryAllocation;
        void* p = nullptr;
        const cudaError_t err = Memory::allocate(&p, count * sizeof(T));
        if (err != cudaSuccess) {
            clear_cuda_error();
            return err;
        }
        ptr_ = static_cast<T*>(p);
        count_ = count;
        return cudaSuccess;
    }

    // allocate, then every byte 0; on a failed memset the buffer is freed.
    cudaError_t allocate_zeroed(size_t count) {
        cudaError_t err = allocate(count);
        if (err == cudaSuccess && count_ > 0) {
            err = cudaMemset(ptr_, 0, count_ * sizeof(T));
            if (err != cudaSuccess) reset();
        }
        return err;
    }

    cudaError_t zero() {
        return count_ > 0 ? cudaMemset(ptr_, 0, count_ * sizeof(T)) : cudaSuccess;
    }

    // Synchronous copies of the first count elements.
    cudaError_t upload(const T* host, size_t count) {
        if (count > count_) return cudaErrorInvalidValue;
        if (count == 0) return cudaSuccess;
        return cudaMemcpy(ptr_, host, count * sizeof(T), cudaMemcpyHostToDevice);
    }
    cudaError_t download(T* host, size_t count) const {
        if (count > count_) return cudaErrorInvalidValue;
        if (count == 0) return cudaSuccess;
        return cudaMemcpy(host, ptr_, count * sizeof(T), cudaMemcpyDeviceToHost);
    }

    // allocate + upload in one step.
    cudaError_t assign(const T* host, size_t count) {
        const cudaError_t err = allocate(count);
        return err == cudaSuccess ? upload(host, count) : err;
    }

    void reset() noexcept {
        if (ptr_ != nullptr) {
            Memory::free(ptr_);
            ptr_ = nullptr;
        }
        count_ = 0;
    }

    // reset, answering what the free answered (after a device fault it
    // fails); the buffer is empty either way.
    cudaError_t free_checked() noexcept {
        const cudaError_t err = ptr_ != nullptr ? Memory::free(ptr_) : cudaSuccess;
        ptr_ = nullptr;
        count_ = 0;
        return err;
    }

    // Hands the allocation over to a plain record (a kernel argument that
    // owns its arrays until a matching adopt); the buffer is empty after.
    T* release() noexcept {
        T* p = ptr_;
        ptr_ = nullptr;
        count_ = 0;
        return p;
    }
    // Takes back an allocation that release() handed out, to free it.
    void adopt(T* p, size_t count) noexcept {
        reset();
        ptr_ = p;
        count_ = p != nullptr ? count : 0;
    }

    T* get() const { return ptr_; }
    size_t size() const { return count_; }
    bool empty() const { return ptr_ == nullptr; }

private:
    T* ptr_ = nullptr;
    size_t count_ = 0;
};

template <typename T>
using DeviceBuffer = OwnedBuffer<T, DeviceMemory>;

}  // namespace cuda
}  // namespace rf
