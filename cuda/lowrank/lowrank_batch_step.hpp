// The low-rank step of the GPU fits (the dense batch driver and the CSR
// trainer's batches): every grown tree of a batch is added to the fit's
// low-rank proximity store, which lives from the first batch of a fit to its
// last in thread-local state and belongs to the forest once handed over.
#pragma once

#include <cstdint>

#include "gpu_services.hpp"

namespace rf {
namespace cuda {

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

}  // namespace cuda
}  // namespace rf
