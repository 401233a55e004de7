// The dense driver's analytics steps. Importance and proximity importance
// are placeholders until their units replace them; the low-rank step feeds
// the batch's trees to the fit's low-rank proximity store.
#include "cuda/rf_growtree_hooks.cuh"

#include "cuda/lowrank_batch_step.hpp"

namespace rf {
namespace cuda {

void batch_importance_step(const GrownBatch& /*batch*/) {
    // HOOK (GPU importance): not built yet; avimp and the per-sample
    // importance accumulators are left as they are.
}

void batch_proximity_importance_step(const GrownBatch& /*batch*/) {
    // HOOK (GPU proximity importance): not built yet.
}

void batch_lowrank_step(const GrownBatch& batch) {
    const GpuBatchCall& call = *batch.call;
    LowRankBatch lowrank;
    lowrank.trees = batch.T;
    lowrank.nsample = batch.n;
    lowrank.maxnode = batch.M;
    lowrank.nodestatus = call.nodes.nodestatus;
    lowrank.node_counts = call.nodes.node_counts;
    lowrank.nodextr = batch.host_nodextr;
    lowrank.nin = call.results.nin;
    lowrank.lowrank_out = call.results.lowrank;
    // Throws when the device fails: the fit must not end with a partial store.
    lowrank_accumulate_batch(lowrank);
}

}  // namespace cuda
}  // namespace rf
