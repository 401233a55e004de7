// The CSR trainer's host work on a batch's in-bag counts and terminal nodes,
// run on every core: plain C++, so the host compiler's OpenMP builds it
// under both GPU backends. Sums keep the serial order (each tree's nodes one
// thread's, each row's trees in order): results keep their bits on any
// thread count. Sums of targets and of trees' values are double, so a target
// far from zero keeps its differences.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rf {
namespace cuda {

// One batch's rows as the host reads them back: tree k's in-bag counts and
// terminal nodes at k x n, its live node count nodes[k].
struct SparseHostBatch {
    int32_t trees = 0, n = 0;
    size_t row = 0;                   // node slots per tree in mean / meanw
    const int32_t* nodes = nullptr;   // trees
    const int32_t* nin = nullptr;     // trees x n
    const int32_t* nodextr = nullptr; // trees x n
};

// Regression node means and mean weights of every tree from its in-bag
// rows (weighted by multiplicity under case weighting), 0 where a node has
// none; mean and meanw hold trees x row.
void sparse_node_means(const SparseHostBatch& b, const float* y, bool casewise, float* mean,
                       float* meanw);

// Each OOB row's sum of its trees' node means, in tree order (weighted by
// the node's mean weight, 1 where that is 0, under case weighting, with the
// weights summed in `weights`).
void sparse_regression_oob_sums(const SparseHostBatch& b, const float* mean, const float* meanw,
                                bool casewise, double* sums, double* weights);

}  // namespace cuda
}  // namespace rf
