// Steps that the dense, sparse and unsupervised fits share: input checks,
// seeds, the device choice, class-sized arrays and the CPU tree loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "random_forest.hpp"

namespace rf {
namespace fit_detail {

// Seeds are sums and products of counts; they wrap in unsigned 32-bit
// arithmetic so that a large iseed never overflows a signed int.
inline int32_t tree_seed(int32_t iseed, int64_t t) {
    return static_cast<int32_t>(static_cast<uint32_t>(iseed) + static_cast<uint32_t>(t));
}
inline uint32_t stride_seed(int64_t index, int32_t iseed) {
    return static_cast<uint32_t>(index) * 1000003u + static_cast<uint32_t>(iseed);
}

// A result array's data for the device steps and the finishing code: null
// when the fit does not want it.
template <typename T>
T* data_or_null(std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
}

// Rejects a fit whose counts leave nothing to train on (no rows, no
// features, no trees) before anything is allocated.
void require_trainable(const RandomForestConfig& c, const char* fit);
void require_pointer(const void* p, const char* what, const char* fit);
// Length checks of the checked fit entry points.
void require_length(size_t got, int64_t want, const char* what, const char* fit);
void require_weights_length(const float* w, size_t w_len, int64_t n, const char* fit);

// Targets become (int)(y * 1000) for the CPU builder: non-finite values and
// magnitudes beyond the int32 range are rejected up front.
void check_regression_targets(const float* y, int32_t n);

// Sizes every class-sized array (OOB votes, class populations and the spare
// class tables) for config_.nclass, zero-filled.
void size_class_arrays(RandomForest& f);

// Gives leaf_assignments_ rows x ntree int16 zeros when it is wanted and
// empty. `member` names the array in the size failure text.
void allocate_leaf_assignments(RandomForest& f, int64_t rows, const char* member);

// The device choice of every fit, dense or CSR: without a usable device
// use_gpu is cleared and the fit runs on the CPU, silently unless the probe
// left a busy shared context for reset_cuda_device (one line). All but the dense
// classification fit also open and check the context (`open_context`).
void choose_device(RandomForestConfig& c, bool open_context);

// Leaves a classification fit on the device only when the device grower
// handles its class count (kGpuMinClasses to kGpuMaxClasses); otherwise
// the fit trains on the CPU, and says why in one line when a device would
// have taken it.
void keep_class_count_on_device(RandomForestConfig& c);

// Throws before a dense GPU fit grows its first tree when the device lacks
// the memory its importance step needs for even one tree (the step would
// otherwise fail only once the trees have grown).
void require_room_for_importance(const RandomForestConfig& c);

// Trees per GPU batch: batch_size when at least 1, else the automatic size
// (min(ntree, 10) when that throws); never above ntree, never below 1.
int32_t choose_gpu_batch_size(int32_t batch_size, int32_t ntree);

// The batch size of a dense GPU fit: as above, and an automatic size is
// lowered further until one batch's device buffers for this data fit in the
// device's usable memory.
int32_t choose_dense_gpu_batch_size(const RandomForest& f);

// Grows every tree on the CPU (tree t from seed iseed + t), several at once,
// with the results of growing them in order; progress (t + 1, ntree) is
// reported for every tree, in order, from the calling thread.
void grow_trees(RandomForest& f);

// Keeps the per-tree RF-GAP data of a device batch (tree-major in-bag counts
// and terminal nodes of nsample rows) in the forest's slots first ..
// first + trees - 1, sizing the slots for the whole forest.
void record_rfgap_batch(RandomForest& f, int64_t first, int64_t trees, const int32_t* nin,
                        const int32_t* nodextr);

// Refuses, with a MemoryError naming the size and the ways out, a fit whose
// full rows x rows proximity matrix (all rows, synthetic ones included) does
// not fit in the memory left: checked once the device is chosen, before any
// work. The CPU, RF-GAP and full-matrix GPU paths hold the matrix on the host
// (the Breiman-Cutler finishing briefly holds a second copy); the GPU
// low-rank store (use_qlora) needs none.
void require_proximity_memory(const RandomForestConfig& c, int64_t rows);

// The CPU path keeps the full proximity matrix: the low-rank store exists
// only on the device.
void clear_qlora_for_cpu(RandomForestConfig& c);

}  // namespace fit_detail
}  // namespace rf
