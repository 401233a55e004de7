// The dense driver's low-rank step: the batch's trees go to the fit's
// low-rank proximity store (batch_importance_hooks.cu holds the importance
// and proximity-importance steps).
// CPU counterpart: core/proximity.cpp (per-tree proximity).
#include "cuda/common/rf_growtree_hooks.cuh"

#include "cuda/lowrank/lowrank_batch_step.hpp"

namespace rf {
namespace cuda {

void batch_lowrank_step(const GrownBatch& batch) {
    const GpuBatchCall& call = *batch.call;
    LowRankBatch lowrank;
    lowrank.trees = batch.T;
    lowrank.nsample = batch.host.n;
    lowrank.maxnode = batch.nodes_d.maxnode;
    lowrank.nodestatus = call.nodes.nodestatus;
    lowrank.node_counts = call.nodes.node_counts;
    lowrank.nodextr = batch.host.nodextr;
    lowrank.nin = batch.host.nin;
    lowrank.lowrank_out = call.results.lowrank;
    lowrank.draw_factors = false;  // finish_forest_proximity draws them
    // Throws when the device fails: the fit must not end with a partial store.
    lowrank_accumulate_batch(lowrank, batch.options);
}

}  // namespace cuda
}  // namespace rf
