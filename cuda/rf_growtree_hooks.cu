// Placeholder bodies of the dense driver's analytics hooks. GPU fits do not
// yet produce importance, proximity importance or a low-rank store: these
// do nothing until the analytics units replace them.
#include "cuda/rf_growtree_hooks.cuh"

namespace rf {
namespace cuda {

void batch_importance_step(const GrownBatch& /*batch*/) {
    // HOOK (GPU importance): not built yet; avimp and the per-sample
    // importance accumulators are left as they are.
}

void batch_proximity_importance_step(const GrownBatch& /*batch*/) {
    // HOOK (GPU proximity importance): not built yet.
}

void batch_lowrank_step(const GrownBatch& /*batch*/) {
    // HOOK (low-rank proximity store): not built yet; no store is created.
}

}  // namespace cuda
}  // namespace rf
