// Proximity finishing on the device. The two kernels repeat the CPU
// routine's operations in its order (no fused multiply-add can form: every
// product is stored or only scaled again), so both give the same bits.
// CPU counterpart: core/proximity.cpp (finish_proximity).
#include "cuda/proximity/rf_finishprox.hpp"

#include "cuda/common/error_policy.hpp"
#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"
#include "gpu_services.hpp"
#include "proximity.hpp"

namespace rf {

namespace {

constexpr const char* kFinishProximityUnit = "cuda/rf_finishprox";
constexpr int32_t kGpuFromSamples = 500;
constexpr unsigned kSide = 16;

// scaled(r, c) = sym(r, c) / nout[c] where nout[c] >= 1, with sym the mean of
// (r, c) and (c, r) and nout[r] on the diagonal.
__global__ void cuda_normalize_prox_kernel(int32_t n, const int32_t* nout,
                                           const double* proximity, double* scaled) {
    const int64_t c = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const int64_t r = static_cast<int64_t>(blockIdx.y) * blockDim.y + threadIdx.y;
    if (r >= n || c >= n) return;
    const double sym = r == c ? static_cast<double>(nout[r])
                              : (proximity[r * n + c] + proximity[c * n + r]) * 0.5;
    scaled[r * n + c] = nout[c] > 0 ? sym * (1.0 / static_cast<double>(nout[c])) : sym;
}

// finished(r, c) = mean of scaled (r, c) and (c, r); 1 on the diagonal.
__global__ void cuda_symmetrize_prox_kernel(int32_t n, const double* scaled, double* finished) {
    const int64_t c = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const int64_t r = static_cast<int64_t>(blockIdx.y) * blockDim.y + threadIdx.y;
    if (r >= n || c >= n) return;
    finished[r * n + c] = r == c ? 1.0 : (scaled[r * n + c] + scaled[c * n + r]) * 0.5;
}

bool finish_on_device(int32_t n, const int32_t* nout, const double* proximity,
                      double* finished, cudaError_t& status) {
    const size_t nn = static_cast<size_t>(n) * static_cast<size_t>(n);
    const unsigned side = cuda::blocks_for(n, kSide);
    if (side > 65535u) {
        status = cudaErrorInvalidConfiguration;  // beyond the grid's y limit
        return cuda::cuda_ok(status, kFinishProximityUnit, __LINE__);
    }
    cuda::DeviceBuffer<int32_t> nout_d;
    cuda::DeviceBuffer<double> proximity_d, scaled_d;
    auto ok = [&status](cudaError_t err, int line) {
        status = err;
        return cuda::cuda_ok(err, kFinishProximityUnit, line);
    };
    if (!ok(nout_d.assign(nout, static_cast<size_t>(n)), __LINE__) ||
        !ok(proximity_d.assign(proximity, nn), __LINE__) ||
        !ok(scaled_d.allocate(nn), __LINE__))
        return false;
    const dim3 grid(side, side), block(kSide, kSide);
    cuda::launch(cuda_normalize_prox_kernel, grid, block, 0, 0, n,
                 static_cast<const int32_t*>(nout_d.get()),
                 static_cast<const double*>(proximity_d.get()), scaled_d.get());
    if (!ok(cudaGetLastError(), __LINE__) || !ok(cudaStreamSynchronize(0), __LINE__))
        return false;
    // The input copy is not needed any more: it receives the result.
    cuda::launch(cuda_symmetrize_prox_kernel, grid, block, 0, 0, n,
                 static_cast<const double*>(scaled_d.get()), proximity_d.get());
    return ok(cudaGetLastError(), __LINE__) && ok(cudaStreamSynchronize(0), __LINE__) &&
           ok(proximity_d.download(finished, nn), __LINE__);
}

}  // namespace

namespace cuda {

int32_t gpu_finish_proximity(int32_t n, const int32_t* nout, const double* proximity,
                             double* finished) {
    if (n < kGpuFromSamples) {
        finish_proximity(n, nout, proximity, finished);
        return 0;
    }
    begin_gpu_operation();
    ensure_cuda_context();
    cudaError_t status = cudaSuccess;
    if (finish_on_device(n, nout, proximity, finished, status)) return 0;
    finish_proximity(n, nout, proximity, finished);
    return static_cast<int32_t>(status);
}

}  // namespace cuda
}  // namespace rf
