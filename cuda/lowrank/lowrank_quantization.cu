// Quantisation of the low-rank factors and decoding of coded triangles.
#include "cuda/lowrank/lowrank_quantization.cuh"

#include <cmath>
#include <cstring>

#include "cuda/common/launch.cuh"
#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

namespace {

constexpr float kBigValue = 1e30f;
constexpr float kSmallScale = 1e-10f;
constexpr float kFallbackScale = 1.0f / 127.0f;

// op(i) for every element i < count, grid-stride: the one loop of this
// unit's element-wise kernels, which differ only in op.
template <class Op>
__device__ inline void for_each_element(int64_t count, const Op& op) {
    for (int64_t i = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; i < count;
         i += static_cast<int64_t>(gridDim.x) * blockDim.x) {
        op(i);
    }
}

__device__ inline void quantize_factors_fp32_to_int8(const double* x, int8_t* q, int64_t count,
                                                     float scale, float zero) {
    for_each_element(count, [&](int64_t i) {
        q[i] = int8_code(static_cast<float>(x[i]), scale, zero);
    });
}

__device__ inline void dequantize_factors_int8_to_fp32(const int8_t* q, double* x, int64_t count,
                                                       float scale, float zero) {
    for_each_element(count, [&](int64_t i) {
        x[i] = static_cast<double>(int8_value(q[i], scale, zero));
    });
}

__global__ void quantize_factors_fp32_to_fp16_kernel(const double* x, __half* h, int64_t count) {
    for_each_element(count, [&](int64_t i) {
        h[i] = __float2half_rn(static_cast<float>(x[i]));
    });
}

__global__ void dequantize_factors_fp16_to_fp32_kernel(const __half* h, double* x, int64_t count) {
    for_each_element(count, [&](int64_t i) {
        x[i] = static_cast<double>(__half2float(h[i]));
    });
}

// params[0] scale, params[1] zero point, read from device memory.
__global__ void quantize_factors_fp32_to_int8_kernel_device_scale(const double* x, int8_t* q,
                                                                  int64_t count,
                                                                  const float* params) {
    quantize_factors_fp32_to_int8(x, q, count, params[0], params[1]);
}

__global__ void dequantize_factors_int8_to_fp32_kernel_device_scale(const int8_t* q, double* x,
                                                                    int64_t count,
                                                                    const float* params) {
    dequantize_factors_int8_to_fp32(q, x, count, params[0], params[1]);
}

// One block per column: the largest magnitude, 1 for an all-zero column.
__global__ void column_absmax_kernel(const double* x, int64_t n, float* scales) {
    __shared__ float best[kThreadsPerBlock];
    const int64_t column = blockIdx.x;
    float m = 0.0f;
    for (int64_t i = threadIdx.x; i < n; i += blockDim.x) {
        m = fmaxf(m, fabsf(static_cast<float>(x[column * n + i])));
    }
    best[threadIdx.x] = m;
    __syncthreads();
    for (unsigned int s = blockDim.x / 2; s > 0; s >>= 1) {
        if (threadIdx.x < s) best[threadIdx.x] = fmaxf(best[threadIdx.x], best[threadIdx.x + s]);
        __syncthreads();
    }
    if (threadIdx.x == 0) scales[column] = best[0] > 0.0f ? best[0] : 1.0f;
}

// One thread per byte: elements 2t and 2t+1 (the high nibble of an odd
// count's last byte stays 0).
__global__ void quantize_factors_fp32_to_nf4_kernel(const double* x, uint8_t* q, int64_t count,
                                                    int64_t n, const float* scales) {
    const int64_t bytes = (count + 1) / 2;
    for (int64_t t = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; t < bytes;
         t += static_cast<int64_t>(gridDim.x) * blockDim.x) {
        const int64_t e = 2 * t;
        const uint8_t lo = nf4_code(static_cast<float>(x[e]) / scales[e / n]);
        uint8_t hi = 0;
        if (e + 1 < count) hi = nf4_code(static_cast<float>(x[e + 1]) / scales[(e + 1) / n]);
        q[t] = static_cast<uint8_t>(lo | (hi << 4));
    }
}

__global__ void dequantize_factors_nf4_to_fp32_kernel(const uint8_t* q, double* x, int64_t count,
                                                      int64_t n, const float* scales) {
    for_each_element(count, [&](int64_t i) {
        x[i] = static_cast<double>(nf4_value(nf4_nibble(q, i)) * scales[i / n]);
    });
}

// The minimum of every thread's a and the maximum of every thread's b over
// a block of kThreadsPerBlock threads, by a tree in shared memory (lo and hi
// hold kThreadsPerBlock each); the answers are in lo[0] and hi[0] for every
// thread.
__device__ inline void block_min_max(float a, float b, float* lo, float* hi) {
    lo[threadIdx.x] = a;
    hi[threadIdx.x] = b;
    __syncthreads();
    for (unsigned int s = kThreadsPerBlock / 2; s > 0; s >>= 1) {
        if (threadIdx.x < s) {
            lo[threadIdx.x] = fminf(lo[threadIdx.x], lo[threadIdx.x + s]);
            hi[threadIdx.x] = fmaxf(hi[threadIdx.x], hi[threadIdx.x + s]);
        }
        __syncthreads();
    }
}

// First pass: the minimum and maximum of each block's kThreadsPerBlock values
// (NaN is ignored by fminf and fmaxf).
__global__ void compute_minmax_kernel(const double* values, uint64_t count, float* partial_min,
                                      float* partial_max) {
    KAV_DYNAMIC_SHARED(float, kav_int8_scale_shared);
    float* lo = kav_int8_scale_shared;
    float* hi = kav_int8_scale_shared + kThreadsPerBlock;
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const float v = i < count ? static_cast<float>(values[i]) : 0.0f;
    block_min_max(i < count ? v : kBigValue, i < count ? v : -kBigValue, lo, hi);
    if (threadIdx.x == 0) {
        partial_min[blockIdx.x] = lo[0];
        partial_max[blockIdx.x] = hi[0];
    }
}

__global__ void reduce_minmax_final_kernel(const float* partial_min, const float* partial_max,
                                           int32_t partial_count, float* final_min,
                                           float* final_max) {
    KAV_DYNAMIC_SHARED(float, kav_int8_scale_shared);
    float* lo = kav_int8_scale_shared;
    float* hi = kav_int8_scale_shared + kThreadsPerBlock;
    float a = kBigValue;
    float b = -kBigValue;
    for (int32_t i = threadIdx.x; i < partial_count; i += kThreadsPerBlock) {
        a = fminf(a, partial_min[i]);
        b = fmaxf(b, partial_max[i]);
    }
    block_min_max(a, b, lo, hi);
    if (threadIdx.x == 0) {
        *final_min = lo[0];
        *final_max = hi[0];
    }
}

__global__ void compute_scale_from_minmax_kernel(const float* final_min, const float* final_max,
                                                 float* scale_out, float* zero_out) {
    float scale = (*final_max - *final_min) / 255.0f;
    if (scale < kSmallScale) scale = kFallbackScale;
    *scale_out = scale;
    *zero_out = -128.0f - *final_min / scale;
}

}  // namespace

