// Node-queue growth of CSR classification trees (see the header).
//
// The candidates' results come back per block and are merged on the host in
// block order, so no block waits for another. Node arrays are kept on the
// host while the tree grows and written to the device once at the end.
// CPU counterpart: core/tree_builder.cpp.
#include "cuda/sparse/sparse_node_queue_grower.cuh"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/error_policy.hpp"
#include "cuda/common/index_draw.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/sparse/training_status.hpp"
#include "gpu_limits.hpp"

namespace rf {
namespace cuda {

namespace {

constexpr int32_t kThresholds = 24;
constexpr float kNoGain = -1.0f;

// Class with most samples among `samples` (labels in [0, nclass)); the
// lowest class on ties, 0 when nclass < 2.
int32_t majority_class(const std::vector<int32_t>& samples, const std::vector<int32_t>& labels,
                       int32_t nclass) {
    if (nclass < 2) return 0;
    std::vector<int32_t> counts(static_cast<size_t>(nclass), 0);
    for (const int32_t s : samples) {
        const int32_t c = labels[s];
        if (c >= 0 && c < nclass) counts[c] += 1;
    }
    return static_cast<int32_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

struct HostTree {
    std::vector<int32_t> nodestatus, bestvar, treemap, nodeclass;
    std::vector<float> xbestsplit;

    explicit HostTree(int32_t maxnode)
        : nodestatus(static_cast<size_t>(maxnode), 0),
          bestvar(static_cast<size_t>(maxnode), 0),
          treemap(2 * static_cast<size_t>(maxnode), -1),
          nodeclass(static_cast<size_t>(maxnode), 0),
          xbestsplit(static_cast<size_t>(maxnode), 0.0f) {}

    // Into one tree's device node arrays, with its node count.
    bool upload(const NodeArrays& out, int32_t node_count) const {
        auto put = [](auto* dst, const auto* src, size_t count) {
            return cuda_succeeded(
                cudaMemcpy(dst, src, count * sizeof(src[0]), cudaMemcpyHostToDevice));
        };
        return put(out.nodestatus, nodestatus.data(), nodestatus.size()) &&
               put(out.bestvar, bestvar.data(), bestvar.size()) &&
               put(out.xbestsplit, xbestsplit.data(), xbestsplit.size()) &&
               put(out.treemap, treemap.data(), treemap.size()) &&
               put(out.nodeclass, nodeclass.data(), nodeclass.size()) &&
               put(out.node_counts, &node_count, 1);
    }
};

}  // namespace

__global__ void gpu_select_random_features_kernel(int32_t mtry, int32_t p, int32_t node,
                                                  curandStateXORWOW* states, int32_t tree,
                                                  int32_t* features) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    curandStateXORWOW s = states[tree];
    const unsigned long long skip =
        static_cast<unsigned long long>(node) * static_cast<unsigned long long>(mtry) *
        static_cast<unsigned long long>(index_draw_words(p));
    if (skip > 0) skipahead(skip, &s);
    for (int32_t j = 0; j < mtry; ++j) features[j] = draw_index(&s, p);
    states[tree] = s;
}

__global__ void gpu_find_best_split_sparse_kernel(CudaSparseMatrixCSR m, const int32_t* samples,
                                                  int32_t count, const int32_t* labels,
                                                  int32_t p, int32_t nclass, int32_t mtry,
                                                  const int32_t* features, float* values,
                                                  int32_t* best_feature, float* best_split,
                                                  float* best_score) {
    const int32_t j = static_cast<int32_t>(blockIdx.x);
    if (j >= mtry) return;
    const int32_t f = features[j];
    float* v = values + static_cast<int64_t>(j) * count;
    if (f >= 0 && f < p) {
        for (int32_t i = static_cast<int32_t>(threadIdx.x); i < count;
             i += static_cast<int32_t>(blockDim.x))
            v[i] = csr_entry(m, samples[i], f);
    }
    __syncthreads();
    if (threadIdx.x != 0) return;
    best_feature[j] = -1;
    best_split[j] = 0.0f;
    best_score[j] = kNoGain;
    if (f < 0 || f >= p || count < 1) return;

    const int32_t nclass_capped = nclass < kGpuMaxClasses ? nclass : kGpuMaxClasses;
    int32_t parent[kGpuMaxClasses] = {};
    for (int32_t i = 0; i < count; ++i) {
        const int32_t c = labels[samples[i]];
        if (c >= 0 && c < nclass_capped) parent[c] += 1;
    }
    const float N = static_cast<float>(count);
    float impurity = 1.0f;
    for (int32_t c = 0; c < nclass_capped; ++c) impurity -= (parent[c] / N) * (parent[c] / N);

    float lo = 0.0f, hi = 0.0f;
    bool seen = false;
    for (int32_t i = 0; i < count; ++i) {
        if (v[i] != v[i]) continue;
        lo = seen ? fminf(lo, v[i]) : v[i];
        hi = seen ? fmaxf(hi, v[i]) : v[i];
        seen = true;
    }
    if (!seen || !(hi > lo)) return;
    const float step = (hi - lo) / 25.0f;
    float best = kNoGain;
    float best_t = 0.0f;
    bool found = false;
    for (int32_t k = 1; k <= kThresholds; ++k) {
        const float t = lo + static_cast<float>(k) * step;
        int32_t left[kGpuMaxClasses] = {};
        int32_t right[kGpuMaxClasses] = {};
        int32_t nl = 0, nr = 0;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t c = labels[samples[i]];
            if (c < 0 || c >= nclass_capped) continue;
            if (v[i] <= t) {
                left[c] += 1;
                ++nl;
            } else {
                right[c] += 1;
                ++nr;
            }
        }
        if (nl == 0 || nr == 0) continue;
        float gl = 1.0f, gr = 1.0f;
        for (int32_t c = 0; c < nclass_capped; ++c) {
            gl -= (left[c] / static_cast<float>(nl)) * (left[c] / static_cast<float>(nl));
            gr -= (right[c] / static_cast<float>(nr)) * (right[c] / static_cast<float>(nr));
        }
        const float gain = impurity - (nl * gl + nr * gr) / N;
        if (!found || gain > best) {
            best = gain;
            best_t = t;
            found = true;
        }
    }
    if (!found) return;
    best_feature[j] = f;
    best_split[j] = best_t;
    best_score[j] = best;
}

__global__ void gpu_partition_samples_sparse_kernel(CudaSparseMatrixCSR m, const int32_t* samples,
                                                    int32_t count, int32_t feature, float split,
                                                    int32_t* left, int32_t* right,
                                                    int32_t* left_count, int32_t* right_count) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= count) return;
    const int32_t s = samples[i];
    const float v = csr_entry(m, s, feature);
    if (v > split || v != v) {
        right[atomicAdd(right_count, 1)] = s;
    } else {
        left[atomicAdd(left_count, 1)] = s;
    }
}

