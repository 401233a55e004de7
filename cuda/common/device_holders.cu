// Throwing holders of device memory (see the header).
#include "cuda/common/device_holders.cuh"

#include <stdexcept>
#include <string>

#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {

namespace {

size_t element_count(int32_t a, int32_t b = 1) {
    if (a < 0 || b < 0) throw_on_cuda_error(cudaErrorInvalidValue);
    return static_cast<size_t>(a) * static_cast<size_t>(b);
}

}  // namespace

__global__ void init_curand_kernel(curandStateXORWOW* states, int32_t n, int32_t seed) {
    const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) {
        curand_init(static_cast<unsigned long long>(static_cast<long long>(seed)),
                    static_cast<unsigned long long>(i), 0ull, &states[i]);
    }
}

void allocate_zeroed_doubles(DeviceBuffer<double>& out, size_t count) {
    throw_on_cuda_error(out.allocate_zeroed(count));
}

void allocate_floats(DeviceBuffer<float>& out, size_t count) {
    throw_on_cuda_error(out.allocate(count));
}

void allocate_ints(DeviceBuffer<int32_t>& out, size_t count) {
    throw_on_cuda_error(out.allocate(count));
}

void allocate_zeroed_ints(DeviceBuffer<int32_t>& out, size_t count) {
    throw_on_cuda_error(out.allocate_zeroed(count));
}

CurandStates::CurandStates(uint32_t count, int32_t seed) : count_(count) {
    throw_on_cuda_error(states_.allocate(count));
    if (count == 0) return;
    launch_n(init_curand_kernel, count, cudaStream_t{}, states_.get(),
             static_cast<int32_t>(count), seed);
    throw_on_cuda_error(cudaGetLastError());
    throw_on_cuda_error(cudaStreamSynchronize(0));
}

CurandStates::CurandStates(CurandStates&& other) noexcept
    : states_(std::move(other.states_)), count_(other.count_) {
    other.count_ = 0;
}

CurandStates& CurandStates::operator=(CurandStates&& other) noexcept {
    if (this != &other) {
        states_ = std::move(other.states_);
        count_ = other.count_;
        other.count_ = 0;
    }
    return *this;
}

void CurandStates::release() noexcept {
    states_.reset();
    count_ = 0;
}

DeviceSquarePair::DeviceSquarePair(int32_t size) : n(size) {
    const size_t cells = element_count(size, size);
    allocate_zeroed_doubles(first, cells);
    allocate_zeroed_doubles(second, cells);
}

void DeviceSquarePair::download(double* first_host, double* second_host) const {
    const size_t cells = element_count(n, n);
    throw_on_cuda_error(first.download(first_host, cells));
    throw_on_cuda_error(second.download(second_host, cells));
}

DeviceTreeArrays::DeviceTreeArrays(int32_t nodes, int32_t width) : n(nodes), m(width) {
    const size_t count = element_count(nodes);
    allocate_ints(first, count);
    allocate_ints(second, count);
    allocate_ints(third, count);
    allocate_ints(child_pairs, 2 * count);
    allocate_floats(values, count);
    allocate_ints(table, element_count(nodes, width));
}

void DeviceTreeArrays::upload(const int32_t* first_host, const int32_t* second_host,
                              const int32_t* third_host, const int32_t* child_pairs_host,
                              const float* values_host, const int32_t* table_host, int32_t d) {
    const size_t count = element_count(d);
    throw_on_cuda_error(first.upload(first_host, count));
    throw_on_cuda_error(second.upload(second_host, count));
    throw_on_cuda_error(third.upload(third_host, count));
    throw_on_cuda_error(child_pairs.upload(child_pairs_host, 2 * count));
    throw_on_cuda_error(values.upload(values_host, count));
    throw_on_cuda_error(table.upload(table_host, element_count(d, m)));
}

DeviceCountArrays::DeviceCountArrays(int32_t rows, int32_t cols) : a(rows), b(cols) {
    allocate_zeroed_ints(first, element_count(rows));
    allocate_zeroed_ints(second, element_count(rows, cols));
    allocate_zeroed_ints(third, element_count(cols));
    allocate_zeroed_ints(fourth, element_count(cols));
}

void DeviceCountArrays::zero() {
    throw_on_cuda_error(first.zero());
    throw_on_cuda_error(second.zero());
    throw_on_cuda_error(third.zero());
    throw_on_cuda_error(fourth.zero());
}

void DeviceCountArrays::download(int32_t* first_host, int32_t* second_host, int32_t* third_host,
                                 int32_t* fourth_host) const {
    throw_on_cuda_error(first.download(first_host, first.size()));
    throw_on_cuda_error(second.download(second_host, second.size()));
    throw_on_cuda_error(third.download(third_host, third.size()));
    throw_on_cuda_error(fourth.download(fourth_host, fourth.size()));
}

}  // namespace cuda
}  // namespace rf
