// The device bodies both generations of histogram kernels run: one
// feature's class or regression histogram over a sample list, and the best
// boundary between bins of such a histogram. The kernels of
// rf_histogram_gpu and first_generation_histograms keep their names and
// launch shapes and call these, so the two generations cannot drift apart.
#pragma once

#include <cstdint>

#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {
namespace binned_split {

constexpr float kNoSplitScore = 1e20f;
// Classes a split search scores; further classes are not read.
constexpr int32_t kSplitClasses = 32;

// The feature's codes of the listed samples summed per (bin, class), bin-major
// with stride C, in shared memory (nb * C floats) and then copied out.
__device__ inline void build_class_histogram(const uint8_t* codes, const int32_t* labels,
                                             const float* weights, const int32_t* samples,
                                             int32_t count, int32_t feature, int32_t p,
                                             int32_t nb, int32_t C, float* shared,
                                             float* histogram) {
    const int32_t cells = nb * C;
    for (int32_t k = threadIdx.x; k < cells; k += blockDim.x) shared[k] = 0.0f;
    __syncthreads();
    for (int32_t j = threadIdx.x; j < count; j += blockDim.x) {
        const int32_t i = samples[j];
        const int32_t bin = codes[static_cast<int64_t>(i) * p + feature];
        const int32_t c = labels[i];
        if (bin < nb && c >= 0 && c < C)
            atomicAdd(&shared[bin * C + c], weights != nullptr ? weights[i] : 1.0f);
    }
    __syncthreads();
    for (int32_t k = threadIdx.x; k < cells; k += blockDim.x) histogram[k] = shared[k];
}

// Sums of w*y, w*y*y and w per bin, in shared memory (3 * nb floats) and
// then copied out.
__device__ inline void build_regression_histogram(const uint8_t* codes, const float* y,
                                                  const float* weights, const int32_t* samples,
                                                  int32_t count, int32_t feature, int32_t p,
                                                  int32_t nb, float* shared, float* sum_wy,
                                                  float* sum_wyy, float* sum_w) {
    float* s_wy = shared;
    float* s_wyy = shared + nb;
    float* s_w = shared + 2 * nb;
    for (int32_t k = threadIdx.x; k < 3 * nb; k += blockDim.x) shared[k] = 0.0f;
    __syncthreads();
    for (int32_t j = threadIdx.x; j < count; j += blockDim.x) {
        const int32_t i = samples[j];
        const int32_t bin = codes[static_cast<int64_t>(i) * p + feature];
        if (bin >= nb) continue;
        const float w = weights != nullptr ? weights[i] : 1.0f;
        const float v = y[i];
        atomicAdd(&s_wy[bin], v * w);
        atomicAdd(&s_wyy[bin], v * v * w);
        atomicAdd(&s_w[bin], w);
    }
    __syncthreads();
    for (int32_t k = threadIdx.x; k < nb; k += blockDim.x) {
        sum_wy[k] = s_wy[k];
        sum_wyy[k] = s_wyy[k];
        sum_w[k] = s_w[k];
    }
}

// Lowest weighted impurity over the boundaries after bins 0 .. nb - 2 with
// at least weight 1 on each side; the first bin wins ties.
struct BinSplit {
    float score = kNoSplitScore;
    int32_t bin = 0;
};

// Weighted Gini of a class histogram (stride C, the first 32 classes read).
__device__ inline BinSplit best_class_split(const float* histogram, int32_t nb, int32_t C) {
    const int32_t K = C < kSplitClasses ? C : kSplitClasses;
    float left[kSplitClasses];
    float right[kSplitClasses];
    float rw = 0.0f;
    for (int32_t c = 0; c < K; ++c) {
        left[c] = 0.0f;
        right[c] = 0.0f;
        for (int32_t b = 0; b < nb; ++b) right[c] += histogram[b * C + c];
        rw += right[c];
    }
    float lw = 0.0f;
    BinSplit best;
    for (int32_t t = 0; t + 1 < nb; ++t) {
        for (int32_t c = 0; c < K; ++c) {
            const float h = histogram[t * C + c];
            left[c] += h;
            right[c] -= h;
            lw += h;
            rw -= h;
        }
        if (lw < 1.0f || rw < 1.0f) continue;
        float gl = 1.0f;
        float gr = 1.0f;
        for (int32_t c = 0; c < K; ++c) {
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
