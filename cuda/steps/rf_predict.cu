// OOB class prediction on the device. A CUDA failure is reported and the
// answer is computed on the CPU instead.
// CPU counterpart: core/predict.cpp (argmax_votes).
#include "cuda/steps/rf_predict.hpp"

#include <algorithm>

#include "cuda/common/error_policy.hpp"
#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"
#include "gpu_services.hpp"
#include "random_forest.hpp"

namespace rf {

namespace {

constexpr const char* kPredictUnit = "cuda/rf_predict.cu";

// First class with the largest vote, starting from vote 0.0 at class 0;
// NaN never wins.
__global__ void cuda_predict_kernel(const float* votes, const int32_t* oob_counts, int32_t n,
                                    int32_t nclass, int32_t* out) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
         i += stride) {
        int32_t best = 0;
        if (nclass > 0 && oob_counts[i] >= 1) {
            float best_vote = 0.0f;
            for (int32_t c = 0; c < nclass; ++c) {
                const float v = votes[i * nclass + c];
                if (v > best_vote) {
                    best_vote = v;
                    best = c;
                }
            }
        }
        out[i] = best;
    }
}

bool predict_on_device(const float* votes, const int32_t* oob_counts, int32_t n, int32_t nclass,
                       int32_t* out) {
    const size_t un = static_cast<size_t>(n);
    const size_t cells = un * static_cast<size_t>(nclass > 0 ? nclass : 0);
    cuda::DeviceBuffer<float> votes_d;
    cuda::DeviceBuffer<int32_t> counts_d, out_d;
    if (!cuda::cuda_ok(votes_d.assign(votes, cells), kPredictUnit, __LINE__) ||
        !cuda::cuda_ok(counts_d.assign(oob_counts, un), kPredictUnit, __LINE__) ||
        !cuda::cuda_ok(out_d.allocate(un), kPredictUnit, __LINE__))
        return false;
    const cuda::GpuDeviceInfo& info = cuda::GpuDeviceInfo::instance();
    const int32_t block = info.block_size(n);
    const int64_t grid = std::min<int64_t>(info.max_grid_size(), cuda::blocks_for(n, block));
    cuda::launch(cuda_predict_kernel, static_cast<unsigned>(grid), block, 0, 0,
                 static_cast<const float*>(votes_d.get()),
                 static_cast<const int32_t*>(counts_d.get()), n, nclass, out_d.get());
    return cuda::launch_ok(cudaStream_t{}, kPredictUnit, __LINE__) &&
           cuda::cuda_ok(out_d.download(out, un), kPredictUnit, __LINE__);
}

}  // namespace

void gpu_predict_oob_classes(const float* votes, const int32_t* oob_counts, int32_t n,
                             int32_t nclass, int32_t* out, const GpuStepOptions& options) {
    // Nothing to predict; block_size(0) is 0, which would also divide by zero.
    if (n <= 0) return;
    if (options.use_gpu && !options.force_cpu &&
        predict_on_device(votes, oob_counts, n, nclass, out))
        return;
    argmax_votes(votes, oob_counts, n, nclass, out);
}

}  // namespace rf
