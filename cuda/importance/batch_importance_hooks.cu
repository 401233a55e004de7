// The dense batch driver's importance and proximity-importance steps.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "cuda/importance/batch_importance.cuh"
#include "cuda/common/device_buffer.cuh"
#include "cuda/importance/proximity_importance.cuh"
#include "cuda/common/rf_growtree_hooks.cuh"

namespace rf {
namespace cuda {

namespace {

constexpr int32_t kTaskRegression = 1;

void check(cudaError_t err, const char* step) {
    if (err == cudaSuccess) return;
    cudaGetLastError();
    throw std::runtime_error(std::string("GPU proximity importance failed (") + step +
                             "): " + cudaGetErrorString(err));
}

}  // namespace

void batch_importance_step(const GrownBatch& b) {
    const GpuBatchCall& call = *b.call;
    const bool categories = b.call->shape.maxcat >= 2;
    BatchImportanceInput in;
    in.T = b.T;
    in.n = b.n;
    in.mdim = b.m;
    in.M = b.M;
    in.maxcat = std::max(call.shape.maxcat, 0);
    in.task = call.data.task_type;
    // The cap the driver found the terminal nodes with.
    in.step_cap = b.M;
    in.stream = b.stream;
    in.x_d = b.x_d;
    in.labels_d = b.labels_d;
    in.y_d = b.y_d;
    in.cat_d = b.cat_d;
    in.nin_d = b.nin_d;
    in.nodextr_d = b.nodextr_d;
    in.treemap_d = b.treemap_d;
    in.nodestatus_d = b.nodestatus_d;
    in.bestvar_d = b.bestvar_d;
    in.xbestsplit_d = b.xbestsplit_d;
    in.nodeclass_d = b.nodeclass_d;
    in.catgoleft_d = categories ? b.catgoleft_d : nullptr;
    in.node_counts_d = b.tree_node_counts_d;
    in.x = b.host_rows;
    in.labels = call.data.task_type == kTaskRegression
                    ? nullptr
                    : static_cast<const int32_t*>(call.data.labels);
    in.y = call.data.y_regression;
    in.cat = call.data.cat;
    in.nin = call.results.nin;
    in.nodextr = b.host_nodextr;
    in.treemap = call.nodes.treemap;
    in.nodestatus = call.nodes.nodestatus;
    in.bestvar = call.nodes.bestvar;
    in.xbestsplit = call.nodes.xbestsplit;
    in.nodeclass = call.nodes.nodeclass;
    in.catgoleft = categories ? call.nodes.catgoleft : nullptr;
    in.node_counts = call.nodes.node_counts;
    in.tnodewt = call.nodes.tnodewt;
    in.nodepred = call.nodes.nodepred;
    add_batch_importance(in, BatchImportanceSinks{call.results.avimp,
                                                  call.results.sample_importance,
                                                  call.results.local_importance});
}

void batch_proximity_importance_step(const GrownBatch& b) {
    const GpuBatchCall& call = *b.call;
    const size_t n = static_cast<size_t>(b.n), m = static_cast<size_t>(b.m);
    const size_t M = static_cast<size_t>(b.M);
    const size_t maxcat = static_cast<size_t>(std::max(call.shape.maxcat, 0));
    const bool categories = call.shape.maxcat >= 2 && b.catgoleft_d != nullptr;
    float* host = call.results.proximity_importance;
    // Accumulates across batches: the forest's matrix goes up and comes back.
    DeviceBuffer<float> matrix;
    check(matrix.assign(host, n * m), "upload");
    for (int32_t t = 0; t < b.T; ++t) {
        const size_t base = static_cast<size_t>(t) * M;
        const int32_t noob = gpu_count_oob(b.nin_d + static_cast<size_t>(t) * n, b.n, b.stream);
        if (noob < 0)
            throw std::runtime_error("GPU proximity importance failed (out-of-bag count)");
        if (noob == 0) continue;
        ProximityImportanceTree p;
        p.x = b.x_d;
        p.nodextr = b.nodextr_d + static_cast<size_t>(t) * n;
        p.nin = b.nin_d + static_cast<size_t>(t) * n;
        p.labels = b.labels_d;
        p.nodeclass = b.nodeclass_d + base;
        p.cat = b.cat_d;
        p.tree = DescentTree{b.treemap_d + 2 * base,
                             b.bestvar_d + base,
                             b.xbestsplit_d + base,
                             b.nodestatus_d + base,
                             categories ? b.catgoleft_d + base * maxcat : nullptr,
                             static_cast<int32_t>(maxcat),
                             std::min(call.nodes.node_counts[t], b.M)};
        p.n = b.n;
        p.mdim = b.m;
        p.step_cap = b.M;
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
