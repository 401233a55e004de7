// The imputation's initial stage on the device: missing mask and counts,
// categorical test and the initial fill. Any failed CUDA step stops the run
// (the refinement would otherwise work on values never read back).
// CPU counterpart: none in core/; impute_fill_cpu.cpp beside it is the CPU stage.
#include <curand_kernel.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "cuda/common/device_buffer.cuh"
#include "cuda/impute/impute_cell_rules.hpp"
#include "cuda/impute/impute_fill_backend.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/common/error_policy.hpp"
#include "cuda/impute/rf_impute_kernels.cuh"

namespace rf {
namespace cuda {

namespace {

// A cell of a one-thread-per-cell grid, in 64 bits: n x m may pass 2^31
// cells, and blockIdx.x * blockDim.x alone multiplies in 32 bits.
__device__ inline int64_t cell_index() {
    return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

}  // namespace

__global__ void find_missing_kernel(const float* data, bool* missing, int* missing_count,
                                    int n, int m) {
    const int j = blockIdx.x * blockDim.x + threadIdx.x;
    if (j >= m) return;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t k = static_cast<int64_t>(i) * m + j;
        const bool is_missing = impute_cell_missing(data[k]);
        missing[k] = is_missing;
        count += is_missing ? 1 : 0;
    }
    missing_count[j] = count;
}

__global__ void detect_categorical_kernel(const float* data, bool* categorical, int* n_unique,
                                          int n, int m, int max_categories) {
    const int j = blockIdx.x * blockDim.x + threadIdx.x;
    if (j >= m) return;
    int unique = 0;
    categorical[j] = impute_column_categorical(data, n, m, j, max_categories, &unique);
    n_unique[j] = unique;
}

__global__ void compute_column_fill_values_kernel(const float* sorted_values, const int* counts,
                                                  const int* offsets, const bool* categorical,
                                                  float* fill_values, int m) {
    const int j = blockIdx.x * blockDim.x + threadIdx.x;
    if (j >= m) return;
    const int c = counts[j];
    const float* v = sorted_values + offsets[j];
    if (c == 0) {
        fill_values[j] = 0.0f;
        return;
    }
    if (categorical[j]) {
        // Longest run of equal values; the first of equally long runs wins.
        float best = v[0];
        int best_length = 0;
        float run = v[0];
        int run_length = 0;
        for (int i = 0; i < c; ++i) {
            if (fabsf(v[i] - run) < 1e-6f) {
                ++run_length;
            } else {
                if (run_length > best_length) {
                    best = run;
                    best_length = run_length;
                }
                run = v[i];
                run_length = 1;
            }
        }
        if (run_length > best_length) best = run;
        fill_values[j] = best;
    } else {
        const int h = c / 2;
        fill_values[j] = c % 2 == 1 ? v[h] : (v[h - 1] + v[h]) / 2.0f;
    }
}

__global__ void rough_impute_kernel(float* data, const bool* missing, const float* fill_values,
                                    int n, int m) {
    const int64_t k = cell_index();
    if (k >= static_cast<int64_t>(n) * m) return;
    if (missing[k]) data[k] = fill_values[k % m];
}

__global__ void random_impute_kernel(float* data, const bool* missing, const float* pool_values,
                                     const int* pool_counts, const int64_t* pool_offsets,
                                     unsigned int seed, int n, int m) {
    const int64_t k = cell_index();
    if (k >= static_cast<int64_t>(n) * m || !missing[k]) return;
    const int j = static_cast<int>(k % m);
    const int c = pool_counts[j];
    if (c == 0) {
        data[k] = 0.0f;
        return;
    }
    curandStateXORWOW_t state;
    curand_init(static_cast<unsigned long long>(seed), static_cast<unsigned long long>(k), 0,
                &state);
    const unsigned int x = curand(&state);
    data[k] = pool_values[pool_offsets[j] + static_cast<int>(x % static_cast<unsigned int>(c))];
}

__global__ void find_missing_sparse_kernel(const float* data, const int* indices,
                                           const int* /*indptr*/, bool* missing,
                                           int* missing_count, int /*n_rows*/, int /*n_cols*/,
                                           int nnz) {
    const int64_t k = cell_index();
    if (k >= nnz) return;
    const bool is_missing = impute_cell_missing(data[k]);
    missing[k] = is_missing;
    if (is_missing) atomicAdd(&missing_count[indices[k]], 1);
}

__global__ void impute_sparse_kernel(float* data, const int* indices, const int* /*indptr*/,
                                     const bool* missing, const float* fill_values,
                                     int /*n_rows*/, int /*n_cols*/, int nnz) {
    const int64_t k = cell_index();
    if (k >= nnz) return;
    if (missing[k]) data[k] = fill_values[indices[k]];
}

void launch_rough_impute(float* data, const bool* missing, const float* fill_values, int n,
                         int m, dim3 grid, dim3 block, cudaStream_t stream) {
    launch(rough_impute_kernel, grid, block, 0, stream, data, missing, fill_values, n, m);
}

void launch_random_impute(float* data, const bool* missing, const float* pool_values,
                          const int* pool_counts, const int64_t* pool_offsets, unsigned int seed,
                          int n, int m, dim3 grid, dim3 block, cudaStream_t stream) {
    launch(random_impute_kernel, grid, block, 0, stream, data, missing, pool_values,
           pool_counts, pool_offsets, seed, n, m);
}

bool cuda_device_present() {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        clear_cuda_error();
        return false;
    }
    return count >= 1;
}

namespace {

constexpr const char* kUnit = "cuda/rf_impute";

// A failed step prints the imputation's line and stops the run.
constexpr PrintAndThrowOnCudaError check{kUnit, "GPU imputation failed"};

class DeviceFillBackend : public ImputeFillBackend {
public:
    DeviceFillBackend(const float* data, int32_t n, int32_t m)
        : n_(n), m_(m), cells_(static_cast<size_t>(n) * static_cast<size_t>(m)) {
        check(data_d_.allocate(cells_), __LINE__);
        check(missing_d_.allocate(cells_), __LINE__);
        check(missing_count_d_.allocate(static_cast<size_t>(m)), __LINE__);
        check(categorical_d_.allocate(static_cast<size_t>(m)), __LINE__);
        check(fill_values_d_.allocate(static_cast<size_t>(m)), __LINE__);
        check(data_d_.upload(data, cells_), __LINE__);
    }

