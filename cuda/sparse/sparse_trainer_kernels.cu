// Generator set-up, batch bootstrap, node classes and case weights of the
// CSR trainer, and the prediction kernels beside them.
// CPU counterpart: core/bootstrap.cpp and core/predict.cpp.
#include "cuda/sparse/sparse_trainer_kernels.cuh"

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/common/error_policy.hpp"
#include "gpu_limits.hpp"

namespace rf {
namespace cuda {

__global__ void gpu_init_rng_kernel(curandStateXORWOW* states, const int32_t* seeds, int32_t n) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    curand_init(static_cast<unsigned long long>(static_cast<int64_t>(seeds[i])),
                static_cast<unsigned long long>(i), 0ull, &states[i]);
}

namespace {

// The block draws one tree's bootstrap into nin_row and win_row from
// `state` (not advanced).
__device__ void draw_bootstrap_rows(const curandStateXORWOW& state, int32_t n, int32_t* nin_row,
                                    float* win_row, const WeightSumsView& sums) {
    draw_tree_bootstrap(state, n, nin_row, win_row, sums, [&](int32_t k) {
        // Integer-valued adds: exact in any order.
        atomicAdd(&nin_row[k], 1);
        atomicAdd(&win_row[k], 1.0f);
    });
}

}  // namespace

__global__ void gpu_bootstrap_batch_kernel(int32_t n, int32_t trees, curandStateXORWOW* states,
                                           int32_t* nin, float* win, WeightSumsView sums) {
    const int32_t b = static_cast<int32_t>(blockIdx.x);
    if (b >= trees) return;
    draw_bootstrap_rows(states[b], n, nin + static_cast<int64_t>(b) * n,
                        win + static_cast<int64_t>(b) * n, sums);
}

__global__ void gpu_bootstrap_kernel(int32_t n, int32_t tree, curandStateXORWOW* states,
                                     int32_t* nin, float* win, WeightSumsView sums) {
    if (blockIdx.x != 0) return;  // one tree: the first block draws it
    const curandStateXORWOW start = states[tree];
    draw_bootstrap_rows(start, n, nin, win, sums);
    if (threadIdx.x == 0) {
        curandStateXORWOW advanced = start;
        const unsigned long long words =
            static_cast<unsigned long long>(n) * bootstrap_draw_words(n, sums);
        if (n > 0) skipahead(words, &advanced);
        states[tree] = advanced;
    }
}

__global__ void gpu_set_jtr_from_nodextr_kernel(const int32_t* nodextr, const int32_t* nodeclass,
                                                const int32_t* /*nin*/, int32_t n, int32_t nnodes,
                                                int32_t* jtr) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    const int32_t node = nodextr[i];
    jtr[i] = (node >= 0 && node < nnodes) ? nodeclass[node] : -1;
}

__global__ void gpu_compute_tnodewt_sparse_kernel(
    CudaSparseMatrixCSR m, int32_t n, int32_t p, int32_t nnodes, const int32_t* treemap,
    const int32_t* nodestatus, const float* xbestsplit, const int32_t* bestvar,
    const int32_t* /*labels*/, const float* /*win*/, const int32_t* nin, int32_t /*nclass*/,
    int32_t /*reserved*/, float* tnodewt) {
    const int32_t j = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (j >= nnodes) return;
    if (nodestatus[j] != kNodeTerminal) {
        tnodewt[j] = 0.0f;
        return;
    }
    float sum = 0.0f;
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (nin[i] < 1) continue;
        // A path visits every node at most once: nnodes moves reach a leaf.
        int32_t node = 0;
        for (int32_t step = 0; step < nnodes && nodestatus[node] == kNodeInternal; ++step) {
            const int32_t v = bestvar[node];
            if (v < 0 || v >= p) break;
            const float x = csr_entry(m, i, v);
            const int32_t child = (x > xbestsplit[node] || x != x) ? treemap[2 * node + 1]
                                                                   : treemap[2 * node];
            if (child < 0 || child >= nnodes) break;
            node = child;
        }
        if (node == j) {
            sum += static_cast<float>(nin[i]);
            count += 1;
        }
    }
    tnodewt[j] = count > 0 ? sum / static_cast<float>(count) : 0.0f;
}

