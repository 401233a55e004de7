// The dense batch driver's importance and proximity-importance steps.
// CPU counterpart: core/importance.cpp and core/proximity.cpp (proximity importance).
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "cuda/importance/batch_importance.cuh"
#include "cuda/common/device_buffer.cuh"
#include "cuda/importance/proximity_importance.cuh"
#include "cuda/common/rf_growtree_hooks.cuh"
#include "config.hpp"
#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

namespace {

// A failed step throws "GPU proximity importance failed (STEP): TEXT".
constexpr ThrowOnCudaError check{"GPU proximity importance failed"};

}  // namespace

void batch_importance_step(const GrownBatch& b) {
    const GpuBatchCall& call = *b.call;
    // Go-left rows only where a feature can split by category.
    const bool categories = call.shape.maxcat >= 2;
    BatchImportanceInput in;
    in.T = b.T;
    in.task = call.data.task_type;
    // The cap the driver found the terminal nodes with.
    in.step_cap = b.nodes_d.maxnode;
    in.seeds = call.shape.seeds;
    in.first_tree = call.shape.first_tree;
    in.stream = b.stream;
    in.device = b.device;
    in.host = b.host;
    in.nodes_d = b.nodes_d;
    if (!categories) in.nodes_d.catgoleft = nullptr;
    in.nodes = read_only(call.nodes);
    if (!categories) in.nodes.catgoleft = nullptr;
    in.options = b.options;
    add_batch_importance(in, BatchImportanceSinks{call.results.avimp,
                                                  call.results.sample_importance,
                                                  call.results.local_importance});
}

void batch_proximity_importance_step(const GrownBatch& b) {
    const GpuBatchCall& call = *b.call;
    const size_t n = static_cast<size_t>(b.host.n), m = static_cast<size_t>(b.host.m);
    NodeArraysView nodes = b.nodes_d;
    if (call.shape.maxcat < 2) nodes.catgoleft = nullptr;
    float* host = call.results.proximity_importance;
    // Accumulates across batches: the forest's matrix goes up and comes back.
    DeviceBuffer<float> matrix;
    check(matrix.assign(host, n * m), "upload");
    // Without the batch's terminal nodes on the device, each tree's go up
    // on their own.
    DeviceBuffer<int32_t> tree_leaves;
    if (b.device.nodextr == nullptr) check(tree_leaves.allocate(n), "upload");
    for (int32_t t = 0; t < b.T; ++t) {
        int32_t noob = 0;
        check(gpu_count_oob(b.device.nin + static_cast<size_t>(t) * n, b.host.n, b.stream, &noob),
              "OOB count");
        if (noob < 1) continue;
        ProximityImportanceTree p;
        p.x = b.device.x;
        if (b.device.nodextr != nullptr) {
            p.nodextr = b.device.nodextr + static_cast<size_t>(t) * n;
        } else {
            check(tree_leaves.upload(b.host.nodextr + static_cast<size_t>(t) * n, n), "upload");
            p.nodextr = tree_leaves.get();
        }
        p.nin = b.device.nin + static_cast<size_t>(t) * n;
        p.labels = b.device.labels;
        p.cat = b.device.cat;
        p.tree = descent_tree_of(nodes, t, std::min(call.nodes.node_counts[t], nodes.maxnode));
        p.n = b.host.n;
        p.mdim = b.host.m;
        p.step_cap = nodes.maxnode;
        // The forest's index, as on the CSR route: the batch size must not
        // choose the partners.
        p.tree_index = call.shape.first_tree + t;
        p.noob = noob;
        p.is_regression = call.data.task_type == static_cast<int32_t>(TaskType::REGRESSION);
        check(launch_proximity_importance_dense(p, matrix.get(), b.stream), "launch");
    }
    check(cudaStreamSynchronize(b.stream), "synchronise");
    check(matrix.download(host, n * m), "download");
}

}  // namespace cuda
}  // namespace rf
