// The sum of two halves with one rounding, as a half atomic add gives it, for
// kernels whose cells have a single writer and so need no atomic.
#pragma once

#include <cuda_fp16.h>

namespace rf {
namespace cuda {

// Exact in double (two halves span fewer than 53 bits), then rounded once.
__device__ inline __half add_halves(__half a, __half b) {
    return __double2half(static_cast<double>(__half2float(a)) +
                         static_cast<double>(__half2float(b)));
}

}  // namespace cuda
}  // namespace rf
