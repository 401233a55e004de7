// GPU form of the per-tree bootstrap in three grid-stride kernels (draw,
// count, weigh and list; rf_bootstrap_kernels.cuh), the unit's generator
// slot and its one-shot release. No grower launches these kernels; their own
// bootstraps live with the batch kernels.
// CPU counterpart: core/bootstrap.cpp.
#include "cuda/steps/rf_bootstrap.hpp"
#include "cuda/steps/rf_bootstrap_kernels.cuh"

#include <curand_kernel.h>

#include <memory>

#include "bootstrap.hpp"
#include "cuda/common/device_holders.cuh"
#include "cuda/common/index_draw.cuh"
#include "cuda/context/gpu_cleanup_hooks.hpp"
#include "cuda/common/launch.cuh"

namespace rf {

namespace {

// Generator states of the unit; nothing fills the slot yet.
std::unique_ptr<cuda::CurandStates> bootstrap_states;
bool bootstrap_states_released = false;

}  // namespace

__global__ void cuda_bootstrap_kernel(const float* /*weights*/, int32_t n, float* /*unused*/,
                                      int32_t* counts, curandStateXORWOW* states, int32_t* drawn,
                                      int32_t offset) {
    const int64_t g = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const int64_t T = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = g; i < n; i += T) counts[i] = 0;
    // Every thread of the block reaches the barrier, inside the range or not.
    __syncthreads();
    if (g >= n) return;
    const int64_t s = ((g + offset) % T + T) % T;
    curandStateXORWOW* state = &states[s];
    for (int64_t i = g; i < n; i += T) drawn[i] = cuda::draw_index(state, n);
}

__global__ void cuda_count_samples_kernel(const int32_t* drawn, int32_t* counts, int32_t n) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
         i += stride) {
        const int32_t k = drawn[i];
        if (k >= 0 && k < n) atomicAdd(&counts[k], 1);
    }
}

__global__ void cuda_compute_weights_kernel(const float* weights, const int32_t* counts,
                                            float* win, int32_t* inbag, int32_t* oob,
                                            int32_t* inbag_count, int32_t* oob_count, int32_t n) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
         i += stride) {
        const int32_t c = counts[i];
        if (c != 0) {
            win[i] = weights[i] * static_cast<float>(c);
            const int32_t slot = atomicAdd(inbag_count, 1);
            if (slot < n) inbag[slot] = static_cast<int32_t>(i);
        } else {
            win[i] = 0.0f;
            const int32_t slot = atomicAdd(oob_count, 1);
            if (slot < n) oob[slot] = static_cast<int32_t>(i);
        }
    }
}

void release_bootstrap_states() {
    if (bootstrap_states_released) return;
    if (bootstrap_states) {
        bootstrap_states->release();
        bootstrap_states.reset();
    }
    bootstrap_states_released = true;
}

void gpu_bootstrap_sample(const float* weights, int32_t n, float* win, int32_t* nin,
                          int32_t* oob_count, int32_t* jinbag, int32_t* joob, int32_t* ninbag,
                          int32_t* noob, int32_t seed, const float* sample_weights,
                          bool casewise) {
    bootstrap_sample(weights, n, win, nin, oob_count, jinbag, joob, ninbag, noob, seed,
                     sample_weights, casewise);
}

}  // namespace rf
