// Shuffled identity permutation (see identity_preshuffle.cuh).
// CPU counterpart: none; the serial rule is the header's.
#include "cuda/importance/identity_preshuffle.cuh"

#include "cuda/common/backward_swaps.cuh"

namespace rf {

namespace {

constexpr uint32_t kMultiplier = 1664525u;
constexpr uint32_t kIncrement = 1013904223u;

// The generator's value after k steps from seed, by squaring the one-step
// map x -> a x + c: each thread finds its own draw without the k - 1
// before it.
__device__ inline uint32_t generator_after(uint32_t seed, uint32_t k) {
    uint32_t mul = 1u, add = 0u;                  // the steps taken so far
    uint32_t step_mul = kMultiplier, step_add = kIncrement;  // 2^b steps
    for (; k > 0; k >>= 1) {
        if (k & 1u) {
            mul *= step_mul;
            add = add * step_mul + step_add;
        }
        step_add = (step_mul + 1u) * step_add;
        step_mul *= step_mul;
    }
    return mul * seed + add;
}

}  // namespace

__global__ void gpu_init_preshuffle_kernel(int32_t* perm, int32_t n, uint32_t seed,
                                           int32_t* work) {
    if (blockIdx.x != 0 || n < 1) return;
    // Swap q = n - 1 - k takes the generator's value k + 1; each thread
    // draws one stretch of k.
    __shared__ int32_t pending;
    const cuda::BackwardSwaps swaps{perm, n, reinterpret_cast<uint32_t*>(work), work + n,
                                    &pending};
    const int32_t threads = static_cast<int32_t>(blockDim.x);
    for (int32_t q = static_cast<int32_t>(threadIdx.x); q < n; q += threads) {
        perm[q] = q;
        swaps.owner[q] = 0;
    }
    const int32_t draws = n - 1;
    const int32_t per = (draws + threads - 1) / threads;
    const int32_t lo = min(static_cast<int32_t>(threadIdx.x) * per, draws);
    const int32_t hi = min(lo + per, draws);
    for (int32_t k = lo; k < hi; ++k) {
        const int32_t q = n - 1 - k;
        swaps.pairs[2 * k] = q;
        swaps.pairs[2 * k + 1] = static_cast<int32_t>(
            generator_after(seed, static_cast<uint32_t>(k + 1)) % static_cast<uint32_t>(q + 1));
    }
    __syncthreads();
    cuda::block_backward_swaps(swaps);
}

}  // namespace rf
