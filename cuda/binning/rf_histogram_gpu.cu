// Quantile binning of the dense matrix on the device and the split search
// over binned codes (see the header for the bin rule).
// CPU counterpart: core/binning.cpp.
#include "cuda/binning/rf_histogram_gpu.cuh"

#include <thrust/execution_policy.h>
#include <thrust/remove.h>
#include <thrust/sort.h>
#include <thrust/unique.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cuda/common/launch.cuh"
#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

namespace {

constexpr float kNoSplitScore = 1e20f;
constexpr int64_t kSharedLimitBytes = 49152;
constexpr int32_t kSplitClasses = 32;
constexpr int32_t kHistogramEdgeStride = 257;

struct IsNan {
    __host__ __device__ bool operator()(float v) const { return v != v; }
};

void no_split(float* best_out, float* split_out) {
    if (best_out != nullptr) *best_out = kNoSplitScore;
    if (split_out != nullptr) *split_out = 0.0f;
}

// Host copy of one int of a device array; false when the copy fails.
bool read_device_int(const int32_t* p, int32_t& out) {
    if (cudaMemcpy(&out, p, sizeof(int32_t), cudaMemcpyDeviceToHost) != cudaSuccess) {
        clear_cuda_error();
        return false;
    }
    return true;
}

// Feature f's bins in use and categorical flag, when a search can run.
bool searchable_feature(const GpuHistogram* h, int32_t count, int32_t f, int32_t& nb,
                        bool& categorical) {
    if (h == nullptr || !h->ready || count <= 1 || f < 0 || f >= h->n_features) return false;
    if (h->bins_per_feature.size() < static_cast<size_t>(h->n_features)) return false;
    int32_t flag = 0;
    if (!read_device_int(h->bins_per_feature.get() + f, nb)) return false;
    if (h->categorical.size() > static_cast<size_t>(f) &&
        !read_device_int(h->categorical.get() + f, flag))
        return false;
    categorical = flag != 0;
    return nb > 1;
}

// Copies a search's two outputs to the host.
bool download_pair(const DeviceBuffer<float>& best, const DeviceBuffer<float>& split,
                   float* best_out, float* split_out) {
    float b = kNoSplitScore;
    float s = 0.0f;
    if (best.download(&b, 1) != cudaSuccess || split.download(&s, 1) != cudaSuccess) {
        clear_cuda_error();
        return false;
    }
    *best_out = b;
    *split_out = s;
    return true;
}

}  // namespace

int32_t clamp_histogram_bins(int32_t n_bins) {
    return std::min(std::max(n_bins, kMinHistogramBins), kMaxHistogramBins);
}

__global__ void extract_column_kernel(const float* x, float* out, int32_t rows, int32_t m,
                                      int32_t f) {
    const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < rows) out[i] = x[i * m + f];
}

__global__ void compute_bin_edges_kernel(const float* v, int32_t u, int32_t n_bins, float* e,
                                         int32_t* bins_used) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    if (u <= 0) {
        *bins_used = 1;
        for (int32_t j = 0; j <= n_bins; ++j) e[j] = static_cast<float>(j);
        return;
    }
    if (u <= 2) {
        *bins_used = 2;
        e[0] = v[0] - 1.0f;
        e[1] = (v[0] + v[u - 1]) / 2.0f;
        e[2] = v[u - 1] + 1.0f;
        for (int32_t j = 3; j <= n_bins; ++j) e[j] = e[2];
        return;
    }
    // Right-closed quantile bins: each upper edge is the largest value in
    // its bin, so with u <= n_bins every distinct value has a bin of its own.
    const int32_t nb = u < n_bins ? u : n_bins;
    *bins_used = nb;
    e[0] = v[0] - 1.0f;
    for (int32_t j = 1; j <= nb; ++j) {
        const int64_t rank = (static_cast<int64_t>(j) * u + nb - 1) / nb - 1;
        e[j] = v[rank];
    }
    for (int32_t j = nb + 1; j <= n_bins; ++j) e[j] = e[nb];
    for (int32_t j = 1; j <= nb; ++j)
        if (!(e[j] > e[j - 1])) e[j] = e[j - 1] + 1e-7f;
}

