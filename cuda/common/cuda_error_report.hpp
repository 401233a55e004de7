// How the printing GPU helpers report a CUDA failure and carry on.
#pragma once

#include <cuda_runtime.h>

#include <cstdio>

namespace rf {
namespace cuda {

// Prints "CUDA error in UNIT:LINE: TEXT" to standard error when err is a
// failure; returns whether err is success.
inline bool cuda_ok(cudaError_t err, const char* unit, int line) {
    if (err == cudaSuccess) return true;
    std::fprintf(stderr, "CUDA error in %s:%d: %s\n", unit, line, cudaGetErrorString(err));
    return false;
}

}  // namespace cuda
}  // namespace rf
