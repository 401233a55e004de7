// In-bag compaction of the presorted index on the device. A CUDA failure is
// reported and the answer is computed on the CPU instead.
// CPU counterpart: core/inbag_index.cpp (build_sorted_inbag_index).
#include "cuda/steps/rf_getamat.hpp"

#include "bootstrap.hpp"
#include "cuda/common/error_policy.hpp"
#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"

namespace rf {

namespace {

constexpr const char* kGetamatUnit = "cuda/rf_getamat.cu";
constexpr int64_t kGpuFromCells = 10000;
constexpr int32_t kCached = 256;

// One thread per variable (grid-stride).
__global__ void cuda_getamat_kernel(const int32_t* a, const int32_t* nin, const int32_t* cat,
                                    int32_t n, int32_t mdim, int32_t* out) {
    if (n < 1) return;
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t v = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; v < mdim;
         v += stride) {
        if (cat[v] < 3) {
            int64_t k = 0;
            for (int64_t j = 0; j < n; ++j) {
                const int32_t s = a[j * mdim + v];
                if (s >= 0 && s < n && nin[s] >= 1) out[(k++) * mdim + v] = s;
            }
        } else {
            for (int64_t j = 0; j < n; ++j) out[j * mdim + v] = a[j * mdim + v];
        }
    }
}

// The same with the first 256 in-bag counts and category counts cached in
// shared memory; blocks of 256 threads. Only a category count of exactly 1
// is compacted here.
[[maybe_unused]] __global__ void cuda_getamat_optimized_kernel(const int32_t* a,
                                                               const int32_t* nin,
                                                               const int32_t* cat, int32_t n,
                                                               int32_t mdim, int32_t* out) {
    __shared__ int32_t shared_nin[kCached];
    __shared__ int32_t shared_cat[kCached];
    const int32_t t = threadIdx.x;
    if (t < kCached && t < n) shared_nin[t] = nin[t];
    if (t < kCached && t < mdim) shared_cat[t] = cat[t];
    __syncthreads();
    if (n < 1) return;
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t v = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; v < mdim;
         v += stride) {
        const int32_t c = v < kCached ? shared_cat[v] : cat[v];
        if (c == 1) {
            int64_t k = 0;
            for (int64_t j = 0; j < n; ++j) {
                const int32_t s = a[j * mdim + v];
                if (s < 0 || s >= n) continue;
                const int32_t bag = s < kCached ? shared_nin[s] : nin[s];
                if (bag >= 1) out[(k++) * mdim + v] = s;
            }
        } else {
            for (int64_t j = 0; j < n; ++j) out[j * mdim + v] = a[j * mdim + v];
        }
    }
}

bool getamat_on_device(const int32_t* a, const int32_t* nin, const int32_t* cat, int32_t n,
                       int32_t mdim, int32_t* out) {
    const size_t cells = static_cast<size_t>(n) * static_cast<size_t>(mdim);
    cuda::DeviceBuffer<int32_t> a_d, nin_d, cat_d, out_d;
    if (!cuda::cuda_ok(a_d.assign(a, cells), kGetamatUnit, __LINE__) ||
        !cuda::cuda_ok(nin_d.assign(nin, static_cast<size_t>(n)), kGetamatUnit, __LINE__) ||
        !cuda::cuda_ok(cat_d.assign(cat, static_cast<size_t>(mdim)), kGetamatUnit, __LINE__) ||
        !cuda::cuda_ok(out_d.allocate_zeroed(cells), kGetamatUnit, __LINE__))
        return false;
    cuda::launch_n(cuda_getamat_kernel, static_cast<int64_t>(cells), cudaStream_t{},
                   static_cast<const int32_t*>(a_d.get()),
                   static_cast<const int32_t*>(nin_d.get()),
                   static_cast<const int32_t*>(cat_d.get()), n, mdim, out_d.get());
    return cuda::launch_ok(cudaStream_t{}, kGetamatUnit, __LINE__) &&
           cuda::cuda_ok(out_d.download(out, cells), kGetamatUnit, __LINE__);
}

}  // namespace

void gpu_getamat(const int32_t* a, const int32_t* nin, const int32_t* cat, int32_t n,
                 int32_t mdim, int32_t* out) {
    if (n < 1 || mdim < 1) return;
    if (static_cast<int64_t>(n) * mdim >= kGpuFromCells &&
        getamat_on_device(a, nin, cat, n, mdim, out))
        return;
    build_sorted_inbag_index(a, nin, cat, n, mdim, out);
}

}  // namespace rf
