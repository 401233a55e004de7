// A device array owned by the test that allocates it.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <vector>

// Allocates device memory on construction, copies whole arrays between host and device, and frees
// the memory on destruction. Copying is deleted so that two objects never free one pointer. After
// a failed allocation get() is null while size() still returns the requested count.
template <typename T>
class DeviceArray {
public:
    // cudaMalloc does not clear memory, so the elements start out undefined.
    explicit DeviceArray(size_t count) : count_(count) {
        if (cudaMalloc(reinterpret_cast<void**>(&data_), count * sizeof(T)) != cudaSuccess)
            data_ = nullptr;
    }
    explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) {
        if (data_ != nullptr)
            cudaMemcpy(data_, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
    }
    ~DeviceArray() { cudaFree(data_); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    T* get() const { return data_; }
    size_t size() const { return count_; }
    std::vector<T> to_host() const {
        std::vector<T> host(count_);
        cudaMemcpy(host.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost);
        return host;
    }

private:
    T* data_ = nullptr;
    size_t count_ = 0;
};
