#include "gpu_batch_footprint.hpp"

#include <algorithm>

#include "gpu_services.hpp"
#include "weight_sums.hpp"

namespace rf {

namespace {
constexpr uint64_t kWord = 4;             // int32 and float elements
constexpr uint64_t kGeneratorState = 48;  // one XORWOW state
constexpr uint64_t kEdgesPerFeature = 257;

// The low-rank store's sketch and work while a batch adds its trees to the
// store, as the store sizes itself.
uint64_t lowrank_sketch_bytes(const RandomForestConfig& c) {
    return static_cast<uint64_t>(
        std::max<int64_t>(0, cuda::lowrank_store_device_bytes(c.nsample, c.rank)));
}

// Working memory of the steps that run one after another once the batch's
// buffers are held; the largest counts.
uint64_t largest_step_bytes(const RandomForestConfig& c, uint64_t n, uint64_t m) {
    uint64_t step = 0;
    // Bin edges: one column and the sort's second buffer.
    if (c.use_histogram) step = std::max(step, kWord * 2 * n);
    // Proximity importance: its n x m matrix and the OOB counter.
    if (c.compute_proximity_importance) step = std::max(step, kWord * (n * m + 1));
    if (c.compute_importance) {
        // Sinks (per feature, per sample, per cell when local), then one
        // tree's walks on the batched route, above the free memory it leaves
        // alone (below that it goes tree by tree).
        uint64_t importance = kWord * (m + n);
        if (c.compute_local_importance) importance += kWord * n * m;
        importance += cuda::batched_importance_tree_bytes(n, m) + cuda::kVarimpMemoryReserve;
        step = std::max(step, importance);
    }
    if (c.compute_proximity && !c.use_rfgap && c.use_qlora)
        step = std::max(step, lowrank_sketch_bytes(c));
    return step;
}

}  // namespace

GpuBatchFootprint dense_gpu_batch_footprint(const RandomForestConfig& c,
                                            WeightSumWidth weight_sums) {
    const uint64_t n = static_cast<uint64_t>(std::max(c.nsample, 0));
    const uint64_t m = static_cast<uint64_t>(std::max(c.mdim, 0));
    const uint64_t maxnode = static_cast<uint64_t>(std::max(c.maxnode, 0));
    const uint64_t nclass = static_cast<uint64_t>(std::max(c.nclass, 1));
    const uint64_t maxcat = static_cast<uint64_t>(std::max(c.maxcat, 0));
    const bool binned = c.use_histogram;

    GpuBatchFootprint f;
    // x, labels, weights, targets, OOB votes and counts, categories.
    f.fixed_bytes = kWord * (n * m + 4 * n + n * nclass + m);
    // The sample weights' running sums, float or double.
    f.fixed_bytes += weight_sum_bytes(weight_sums, static_cast<int64_t>(n));
    // Exact search ranks every feature (a key and an order row while it
    // sorts); binned growth keeps one-byte codes, made sample-major and
    // copied feature-major for the grower, and the edges.
    f.fixed_bytes += binned ? 2 * n * m + kWord * m * (kEdgesPerFeature + 1) : kWord * (m + 2) * n;
    f.fixed_bytes += largest_step_bytes(c, n, m);

    // Node arrays (status, class, variable, split, two children, weight,
    // mean, categories) and each node's row range, then the per-sample rows
    // (in-bag list, counts, weights, the grower's node of each row, its two
    // rows of samples by node, terminal nodes), and the tree's level ranges;
    // above 10 classes a fixed-point class histogram per block of the
    // grower's launches.
    f.per_tree_bytes = kWord * maxnode * (10 + maxcat) + kWord * 7 * n + kGeneratorState +
                       2 * kWord + kWord * 4;
    if (nclass > 10) {
        const uint64_t histogram = 8 * nclass * 256;
        f.per_tree_bytes += histogram;
        f.fixed_bytes += histogram * kDenseGrowthGridBlocks;
    }
    return f;
}

uint64_t least_importance_device_bytes(const RandomForestConfig& c) {
    if (!c.compute_importance) return 0;
    const uint64_t n = static_cast<uint64_t>(std::max(c.nsample, 0));
    const uint64_t m = static_cast<uint64_t>(std::max(c.mdim, 0));
    return kWord * n * m + cuda::least_importance_step_bytes(n, m);
}

int32_t batch_within_memory(int32_t batch, const GpuBatchFootprint& footprint, uint64_t usable) {
    if (batch <= 1 || footprint.per_tree_bytes == 0) return std::max(batch, 1);
    if (usable <= footprint.fixed_bytes) return 1;
    const uint64_t trees = (usable - footprint.fixed_bytes) / footprint.per_tree_bytes;
    return static_cast<int32_t>(std::max<uint64_t>(1, std::min<uint64_t>(trees, batch)));
}

}  // namespace rf
