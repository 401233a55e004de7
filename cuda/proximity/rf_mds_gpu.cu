// Classical MDS of a full proximity matrix on the device.
// CPU counterpart: core/mds.cpp (compute_mds_cpu).
#include "cuda/proximity/rf_mds_gpu.hpp"

#include <cuda_runtime.h>
#include <cusolverDn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/common/error_policy.hpp"
#include "factor_signs.hpp"
#include "gpu_services.hpp"

namespace rf {
namespace cuda {

namespace {

// Grid-stride kernels: more blocks than this add nothing.
constexpr int64_t kMaxBlocks = 1 << 20;
constexpr int32_t kAxes = 3;
constexpr double kSafetyMargin = 1.5;
constexpr double kGiB = 1073741824.0;

// Squared dissimilarities, as the CPU MDS takes them.
__global__ void proximity_to_distance_kernel(const double* P, double* D, double maxP,
                                             int32_t n) {
    const int64_t count = static_cast<int64_t>(n) * n;
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; t < count;
         t += stride) {
        const double d = t / n == t % n ? 0.0 : maxP - P[t];
        D[t] = d * d;
    }
}

__global__ void compute_row_means_kernel(const double* D, double* row_means, int32_t n) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
         i += stride) {
        double sum = 0.0;
        for (int32_t j = 0; j < n; ++j) sum += D[i * n + j];
        row_means[i] = sum / static_cast<double>(n);
    }
}

__global__ void double_center_kernel(const double* D, double* C, const double* row_means,
                                     const double* col_means, double grand, int32_t n) {
    const int64_t count = static_cast<int64_t>(n) * n;
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; t < count;
         t += stride)
        C[t] = -0.5 * ((D[t] - row_means[t / n]) - col_means[t % n] + grand);
}

unsigned capped_blocks(int64_t count) {
    return static_cast<unsigned>(std::min<int64_t>(blocks_for(count), kMaxBlocks));
}

template <typename T>
void allocate_or_fail(DeviceBuffer<T>& buffer, size_t count, const char* what) {
    if (buffer.allocate(count) != cudaSuccess)
        throw std::runtime_error(std::string("Failed to allocate GPU memory for ") + what);
}

// One solver handle per call, destroyed on every way out.
class SolverHandle {
public:
    SolverHandle() {
        if (cusolverDnCreate(&handle_) != CUSOLVER_STATUS_SUCCESS) {
            handle_ = nullptr;
            throw std::runtime_error("Failed to create the cuSolver handle for GPU MDS");
        }
    }
    ~SolverHandle() {
        if (handle_ != nullptr) cusolverDnDestroy(handle_);
    }
    SolverHandle(const SolverHandle&) = delete;
    SolverHandle& operator=(const SolverHandle&) = delete;
    cusolverDnHandle_t get() const { return handle_; }

private:
    cusolverDnHandle_t handle_ = nullptr;
};

std::string gib_text(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", bytes / kGiB);
    return text;
}

}  // namespace

int64_t gpu_mds_memory_required(int32_t n) {
    const int64_t nn = n;
    return (32 * nn + 72) * nn + 8;
}

GpuMdsMemoryCheck gpu_mds_memory_check(int32_t n) {
    const GpuDeviceInfo& info = GpuDeviceInfo::instance();
    uint64_t available = info.available_memory();
    if (!info.initialized) {
        // No recorded device: its 8 GiB default says nothing about this one.
        size_t free_bytes = 0, total_bytes = 0;
        if (cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess) {
            available = free_bytes;
        } else {
            clear_cuda_error();
        }
    }
    const uint64_t required =
        static_cast<uint64_t>(static_cast<double>(gpu_mds_memory_required(n)) * kSafetyMargin);
    GpuMdsMemoryCheck result;
    result.ok = available >= required;
    if (!result.ok) {
        char count[32];
        std::snprintf(count, sizeof count, "%d", n);
        result.message =
            "GPU MDS would fail due to insufficient GPU memory.\n"
            "  Required (with safety margin): " +
            gib_text(static_cast<double>(required)) +
            " GB\n  Available GPU memory: " + gib_text(static_cast<double>(available)) +
            " GB\n  Dataset size: " + count +
            " samples\n\nSOLUTION: Compute the MDS on the CPU instead (use_gpu=False) or "
            "reduce the dataset size";
    }
    return result;
}

