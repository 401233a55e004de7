// Whole-forest and per-tree proximity on the device, for native callers.
// (The RF-GAP driver that the finalisation calls is declared with the other
// host-facing services in gpu_services.hpp.) No CUDA header is needed here.
#pragma once

#include <cstdint>

#include "gpu_step_options.hpp"

namespace rf {
namespace cuda {

// One tree's proximity added into the host n x n row-major matrix, exactly
// as update_proximity_tree adds it: for every out-of-bag sample i and every
// in-bag member j of i's terminal node, element (j, i) += 1, or nin[j] / (the
// node's in-bag total) with options.use_casewise. On the device when the
// route table below picks it; a failed device step is reported on standard
// error and the tree is added on the CPU instead (weighted as the CPU
// engine's own settings say). The six work arrays are
// update_proximity_tree's (term_rank, counts, pos, sample_rank, offsets,
// grouped) and serve only the CPU route: the device routes build their own
// leaf tables from nodestatus and nodextr.
void gpu_proximity(const int32_t* nodestatus, const int32_t* nodextr, const int32_t* nin,
                   int32_t n, int32_t node_count, double* proximity, int32_t* leaf_of_node,
                   int32_t* leaf_sizes, int32_t* in_leaf_rank, int32_t* nodexb,
                   int32_t* ndbegin, int32_t* leaf_members, const GpuStepOptions& options);

enum class ProximityRoute {
    cpu,        // update_proximity_tree
    pair,       // one thread per (out-of-bag sample, sample) pair
    member,     // one thread per out-of-bag sample, over its leaf's members
    quantised,  // full-matrix kernels at the options' quant_mode width, decoded
};

// The route of gpu_proximity, in this order: the CPU without a device, when
// one of the first min(n, 10) in-bag counts lies outside [0, n], or below
// 1000 samples when options.use_gpu is clear or force_cpu set; then
// pair above 5000 samples with more than 10 nodes, member with more than 5
// nodes, quantised otherwise.
ProximityRoute choose_proximity_route(int32_t n, int32_t node_count, const int32_t* nin,
                                      bool device_present, const GpuStepOptions& options);

struct TreeLeafArrays {
    const int32_t* nodestatus = nullptr;  // node_count
    const int32_t* nodextr = nullptr;     // n terminal nodes
    const int32_t* nin = nullptr;         // n in-bag counts
    int32_t n = 0;
    int32_t node_count = 0;
};

// Adds one tree by a device route; false after a failed device step, with
// the matrix unchanged. With options.n_real_samples = m > 0 only the pairs
// of samples below m are added.
bool add_tree_proximity_on_device(ProximityRoute route, const TreeLeafArrays& tree,
                                  double* proximity, const GpuStepOptions& options);

}  // namespace cuda
}  // namespace rf
