// The device side of LowRankProximity, shared by the store's units (updates
// and factors, MDS, services).
//
// The sketch: Y = G * Omega for a fixed Gaussian Omega (n x (k + l)), where G
// is the sum of everything added. Its first k columns (k = min(n, 2r + 10))
// give the range of G; the other l = min(n, 2k + 1) are a second,
// independent view used to recover the small core Q^T G Q in one pass (the
// core solved from the range columns alone is badly conditioned).
#pragma once

#include <cublas_v2.h>
#include <cusolverDn.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "cuda/common/device_buffer.cuh"
#include "cuda/lowrank/lowrank_quantization.cuh"
#include "gpu_services.hpp"

namespace rf {
namespace cuda {

struct LowRankDeviceState {
    cublasHandle_t cublas = nullptr;
    cusolverDnHandle_t cusolver = nullptr;
    int32_t range_columns = 0;    // k
    int32_t corange_columns = 0;  // l
    DeviceBuffer<double> omega;   // n x (k + l), column-major
    DeviceBuffer<double> sketch;  // n x (k + l)
    bool sketch_changed = false;  // the factors no longer describe the sketch
    // The factor: doubles when present, else the quantised copy.
    DeviceBuffer<double> A;
    DeviceBuffer<double> B;  // copy of A handed to readers
    QuantizedFactor quantized;

    LowRankDeviceState() = default;
    LowRankDeviceState(const LowRankDeviceState&) = delete;
    LowRankDeviceState& operator=(const LowRankDeviceState&) = delete;
    ~LowRankDeviceState();

    int32_t sketch_columns() const { return range_columns + corange_columns; }
    // Creates both handles (under a process-wide lock); false when either fails.
    bool ensure_handles();
};

// C (rows_a x cols_b) = op(A) * op(B) in column-major storage on the store's
// handle; returns false when cuBLAS refuses.
bool gemm(cublasHandle_t handle, bool transpose_a, bool transpose_b, int64_t m, int64_t n,
          int64_t k, const double* a, int64_t lda, const double* b, int64_t ldb, double* c,
          int64_t ldc, double beta = 0.0);

// Orthonormal basis of the columns of y (n x cols) through the eigenvectors
// of its Gram matrix, twice so that rounding leaves no visible overlap.
// Directions below a relative floor of 1e-12 (in squared norm) are dropped;
// q receives basis_columns columns (none for a zero y).
bool orthonormal_basis(cublasHandle_t handle, const double* y, int64_t n, int32_t cols,
                       DeviceBuffer<double>& q, int32_t& basis_columns);

// Copies count device doubles into a host vector; false on failure.
bool download(std::vector<double>& host, const double* device, size_t count);

}  // namespace cuda
}  // namespace rf
