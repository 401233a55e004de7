// Each feature keeps one generator whose draws are taken in a fixed order,
// so equal seeds give equal synthetic rows on any device. The draws are
// spread over threads all the same: a thread skips ahead to the first draw
// of its run, and a column's shuffle makes its swaps in rounds whose result
// is the serial pass's (block_backward_swaps).
// CPU counterpart: core/fit_unsupervised.cpp.
#include "cuda/dense/synthetic_rows_gpu.cuh"

#include <curand_kernel.h>

#include <algorithm>

#include "cuda/common/backward_swaps.cuh"
#include "cuda/common/device_buffer.cuh"
#include "cuda/common/index_draw.cuh"
#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {

namespace {

// Draws a thread makes in a row after its skip-ahead (a table product per
// base-4 digit of the offset, together worth about two thousand draws).
constexpr int64_t kSyntheticDrawsPerThread = 2048;
constexpr int32_t kSyntheticThreads = 256;
// Cells of one launch of the draws kernel, so that a wide matrix is drawn
// in several short launches rather than one long one.
constexpr int64_t kSyntheticCellsPerLaunch = int64_t{1} << 27;
// Work ints of the columns shuffled side by side, at most.
constexpr int64_t kSyntheticShuffleInts = int64_t{1} << 26;

__device__ inline curandStateXORWOW feature_state(int32_t f, int32_t seed) {
    // Seed arithmetic wraps in 32 bits before it is widened.
    const int32_t feature_seed =
        static_cast<int32_t>(static_cast<uint32_t>(f) * 1000003u + static_cast<uint32_t>(seed));
    curandStateXORWOW state;
    curand_init(static_cast<unsigned long long>(static_cast<long long>(feature_seed)), 0ull, 0ull,
                &state);
    return state;
}

// Work ints of one column's shuffle: the flag of swaps pending, the
// places' claims and the swaps' (place, target) pairs.
__host__ __device__ inline int64_t synthetic_shuffle_ints(int64_t count) { return 3 * count + 1; }

}  // namespace

__global__ void gpu_synthetic_draws_kernel(SyntheticDraws d, int32_t first_feature,
                                           int32_t features) {
    const int64_t g = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    // Neighbouring threads take neighbouring features of the same rows.
    const int32_t f = first_feature + static_cast<int32_t>(g % features);
    const int64_t first = g / features * kSyntheticDrawsPerThread;
    const int64_t rows = static_cast<int64_t>(d.n_synth) - d.from_row;
    if (f >= d.mdim || first >= rows) return;
    // (No std::min or std::max in device code: nvcc takes them as host functions.)
    const int64_t run_end = first + kSyntheticDrawsPerThread;
    const int64_t last = run_end < rows ? run_end : rows;
    curandStateXORWOW state = feature_state(f, d.seed);
    const unsigned long long skip = static_cast<unsigned long long>(d.first_draw + first) *
                                    static_cast<unsigned long long>(index_draw_words(d.n_real));
    if (skip > 0) skipahead(skip, &state);
    const int64_t m = d.mdim;
    for (int64_t j = d.from_row + first; j < d.from_row + last; ++j) {
        const int64_t from = d.source_row + draw_index(&state, d.n_real);
        d.data[(d.n_real + j) * m + f] = d.data[from * m + f];
    }
}

__global__ void gpu_synthetic_shuffle_kernel(float* data, int32_t n_real, int32_t mdim,
                                             int32_t seed, int32_t first_feature,
                                             int32_t* places, int32_t* work) {
    const int32_t f = first_feature + static_cast<int32_t>(blockIdx.x);
    if (f >= mdim) return;
    const int32_t count = n_real;
    int32_t* row = places + static_cast<int64_t>(blockIdx.x) * count;
    int32_t* slot = work + static_cast<int64_t>(blockIdx.x) * synthetic_shuffle_ints(count);
    const BackwardSwaps swaps{row, count, reinterpret_cast<uint32_t*>(slot + 1),
                              slot + 1 + count, slot};
    const int32_t tid = static_cast<int32_t>(threadIdx.x);
    const int32_t threads = static_cast<int32_t>(blockDim.x);
    for (int32_t p = tid; p < count; p += threads) {
        row[p] = p;
        swaps.owner[p] = 0;
    }
    // Swap k (place q = count - 1 - k, its target drawn below q + 1) takes
    // draw k: a thread draws one run of them after a skip-ahead.
    const int64_t draws = count - 1;
    const int64_t even = (draws + threads - 1) / threads;
    const int64_t per = even > kSyntheticDrawsPerThread ? even : kSyntheticDrawsPerThread;
    const int64_t first = tid * per < draws ? tid * per : draws;
    const int64_t end = first + per < draws ? first + per : draws;
    if (first < end) {
        curandStateXORWOW state = feature_state(f, seed);
        if (first > 0)
            skipahead(static_cast<unsigned long long>(shuffle_words_before(count, first)), &state);
        for (int64_t k = first; k < end; ++k) {
            const int32_t q = count - 1 - static_cast<int32_t>(k);
            swaps.pairs[2 * k] = q;
            swaps.pairs[2 * k + 1] = draw_index(&state, q + 1);
        }
    }
    __syncthreads();
    block_backward_swaps(swaps);
    __syncthreads();
    const int64_t m = mdim;
    for (int32_t p = tid; p < count; p += threads)
        data[(static_cast<int64_t>(count) + p) * m + f] = data[static_cast<int64_t>(row[p]) * m + f];
}