    bool on_device() const override { return true; }

    void find_missing(std::vector<bool>& missing, std::vector<int32_t>& counts) override {
        check(missing_count_d_.zero(), __LINE__);
        launch_n(find_missing_kernel, m_, 0,
                 static_cast<const float*>(data_d_.get()), missing_d_.get(),
                 missing_count_d_.get(), n_, m_);
        check(cudaGetLastError(), __LINE__);
        check(cudaDeviceSynchronize(), __LINE__);
        counts.assign(static_cast<size_t>(m_), 0);
        check(missing_count_d_.download(counts.data(), counts.size()), __LINE__);
        std::vector<unsigned char> bytes(cells_);
        check(cudaMemcpy(bytes.data(), missing_d_.get(), cells_, cudaMemcpyDeviceToHost),
              __LINE__);
        missing.assign(cells_, false);
        for (size_t k = 0; k < cells_; ++k) missing[k] = bytes[k] != 0;
    }

    std::vector<bool> detect_categorical(int32_t max_categories) override {
        check(n_unique_d_.allocate(static_cast<size_t>(m_)), __LINE__);
        launch_n(detect_categorical_kernel, m_, 0,
                 static_cast<const float*>(data_d_.get()), categorical_d_.get(),
                 n_unique_d_.get(), n_, m_, max_categories);
        check(cudaGetLastError(), __LINE__);
        check(cudaDeviceSynchronize(), __LINE__);
        std::vector<unsigned char> bytes(static_cast<size_t>(m_));
        check(cudaMemcpy(bytes.data(), categorical_d_.get(), bytes.size(),
                         cudaMemcpyDeviceToHost),
              __LINE__);
        std::vector<bool> flags(bytes.size());
        for (size_t j = 0; j < bytes.size(); ++j) flags[j] = bytes[j] != 0;
        return flags;
    }

    void fill_rough(const std::vector<float>& fill_values, std::vector<float>& out) override {
        check(fill_values_d_.upload(fill_values.data(), static_cast<size_t>(m_)), __LINE__);
        launch_rough_impute(data_d_.get(), missing_d_.get(), fill_values_d_.get(), n_, m_,
                            blocks_for(cells_), kThreadsPerBlock, 0);
        check(cudaGetLastError(), __LINE__);
        check(cudaDeviceSynchronize(), __LINE__);
        read_back(out);
    }

    void fill_random(const ObservedPool& pool, uint32_t seed, std::vector<float>& out) override {
        {
            DeviceBuffer<float> pool_values_d;
            DeviceBuffer<int> pool_counts_d;
            DeviceBuffer<int64_t> pool_offsets_d;
            // At least one element, so an empty pool still gets a valid pointer.
            check(pool_values_d.allocate(std::max<size_t>(1, pool.values.size())), __LINE__);
            check(pool_values_d.upload(pool.values.data(), pool.values.size()), __LINE__);
            check(pool_counts_d.assign(pool.counts.data(), pool.counts.size()), __LINE__);
            check(pool_offsets_d.assign(pool.offsets.data(), pool.offsets.size()), __LINE__);
            launch_random_impute(data_d_.get(), missing_d_.get(), pool_values_d.get(),
                                 pool_counts_d.get(), pool_offsets_d.get(), seed, n_, m_,
                                 blocks_for(cells_), kThreadsPerBlock, 0);
            check(cudaGetLastError(), __LINE__);
        }
        check(cudaDeviceSynchronize(), __LINE__);
        read_back(out);
    }

private:
    void read_back(std::vector<float>& out) {
        std::vector<float> filled(cells_);
        check(data_d_.download(filled.data(), cells_), __LINE__);
        out.swap(filled);
    }

    int32_t n_;
    int32_t m_;
    size_t cells_;
    DeviceBuffer<float> data_d_;
    DeviceBuffer<bool> missing_d_;
    DeviceBuffer<int> missing_count_d_;
    DeviceBuffer<bool> categorical_d_;
    DeviceBuffer<float> fill_values_d_;
    DeviceBuffer<int> n_unique_d_;
};

}  // namespace

std::unique_ptr<ImputeFillBackend> make_device_fill_backend(const float* data, int32_t n,
                                                            int32_t m) {
    if (!cuda_device_present()) return nullptr;
    return std::make_unique<DeviceFillBackend>(data, n, m);
}

}  // namespace cuda
}  // namespace rf
