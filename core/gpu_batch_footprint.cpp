#include "gpu_batch_footprint.hpp"

#include <algorithm>

namespace rf {

namespace {
constexpr uint64_t kWord = 4;             // int32 and float elements
constexpr uint64_t kGeneratorState = 48;  // one XORWOW state
constexpr uint64_t kEdgesPerFeature = 257;
}  // namespace

GpuBatchFootprint dense_gpu_batch_footprint(const RandomForestConfig& c, bool sample_weights) {
    const uint64_t n = static_cast<uint64_t>(std::max(c.nsample, 0));
    const uint64_t m = static_cast<uint64_t>(std::max(c.mdim, 0));
    const uint64_t M = static_cast<uint64_t>(std::max(c.maxnode, 0));
    const uint64_t C = static_cast<uint64_t>(std::max(c.nclass, 1));
    const uint64_t maxcat = static_cast<uint64_t>(std::max(c.maxcat, 0));
    const bool binned = c.use_histogram;

    GpuBatchFootprint f;
    // x, labels, weights, targets, OOB votes and counts, categories.
    f.fixed_bytes = kWord * (n * m + 4 * n + n * C + m);
    if (sample_weights) f.fixed_bytes += kWord * n;
    if (c.compute_local_importance || c.compute_proximity_importance)
        f.fixed_bytes += kWord * n * m;
    // Exact search ranks every feature (a key and an order row while it
    // sorts); binned growth keeps one-byte codes, made sample-major and
    // copied feature-major for the grower, and the edges.
    f.fixed_bytes += binned ? 2 * n * m + kWord * m * (kEdgesPerFeature + 1) : kWord * (m + 2) * n;

    // Node arrays (status, class, variable, split, two children, weight,
    // mean, categories), then the per-sample rows (in-bag list, counts,
    // weights, two grower scratch rows, terminal nodes) and each node's row
    // range; above 10 classes a fixed-point class histogram per tree.
    f.per_tree_bytes = kWord * M * (10 + maxcat) + kWord * 6 * n + kGeneratorState + 2 * kWord;
    if (C > 10) f.per_tree_bytes += 8 * C * 256;
    return f;
}

int32_t batch_within_memory(int32_t batch, const GpuBatchFootprint& footprint, uint64_t usable) {
    if (batch <= 1 || footprint.per_tree_bytes == 0) return std::max(batch, 1);
    if (usable <= footprint.fixed_bytes) return 1;
    const uint64_t trees = (usable - footprint.fixed_bytes) / footprint.per_tree_bytes;
    return static_cast<int32_t>(std::max<uint64_t>(1, std::min<uint64_t>(trees, batch)));
}

}  // namespace rf