namespace {

// The draws kernel over every feature, a few features a launch.
void launch_draws(const SyntheticDraws& d, cudaStream_t stream) {
    const int64_t rows = static_cast<int64_t>(d.n_synth) - d.from_row;
    if (rows < 1) return;
    const int64_t runs = (rows + kSyntheticDrawsPerThread - 1) / kSyntheticDrawsPerThread;
    const int32_t features = static_cast<int32_t>(
        std::clamp<int64_t>(kSyntheticCellsPerLaunch / rows, 1, d.mdim));
    for (int32_t first = 0; first < d.mdim; first += features) {
        const int32_t here = std::min(features, d.mdim - first);
        const int64_t threads = runs * here;
        const unsigned blocks =
            static_cast<unsigned>((threads + kSyntheticThreads - 1) / kSyntheticThreads);
        launch(gpu_synthetic_draws_kernel, blocks, kSyntheticThreads, 0, stream, d, first, here);
    }
}

}  // namespace

}  // namespace cuda

cudaError_t generate_synthetic_rows_gpu(float* data, int32_t n_real, int32_t n_synth,
                                        int32_t mdim, int32_t seed, cudaStream_t stream) {
    if (n_real < 1 || n_synth < 1 || mdim < 1) return cudaSuccess;
    cuda::SyntheticDraws d{data, n_real, n_synth, mdim, seed, 0, 0, 0};
    if (n_synth < n_real) {
        cuda::launch_draws(d, stream);
        return cudaGetLastError();
    }
    // Every real row once, shuffled, then draws from the shuffled copy
    // (those follow the shuffle's n_real - 1 draws). Columns are shuffled
    // side by side as far as their work memory allows, within a quarter of
    // the device's free memory.
    size_t free_bytes = 0;
    size_t total_bytes = 0;
    cudaError_t err = cudaMemGetInfo(&free_bytes, &total_bytes);
    if (err != cudaSuccess) {
        (void)cudaGetLastError();
        return err;
    }
    const int64_t slot_ints = cuda::synthetic_shuffle_ints(n_real);
    const int64_t slot_bytes = static_cast<int64_t>(sizeof(int32_t)) * (n_real + slot_ints);
    const int64_t most = std::min<int64_t>({static_cast<int64_t>(mdim),
                                            cuda::kSyntheticShuffleInts / slot_ints,
                                            static_cast<int64_t>(free_bytes / 4) / slot_bytes});
    const int32_t slots = static_cast<int32_t>(std::max<int64_t>(most, 1));
    cuda::DeviceBuffer<int32_t> places;
    cuda::DeviceBuffer<int32_t> work;
    err = places.allocate(static_cast<size_t>(slots) * static_cast<size_t>(n_real));
    if (err == cudaSuccess)
        err = work.allocate(static_cast<size_t>(slots) * static_cast<size_t>(slot_ints));
    if (err != cudaSuccess) return err;
    for (int32_t first = 0; first < mdim; first += slots)
        cuda::launch(cuda::gpu_synthetic_shuffle_kernel, std::min(slots, mdim - first),
                     cuda::kSyntheticThreads, 0, stream, data, n_real, mdim, seed, first,
                     places.get(), work.get());
    d.from_row = n_real;
    d.first_draw = n_real - 1;
    d.source_row = n_real;
    cuda::launch_draws(d, stream);
    err = cudaGetLastError();
    // The work memory is freed on return: the launches must be done.
    const cudaError_t done = cudaStreamSynchronize(stream);
    if (done != cudaSuccess) (void)cudaGetLastError();
    return err != cudaSuccess ? err : done;
}

}  // namespace rf
