// Proximity importance: per OOB sample and feature, the share of a tree's
// OOB samples whose leaf changes when the sample takes a partner's value of
// the feature; and the OOB count of a tree.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/common/sparse_csr_device.cuh"
#include "cuda/common/tree_descent.cuh"

namespace rf {
namespace cuda {

// Samples with nin = 0 among n (device nin), into *count. A failed step
// answers its error and leaves *count as it was: a failure must never read
// as "no OOB samples".
[[nodiscard]] cudaError_t gpu_count_oob(const int32_t* nin, int32_t n, cudaStream_t stream,
                                        int32_t* count);

// The same count left on the device, in *count (device): one block, so
// nothing needs zeroing first and nothing waits. Returns the launch's error.
cudaError_t launch_count_oob(const int32_t* nin, int32_t n, int32_t* count, cudaStream_t stream);

// One tree of a dense fit (device pointers at the tree's offset).
struct ProximityImportanceTree {
    const float* x = nullptr;  // n x mdim
    const int32_t* nodextr = nullptr;
    const int32_t* nin = nullptr;
    const int32_t* labels = nullptr;  // class of each sample (zeros when none)
    const int32_t* cat = nullptr;  // or null: every feature numeric
    DescentTree tree{};  // its nodeclass read for the class test
    int32_t n = 0;
    int32_t mdim = 0;
    int32_t step_cap = 0;     // the cap the terminal nodes were found with
    int32_t tree_index = 0;   // chooses the partners
    int32_t noob = 0;
    bool is_regression = false;
};

// Partner of sample i for feature v in tree t.
__host__ __device__ inline int32_t proximity_partner(int32_t i, int32_t v, int32_t t, int32_t n) {
    const int64_t r64 = (static_cast<int64_t>(i) + 17ll * t + 31ll * v) % n;
    int32_t r = static_cast<int32_t>(r64 < 0 ? r64 + n : r64);
    if (r == i) r = static_cast<int32_t>((static_cast<int64_t>(i) + 1) % n);
    return r;
}

// Adds the tree's terms to the n x mdim matrix `out`; nothing when noob < 1.
// Returns the launch's error.
cudaError_t launch_proximity_importance_dense(const ProximityImportanceTree& tree, float* out,
                                              cudaStream_t stream);

// One tree of a CSR fit (device pointers at the tree's offset).
struct SparseProximityImportanceTree {
    CudaSparseMatrixCSR matrix;
    DescentTree tree;
    const int32_t* nodextr = nullptr;
    const int32_t* nin = nullptr;
    const int32_t* labels = nullptr;
    int32_t n = 0;
    int32_t p = 0;
    int32_t step_cap = 0;
    int32_t tree_index = 0;
    int32_t noob = 0;
    // Or, when given, the tree's OOB count on the device (launch_count_oob),
    // read there in place of noob.
    const int32_t* device_noob = nullptr;
    bool is_regression = false;
};

// The CSR kernel's grid over 16 x 16 tiles of n samples by p features: the
// features (2^20 and more when hashed) on x, whose extent has no practical
// limit, and the samples on y, at most 65,535 tiles high; threads step over
// the samples beyond.
dim3 proximity_importance_sparse_grid(int32_t n, int32_t p);

// The same terms for a CSR tree; nothing when the OOB count is below 1.
cudaError_t launch_proximity_importance_sparse_2d(const SparseProximityImportanceTree& tree,
                                                  float* out, cudaStream_t stream);

// The same terms for the one feature v of a CSR tree, into column v of the
// n x p matrix: one thread per sample, the grid stepping over the samples
// beyond it. No fit launches it (the 2-D kernel does every feature at once).
__global__ void gpu_proximity_importance_sparse_kernel(SparseProximityImportanceTree tree,
                                                       int32_t v, float* out);

// Per-feature scores of the n x mdim matrix: the sum of the positive
// entries of the feature divided by n. Waits for the stream.
cudaError_t launch_reduce_proximity_importance(const float* matrix, int32_t n, int32_t mdim,
                                               float* per_feature, cudaStream_t stream);

}  // namespace cuda
}  // namespace rf
