// Importance step of the dense GPU batch driver (see batch_importance.cuh).
// CPU counterpart: core/importance.cpp.
#include "cuda/importance/batch_importance.cuh"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/common/device_buffer.cuh"
#include "config.hpp"
#include "cuda/common/error_policy.hpp"
#include "cuda/context/cuda_context.hpp"
#include "cuda/importance/rf_varimp.cuh"

namespace rf {
namespace cuda {

namespace {

void add_into(float* to, const std::vector<float>& from) {
    if (to == nullptr) return;
    for (size_t k = 0; k < from.size(); ++k) to[k] += from[k];
}

// The whole batch in one pass on the device, onto the fit's sums so far:
// every sink cell adds its trees' terms in forest order, so the batch size
// (which the card's memory may choose) leaves the sums' bits alone. The
// sinks change only when the whole pass succeeds.
cudaError_t batched(const BatchImportanceInput& in, const BatchImportanceSinks& sinks) {
    const bool regression = in.task == static_cast<int32_t>(TaskType::REGRESSION);
    const bool weighting = in.options.use_casewise;
    const size_t n = static_cast<size_t>(in.host.n), m = static_cast<size_t>(in.host.m);
    const size_t cells = static_cast<size_t>(in.T) * static_cast<size_t>(in.nodes.maxnode);
    DeviceBuffer<float> tnodewt, nodepred, avimp, qimp, qimpm;
    DeviceBuffer<int32_t> seeds;
    cudaError_t err = cudaSuccess;
    if ((err = seeds.assign(in.seeds, static_cast<size_t>(in.T))) != cudaSuccess) return err;
    if (weighting && in.nodes.tnodewt != nullptr &&
        (err = tnodewt.assign(in.nodes.tnodewt, cells)) != cudaSuccess)
        return err;
    if (regression && (err = nodepred.assign(in.nodes.nodepred, cells)) != cudaSuccess) return err;
    if ((err = avimp.assign(sinks.avimp, m)) != cudaSuccess) return err;
    const bool wants_qimp = sinks.sample_importance != nullptr;
    const bool wants_qimpm = wants_qimp && sinks.local_importance != nullptr;
    if (wants_qimp && (err = qimp.assign(sinks.sample_importance, n)) != cudaSuccess) return err;
    if (wants_qimpm && (err = qimpm.assign(sinks.local_importance, n * m)) != cudaSuccess)
        return err;

    VarimpBatch b;
    b.x = in.device.x;
    b.seeds = TreeSeeds{seeds.get(), in.first_tree};
    VarimpTrees& f = b.trees;
    f.T = in.T;
    f.step_cap = in.step_cap;
    f.nodes = in.nodes_d;
    f.nodes.nodepred = nodepred.get();
    f.nodes.tnodewt = tnodewt.get();
    f.weighting = weighting;
    f.regression = regression;
    VarimpSamples& s = b.samples;
    s.n = in.host.n;
    s.mdim = in.host.m;
    s.labels = in.device.labels;
    s.y = in.device.y;
    s.cat = in.device.cat;
    s.nin = in.device.nin;
    s.nodextr = in.device.nodextr;
    const VarimpSinks o{avimp.get(), nullptr, qimp.get(), qimpm.get()};
    if ((err = gpu_varimp_batch_onto(b, o, in.stream)) != cudaSuccess) return err;

    std::vector<float> a(m), q(wants_qimp ? n : 0), qm(wants_qimpm ? n * m : 0);
    if ((err = avimp.download(a.data(), m)) != cudaSuccess) return err;
    if (wants_qimp && (err = qimp.download(q.data(), n)) != cudaSuccess) return err;
    if (wants_qimpm && (err = qimpm.download(qm.data(), n * m)) != cudaSuccess) return err;
    std::copy(a.begin(), a.end(), sinks.avimp);
    std::copy(q.begin(), q.end(), sinks.sample_importance);
    std::copy(qm.begin(), qm.end(), sinks.local_importance);
    return cudaSuccess;
}

// Tree by tree from the host arrays, each tree's terms added in forest
// order as the batched route adds them.
void per_tree(const BatchImportanceInput& in, const BatchImportanceSinks& sinks) {
    const bool regression = in.task == static_cast<int32_t>(TaskType::REGRESSION);
    const NodeArraysView& a = in.nodes;
    if (in.host.x == nullptr || in.host.nin == nullptr || in.host.nodextr == nullptr || a.treemap == nullptr ||
        a.nodestatus == nullptr || a.bestvar == nullptr || a.xbestsplit == nullptr ||
        a.node_counts == nullptr || (regression ? in.host.y == nullptr || a.nodepred == nullptr
                                                : a.nodeclass == nullptr))
        throw std::runtime_error("GPU importance: the batch's host arrays are missing");
    const size_t n = static_cast<size_t>(in.host.n), m = static_cast<size_t>(in.host.m);
    auto ctx = create_local_importance_context(in.host.n, in.host.m, a.maxnode, a.maxcat,
                                               in.host.n, 0, in.host.m, 256);
    const bool local = sinks.sample_importance != nullptr && sinks.local_importance != nullptr &&
                       in.options.compute_local_importance;
    std::vector<float> qimp(n), qimpm(n * m), avimp(m), sqsd(m);
    for (int32_t t = 0; t < in.T; ++t) {
        const size_t row = static_cast<size_t>(t) * n;
        HostImportanceTree tree{a.tree(t), std::min(a.node_counts[t], a.maxnode), in.step_cap,
                                in.seeds[t], in.first_tree + t};
        if (!regression) tree.nodes.nodepred = nullptr;
        if (a.maxcat < 1) tree.nodes.catgoleft = nullptr;
        HostImportanceSamples s;
        s.x = in.host.x;
        s.n = in.host.n;
        s.mdim = in.host.m;
        s.maxcat = a.maxcat;
        s.labels = in.host.labels;
        s.y = in.host.y;
        s.cat = in.host.cat;
        s.nin = in.host.nin + row;
        s.nodextr = in.host.nodextr + row;
        s.regression = regression;
        s.weighting = in.options.use_casewise;
        std::fill(qimp.begin(), qimp.end(), 0.0f);
        std::fill(qimpm.begin(), qimpm.end(), 0.0f);
        std::fill(avimp.begin(), avimp.end(), 0.0f);
        std::fill(sqsd.begin(), sqsd.end(), 0.0f);
        cudaError_t err;
        bool local_here = false;
        if (ctx) {
            local_here = local;
            err = gpu_varimp_tree_with_context(
                *ctx, s, tree, HostImportanceOut{qimp.data(), qimpm.data(), avimp.data(),
                                                 sqsd.data(), local_here});
        } else {
            if (t == 0) {
                std::fprintf(stderr,
                             "Warning: GPU memory insufficient for local importance context.\n"
                             "         Computing overall importance only (local importance "
                             "disabled).\n");
            }
            err = gpu_varimp_tree(s, tree, HostImportanceOut{qimp.data(), qimpm.data(),
                                                             avimp.data(), sqsd.data(), false});
        }
        throw_on_cuda_error(err, "GPU importance failed");
        if (local_here) {
            add_into(sinks.sample_importance, qimp);
            add_into(sinks.local_importance, qimpm);
        }
        add_into(sinks.avimp, avimp);
    }
}

}  // namespace

void add_batch_importance(const BatchImportanceInput& in, const BatchImportanceSinks& sinks) {
    if (sinks.avimp == nullptr || in.T < 1 || in.host.n < 1 || in.host.m < 1) return;
    if (in.seeds == nullptr)
        throw std::runtime_error("GPU importance: the batch's tree seeds are missing");
    // Terminal nodes only on the host (the device had no room for them when
    // the batch was grown): they go up for the batched route, which measures
    // the whole batch in one pass (the per-tree route draws the same
    // shuffles, tree after tree).
    DeviceBuffer<int32_t> host_leaves;
    BatchImportanceInput with_leaves = in;
    cudaError_t err = cudaSuccess;
    if (in.device.nodextr == nullptr) {
        if (in.host.nodextr == nullptr)
            throw std::runtime_error("GPU importance: the batch's terminal nodes are missing");
        err = host_leaves.assign(in.host.nodextr,
                                 static_cast<size_t>(in.T) * static_cast<size_t>(in.host.n));
        with_leaves.device.nodextr = host_leaves.get();
    }
    if (err == cudaSuccess) err = batched(with_leaves, sinks);
    if (err == cudaSuccess) return;
    clear_cuda_error();
    // A fault the device keeps fails every later step: no route can help.
    if (const cudaError_t fault = held_device_fault())
        throw_cuda_error(fault, "GPU importance failed");
    std::fprintf(stderr,
                 "Warning: batched GPU importance failed (%s); computing importance tree by "
                 "tree\n",
                 cudaGetErrorString(err));
    per_tree(in, sinks);
}

}  // namespace cuda
}  // namespace rf
