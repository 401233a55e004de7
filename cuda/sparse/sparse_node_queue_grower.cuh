// A host-driven way to grow classification trees on a CSR matrix: a
// first-in, first-out queue of nodes (node number and its samples), and per
// node three small kernels: candidate features, a search of 24 evenly
// spaced thresholds per candidate by Gini gain, and the partition of the
// node's samples. Breadth first; children numbered in the order their
// parents split. The trees use the node arrays of the other CSR growers,
// so the descent of sparse_csr_device.cuh reads them. No fit calls it.
#pragma once

#include <cuda_runtime.h>
#include <curand_kernel.h>

#include <cstdint>

#include "cuda/common/sparse_csr_device.cuh"
#include "core/node_arrays.hpp"

namespace rf {
namespace cuda {

// Grows tree `tree` from its in-bag counts (a sample takes part with a
// count of at least 1) into `out`, the tree's device node arrays (out.maxnode
// == maxnode, its node count written at node_counts[0]); `weights` is not
// read. The tree's generator state moves on with every searched node.
// Returns 0, or 10 when a runtime call failed.
int32_t grow_sparse_tree_node_queue(const CudaSparseMatrixCSR* matrix, const int32_t* labels,
                                    const int32_t* nin, const float* weights, int32_t n,
                                    int32_t p, int32_t nclass, int32_t mtry, int32_t maxnode,
                                    int32_t min_node_size, curandStateXORWOW* states,
                                    int32_t tree, const NodeArrays& out, cudaStream_t stream);

// Tree after tree (rows at t x n and t x maxnode, treemap at
// 2 t x maxnode; every array on the device, node_counts too); stops at
// the first tree that fails and returns its code.
int32_t grow_sparse_forest_node_queue(int32_t trees, const CudaSparseMatrixCSR* matrix,
                                      const int32_t* labels, const int32_t* nin,
                                      const float* weights, int32_t n, int32_t p, int32_t nclass,
                                      int32_t mtry, int32_t maxnode, int32_t min_node_size,
                                      curandStateXORWOW* states, int32_t* nodestatus,
                                      int32_t* bestvar, float* xbestsplit, int32_t* treemap,
                                      int32_t* nodeclass, void* unused, int32_t* node_counts,
                                      cudaStream_t stream);

__global__ void gpu_select_random_features_kernel(int32_t mtry, int32_t p, int32_t node,
                                                  curandStateXORWOW* states, int32_t tree,
                                                  int32_t* features);

// Block j scores candidate j; its best (gain, feature, split) goes to slot
// j of the result arrays (gain -1 when the feature offers no threshold).
// values: mtry x count scratch.
__global__ void gpu_find_best_split_sparse_kernel(CudaSparseMatrixCSR m, const int32_t* samples,
                                                  int32_t count, const int32_t* labels,
                                                  int32_t p, int32_t nclass, int32_t mtry,
                                                  const int32_t* features, float* values,
                                                  int32_t* best_feature, float* best_split,
                                                  float* best_score);

__global__ void gpu_partition_samples_sparse_kernel(CudaSparseMatrixCSR m, const int32_t* samples,
                                                    int32_t count, int32_t feature, float split,
                                                    int32_t* left, int32_t* right,
                                                    int32_t* left_count, int32_t* right_count);

}  // namespace cuda
}  // namespace rf
