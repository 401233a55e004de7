// Resource-owning holders of device memory: generator states and three
// typed buffer groups. Failures throw std::runtime_error("CUDA error: ...");
// a constructor that fails part-way has already freed what it allocated.
#pragma once

#include <cuda_runtime.h>
#include <curand_kernel.h>

#include <cstddef>
#include <cstdint>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

// Thread i < n: curand_init(seed, i, 0) into states[i]; all states share the
// seed and differ by subsequence.
__global__ void init_curand_kernel(curandStateXORWOW* states, int32_t n, int32_t seed);

// Typed allocators into an owning buffer (zeroed ones by memset).
void allocate_zeroed_doubles(DeviceBuffer<double>& out, size_t count);
void allocate_floats(DeviceBuffer<float>& out, size_t count);
void allocate_ints(DeviceBuffer<int32_t>& out, size_t count);
void allocate_zeroed_ints(DeviceBuffer<int32_t>& out, size_t count);

class CurandStates {
public:
    CurandStates() = default;
    // count states initialised with seed; throws on failure.
    CurandStates(uint32_t count, int32_t seed);

    CurandStates(CurandStates&& other) noexcept;
    CurandStates& operator=(CurandStates&& other) noexcept;
    CurandStates(const CurandStates&) = delete;
    CurandStates& operator=(const CurandStates&) = delete;

    // Printing form (rf_memory.cu): 1 on success, 0 after reporting the
    // failed step on standard error.
    int initialize(uint32_t count, int32_t seed);
    // Frees the states; the holder is empty afterwards. Never throws.
    void release() noexcept;

    curandStateXORWOW* states() const { return states_.get(); }
    uint32_t count() const { return count_; }

private:
    DeviceBuffer<curandStateXORWOW> states_;
    uint32_t count_ = 0;
};

// Two n x n double matrices, zeroed.
struct DeviceSquarePair {
    explicit DeviceSquarePair(int32_t n);
    void download(double* first_host, double* second_host) const;

    int32_t n = 0;
    DeviceBuffer<double> first;
    DeviceBuffer<double> second;
};

// One tree's node arrays: three int arrays of n, the child pairs (2n), the
// split values (n floats) and an n x m int table.
struct DeviceTreeArrays {
    DeviceTreeArrays(int32_t n, int32_t m);
    // Copies d nodes of each array (d x m of the table) in field order.
    void upload(const int32_t* first_host, const int32_t* second_host,
                const int32_t* third_host, const int32_t* child_pairs_host,
                const float* values_host, const int32_t* table_host, int32_t d);

    int32_t n = 0;
    int32_t m = 0;
    DeviceBuffer<int32_t> first;
    DeviceBuffer<int32_t> second;
    DeviceBuffer<int32_t> third;
    DeviceBuffer<int32_t> child_pairs;
    DeviceBuffer<float> values;
    DeviceBuffer<int32_t> table;
};

// Four zeroed int arrays of a, a x b, b and b elements.
struct DeviceCountArrays {
    DeviceCountArrays(int32_t a, int32_t b);
    void zero();
    void download(int32_t* first_host, int32_t* second_host, int32_t* third_host,
                  int32_t* fourth_host) const;

    int32_t a = 0;
    int32_t b = 0;
    DeviceBuffer<int32_t> first;
    DeviceBuffer<int32_t> second;
    DeviceBuffer<int32_t> third;
    DeviceBuffer<int32_t> fourth;
};

}  // namespace cuda
}  // namespace rf
