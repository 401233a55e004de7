// Thrust's temporary memory through the project's device buffers: a sort's
// scratch counts against the device's free memory like every other
// allocation of a fit, and a failed allocation is a CUDA error the caller
// reports as its step's failure, not a bare std::bad_alloc. Pass it as
// thrust::device(scratch): on a GPU the CUDA system, on the stand-in the CPP
// system, both take their temporary memory from it.
#pragma once

#include <cuda_runtime.h>
#include <thrust/system_error.h>

#include <cstddef>
#include <map>

#include "cuda/common/device_buffer.cuh"

namespace rf {
namespace cuda {

// Thrown by ThrustScratch::allocate through the Thrust call; library calls
// catch it and report `error` as their step's failure (thrust_step_error).
struct ThrustScratchFailure {
    cudaError_t error;
};

class ThrustScratch {
public:
    using value_type = char;

    ThrustScratch() = default;
    ThrustScratch(const ThrustScratch&) = delete;
    ThrustScratch& operator=(const ThrustScratch&) = delete;

    char* allocate(std::ptrdiff_t bytes) {
        DeviceBuffer<char> block;
        const cudaError_t err = block.allocate(static_cast<size_t>(bytes > 0 ? bytes : 1));
        if (err != cudaSuccess) throw ThrustScratchFailure{err};
        char* p = block.get();
        held_.emplace(p, std::move(block));
        return p;
    }
    void deallocate(char* p, size_t) noexcept { held_.erase(p); }

private:
    std::map<char*, DeviceBuffer<char>> held_;  // freed with the scratch at the latest
};

// Runs a Thrust call that takes its scratch from `scratch`; a failed scratch
// allocation, or a failure of the algorithm on the device (its launch, or a
// fault it met), comes back as its CUDA error, cudaSuccess otherwise.
template <typename Call>
cudaError_t with_thrust_scratch(Call&& call) {
    try {
        call();
    } catch (const ThrustScratchFailure& failure) {
        return failure.error;
    } catch (const thrust::system_error& failure) {
        const int code = failure.code().value();
        return code != 0 ? static_cast<cudaError_t>(code) : cudaErrorUnknown;
    }
    return cudaSuccess;
}

}  // namespace cuda
}  // namespace rf
