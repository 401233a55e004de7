// The dense driver's low-rank step.
// CPU counterpart: core/proximity.cpp (per-tree proximity).
#include "cuda/lowrank/lowrank_batch_step.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/error_policy.hpp"
#include "cuda/context/cuda_context.hpp"

namespace rf {
namespace cuda {

namespace {

constexpr int32_t kAutomaticRankCap = 1000;
constexpr int32_t kDefaultPowerIterations = 30;

void clear(LowRankBatchState& state) { state = LowRankBatchState(); }

// A new store for n_s samples, or null when none can be made.
LowRankProximity* make_store(int32_t n_s, const GpuStepOptions& options) {
    if (n_s < 1 || n_s > kLowRankMaxSamples) return nullptr;
    if (cudaSetDevice(kLibraryDevice) != cudaSuccess) {
        clear_cuda_error();
        return nullptr;
    }
    const int32_t rank = options.rank > 0 ? options.rank : 0;
    const int32_t cap = options.rank > 0 ? options.rank : kAutomaticRankCap;
    const int32_t iterations =
        options.power_iterations > 0 ? options.power_iterations : kDefaultPowerIterations;
    auto store = std::make_unique<LowRankProximity>(n_s, rank, options.quant_mode, cap,
                                                    iterations);
    if (!store->is_ready()) return nullptr;
    return store.release();
}

// One tree into the store, from its leaves: the store keeps the tree's pair
// tables and multiplies with them when it draws the factors.
bool add_tree(LowRankProximity& store, const LowRankBatch& b, int32_t t, bool use_weights) {
    const int64_t n = b.nsample;
    const int32_t* nodestatus = b.nodestatus + static_cast<int64_t>(t) * b.maxnode;
    const int32_t node_count = std::min(b.node_counts[t], b.maxnode);
    const int32_t* nodextr = b.nodextr + t * n;
    const int32_t* nin = b.nin + t * n;
    TreeProximityInput tree;
    tree.nodestatus = nodestatus;
    tree.node_count = node_count;
    tree.nodextr = nodextr;
    tree.nin = nin;
    tree.n = b.nsample;
    tree.use_weights = use_weights;
    return store.add_tree(tree);
}

}  // namespace

LowRankBatchState& lowrank_batch_state() {
    thread_local LowRankBatchState state;
    return state;
}

void lowrank_accumulate_batch(const LowRankBatch& b, const GpuStepOptions& options) {
    if (!options.use_gpu || options.use_rfgap) return;
    if (b.nsample < 1 || b.nodestatus == nullptr || b.node_counts == nullptr ||
        b.nodextr == nullptr || b.nin == nullptr) {
        return;
    }
    const int32_t n_s = options.n_real_samples > 0 ? std::min(options.n_real_samples, b.nsample)
                                                   : b.nsample;
    LowRankBatchState& state = lowrank_batch_state();
    const bool first_batch = b.lowrank_out != nullptr && *b.lowrank_out == nullptr;
    const bool reuse = !first_batch && state.active && state.store != nullptr &&
                       state.nsample == n_s &&
                       (b.lowrank_out == nullptr || *b.lowrank_out == state.store);
    if (!reuse) {
        // A store of an earlier fit belongs to that fit's forest.
        clear(state);
        LowRankProximity* store = make_store(n_s, options);
        if (store == nullptr) return;
        state.store = store;
        state.nsample = n_s;
        state.active = true;
        if (b.proximity_all == nullptr && b.lowrank_out != nullptr) {
            // Handed over at once: the forest releases it on every path.
            delete *b.lowrank_out;
            *b.lowrank_out = store;
        }
    }
    LowRankProximity& store = *state.store;
    // Stores that are not the forest's are dropped when a failure ends the step.
    const bool owned_here = b.lowrank_out == nullptr || *b.lowrank_out != state.store;
    auto fail = [&](const char* what) {
        if (owned_here) delete state.store;
        clear(state);
        throw std::runtime_error(what);
    };

    for (int32_t t = 0; t < b.trees; ++t) {
        if (b.node_counts[t] == 0) continue;
        if (!add_tree(store, b, t, options.use_casewise)) {
            fail("Low-rank proximity: the device failed while adding a tree to the store");
        }
        ++state.tree_count;
    }
    // The factors come from every tree kept so far, afresh: drawing them
    // after each batch would only redo the earlier batches' work.
    if ((b.draw_factors || b.proximity_all != nullptr) &&
        !store.finalize(state.tree_count, true)) {
        fail("Low-rank proximity: the device failed while computing the factors");
    }
    if (b.proximity_all == nullptr) return;

    DeviceBuffer<double> full;
    const size_t side = static_cast<size_t>(n_s);
    if (full.allocate(side * side) != cudaSuccess ||
        store.reconstruct_full_matrix(full.get(), n_s) != 0) {
        clear_cuda_error();
        fail("Low-rank proximity: the device failed while rebuilding the proximity matrix");
    }
    const size_t stride = static_cast<size_t>(b.nsample);
    for (size_t r = 0; r < side; ++r) {
        if (cudaMemcpy(b.proximity_all + r * stride, full.get() + r * side, side * sizeof(double),
                       cudaMemcpyDeviceToHost) != cudaSuccess) {
            clear_cuda_error();
            fail("Low-rank proximity: the device failed while rebuilding the proximity matrix");
        }
    }
    if (owned_here) delete state.store;
    clear(state);
}

}  // namespace cuda
}  // namespace rf