__global__ void quantize_factors_fp32_to_int8_kernel(const double* x, int8_t* q, int64_t count,
                                                     float scale, float zero) {
    quantize_factors_fp32_to_int8(x, q, count, scale, zero);
}

__global__ void dequantize_factors_int8_to_fp32_kernel(const int8_t* q, double* x, int64_t count,
                                                       float scale, float zero) {
    dequantize_factors_int8_to_fp32(q, x, count, scale, zero);
}

__global__ void dequantize_int8_upper_triangle_to_fp16_kernel(const int8_t* q, __half* h,
                                                              int64_t count, float scale,
                                                              float zero) {
    for_each_element(count, [&](int64_t i) {
        h[i] = __float2half_rn(int8_value(q[i], scale, zero));
    });
}

__global__ void dequantize_nf4_upper_triangle_to_fp16_kernel(const uint8_t* q, __half* h,
                                                             int64_t count) {
    for_each_element(count, [&](int64_t i) {
        h[i] = __float2half_rn(nf4_value(nf4_nibble(q, i)));
    });
}

uint16_t float_to_half_bits(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7FFFFFFFu;
    if (magnitude > 0x7F800000u) return 0x7FFF;                      // NaN
    if (magnitude >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // >= 65520
    if (magnitude <= 0x33000000u) return sign;                      // <= 2^-25
    const int32_t exponent = static_cast<int32_t>(magnitude >> 23) - 127;
    uint32_t mantissa = (magnitude & 0x007FFFFFu) | 0x00800000u;  // 24 bits with the hidden one
    int32_t shift;  // bits dropped from the 24-bit mantissa
    uint32_t half_exponent;
    if (exponent < -14) {  // subnormal half: value = m * 2^-24
        shift = -exponent - 1;  // 13 + (-14 - exponent)
        half_exponent = 0;
    } else {
        shift = 13;
        half_exponent = static_cast<uint32_t>(exponent + 15);
    }
    const uint32_t kept = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1);
    uint32_t result = (half_exponent << 10) + (half_exponent == 0 ? kept : (kept & 0x3FFu));
    if (rest > halfway || (rest == halfway && (kept & 1u))) ++result;  // a carry moves the exponent
    return static_cast<uint16_t>(sign | result);
}

