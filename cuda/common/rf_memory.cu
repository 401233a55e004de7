// Reporting device-memory helpers (see the header). Each failure names its
// step by a fixed line number, which stays the same however this file is
// edited.
#include "cuda/common/rf_memory.cuh"

#include <cstdint>

#include "cuda/common/error_policy.hpp"
#include "cuda/common/device_holders.cuh"
#include "cuda/common/launch.cuh"
#include "gpu_services.hpp"

namespace rf {
namespace cuda {

namespace {

constexpr const char* kUnit = "cuda/rf_memory";

enum StepLine : int {
    kSquareFirstAlloc = 13,
    kSquareSecondAlloc = 14,
    kSquareFirstZero = 17,
    kSquareSecondZero = 18,
    kCopyIntsToDevice = 31,
    kCopyFloatsToDevice = 37,
    kCopyToHost = 43,
    kCopyMatrixToHost = 49,
    kTreeArraysFirst = 61,  // 61 .. 66, one per array in allocation order
    kStatesAlloc = 98,
    kStatesLaunch = 105,
    kStatesSync = 106,
};

// Prints the step's line; the failure is cleared so it does not surface in a
// later step.
constexpr PrintOnCudaError report{kUnit, true};

int refuse(int line) {
    report(cudaErrorInvalidValue, line);
    return 0;
}

template <typename T>
int copy_in(const T* host, T* device, int32_t count, int line) {
    if (count < 0) return refuse(line);
    if (count == 0) return 1;
    return report(cudaMemcpy(device, host, sizeof(T) * static_cast<size_t>(count),
                             cudaMemcpyHostToDevice),
                  line)
               ? 1
               : 0;
}

template <typename T>
int copy_out(const T* device, T* host, int64_t count, int line) {
    if (count < 0) return refuse(line);
    if (count == 0) return 1;
    return report(cudaMemcpy(host, device, sizeof(T) * static_cast<size_t>(count),
                             cudaMemcpyDeviceToHost),
                  line)
               ? 1
               : 0;
}

}  // namespace

int allocate_square_pair(int32_t n, DeviceBuffer<double>& first, DeviceBuffer<double>& second) {
    // n x n in 64 bits; DeviceBuffer refuses a byte count beyond size_t.
    if (n < 0) return refuse(kSquareFirstAlloc);
    const size_t cells = static_cast<size_t>(n) * static_cast<size_t>(n);
    if (!report(first.allocate(cells), kSquareFirstAlloc)) return 0;
    if (!report(second.allocate(cells), kSquareSecondAlloc)) return 0;
    if (!report(first.zero(), kSquareFirstZero)) return 0;
    if (!report(second.zero(), kSquareSecondZero)) return 0;
    return 1;
}

void free_square_pair(DeviceBuffer<double>& first, DeviceBuffer<double>& second) {
    first.reset();
    second.reset();
}

int copy_to_device(const int32_t* host, int32_t* device, int32_t count) {
    return copy_in(host, device, count, kCopyIntsToDevice);
}

int copy_to_device(const float* host, float* device, int32_t count) {
    return copy_in(host, device, count, kCopyFloatsToDevice);
}

int copy_to_host(const int32_t* device, int32_t* host, int32_t count) {
    return copy_out(device, host, count, kCopyToHost);
}

int copy_to_host(const float* device, float* host, int32_t count) {
    return copy_out(device, host, count, kCopyToHost);
}

int copy_matrix_to_host(const double* device, double* host, int32_t rows, int32_t cols) {
    if (rows < 0 || cols < 0) return refuse(kCopyMatrixToHost);
    return copy_out(device, host, static_cast<int64_t>(rows) * cols, kCopyMatrixToHost);
}

int allocate_tree_arrays(int32_t /*unused*/, int32_t n, int32_t m, DeviceBuffer<int32_t>& first,
                         DeviceBuffer<int32_t>& second, DeviceBuffer<int32_t>& third,
                         DeviceBuffer<int32_t>& child_pairs, DeviceBuffer<float>& values,
                         DeviceBuffer<int32_t>& table) {
    if (n < 0 || m < 0) return refuse(kTreeArraysFirst);
    const size_t count = static_cast<size_t>(n);
    if (!report(first.allocate(count), kTreeArraysFirst)) return 0;
    if (!report(second.allocate(count), kTreeArraysFirst + 1)) return 0;
    if (!report(third.allocate(count), kTreeArraysFirst + 2)) return 0;
    if (!report(child_pairs.allocate(2 * count), kTreeArraysFirst + 3)) return 0;
    if (!report(values.allocate(count), kTreeArraysFirst + 4)) return 0;
    if (!report(table.allocate(count * static_cast<size_t>(m)), kTreeArraysFirst + 5)) return 0;
    return 1;
}

void free_tree_arrays(DeviceBuffer<int32_t>& first, DeviceBuffer<int32_t>& second,
                      DeviceBuffer<int32_t>& third, DeviceBuffer<int32_t>& child_pairs,
                      DeviceBuffer<float>& values, DeviceBuffer<int32_t>& table) {
    first.reset();
    second.reset();
    third.reset();
    child_pairs.reset();
    values.reset();
    table.reset();
}

int CurandStates::initialize(uint32_t count, int32_t seed) {
    count_ = count;
    if (!report(states_.allocate(count), kStatesAlloc)) return 0;
    if (count == 0) return 1;  // nothing to launch (a zero grid is a launch error)
    const int32_t threads = GpuDeviceInfo::instance().block_size(
        count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count));
    const unsigned blocks = blocks_for(count, threads);
    launch(init_curand_kernel, blocks, threads, 0, 0, states_.get(), static_cast<int32_t>(count),
           seed);
    if (!report(cudaGetLastError(), kStatesLaunch)) return 0;
    if (!report(cudaStreamSynchronize(0), kStatesSync)) return 0;
    return 1;
}

bool is_device_memory(const void* p) {
    cudaPointerAttributes attributes{};
    if (cudaPointerGetAttributes(&attributes, p) != cudaSuccess) {
        clear_cuda_error();
        return false;
    }
    return attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged;
}

}  // namespace cuda
}  // namespace rf
