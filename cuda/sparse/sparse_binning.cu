// Bin edges and codes of a CSR training matrix.
// CPU counterpart: core/binning.cpp.
#include "cuda/sparse/sparse_binning.cuh"

#include <algorithm>
#include <cmath>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/binning/rf_histogram_gpu.cuh"

namespace rf {
namespace cuda {

namespace {

constexpr int32_t kInsertionSortLimit = 4096;

// Sorted distinct non-NaN values of every column, the implicit zeros
// included when a column stores fewer values than there are rows;
// concatenated, with each column's start in starts (n_cols + 1 entries).
void distinct_column_values(const SparseMatrixCSR& host, std::vector<float>& values,
                            std::vector<int64_t>& starts) {
    const int32_t p = host.n_cols;
    std::vector<int64_t> stored(static_cast<size_t>(p) + 1, 0);
    for (int32_t k = 0; k < host.nnz; ++k) ++stored[static_cast<size_t>(host.indices[k]) + 1];
    std::vector<int64_t> begin(static_cast<size_t>(p) + 1, 0);
    for (int32_t f = 0; f < p; ++f) begin[f + 1] = begin[f] + stored[f + 1] + 1;
    values.assign(static_cast<size_t>(begin[p]), 0.0f);
    std::vector<int64_t> fill(begin.begin(), begin.end() - 1);
    for (int32_t k = 0; k < host.nnz; ++k) values[fill[host.indices[k]]++] = host.data[k];
    starts.assign(static_cast<size_t>(p) + 1, 0);
    int64_t out = 0;
    for (int32_t f = 0; f < p; ++f) {
        const auto first = values.begin() + begin[f];
        auto last = values.begin() + fill[f];
        if (stored[f + 1] < host.n_rows) *last++ = 0.0f;
        last = std::remove_if(first, last, [](float v) { return std::isnan(v); });
        std::sort(first, last);
        last = std::unique(first, last);
        starts[f] = out;
        out = static_cast<int64_t>(std::copy(first, last, values.begin() + out) - values.begin());
    }
    starts[p] = out;
    values.resize(static_cast<size_t>(out));
}

}  // namespace

cudaError_t allocate_sparse_binned_data(GpuSparseBinnedData* rec, int32_t nnz,
                                        int32_t n_features, int32_t n_bins) {
    free_sparse_binned_data(rec);
    rec->nnz = std::max(nnz, 0);
    rec->n_features = std::max(n_features, 0);
    rec->n_bins = n_bins;
    const size_t p = static_cast<size_t>(rec->n_features);
    cudaError_t err = rec->bins.allocate_zeroed(static_cast<size_t>(rec->nnz));
    if (err == cudaSuccess) err = rec->edges.allocate((static_cast<size_t>(n_bins) + 1) * p);
    if (err == cudaSuccess) err = rec->bins_per_feature.allocate_zeroed(p);
    if (err == cudaSuccess) err = rec->zero_bins.allocate_zeroed(p);
    if (err != cudaSuccess) {
        free_sparse_binned_data(rec);
        return err;
    }
    rec->ready = true;
    return cudaSuccess;
}

void free_sparse_binned_data(GpuSparseBinnedData* rec) {
    rec->bins.reset();
    rec->edges.reset();
    rec->bins_per_feature.reset();
    rec->zero_bins.reset();
    rec->ready = false;
}

cudaError_t build_sparse_bin_edges(const SparseMatrixCSR& host, int32_t n_bins,
                                   GpuSparseBinnedData* rec, cudaStream_t stream) {
    n_bins = clamp_histogram_bins(n_bins);
    cudaError_t err = allocate_sparse_binned_data(rec, host.nnz, host.n_cols, n_bins);
    if (err != cudaSuccess || host.n_cols < 1) return err;

    std::vector<float> values;
    std::vector<int64_t> starts;
    distinct_column_values(host, values, starts);
    DeviceBuffer<float> distinct;
    if ((err = distinct.assign(values.data(), values.size())) != cudaSuccess) return err;

    // The dense binning's edge kernel, one feature at a time.
    const size_t stride = static_cast<size_t>(n_bins) + 1;
    for (int32_t f = 0; f < host.n_cols; ++f) {
        const int32_t u = static_cast<int32_t>(starts[f + 1] - starts[f]);
        launch(compute_bin_edges_kernel, 1, 1, 0, stream,
               static_cast<const float*>(distinct.get() + starts[f]), u, n_bins,
               rec->edges.get() + static_cast<size_t>(f) * stride,
               rec->bins_per_feature.get() + f);
        if ((err = cudaGetLastError()) != cudaSuccess) return err;
    }
    launch_n(gpu_sparse_zero_bins_kernel, host.n_cols, stream,
             static_cast<const float*>(rec->edges.get()),
             static_cast<const int32_t*>(rec->bins_per_feature.get()), host.n_cols, n_bins,
             rec->zero_bins.get());
    if ((err = cudaGetLastError()) != cudaSuccess) return err;
    return cudaStreamSynchronize(stream);
}

cudaError_t launch_bin_sparse_data(const CudaSparseMatrixCSR& m, GpuSparseBinnedData* rec,
                                   cudaStream_t stream) {
    if (!rec->ready || m.nnz < 1) return cudaSuccess;
    launch_n(gpu_bin_sparse_data_kernel, m.nnz, stream, m,
             static_cast<const float*>(rec->edges.get()),
             static_cast<const int32_t*>(rec->bins_per_feature.get()), rec->n_bins,
             rec->bins.get());
    return cudaGetLastError();
}

cudaError_t launch_presort_sparse(const CudaSparseMatrixCSR& m, int32_t n, int32_t n_features,
                                  int32_t* presorted, cudaStream_t stream) {
    if (n_features < 1) return cudaSuccess;
    launch(gpu_presort_sparse_kernel, static_cast<unsigned>(n_features), 1, 0, stream, m, n,
           n_features, presorted);
    return cudaGetLastError();
}

__global__ void gpu_bin_sparse_data_kernel(CudaSparseMatrixCSR m, const float* edges,
                                           const int32_t* bins_per_feature, int32_t n_bins,
                                           uint8_t* bins) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= m.nnz) return;
    const int32_t f = m.d_indices[i];
    if (f < 0 || f >= m.n_cols) {
        bins[i] = 0;
        return;
    }
    const float* e = edges + static_cast<int64_t>(f) * (n_bins + 1);
    bins[i] = static_cast<uint8_t>(bin_code(m.d_data[i], e, bins_per_feature[f]));
}

