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
#include <cstdint>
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

namespace rf {
namespace cuda {

// The launch shape of per-sample and per-element kernels: blocks of
// kThreadsPerBlock threads, enough blocks to give every element a thread.
constexpr int kThreadsPerBlock = 256;

// ceil(count / threads) blocks, at least one so that the launch is valid
// (kernels guard their index against the count).
inline unsigned blocks_for(int64_t count, int threads = kThreadsPerBlock) {
    return count <= 0 ? 1u : static_cast<unsigned>((count + threads - 1) / threads);
}

// launch, answering with the launch's own error (read, and so cleared): a
// refused launch leaves its outputs unset, so a step checks it before a
// later launch or the host reads them.
template <typename... Params, typename... Args>
[[nodiscard]] inline cudaError_t launched(void (*kernel)(Params...), dim3 grid, dim3 block,
                                          size_t shared_bytes, cudaStream_t stream,
                                          Args&&... args) {
    launch(kernel, grid, block, shared_bytes, stream, std::forward<Args>(args)...);
    return cudaGetLastError();
}

// Launches a one-thread-per-element kernel over count elements on stream;
// an empty range launches nothing (a zero-block grid is a launch error).
template <typename... Params, typename... Args>
inline void launch_n(void (*kernel)(Params...), int64_t count, cudaStream_t stream,
                     Args&&... args) {
    if (count <= 0) return;
    launch(kernel, dim3(blocks_for(count)), dim3(kThreadsPerBlock), 0, stream, std::forward<Args>(args)...);
}

}  // namespace cuda
}  // namespace rf
