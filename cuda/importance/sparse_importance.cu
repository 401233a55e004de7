// Sparse permutation importance (see sparse_importance.cuh).
// CPU counterpart: core/importance.cpp.
#include "cuda/importance/sparse_importance.cuh"

#include <vector>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/error_policy.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/importance/varimp_walk.cuh"

namespace rf {
namespace cuda {

namespace {

struct CsrRows {
    CudaSparseMatrixCSR matrix;
    __device__ CsrPermutedRowValues permuted(int32_t sample, int32_t partner, int32_t m) const {
        return CsrPermutedRowValues{&matrix, sample, partner, m};
    }
};

// One thread: for each split variable in order, the OOB list shuffled
// (Fisher-Yates from the top) into that variable's row, all from generator 0.
__global__ void sparse_permutations_kernel(const int32_t* joob, const int32_t* noob,
                                           int32_t nvars, int32_t* pjoob,
                                           curandStateXORWOW* states) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    const int32_t count = noob[0];
    curandStateXORWOW state = states[0];
    for (int32_t r = 0; r < nvars; ++r) {
        int32_t* row = pjoob + static_cast<size_t>(r) * count;
        for (int32_t k = 0; k < count; ++k) row[k] = joob[k];
        for (int32_t i = count - 1; i >= 1; --i) {
            const float u = curand_uniform(&state);
            int32_t j = static_cast<int32_t>(u * static_cast<float>(i + 1));
            j = j < i ? j : i;
            const int32_t tmp = row[i];
            row[i] = row[j];
            row[j] = tmp;
        }
    }
    states[0] = state;
}

}  // namespace

cudaError_t gpu_varimp_sparse_tree(const SparseImportanceTree& t, float* avimp, float* qimp,
                                   float* qimpm, cudaStream_t stream) {
    const int32_t nn = t.tree.nnodes;
    if (t.n < 1 || t.p < 1 || avimp == nullptr) return cudaSuccess;
    KAV_CUDA_TRY(cudaStreamSynchronize(stream));
    const size_t n = static_cast<size_t>(t.n), p = static_cast<size_t>(t.p);
    std::vector<int32_t> nin(n);
    KAV_CUDA_TRY(cudaMemcpy(nin.data(), t.nin, n * sizeof(int32_t), cudaMemcpyDeviceToHost));
    int32_t noob = 0;
    for (int32_t c : nin) noob += c == 0 ? 1 : 0;
    if (noob == 0) return cudaSuccess;

    // Split variables in first-occurrence order, and each one's row.
    std::vector<int32_t> bestvar(static_cast<size_t>(nn > 0 ? nn : 0)), status(bestvar.size());
    if (nn > 0) {
        KAV_CUDA_TRY(cudaMemcpy(bestvar.data(), t.tree.bestvar, bestvar.size() * sizeof(int32_t),
                                cudaMemcpyDeviceToHost));
        KAV_CUDA_TRY(cudaMemcpy(status.data(), t.tree.nodestatus, status.size() * sizeof(int32_t),
                                cudaMemcpyDeviceToHost));
    }
    std::vector<int32_t> vars, var_row(p, 0);
    std::vector<char> seen(p, 0);
    for (int32_t k = 0; k < nn; ++k) {
        const int32_t v = bestvar[k];
        const bool split = t.regression ? status[k] != -1 : status[k] == 1;
        if (!split || v < 0 || v >= t.p || seen[v]) continue;
        seen[v] = 1;
        var_row[v] = static_cast<int32_t>(vars.size());
        vars.push_back(v);
    }

    DeviceBuffer<int32_t> joob, noob_d, iv, pjoob, var_row_d, count_d;
    DeviceBuffer<float> right;
    KAV_CUDA_TRY(joob.allocate(n));
    KAV_CUDA_TRY(noob_d.allocate(1));
    KAV_CUDA_TRY(right.allocate(1));
    KAV_CUDA_TRY(iv.allocate_zeroed(p));
    KAV_CUDA_TRY(pjoob.allocate(vars.size() * static_cast<size_t>(noob)));
    KAV_CUDA_TRY(var_row_d.assign(var_row.data(), p));
    KAV_CUDA_TRY(count_d.assign(&nn, 1));

    VarimpTrees f;
    f.T = 1;
    f.M = nn;
    f.step_cap = t.max_depth;
    f.treemap = t.tree.treemap;
    f.nodestatus = t.tree.nodestatus;
    f.bestvar = t.tree.bestvar;
    f.xbestsplit = t.tree.xbestsplit;
    f.nodeclass = t.tree.nodeclass;
    f.node_values = t.node_values;
    f.node_counts = count_d.get();
    f.tnodewt = t.tnodewt;
    f.weighting = t.use_casewise;
    f.regression = t.regression;
    f.weight_reached = true;
    f.any_nonterminal = t.regression;
    VarimpSamples s;
    s.n = t.n;
    s.mdim = t.p;
    s.labels = t.labels;
    s.y = t.y;
    s.nin = t.nin;
    s.nodextr = t.nodextr;
    VarimpWork w;
    w.joob = joob.get();
    w.noob = noob_d.get();
    w.right = right.get();
    w.iv = iv.get();
    w.pjoob = pjoob.get();
    w.var_stride = noob;
    w.var_row = var_row_d.get();
    const VarimpSinks o{avimp, nullptr, t.local ? qimp : nullptr, t.local ? qimpm : nullptr};

    const size_t partial_bytes = kThreadsPerBlock * sizeof(float);
    launch(varimp_baseline_kernel, 1u, kThreadsPerBlock, partial_bytes, stream, f, s, w, o);
    KAV_CUDA_TRY(cudaGetLastError());
    if (!vars.empty()) {
        launch(sparse_permutations_kernel, 1u, 1u, 0, stream,
               static_cast<const int32_t*>(joob.get()), static_cast<const int32_t*>(noob_d.get()),
               static_cast<int32_t>(vars.size()),
               pjoob.get(), t.states);
        KAV_CUDA_TRY(cudaGetLastError());
    }
    launch(varimp_permuted_kernel<CsrRows>, dim3(static_cast<unsigned>(t.p), 1u), kThreadsPerBlock,
           partial_bytes, stream, f, s, w, o, CsrRows{t.matrix});
    KAV_CUDA_TRY(cudaGetLastError());
    return cudaStreamSynchronize(stream);
}

}  // namespace cuda
}  // namespace rf
