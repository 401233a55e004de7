// Permutation importance of one tree grown on CSR input, for the sparse
// trainer: every variable the tree splits on gets its own shuffle of the
// tree's OOB samples, all shuffled at once, each from its own generator
// (the tree's state on the variable's own subsequence). A permuted walk
// starts where the sample's own walk first reads the variable; a sample
// whose walk never reads it keeps its own term.
#pragma once

#include <cuda_runtime.h>
#include <curand_kernel.h>

#include <cstdint>

#include "cuda/common/sparse_csr_device.cuh"

namespace rf {
namespace cuda {

// One tree on the device (node arrays at the tree's offset).
struct SparseImportanceTree {
    CudaSparseMatrixCSR matrix;
    SparseTreeView tree;
    int32_t n = 0;
    int32_t p = 0;
    int32_t max_depth = 0;  // the cap the terminal nodes were found with
    const int32_t* labels = nullptr;  // classification
    const float* y = nullptr;         // regression
    const int32_t* nin = nullptr;
    const int32_t* nodextr = nullptr;
    const float* node_values = nullptr;  // regression: node means
    const float* tnodewt = nullptr;      // node weights, or null
    bool regression = false;
    bool use_casewise = false;
    bool local = false;  // accumulate qimp and qimpm
    const curandStateXORWOW* states = nullptr;  // every tree's generator
    int32_t tree_index = 0;                     // this tree's, in states
};

// Adds the tree's terms: avimp (p) always, qimp (n, may be null) and qimpm
// (n x p) when tree.local. Synchronises the stream; returns the first
// failure.
cudaError_t gpu_varimp_sparse_tree(const SparseImportanceTree& tree, float* avimp, float* qimp,
                                   float* qimpm, cudaStream_t stream);

}  // namespace cuda
}  // namespace rf