__global__ void gpu_sum_terminal_inbag_kernel(const int32_t* nodextr, const int32_t* nin,
                                              int32_t n, int32_t nnodes, int32_t* inbag_sum,
                                              int32_t* inbag_count) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n || nin[i] < 1) return;
    const int32_t node = nodextr[i];
    if (node < 0 || node >= nnodes) return;
    atomicAdd(&inbag_sum[node], nin[i]);
    atomicAdd(&inbag_count[node], 1);
}

__global__ void gpu_node_weights_from_sums_kernel(const int32_t* nodestatus,
                                                  const int32_t* inbag_sum,
                                                  const int32_t* inbag_count, int32_t nnodes,
                                                  float* tnodewt) {
    const int32_t j = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (j >= nnodes) return;
    const int32_t count = inbag_count[j];
    tnodewt[j] = nodestatus[j] == kNodeTerminal && count > 0
                     ? static_cast<float>(inbag_sum[j]) / static_cast<float>(count)
                     : 0.0f;
}

__global__ void gpu_compute_oob_predictions_kernel(const float* votes, const int32_t* oob_counts,
                                                   const int32_t* labels, int32_t n,
                                                   int32_t nclass, int32_t* predictions,
                                                   int32_t* correct, int32_t* total) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    if (oob_counts[i] == 0) {
        predictions[i] = -1;
        return;
    }
    int32_t best = 0;
    for (int32_t c = 1; c < nclass; ++c) {
        if (votes[static_cast<int64_t>(i) * nclass + c] >
            votes[static_cast<int64_t>(i) * nclass + best])
            best = c;
    }
    predictions[i] = best;
    atomicAdd(total, 1);
    if (best == labels[i]) atomicAdd(correct, 1);
}

__global__ void gpu_predict_sparse_kernel(CudaSparseMatrixCSR m, const int32_t* nodestatus,
                                          const int32_t* bestvar, const float* xbestsplit,
                                          const int32_t* treemap, const int32_t* nodeclass,
                                          int32_t n, int32_t p, int32_t ntree, int32_t maxnode,
                                          int32_t max_depth, int32_t* predictions,
                                          int32_t* /*flag*/) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    int32_t counts[kGpuMaxClasses] = {};
    for (int32_t t = 0; t < ntree; ++t) {
        const int64_t base = static_cast<int64_t>(t) * maxnode;
        int32_t node = 0;
        for (int32_t step = 0; step < max_depth; ++step) {
            if (node < 0 || node >= maxnode) break;
            if (nodestatus[base + node] == kNodeTerminal) {
                const int32_t c = nodeclass[base + node];
                if (c >= 0 && c < kGpuMaxClasses) counts[c] += 1;
                break;
            }
            const int32_t v = bestvar[base + node];
            if (v < 0 || v >= p) break;
            const float x = csr_entry(m, i, v);
            node = (x > xbestsplit[base + node] || x != x) ? treemap[2 * (base + node) + 1]
                                                           : treemap[2 * (base + node)];
        }
    }
    int32_t best = 0;
    for (int32_t c = 1; c < kGpuMaxClasses; ++c)
        if (counts[c] > counts[best]) best = c;
    predictions[i] = best;
}

int32_t launch_predict_sparse(const CudaSparseMatrixCSR& m, const int32_t* nodestatus,
                              const int32_t* bestvar, const float* xbestsplit,
                              const int32_t* treemap, const int32_t* nodeclass, int32_t n,
                              int32_t ntree, int32_t maxnode, int32_t max_depth,
                              int32_t* predictions, cudaStream_t stream) {
    DeviceBuffer<int32_t> flag;
    cudaError_t err = flag.allocate(1);
    if (err == cudaSuccess) err = cudaMemsetAsync(flag.get(), 0, sizeof(int32_t), stream);
    if (err == cudaSuccess && n > 0) {
        launch_n(gpu_predict_sparse_kernel, n, stream, m, nodestatus, bestvar, xbestsplit, treemap,
                 nodeclass, n, m.n_cols, ntree, maxnode, max_depth, predictions, flag.get());
        err = cudaGetLastError();
    }
    if (err == cudaSuccess) err = cudaStreamSynchronize(stream);
    int32_t value = 0;
    if (err == cudaSuccess) err = flag.download(&value, 1);
    if (err != cudaSuccess) {
        clear_cuda_error();
        return static_cast<int32_t>(err);
    }
    return value;
}

}  // namespace cuda
}  // namespace rf
