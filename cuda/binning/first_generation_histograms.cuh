// First form of histogram training for dense input: codes cells into bins
// on the edges of the CPU binning records, builds one feature's class or
// regression histogram over a sample list, and finds the best bin boundary.
// Kept beside rf_histogram_gpu; no fit uses it.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "binning.hpp"

namespace rf {

// Codes the n x p row-major device matrix into device codes with the bins
// of the p records. Synchronises the stream.
void launch_bin_data(const float* x, int32_t n, int32_t p, const FeatureBins* bins,
                     uint8_t* codes, cudaStream_t stream);

// Class histogram (n_bins x nclass, bin-major) of one feature over a
// sample list. Prints a warning and launches nothing when the histogram
// would not fit in 48 KB of shared memory (8 bytes a cell).
void launch_build_classification_histogram(const uint8_t* codes, const int32_t* labels,
                                           const float* weights, const int32_t* samples,
                                           int32_t count, int32_t feature, int32_t p,
                                           int32_t n_bins, int32_t nclass, float* histogram,
                                           cudaStream_t stream);

// Sums of w*y, w*y*y and w per bin of one feature over a sample list.
void launch_build_regression_histogram(const uint8_t* codes, const float* targets,
                                       const float* weights, const int32_t* samples,
                                       int32_t count, int32_t feature, int32_t p, int32_t n_bins,
                                       float* sum_wy, float* sum_wyy, float* sum_w,
                                       cudaStream_t stream);

namespace cuda {

constexpr int32_t kFeatureEdgeStride = 257;

__global__ void gpu_bin_data_kernel(const float* matrix, int32_t n, int32_t p,
                                    const int32_t* bin_counts, const int32_t* categorical,
                                    const int32_t* two_bin, const float* edges, uint8_t* codes);
__global__ void gpu_build_classification_histogram_kernel(const uint8_t* codes,
                                                          const int32_t* labels,
                                                          const float* weights,
                                                          const int32_t* samples, int32_t count,
                                                          int32_t feature, int32_t p,
                                                          int32_t n_bins, int32_t nclass,
                                                          float* histogram);
__global__ void gpu_build_regression_histogram_kernel(const uint8_t* codes,
                                                      const float* targets, const float* weights,
                                                      const int32_t* samples, int32_t count,
                                                      int32_t feature, int32_t p, int32_t n_bins,
                                                      float* sum_wy, float* sum_wyy,
                                                      float* sum_w);
// Thread 0 of the block does the whole search; one thread suffices.
__global__ void gpu_find_best_split_classification_kernel(const float* histogram,
                                                          int32_t n_bins, int32_t nclass,
                                                          const float* edges, bool categorical,
                                                          float* best_score, int32_t* best_bin,
                                                          float* split_value);
__global__ void gpu_find_best_split_regression_kernel(const float* sum_wy, const float* sum_wyy,
                                                      const float* sum_w, int32_t n_bins,
                                                      const float* edges, bool categorical,
                                                      float* best_score, int32_t* best_bin,
                                                      float* split_value);

}  // namespace cuda
}  // namespace rf
