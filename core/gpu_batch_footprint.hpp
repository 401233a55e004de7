// Device memory a dense GPU batch holds at once, from the batch grower's
// buffers: a part every batch pays once and a part per tree. The automatic
// batch size follows free memory and multiprocessors but not the data, so
// the dense fits lower it further when a batch for this data would not fit.
#pragma once

#include <cstdint>

#include "config.hpp"
#include "weight_sums.hpp"

namespace rf {

struct GpuBatchFootprint {
    // Matrix, labels, weights, votes, sort or bins, and the largest working
    // memory of the steps after growth (binning, importance, proximity
    // importance, low-rank store).
    uint64_t fixed_bytes = 0;
    uint64_t per_tree_bytes = 0;  // node arrays and per-sample rows of one tree
};

// Blocks the dense grower's level launches give each tree of a batch of
// `trees` trees on `rows` rows: enough for a grid of about
// kDenseGrowthGridBlocks blocks, but no more than one per
// kDenseGrowthRowsPerBlock rows (a level's nodes hold the tree's rows at
// most; fewer rows a block leave blocks idle) nor than
// kDenseGrowthMostBlocksPerTree. A batch never runs more than
// kDenseGrowthGridBlocks + trees blocks.
constexpr int32_t kDenseGrowthGridBlocks = 320;
constexpr int32_t kDenseGrowthRowsPerBlock = 128;
constexpr int32_t kDenseGrowthMostBlocksPerTree = 32;
inline int32_t dense_growth_blocks_per_tree(int32_t trees, int32_t rows) {
    if (trees < 1) return 1;
    int32_t parts = (kDenseGrowthGridBlocks + trees - 1) / trees;
    const int32_t by_rows = rows / kDenseGrowthRowsPerBlock;
    if (parts > by_rows) parts = by_rows;
    if (parts > kDenseGrowthMostBlocksPerTree) parts = kDenseGrowthMostBlocksPerTree;
    return parts > 1 ? parts : 1;
}

GpuBatchFootprint dense_gpu_batch_footprint(const RandomForestConfig& c,
                                            WeightSumWidth weight_sums);

// Device bytes that must be free before a dense GPU fit grows a tree for
// its importance step to run at all: the rows the batch keeps on the device
// and the least the step takes for one tree on either route. Zero without
// importance.
uint64_t least_importance_device_bytes(const RandomForestConfig& c);

// The largest batch not above `batch` whose buffers fit in `usable` bytes;
// never below 1.
int32_t batch_within_memory(int32_t batch, const GpuBatchFootprint& footprint, uint64_t usable);

}  // namespace rf
