// Node values of one dense tree found on the device, for the per-tree
// importance of a caller that has none: over each terminal node's distinct
// in-bag samples (by their terminal nodes), the mean target, weighted by
// in-bag count under case weighting, and the mean in-bag count. This is the
// rule the batch driver keeps them by on the host.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace rf {
namespace cuda {

// Device arrays of the tree and its n samples.
struct TreeNodeValueInput {
    const int32_t* nin = nullptr;
    const int32_t* nodextr = nullptr;
    const int32_t* nodestatus = nullptr;
    const float* y = nullptr;  // targets, or null when no means are wanted
    int32_t n = 0;
    int32_t node_count = 0;
    bool casewise = false;
};

// The fixed-point scale of the target sums, from the host targets and
// in-bag counts; false when their weighted sum overflows a float.
bool node_value_scale(const float* y, const int32_t* nin, int32_t n, bool casewise,
                      int32_t* scale);

// Writes node_count means (or skips them when null) and mean in-bag counts
// (the same), 0 at split nodes and nodes no in-bag sample ends in. Sums in
// fixed point, so the values do not depend on the order threads run in.
// Waits for the stream; returns the first failure.
cudaError_t compute_tree_node_values(const TreeNodeValueInput& in, int32_t scale, float* means,
                                     float* mean_counts, cudaStream_t stream);

// Thread per sample: an in-bag sample adds its weighted target (fixed
// point), its in-bag count and 1 to the three cells of its terminal node.
__global__ void gpu_node_value_sums_kernel(TreeNodeValueInput in, int32_t scale,
                                           unsigned long long* sums);
// Thread per node: the means from the node's three cells.
__global__ void gpu_compute_tnodewt_kernel(const unsigned long long* sums,
                                           const int32_t* nodestatus, int32_t node_count,
                                           int32_t scale, bool casewise, float* means,
                                           float* mean_counts);

}  // namespace cuda
}  // namespace rf
