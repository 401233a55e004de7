// First-generation histogram kernels (see the header).
// CPU counterpart: core/binning.cpp.
#include "cuda/binning/first_generation_histograms.cuh"

#include <cstdio>
#include <vector>

#include "cuda/binning/binned_split_bodies.cuh"
#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"

namespace rf {

namespace {
constexpr int64_t kSharedLimitBytes = 49152;
}  // namespace

namespace cuda {

__global__ void gpu_bin_data_kernel(const float* matrix, int32_t n, int32_t p,
                                    const int32_t* bin_counts, const int32_t* categorical,
                                    const int32_t* two_bin, const float* edges, uint8_t* codes) {
    const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= static_cast<int64_t>(n) * p) return;
    const float v = matrix[i];
    const int32_t f = static_cast<int32_t>(i % p);
    const int32_t nb = bin_counts[f];
    const float* e = edges + static_cast<int64_t>(f) * kFeatureEdgeStride;
    int32_t code;
    if (categorical[f] != 0) {
        // Rounded category, clamped in float so NaN and huge values convert
        // safely.
        const float r = v + 0.5f;
        if (!(r >= 1.0f)) {
            code = 0;
        } else if (r >= static_cast<float>(nb)) {
            code = nb - 1;
        } else {
            code = static_cast<int32_t>(r);
        }
    } else if (two_bin[f] != 0) {
        code = v > e[1] ? 1 : 0;
    } else if (e[0] >= v) {
        code = 0;
    } else if (e[nb] <= v) {
        code = nb - 1;
    } else {
        // Last edge not above v among e[0 .. nb-1]; NaN ends in the top bin.
        int32_t lo = 0;
        int32_t hi = nb;
        while (lo < hi) {
            const int32_t mid = (lo + hi) / 2;
            if (e[mid] > v) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        code = lo - 1 < 0 ? 0 : lo - 1;
    }
    codes[i] = static_cast<uint8_t>(code < 0 ? 0 : code);
}

__global__ void gpu_build_classification_histogram_kernel(const uint8_t* codes,
                                                          const int32_t* labels,
                                                          const float* weights,
                                                          const int32_t* samples, int32_t count,
                                                          int32_t feature, int32_t p,
                                                          int32_t n_bins, int32_t nclass,
                                                          float* histogram) {
    KAV_DYNAMIC_SHARED(unsigned long long, shared_hist);
    binned_split::build_class_histogram(codes, labels, weights, samples, count, feature, p,
                                        n_bins, nclass, shared_hist, histogram);
}

__global__ void gpu_build_regression_histogram_kernel(const uint8_t* codes,
                                                      const float* targets, const float* weights,
                                                      const int32_t* samples, int32_t count,
                                                      int32_t feature, int32_t p, int32_t n_bins,
                                                      float* sum_wy, float* sum_wyy,
                                                      float* sum_w) {
    KAV_DYNAMIC_SHARED(unsigned long long, shared_mem);
    binned_split::build_regression_histogram(codes, targets, weights, samples, count, feature,
                                             p, n_bins, shared_mem, sum_wy, sum_wyy, sum_w);
}

__global__ void gpu_find_best_split_classification_kernel(const float* histogram,
                                                          int32_t n_bins, int32_t nclass,
                                                          const float* edges, bool categorical,
                                                          float* best_score, int32_t* best_bin,
                                                          float* split_value) {
    if (threadIdx.x != 0) return;
    const binned_split::BinSplit s = binned_split::best_class_split(histogram, n_bins, nclass);
    *best_score = s.score;
    *best_bin = s.bin;
    *split_value = binned_split::split_value_of(s, edges, categorical);
}

__global__ void gpu_find_best_split_regression_kernel(const float* sum_wy, const float* sum_wyy,
                                                      const float* sum_w, int32_t n_bins,
                                                      const float* edges, bool categorical,
                                                      float* best_score, int32_t* best_bin,
                                                      float* split_value) {
    if (threadIdx.x != 0) return;
    const binned_split::BinSplit s =
        binned_split::best_regression_split(sum_wy, sum_wyy, sum_w, n_bins);
    *best_score = s.score;
    *best_bin = s.bin;
    *split_value = binned_split::split_value_of(s, edges, categorical);
}

}  // namespace cuda

void launch_bin_data(const float* x, int32_t n, int32_t p, const FeatureBins* bins,
                     uint8_t* codes, cudaStream_t stream) {
    if (n < 1 || p < 1 || bins == nullptr) return;
    const size_t features = static_cast<size_t>(p);
    std::vector<int32_t> counts(features), categorical(features), two_bin(features);
    std::vector<float> edges(features * cuda::kFeatureEdgeStride);
    for (size_t f = 0; f < features; ++f) {
        // The kernel reads edges 0 .. count: keep the count inside the table.
        counts[f] = bins[f].n_bins < 1 ? 1
                    : bins[f].n_bins > kMaxBins ? kMaxBins
                                                : bins[f].n_bins;
        categorical[f] = bins[f].categorical ? 1 : 0;
        two_bin[f] = bins[f].two_valued ? 1 : 0;
        for (int32_t k = 0; k < cuda::kFeatureEdgeStride; ++k)
            edges[f * cuda::kFeatureEdgeStride + k] = bins[f].edges[k];
    }
    cuda::DeviceBuffer<int32_t> counts_d, categorical_d, two_bin_d;
    cuda::DeviceBuffer<float> edges_d;
    if (counts_d.allocate(features) != cudaSuccess ||
        categorical_d.allocate(features) != cudaSuccess ||
        two_bin_d.allocate(features) != cudaSuccess ||
        edges_d.allocate(edges.size()) != cudaSuccess)
        return;
    cudaMemcpyAsync(counts_d.get(), counts.data(), features * sizeof(int32_t),
                    cudaMemcpyHostToDevice, stream);
    cudaMemcpyAsync(categorical_d.get(), categorical.data(), features * sizeof(int32_t),
                    cudaMemcpyHostToDevice, stream);
    cudaMemcpyAsync(two_bin_d.get(), two_bin.data(), features * sizeof(int32_t),
                    cudaMemcpyHostToDevice, stream);
    cudaMemcpyAsync(edges_d.get(), edges.data(), edges.size() * sizeof(float),
                    cudaMemcpyHostToDevice, stream);
    const int64_t cells = static_cast<int64_t>(n) * p;
    cuda::launch_n(cuda::gpu_bin_data_kernel, cells, stream, x, n, p,
                   static_cast<const int32_t*>(counts_d.get()),
                   static_cast<const int32_t*>(categorical_d.get()),
                   static_cast<const int32_t*>(two_bin_d.get()),
                   static_cast<const float*>(edges_d.get()), codes);
    // The host tables must outlive the queued copies.
    cudaStreamSynchronize(stream);
}

void launch_build_classification_histogram(const uint8_t* codes, const int32_t* labels,
                                           const float* weights, const int32_t* samples,
                                           int32_t count, int32_t feature, int32_t p,
                                           int32_t n_bins, int32_t nclass, float* histogram,
                                           cudaStream_t stream) {
    if (n_bins < 0 || nclass < 0) return;
    const int64_t shared_bytes =
        cuda::binned_split::class_histogram_shared_bytes(n_bins, nclass);
    if (shared_bytes > kSharedLimitBytes) {
        std::printf("Warning: Histogram too large for shared memory\n");
        return;
    }
    cuda::launch(cuda::gpu_build_classification_histogram_kernel, 1, cuda::kThreadsPerBlock,
                 static_cast<size_t>(shared_bytes), stream, codes, labels, weights, samples,
                 count, feature, p, n_bins, nclass, histogram);
}

void launch_build_regression_histogram(const uint8_t* codes, const float* targets,
                                       const float* weights, const int32_t* samples,
                                       int32_t count, int32_t feature, int32_t p, int32_t n_bins,
                                       float* sum_wy, float* sum_wyy, float* sum_w,
                                       cudaStream_t stream) {
    if (n_bins < 0) return;
    cuda::launch(cuda::gpu_build_regression_histogram_kernel, 1, cuda::kThreadsPerBlock,
                 static_cast<size_t>(cuda::binned_split::regression_histogram_shared_bytes(n_bins)),
                 stream, codes, targets, weights, samples,
                 count, feature, p, n_bins, sum_wy, sum_wyy, sum_w);
}

}  // namespace rf
