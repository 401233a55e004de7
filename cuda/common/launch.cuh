// The one way GPU units launch kernels and declare dynamic shared memory.
//
// Under nvcc a launch is the ordinary triple-chevron launch; in the stand-in
// build (the same .cu sources compiled as C++ for the host, see standin/) it
// runs the grid on the CPU. Units never write <<<>>> themselves, so every
// kernel of the library runs in both builds unchanged.
//
// Dynamic shared memory: KAV_DYNAMIC_SHARED(type, name) inside a kernel.
// Give each unit its own name: two kernels declaring one extern shared name
// with two types do not compile together.
#pragma once

#include <cstddef>
#include <utility>

#if defined(__CUDACC__)
#include <cuda_runtime.h>

namespace rf {
namespace cuda {

template <typename... Params, typename... Args>
inline void launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_bytes,
                   cudaStream_t stream, Args&&... args) {
    kernel<<<grid, block, shared_bytes, stream>>>(std::forward<Args>(args)...);
}

}  // namespace cuda
}  // namespace rf

#define KAV_DYNAMIC_SHARED(type, name) extern __shared__ type name[]

#else
#include "standin/launch.hpp"
#endif
