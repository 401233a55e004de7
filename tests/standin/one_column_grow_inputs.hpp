// The CSR tree kernels' inputs for a one-column table, as the tests that grow
// such a table's trees directly set them: mtry 1, two classes or regression.
#pragma once

#include <cstdint>

#include "cuda/sparse/sparse_tree_kernels.cuh"

namespace kavtest {

// The table's device arrays (targets read by regression only).
struct OneColumnRows {
    rf::cuda::CudaSparseMatrixCSR matrix;
    const int32_t* labels = nullptr;
    const float* targets = nullptr;
    const int32_t* nin = nullptr;
    const float* win = nullptr;
    curandStateXORWOW* states = nullptr;
};

inline rf::cuda::SparseGrowInputs one_column_grow_inputs(const OneColumnRows& rows, int32_t n,
                                                         int32_t trees, int32_t maxnode,
                                                         bool regression) {
    rf::cuda::SparseGrowInputs in;
    in.matrix = rows.matrix;
    in.labels = rows.labels;
    in.targets = regression ? rows.targets : nullptr;
    in.nin = rows.nin;
    in.win = rows.win;
    in.states = rows.states;
    in.n = n;
    in.p = 1;
    in.nclass = regression ? 1 : 2;
    in.mtry = 1;
    in.maxnode = maxnode;
    in.trees = trees;
    in.task = regression ? 1 : 0;
    return in;
}

}  // namespace kavtest