__global__ void gpu_bin_dense_data_kernel(const float* x, int32_t n, int32_t m,
                                          const float* edges, const int32_t* edges_used,
                                          int32_t n_bins, uint8_t* bins) {
    const int64_t idx = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (idx >= static_cast<int64_t>(n) * m) return;
    const int32_t f = static_cast<int32_t>(idx % m);
    const int32_t nb = edges_used[f];
    if (nb < 1) {
        bins[idx] = 0;
        return;
    }
    const float v = x[idx];
    const float* e = edges + static_cast<int64_t>(f) * (n_bins + 1);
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
    bins[idx] = static_cast<uint8_t>(lo == nb ? nb - 1 : lo);
}

void build_bin_edges_gpu(const float* x, int32_t rows, int32_t m, int32_t n_bins,
                         GpuBinnedData* rec, cudaStream_t stream) {
    if (rec == nullptr) return;
    rec->bins.reset();
    rec->edges.reset();
    rec->edges_used.reset();
    rec->allocated = false;

    rows = std::max(rows, 0);
    m = std::max(m, 0);
    n_bins = clamp_histogram_bins(n_bins);
    rec->n_samples = rows;
    rec->n_features = m;
    rec->n_bins = n_bins;

    const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(m);
    const size_t stride = static_cast<size_t>(n_bins) + 1;
    throw_on_cuda_error(rec->bins.allocate_zeroed(cells));
    throw_on_cuda_error(rec->edges.allocate(static_cast<size_t>(m) * stride));
    throw_on_cuda_error(rec->edges_used.allocate_zeroed(static_cast<size_t>(m)));
    rec->allocated = true;
    if (m == 0) return;

    DeviceBuffer<float> column;
    throw_on_cuda_error(column.allocate(std::max<size_t>(static_cast<size_t>(rows), 1)));
    float* col = column.get();
    for (int32_t f = 0; f < m; ++f) {
        launch_n(extract_column_kernel, rows, stream, x, col, rows, m, f);
        throw_on_cuda_error(cudaStreamSynchronize(stream));
        // NaN has no place in an order: it is left out of the edges and
        // coded into the last used bin.
        float* kept = thrust::remove_if(thrust::device, col, col + rows, IsNan());
        thrust::sort(thrust::device, col, kept);
        float* distinct = thrust::unique(thrust::device, col, kept);
        const int32_t u = static_cast<int32_t>(distinct - col);
        launch(compute_bin_edges_kernel, 1, 1, 0, stream, static_cast<const float*>(col), u,
               n_bins, rec->edges.get() + static_cast<size_t>(f) * stride,
               rec->edges_used.get() + f);
    }
    throw_on_cuda_error(cudaGetLastError());
    throw_on_cuda_error(cudaStreamSynchronize(stream));
}

void launch_bin_dense_data(const float* x, GpuBinnedData* rec, cudaStream_t stream) {
    if (rec == nullptr || !rec->allocated) return;
    const int64_t cells = static_cast<int64_t>(rec->n_samples) * rec->n_features;
    if (cells <= 0) return;
    launch_n(gpu_bin_dense_data_kernel, cells, stream, x, rec->n_samples, rec->n_features,
             static_cast<const float*>(rec->edges.get()),
             static_cast<const int32_t*>(rec->edges_used.get()), rec->n_bins, rec->bins.get());
}

void destroy_gpu_histogram(GpuHistogram* histogram) { delete histogram; }

