// Plain device-memory helpers that report a CUDA failure on standard error
// ("CUDA error in cuda/rf_memory:LINE: TEXT", the line naming the step) and
// answer 1 on success, 0 on failure; they never throw. Allocations land in
// owning buffers passed by the caller; a helper that fails part-way keeps
// what it already allocated there, for the matching free helper.
#pragma once

#include <cstdint>

#include "cuda/common/device_buffer.cuh"

namespace rf {
namespace cuda {

// Two zeroed n x n double matrices; refuses a negative n or a size that
// does not fit in memory addresses.
int allocate_square_pair(int32_t n, DeviceBuffer<double>& first, DeviceBuffer<double>& second);
void free_square_pair(DeviceBuffer<double>& first, DeviceBuffer<double>& second);

// Host-to-device copies of count elements into an existing device array.
int copy_to_device(const int32_t* host, int32_t* device, int32_t count);
int copy_to_device(const float* host, float* device, int32_t count);

// Device-to-host copies of count elements.
int copy_to_host(const int32_t* device, int32_t* host, int32_t count);
int copy_to_host(const float* device, float* host, int32_t count);
int copy_matrix_to_host(const double* device, double* host, int32_t rows, int32_t cols);

// One tree's arrays: n, n, n, 2n ints, n floats and an n x m int table.
// The first argument is not read.
int allocate_tree_arrays(int32_t unused, int32_t n, int32_t m, DeviceBuffer<int32_t>& first,
                         DeviceBuffer<int32_t>& second, DeviceBuffer<int32_t>& third,
                         DeviceBuffer<int32_t>& child_pairs, DeviceBuffer<float>& values,
                         DeviceBuffer<int32_t>& table);
void free_tree_arrays(DeviceBuffer<int32_t>& first, DeviceBuffer<int32_t>& second,
                      DeviceBuffer<int32_t>& third, DeviceBuffer<int32_t>& child_pairs,
                      DeviceBuffer<float>& values, DeviceBuffer<int32_t>& table);

// Whether p points into device (or managed) memory; a pointer the runtime
// does not know reads as host memory, its error cleared.
bool is_device_memory(const void* p);

}  // namespace cuda
}  // namespace rf
