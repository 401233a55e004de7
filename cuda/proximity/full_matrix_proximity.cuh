// One tree's proximity accumulated into a full n x n device matrix stored at
// one of the four quantisation widths: double, half, signed byte, or one
// 4-bit code per byte. Element (j, i) at j*n + i receives, for every sample i
// of a leaf and every in-bag member j of that leaf, nin[j] / (the leaf's
// in-bag total). A caller that wants out-of-bag columns only gives in-bag
// samples the leaf -1 in nodexb.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "config.hpp"

namespace rf {
namespace cuda {

// INT8 elements hold sums of q = trunc(w / scale + zero point); NF4 elements
// sums of min(7, round(7 w)).
constexpr double kProximityInt8Steps = 127.0;
constexpr float kProximityInt8Scale = static_cast<float>(1.0 / kProximityInt8Steps);
constexpr float kProximityInt8ZeroPoint = 0.0f;
constexpr double kProximityNf4Steps = 7.0;

// Leaf tables: nodexb[i] = leaf of sample i (-1: none), the members of leaf L
// are leaf_members[ndbegin[L] .. ndbegin[L+1]).
__global__ void cuda_proximity_kernel(const int32_t* nodexb, const int32_t* nin, int32_t n,
                                      const int32_t* ndbegin, const int32_t* leaf_members,
                                      double* matrix);
__global__ void cuda_proximity_fp16_kernel(const int32_t* nodexb, const int32_t* nin, int32_t n,
                                           const int32_t* ndbegin, const int32_t* leaf_members,
                                           __half* matrix);
__global__ void cuda_proximity_int8_kernel(const int32_t* nodexb, const int32_t* nin, int32_t n,
                                           const int32_t* ndbegin, const int32_t* leaf_members,
                                           int8_t* matrix, float scale, float zero_point);
__global__ void cuda_proximity_nf4_kernel(const int32_t* nodexb, const int32_t* nin, int32_t n,
                                          const int32_t* ndbegin, const int32_t* leaf_members,
                                          uint8_t* matrix);

// Launches the level's kernel on the default stream without waiting; any
// other level launches nothing. Launch errors stay for cudaGetLastError.
void launch_quantized_proximity(QuantizationLevel level, const int32_t* nodexb,
                                const int32_t* nin, int32_t n, const int32_t* ndbegin,
                                const int32_t* leaf_members, void* matrix, int32_t blocks,
                                int32_t threads_per_block);

// Bytes of a matrix of `count` elements at `level`: 8 per element for FP32
// (and any unknown level), 2 for FP16, 1 for INT8 and NF4. The byte levels
// are rounded up to whole 32-bit words, which their atomic additions update.
int64_t proximity_matrix_bytes(QuantizationLevel level, int64_t count);

// The value one stored element stands for (INT8: (q - zero point) / 127,
// NF4: code / 7).
double decode_proximity_element(QuantizationLevel level, const void* matrix, int64_t index);

}  // namespace cuda
}  // namespace rf
