// The CSR trainer of a build without device code: no device to train on.
#include "gpu_services.hpp"

namespace rf {
namespace cuda {

namespace {
constexpr int32_t kNoDeviceError = 100;
}  // namespace

int32_t fit_sparse_gpu(const SparseMatrixCSR&, const int32_t*, const float*,
                       const SparseTrainConfig*, int32_t*, int32_t*, float*, int32_t*, int32_t*,
                       int32_t*, float*, int32_t*, double*, float*, void*, void*, float*, float*,
                       float*, float*, float*, int16_t*, int32_t*, ProgressCallback,
                       const float*, const SparseBatchRowsSink&) {
    return kNoDeviceError;
}

const char* sparse_training_failed_step() { return "finding a device"; }

}  // namespace cuda
}  // namespace rf
