// Reduced-precision codes of the low-rank factors and of the coded proximity
// triangles: FP16, INT8 with a scale and zero point, and NF4, a 4-bit
// sign-magnitude code of step 1/7 (factors carry a per-column absolute-maximum
// scale with it; triangles hold proximities in [0, 1] and need none).
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {

enum QuantLevel : int32_t { kFp32 = 0, kFp16 = 1, kInt8 = 2, kNf4 = 3 };

// INT8: the nearest code of x / scale + zero in [-128, 127] (NaN codes 127).
__host__ __device__ inline int8_t int8_code(float x, float scale, float zero) {
    float v = x / scale + zero;
    v = fminf(v, 127.0f);
    v = fmaxf(v, -128.0f);
    return static_cast<int8_t>(rintf(v));
}

__host__ __device__ inline float int8_value(int8_t q, float scale, float zero) {
    return (static_cast<float>(q) - zero) * scale;
}

// NF4 of f (in units of the scale): 0..7 code f/7 >= 0, 8..15 code -(c-8)/7;
// magnitudes above 1 saturate, NaN codes 8.
__host__ __device__ inline uint8_t nf4_code(float f) {
    if (f >= 0.0f) return static_cast<uint8_t>(fminf(7.0f, roundf(7.0f * f)));
    return static_cast<uint8_t>(fminf(15.0f, fmaxf(8.0f, roundf(8.0f - 7.0f * f))));
}

__host__ __device__ inline float nf4_value(uint8_t c) {
    return c < 8 ? static_cast<float>(c) / 7.0f : -static_cast<float>(c - 8) / 7.0f;
}

// Element i of an NF4 buffer: low nibble for even i, high nibble for odd i.
__host__ __device__ inline uint8_t nf4_nibble(const uint8_t* codes, int64_t i) {
    const uint8_t byte = codes[i >> 1];
    return (i & 1) ? static_cast<uint8_t>(byte >> 4) : static_cast<uint8_t>(byte & 0x0F);
}

// Host FP16 encoder, round to nearest even: NaN gives 0x7FFF, magnitudes of
// 65520 and above infinities, magnitudes of 2^-25 and below signed zeros.
uint16_t float_to_half_bits(float x);

// INT8 scale and zero point of `count` device doubles into one device float
// each: scale = (max - min) / 255 (1/127 when below 1e-10), zero = -128 -
// min / scale. Stream 0, no synchronisation. count 0 gives 1/127 and 127.
void compute_int8_scale(const double* values, uint64_t count, float* scale_out, float* zero_out);
// The same rule on host floats (count >= 1); no fallback for a zero range.
void compute_int8_scale_host(const float* values, uint64_t count, float* scale_out,
                             float* zero_out);

// One n x rank column-major factor in a reduced format. params: INT8 the
// scale and zero point, NF4 one absolute-maximum scale per column.
struct QuantizedFactor {
    int32_t level = kFp32;
    int64_t n = 0;
    int32_t rank = 0;
    DeviceBuffer<uint8_t> codes;
    DeviceBuffer<float> params;
};

// Codes `values` (n x rank device doubles) at `level` (FP16, INT8 or NF4;
// INT8 computes its scale from these values every time).
cudaError_t quantize_factor(const double* values, int64_t n, int32_t rank, int32_t level,
                            QuantizedFactor& out);
// Decodes into n x rank device doubles.
cudaError_t dequantize_factor(const QuantizedFactor& factor, double* values);

// INT8 codes of count doubles with a scale and zero point the caller holds
// (the store keeps its own in device memory), and their decoding.
__global__ void quantize_factors_fp32_to_int8_kernel(const double* x, int8_t* q, int64_t count,
                                                     float scale, float zero);
__global__ void dequantize_factors_int8_to_fp32_kernel(const int8_t* q, double* x, int64_t count,
                                                       float scale, float zero);

// Coded proximity triangles (count elements) to FP16, for the store's
// triangle update.
__global__ void dequantize_int8_upper_triangle_to_fp16_kernel(const int8_t* q, __half* h,
                                                              int64_t count, float scale,
                                                              float zero);
__global__ void dequantize_nf4_upper_triangle_to_fp16_kernel(const uint8_t* q, __half* h,
                                                             int64_t count);

// Blocks for a grid-stride loop over count elements: the common launch
// shape, at most cap blocks.
inline unsigned int grid_for(int64_t count, int64_t cap = 4096) {
    const unsigned blocks = blocks_for(count);
    return blocks > cap ? static_cast<unsigned int>(cap) : blocks;
}

}  // namespace cuda
}  // namespace rf
