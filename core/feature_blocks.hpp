// The set-up passes over all features (presort, bins, in-bag order) work on
// blocks of features, one block a task, on every thread the run allows.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "team_threads.hpp"

namespace rf {

// Features per block: a block's cells of one row share a few cache lines,
// and each output row is written once per block. Narrower blocks for long
// columns keep a thread's buffers near kBlockScratchCells cells.
inline constexpr int32_t kFeatureBlock = 64;
inline constexpr int32_t kBlockScratchCells = 1 << 18;
// Rows fetched ahead of a row-by-row pass over a block.
inline constexpr int32_t kRowsAhead = 8;

inline int32_t feature_block_width(int32_t rows, int32_t mdim) {
    return std::max(1, std::min({kFeatureBlock, kBlockScratchCells / std::max(rows, 1), mdim}));
}

struct FeatureBlocks {
    int32_t width = 1;    // features a block
    int32_t blocks = 0;
    int32_t threads = 1;  // size thread buffers by this before the pass
};

// Blocks of at most `width` features over n rows. Few features: narrower
// blocks, so that every thread gets one. Small matrices stay on the calling
// thread (starting the team costs more), and so does a call from inside a
// parallel region.
inline FeatureBlocks plan_feature_blocks(int32_t n, int32_t mdim, int32_t width) {
    const int32_t wanted = team_threads();
    FeatureBlocks plan;
    plan.width = std::max(1, std::min(width, (mdim + wanted - 1) / std::max(wanted, 1)));
    plan.blocks = (mdim + plan.width - 1) / plan.width;
    const bool parallel = plan.blocks > 1 && static_cast<int64_t>(n) * mdim >= (int64_t{1} << 16) &&
                          !omp_in_parallel();
    plan.threads = parallel ? std::max(1, std::min(wanted, plan.blocks)) : 1;
    return plan;
}

// Runs body(f0, width, thread) for every block of the plan.
template <class Body>
void for_feature_blocks(const FeatureBlocks& plan, int32_t mdim, const Body& body) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(plan.threads) if (plan.threads > 1)
    for (int32_t blk = 0; blk < plan.blocks; ++blk) {
        const int32_t f0 = blk * plan.width;
        body(f0, std::min(plan.width, mdim - f0), plan.threads > 1 ? omp_get_thread_num() : 0);
    }
}

}  // namespace rf
