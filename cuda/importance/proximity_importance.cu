// Proximity importance and OOB counting (see proximity_importance.cuh).
#include "cuda/importance/proximity_importance.cuh"

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {

namespace {

constexpr int32_t kThreads = 256;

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

__global__ void gpu_proximity_importance_dense_kernel(ProximityImportanceTree p, float* out) {
    const int64_t g = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (g >= static_cast<int64_t>(p.n) * p.mdim) return;
    const int32_t i = static_cast<int32_t>(g / p.mdim);
    const int32_t v = static_cast<int32_t>(g % p.mdim);
    if (p.nin[i] != 0) return;
    const int32_t leaf = p.nodextr[i];
    if (leaf < 0 || leaf >= p.tree.node_count) return;
    if (!p.is_regression && p.nodeclass[leaf] != p.labels[i]) return;
    const int32_t r = proximity_partner(i, v, p.tree_index, p.n);
    const int32_t node =
        descend_tree(PermutedRowValues{p.x, p.mdim, i, r, v}, p.mdim, p.tree, p.cat, p.step_cap);
    if (node != leaf) atomicAdd(&out[g], 1.0f / static_cast<float>(p.noob));
}

// x = sample, y = feature.
__global__ void gpu_proximity_importance_sparse_kernel_2d(SparseProximityImportanceTree p,
                                                          float* out) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    const int32_t v = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
    if (i >= p.n || v >= p.p || p.noob < 1) return;
    if (p.nin[i] != 0) return;
    const int32_t leaf = p.nodextr[i];
    if (leaf < 0 || leaf >= p.tree.nnodes) return;
    if (!p.is_regression && p.tree.nodeclass[leaf] != p.labels[i]) return;
    const int32_t r = proximity_partner(i, v, p.tree_index, p.n);
    int32_t error = 0;
    const int32_t node = sparse_descend_values(CsrPermutedRowValues{&p.matrix, i, r, v},
                                               p.matrix.n_cols, p.tree, p.step_cap, &error);
    if (node != leaf)
        atomicAdd(&out[static_cast<size_t>(i) * p.p + v], 1.0f / static_cast<float>(p.noob));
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

int32_t gpu_count_oob(const int32_t* nin, int32_t n, cudaStream_t stream) {
    if (n < 1) return 0;
    DeviceBuffer<int32_t> counter;
    if (counter.allocate(1) != cudaSuccess) {
        cudaGetLastError();
        return -1;
    }
    if (cudaMemsetAsync(counter.get(), 0, sizeof(int32_t), stream) != cudaSuccess) {
        cudaGetLastError();
        return -1;
    }
    const unsigned blocks = static_cast<unsigned>((static_cast<int64_t>(n) + kThreads - 1) / kThreads);
    launch(count_oob_kernel, blocks, kThreads, kThreads * sizeof(int32_t), stream, nin, n,
           counter.get());
    int32_t count = 0;
    if (cudaGetLastError() != cudaSuccess || cudaStreamSynchronize(stream) != cudaSuccess ||
        counter.download(&count, 1) != cudaSuccess) {
        cudaGetLastError();
        return -1;
    }
    return count;
}

cudaError_t launch_proximity_importance_dense(const ProximityImportanceTree& tree, float* out,
                                              cudaStream_t stream) {
    if (tree.noob < 1 || tree.n < 1 || tree.mdim < 1) return cudaSuccess;
    const int64_t cells = static_cast<int64_t>(tree.n) * tree.mdim;
    launch(gpu_proximity_importance_dense_kernel,
           static_cast<unsigned>((cells + kThreads - 1) / kThreads), kThreads, 0, stream, tree,
           out);
    return cudaGetLastError();
}

cudaError_t launch_proximity_importance_sparse_2d(const SparseProximityImportanceTree& tree,
                                                  float* out, cudaStream_t stream) {
    if (tree.noob < 1 || tree.n < 1 || tree.p < 1) return cudaSuccess;
    const dim3 block(16, 16);
    const dim3 grid(static_cast<unsigned>((tree.n + 15) / 16),
                    static_cast<unsigned>((tree.p + 15) / 16));
    launch(gpu_proximity_importance_sparse_kernel_2d, grid, block, 0, stream, tree, out);
    return cudaGetLastError();
}

cudaError_t launch_reduce_proximity_importance(const float* matrix, int32_t n, int32_t mdim,
                                               float* per_feature, cudaStream_t stream) {
    if (mdim < 1) return cudaSuccess;
    launch(gpu_reduce_proximity_importance_kernel,
           static_cast<unsigned>((mdim + kThreads - 1) / kThreads), kThreads, 0, stream, matrix,
           n, mdim, per_feature);
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) return err;
    return cudaStreamSynchronize(stream);
}

}  // namespace cuda
}  // namespace rf