std::vector<double> gpu_mds(const double* P, int32_t n, bool check_memory) {
    if (n < 2) throw std::runtime_error("MDS requires at least 2 samples");
    if (P == nullptr) throw std::runtime_error("Proximity matrix is null");
    if (check_memory) {
        const GpuMdsMemoryCheck memory = gpu_mds_memory_check(n);
        if (!memory.ok) throw std::runtime_error(memory.message);
    }

    const size_t N = static_cast<size_t>(n);
    const size_t NN = N * N;
    DeviceBuffer<double> D_d, C_d, row_d, col_d, values_d, vectors_d;
    allocate_or_fail(D_d, NN, "distance matrix");
    allocate_or_fail(C_d, NN, "centered matrix");
    allocate_or_fail(row_d, N, "row means");
    allocate_or_fail(col_d, N, "column means");
    allocate_or_fail(values_d, N, "eigenvalues");
    allocate_or_fail(vectors_d, NN, "eigenvectors");

    std::vector<double> host(NN);
    throw_on_cuda_error(cudaMemcpy(host.data(), P, NN * sizeof(double), cudaMemcpyDeviceToHost));
    double maxP = 0.0;
    for (double v : host)
        if (v > maxP) maxP = v;  // NaN compares false and is passed over

    launch(proximity_to_distance_kernel, capped_blocks(static_cast<int64_t>(NN)), kThreadsPerBlock,
           0, 0, P, D_d.get(), maxP, n);
    throw_on_cuda_error(cudaGetLastError());
    throw_on_cuda_error(cudaStreamSynchronize(0));
    launch(compute_row_means_kernel, capped_blocks(n), kThreadsPerBlock, 0, 0,
           static_cast<const double*>(D_d.get()), row_d.get(), n);
    throw_on_cuda_error(cudaGetLastError());

    // Column means on the host, each summed in ascending row order.
    throw_on_cuda_error(D_d.download(host.data(), NN));
    std::vector<double> col(N, 0.0), row(N);
    for (size_t r = 0; r < N; ++r)
        for (size_t c = 0; c < N; ++c) col[c] += host[r * N + c];
    for (double& v : col) v /= static_cast<double>(n);
    throw_on_cuda_error(col_d.upload(col.data(), N));
    throw_on_cuda_error(row_d.download(row.data(), N));
    double grand = 0.0;
    for (double v : row) grand += v;
    grand /= static_cast<double>(n);

    launch(double_center_kernel, capped_blocks(static_cast<int64_t>(NN)), kThreadsPerBlock, 0, 0,
           static_cast<const double*>(D_d.get()), C_d.get(),
           static_cast<const double*>(row_d.get()), static_cast<const double*>(col_d.get()), grand,
           n);
    throw_on_cuda_error(cudaGetLastError());
    throw_on_cuda_error(cudaStreamSynchronize(0));

    SolverHandle solver;
    int lwork = 0;
    if (cusolverDnDsyevd_bufferSize(solver.get(), CUSOLVER_EIG_MODE_VECTOR,
                                    CUBLAS_FILL_MODE_UPPER, n, C_d.get(), n, values_d.get(),
                                    &lwork) != CUSOLVER_STATUS_SUCCESS ||
        lwork < 0)
        throw std::runtime_error("cuSolver workspace query failed for GPU MDS");
    DeviceBuffer<double> work_d;
    DeviceBuffer<int> info_d;
    allocate_or_fail(work_d, static_cast<size_t>(std::max(lwork, 1)), "solver workspace");
    allocate_or_fail(info_d, 1, "solver info");
    throw_on_cuda_error(
        cudaMemcpy(vectors_d.get(), C_d.get(), NN * sizeof(double), cudaMemcpyDeviceToDevice));
    const cusolverStatus_t status =
        cusolverDnDsyevd(solver.get(), CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, n,
                         vectors_d.get(), n, values_d.get(), work_d.get(), lwork, info_d.get());
    throw_on_cuda_error(cudaStreamSynchronize(0));
    int info = 0;
    throw_on_cuda_error(info_d.download(&info, 1));
    if (status != CUSOLVER_STATUS_SUCCESS && info == 0) info = -1;
    if (info != 0) {
        char code[32];
        std::snprintf(code, sizeof code, "%d", info);
        throw std::runtime_error(
            std::string("cuSolver eigendecomposition failed with error code: ") + code);
    }

    std::vector<double> values(N);
    throw_on_cuda_error(values_d.download(values.data(), N));
    throw_on_cuda_error(vectors_d.download(host.data(), NN));
    std::vector<std::pair<double, int32_t>> order(N);
    for (int32_t j = 0; j < n; ++j) order[j] = {values[j], j};
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return std::fabs(a.first) > std::fabs(b.first);
    });

    // n = 2 has two eigenpairs: the third axis stays 0.
    std::vector<double> out(N * kAxes, 0.0);
    for (size_t p = 0; p < static_cast<size_t>(kAxes) && p < N; ++p) {
        const double lambda = order[p].first;
        const double f = lambda > 0.0 ? std::sqrt(lambda) : 0.0;
        const double* vec = host.data() + static_cast<size_t>(order[p].second) * N;
        for (size_t i = 0; i < N; ++i) out[i * kAxes + p] = vec[i] * f;
    }
    canonicalise_column_signs(out.data(), n, kAxes, kAxes, 1);
    return out;
}

}  // namespace cuda
}  // namespace rf
