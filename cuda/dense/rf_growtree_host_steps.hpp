// The dense batch driver's host work on the results it reads back, run on
// every core: plain C++, so the host compiler's OpenMP builds it under both
// GPU backends. Every float sum keeps the serial order (trees in order for
// each output element), so results keep their bits on any thread count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rf {
namespace cuda {

// One batch's trees and rows as the host holds them after the read-back.
struct HostBatchTrees {
    int32_t T = 0, n = 0, maxnode = 0;
    const int32_t* node_counts = nullptr;  // T
    const int32_t* nodestatus = nullptr;   // T x maxnode
    const int32_t* nin = nullptr;          // T x n in-bag counts
    const int32_t* nodextr = nullptr;      // T x n terminal nodes
};

// Node weights (and regression node means) from each tree's in-bag rows:
// the mean in-bag multiplicity of a terminal node's distinct in-bag rows
// under case weighting; regression means weighted by multiplicity under case
// weighting, tnodewt then the node's mean multiplicity (1 without). y is
// read for regression only; either output may be null.
void batch_node_values(const HostBatchTrees& b, const float* y, bool regression, bool casewise,
                       float* tnodewt, float* nodepred);

// Regression OOB: every OOB (row, tree) adds 1 to the row's OOB count and
// the tree's node mean at the row's terminal node to its prediction sum
// (double, so that no tree's term is lost). Either output may be null.
void batch_regression_oob(const HostBatchTrees& b, const float* nodepred, int32_t* oob_counts,
                          double* oob_sums);

}  // namespace cuda
}  // namespace rf
