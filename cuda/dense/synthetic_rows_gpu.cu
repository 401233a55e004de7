// One serial generator per feature keeps each column's draws in a fixed
// order, so equal seeds give equal synthetic rows on any device.
// CPU counterpart: core/fit_unsupervised.cpp.
#include "cuda/dense/synthetic_rows_gpu.cuh"

#include <curand_kernel.h>

#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {

namespace {

// Index below `count` from a draw in (0, 1].
__device__ inline int32_t draw_index(curandStateXORWOW* state, int32_t count) {
    const float u = curand_uniform(state);
    int32_t idx = static_cast<int32_t>(u * static_cast<float>(count));
    return idx >= count ? count - 1 : idx;
}

}  // namespace

__global__ void gpu_generate_synthetic_kernel(float* data, int32_t n_real, int32_t n_synth,
                                              int32_t mdim, int32_t seed) {
    const int32_t f = blockIdx.x;
    if (f >= mdim || threadIdx.x != 0) return;
    // Seed arithmetic wraps in 32 bits before it is widened.
    const int32_t feature_seed =
        static_cast<int32_t>(static_cast<uint32_t>(f) * 1000003u + static_cast<uint32_t>(seed));
    curandStateXORWOW state;
    curand_init(static_cast<unsigned long long>(static_cast<long long>(feature_seed)), 0ull, 0ull,
                &state);

    auto cell = [&](int64_t row) -> float& { return data[row * mdim + f]; };
    if (n_synth < n_real) {
        for (int32_t j = 0; j < n_synth; ++j) cell(n_real + j) = cell(draw_index(&state, n_real));
        return;
    }
    for (int32_t j = 0; j < n_real; ++j) cell(n_real + j) = cell(j);
    for (int32_t i = n_real; i >= 2; --i) {
        const int32_t r = draw_index(&state, i);
        const float tmp = cell(n_real + i - 1);
        cell(n_real + i - 1) = cell(n_real + r);
        cell(n_real + r) = tmp;
    }
    for (int32_t j = n_real; j < n_synth; ++j)
        cell(n_real + j) = cell(n_real + draw_index(&state, n_real));
}

}  // namespace cuda

cudaError_t generate_synthetic_rows_gpu(float* data, int32_t n_real, int32_t n_synth,
                                        int32_t mdim, int32_t seed, cudaStream_t stream) {
    if (n_real < 1 || n_synth < 1 || mdim < 1) return cudaSuccess;
    cuda::launch(cuda::gpu_generate_synthetic_kernel, mdim, 1, 0, stream, data, n_real, n_synth,
                 mdim, seed);
    return cudaGetLastError();
}

}  // namespace rf
