// Histogram binning of a CSR training matrix: per-feature edges by the rule
// of the dense binning (rf_histogram_gpu.cuh: each of up to n_bins distinct
// values its own bin, right-closed, NaN in the last used bin), a one-byte
// code per stored value, and the code of the implicit zeros of each feature,
// which is the code 0.0 itself gets, so the search puts them where routing
// sends them also when a column holds negative values.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/binning/rf_histogram_gpu.cuh"
#include "cuda/common/device_buffer.cuh"
#include "cuda/common/sparse_csr_device.cuh"
#include "sparse_matrix.hpp"

namespace rf {
namespace cuda {

struct GpuSparseBinnedData {
    DeviceBuffer<uint8_t> bins;              // one code per stored value (nnz)
    DeviceBuffer<float> edges;               // (n_bins + 1) per feature
    DeviceBuffer<int32_t> bins_per_feature;  // bins in use per feature
    DeviceBuffer<int32_t> zero_bins;         // code of an implicit zero per feature
    int32_t n_bins = 256;
    int32_t nnz = 0;
    int32_t n_features = 0;
    bool ready = false;
};

// Frees rec's arrays and allocates them for nnz stored values and
// n_features features (codes and counts zeroed).
cudaError_t allocate_sparse_binned_data(GpuSparseBinnedData* rec, int32_t nnz,
                                        int32_t n_features, int32_t n_bins);
void free_sparse_binned_data(GpuSparseBinnedData* rec);

// Edges, bins per feature and zero codes from the host copy of the matrix;
// n_bins is clamped to 2 .. 256. Synchronises the stream.
cudaError_t build_sparse_bin_edges(const SparseMatrixCSR& host, int32_t n_bins,
                                   GpuSparseBinnedData* rec, cudaStream_t stream);

// Codes every stored value of the device matrix (no synchronisation).
cudaError_t launch_bin_sparse_data(const CudaSparseMatrixCSR& m, GpuSparseBinnedData* rec,
                                   cudaStream_t stream);

// Sample order of every feature by ascending value (implicit entries 0.0),
// n_features x n; ties keep ascending samples up to n = 4096.
cudaError_t launch_presort_sparse(const CudaSparseMatrixCSR& m, int32_t n, int32_t n_features,
                                  int32_t* presorted, cudaStream_t stream);

__global__ void gpu_bin_sparse_data_kernel(CudaSparseMatrixCSR m, const float* edges,
                                           const int32_t* bins_per_feature, int32_t n_bins,
                                           uint8_t* bins);
__global__ void gpu_sparse_zero_bins_kernel(const float* edges, const int32_t* bins_per_feature,
                                            int32_t n_features, int32_t n_bins,
                                            int32_t* zero_bins);
__global__ void gpu_presort_sparse_kernel(CudaSparseMatrixCSR m, int32_t n, int32_t n_features,
                                          int32_t* presorted);

}  // namespace cuda
}  // namespace rf