__global__ void gpu_sparse_zero_bins_kernel(const float* edges, const int32_t* bins_per_feature,
                                            int32_t n_features, int32_t n_bins,
                                            int32_t* zero_bins) {
    const int32_t f = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (f >= n_features) return;
    zero_bins[f] = bin_code(0.0f, edges + static_cast<int64_t>(f) * (n_bins + 1),
                                   bins_per_feature[f]);
}

__global__ void gpu_presort_sparse_kernel(CudaSparseMatrixCSR m, int32_t n, int32_t n_features,
                                          int32_t* presorted) {
    const int32_t f = static_cast<int32_t>(blockIdx.x);
    if (f >= n_features || threadIdx.x != 0) return;
    int32_t* order = presorted + static_cast<int64_t>(f) * n;
    for (int32_t i = 0; i < n; ++i) order[i] = i;
    if (n <= kInsertionSortLimit) {
        // Strictly greater values move: equal values keep ascending samples.
        for (int32_t i = 1; i < n; ++i) {
            const int32_t s = order[i];
            const float v = csr_entry(m, s, f);
            int32_t j = i - 1;
            while (j >= 0 && csr_entry(m, order[j], f) > v) {
                order[j + 1] = order[j];
                --j;
            }
            order[j + 1] = s;
        }
        return;
    }
    const int32_t gaps[] = {701, 301, 132, 57, 23, 10, 4, 1};
    for (const int32_t gap : gaps) {
        if (gap >= n) continue;
        for (int32_t i = gap; i < n; ++i) {
            const int32_t s = order[i];
            const float v = csr_entry(m, s, f);
            int32_t j = i;
            while (j >= gap && csr_entry(m, order[j - gap], f) > v) {
                order[j] = order[j - gap];
                j -= gap;
            }
            order[j] = s;
        }
    }
}

}  // namespace cuda
}  // namespace rf
