// The low-rank step of the dense GPU batch driver: every grown tree of the
// batch is added to the fit's low-rank proximity store, which lives from the
// first batch of a fit to its last in thread-local state and belongs to the
// forest once handed over.
#pragma once

#include <cstdint>

#include "gpu_services.hpp"

namespace rf {
namespace cuda {

// One batch as the driver holds it on the host after growing it.
struct LowRankBatch {
    int32_t trees = 0;
    int32_t nsample = 0;   // all rows, synthetic rows included
    int32_t maxnode = 0;   // node slots per tree
    const int32_t* nodestatus = nullptr;   // trees x maxnode
    const int32_t* node_counts = nullptr;  // trees
    const int32_t* nodextr = nullptr;      // trees x nsample terminal nodes
    const int32_t* nin = nullptr;          // trees x nsample in-bag counts
    // The forest's store slot (null pointer behind it on a fit's first
    // batch), or null.
    LowRankProximity** lowrank_out = nullptr;
    // When given: the store's n_s x n_s reconstruction goes here (row stride
    // nsample, synthetic rows and columns untouched) and the store is dropped.
    double* proximity_all = nullptr;
};

// The store carried from batch to batch of one fit on this thread.
struct LowRankBatchState {
    LowRankProximity* store = nullptr;  // not owned once handed to the forest
    bool active = false;
    int32_t tree_count = 0;
    int32_t nsample = 0;
};
LowRankBatchState& lowrank_batch_state();

// Stores of more samples than this are not made.
constexpr int32_t kLowRankMaxSamples = 1000000;

// Reads run_options (use_gpu, use_rfgap, n_real_samples, quant_mode, rank,
// power_iterations, use_casewise). Throws std::runtime_error when the device
// fails while the store is being filled, so the fit does not end as if its
// proximities were complete.
void lowrank_accumulate_batch(const LowRankBatch& batch);

}  // namespace cuda
}  // namespace rf
