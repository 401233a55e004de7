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
#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

namespace {

constexpr int32_t kTaskRegression = 1;

// A failed step throws "GPU proximity importance failed (STEP): TEXT".
constexpr ThrowOnCudaError check{"GPU proximity importance failed"};

}  // namespace

void batch_importance_step(const GrownBatch& b) {
    const GpuBatchCall& call = *b.call;
    // Go-left rows only where a feature can split by category.
    const bool categories = call.shape.maxcat >= 2;
    BatchImportanceInput in;
    in.T = b.T;
    in.n = b.n;
    in.mdim = b.m;
    in.task = call.data.task_type;
    // The cap the driver found the terminal nodes with.
    in.step_cap = b.nodes_d.maxnode;
    in.stream = b.stream;
    in.x_d = b.x_d;
    in.labels_d = b.labels_d;
    in.y_d = b.y_d;
    in.cat_d = b.cat_d;
    in.nin_d = b.nin_d;
    in.nodextr_d = b.nodextr_d;
    in.nodes_d = b.nodes_d;
    if (!categories) in.nodes_d.catgoleft = nullptr;
    in.x = b.host_rows;
    in.labels = call.data.task_type == kTaskRegression
                    ? nullptr
                    : static_cast<const int32_t*>(call.data.labels);
    in.y = call.data.y_regression;
    in.cat = call.data.cat;
    in.nin = call.results.nin;
    in.nodextr = b.host_nodextr;
    const NodeArrays& host = call.nodes;
    in.nodes = NodeArraysView{host.treemap,   host.nodestatus,
                              host.xbestsplit, host.bestvar,
                              host.nodeclass, categories ? host.catgoleft : nullptr,
                              host.node_counts, b.nodes_d.maxnode,
                              b.nodes_d.maxcat, host.tnodewt,
                              host.nodepred};
    in.options = b.options;
    add_batch_importance(in, BatchImportanceSinks{call.results.avimp,
                                                  call.results.sample_importance,
                                                  call.results.local_importance});
}

void batch_proximity_importance_step(const GrownBatch& b) {
    const GpuBatchCall& call = *b.call;
    const size_t n = static_cast<size_t>(b.n), m = static_cast<size_t>(b.m);
    NodeArraysView nodes = b.nodes_d;
    if (call.shape.maxcat < 2) nodes.catgoleft = nullptr;
    float* host = call.results.proximity_importance;
    // Accumulates across batches: the forest's matrix goes up and comes back.
    DeviceBuffer<float> matrix;
    check(matrix.assign(host, n * m), "upload");
    // Without the batch's terminal nodes on the device, each tree's go up
    // on their own.
    DeviceBuffer<int32_t> tree_leaves;
    if (b.nodextr_d == nullptr) check(tree_leaves.allocate(n), "upload");
    for (int32_t t = 0; t < b.T; ++t) {
        int32_t noob = 0;
        check(gpu_count_oob(b.nin_d + static_cast<size_t>(t) * n, b.n, b.stream, &noob),
              "OOB count");
        if (noob < 1) continue;
        ProximityImportanceTree p;
        p.x = b.x_d;
        if (b.nodextr_d != nullptr) {
            p.nodextr = b.nodextr_d + static_cast<size_t>(t) * n;
        } else {
            check(tree_leaves.upload(b.host_nodextr + static_cast<size_t>(t) * n, n), "upload");
            p.nodextr = tree_leaves.get();
        }
        p.nin = b.nin_d + static_cast<size_t>(t) * n;
        p.labels = b.labels_d;
        p.cat = b.cat_d;
        p.tree = descent_tree_of(nodes, t, std::min(call.nodes.node_counts[t], nodes.maxnode));
        p.n = b.n;
        p.mdim = b.m;
        p.step_cap = nodes.maxnode;
        p.tree_index = t;  // position within the batch
        p.noob = noob;
        p.is_regression = call.data.task_type == kTaskRegression;
        check(launch_proximity_importance_dense(p, matrix.get(), b.stream), "launch");
    }
    check(cudaStreamSynchronize(b.stream), "synchronise");
    check(matrix.download(host, n * m), "download");
}

}  // namespace cuda
}  // namespace rf
