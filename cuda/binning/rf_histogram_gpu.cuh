// Histogram binning of the dense training matrix on the device: quantile
// edges from the sorted distinct values of each feature and one-byte bin
// codes per cell, plus a per-feature split search over binned codes.
//
// Bin b of feature f covers edges[b] < v <= edges[b + 1]; values above the
// last used edge and NaN fall in the last used bin, so code <= t exactly
// when v <= edges[t + 1] (the split test of the tree kernel).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/common/device_buffer.cuh"
#include "gpu_services.hpp"

namespace rf {
namespace cuda {

// Bin of v among the first nb bins of edges e (bin b covers
// e[b] < v <= e[b + 1]); above the last edge and NaN give nb - 1. The
// dense and the CSR codes both follow it.
__host__ __device__ inline int32_t bin_code(float v, const float* e, int32_t nb) {
    int32_t lo = 0;
    int32_t hi = nb;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (v <= e[mid + 1]) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo >= nb ? (nb > 0 ? nb - 1 : 0) : lo;
}

constexpr int32_t kMinHistogramBins = 2;
constexpr int32_t kMaxHistogramBins = 256;

// Binned copy of one batch's matrix; deleting the record frees its arrays.
struct GpuBinnedData {
    DeviceBuffer<uint8_t> bins;        // n_samples x n_features, sample-major
    DeviceBuffer<float> edges;         // n_features x (n_bins + 1), feature-major
    DeviceBuffer<int32_t> edges_used;  // bins in use per feature (1 .. n_bins)
    int32_t n_samples = 0;
    int32_t n_features = 0;
    int32_t n_bins = kMaxHistogramBins;
    bool allocated = false;
};

// The per-feature split search's record. Nothing in the library creates
// one; destroy_gpu_histogram (gpu_services.hpp) releases it.
struct GpuHistogram {
    DeviceBuffer<uint8_t> bins;              // n x m codes, sample-major
    DeviceBuffer<float> edges;               // 257 per feature
    DeviceBuffer<int32_t> bins_per_feature;  // bins in use per feature
    DeviceBuffer<int32_t> categorical;       // nonzero: answer a bin, not an edge
    DeviceBuffer<uint8_t> reserved;          // not read
    DeviceBuffer<float> class_hist;          // bins x classes of the last search
    DeviceBuffer<float> reg_sum;
    DeviceBuffer<float> reg_sum2;
    DeviceBuffer<float> reg_count;
    int32_t n_samples = 0;
    int32_t n_features = 0;
    int32_t max_bins = kMaxHistogramBins;
    int32_t nclass = 0;
    bool ready = false;
};

// n_bins clamped to the range one-byte codes can hold.
int32_t clamp_histogram_bins(int32_t n_bins);

// Edges of the m features from the first `rows` rows of the device matrix x
// (row-major, at least rows x m). Replaces any arrays rec holds; bins is
// allocated zeroed for rows x m cells. NaN cells do not take part in the
// edges. Throws std::runtime_error ("CUDA error: ...") when an allocation
// fails and lets Thrust's exceptions through; rec stays deletable.
void build_bin_edges_gpu(const float* x, int32_t rows, int32_t m, int32_t n_bins,
                         GpuBinnedData* rec, cudaStream_t stream);

// Codes every cell of rec->n_samples rows of x into rec->bins (no
// synchronisation).
void launch_bin_dense_data(const float* x, GpuBinnedData* rec, cudaStream_t stream);

// Best bin boundary of feature f over `count` listed samples (device
// arrays; weights may be null). best_out and split_out are host pointers;
// no split answers best 1e20, split 0.
void histogram_find_split_classification(GpuHistogram* h, const int32_t* samples,
                                         int32_t count, int32_t f, const int32_t* labels,
                                         const float* weights, int32_t nclass, float* best_out,
                                         float* split_out, cudaStream_t stream);
void histogram_find_split_regression(GpuHistogram* h, const int32_t* samples, int32_t count,
                                     int32_t f, const float* y, const float* weights,
                                     float* best_out, float* split_out, cudaStream_t stream);

__global__ void extract_column_kernel(const float* x, float* out, int32_t rows, int32_t m,
                                      int32_t f);
__global__ void compute_bin_edges_kernel(const float* values, int32_t u, int32_t n_bins,
                                         float* edges, int32_t* bins_used);
__global__ void gpu_bin_dense_data_kernel(const float* x, int32_t n, int32_t m,
                                          const float* edges, const int32_t* edges_used,
                                          int32_t n_bins, uint8_t* bins);
__global__ void gpu_histogram_build_classification_kernel(const uint8_t* codes,
                                                          const int32_t* labels,
                                                          const float* weights,
                                                          const int32_t* samples, int32_t count,
                                                          int32_t f, int32_t m, int32_t nb,
                                                          int32_t nclass, float* histogram);
__global__ void gpu_histogram_find_split_classification_kernel(const float* histogram,
                                                               int32_t nb, int32_t nclass,
                                                               const float* edges,
                                                               bool categorical, float* best,
                                                               float* split);
__global__ void gpu_histogram_build_regression_kernel(const uint8_t* codes, const float* y,
                                                      const float* weights,
                                                      const int32_t* samples, int32_t count,
                                                      int32_t f, int32_t m, int32_t nb,
                                                      float* sums, float* squared_sums,
                                                      float* weights_out);
__global__ void gpu_histogram_find_split_regression_kernel(const float* sums,
                                                           const float* squared_sums,
                                                           const float* weights, int32_t nb,
                                                           const float* edges, bool categorical,
                                                           float* best, float* split);

}  // namespace cuda
}  // namespace rf
