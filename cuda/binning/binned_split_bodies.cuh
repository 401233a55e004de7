// The device bodies both generations of histogram kernels run: one
// feature's class or regression histogram over a sample list, and the best
// boundary between bins of such a histogram. The kernels of
// rf_histogram_gpu and first_generation_histograms keep their names and
// launch shapes and call these, so the two generations cannot drift apart.
#pragma once

#include <cmath>
#include <cstdint>

#include "cuda/common/fixed_point.cuh"
#include "cuda/common/launch.cuh"
#include "gpu_limits.hpp"

namespace rf {
namespace cuda {
namespace binned_split {

constexpr float kNoSplitScore = 1e20f;
// Classes a split search scores; further classes are not read.

// Histograms add in 64-bit fixed point (one scale per histogram, from the
// summed magnitude of what it will hold), so every run gives the same
// histogram bit for bit; cells turn into floats once, when copied out. A sum
// with no finite bound has no fixed-point form: its cells come out NaN, and
// the split searches find no split in them.

// Dynamic shared bytes of the two histogram bodies for blocks of `threads`:
// the 64-bit cells, which first hold the block's float bounds.
inline int64_t class_histogram_shared_bytes(int32_t nb, int32_t nclass,
                                            int32_t threads = kThreadsPerBlock) {
    const int64_t cells = static_cast<int64_t>(nb) * nclass * 8;
    const int64_t bounds = static_cast<int64_t>(threads) * 4;
    return cells > bounds ? cells : bounds;
}

inline int64_t regression_histogram_shared_bytes(int32_t nb, int32_t threads = kThreadsPerBlock) {
    const int64_t cells = static_cast<int64_t>(nb) * 3 * 8;
    const int64_t bounds = static_cast<int64_t>(threads) * 3 * 4;
    return cells > bounds ? cells : bounds;
}

// Cell (bin * nclass + class) of listed sample i, or -1 when it has none.
__device__ inline int32_t class_cell_of(const uint8_t* codes, const int32_t* labels, int32_t i,
                                        int32_t feature, int32_t p, int32_t nb, int32_t nclass) {
    const int32_t bin = codes[static_cast<int64_t>(i) * p + feature];
    const int32_t c = labels[i];
    return bin < nb && c >= 0 && c < nclass ? bin * nclass + c : -1;
}

__device__ inline float weight_of(const float* weights, int32_t i) {
    return weights != nullptr ? weights[i] : 1.0f;
}

__device__ inline float cell_value(unsigned long long q, int32_t scale, bool summable) {
    return summable ? fixed_point::from_fixed(q, scale) : NAN;
}

// The feature's codes of the listed samples summed per (bin, class), bin-major
// with stride nclass, in shared memory (class_histogram_shared_bytes) and then
// copied out.
__device__ inline void build_class_histogram(const uint8_t* codes, const int32_t* labels,
                                             const float* weights, const int32_t* samples,
                                             int32_t count, int32_t feature, int32_t p,
                                             int32_t nb, int32_t nclass, unsigned long long* shared,
                                             float* histogram) {
    float bound = 0.0f;
    for (int32_t j = threadIdx.x; j < count; j += blockDim.x) {
        const int32_t i = samples[j];
        if (class_cell_of(codes, labels, i, feature, p, nb, nclass) >= 0)
            bound += fabsf(weight_of(weights, i));
    }
    fixed_point::block_ordered_sums(&bound, 1, reinterpret_cast<float*>(shared));
    const int32_t scale = fixed_point::scale_for(bound);
    const bool summable = isfinite(bound);

    const int32_t cells = nb * nclass;
    for (int32_t k = threadIdx.x; k < cells; k += blockDim.x) shared[k] = 0ull;
    __syncthreads();
    for (int32_t j = threadIdx.x; summable && j < count; j += blockDim.x) {
        const int32_t i = samples[j];
        const int32_t cell = class_cell_of(codes, labels, i, feature, p, nb, nclass);
        if (cell >= 0)
            atomicAdd(&shared[cell], fixed_point::to_fixed(weight_of(weights, i), scale));
    }
    __syncthreads();
    for (int32_t k = threadIdx.x; k < cells; k += blockDim.x)
        histogram[k] = cell_value(shared[k], scale, summable);
}

// Sums of w*y, w*y*y and w per bin, in shared memory
// (regression_histogram_shared_bytes) and then copied out.
__device__ inline void build_regression_histogram(const uint8_t* codes, const float* y,
                                                  const float* weights, const int32_t* samples,
                                                  int32_t count, int32_t feature, int32_t p,
                                                  int32_t nb, unsigned long long* shared,
                                                  float* sum_wy, float* sum_wyy, float* sum_w) {
    // Sums 0, 1, 2: w*y, w*y*y, w; each has its own scale.
    float bound[3] = {0.0f, 0.0f, 0.0f};
    for (int32_t j = threadIdx.x; j < count; j += blockDim.x) {
        const int32_t i = samples[j];
        if (codes[static_cast<int64_t>(i) * p + feature] >= nb) continue;
        const float w = weight_of(weights, i);
        const float v = y[i];
        bound[0] += fabsf(v * w);
        bound[1] += fabsf(v * v * w);
        bound[2] += fabsf(w);
    }
    fixed_point::block_ordered_sums(bound, 3, reinterpret_cast<float*>(shared));
    int32_t scale[3];
    bool summable[3];
    for (int32_t q = 0; q < 3; ++q) {
        scale[q] = fixed_point::scale_for(bound[q]);
        summable[q] = isfinite(bound[q]);
    }

    unsigned long long* s_wy = shared;
    unsigned long long* s_wyy = shared + nb;
    unsigned long long* s_w = shared + 2 * nb;
    for (int32_t k = threadIdx.x; k < 3 * nb; k += blockDim.x) shared[k] = 0ull;
    __syncthreads();
    for (int32_t j = threadIdx.x; j < count; j += blockDim.x) {
        const int32_t i = samples[j];
        const int32_t bin = codes[static_cast<int64_t>(i) * p + feature];
        if (bin >= nb) continue;
        const float w = weight_of(weights, i);
        const float v = y[i];
        if (summable[0]) atomicAdd(&s_wy[bin], fixed_point::to_fixed(v * w, scale[0]));
        if (summable[1]) atomicAdd(&s_wyy[bin], fixed_point::to_fixed(v * v * w, scale[1]));
        if (summable[2]) atomicAdd(&s_w[bin], fixed_point::to_fixed(w, scale[2]));
    }
    __syncthreads();
    for (int32_t k = threadIdx.x; k < nb; k += blockDim.x) {
        sum_wy[k] = cell_value(s_wy[k], scale[0], summable[0]);
        sum_wyy[k] = cell_value(s_wyy[k], scale[1], summable[1]);
        sum_w[k] = cell_value(s_w[k], scale[2], summable[2]);
    }
}

// Lowest weighted impurity over the boundaries after bins 0 .. nb - 2 with
// at least weight 1 on each side; the first bin wins ties.
struct BinSplit {
    float score = kNoSplitScore;
    int32_t bin = 0;
};

// Weighted Gini of a class histogram (stride nclass, the first 32 classes read).
__device__ inline BinSplit best_class_split(const float* histogram, int32_t nb, int32_t nclass) {
    const int32_t nclass_capped = nclass < kGpuMaxClasses ? nclass : kGpuMaxClasses;
    float left[kGpuMaxClasses];
    float right[kGpuMaxClasses];
    float rw = 0.0f;
    for (int32_t c = 0; c < nclass_capped; ++c) {
        left[c] = 0.0f;
        right[c] = 0.0f;
        for (int32_t b = 0; b < nb; ++b) right[c] += histogram[b * nclass + c];
        rw += right[c];
    }
    float lw = 0.0f;
    BinSplit best;
    for (int32_t t = 0; t + 1 < nb; ++t) {
        for (int32_t c = 0; c < nclass_capped; ++c) {
            const float h = histogram[t * nclass + c];
            left[c] += h;
            right[c] -= h;
            lw += h;
            rw -= h;
        }
        if (lw < 1.0f || rw < 1.0f) continue;
        float gl = 1.0f;
        float gr = 1.0f;
        for (int32_t c = 0; c < nclass_capped; ++c) {
            gl -= (left[c] / lw) * (left[c] / lw);
            gr -= (right[c] / rw) * (right[c] / rw);
        }
        const float score = (lw * gl + rw * gr) / (lw + rw);
        if (score < best.score) best = BinSplit{score, t};
    }
    return best;
}

// Weighted variance of a regression histogram.
__device__ inline BinSplit best_regression_split(const float* sum_wy, const float* sum_wyy,
                                                 const float* sum_w, int32_t nb) {
    float ts = 0.0f;
    float ts2 = 0.0f;
    float tw = 0.0f;
    for (int32_t b = 0; b < nb; ++b) {
        ts += sum_wy[b];
        ts2 += sum_wyy[b];
        tw += sum_w[b];
    }
    float ls = 0.0f;
    float ls2 = 0.0f;
    float lw = 0.0f;
    BinSplit best;
    for (int32_t t = 0; t + 1 < nb; ++t) {
        ls += sum_wy[t];
        ls2 += sum_wyy[t];
        lw += sum_w[t];
        const float rs = ts - ls;
        const float rs2 = ts2 - ls2;
        const float rw = tw - lw;
        if (lw < 1.0f || rw < 1.0f) continue;
        const float var_l = ls2 / lw - (ls / lw) * (ls / lw);
        const float var_r = rs2 / rw - (rs / rw) * (rs / rw);
        const float score = (lw * var_l + rw * var_r) / (lw + rw);
        if (score < best.score) best = BinSplit{score, t};
    }
    return best;
}

// The threshold of a boundary: the bin's upper edge, or the category itself.
__device__ inline float split_value_of(const BinSplit& s, const float* edges, bool categorical) {
    return categorical ? static_cast<float>(s.bin) : edges[s.bin + 1];
}

}  // namespace binned_split
}  // namespace cuda
}  // namespace rf