__global__ void gpu_histogram_build_classification_kernel(const uint8_t* codes,
                                                          const int32_t* labels,
                                                          const float* weights,
                                                          const int32_t* samples, int32_t count,
                                                          int32_t f, int32_t m, int32_t nb,
                                                          int32_t C, float* histogram) {
    KAV_DYNAMIC_SHARED(float, s_hist);
    const int32_t cells = nb * C;
    for (int32_t k = threadIdx.x; k < cells; k += blockDim.x) s_hist[k] = 0.0f;
    __syncthreads();
    for (int32_t j = threadIdx.x; j < count; j += blockDim.x) {
        const int32_t i = samples[j];
        const int32_t bin = codes[static_cast<int64_t>(i) * m + f];
        const int32_t c = labels[i];
        if (bin < nb && c >= 0 && c < C)
            atomicAdd(&s_hist[bin * C + c], weights != nullptr ? weights[i] : 1.0f);
    }
    __syncthreads();
    for (int32_t k = threadIdx.x; k < cells; k += blockDim.x) histogram[k] = s_hist[k];
}

__global__ void gpu_histogram_find_split_classification_kernel(const float* histogram,
                                                               int32_t nb, int32_t C,
                                                               const float* edges,
                                                               bool categorical, float* best,
                                                               float* split) {
    if (threadIdx.x != 0) return;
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
    float best_score = kNoSplitScore;
    int32_t best_t = 0;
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
        if (score < best_score) {
            best_score = score;
            best_t = t;
        }
    }
    *best = best_score;
    *split = categorical ? static_cast<float>(best_t) : edges[best_t + 1];
}

__global__ void gpu_histogram_build_regression_kernel(const uint8_t* codes, const float* y,
                                                      const float* weights,
                                                      const int32_t* samples, int32_t count,
                                                      int32_t f, int32_t m, int32_t nb,
                                                      float* sums, float* squared_sums,
                                                      float* weights_out) {
    KAV_DYNAMIC_SHARED(float, s_mem);
    float* s_sum = s_mem;
    float* s_sum2 = s_mem + nb;
    float* s_w = s_mem + 2 * nb;
    for (int32_t k = threadIdx.x; k < 3 * nb; k += blockDim.x) s_mem[k] = 0.0f;
    __syncthreads();
    for (int32_t j = threadIdx.x; j < count; j += blockDim.x) {
        const int32_t i = samples[j];
        const int32_t bin = codes[static_cast<int64_t>(i) * m + f];
        if (bin >= nb) continue;
        const float w = weights != nullptr ? weights[i] : 1.0f;
        const float v = y[i];
        atomicAdd(&s_sum[bin], v * w);
        atomicAdd(&s_sum2[bin], v * v * w);
        atomicAdd(&s_w[bin], w);
    }
    __syncthreads();
    for (int32_t k = threadIdx.x; k < nb; k += blockDim.x) {
        sums[k] = s_sum[k];
        squared_sums[k] = s_sum2[k];
        weights_out[k] = s_w[k];
    }
}

__global__ void gpu_histogram_find_split_regression_kernel(const float* sums,
                                                           const float* squared_sums,
                                                           const float* weights, int32_t nb,
                                                           const float* edges, bool categorical,
                                                           float* best, float* split) {
    if (threadIdx.x != 0) return;
    float ts = 0.0f;
    float ts2 = 0.0f;
    float tw = 0.0f;
    for (int32_t b = 0; b < nb; ++b) {
        ts += sums[b];
        ts2 += squared_sums[b];
        tw += weights[b];
    }
    float ls = 0.0f;
    float ls2 = 0.0f;
    float lw = 0.0f;
    float best_score = kNoSplitScore;
    int32_t best_t = 0;
    for (int32_t t = 0; t + 1 < nb; ++t) {
        ls += sums[t];
        ls2 += squared_sums[t];
        lw += weights[t];
        const float rs = ts - ls;
        const float rs2 = ts2 - ls2;
        const float rw = tw - lw;
        if (lw < 1.0f || rw < 1.0f) continue;
        const float var_l = ls2 / lw - (ls / lw) * (ls / lw);
        const float var_r = rs2 / rw - (rs / rw) * (rs / rw);
        const float score = (lw * var_l + rw * var_r) / (lw + rw);
        if (score < best_score) {
            best_score = score;
            best_t = t;
        }
    }
    *best = best_score;
    *split = categorical ? static_cast<float>(best_t) : edges[best_t + 1];
}