int32_t grow_sparse_tree_node_queue(const CudaSparseMatrixCSR* matrix, const int32_t* labels,
                                    const int32_t* nin, const float* /*weights*/, int32_t n,
                                    int32_t p, int32_t nclass, int32_t mtry, int32_t maxnode,
                                    int32_t min_node_size, curandStateXORWOW* states,
                                    int32_t tree, const NodeArrays& out, cudaStream_t stream) {
    if (matrix == nullptr || n < 1 || maxnode < 1 || mtry < 1) return kTrainingFailed;
    const CudaSparseMatrixCSR m = *matrix;
    std::vector<int32_t> counts(static_cast<size_t>(n)), host_labels(static_cast<size_t>(n));
    if (!cuda_succeeded(cudaMemcpy(counts.data(), nin, counts.size() * sizeof(int32_t),
                                   cudaMemcpyDeviceToHost)) ||
        !cuda_succeeded(cudaMemcpy(host_labels.data(), labels, host_labels.size() * sizeof(int32_t),
                                   cudaMemcpyDeviceToHost)))
        return kTrainingFailed;
    std::vector<int32_t> root;
    for (int32_t i = 0; i < n; ++i)
        if (counts[i] >= 1) root.push_back(i);

    HostTree t(maxnode);
    int32_t nodes = 1;
    auto make_terminal = [&](int32_t k, const std::vector<int32_t>& samples) {
        t.nodestatus[k] = kNodeTerminal;
        t.nodeclass[k] = majority_class(samples, host_labels, nclass);
    };
    auto finish = [&]() {
        return t.upload(out, nodes) ? 0 : kTrainingFailed;
    };
    // Too few samples for any split: a leaf of the root's majority class.
    if (static_cast<int32_t>(root.size()) < min_node_size) {
        make_terminal(0, root);
        return finish();
    }

    DeviceBuffer<int32_t> samples_d, left_d, right_d, counters_d, features_d, feature_d;
    DeviceBuffer<float> values_d, split_d, score_d;
    const size_t rows = static_cast<size_t>(n);
    const size_t cands = static_cast<size_t>(mtry);
    if (!cuda_succeeded(samples_d.allocate(rows)) || !cuda_succeeded(left_d.allocate(rows)) ||
        !cuda_succeeded(right_d.allocate(rows)) || !cuda_succeeded(counters_d.allocate(2)) ||
        !cuda_succeeded(features_d.allocate(cands)) || !cuda_succeeded(feature_d.allocate(cands)) ||
        !cuda_succeeded(split_d.allocate(cands)) || !cuda_succeeded(score_d.allocate(cands)) ||
        !cuda_succeeded(values_d.allocate(cands * rows)))
        return kTrainingFailed;

    std::deque<std::pair<int32_t, std::vector<int32_t>>> queue;
    queue.emplace_back(0, std::move(root));
    std::vector<int32_t> best_feature(cands);
    std::vector<float> best_split(cands), best_score(cands);
    while (!queue.empty() && nodes < maxnode - 1) {
        auto [k, samples] = std::move(queue.front());
        queue.pop_front();
        const int32_t c = static_cast<int32_t>(samples.size());
        if (c < 2 * min_node_size) {
            make_terminal(k, samples);
            continue;
        }
        if (!cuda_succeeded(samples_d.upload(samples.data(), samples.size())))
            return kTrainingFailed;
        launch(gpu_select_random_features_kernel, 1, 1, 0, stream, mtry, p, k, states, tree,
               features_d.get());
        if (!launch_succeeded(stream)) return kTrainingFailed;
        launch(gpu_find_best_split_sparse_kernel, static_cast<unsigned>(mtry), kThreadsPerBlock, 0,
               stream, m, static_cast<const int32_t*>(samples_d.get()), c, labels, p, nclass, mtry,
               static_cast<const int32_t*>(features_d.get()), values_d.get(), feature_d.get(),
               split_d.get(), score_d.get());
        if (!launch_succeeded(stream) ||
            !cuda_succeeded(feature_d.download(best_feature.data(), cands)) ||
            !cuda_succeeded(split_d.download(best_split.data(), cands)) ||
            !cuda_succeeded(score_d.download(best_score.data(), cands)))
            return kTrainingFailed;
        int32_t f = -1;
        float split = 0.0f;
        float score = kNoGain;
        for (size_t j = 0; j < cands; ++j) {
            if (best_feature[j] < 0) continue;
            const float g = best_score[j];
            if (g > score || (g == score && g > -0.5f && best_feature[j] < f)) {
                score = g;
                f = best_feature[j];
                split = best_split[j];
            }
        }
        if (f < 0 || score <= 0.0f) {
            make_terminal(k, samples);
            continue;
        }
        if (!cuda_succeeded(counters_d.zero())) return kTrainingFailed;
        launch_n(gpu_partition_samples_sparse_kernel, c, stream, m,
                 static_cast<const int32_t*>(samples_d.get()), c, f, split, left_d.get(),
                 right_d.get(), counters_d.get(), counters_d.get() + 1);
        int32_t sides[2] = {0, 0};
        if (!launch_succeeded(stream) || !cuda_succeeded(counters_d.download(sides, 2)))
            return kTrainingFailed;
        if (sides[0] < min_node_size || sides[1] < min_node_size) {
            make_terminal(k, samples);
            continue;
        }
        std::vector<int32_t> left(static_cast<size_t>(sides[0])), right(static_cast<size_t>(sides[1]));
        if (!cuda_succeeded(left_d.download(left.data(), left.size())) ||
            !cuda_succeeded(right_d.download(right.data(), right.size())))
            return kTrainingFailed;
        // The atomic counters place samples in any order; keep lists sorted.
        std::sort(left.begin(), left.end());
        std::sort(right.begin(), right.end());
        t.nodestatus[k] = kNodeInternal;
        t.bestvar[k] = f;
        t.xbestsplit[k] = split;
        t.treemap[2 * k] = nodes;
        t.treemap[2 * k + 1] = nodes + 1;
        queue.emplace_back(nodes, std::move(left));
        queue.emplace_back(nodes + 1, std::move(right));
        nodes += 2;
    }
    for (const auto& [k, samples] : queue) make_terminal(k, samples);
    return finish();
}

int32_t grow_sparse_forest_node_queue(int32_t trees, const CudaSparseMatrixCSR* matrix,
                                      const int32_t* labels, const int32_t* nin,
                                      const float* weights, int32_t n, int32_t p, int32_t nclass,
                                      int32_t mtry, int32_t maxnode, int32_t min_node_size,
                                      curandStateXORWOW* states, int32_t* nodestatus,
                                      int32_t* bestvar, float* xbestsplit, int32_t* treemap,
                                      int32_t* nodeclass, void* /*unused*/, int32_t* node_counts,
                                      cudaStream_t stream) {
    const NodeArrays forest{treemap,     nodestatus, xbestsplit, bestvar, nodeclass,
                            nullptr,     node_counts, maxnode, 0};
    for (int32_t t = 0; t < trees; ++t) {
        const size_t rows = static_cast<size_t>(t) * static_cast<size_t>(n);
        const int32_t code = grow_sparse_tree_node_queue(
            matrix, labels, nin + rows, weights != nullptr ? weights + rows : nullptr, n, p,
            nclass, mtry, maxnode, min_node_size, states, t, forest.tree(t), stream);
        if (code != 0) return code;
    }
    return 0;
}

}  // namespace cuda
}  // namespace rf
