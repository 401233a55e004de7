// Proximity importance and OOB counting (see proximity_importance.cuh).
// CPU counterpart: core/proximity.cpp (proximity_importance_tree).
#include "cuda/importance/proximity_importance.cuh"

#include <algorithm>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

namespace {

// The sparse kernel's square tiles of features by samples.
constexpr int32_t kTileSide = 16;
// A grid's largest y extent.
constexpr unsigned kMostGridRows = 65535;

__global__ void count_oob_kernel(const int32_t* nin, int32_t n, int32_t* counter) {
    KAV_DYNAMIC_SHARED(int32_t, oob_count_partial);
    const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    oob_count_partial[threadIdx.x] = i < n && nin[i] == 0 ? 1 : 0;
    __syncthreads();
    for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
        if (threadIdx.x < stride)
            oob_count_partial[threadIdx.x] += oob_count_partial[threadIdx.x + stride];
        __syncthreads();
    }
    if (threadIdx.x == 0) atomicAdd(counter, oob_count_partial[0]);
}

__global__ void count_oob_in_one_block_kernel(const int32_t* nin, int32_t n, int32_t* count) {
    KAV_DYNAMIC_SHARED(int32_t, oob_count_partial);
    int32_t own = 0;
    for (int32_t i = static_cast<int32_t>(threadIdx.x); i < n;
         i += static_cast<int32_t>(blockDim.x))
        own += nin[i] == 0 ? 1 : 0;
    oob_count_partial[threadIdx.x] = own;
    __syncthreads();
    for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
        if (threadIdx.x < stride)
            oob_count_partial[threadIdx.x] += oob_count_partial[threadIdx.x + stride];
        __syncthreads();
    }
    if (threadIdx.x == 0) *count = oob_count_partial[0];
}

__global__ void gpu_proximity_importance_dense_kernel(ProximityImportanceTree p, float* out) {
    const int64_t g = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (g >= static_cast<int64_t>(p.n) * p.mdim) return;
    const int32_t i = static_cast<int32_t>(g / p.mdim);
    const int32_t v = static_cast<int32_t>(g % p.mdim);
    if (p.nin[i] != 0) return;
    const int32_t leaf = p.nodextr[i];
    if (leaf < 0 || leaf >= p.tree.node_count) return;
    if (!p.is_regression && p.tree.nodes.nodeclass[leaf] != p.labels[i]) return;
    const int32_t r = proximity_partner(i, v, p.tree_index, p.n);
    const int32_t node =
        descend_tree(PermutedRowValues{p.x, p.mdim, i, r, v}, p.mdim, p.tree, p.cat, p.step_cap);
    // One thread per cell and one launch per tree, in tree order: a plain add
    // keeps the sum independent of the schedule.
    if (node != leaf) out[g] += 1.0f / static_cast<float>(p.noob);
}

// The CSR tree's OOB count: on the device when the trainer left it there.
__device__ inline int32_t sparse_tree_noob(const SparseProximityImportanceTree& p) {
    return p.device_noob != nullptr ? *p.device_noob : p.noob;
}

// Cell (i, v) of a CSR tree: the term of sample i when it is OOB, the tree
// classifies it correctly (any tree in regression) and its partner's value
// of v moves it to another leaf.
__device__ inline void add_sparse_proximity_term(const SparseProximityImportanceTree& p,
                                                 int32_t i, int32_t v, int32_t noob,
                                                 float* out) {
    if (p.nin[i] != 0) return;
    const int32_t leaf = p.nodextr[i];
    if (leaf < 0 || leaf >= p.tree.node_count) return;
    if (!p.is_regression && p.tree.nodes.nodeclass[leaf] != p.labels[i]) return;
    const int32_t r = proximity_partner(i, v, p.tree_index, p.n);
    int32_t error = 0;
    const int32_t node = sparse_descend_values(CsrPermutedRowValues{&p.matrix, i, r, v},
                                               p.matrix.n_cols, p.tree, p.step_cap, &error);
    // Owned cell, trees launched in order (as the dense kernel).
    if (node != leaf) out[static_cast<size_t>(i) * p.p + v] += 1.0f / static_cast<float>(noob);
}