void histogram_find_split_classification(GpuHistogram* h, const int32_t* samples,
                                         int32_t count, int32_t f, const int32_t* labels,
                                         const float* weights, int32_t C, float* best_out,
                                         float* split_out, cudaStream_t stream) {
    no_split(best_out, split_out);
    int32_t nb = 0;
    bool categorical = false;
    if (best_out == nullptr || split_out == nullptr || C < 1 ||
        !searchable_feature(h, count, f, nb, categorical))
        return;
    const int64_t shared_bytes = static_cast<int64_t>(nb) * C * 4;
    if (shared_bytes > kSharedLimitBytes) return;
    if (h->class_hist.size() < static_cast<size_t>(nb) * C) return;

    DeviceBuffer<float> best;
    DeviceBuffer<float> split;
    if (best.allocate(1) != cudaSuccess || split.allocate(1) != cudaSuccess) return;
    launch(gpu_histogram_build_classification_kernel, 1, kThreadsPerBlock,
           static_cast<size_t>(shared_bytes), stream,
           static_cast<const uint8_t*>(h->bins.get()), labels, weights, samples, count, f,
           h->n_features, nb, C, h->class_hist.get());
    launch(gpu_histogram_find_split_classification_kernel, 1, 32, 0, stream,
           static_cast<const float*>(h->class_hist.get()), nb, C,
           static_cast<const float*>(h->edges.get() +
                                     static_cast<size_t>(f) * kHistogramEdgeStride),
           categorical, best.get(), split.get());
    if (cudaStreamSynchronize(stream) != cudaSuccess) {
        clear_cuda_error();
        return;
    }
    if (!download_pair(best, split, best_out, split_out)) no_split(best_out, split_out);
}

void histogram_find_split_regression(GpuHistogram* h, const int32_t* samples, int32_t count,
                                     int32_t f, const float* y, const float* weights,
                                     float* best_out, float* split_out, cudaStream_t stream) {
    no_split(best_out, split_out);
    int32_t nb = 0;
    bool categorical = false;
    if (best_out == nullptr || split_out == nullptr ||
        !searchable_feature(h, count, f, nb, categorical))
        return;
    const int64_t shared_bytes = 12 * static_cast<int64_t>(nb);
    if (shared_bytes > kSharedLimitBytes) return;
    const size_t need = static_cast<size_t>(nb);
    if (h->reg_sum.size() < need || h->reg_sum2.size() < need || h->reg_count.size() < need)
        return;

    DeviceBuffer<float> best;
    DeviceBuffer<float> split;
    if (best.allocate(1) != cudaSuccess || split.allocate(1) != cudaSuccess) return;
    launch(gpu_histogram_build_regression_kernel, 1, kThreadsPerBlock,
           static_cast<size_t>(shared_bytes), stream,
           static_cast<const uint8_t*>(h->bins.get()), y, weights, samples, count, f,
           h->n_features, nb, h->reg_sum.get(), h->reg_sum2.get(), h->reg_count.get());
    launch(gpu_histogram_find_split_regression_kernel, 1, 32, 0, stream,
           static_cast<const float*>(h->reg_sum.get()),
           static_cast<const float*>(h->reg_sum2.get()),
           static_cast<const float*>(h->reg_count.get()), nb,
           static_cast<const float*>(h->edges.get() +
                                     static_cast<size_t>(f) * kHistogramEdgeStride),
           categorical, best.get(), split.get());
    if (cudaStreamSynchronize(stream) != cudaSuccess) {
        clear_cuda_error();
        return;
    }
    if (!download_pair(best, split, best_out, split_out)) no_split(best_out, split_out);
}

}  // namespace cuda
}  // namespace rf