namespace {

cudaError_t compute_int8_scale_checked(const double* values, uint64_t count, float* scale_out,
                                       float* zero_out) {
    if (count == 0) {
        const float scale = kFallbackScale;
        const float zero = 127.0f;
        if (cudaMemcpy(scale_out, &scale, sizeof scale, cudaMemcpyHostToDevice) != cudaSuccess ||
            cudaMemcpy(zero_out, &zero, sizeof zero, cudaMemcpyHostToDevice) != cudaSuccess) {
            return cudaGetLastError();
        }
        return cudaSuccess;
    }
    const int64_t blocks = blocks_for(static_cast<int64_t>(count));
    // Scratch per call: memory kept across calls would dangle after a
    // device reset.
    struct {
        DeviceBuffer<float> partial_min, partial_max, final_min, final_max;
    } scratch;
    cudaError_t err;
    if ((err = scratch.partial_min.allocate(static_cast<size_t>(blocks))) != cudaSuccess ||
        (err = scratch.partial_max.allocate(static_cast<size_t>(blocks))) != cudaSuccess ||
        (err = scratch.final_min.allocate(1)) != cudaSuccess ||
        (err = scratch.final_max.allocate(1)) != cudaSuccess) {
        return err;
    }
    const size_t shared = 2 * kThreadsPerBlock * sizeof(float);
    launch(compute_minmax_kernel, dim3(static_cast<unsigned int>(blocks)), dim3(kThreadsPerBlock),
           shared, cudaStream_t(0), values, count, scratch.partial_min.get(),
           scratch.partial_max.get());
    launch(reduce_minmax_final_kernel, dim3(1), dim3(kThreadsPerBlock), shared, cudaStream_t(0),
           static_cast<const float*>(scratch.partial_min.get()),
           static_cast<const float*>(scratch.partial_max.get()), static_cast<int32_t>(blocks),
           scratch.final_min.get(), scratch.final_max.get());
    launch(compute_scale_from_minmax_kernel, dim3(1), dim3(1), 0, cudaStream_t(0),
           static_cast<const float*>(scratch.final_min.get()),
           static_cast<const float*>(scratch.final_max.get()), scale_out, zero_out);
    // The scratch is freed on return, which waits for the three kernels.
    return cudaGetLastError();
}

}  // namespace

void compute_int8_scale(const double* values, uint64_t count, float* scale_out, float* zero_out) {
    if (compute_int8_scale_checked(values, count, scale_out, zero_out) != cudaSuccess) {
        clear_cuda_error();
    }
}

