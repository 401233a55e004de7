// The training rows of one tree or batch as the steps after the split search
// read them: the matrix (dense or CSR), the labels, the categories and the
// tree's bootstrap and out-of-bag walk. One record travels between the steps
// instead of each step taking the fields one by one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sparse_matrix.hpp"

namespace rf {

struct SampleRecord {
    const float* x = nullptr;               // dense row-major n x m, or null
    const SparseMatrixCSR* csr = nullptr;   // CSR rows, or null
    const int32_t* labels = nullptr;        // class indices, or scaled regression targets
    const float* y = nullptr;               // regression targets, or null
    const int32_t* cat = nullptr;           // category counts per feature, or null
    const int32_t* nin = nullptr;           // in-bag counts
    const float* weights = nullptr;         // case weights (0 out of bag)
    const int32_t* nodextr = nullptr;       // terminal node of each sample
    int32_t n = 0;
    int32_t m = 0;
    const SparseColumns* csr_columns = nullptr;  // column copy of csr, or null

    // Value of sample i, variable var, from whichever matrix is held.
    float value(int32_t i, int32_t var) const {
        if (csr != nullptr) return csr->csr_value_at(i, var);
        return x[static_cast<size_t>(i) * static_cast<size_t>(m) + static_cast<size_t>(var)];
    }
};

}  // namespace rf
