// Kernels of the CSR trainer around its tree growers: one XORWOW generator
// per tree, the bootstrap of a batch, node classes and case weights of
// grown trees; and, beside them, one tree's bootstrap that advances its
// state, OOB predictions from votes and whole-forest prediction of CSR rows.
//
// Generator states: one per tree of the forest (tree t at index t); batch
// kernels receive the array advanced to the batch's first tree and never
// write it, so bootstrap and growth of a tree start from the same state.
#pragma once

#include <cuda_runtime.h>
#include <curand_kernel.h>

#include <cstdint>

#include "cuda/common/bootstrap_draw.cuh"
#include "cuda/common/sparse_csr_device.cuh"

namespace rf {
namespace cuda {

// State i: curand_init(seeds[i], i, 0).
__global__ void gpu_init_rng_kernel(curandStateXORWOW* states, const int32_t* seeds, int32_t n);

// Block b draws tree b's bootstrap: draw j is output j of the tree's stream,
// whatever the block size (each thread draws a contiguous stretch). Uniform
// without weights; with the running sums of the weights, the first index
// whose sum reaches u * total.
__global__ void gpu_bootstrap_batch_kernel(int32_t n, int32_t trees, curandStateXORWOW* states,
                                           int32_t* nin, float* win, WeightSumsView sums);

// One tree's bootstrap outside a batch: the batch kernel's draws from tree
// `tree`'s state into nin and win (n each), after which the stored state
// stands past its n draws, so a second call draws the next bootstrap. Draws
// are spread over the block like the batch kernel's; launch one block.
__global__ void gpu_bootstrap_kernel(int32_t n, int32_t tree, curandStateXORWOW* states,
                                     int32_t* nin, float* win, WeightSumsView sums);

// jtr[i] = class of sample i's terminal node, -1 outside the tree.
__global__ void gpu_set_jtr_from_nodextr_kernel(const int32_t* nodextr, const int32_t* nodeclass,
                                                const int32_t* nin, int32_t n, int32_t nnodes,
                                                int32_t* jtr);

// tnodewt[j] of a terminal node: mean in-bag count of the in-bag samples
// whose descent ends there (0 without any, and for other nodes).
__global__ void gpu_compute_tnodewt_sparse_kernel(
    CudaSparseMatrixCSR m, int32_t n, int32_t p, int32_t nnodes, const int32_t* treemap,
    const int32_t* nodestatus, const float* xbestsplit, const int32_t* bestvar,
    const int32_t* labels, const float* win, const int32_t* nin, int32_t nclass,
    int32_t reserved, float* tnodewt);

// Node weights from the terminal nodes the OOB pass found, in O(n): every
// in-bag sample adds its in-bag count and 1 to its node's integer sums
// (order-free atomics), then tnodewt[j] = sum / count for terminal nodes
// (0 without any in-bag sample, and for other nodes). The sums (nnodes
// each) must start at zero.
__global__ void gpu_sum_terminal_inbag_kernel(const int32_t* nodextr, const int32_t* nin,
                                              int32_t n, int32_t nnodes, int32_t* inbag_sum,
                                              int32_t* inbag_count);
__global__ void gpu_node_weights_from_sums_kernel(const int32_t* nodestatus,
                                                  const int32_t* inbag_sum,
                                                  const int32_t* inbag_count, int32_t nnodes,
                                                  float* tnodewt);

// Class with the most votes (-1 without OOB votes), with counters of
// predicted and correctly predicted samples.
__global__ void gpu_compute_oob_predictions_kernel(const float* votes, const int32_t* oob_counts,
                                                   const int32_t* labels, int32_t n,
                                                   int32_t nclass, int32_t* predictions,
                                                   int32_t* correct, int32_t* total);

// Majority vote of ntree trees for every row (classes 0 .. 31).
__global__ void gpu_predict_sparse_kernel(CudaSparseMatrixCSR m, const int32_t* nodestatus,
                                          const int32_t* bestvar, const float* xbestsplit,
                                          const int32_t* treemap, const int32_t* nodeclass,
                                          int32_t n, int32_t p, int32_t ntree, int32_t maxnode,
                                          int32_t max_depth, int32_t* predictions, int32_t* flag);

// Forest stored tree after tree (maxnode nodes each); returns the kernel's
// flag (0) or a runtime error code.
int32_t launch_predict_sparse(const CudaSparseMatrixCSR& m, const int32_t* nodestatus,
                              const int32_t* bestvar, const float* xbestsplit,
                              const int32_t* treemap, const int32_t* nodeclass, int32_t n,
                              int32_t ntree, int32_t maxnode, int32_t max_depth,
                              int32_t* predictions, cudaStream_t stream);

}  // namespace cuda
}  // namespace rf