// x = feature, y = sample, each thread stepping over the samples by the
// grid's height (see proximity_importance_sparse_grid).
__global__ void gpu_proximity_importance_sparse_kernel_2d(SparseProximityImportanceTree p,
                                                          float* out) {
    const int64_t v64 = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const int32_t noob = sparse_tree_noob(p);
    if (v64 >= p.p || noob < 1) return;
    const int32_t v = static_cast<int32_t>(v64);
    const int64_t step = static_cast<int64_t>(gridDim.y) * blockDim.y;
    for (int64_t i64 = static_cast<int64_t>(blockIdx.y) * blockDim.y + threadIdx.y; i64 < p.n;
         i64 += step)
        add_sparse_proximity_term(p, static_cast<int32_t>(i64), v, noob, out);
}

__global__ void gpu_reduce_proximity_importance_kernel(const float* matrix, int32_t n,
                                                       int32_t mdim, float* per_feature) {
    const int32_t v = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (v >= mdim) return;
    // Summed in double: the score must not depend on how many samples add.
    double sum = 0.0;
    bool any = false;
    for (int32_t i = 0; i < n; ++i) {
        const float e = matrix[static_cast<size_t>(i) * mdim + v];
        if (e > 0.0f) {
            sum += e;
            any = true;
        }
    }
    per_feature[v] = any ? static_cast<float>(sum / n) : 0.0f;
}

}  // namespace

__global__ void gpu_proximity_importance_sparse_kernel(SparseProximityImportanceTree p,
                                                       int32_t v, float* out) {
    const int32_t noob = sparse_tree_noob(p);
    if (v < 0 || v >= p.p || noob < 1) return;
    const int64_t step = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < p.n;
         i += step)
        add_sparse_proximity_term(p, static_cast<int32_t>(i), v, noob, out);
}

cudaError_t gpu_count_oob(const int32_t* nin, int32_t n, cudaStream_t stream, int32_t* count) {
    if (count == nullptr) return cudaErrorInvalidValue;
    if (n < 1) {
        *count = 0;
        return cudaSuccess;
    }
    DeviceBuffer<int32_t> counter;
    cudaError_t err = counter.allocate(1);
    if (err == cudaSuccess) err = cudaMemsetAsync(counter.get(), 0, sizeof(int32_t), stream);
    if (err == cudaSuccess) {
        launch(count_oob_kernel, blocks_for(n), kThreadsPerBlock,
               kThreadsPerBlock * sizeof(int32_t), stream, nin, n, counter.get());
        err = cudaGetLastError();
    }
    if (err == cudaSuccess) err = cudaStreamSynchronize(stream);
    int32_t counted = 0;
    if (err == cudaSuccess) err = counter.download(&counted, 1);
    if (err != cudaSuccess) {
        clear_cuda_error();
        return err;
    }
    *count = counted;
    return cudaSuccess;
}

cudaError_t launch_count_oob(const int32_t* nin, int32_t n, int32_t* count, cudaStream_t stream) {
    launch(count_oob_in_one_block_kernel, 1u, kThreadsPerBlock, kThreadsPerBlock * sizeof(int32_t),
           stream, nin, n, count);
    return cudaGetLastError();
}

cudaError_t launch_proximity_importance_dense(const ProximityImportanceTree& tree, float* out,
                                              cudaStream_t stream) {
    if (tree.noob < 1 || tree.n < 1 || tree.mdim < 1) return cudaSuccess;
    const int64_t cells = static_cast<int64_t>(tree.n) * tree.mdim;
    launch_n(gpu_proximity_importance_dense_kernel, cells, stream, tree, out);
    return cudaGetLastError();
}

dim3 proximity_importance_sparse_grid(int32_t n, int32_t p) {
    const unsigned sample_tiles = blocks_for(n, kTileSide);
    return dim3(blocks_for(p, kTileSide), std::min(sample_tiles, kMostGridRows));
}

cudaError_t launch_proximity_importance_sparse_2d(const SparseProximityImportanceTree& tree,
                                                  float* out, cudaStream_t stream) {
    if ((tree.device_noob == nullptr && tree.noob < 1) || tree.n < 1 || tree.p < 1)
        return cudaSuccess;
    const dim3 grid = proximity_importance_sparse_grid(tree.n, tree.p);
    const dim3 block(kTileSide, kTileSide);
    launch(gpu_proximity_importance_sparse_kernel_2d, grid, block, 0, stream, tree, out);
    return cudaGetLastError();
}

cudaError_t launch_reduce_proximity_importance(const float* matrix, int32_t n, int32_t mdim,
                                               float* per_feature, cudaStream_t stream) {
    if (mdim < 1) return cudaSuccess;
    launch_n(gpu_reduce_proximity_importance_kernel, mdim, stream, matrix, n, mdim, per_feature);
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) return err;
    return cudaStreamSynchronize(stream);
}

}  // namespace cuda
}  // namespace rf