void compute_int8_scale_host(const float* values, uint64_t count, float* scale_out,
                             float* zero_out) {
    if (count == 0) return;
    float lo = values[0];
    float hi = values[0];
    for (uint64_t i = 1; i < count; ++i) {
        lo = std::fmin(lo, values[i]);
        hi = std::fmax(hi, values[i]);
    }
    const float scale = (hi - lo) / 255.0f;
    *scale_out = scale;
    *zero_out = -128.0f - lo / scale;
}

cudaError_t quantize_factor(const double* values, int64_t n, int32_t rank, int32_t level,
                            QuantizedFactor& out) {
    out.level = level;
    out.n = n;
    out.rank = rank;
    out.codes.reset();
    out.params.reset();
    const int64_t count = n * rank;
    if (count <= 0) return cudaSuccess;
    cudaError_t err = cudaSuccess;
    const dim3 block(kThreadsPerBlock);
    switch (level) {
        case kFp16:
            err = out.codes.allocate(static_cast<size_t>(count) * sizeof(__half));
            if (err != cudaSuccess) return err;
            launch(quantize_factors_fp32_to_fp16_kernel, dim3(grid_for(count)), block, 0,
                   cudaStream_t(0), values, reinterpret_cast<__half*>(out.codes.get()), count);
            break;
        case kInt8:
            if ((err = out.codes.allocate(static_cast<size_t>(count))) != cudaSuccess) return err;
            if ((err = out.params.allocate(2)) != cudaSuccess) return err;
            if ((err = compute_int8_scale_checked(values, static_cast<uint64_t>(count),
                                                  out.params.get(), out.params.get() + 1)) !=
                cudaSuccess) {
                return err;
            }
            launch(quantize_factors_fp32_to_int8_kernel_device_scale, dim3(grid_for(count)), block,
                   0, cudaStream_t(0), values, reinterpret_cast<int8_t*>(out.codes.get()), count,
                   static_cast<const float*>(out.params.get()));
            break;
        case kNf4:
            if ((err = out.codes.allocate(static_cast<size_t>((count + 1) / 2))) != cudaSuccess)
                return err;
            if ((err = out.params.allocate(static_cast<size_t>(rank))) != cudaSuccess) return err;
            launch(column_absmax_kernel, dim3(static_cast<unsigned int>(rank)), block, 0,
                   cudaStream_t(0), values, n, out.params.get());
            launch(quantize_factors_fp32_to_nf4_kernel, dim3(grid_for((count + 1) / 2)), block, 0,
                   cudaStream_t(0), values, out.codes.get(), count, n,
                   static_cast<const float*>(out.params.get()));
            break;
        default:
            return cudaErrorInvalidValue;
    }
    err = cudaGetLastError();
    if (err == cudaSuccess) err = cudaStreamSynchronize(0);
    return err;
}

cudaError_t dequantize_factor(const QuantizedFactor& factor, double* values) {
    const int64_t count = factor.n * factor.rank;
    if (count <= 0) return cudaSuccess;
    if (factor.codes.empty()) return cudaErrorInvalidValue;
    const dim3 block(kThreadsPerBlock);
    const dim3 grid(grid_for(count));
    switch (factor.level) {
        case kFp16:
            launch(dequantize_factors_fp16_to_fp32_kernel, grid, block, 0, cudaStream_t(0),
                   reinterpret_cast<const __half*>(factor.codes.get()), values, count);
            break;
        case kInt8:
            launch(dequantize_factors_int8_to_fp32_kernel_device_scale, grid, block, 0,
                   cudaStream_t(0), reinterpret_cast<const int8_t*>(factor.codes.get()), values,
                   count, static_cast<const float*>(factor.params.get()));
            break;
        case kNf4:
            launch(dequantize_factors_nf4_to_fp32_kernel, grid, block, 0, cudaStream_t(0),
                   static_cast<const uint8_t*>(factor.codes.get()), values, count, factor.n,
                   static_cast<const float*>(factor.params.get()));
            break;
        default:
            return cudaErrorInvalidValue;
    }
    cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) err = cudaStreamSynchronize(0);
    return err;
}

}  // namespace cuda
}  // namespace rf
