// A one-column CSR table the node-queue grower tests share.
#pragma once

#include <cstdint>

#include "core/sparse_matrix.hpp"

namespace kavtest {

// One column: class 0 below 1 (half of them implicit zeros), class 1 from 2.
inline rf::SparseMatrixCSR one_column(int32_t n) {
    rf::SparseMatrixCSR m;
    m.n_rows = n;
    m.n_cols = 1;
    m.indptr.push_back(0);
    for (int32_t i = 0; i < n; ++i) {
        const float v = i % 2 == 1 ? 2.0f + 0.1f * (i % 5) : (i % 4 == 0 ? 0.0f : 0.5f);
        if (v != 0.0f) {
            m.indices.push_back(0);
            m.data.push_back(v);
        }
        m.indptr.push_back(static_cast<int32_t>(m.data.size()));
    }
    m.nnz = static_cast<int32_t>(m.data.size());
    return m;
}

}  // namespace kavtest
